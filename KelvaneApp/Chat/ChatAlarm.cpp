/*
 * Turns chat status into sound: one-off cues, and an alarm loop in which each step plays the sound
 * and schedules the next. install() ties both to the store's hooks. A scheduled step cannot be
 * cancelled, so it carries the generation it was made in; stop() raises that number, and an
 * outdated step then ends without ringing.
 */
#include "ChatAlarm.h"

#include "AppStore/AppStore.h"
#include "Desktop/SoundPlayer.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QTimer>

namespace kelvane {

ChatStatusSounds::ChatStatusSounds(std::shared_ptr<SoundPlayer> player, const SettingsStore &settings)
    : m_player(std::move(player))
    , m_settings(settings)
{
}

bool ChatStatusSounds::playOnDone(const SettingsStore &settings)
{
    // The registry gives the default for a value that is absent or not a Boolean.
    return SettingsRegistry::readBool(settings, SettingsKeys::kPlayDoneSound);
}

bool ChatStatusSounds::playOnBlocked(const SettingsStore &settings)
{
    return SettingsRegistry::readBool(settings, SettingsKeys::kPlayBlockedSound);
}

bool ChatStatusSounds::escalatingAlarm(const SettingsStore &settings)
{
    return SettingsRegistry::readBool(settings, SettingsKeys::kEscalatingAlarm);
}

void ChatStatusSounds::play(ChatStatusSound cue) const
{
    const bool on = cue == ChatStatusSound::done ? playOnDone(m_settings) : playOnBlocked(m_settings);
    if (!on || !m_player)
        return;
    (void)m_player->play(cue == ChatStatusSound::done ? kDoneSound : kBlockedSound);
}

ChatAlarm::ChatAlarm(std::shared_ptr<SoundPlayer> player, SettingsStore &settings, Schedule schedule, QObject *parent)
    : QObject(parent)
    , m_player(std::move(player))
    , m_settings(settings)
    , m_schedule(std::move(schedule))
{
    if (!m_schedule) {
        m_schedule = [](std::chrono::milliseconds delay, QObject *context, std::function<void()> fire) {
            QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fire));
        };
    }
    // The listener only ever stops the loop. Switching the setting on starts nothing until the
    // store next calls the alarm hook.
    connect(&m_settings, &SettingsStore::valueChanged, this, [this](const QString &key) {
        if (key == SettingsKeys::kEscalatingAlarm && !ChatStatusSounds::escalatingAlarm(m_settings))
            stop();
    });
}

ChatAlarm::~ChatAlarm()
{
    stop();
}

void ChatAlarm::start()
{
    if (m_running)
        return;
    m_running = true;
    m_length.reset();
    // After a quick start, stop and start, the first step may still be pending with generation 1
    // while the loop is at 3. Without the number both steps would ring on, as two loops.
    const quint64 generation = ++m_generation;
    m_schedule(std::chrono::milliseconds(0), this, [this, generation] { ring(generation); });
}

void ChatAlarm::stop()
{
    if (m_running) {
        m_running = false;
        ++m_generation;
    }
    if (m_current != 0) {
        if (m_player)
            m_player->stop(m_current);
        m_current = 0;
    }
}

void ChatAlarm::ring(quint64 generation)
{
    if (!m_running || generation != m_generation)
        return;
    // The length is taken once per loop.
    if (!m_length) {
        const std::optional<std::chrono::milliseconds> length = m_player ? m_player->length(kSound) : std::nullopt;
        // A missing or zero length becomes 1500 ms, so steps come every 2000 ms; a zero taken as
        // it is would ring every 500 ms.
        m_length = length && length->count() > 0 ? *length : kFallbackLength;
    }
    if (m_player)
        m_current = m_player->play(kSound);
    m_schedule(*m_length + kGap, this, [this, generation] { ring(generation); });
}

void ChatAlarm::install(AppStore &store, std::shared_ptr<ChatStatusSounds> sounds, QPointer<ChatAlarm> alarm)
{
    store.setChatStatusSoundHook([sounds](ChatStatusSound cue) {
        if (sounds)
            sounds->play(cue);
    });
    // The hook holds a QPointer, so it does nothing once the alarm is destroyed. Waiting chats
    // with the setting off take the stop() branch too.
    store.setChatAlarmHook([alarm](bool waiting) {
        if (!alarm)
            return;
        if (waiting && ChatStatusSounds::escalatingAlarm(alarm->m_settings))
            alarm->start();
        else
            alarm->stop();
    });
}

} // namespace kelvane
