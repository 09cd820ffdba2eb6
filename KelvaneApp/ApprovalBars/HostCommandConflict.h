#pragma once

#include "Domain/JSONValue.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// What a host-execution request carries when the backend found a similar host command running
// in another chat of the project: this chat's command and the others it may collide with.
struct HostCommandConflictInfo final
{
    struct Other final
    {
        QString session; // the other chat's title
        QString command; // may be empty
        QString reason;  // may be empty

        // Rows are keyed by session and command; equal pairs share a key.
        [[nodiscard]] QString identity() const { return session + QChar(0x0001) + command; }
        friend bool operator==(const Other &, const Other &) = default;
    };

    QString command;
    QList<Other> others; // never empty

    // Only for the host-execution tool (compared exactly) with a "host_command_conflict" whose
    // "with" array keeps at least one element with a string "session"; malformed data gives
    // nothing rather than an error.
    [[nodiscard]] static std::optional<HostCommandConflictInfo> from(const QString &toolName, const JSONValue &input);

    friend bool operator==(const HostCommandConflictInfo &, const HostCommandConflictInfo &) = default;
};

} // namespace kelvane
