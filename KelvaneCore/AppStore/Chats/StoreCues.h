#pragma once

#include "AppStore/Chats/ChatCues.h"
#include "AppStore/SessionSummary.h"
#include "AppStore/StoreValues.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QObject>
#include <QtCore/QSet>

#include <functional>
#include <optional>

namespace kelvane {

// The store's cues: the sound a chat's new state calls for and the alarm of chats that need the
// user, with the hooks that play them. ChatCues decides; this class holds the alarm set.
class StoreCues final : public QObject
{
    Q_OBJECT

public:
    using SoundHook = std::function<void(ChatStatusSound)>;
    using AlarmHook = std::function<void(bool)>;

    explicit StoreCues(QObject *parent = nullptr);
    ~StoreCues() override;

    [[nodiscard]] const SoundHook &soundHook() const { return m_soundHook; }
    void setSoundHook(SoundHook hook); // notifies on every call
    [[nodiscard]] const AlarmHook &alarmHook() const { return m_alarmHook; }
    void setAlarmHook(AlarmHook hook); // notifies on every call
    [[nodiscard]] const QSet<SessionID> &alarming() const { return m_alarming; }

    // Records the row's state and plays what the change calls for: the sound, and the chat into
    // or out of the alarm set. The alarm hook hears only when the set becomes empty or not.
    void announce(const SessionSummary &row, bool isOpen);
    void clearAlarm(const SessionID &id) { updateAlarm(std::nullopt, id); }

signals:
    void soundHookChanged();
    void alarmHookChanged();
    void alarmingSessionsChanged();
    void lastChatCueStateChanged();

private:
    void updateAlarm(const std::optional<SessionID> &adding, const std::optional<SessionID> &clearing);

    SoundHook m_soundHook;
    AlarmHook m_alarmHook;
    ChatCues m_cues;
    QSet<SessionID> m_alarming;
};

} // namespace kelvane
