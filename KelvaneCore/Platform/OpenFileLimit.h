#pragma once

#include <QtCore/QtGlobal>

namespace kelvane {

// The number of files the process may hold open. Every loaded chat keeps its transcript open,
// and desktop sessions often start programs with a soft limit of 1024.
namespace OpenFileLimit {

// The soft limit now; 0 when the system does not tell.
[[nodiscard]] quint64 current();
// Raises the soft limit to at least `needed`, as far as the hard limit allows. Returns the
// soft limit afterwards.
quint64 ensure(quint64 needed);

} // namespace OpenFileLimit
} // namespace kelvane
