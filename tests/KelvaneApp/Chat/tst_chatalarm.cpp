// The chat cues and the repeating alarm over a recording sound player and a schedule moved by
// hand, the store's hooks as the application installs them, and the sound theme's files.

#include "AppStoreFixture.h"
#include "Chat/ChatAlarm.h"
#include "Desktop/SoundPlayer.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QtEndian>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

// Lets these optionals travel as test columns, where an empty one stands for a missing setting or
// an unknown length.
Q_DECLARE_METATYPE(std::optional<kelvane::SettingsStore::Value>)
Q_DECLARE_METATYPE(std::optional<std::chrono::milliseconds>)

namespace {

// Makes no sound and only notes what it is asked. Copies are numbered from 1 in the order of
// play(), so a test can tell which one was stopped.
class RecordingPlayer final : public SoundPlayer
{
public:
    quint32 play(const QString &eventID) override
    {
        played << eventID;
        return ++last;
    }
    void stop(quint32 copy) override { stopped << copy; }
    std::optional<std::chrono::milliseconds> length(const QString &eventID) override
    {
        lengthsAsked << eventID;
        return soundLength;
    }

    QStringList played;
    QList<quint32> stopped;
    QStringList lengthsAsked;
    quint32 last = 0;
    std::optional<std::chrono::milliseconds> soundLength = 1200ms;
};

// Timers that fire only when the test says so.
struct ManualSchedule
{
    // The QPointer becomes null when the context object is destroyed. fireNext() then drops the
    // callback, as a Qt single-shot timer with a context does.
    struct Pending
    {
        std::chrono::milliseconds delay;
        QPointer<QObject> context;
        std::function<void()> fire;
    };
    QList<Pending> pending;

    // The returned function keeps a pointer to this object, so the schedule must stay in place and
    // outlive the alarm that uses it.
    ChatAlarm::Schedule schedule()
    {
        return [this](std::chrono::milliseconds delay, QObject *context, std::function<void()> fire) {
            pending.append({delay, context, std::move(fire)});
        };
    }
    // Fires the oldest timer; false when none waits.
    bool fireNext()
    {
        if (pending.isEmpty())
            return false;
        // Taken out before it runs, because the callback may append the next timer to the same
        // list. Afterwards the list holds only what is still to come. Delays are recorded but play
        // no part in the order.
        Pending next = pending.takeFirst();
        if (next.context)
            next.fire();
        // True means a timer was taken, even if its context was gone and nothing ran.
        return true;
    }
};

// The alarm is declared last because it is built from the other three members. It is therefore
// also destroyed first, while the settings, player and timers still exist.
struct Alarmed
{
    SettingsStore settings;
    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    ManualSchedule timers;
    ChatAlarm alarm{player, settings, timers.schedule()};
};

// Lowest byte first, as both Ogg and RIFF store their numbers: 48000 becomes 80 BB 00 00.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// Builds a page with a single segment, whose length must fit in one byte, so payloads have to stay
// under 255 bytes. Sequence number and checksum are left at zero, so the duration reader must not
// insist on a valid checksum.
QByteArray oggPage(quint32 serial, qint64 granule, const QByteArray &payload)
{
    QByteArray page("OggS");
    // The zero version and flag bytes are added one at a time, since a QByteArray made from a
    // plain literal ends at the first zero byte.
    page += '\0';
    page += '\0';
    QByteArray g(8, '\0');
    qToLittleEndian(granule, g.data());
    page += g + le32(serial) + le32(0) + le32(0);
    page += char(1);
    page += char(payload.size());
    return page + payload;
}

// The first page carries the sample rate, the second the final position. The third belongs to
// another stream, 9 instead of 7, and its position of 999999 would give more than 20 seconds if
// the reader simply took the last page of the file.
QByteArray vorbis(quint32 rate, qint64 lastGranule)
{
    QByteArray id("\x01vorbis", 7);
    id += le32(0) + QByteArray(1, char(2)) + le32(rate) + QByteArray(13, '\0');
    return oggPage(7, 0, id) + oggPage(7, lastGranule, QByteArray(40, 'a')) + oggPage(9, 999999, QByteArray(20, 'x'));
}

// Opus positions count at 48 kHz whatever input rate the header names. The 44100 written here is a
// decoy: 96000 samples are 2 seconds at 48 kHz, but about 2.18 at 44.1 kHz.
QByteArray opus(quint16 preSkip, qint64 lastGranule)
{
    QByteArray head("OpusHead");
    head += char(1);
    head += char(2);
    QByteArray skip(2, '\0');
    qToLittleEndian(preSkip, skip.data());
    head += skip + le32(44100) + QByteArray(3, '\0');
    return oggPage(3, 0, head) + oggPage(3, lastGranule, QByteArray(30, 'b'));
}

// Describes 16-bit mono PCM, two bytes per sample, hence a sample rate of half the byte rate. With
// 88200 bytes per second, 44100 data bytes last 500 ms. The RIFF size counts everything after
// itself: "WAVE", both chunk headers, the format and the data.
QByteArray wav(quint32 byteRate, quint32 dataBytes)
{
    QByteArray fmt = QByteArray::fromHex("01000100") + le32(byteRate / 2) + le32(byteRate) + QByteArray::fromHex("02001000");
    QByteArray file("RIFF");
    file += le32(4 + 8 + quint32(fmt.size()) + 8 + dataBytes) + "WAVE" + "fmt " + le32(quint32(fmt.size())) + fmt;
    file += "data" + le32(dataBytes) + QByteArray(int(dataBytes), '\0');
    return file;
}

} // namespace

// No real time passes in the alarm tests. start() only queues a callback in the manual schedule,
// and each fireNext() plays one sound and queues the following one, so a test moves through the
// loop step by step.
class TestChatAlarm final : public QObject
{
    Q_OBJECT

private slots:
    void cues_data()
    {
        QTest::addColumn<std::optional<SettingsStore::Value>>("done");
        QTest::addColumn<std::optional<SettingsStore::Value>>("blocked");
        QTest::addColumn<QStringList>("played");
        const std::optional<SettingsStore::Value> absent;
        const auto on = std::optional<SettingsStore::Value>(true);
        const auto off = std::optional<SettingsStore::Value>(false);
        const auto text = std::optional<SettingsStore::Value>(QStringLiteral("false"));
        QTest::newRow("both absent") << absent << absent << QStringList{"complete", "message-new-instant"};
        QTest::newRow("done off") << off << absent << QStringList{"message-new-instant"};
        QTest::newRow("blocked off") << on << off << QStringList{"complete"};
        // The text "false" and the number 0 are not Booleans, so neither mutes anything and both
        // cues keep their default, on.
        QTest::newRow("not Booleans count as the default") << text << std::optional<SettingsStore::Value>(qint64(0))
                                                           << QStringList{"complete", "message-new-instant"};
    }
    void cues()
    {
        QFETCH(std::optional<SettingsStore::Value>, done);
        QFETCH(std::optional<SettingsStore::Value>, blocked);
        QFETCH(QStringList, played);
        SettingsStore settings;
        if (done)
            QVERIFY(settings.setValue(SettingsKeys::kPlayDoneSound, *done));
        if (blocked)
            QVERIFY(settings.setValue(SettingsKeys::kPlayBlockedSound, *blocked));
        const auto player = std::make_shared<RecordingPlayer>();
        const ChatStatusSounds sounds(player, settings);
        // Both cues are requested in every row, so the recorded list shows which of them the
        // settings held back.
        sounds.play(ChatStatusSound::done);
        sounds.play(ChatStatusSound::blocked);
        QCOMPARE(player->played, played);
    }

    void cuesReadTheSettingAtEachUseAndOverlap()
    {
        SettingsStore settings;
        const auto player = std::make_shared<RecordingPlayer>();
        const ChatStatusSounds sounds(player, settings);
        sounds.play(ChatStatusSound::done);
        sounds.play(ChatStatusSound::done);
        // The same object is used after the change. Had it read the setting once at construction,
        // a third "complete" would be recorded.
        QVERIFY(settings.setBool(SettingsKeys::kPlayDoneSound, false));
        sounds.play(ChatStatusSound::done);
        // Two chats finishing together: two sounds, neither cut short.
        QCOMPARE(player->played, (QStringList{"complete", "complete"}));
        QVERIFY(player->stopped.isEmpty());
    }

    void alarmPeriod_data()
    {
        QTest::addColumn<std::optional<std::chrono::milliseconds>>("length");
        QTest::addColumn<int>("period");
        // The period is the sound's length plus a gap of 500 ms: 1200 + 500 = 1700.
        QTest::newRow("the sound's length and the gap") << std::optional(1200ms) << 1700;
        QTest::newRow("no such sound") << std::optional<std::chrono::milliseconds>() << 2000;
        // A zero length is treated like an unknown one and gives the fixed 2000 ms. Adding only
        // the gap would repeat the alarm every half second.
        QTest::newRow("a length of nothing") << std::optional(0ms) << 2000;
    }
    void alarmPeriod()
    {
        QFETCH(std::optional<std::chrono::milliseconds>, length);
        QFETCH(int, period);
        Alarmed a;
        a.player->soundLength = length;
        a.alarm.start();
        // The first sound comes from the event loop, not from start().
        QVERIFY(a.player->played.isEmpty());
        QVERIFY(a.timers.fireNext());
        QCOMPARE(a.player->played, QStringList{"alarm-clock-elapsed"});
        QCOMPARE(a.timers.pending.size(), 1);
        QCOMPARE(a.timers.pending.first().delay, std::chrono::milliseconds(period));
        // The second round shows that a repetition queues its successor with the same period as
        // the first did.
        QVERIFY(a.timers.fireNext());
        QCOMPARE(a.player->played.size(), 2);
        QCOMPARE(a.timers.pending.first().delay, std::chrono::milliseconds(period));
    }

    void startTwiceIsOneLoop()
    {
        Alarmed a;
        a.alarm.start();
        a.alarm.start();
        // The second start() must not queue another callback, or two loops would run side by side
        // and double the sounds.
        QCOMPARE(a.timers.pending.size(), 1);
        QVERIFY(a.timers.fireNext());
        a.alarm.start(); // running: the period is not restarted
        QCOMPARE(a.timers.pending.size(), 1);
        QVERIFY(a.timers.fireNext());
        QCOMPARE(a.player->played.size(), 2);
    }

    void stopEndsTheLoopAndSilencesTheSound()
    {
        Alarmed a;
        a.alarm.start();
        QVERIFY(a.timers.fireNext());
        a.alarm.stop();
        QVERIFY(!a.alarm.running());
        // The copy number that play() returned comes back to stop(), so the alarm silences its own
        // sound and no other.
        QCOMPARE(a.player->stopped, QList<quint32>{1});
        // The repetition already scheduled finds the loop ended.
        QVERIFY(a.timers.fireNext());
        QCOMPARE(a.player->played.size(), 1);
        QVERIFY(a.timers.pending.isEmpty());
        // Stopping an alarm that is already stopped must not ask the player to stop the same copy
        // again.
        a.alarm.stop();
        QCOMPARE(a.player->stopped.size(), 1);

        // Started again: a new loop, which asks for the length anew.
        a.alarm.start();
        QVERIFY(a.timers.fireNext());
        QCOMPARE(a.player->played.size(), 2);
        QCOMPARE(a.player->lengthsAsked.size(), 2);
    }

    void stopBeforeTheFirstSound()
    {
        Alarmed a;
        a.alarm.start();
        a.alarm.stop();
        a.alarm.start();
        a.alarm.stop();
        // Drains both abandoned timers. This ends only because a stopped loop queues nothing
        // further; with the alarm still running it would go on forever.
        while (a.timers.fireNext()) {
        }
        QVERIFY(a.player->played.isEmpty());
        // No sound had begun, so there is no copy number to hand to the player.
        QVERIFY(a.player->stopped.isEmpty());
    }

    void switchingTheSettingOffSilencesIt()
    {
        Alarmed a;
        // start() itself does not look at this setting, as other tests start the alarm without it.
        // It is switched on here so that the later write is a real change from on to off.
        QVERIFY(a.settings.setBool(SettingsKeys::kEscalatingAlarm, true));
        a.alarm.start();
        QVERIFY(a.timers.fireNext());
        QVERIFY(a.settings.setBool(SettingsKeys::kEscalatingAlarm, false));
        // The alarm reacts within the call to setBool(), as no event loop runs between the two
        // lines.
        QVERIFY(!a.alarm.running());
        QCOMPARE(a.player->stopped, QList<quint32>{1});
        QVERIFY(a.timers.fireNext());
        QCOMPARE(a.player->played.size(), 1);
        // Switching it on starts nothing.
        QVERIFY(a.settings.setBool(SettingsKeys::kEscalatingAlarm, true));
        QVERIFY(!a.alarm.running());
    }

    void storeHooks()
    {
        AppStoreFixture f;
        const auto player = std::make_shared<RecordingPlayer>();
        ManualSchedule timers;
        ChatAlarm alarm(player, f.settings, timers.schedule());
        // The store gets its hooks here, and the test then calls them as the store would. The cue
        // sounds are shared with the hooks, while the alarm is passed as a plain pointer and stays
        // owned by the test.
        ChatAlarm::install(*f.store, std::make_shared<ChatStatusSounds>(player, f.settings), &alarm);

        f.store->chatStatusSoundHook()(ChatStatusSound::blocked);
        QCOMPARE(player->played, QStringList{"message-new-instant"});
        // The alarm is off by default: a hook's "waiting" leaves it silent.
        f.store->chatAlarmHook()(true);
        QVERIFY(!alarm.running());
        QVERIFY(f.settings.setBool(SettingsKeys::kEscalatingAlarm, true));
        // The setting is consulted when the hook is called, so the alarm needs a fresh "waiting"
        // after the switch; the earlier one is not remembered.
        f.store->chatAlarmHook()(true);
        QVERIFY(alarm.running());
        QVERIFY(timers.fireNext());
        QCOMPARE(player->played.last(), QStringLiteral("alarm-clock-elapsed"));
        f.store->chatAlarmHook()(false);
        QVERIFY(!alarm.running());
        // Only the alarm's sound is stopped. The cue played earlier through the same player is
        // left to finish.
        QCOMPARE(player->stopped.size(), 1);
    }

    void soundLengths_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<std::optional<std::chrono::milliseconds>>("length");
        const std::optional<std::chrono::milliseconds> none;
        // 60000 samples at 48000 per second are 1250 ms.
        QTest::newRow("Vorbis, another stream's page last") << vorbis(48000, 60000) << std::optional(1250ms);
        QTest::newRow("Opus, less its pre-skip") << opus(312, 312 + 96000) << std::optional(2000ms);
        QTest::newRow("WAV") << wav(88200, 44100) << std::optional(500ms);
        // The header claims far more data than follows. The length has to come from the 44100
        // bytes really there, which at 88200 per second again gives 500 ms.
        QTest::newRow("WAV with a data size beyond the file") << wav(88200, 44100).replace("data" + le32(44100), "data" + le32(0xFFFFFFFF))
                                                               << std::optional(500ms);
        // A rate of zero yields no length instead of a division by zero.
        QTest::newRow("Vorbis with a rate of nothing") << vorbis(0, 60000) << none;
        // Starts with the right four letters but ends before a full page header, so the reader
        // must check the size before reading any field.
        QTest::newRow("not a sound") << QByteArray("OggS garbage") << none;
        QTest::newRow("empty") << QByteArray() << none;
    }
    void soundLengths()
    {
        QFETCH(QByteArray, file);
        QFETCH(std::optional<std::chrono::milliseconds>, length);
        QCOMPARE(SoundTheme::duration(file), length);
    }

    void themeFiles()
    {
        TestEnvironment env;
        const QString user = env.path(QStringLiteral("user"));
        const QString system = env.path(QStringLiteral("system"));
        const auto put = [](const QString &dir, const QString &theme, const QString &name) {
            const QString folder = dir + QStringLiteral("/sounds/") + theme + QStringLiteral("/stereo");
            QDir().mkpath(folder);
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        };
        // The three files use different extensions, .oga, .wav and .ogg, and the lookup is given
        // the bare event name and has to find each of them.
        put(system, QStringLiteral("freedesktop"), QStringLiteral("complete.oga"));
        put(system, QStringLiteral("freedesktop"), QStringLiteral("bell.wav"));
        put(user, QStringLiteral("ocean"), QStringLiteral("complete.ogg"));
        const QStringList dirs{user, system};
        QCOMPARE(SoundTheme::soundFile(QStringLiteral("complete"), dirs, QStringLiteral("ocean")),
                 std::optional(user + QStringLiteral("/sounds/ocean/stereo/complete.ogg")));
        // Whatever the chosen theme lacks comes from the freedesktop theme.
        QCOMPARE(SoundTheme::soundFile(QStringLiteral("bell"), dirs, QStringLiteral("ocean")),
                 std::optional(system + QStringLiteral("/sounds/freedesktop/stereo/bell.wav")));
        // Without a theme the lookup uses freedesktop, so the file in the ocean theme is passed
        // over although its directory comes first in the list.
        QCOMPARE(SoundTheme::soundFile(QStringLiteral("complete"), dirs),
                 std::optional(system + QStringLiteral("/sounds/freedesktop/stereo/complete.oga")));
        QCOMPARE(SoundTheme::soundFile(QStringLiteral("alarm-clock-elapsed"), dirs), std::optional<QString>());
        QCOMPARE(SoundTheme::soundFile(QStringLiteral("../ocean/stereo/complete"), dirs), std::optional<QString>());
    }

    // Without a sound server (as here) or with one, playing never fails nor waits.
    void theDesktopPlayerNeverFails()
    {
        CanberraSoundPlayer player;
        const quint32 copy = player.play(QStringLiteral("complete"));
        // Even a sound that cannot be heard gets a nonzero number, so callers can pass it to
        // stop() without checking whether playback worked.
        QVERIFY(copy != 0);
        player.stop(copy);
        QVERIFY(player.play(QStringLiteral("no-such-event-anywhere")) != 0);
        // An unknown event has no length, the case for which the alarm uses its fixed 2000 ms
        // period.
        QCOMPARE(player.length(QStringLiteral("no-such-event-anywhere")), std::optional<std::chrono::milliseconds>());
    }
};

// A core application is enough, since neither the alarm nor the sound lookup needs a window.
QTEST_GUILESS_MAIN(TestChatAlarm)
#include "tst_chatalarm.moc"
