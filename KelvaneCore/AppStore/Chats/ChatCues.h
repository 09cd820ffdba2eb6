#pragma once

#include "AppStore/SessionSummary.h"
#include "AppStore/StoreValues.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QHash>

#include <optional>

namespace kelvane {

// What a chat's row asks of the user's attention.
enum class ChatCueState { done, blocked, quiet, pending };

// The cue decisions of the store: the last state recorded per chat and what a new row calls
// for. The alarm set itself and the hooks stay with the store.
class ChatCues final
{
public:
    struct Cue
    {
        bool raiseAlarm = false; // add the chat to the alarm set
        bool clearAlarm = false; // take it out
        std::optional<ChatStatusSound> sound;

        friend bool operator==(const Cue &, const Cue &) = default;
    };

    // Done is decided first: a finished chat is done even with approvals still pending.
    [[nodiscard]] static ChatCueState state(const SessionSummary &row);

    // Records the row's state (a pending one is not recorded) and says what the change from
    // the recorded state calls for. The first state of a chat is recorded silently, so that
    // what happened before launch does not ring. A chat that is open gets the blocked sound
    // but no alarm: the user is looking at it.
    Cue announce(const SessionSummary &row, bool isOpen);

    [[nodiscard]] std::optional<ChatCueState> recorded(const SessionID &id) const;

private:
    QHash<SessionID, ChatCueState> m_last;
};

} // namespace kelvane
