/*
 * Checks the models behind the settings tabs, and the window model that holds them, without QML or
 * a screen. A test fills a SettingsStore, builds a model over it, moves a control or the stored
 * value, and compares captions, stored keys and what was pushed to the recording actions. The
 * Chats and Agents tabs push their values when shown and again on changes while shown, so tests
 * call setShown() first and clear the log before the change they measure. HeldProbe lets a test
 * decide when the provider check answers. Values of a wrong type or an unknown name recur
 * throughout: they must display sensibly and stay in the store until the user changes them.
 */
#include "Backends/ProviderAvailability.h"
#include "Desktop/DesktopIntegration.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "SettingsWindow/AgentsTabModel.h"
#include "SettingsWindow/ChatsTabModel.h"
#include "SettingsWindow/GeneralTabModel.h"
#include "SettingsWindow/SandboxTabModel.h"
#include "SettingsWindow/SettingsActions.h"
#include "SettingsWindow/SettingsWindowModel.h"
#include "Theme/Icons.h"
#include "SettingsWindow/UpdateStatus.h"

#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <QCoro/QCoroSignal>

using namespace kelvane;
using namespace kelvane::test;
using Value = SettingsStore::Value;
using Stored = QMap<QString, Value>;

// QTest columns carry their values through the meta-type system, so these two must be declared
// before addColumn() and QFETCH use them. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Value)
Q_DECLARE_METATYPE(Stored)

namespace {

namespace K = SettingsKeys;

// The cast keeps long intervals in plain digits: QString::number(2592000.0) would give
// "2.592e+06", while the integer gives "2592000". No interval means never, written as "none".
QString seconds(std::optional<double> interval)
{
    return interval ? QString::number(static_cast<qint64>(*interval)) : QStringLiteral("none");
}

QString providerList(const QSet<StatusProvider> &providers)
{
    QStringList names;
    // A QSet has no dependable order, so the names are collected in the order of
    // StatusProviders::all(). Log lines such as "providers claude,xai" can then be compared as
    // text.
    for (StatusProvider p : StatusProviders::all()) {
        if (providers.contains(p))
            names << toRawValue(p);
    }
    return names.join(u',');
}

// The store side of the tabs, writing down every push in order.
class RecordingActions final : public SettingsActions
{
public:
    QStringList log;
    // The set that the store side claims to monitor. The Agents toggles show this set and not the
    // settings keys, so a test may change it to make the two differ.
    QSet<StatusProvider> providers{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai};

    void setAutoArchiveIdleInterval(std::optional<double> s) override { log << "autoArchive " + seconds(s); }
    void setArchivedWorktreeCleanupInterval(std::optional<double> s) override { log << "cleanup " + seconds(s); }
    void setDefaultModel(const QString &model) override { log << "model " + model; }
    void setDefaultEffort(const QString &effort) override { log << "effort " + effort; }
    void setDefaultAuto(bool on) override { log << QStringLiteral("auto %1").arg(int(on)); }
    void setDefaultAutoShip(bool on) override { log << QStringLiteral("autoShip %1").arg(int(on)); }
    [[nodiscard]] QSet<StatusProvider> enabledStatusProviders() const override { return providers; }
    void setEnabledStatusProviders(const QSet<StatusProvider> &p) override
    {
        // Kept as well as logged, so that a later enabledStatusProviders() returns the set just
        // pushed.
        providers = p;
        log << "providers " + providerList(p);
    }
    void stopAlarm() override { log << QStringLiteral("stopAlarm"); }
    void setToolCallSummaries(bool on, ToolSummaryScope scope) override
    {
        // The flag is written as 0 or 1 and the scope as a word, giving for example "toolSummaries
        // 1 bashOnly".
        log << QStringLiteral("toolSummaries %1 %2").arg(int(on)).arg(scope == ToolSummaryScope::all ? "all" : "bashOnly");
    }

    // The last push of the four new-chat defaults.
    [[nodiscard]] QStringList lastDefaults() const
    {
        // Relies on a push starting with the model. From "model a, effort max, model b, effort
        // high" it returns "model b, effort high". Repeated pushes, as clamping may cause, then do
        // not disturb the comparison.
        QStringList pushed;
        for (const QString &line : log) {
            if (line.startsWith(QLatin1String("model ")))
                pushed.clear();
            // Other pushes, such as the providers or the alarm, are passed over and do not end the
            // group.
            if (line.startsWith(QLatin1String("model ")) || line.startsWith(QLatin1String("effort "))
                || line.startsWith(QLatin1String("auto ")) || line.startsWith(QLatin1String("autoShip ")))
                pushed << line;
        }
        return pushed;
    }
};

// Revealing succeeds and is recorded; the two other operations just report failure, as the tests
// here look at `revealed` alone.
class RecordingDesktop final : public DesktopIntegration
{
public:
    QStringList revealed;
    bool openInTerminal(const QString &, const QStringList &, const QString &) override { return false; }
    bool openLink(const QUrl &) override { return false; }
    bool revealInFileManager(const QString &path) override
    {
        // Order is kept, so a test can tell the first reveal from the latest.
        revealed << path;
        return true;
    }
};

// Writes values of any type, including ones the key is not meant to hold. A failed check returns
// from this helper only; the test records the failure and goes on.
void store(SettingsStore &settings, const Stored &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        QVERIFY(settings.setValue(it.key(), it.value()).ok());
}

// The two flags stand next to each other and are easy to swap: installed comes first,
// authenticated second.
ProviderStatus status(BackendID backend, const char *name, bool installed, bool authenticated)
{
    return ProviderStatus{backend, QString::fromLatin1(name), QString(), installed, authenticated};
}

// A probe that answers when told to.
class HeldProbe final : public QObject
{
    Q_OBJECT
public:
    // Read when the probe is released, not when it starts, so a test can still change the answer
    // while a run is waiting.
    QList<ProviderStatus> answer;
    // Counts the runs that were started, whether or not they have been answered.
    int started = 0;

    ProviderProbe probe()
    {
        // The function refers to this object, so the HeldProbe must outlive both it and each run
        // that is waiting.
        return [this]() -> QCoro::Task<QList<ProviderStatus>> {
            ++started;
            // The run stops here until a test emits release(). One emission wakes the runs that
            // are waiting at that moment; a run started later needs another.
            co_await qCoro(this, &HeldProbe::release);
            co_return answer;
        };
    }

signals:
    void release();
};

// An Agents tab with everything it needs. The tab is declared last, so it is destroyed before the
// settings and the probe it refers to.
struct Agents
{
    SettingsStore settings;
    std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
    HeldProbe held;
    std::unique_ptr<AgentsTabModel> tab;

    explicit Agents(const Stored &values = {})
    {
        // The values go in before the tab is built, so the tab finds them as it would at program
        // start, not as changes.
        store(settings, values);
        tab = std::make_unique<AgentsTabModel>(settings, actions, held.probe());
    }
};

// Gives the labels without their detail badges, so two models of the same name appear twice.
QStringList optionLabels(const SettingChoice *choice)
{
    QStringList labels;
    for (const SettingChoice::Option &option : choice->optionList())
        labels << option.label;
    return labels;
}

} // namespace

class TestSettingsTabs final : public QObject
{
    Q_OBJECT

private slots:
    // ---- Chats ----

    void chatsPushesWhenShownAndOnChanges_data()
    {
        // Each row gives the stored values, the exact pushes when the tab is shown, and a piece of
        // each caption that names the interval in force.
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<QStringList>("appearPush");
        QTest::addColumn<QString>("archiveCaptionPart");
        QTest::addColumn<QString>("cleanupCaptionPart");
        QTest::newRow("both absent") << Stored{} << QStringList{"autoArchive 86400", "cleanup 86400"} << "after a day "
                                     << "for a day,";
        // 7200 is a number, as the key wants, but none of the offered intervals. The pushes and
        // the caption fall back to one day, 86400 seconds.
        QTest::newRow("no such choice") << Stored{{K::kAutoArchivePolicy, qint64(7200)}}
                                        << QStringList{"autoArchive 86400", "cleanup 86400"} << "after a day "
                                        << "for a day,";
        // A stored 0 means never and is pushed as no interval at all. 2592000 is 30 days of 86400
        // seconds.
        QTest::newRow("never and a month")
            << Stored{{K::kAutoArchivePolicy, qint64(0)}, {K::kArchivedWorktreeCleanupPolicy, qint64(2592000)}}
            << QStringList{"autoArchive none", "cleanup 2592000"} << "stay in the sidebar" << "for a month,";
        // The text "1800" is not read as the number 1800. A value of another type counts as
        // absent.
        QTest::newRow("wrong types") << Stored{{K::kAutoArchivePolicy, QStringLiteral("1800")},
                                               {K::kArchivedWorktreeCleanupPolicy, true}}
                                     << QStringList{"autoArchive 86400", "cleanup 86400"} << "after a day "
                                     << "for a day,";
    }

    void chatsPushesWhenShownAndOnChanges()
    {
        QFETCH(Stored, stored);
        QFETCH(QStringList, appearPush);
        QFETCH(QString, archiveCaptionPart);
        QFETCH(QString, cleanupCaptionPart);
        SettingsStore settings;
        store(settings, stored);
        // Compared again after the showing, to prove that a fallback is used without being
        // written.
        const QStringList keysBefore = settings.keys();
        auto actions = std::make_shared<RecordingActions>();
        ChatsTabModel tab(settings, actions);
        // Building the tab pushes nothing; the store side hears from it once it is shown.
        QVERIFY(actions->log.isEmpty());
        QVERIFY2(tab.autoArchive()->caption().contains(archiveCaptionPart), qPrintable(tab.autoArchive()->caption()));
        QVERIFY2(tab.worktreeCleanup()->caption().contains(cleanupCaptionPart),
                 qPrintable(tab.worktreeCleanup()->caption()));

        tab.setShown(true);
        QCOMPARE(actions->log, appearPush);
        QCOMPARE(settings.keys(), keysBefore); // nothing written back

        actions->log.clear();
        tab.worktreeCleanup()->choose(4); // "After 1 week"
        // One week: 7 times 86400 is 604800.
        QCOMPARE(settings.integerValue(K::kArchivedWorktreeCleanupPolicy), std::optional<qint64>(604800));
        // Must come before last(), which may not be called on an empty list.
        QVERIFY(!actions->log.isEmpty());
        QCOMPARE(actions->log.last(), QStringLiteral("cleanup 604800"));
        QVERIFY(tab.worktreeCleanup()->caption().contains(QLatin1String("for a week,")));
        tab.autoArchive()->choose(1); // "After 30 minutes"
        tab.autoArchive()->choose(0); // "Never"
        // A change to one picker pushes both intervals, so the archive's "none" comes with the
        // unchanged 604800. Just the last two lines are compared, since the step through 30
        // minutes pushed as well.
        QCOMPARE(actions->log.mid(actions->log.size() - 2), (QStringList{"autoArchive none", "cleanup 604800"}));
        QCOMPARE(tab.autoArchive()->caption(),
                 QStringLiteral("Completed chats stay in the sidebar until you archive them yourself."));

        // Off screen, a change pushes nothing; the next showing does.
        tab.setShown(false);
        actions->log.clear();
        tab.autoArchive()->choose(1);
        // The choice is stored at once, but the store side is not told.
        QVERIFY(actions->log.isEmpty());
        tab.setShown(true);
        // The push on showing takes the values as they now are: 1800 is the 30 minutes chosen
        // while hidden.
        QCOMPARE(actions->log, (QStringList{"autoArchive 1800", "cleanup 604800"}));
    }

    void chatsPickersAndSendCaption_data()
    {
        // An index of -1 means that the picker has nothing selected.
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<int>("sendIndex");
        QTest::addColumn<QString>("sendCaption");
        QTest::addColumn<int>("archiveIndex");
        const QString modifier = QStringLiteral("Press Ctrl+Return to send. Return and Shift+Return add a new line.");
        // With nothing stored, sending is on Ctrl+Return at index 1, and archiving is at index 4,
        // one day.
        QTest::newRow("absent") << Stored{} << 1 << modifier << 4;
        QTest::newRow("return sends") << Stored{{K::kComposerSubmitKey, QStringLiteral("returnSends")}} << 0
                                      << "Press Return to send. Shift+Return adds a new line." << 4;
        // Both values have the right type but name no option. The pickers select nothing rather
        // than pretend, while the caption still describes what applies, the default.
        QTest::newRow("names no mode") << Stored{{K::kComposerSubmitKey, QStringLiteral("enter")},
                                                 {K::kAutoArchivePolicy, qint64(7200)}}
                                       << -1 << modifier << -1;
        // In contrast to the row above, a value of the wrong type selects the default option, just
        // as if the key were absent.
        QTest::newRow("wrong types show the defaults")
            << Stored{{K::kComposerSubmitKey, qint64(1)}, {K::kAutoArchivePolicy, QStringLiteral("never")}} << 1
            << modifier << 4;
    }

    void chatsPickersAndSendCaption()
    {
        QFETCH(Stored, stored);
        QFETCH(int, sendIndex);
        QFETCH(QString, sendCaption);
        QFETCH(int, archiveIndex);
        SettingsStore settings;
        store(settings, stored);
        // The tab works without actions; here only its display is asked for and it is not shown.
        ChatsTabModel tab(settings, nullptr);
        QCOMPARE(tab.sendWith()->labels(), (QStringList{"Return", "Ctrl+Return"}));
        QCOMPARE(tab.sendWith()->currentIndex(), sendIndex);
        QCOMPARE(tab.sendWith()->caption(), sendCaption);
        QCOMPARE(tab.autoArchive()->currentIndex(), archiveIndex);
    }

    // ---- General ----

    void generalAlarmStopsOnlyOnAChangeToOff_data()
    {
        // `flips` are the values the switch is set to, in order, and `stops` is how many of them
        // should have silenced a running alarm.
        QTest::addColumn<bool>("storedOn");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QList<bool>>("flips");
        QTest::addColumn<int>("stops");
        QTest::newRow("on, then off") << true << true << QList<bool>{false} << 1;
        QTest::newRow("off, then on") << false << true << QList<bool>{true} << 0;
        // Two of the four flips go from on to off, so the alarm is stopped twice. Counting each
        // flip would give 4.
        QTest::newRow("on, off, on, off") << false << true << QList<bool>{true, false, true, false} << 2;
        // Showing the tab must not be mistaken for a change of the switch.
        QTest::newRow("shown while on, no change") << true << true << QList<bool>{} << 0;
        // The same flip as in the first row, but with the tab hidden, has no effect on the alarm.
        QTest::newRow("off screen") << true << false << QList<bool>{false} << 0;
    }

    void generalAlarmStopsOnlyOnAChangeToOff()
    {
        QFETCH(bool, storedOn);
        QFETCH(bool, shown);
        QFETCH(QList<bool>, flips);
        QFETCH(int, stops);
        SettingsStore settings;
        // When the alarm is off the key is left out, since off is also the default.
        if (storedOn)
            QVERIFY(settings.setBool(K::kEscalatingAlarm, true).ok());
        auto actions = std::make_shared<RecordingActions>();
        GeneralTabModel tab(settings, actions, nullptr, {});
        tab.setShown(shown);
        for (bool on : flips)
            tab.alarm()->set(on);
        // Counts this one entry and ignores whatever else the tab may push.
        QCOMPARE(actions->log.count(QStringLiteral("stopAlarm")), stops);
    }

    void generalControlsAndCaptions()
    {
        SettingsStore settings;
        // Neither actions nor a desktop are given; the controls must read and write the settings
        // without them.
        GeneralTabModel tab(settings, nullptr, nullptr, {});
        // An empty store: dark, medium, standard; sounds on but the alarm; labels encouraging.
        QCOMPARE(tab.appearance()->labels(), (QStringList{"System", "Light", "Dark"}));
        QCOMPARE(tab.appearance()->currentIndex(), 2);
        QCOMPARE(tab.textSize()->currentIndex(), 1);
        QCOMPARE(tab.colorVision()->currentIndex(), 0);
        QVERIFY(tab.doneSound()->checked() && tab.blockedSound()->checked() && !tab.alarm()->checked());
        QVERIFY(tab.showStreak()->checked() && tab.shareUsage()->checked() && !tab.singularity()->checked());
        // Showing defaults must not store them, or a later change of a default would not reach
        // this user.
        QVERIFY(settings.keys().isEmpty());

        // Created before the change, since a spy records nothing from before it existed.
        QSignalSpy captionChanged(tab.encouragingLabels(), &SettingToggle::changed);
        QVERIFY(tab.encouragingLabels()->caption().startsWith(QLatin1String("Triage badges read as opportunities")));
        tab.encouragingLabels()->set(false);
        QCOMPARE(settings.boolValue(K::kEncouragingTriageLabels), std::optional(false));
        QCOMPARE(tab.encouragingLabels()->caption(),
                 QStringLiteral("Triage badges use the classic severity words: Critical, High, Medium, Low."));
        // The caption follows the switch, so a view has to be told. How many signals it takes is
        // left open.
        QVERIFY(captionChanged.count() >= 1);

        tab.appearance()->choose(1);
        QCOMPARE(settings.stringValue(K::kAppearance), std::optional(QStringLiteral("light")));
        // A picker follows a change made elsewhere; a text that names no option selects none.
        QVERIFY(settings.setString(K::kTextSize, QStringLiteral("xxLarge")).ok());
        // The store was changed past the picker, which moves to index 4 without being touched.
        QCOMPARE(tab.textSize()->currentIndex(), 4);
        QVERIFY(settings.setString(K::kTextSize, QStringLiteral("huge")).ok());
        QCOMPARE(tab.textSize()->currentIndex(), -1);
        // A sound switch over a value of another type shows the default and writes a bool.
        QVERIFY(settings.setValue(K::kPlayDoneSound, Value(qint64(0))).ok());
        QVERIFY(tab.doneSound()->checked());
        tab.doneSound()->set(false);
        // The integer is replaced by a value of the right type, so from now on the key is read
        // instead of the default.
        QCOMPARE(settings.type(K::kPlayDoneSound), std::optional(SettingsStore::Type::Bool));
        QVERIFY(!tab.doneSound()->checked());
    }

    void generalVersionLine_data()
    {
        QTest::addColumn<std::optional<QString>>("version");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("line");
        QTest::newRow("both") << std::optional<QString>("1.4.2") << "5120" << "Version 1.4.2 (build 5120)";
        // A build without a version shows a dash in its place but still gives its build label.
        QTest::newRow("no version") << std::optional<QString>() << "local" << "Version \u2014 (build local)";
    }

    void generalVersionLine()
    {
        QFETCH(std::optional<QString>, version);
        QFETCH(QString, label);
        QFETCH(QString, line);
        SettingsStore settings;
        GeneralTabModel tab(settings, nullptr, nullptr, BuildInfo{version, label});
        QCOMPARE(tab.versionText(), line);
        // A tab built from these arguments has no updates to offer, so the row stays hidden.
        QVERIFY(!tab.updatesShown());
    }

    void generalRevealsTheLogElseItsFolder()
    {
        // Created before the folder is asked for, because it moves the paths of the test away from
        // the user's own.
        TestEnvironment env;
        SettingsStore settings;
        auto desktop = std::make_shared<RecordingDesktop>();
        GeneralTabModel tab(settings, nullptr, desktop, {});
        const QString folder = GeneralTabModel::moveLogFolder();
        // This check guards the line below: the folder is deleted with all its contents, so it has
        // to lie inside the test's own root.
        QVERIFY(folder.startsWith(env.root()));
        QDir(folder).removeRecursively();
        tab.revealLog();
        // With neither log nor folder there, revealing makes the folder and shows that instead.
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(desktop->revealed, QStringList{folder});
        // An empty file is enough; the choice between log and folder depends on whether the log
        // exists.
        QFile log(GeneralTabModel::moveLogPath());
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.close();
        tab.revealLog();
        QCOMPARE(desktop->revealed.last(), GeneralTabModel::moveLogPath());
    }

    void updateRow_data()
    {
        using Kind = ManualUpdateState::Kind;
        // The kind is carried as an int and turned back into the enum in updateRow().
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("status");
        // The button keeps this label in each state except `found`, where it offers the update
        // instead.
        const QString check = QStringLiteral("Check for Updates\u2026");
        QTest::newRow("idle") << int(Kind::idle) << "" << 0.0 << check << "";
        QTest::newRow("checking") << int(Kind::checking) << "" << 0.0 << check << "";
        // The same text field is used differently by kind: here it is the version and goes on the
        // button, while for an error it is the message and goes into the status.
        QTest::newRow("found") << int(Kind::found) << "1.5" << 0.0 << "Update Now \u2014 version 1.5" << "";
        // At 0 there is no percentage yet, just the word.
        QTest::newRow("downloading 0") << int(Kind::downloading) << "" << 0.0 << check << "Updating\u2026";
        // 0.125 is 12.5 percent, which must become 13. Rounding halves to the even neighbour would
        // give 12.
        QTest::newRow("downloading 0.125, half up") << int(Kind::downloading) << "" << 0.125 << check
                                                    << "Updating\u2026 13%";
        // 0.5 percent becomes 1, where rounding to even or cutting off would show 0.
        QTest::newRow("downloading 0.005, half up") << int(Kind::downloading) << "" << 0.005 << check
                                                    << "Updating\u2026 1%";
        QTest::newRow("downloading 0.42") << int(Kind::downloading) << "" << 0.42 << check << "Updating\u2026 42%";
        QTest::newRow("downloading 1") << int(Kind::downloading) << "" << 1.0 << check << "Updating\u2026 100%";
        QTest::newRow("up to date") << int(Kind::upToDate) << "" << 0.0 << check << "You're up to date";
        QTest::newRow("error") << int(Kind::error) << "feed unreachable" << 0.0 << check << "feed unreachable";
    }

    void updateRow()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(double, fraction);
        QFETCH(QString, button);
        QFETCH(QString, status);
        // One state feeds both texts, which are plain functions of it, so no tab or store is
        // needed.
        const ManualUpdateState state{static_cast<ManualUpdateState::Kind>(kind), text, fraction};
        QCOMPARE(UpdateStatus::buttonText(state), button);
        QCOMPARE(UpdateStatus::statusText(state), status);
    }

    // ---- Sandbox ----

    void sandboxGatesNewProjectsOnTheService()
    {
        SettingsStore settings;
        // Built from the settings alone. The service is off by default, and the choice for new
        // projects depends on it.
        SandboxTabModel tab(settings);
        QVERIFY(!tab.serviceEnabled()->checked());
        QVERIFY(!tab.sandboxByDefault()->checked());
        QVERIFY(!tab.sandboxByDefault()->enabled());
        QCOMPARE(tab.sessionCPUs()->text(), QStringLiteral("CPUs: 4"));
        QCOMPARE(tab.sessionMemory()->text(), QStringLiteral("Memory: 4 GB"));
        QVERIFY(!tab.perSessionEnabled());
        tab.sandboxByDefault()->set(true); // disabled: nothing is written
        // Checks the store and not just the switch, since a disabled control that still wrote its
        // key would otherwise go unnoticed.
        QVERIFY(!settings.contains(K::kSandboxByDefault));

        tab.serviceEnabled()->set(true);
        QVERIFY(tab.sandboxByDefault()->enabled());
        tab.sandboxByDefault()->set(true);
        tab.serviceEnabled()->set(false);
        QVERIFY(!tab.sandboxByDefault()->enabled());
        QVERIFY(tab.sandboxByDefault()->checked()); // the stored value stays and shows
        // Turning the service off closes the choice to the user but does not erase it, so it is
        // back as it was when the service is turned on again.
        QCOMPARE(settings.boolValue(K::kSandboxByDefault), std::optional(true));
    }

    // The tab says why the service cannot start while containers cannot run here.
    void sandboxSaysWhyTheServiceCannotStart_data()
    {
        // `reason` is what the engine answers and `engine` whether there is one to ask. The two
        // combine into three cases, each with its own text.
        QTest::addColumn<std::optional<QString>>("reason"); // absent: containers can run
        QTest::addColumn<bool>("engine");                   // an availability is given
        QTest::addColumn<QString>("text");
        // When containers can run there is nothing to explain, so the text is empty.
        QTest::newRow("containers can run") << std::optional<QString>() << true << QString();
        QTest::newRow("no runtime") << std::optional<QString>(QStringLiteral("runc is not installed")) << true
                                    << QStringLiteral("The container service can't start: runc is not installed. Until "
                                                      "it can, sandboxed and Control chats stop with this error; they "
                                                      "never run on this computer instead.");
        // Without an engine object nobody can give a reason, so the tab supplies its own. The rest
        // of the sentence is the same as above.
        QTest::newRow("no engine given") << std::optional<QString>() << false
                                         << QStringLiteral("The container service can't start: this build of Kelvane "
                                                           "has no container engine. Until it can, sandboxed and Control "
                                                           "chats stop with this error; they never run on this computer "
                                                           "instead.");
    }

    void sandboxSaysWhyTheServiceCannotStart()
    {
        QFETCH(std::optional<QString>, reason);
        QFETCH(bool, engine);
        QFETCH(QString, text);
        // Answers with whatever reason the row carries; no value means that containers can run.
        struct Availability final : ContainerAvailability
        {
            std::optional<QString> reason;
            std::optional<QString> unavailableReason() const override { return reason; }
        };
        auto availability = std::make_shared<Availability>();
        availability->reason = reason;
        SettingsStore settings;
        // The last row passes a null pointer here, which is a different case from an engine that
        // reports a reason.
        SandboxTabModel tab(settings, engine ? availability : nullptr);
        QCOMPARE(tab.serviceUnavailableText(), text);
        // The switch itself stays usable: the setting waits for the engine.
        tab.serviceEnabled()->set(true);
        QCOMPARE(settings.boolValue(K::kServiceEnabled), std::optional(true));
    }

    // Where the last sandbox's shared folders got no size bound, the tab says so and what bounds
    // a guest's writes instead; read again each time it is shown.
    void sandboxSaysWhenFoldersHaveNoBound()
    {
        // The three operations finish at once and do nothing. The test is about
        // foldersUnbounded(), which it changes through the public field.
        struct Maintenance final : ControlMaintenance
        {
            QCoro::Task<void> reclaimMemory() override { co_return; }
            QCoro::Task<void> restart() override { co_return; }
            QCoro::Task<void> recreate() override { co_return; }
            std::optional<QString> foldersUnbounded() const override { return unbounded; }
            std::optional<QString> unbounded;
        };
        auto maintenance = std::make_shared<Maintenance>();
        SettingsStore settings;
        SandboxTabModel tab(settings, nullptr, maintenance);
        // Counts changes of the note's text, not showings; the numbers below depend on that
        // difference.
        QSignalSpy changed(&tab, &SandboxTabModel::folderNoteChanged);
        maintenance->unbounded = QStringLiteral("project quotas are not enabled on the file system of /w");
        // The reason is already available, but the tab asks for it on being shown, not on being
        // built.
        QVERIFY(tab.folderNote().isEmpty()); // not shown yet
        tab.setShown(true);
        QCOMPARE(changed.size(), 1);
        QVERIFY2(tab.folderNote().startsWith(QLatin1String("A sandbox's worktree, repository and home have no size limit "
                                                           "on this system: project quotas are not enabled on the file "
                                                           "system of /w. No file a sandbox writes may grow past")),
                 qPrintable(tab.folderNote()));
        tab.setShown(true);
        // Already shown and with the same reason, so there is no second signal.
        QCOMPARE(changed.size(), 1);
        maintenance->unbounded.reset();
        tab.setShown(false);
        // The reason is gone by now, yet the old note stays until the next showing asks again.
        QVERIFY(!tab.folderNote().isEmpty()); // hidden: not looked at
        tab.setShown(true);
        QVERIFY(tab.folderNote().isEmpty());
        // Two changes in all: the note appeared once and went away once.
        QCOMPARE(changed.size(), 2);
    }

    void sandboxSteppersShowTheStoredNumber_data()
    {
        QTest::addColumn<Value>("stored");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("canDecrease");
        QTest::addColumn<bool>("canIncrease");
        // A stored 0 is shown as it is, not corrected to 1. It cannot go lower, but can be raised
        // into the range.
        QTest::newRow("0, below the range") << Value(qint64(0)) << "CPUs: 0" << false << true;
        QTest::newRow("1") << Value(qint64(1)) << "CPUs: 1" << false << true;
        // With the row for 1 this marks the range, 1 to 32, where each end blocks one direction.
        QTest::newRow("32") << Value(qint64(32)) << "CPUs: 32" << true << false;
        // Above the range the same holds the other way round: the number is shown, and only
        // decreasing is offered.
        QTest::newRow("40, above") << Value(qint64(40)) << "CPUs: 40" << true << false;
        // The text "8" is not converted. The default of 4 is shown, which lies inside the range,
        // so both directions are open.
        QTest::newRow("another type") << Value(QStringLiteral("8")) << "CPUs: 4" << true << true;
    }

    void sandboxSteppersShowTheStoredNumber()
    {
        QFETCH(Value, stored);
        QFETCH(QString, text);
        QFETCH(bool, canDecrease);
        QFETCH(bool, canIncrease);
        SettingsStore settings;
        // Uses setValue() because one row stores a text where the key wants an integer.
        QVERIFY(settings.setValue(K::kSessionContainerCPUs, stored).ok());
        SandboxTabModel tab(settings);
        QCOMPARE(tab.sessionCPUs()->text(), text);
        QCOMPARE(tab.sessionCPUs()->canDecrease(), canDecrease);
        QCOMPARE(tab.sessionCPUs()->canIncrease(), canIncrease);
    }

    void steppersStayInTheirRange()
    {
        SettingsStore settings;
        // Starts just below the range: one step up from 0 gives 1, the lowest valid size.
        QVERIFY(settings.setInteger(K::kSessionContainerMemoryGiB, 0).ok());
        SandboxTabModel tab(settings);
        tab.sessionMemory()->increase();
        QCOMPARE(settings.integerValue(K::kSessionContainerMemoryGiB), std::optional<qint64>(1));
        QVERIFY(settings.setInteger(K::kSessionContainerMemoryGiB, 128).ok());
        tab.sessionMemory()->increase();
        // At the upper end, 128, a step up leaves the stored number alone.
        QCOMPARE(settings.integerValue(K::kSessionContainerMemoryGiB), std::optional<qint64>(128));
        tab.sessionMemory()->decrease();
        // Still able to move down from the end: 128 less one is 127.
        QCOMPARE(tab.sessionMemory()->text(), QStringLiteral("Memory: 127 GB"));
    }

    // ---- Agents ----

    void agentsShowingClampsAndPushes_data()
    {
        // `storedEffortAfter` is the effort key once the tab has been shown; no value means the
        // key must still be absent. `pushed` is the last complete group of defaults.
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<std::optional<QString>>("storedEffortAfter");
        QTest::addColumn<QStringList>("pushed");
        // The defaults are pushed but not stored, because they already fit together and nothing
        // had to be corrected.
        QTest::newRow("empty store: the defaults, nothing written")
            << Stored{} << std::optional<QString>()
            << QStringList{"model claude-opus-4-8[1m]", "effort high", "auto 0", "autoShip 0"};
        // The highest effort this model offers is xhigh, so max comes down to it. The corrected
        // value is stored as well as pushed.
        QTest::newRow("gpt-5.5 with max")
            << Stored{{K::kDefaultModel, QStringLiteral("gpt-5.5")}, {K::kDefaultEffort, QStringLiteral("max")}}
            << std::optional<QString>("xhigh") << QStringList{"model gpt-5.5", "effort xhigh", "auto 0", "autoShip 0"};
        // No effort is stored, but the default, high, does not fit a model whose sole option is
        // auto. Here the correction writes a key that was not there before.
        QTest::newRow("grok with the default effort")
            << Stored{{K::kDefaultModel, QStringLiteral("grok-build")}, {K::kDefaultAuto, true}}
            << std::optional<QString>("auto") << QStringList{"model grok-build", "effort auto", "auto 1", "autoShip 0"};
        // This effort is not among the model's options, yet it is exempt from correction.
        QTest::newRow("orchestra stays")
            << Stored{{K::kDefaultModel, QStringLiteral("gpt-5.4")}, {K::kDefaultEffort, QStringLiteral("orchestra")}}
            << std::optional<QString>("orchestra")
            << QStringList{"model gpt-5.4", "effort orchestra", "auto 0", "autoShip 0"};
        // With an unknown model the options run from low to max. The stored auto is not one of
        // them and becomes max, while the unknown model itself is kept and pushed.
        QTest::newRow("a model not in the catalog takes Claude's ladder")
            << Stored{{K::kDefaultModel, QStringLiteral("mystery")}, {K::kDefaultEffort, QStringLiteral("auto")}}
            << std::optional<QString>("max") << QStringList{"model mystery", "effort max", "auto 0", "autoShip 0"};
    }

    void agentsShowingClampsAndPushes()
    {
        QFETCH(Stored, stored);
        QFETCH(std::optional<QString>, storedEffortAfter);
        QFETCH(QStringList, pushed);
        Agents a(stored);
        // Nothing is corrected or pushed while the tab is merely built.
        QVERIFY(a.actions->log.isEmpty());
        a.tab->setShown(true);
        QCOMPARE(a.settings.stringValue(K::kDefaultEffort), storedEffortAfter);
        // Just the last group is compared, since correcting the effort may cause a further push.
        QCOMPARE(a.actions->lastDefaults(), pushed);
        if (stored.isEmpty()) {
            QCOMPARE(a.actions->log, pushed); // one push: the found values cause no reaction
            QVERIFY(a.settings.keys().isEmpty());
        }
    }

    void agentsEffortPicker_data()
    {
        // The title changes with the provider too: "effort" for Claude models, "reasoning" for the
        // others.
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("grok") << "grok-build" << "Default reasoning" << QStringList{"Auto"};
        QTest::newRow("gpt") << "gpt-5.4" << "Default reasoning" << QStringList{"low", "medium", "high", "xhigh"};
        QTest::newRow("claude") << "claude-sonnet-4-6" << "Default effort"
                                << QStringList{"low", "medium", "high", "xhigh", "max"};
    }

    void agentsEffortPicker()
    {
        QFETCH(QString, model);
        QFETCH(QString, title);
        QFETCH(QStringList, options);
        // The tab is not shown here: the options follow the stored model from the start.
        Agents a({{K::kDefaultModel, model}});
        QCOMPARE(a.tab->effort()->title(), title);
        QCOMPARE(optionLabels(a.tab->effort()), options);
    }

    void agentsModelPicker()
    {
        Agents a;
        QCOMPARE(optionLabels(a.tab->model()), (QStringList{"Opus 4.8", "Opus 4.8", "Sonnet 4.6", "Haiku 4.5", "GPT-5.5",
                                                             "GPT-5.4", "GPT-5.4 Mini", "Grok Build"}));
        // The first two options share a label, and this detail is what tells them apart.
        QCOMPARE(a.tab->model()->optionList().at(0).detail, QStringLiteral("1M"));
        QCOMPARE(a.tab->model()->optionList().at(1).detail, QStringLiteral("256K"));
        QCOMPARE(a.tab->model()->optionList().at(2).detail, QString());
        QCOMPARE(a.tab->model()->currentIndex(), 0);
        // Shown and named whole, the badge included: the two Opus 4.8 models read apart.
        QCOMPARE(a.tab->model()->currentText(), QStringLiteral("Opus 4.8 1M"));
        QCOMPARE(a.tab->model()->accessibleName(), QStringLiteral("Default model: Opus 4.8 1M"));
        a.tab->model()->choose(1);
        QCOMPARE(a.tab->model()->accessibleName(), QStringLiteral("Default model: Opus 4.8 256K"));
        QCOMPARE(a.tab->model()->texts().mid(0, 3), (QStringList{"Opus 4.8 1M", "Opus 4.8 256K", "Sonnet 4.6"}));
        // A model name this build does not know selects nothing, and the accessible name then
        // falls back to the bare title instead of naming a wrong model.
        QVERIFY(a.settings.setString(K::kDefaultModel, QStringLiteral("claude-next")).ok());
        QCOMPARE(a.tab->model()->currentIndex(), -1);
        QCOMPARE(a.tab->model()->currentText(), QString());
        QCOMPARE(a.tab->model()->accessibleName(), QStringLiteral("Default model"));
    }

    void agentsModelChangeClampsTheEffort()
    {
        // The model is left at its default, a Claude model, for which max is valid. Showing the
        // tab therefore corrects nothing, and the correction below comes from the model change.
        Agents a({{K::kDefaultEffort, QStringLiteral("max")}});
        a.tab->setShown(true);
        a.actions->log.clear();
        a.tab->model()->choose(5); // gpt-5.4
        QCOMPARE(a.settings.stringValue(K::kDefaultEffort), std::optional(QStringLiteral("xhigh")));
        QCOMPARE(a.actions->lastDefaults(), (QStringList{"model gpt-5.4", "effort xhigh", "auto 0", "autoShip 0"}));
        // xhigh is the fourth of low, medium, high and xhigh, so index 3.
        QCOMPARE(a.tab->effort()->currentIndex(), 3);
        a.tab->model()->choose(7); // grok-build
        // Its only option is auto, so the xhigh left by the previous model gives way again.
        QCOMPARE(a.settings.stringValue(K::kDefaultEffort), std::optional(QStringLiteral("auto")));
        // Zezariruv survives a model change, though no option shows it.
        QVERIFY(a.settings.setString(K::kDefaultEffort, QStringLiteral("orchestra")).ok());
        a.tab->model()->choose(2);
        QCOMPARE(a.settings.stringValue(K::kDefaultEffort), std::optional(QStringLiteral("orchestra")));
        // The picker has no option for this value and selects none, but the value is still stored
        // and pushed.
        QCOMPARE(a.tab->effort()->currentIndex(), -1);
        // Index 1 is the effort, as a group runs model, effort, auto, autoShip.
        QCOMPARE(a.actions->lastDefaults().at(1), QStringLiteral("effort orchestra"));
    }

    void agentsAutoShipImpliesAuto()
    {
        Agents a;
        a.tab->setShown(true);
        a.actions->log.clear();
        // Turning this on also turns on auto mode, and the tab stores and pushes both.
        a.tab->autoShip()->set(true);
        QVERIFY(a.tab->autoMode()->checked());
        QCOMPARE(a.settings.boolValue(K::kDefaultAuto), std::optional(true));
        QCOMPARE(a.actions->lastDefaults(), (QStringList{"model claude-opus-4-8[1m]", "effort high", "auto 1", "autoShip 1"}));
        a.tab->autoMode()->set(false);
        // The link works one way: switching auto mode off afterwards leaves auto ship on.
        QVERIFY(a.tab->autoShip()->checked());
        QCOMPARE(a.actions->lastDefaults(), (QStringList{"model claude-opus-4-8[1m]", "effort high", "auto 0", "autoShip 1"}));

        // Off screen, nothing reacts.
        a.tab->setShown(false);
        a.actions->log.clear();
        a.tab->autoShip()->set(false);
        // The switch was already on, so it is set off and on again to make a real change to on,
        // the one that would pull auto mode along if the tab were shown.
        a.tab->autoShip()->set(true);
        QVERIFY(a.actions->log.isEmpty());
        // Auto mode has been off since it was switched off above, and must not have come back.
        QVERIFY(!a.tab->autoMode()->checked());
    }

    void agentsIncidentToggleFollowsTheVisibility_data()
    {
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("enabled");
        // Incidents can override the setting only where the status is not already shown
        // everywhere. With nothing stored, everywhere is the default, so the toggle is disabled.
        QTest::newRow("absent") << Stored{} << 0 << false;
        QTest::newRow("everywhere") << Stored{{K::kStatusVisibility, QStringLiteral("everywhere")}} << 0 << false;
        QTest::newRow("home only") << Stored{{K::kStatusVisibility, QStringLiteral("homeOnly")}} << 1 << true;
        // The comparison is case-sensitive: "Everywhere" names no option, selects none, and does
        // not count as everywhere, so the toggle is enabled.
        QTest::newRow("names no option") << Stored{{K::kStatusVisibility, QStringLiteral("Everywhere")}} << -1 << true;
    }

    void agentsIncidentToggleFollowsTheVisibility()
    {
        QFETCH(Stored, stored);
        QFETCH(int, index);
        QFETCH(bool, enabled);
        Agents a(stored);
        QCOMPARE(a.tab->statusVisibility()->currentIndex(), index);
        QCOMPARE(a.tab->incidentOverride()->enabled(), enabled);
        // Picks the other option: 0 gives 1 and 1 gives 0. For -1 the max() makes it 0 first, so
        // option 1 is chosen and the index stays valid.
        a.tab->statusVisibility()->choose(1 - std::max(index, 0));
        // Rows that started at 0 or -1 are now on home only, which enables the toggle. The row
        // that started at 1 is now on everywhere, which disables it.
        QCOMPARE(a.tab->incidentOverride()->enabled(), index <= 0);
    }

    void agentsMonitorsWriteTheKeyAndTheStoreSet()
    {
        Agents a;
        a.tab->setShown(true);
        a.actions->log.clear();
        SettingToggle *openai = a.tab->monitor(StatusProvider::openai);
        // The provider's display name is used in the title, while the key below carries its short
        // raw name.
        QCOMPARE(openai->title(), QStringLiteral("Monitor OpenAI"));
        QVERIFY(openai->checked());
        openai->set(false);
        // The key is written out in full, so renaming it in the code would fail here instead of
        // quietly losing what users have stored.
        QCOMPARE(a.settings.boolValue(QStringLiteral("kelvane.status.provider.openai.enabled")), std::optional(false));
        // One flip gives one push, and it carries the whole remaining set, not just the provider
        // that changed.
        QCOMPARE(a.actions->log, QStringList{"providers claude,xai"});
        QVERIFY(!openai->checked());
        openai->set(true);
        QCOMPARE(a.settings.boolValue(QStringLiteral("kelvane.status.provider.openai.enabled")), std::optional(true));
        QCOMPARE(a.actions->log.last(), QStringLiteral("providers claude,openai,xai"));
        // The toggles show the store's set, not the keys.
        a.actions->providers = {StatusProvider::claude};
        a.tab->setShown(false);
        a.tab->setShown(true);
        // The toggles are filled again on showing, so hiding and showing picks up a set that was
        // changed elsewhere. No key was written for this provider, and it is still shown as off.
        QVERIFY(!a.tab->monitor(StatusProvider::xai)->checked());
        QVERIFY(a.tab->monitor(StatusProvider::claude)->checked());
    }

    void agentsProbeFillsRowsOnlyForTheCurrentShowing()
    {
        Agents a;
        QAbstractItemModelTester tester(a.tab->providers(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The three entries mix the installed and authenticated flags, but each gets a row: the
        // tab lists providers whatever their state.
        a.held.answer = {status(BackendID::claudeCode, "Claude Code", true, true),
                         status(BackendID::codex, "Codex", true, false),
                         status(BackendID::grok, "Grok Build", false, true)};
        a.tab->setShown(true);
        // The probe starts with the showing itself, without waiting for the event loop.
        QCOMPARE(a.held.started, 1);
        QCOMPARE(a.tab->providers()->rowCount(), 0); // before the probe returns, no rows
        emit a.held.release();
        QTRY_COMPARE(a.tab->providers()->rowCount(), 3);

        // A result that comes after the tab went off screen is dropped.
        a.tab->setShown(false);
        a.tab->setShown(true);
        // Each showing starts a new probe; the earlier result is not taken as final.
        QCOMPARE(a.held.started, 2);
        a.tab->setShown(false);
        // An empty answer makes a mistake visible: if the late result were used, the three rows
        // would vanish.
        a.held.answer = {};
        emit a.held.release();
        // There is no event to wait for when the right outcome is that nothing happens, so the
        // late result is given some time to arrive.
        QTest::qWait(50);
        // The rows of the first, completed probe are still there.
        QCOMPARE(a.tab->providers()->rowCount(), 3);
    }

    // The real probe over fake tools on PATH: a tool that starts and exits 0 is installed; one
    // whose run ends with 126 or 127 is not.
    void probeRowsOfFakeTools_data()
    {
        QTest::addColumn<QStringList>("exits"); // claude, codex, grok
        // Each expected row is name, status, connected, tooltip and reason, joined with a bar. An
        // installed tool has an empty reason, so its row ends in a bar.
        QTest::addColumn<QStringList>("rows");
        // A shell uses 126 for a command it found but could not run and 127 for one it did not
        // find. The three rows rotate the codes so that each tool meets each of them.
        QTest::newRow("0, 126, 127") << QStringList{"0", "126", "127"}
                                     << QStringList{"Claude Code|Connected|1|Installed and authenticated|",
                                                    "Codex|Not Connected|0|Not installed|`codex` is not installed or not on PATH",
                                                    "Grok Build|Not Connected|0|Not installed|`grok` is not installed or not on PATH"};
        QTest::newRow("127, 0, 126") << QStringList{"127", "0", "126"}
                                     << QStringList{"Claude Code|Not Connected|0|Not installed|`claude` is not installed or not on PATH",
                                                    "Codex|Connected|1|Installed and authenticated|",
                                                    "Grok Build|Not Connected|0|Not installed|`grok` is not installed or not on PATH"};
        QTest::newRow("126, 127, 0") << QStringList{"126", "127", "0"}
                                     << QStringList{"Claude Code|Not Connected|0|Not installed|`claude` is not installed or not on PATH",
                                                    "Codex|Not Connected|0|Not installed|`codex` is not installed or not on PATH",
                                                    "Grok Build|Connected|1|Installed and authenticated|"};
    }

    // Runs real processes, so the environment has to be pinned down first; otherwise the result
    // would depend on the tools and keys of the machine.
    void probeRowsOfFakeTools()
    {
        QFETCH(QStringList, exits);
        QFETCH(QStringList, rows);
        TestEnvironment env;
        // /bin/false ends at once and prints nothing, so the user's own shell set-up cannot bring
        // anything in.
        env.setVariable("SHELL", QByteArray("/bin/false"));
        env.setVariable("PATH", QByteArray("/usr/bin:/bin"));
        // A key for each provider settles the question of authentication, which leaves the exit
        // code as the one thing that differs between tools.
        for (const char *name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY"})
            env.setVariable(name, QByteArray("k"));
        FakeExecutables fakes;
        const QStringList tools{"claude", "codex", "grok"};
        // Each script does nothing but end with the code its row gives, for example "exit 126".
        for (qsizetype i = 0; i < tools.size(); ++i)
            (void)fakes.addScript(tools.at(i), QStringLiteral("exit %1\n").arg(exits.at(i)));

        SettingsStore settings;
        auto actions = std::make_shared<RecordingActions>();
        // The real probe takes the place of HeldProbe, and the rows are read through the same
        // model the tab would show.
        AgentsTabModel tab(settings, actions, ProviderAvailability::newHostProbe());
        QAbstractItemModelTester tester(tab.providers(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        tab.setShown(true);
        // Three processes have to start and end, which on a busy machine can take longer than the
        // usual limit of five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(tab.providers()->rowCount(), 3, 20000);
        QStringList got;
        for (int row = 0; row < 3; ++row) {
            const QModelIndex index = tab.providers()->index(row);
            got << QStringList{index.data(ProviderRowsModel::NameRole).toString(),
                               index.data(ProviderRowsModel::StatusTextRole).toString(),
                               QString::number(index.data(ProviderRowsModel::ConnectedRole).toBool()),
                               index.data(ProviderRowsModel::ToolTipRole).toString(),
                               index.data(ProviderRowsModel::ReasonRole).toString()}
                       .join(u'|');
        }
        QCOMPARE(got, rows);
    }

    // ---- The window's frame ----

    // A file another version wrote, every value of the wrong type: each tab shows the defaults,
    // and walking every tab rewrites nothing; the first change writes that key alone.
    void wrongTypesReadAsDefaultsAndStayUntilChanged()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        {
            // The file object lives in its own block, so it is closed and its contents are on disk
            // before the store reads them.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // In this format each value is wrapped in the name of its type. Seven known keys carry
            // a type they should not have, and the last one has a type tag the store does not
            // know.
            file.write(R"({
                "kelvane.appearance": {"integer": 1},
                "kelvane.chat.sound.done": {"string": "no"},
                "kelvane.autoArchivePolicy": {"string": "1800"},
                "kelvane.defaultModel": {"bool": true},
                "kelvane.defaultEffort": {"integer": 3},
                "kelvane.status.provider.openai.enabled": {"string": "false"},
                "kelvane.container.session.cpus": {"string": "16"},
                "kelvane.someday": {"colour": "teal"}
            })");
        }
        // Reads the file anew on each call, so it sees what is on disk and not what the store
        // holds in memory.
        const auto bytes = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // Taken before the store opens the file, so even a rewrite while loading would show up as
        // a difference.
        const QByteArray before = bytes();
        SettingsStore settings(path);
        auto actions = std::make_shared<RecordingActions>();
        HeldProbe held;
        SettingsWindowModel window(SettingsWindowModel::Services{&settings, actions, nullptr, held.probe(), {}});
        // Must come before the walk: a tab counts as shown only while the window is visible, and
        // the tabs do their pushing and correcting when shown.
        window.setWindowVisible(true);
        for (const SettingsWindowModel::Tab &tab : SettingsWindowModel::tabList())
            window.select(tab.tag);
        QCOMPARE(window.general()->appearance()->currentIndex(), 2);
        QVERIFY(window.general()->doneSound()->checked());
        QCOMPARE(window.chats()->autoArchive()->currentIndex(), 4);
        QCOMPARE(window.agents()->model()->currentIndex(), 0);
        QCOMPARE(window.sandbox()->sessionCPUs()->text(), QStringLiteral("CPUs: 4"));
        // Proves that the walk really showed the tabs and that they pushed defaults, so the
        // unchanged file below means something.
        QVERIFY(actions->log.contains(QStringLiteral("autoArchive 86400")));
        QVERIFY(actions->log.contains(QStringLiteral("effort high")));
        // Comparing bytes also catches a rewrite that keeps the values but changes order or
        // spacing.
        QCOMPARE(bytes(), before);

        window.general()->doneSound()->set(false);
        // A second store on the same path shows what was written to disk, without relying on the
        // first one's memory.
        SettingsStore reread(path);
        QCOMPARE(reread.boolValue(K::kPlayDoneSound), std::optional(false));
        QCOMPARE(reread.value(K::kAppearance), std::optional(Value(qint64(1))));
        QCOMPARE(reread.value(K::kDefaultEffort), std::optional(Value(qint64(3))));
        QCOMPARE(reread.value(K::kSessionContainerCPUs), std::optional(Value(QStringLiteral("16"))));
        // The entry the store could not understand has to survive the rewrite, so that a program
        // that does understand it finds it again.
        QVERIFY(bytes().contains("\"kelvane.someday\""));
        // Lets the probe that was started by showing the Agents tab finish before its owner goes
        // out of scope.
        emit held.release();
    }

    void windowOpensOnGeneralAndShowsOneTabAtATime()
    {
        SettingsStore settings;
        auto actions = std::make_shared<RecordingActions>();
        HeldProbe held;
        SettingsWindowModel window(SettingsWindowModel::Services{&settings, actions, nullptr, held.probe(), {}});
        QStringList labels;
        QList<int> tags;
        for (const SettingsWindowModel::Tab &tab : SettingsWindowModel::tabList()) {
            labels << tab.label;
            tags << tab.tag;
            // An unknown symbol name would leave a tab without its icon, so each one is looked up.
            QVERIFY2(Icons::knows(tab.symbol), qPrintable(tab.symbol));
        }
        QCOMPARE(labels, (QStringList{"General", "Chats", "Agents", "Sandbox", "Control", "Git", "Intelligence", "Remote"}));
        // A tag is an identity and not a position: Intelligence has tag 4 but stands at position
        // 6. No tab has tag 1.
        QCOMPARE(tags, (QList<int>{0, 2, 3, 6, 7, 8, 4, 5}));
        QCOMPARE(SettingsWindowModel::title(), QStringLiteral("Kelvane Settings"));

        // Nothing is selected until the window is first shown, which then picks General.
        QCOMPARE(window.selection(), -1);
        window.setWindowVisible(true);
        QCOMPARE(window.selection(), 0);
        QVERIFY(window.general()->shown());
        window.select(SettingsWindowModel::kChatsTag);
        QCOMPARE(window.currentPosition(), 1);
        // Selecting a tab hides the previous one first of all in the model, so two tabs never
        // react to the same change.
        QVERIFY(!window.general()->shown());
        QVERIFY(window.chats()->shown());
        // Showing General pushed nothing, and Chats pushed its two intervals once.
        QCOMPARE(actions->log, (QStringList{"autoArchive 86400", "cleanup 86400"}));
        window.select(1); // no tab has tag 1
        // A tag that belongs to no tab leaves the selection where it was.
        QCOMPARE(window.selection(), SettingsWindowModel::kChatsTag);
        window.select(SettingsWindowModel::kIntelligenceTag);
        QCOMPARE(window.currentPosition(), 6);
        QVERIFY(!window.chats()->shown());

        // Hidden and shown again: the earlier selection stays.
        window.select(SettingsWindowModel::kAgentsTag);
        QVERIFY(window.agents()->shown());
        window.setWindowVisible(false);
        // Hiding the window hides the selected tab too, so it stops reacting until the window
        // returns.
        QVERIFY(!window.agents()->shown());
        window.setWindowVisible(true);
        QCOMPARE(window.selection(), SettingsWindowModel::kAgentsTag);
        // The Agents tab was shown twice, by selecting it and by the window coming back, and each
        // showing started a probe.
        QCOMPARE(held.started, 2);
        emit held.release();
    }
};

// Runs with a core application and no GUI, so the models tested here must not need a screen or a
// window.
QTEST_GUILESS_MAIN(TestSettingsTabs)
#include "tst_settingstabs.moc"
