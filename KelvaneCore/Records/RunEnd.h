#pragma once

#include <QtCore/QLatin1StringView>

namespace kelvane::RunEnd {

// The transcript's note for a run that a quit cut off, written when the chat is next loaded.
inline constexpr QLatin1StringView kEndedAtQuit{"The run ended when Kelvane quit"};
// Its icon.
inline constexpr QLatin1StringView kEndedAtQuitIcon{"octagon"};

} // namespace kelvane::RunEnd
