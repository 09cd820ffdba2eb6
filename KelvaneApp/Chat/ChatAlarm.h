#pragma once

#include "AppStore/StoreValues.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class AppStore;
class SettingsStore;
class SoundPlayer;

// The one-off cues: a sound when a chat finishes and another when it needs the user. The
// switches are read at every cue, so a change in the settings counts at once.
class ChatStatusSounds final
{
public:
    static constexpr QLatin1StringView kDoneSound{"complete"};
    static constexpr QLatin1StringView kBlockedSound{"message-new-instant"};

    ChatStatusSounds(std::shared_ptr<SoundPlayer> player, const SettingsStore &settings);

    // Plays the cue's sound when its switch is on; a sound already playing is not cut short.
    void play(ChatStatusSound cue) const;

    [[nodiscard]] static bool playOnDone(const SettingsStore &settings);
    [[nodiscard]] static bool playOnBlocked(const SettingsStore &settings);
    [[nodiscard]] static bool escalatingAlarm(const SettingsStore &settings);

private:
    std::shared_ptr<SoundPlayer> m_player;
    const SettingsStore &m_settings;
};

// The alarm that repeats its sound while chats wait for the user: a new repetition begins
// every sound length plus kGap, counted from the start of the one before. Switching the
// alarm setting off silences it at once.
class ChatAlarm final : public QObject
{
    Q_OBJECT

public:
    static constexpr QLatin1StringView kSound{"alarm-clock-elapsed"};
    static constexpr std::chrono::milliseconds kGap{500};
    static constexpr std::chrono::milliseconds kFallbackLength{1500};

    // Runs fire after the delay on the main thread, dropped when context goes first.
    using Schedule = std::function<void(std::chrono::milliseconds delay, QObject *context, std::function<void()> fire)>;

    // Without a schedule, precise timers on the monotonic clock.
    ChatAlarm(std::shared_ptr<SoundPlayer> player, SettingsStore &settings, Schedule schedule = {},
              QObject *parent = nullptr);
    ~ChatAlarm() override;

    // Starts the loop unless it runs; the first sound follows from the event loop, not here.
    void start();
    // Ends the loop and silences the sound that plays; nothing when idle.
    void stop();
    [[nodiscard]] bool running() const { return m_running; }

    // The store's hooks, as the application installs them: the cues, and the alarm started
    // only while its setting is on.
    static void install(AppStore &store, std::shared_ptr<ChatStatusSounds> sounds, QPointer<ChatAlarm> alarm);

private:
    void ring(quint64 generation);

    std::shared_ptr<SoundPlayer> m_player;
    SettingsStore &m_settings;
    Schedule m_schedule;
    bool m_running = false;
    quint64 m_generation = 0; // a step of an older loop finds it changed and ends
    std::optional<std::chrono::milliseconds> m_length;
    quint32 m_current = 0;
};

} // namespace kelvane
