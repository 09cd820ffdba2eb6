#pragma once

#include <QtCore/QStringList>

namespace kelvane {

// What the lock-event handler is told; the paths are sorted ascending.
struct LockEvent final
{
    enum class Kind {
        waiting,  // queued for these paths
        acquired, // granted these paths
        released, // gave up these paths
    };

    Kind kind = Kind::acquired;
    QStringList paths;

    [[nodiscard]] static LockEvent waiting(QStringList paths) { return {Kind::waiting, std::move(paths)}; }
    [[nodiscard]] static LockEvent acquired(QStringList paths) { return {Kind::acquired, std::move(paths)}; }
    [[nodiscard]] static LockEvent released(QStringList paths) { return {Kind::released, std::move(paths)}; }

    friend bool operator==(const LockEvent &, const LockEvent &) = default;
};

} // namespace kelvane
