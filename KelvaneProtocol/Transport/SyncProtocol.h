#pragma once

#include <QtCore/QtGlobal>

namespace kelvane::SyncProtocol {

// The remote protocol's version, carried by the preamble, the pairing payload, Hello, Welcome
// and the service advertisement.
inline constexpr qint64 version = 1;

} // namespace kelvane::SyncProtocol
