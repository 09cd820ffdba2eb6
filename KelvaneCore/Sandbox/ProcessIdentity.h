#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QtGlobal>

#include <optional>

namespace kelvane {

// A process told apart from a later one that was given the same PID: the PID and the time it
// started (clock ticks since boot, from /proc).
struct ProcessIdentity final
{
    qint32 pid = 0;
    quint64 startTicks = 0;

    [[nodiscard]] static ProcessIdentity current();
    // The process of that PID as it is now; nullopt when there is none or it is a zombie.
    [[nodiscard]] static std::optional<ProcessIdentity> of(qint32 pid);
    // Still the same process, and not a zombie.
    [[nodiscard]] bool alive() const;

    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static std::optional<ProcessIdentity> fromJson(const QJsonObject &object);

    friend bool operator==(const ProcessIdentity &, const ProcessIdentity &) = default;
};

} // namespace kelvane
