/*
 * Turns each chat row into one of four attention states and compares it with the last one recorded
 * for that chat, so that only a change gives a sound or an alarm. announce() both reads and writes
 * that record, so a second call with the same row gives an empty cue.
 */
#include "ChatCues.h"

namespace kelvane {

ChatCueState ChatCues::state(const SessionSummary &row)
{
    if (row.status == SessionStatus::finished
        || (row.status == SessionStatus::awaitingInput && row.disposition == TurnDisposition::completed))
        return ChatCueState::done;
    if (row.pendingApprovalCount > 0 || row.autoShipFailed || row.autoShipConflict)
        return ChatCueState::blocked;
    if (row.status == SessionStatus::awaitingApproval)
        return ChatCueState::blocked;
    // No disposition yet means pending; any that gets here is not completed, so it blocks.
    if (row.status == SessionStatus::awaitingInput)
        return row.disposition ? ChatCueState::blocked : ChatCueState::pending;
    return ChatCueState::quiet;
}

ChatCues::Cue ChatCues::announce(const SessionSummary &row, bool isOpen)
{
    const ChatCueState now = state(row);
    // Leaves the older record in place: blocked, pending, done still compares done with blocked
    // and clears the alarm.
    if (now == ChatCueState::pending)
        return {};
    const auto found = m_last.constFind(row.id());
    const std::optional<ChatCueState> before = found == m_last.cend() ? std::nullopt : std::optional(*found);
    m_last.insert(row.id(), now);
    if (!before || *before == now)
        return {};
    Cue cue;
    if (now == ChatCueState::blocked) {
        cue.raiseAlarm = !isOpen;
        cue.sound = ChatStatusSound::blocked;
        return cue;
    }
    cue.clearAlarm = *before == ChatCueState::blocked;
    if (now == ChatCueState::done)
        cue.sound = ChatStatusSound::done;
    return cue;
}

std::optional<ChatCueState> ChatCues::recorded(const SessionID &id) const
{
    const auto found = m_last.constFind(id);
    if (found == m_last.cend())
        return std::nullopt;
    return *found;
}

} // namespace kelvane
