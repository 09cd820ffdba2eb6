/*
 * Passes each chat row to m_cues and acts on the cue that comes back: the alarm set is updated
 * first, the sound is played last. Both hooks are optional, and an unset one is skipped.
 */
#include "AppStore/Chats/StoreCues.h"

namespace kelvane {

StoreCues::StoreCues(QObject *parent)
    : QObject(parent)
{
}

StoreCues::~StoreCues() = default;

void StoreCues::setSoundHook(SoundHook hook)
{
    m_soundHook = std::move(hook);
    emit soundHookChanged();
}

void StoreCues::setAlarmHook(AlarmHook hook)
{
    m_alarmHook = std::move(hook);
    emit alarmHookChanged();
}

void StoreCues::announce(const SessionSummary &row, bool isOpen)
{
    const ChatCues::Cue cue = m_cues.announce(row, isOpen);
    // A pending row records nothing.
    if (ChatCues::state(row) != ChatCueState::pending)
        emit lastChatCueStateChanged();
    if (cue.raiseAlarm)
        updateAlarm(row.id(), std::nullopt);
    if (cue.clearAlarm)
        updateAlarm(std::nullopt, row.id());
    if (cue.sound && m_soundHook)
        m_soundHook(*cue.sound);
}

void StoreCues::updateAlarm(const std::optional<SessionID> &adding, const std::optional<SessionID> &clearing)
{
    // Compared with the set after both edits, so the hook hears only a crossing: one alarming chat
    // becoming two calls nothing, one becoming none calls it with false.
    const bool wasEmpty = m_alarming.isEmpty();
    if (adding) {
        m_alarming.insert(*adding);
        emit alarmingSessionsChanged();
    }
    if (clearing) {
        m_alarming.remove(*clearing);
        emit alarmingSessionsChanged();
    }
    const bool isEmpty = m_alarming.isEmpty();
    if (isEmpty == wasEmpty)
        return;
    if (m_alarmHook)
        m_alarmHook(!isEmpty);
}

} // namespace kelvane
