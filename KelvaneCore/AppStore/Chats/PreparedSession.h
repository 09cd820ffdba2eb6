#pragma once

#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QString>

#include <map>
#include <optional>

namespace kelvane {

// One chat's transcript as the launch scan read it. Only these figures are kept: the events
// stay on disk until the chat needs them (SessionController::history()).
struct PreparedSession final
{
    SessionID id;
    qsizetype eventCount = 0;            // events that decoded
    std::optional<quint64> lastEventSeq; // of the last of them
    // False when the transcript was only checked: it still ends at the seq its current
    // activity entry was made at, so nothing was counted (the counts here are 0).
    bool counted = true;
    std::optional<QString> lastReply;
    qint64 messageCount = 0;
    std::map<Timestamp, qint64> activityByDay;
    qint64 tokenCount = 0;
    std::map<Timestamp, qint64> tokensByDay;
    bool fileMissing = false;         // no file at the path
    std::optional<QString> readError; // the file is there but could not be read
    bool complete = true;             // false when some event line did not decode

    friend bool operator==(const PreparedSession &, const PreparedSession &) = default;
};
struct ActivityContribution final
{
    qint64 messages = 0;
    std::map<Timestamp, qint64> messagesByDay;
    qint64 tokens = 0;
    std::map<Timestamp, qint64> tokensByDay;

    friend bool operator==(const ActivityContribution &, const ActivityContribution &) = default;
};

} // namespace kelvane
