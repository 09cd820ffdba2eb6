/*
 * Tests the two models behind a chat's header and its composer controls, without any QML. A test
 * builds a store with a project and a chat, launches it, hangs a screen model on the store and the
 * model under test on the screen, and opens the chat. From then on data flows from store to screen
 * to model, and the checks read the model's texts and flags. User actions go the other way: the
 * controls start operations that either land in a recording stub or change the session record,
 * which then comes back through the same path. What arrives later is polled with the QTRY macros;
 * the rest must hold at once.
 */
#include "Chat/ChatScreenModel.h"
#include "ChatHeader/ChatHeaderModel.h"
#include "ChatHeader/ComposerControlsModel.h"
#include "Settings/SettingsKeys.h"

#include "AppStoreFixture.h"
#include "AppStoreRepo.h"
#include "LockedStore.h"
#include "Await.h"
#include "GitFixture.h"
#include "RunEvents.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Every store operation the controls start, in order; none reaches a store.
class RecordingActions final : public ChatHeaderActions
{
public:
    // One entry per started operation, a word and its argument, as in "model claude-haiku-4-5".
    // Comparing the whole list therefore proves the order and also that nothing else was started.
    QStringList calls;

    // A QCoro task runs eagerly and this body never suspends, so the entry is in the list when the
    // call returns and a test may read it without waiting. A null option is logged as "(none)",
    // which keeps a cleared choice apart from an empty string.
    QCoro::Task<void> setOpenSessionModel(std::optional<QString> model) override
    {
        calls << QStringLiteral("model ") + model.value_or(QStringLiteral("(none)"));
        co_return;
    }
    QCoro::Task<void> setOpenSessionEffort(std::optional<QString> effort) override
    {
        calls << QStringLiteral("effort ") + effort.value_or(QStringLiteral("(none)"));
        co_return;
    }
    // The bool is formatted as a number, so switching on reads "auto 1" and switching off "auto
    // 0".
    QCoro::Task<void> setOpenSessionAuto(bool on) override { calls << QStringLiteral("auto %1").arg(on); co_return; }
    QCoro::Task<void> setOpenSessionAutoShip(bool on) override { calls << QStringLiteral("ship %1").arg(on); co_return; }
    QCoro::Task<void> setOpenSessionShipBranch(std::optional<QString> branch) override
    {
        calls << QStringLiteral("shipBranch ") + branch.value_or(QStringLiteral("(none)"));
        co_return;
    }
    QCoro::Task<QStringList> branches(Project project) override
    {
        // Logs the project's id, which shows whether a list was asked for again and for which
        // project. The two names are fixed; no repository is read.
        calls << QStringLiteral("branches ") + project.id().rawValue();
        QStringList names{QStringLiteral("main"), QStringLiteral("dev")};
        co_return names;
    }
};

// Sets the open chat and blocks until its load has finished, so callers can check the loaded state
// right after it. Repeated calls switch from one chat to another.
void open(AppStore &store, const QString &id)
{
    store.setOpenSessionID(SessionID(id));
    await(store.waitForOpenLoad());
}

// A chat whose turn has ended, open in a header: where the announcement tests start.
struct OpenedHeader
{
    // The order matters: the project and chat exist before launch, and the header has its screen
    // before the chat opens, so the header sees the opening as a change. When the constructor
    // returns the load is over, and spies attached afterwards count only what the test itself
    // causes.
    OpenedHeader()
    {
        const Project project = f.makeProject(QStringLiteral("alpha"));
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput,
                   {AppStoreFixture::userText(QStringLiteral("go")), turnEnded(1200, 34)});
        f.launch();
        screen = std::make_unique<ChatScreenModel>(*f.store);
        header.setScreen(screen.get());
        open(*f.store, QStringLiteral("c1"));
    }

    // Members are destroyed in reverse order: the header goes first, then the screen it was given,
    // then the fixture with the store that the screen refers to. Keep this order when adding
    // members.
    AppStoreFixture f;
    std::unique_ptr<ChatScreenModel> screen;
    ChatHeaderModel header;
};

// Gives the place of the first item whose entry for the key, read as text, equals the value, or -1
// if there is none. A boolean entry reads as "true" or "false", so a divider can be looked up with
// the text "true".
int indexOf(const QVariantList &items, const QString &key, const QString &value)
{
    for (int i = 0; i < items.size(); ++i)
        if (items.at(i).toMap().value(key).toString() == value)
            return i;
    return -1;
}

} // namespace

// QtTest runs the private slots one by one, and a slot with a twin ending in _data runs once for
// each row of that twin. The slots build their own store and models, so no state passes from one
// to the next.
class TestChatHeaderModel final : public QObject
{
    Q_OBJECT

private slots:
    // The pill follows the store's chats waiting for a lock, for the open chat only.
    void waitingPillFollowsTheStore()
    {
        LockedStore s;
        ChatScreenModel screen(*s.f.store);
        ChatHeaderModel header;
        header.setScreen(&screen);
        open(*s.f.store, QStringLiteral("B"));
        // Chat A asks first, for a single file, and gets its answer. B then asks for the folder
        // that holds this file, so the two requests overlap and B's stays unanswered while A keeps
        // its lock.
        const auto a = s.arbitrate(QStringLiteral("A"), {QStringLiteral("src/a.txt")});
        QTRY_VERIFY(a->has_value());
        QVERIFY(!header.waitingShown());

        const auto b = s.arbitrate(QStringLiteral("B"), {QStringLiteral("src")});
        QTRY_VERIFY(header.waitingShown());
        // B goes on waiting while A is open. The pill has to go with the switch and be back on the
        // return to B, with no new lock event in between.
        open(*s.f.store, QStringLiteral("A"));
        QVERIFY(!header.waitingShown());
        open(*s.f.store, QStringLiteral("B"));
        QVERIFY(header.waitingShown());

        // A header made while the chat waits shows it at once.
        ChatHeaderModel later;
        // No store signal follows here, so the model has to read the current waiting state when it
        // is given its screen and not only listen for later changes.
        later.setScreen(&screen);
        QVERIFY(later.waitingShown());

        // Dropping A's locks lets B's request through. The answer to B and the hidden pill are
        // polled separately, so the test does not depend on which of them comes first.
        await(s.f.store->forceReleaseLocks(SessionID(QStringLiteral("A"))));
        QTRY_VERIFY(b->has_value());
        QTRY_VERIFY(!header.waitingShown());
    }

    void headerReadsTheOpenChat()
    {
        AppStoreFixture f;
        const Project project = f.makeProject(QStringLiteral("alpha"));
        // The run's length is in milliseconds: 65000 is 65 seconds, shown as "1:05". The events
        // must be in the chat before it opens, since the header's counts come from them.
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput,
                   {AppStoreFixture::userText(QStringLiteral("go")), turnEnded(1200, 34), runEnded(65000)},
                   [](Session &s) {
                       s.title = QStringLiteral("Fix the parser");
                       s.branch = QStringLiteral("kelvane/fix");
                       s.worktreePath = QStringLiteral("/w/fix");
                       s.diffStat = DiffStat{2, 10, 3};
                       s.lastTurnDisposition = TurnDisposition::completed;
                   });
        f.launch();
        ChatScreenModel screen(*f.store);
        ChatHeaderModel header;
        header.setScreen(&screen);
        QVERIFY(!header.hasChat());
        QCOMPARE(header.title(), QStringLiteral("Session"));
        QCOMPARE(header.branchText(), QStringLiteral("\u2014"));

        open(*f.store, QStringLiteral("c1"));
        QVERIFY(header.hasChat());
        QCOMPARE(header.title(), QStringLiteral("Fix the parser"));
        QCOMPARE(header.statusWord(), QStringLiteral("Done"));
        // The text uses the typographic minus U+2212 and the middle dot U+00B7. A plain hyphen
        // looks much the same but would fail the comparison. The three numbers are those of the
        // record's DiffStat: 2 files, 10 added, 3 removed.
        QCOMPARE(header.diffText(), QStringLiteral("\u00B7 2 files +10 \u22123"));
        QCOMPARE(header.tokensText(), QStringLiteral("1.2K tokens"));
        QCOMPARE(header.timerText(), QStringLiteral("1:05"));
        QCOMPARE(header.branchText(), QStringLiteral("kelvane/fix"));
        QCOMPARE(header.branchHint(), QStringLiteral("Worktree: /w/fix"));
        QVERIFY(!header.shipPillShown());
        QVERIFY(!header.waitingShown());

        // Both pills, the ship pill in the attention colour for a conflict.
        header.setShipStages({{SessionID(QStringLiteral("c1")), ShipStage::conflicted}});
        header.setWaitingForAccess({SessionID(QStringLiteral("c1"))});
        QVERIFY(header.shipPillShown());
        QCOMPARE(header.shipPillTitle(), QStringLiteral("Ship conflict"));
        QVERIFY(header.shipPillAttention());
        QVERIFY(header.waitingShown());
        // The call hands over the whole map, so the conflict set above is gone. A skipped stage
        // has no pill, and the queued stage belongs to a chat that is not open.
        header.setShipStages({{SessionID(QStringLiteral("c1")), ShipStage::skipped},
                              {SessionID(QStringLiteral("other")), ShipStage::queued}});
        QVERIFY(!header.shipPillShown());

        // Closing the chat leaves the title and the rename button only.
        f.store->setOpenSessionID(std::nullopt);
        // Checked without waiting: the header has to be empty again by the time the store's setter
        // returns.
        QVERIFY(!header.hasChat());
        QCOMPARE(header.title(), QStringLiteral("Session"));
        QCOMPARE(header.tokensText(), QString());
        QCOMPARE(header.timerText(), QString());
        QVERIFY(!header.waitingShown());
    }

    // The header announces a change only when something it shows changed: it is rebuilt at many
    // store signals while a chat streams, and each announcement re-reads every text into the view.
    void headerAnnouncesOnlyWhatChanged_data()
    {
        // A merge-queue stage (as its number) for one chat, and the one chat waiting for a lock.
        QTest::addColumn<QString>("stageFor");
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("waitingFor");
        QTest::addColumn<bool>("announced");
        // An empty stageFor means that no stage is put in the map, so the 0 beside it is only a
        // filler and not a stage under test.
        QTest::newRow("nothing new") << QString() << 0 << QString() << false;
        QTest::newRow("another chat queued") << "other" << int(ShipStage::queued) << "other" << false;
        // The data handed in does change in this row, but a skipped stage shows no pill, so the
        // visible header stays as it was and no announcement may follow.
        QTest::newRow("the open chat skipped") << "c1" << int(ShipStage::skipped) << QString() << false;
        QTest::newRow("the open chat conflicted") << "c1" << int(ShipStage::conflicted) << QString() << true;
        QTest::newRow("the open chat waits") << QString() << 0 << "c1" << true;
    }
    void headerAnnouncesOnlyWhatChanged()
    {
        QFETCH(QString, stageFor);
        QFETCH(int, stage);
        QFETCH(QString, waitingFor);
        QFETCH(bool, announced);
        OpenedHeader opened;
        ChatHeaderModel &header = opened.header;
        QSignalSpy changed(&header, &ChatHeaderModel::changed);
        QSignalSpy readouts(&header, &ChatHeaderModel::readoutsChanged);
        // Rebuilds from unchanged data while the spies are already listening. This has to stay
        // silent in each row, or the counts below would be one too high.
        header.refresh();
        QHash<SessionID, ShipStage> stages;
        if (!stageFor.isEmpty())
            stages.insert(SessionID(stageFor), ShipStage(stage));
        header.setShipStages(stages);
        header.setWaitingForAccess(waitingFor.isEmpty() ? QSet<SessionID>{} : QSet<SessionID>{SessionID(waitingFor)});
        // The count covers all three calls together. In the conflicted row the refresh adds 0, the
        // stages add 1 and the empty waiting set adds 0, which gives 1.
        QCOMPARE(changed.size(), announced ? 1 : 0);
        QCOMPARE(readouts.size(), 0);
    }

    // A turn's start changes the status word and its colour only: they are announced on their own,
    // and the header's other texts are not read again.
    void aTurnStartAnnouncesOnlyTheStatus()
    {
        OpenedHeader opened;
        ChatHeaderModel &header = opened.header;
        // Kept as a value, so the test needs no knowledge of the word a running turn shows, only
        // that it differs from this one.
        const QString before = header.statusWord();
        QSignalSpy changed(&header, &ChatHeaderModel::changed);
        QSignalSpy status(&header, &ChatHeaderModel::statusChanged);
        QVERIFY(await(opened.f.store->sendToOpenSession(QStringLiteral("go on"), {})));
        QTRY_VERIFY(header.statusWord() != before);
        QVERIFY(!status.isEmpty());
        // Read after the new status word has arrived, so the zero covers the whole step from the
        // sending to the changed word.
        QCOMPARE(changed.size(), 0);
    }

    void statusIndicatorFollowsTheSettings_data()
    {
        QTest::addColumn<QString>("visibility"); // empty: not stored
        QTest::addColumn<bool>("override");
        QTest::addColumn<bool>("claudeIncident");
        QTest::addColumn<bool>("shown");
        // Nothing is stored for the visibility here, and the indicator shows even without an
        // incident, unlike the "homeOnly" row below it.
        QTest::newRow("default") << "" << true << false << true;
        QTest::newRow("home only, calm") << "homeOnly" << true << false << false;
        QTest::newRow("home only, incident") << "homeOnly" << true << true << true;
        QTest::newRow("unknown text acts as home only") << "sometimes" << true << true << true;
        // An incident is reported, but with the override off it no longer brings the indicator
        // into the chat.
        QTest::newRow("override off") << "homeOnly" << false << true << false;
    }
    void statusIndicatorFollowsTheSettings()
    {
        QFETCH(QString, visibility);
        QFETCH(bool, override);
        QFETCH(bool, claudeIncident);
        QFETCH(bool, shown);
        AppStoreFixture f;
        ChatScreenModel screen(*f.store);
        ChatHeaderModel header;
        // With no chat open, the answer for the claude provider is what decides the rows. The
        // other providers give no value, which is different from "no incident". The flag is
        // captured by value, so the stored function does not lean on the local variable.
        header.setIncidentLookup([claudeIncident](StatusProvider p) -> std::optional<bool> {
            if (p == StatusProvider::claude)
                return claudeIncident;
            return std::nullopt;
        });
        header.setScreen(&screen);
        if (!visibility.isEmpty())
            QVERIFY(f.settings.setString(QString(SettingsKeys::kStatusVisibility), visibility));
        // Both settings are written after the header got its screen, so the header must take
        // account of values that change later, not just those found at the start.
        QVERIFY(f.settings.setBool(QString(SettingsKeys::kStatusChatIncidentOverride), override));
        QCOMPARE(header.showsStatusIndicator(), shown);
    }

    void controlsSendWhatTheyShow()
    {
        AppStoreFixture f;
        const Project project = f.makeProject(QStringLiteral("alpha"));
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput, {}, [](Session &s) {
            s.model = QStringLiteral("claude-opus-4-8");
            s.effort = QStringLiteral("medium");
        });
        f.launch();
        ChatScreenModel screen(*f.store);
        ComposerControlsModel controls;
        auto actions = std::make_shared<RecordingActions>();
        // Set before the screen, so that even the branch request started by the first opened chat
        // goes to the recorder. The test keeps its own shared pointer to read the list.
        controls.setActions(actions);
        controls.setScreen(&screen);
        // No chat: the Claude models, Auto off, no Ship control; the branch list is empty.
        QCOMPARE(controls.modelItems().size(), 4);
        QVERIFY(!controls.autoOn());
        QVERIFY(!controls.shipShown());
        QCOMPARE(actions->calls, QStringList());

        open(*f.store, QStringLiteral("c1"));
        // Opening the chat asks for its project's branches once, without any click on the
        // controls.
        QCOMPARE(actions->calls, QStringList{"branches P-alpha"});
        QCOMPARE(controls.modelText(), QStringLiteral("Model: Opus 4.8"));
        // This model id has no "[1m]" ending, and the badge is 256K.
        QCOMPARE(controls.modelBadge(), QStringLiteral("256K"));
        QCOMPARE(controls.effortText(), QStringLiteral("Effort: medium"));

        // The choose methods take a place in the current item list. Looking it up by value keeps
        // the test independent of the order of the items.
        controls.chooseModel(indexOf(controls.modelItems(), QStringLiteral("value"), QStringLiteral("claude-haiku-4-5")));
        controls.chooseEffort(indexOf(controls.effortItems(), QStringLiteral("value"), QStringLiteral("max")));
        // Outside Control the Zezariruv item, the divider and places out of range do nothing.
        controls.chooseEffort(indexOf(controls.effortItems(), QStringLiteral("value"), QStringLiteral("orchestra")));
        controls.chooseEffort(indexOf(controls.effortItems(), QStringLiteral("divider"), QStringLiteral("true")));
        controls.chooseEffort(99);
        controls.chooseModel(-1);
        // The recorder writes nothing back, so the chat's Auto stays off in the store although
        // "auto 1" is logged. That is why the Ship control is still hidden for the next call.
        controls.toggleAuto();
        // The Ship control is hidden for a manual chat outside Control.
        controls.toggleShip();
        QCOMPARE(actions->calls, (QStringList{"branches P-alpha", "model claude-haiku-4-5", "effort max", "auto 1"}));

        // Another chat of the same project loads no branches again.
        f.makeChat(project, QStringLiteral("c2"), SessionStatus::awaitingInput);
        // This chat is added after the launch, so the store has to read its sessions again before
        // the chat can be opened.
        await(f.store->loadSessions());
        open(*f.store, QStringLiteral("c2"));
        QCOMPARE(actions->calls.count(QStringLiteral("branches P-alpha")), 2); // closed in between: emptied, loaded again
    }

    void controlChatThroughTheStore()
    {
        AppStoreFixture f;
        GitFixture git; // after the store: its home holds the Control folder
        const Project project = controlProject(QStringLiteral("ctl"));
        // Naming the first branch makes it "main" whatever default the machine's git configuration
        // sets. The commit below has to come before the second branch, since a new branch needs a
        // commit to point to.
        git.git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}, project.rootPath);
        git.write(project.rootPath, QStringLiteral("README"), "x\n");
        git.commitAll(project.rootPath, QStringLiteral("First"));
        git.git({QStringLiteral("branch"), QStringLiteral("release")}, project.rootPath);
        // Saved straight into the database and before the launch, so the project is there when the
        // store starts.
        await(f.sqlite->saveProject(project));
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput);
        f.launch();
        ChatScreenModel screen(*f.store);
        ComposerControlsModel controls;
        // No recorder is set here: the controls work on the real store, and the checks below read
        // the session record itself.
        controls.setScreen(&screen);
        open(*f.store, QStringLiteral("c1"));
        QVERIFY(screen.isControlProject());

        // Auto is shown on and locked, whatever the record says.
        QVERIFY(controls.autoOn());
        QVERIFY(!controls.autoEnabled());
        QCOMPARE(controls.autoOverlayHint(), QString::fromUtf8(AutoShipControls::kAutoControlHint));
        // The toggle is locked, so this call must not take Auto away. The Ship control, which
        // depends on Auto, is still shown after it.
        controls.toggleAuto();
        QVERIFY(controls.shipShown());
        QVERIFY(!controls.shipOn());
        QVERIFY(!controls.destinationShown());

        // Ship on also turns Auto on in the record.
        controls.toggleShip();
        QTRY_VERIFY(controls.shipOn());
        QVERIFY(f.store->openSession()->autoMode);
        QVERIFY(controls.destinationShown());
        QCOMPARE(controls.destinationText(), QStringLiteral("main"));
        // The branch names come from the repository and may arrive after the button is shown, so
        // the length is polled before the list is copied.
        QTRY_COMPARE(controls.destinationItems().size(), 4); // default, divider, main, release
        const QVariantList items = controls.destinationItems();
        QCOMPARE(items.at(0).toMap().value(QStringLiteral("title")).toString(), QStringLiteral("Project default (main)"));
        QVERIFY(items.at(0).toMap().value(QStringLiteral("checked")).toBool());

        // With the order default, divider, main, release this is place 3.
        controls.chooseDestination(indexOf(items, QStringLiteral("title"), QStringLiteral("release")));
        QTRY_COMPARE(controls.destinationText(), QStringLiteral("release"));
        QCOMPARE(f.store->openSession()->shipBranch, std::optional<QString>(QStringLiteral("release")));
        QVERIFY(controls.shipHint().contains(QStringLiteral("squash-merge this branch into release via")));
        QVERIFY(!controls.destinationItems().at(0).toMap().value(QStringLiteral("checked")).toBool());

        // Place 0 clears the stored branch instead of writing "main" into it. The button still
        // reads "main", because that is the project's default.
        controls.chooseDestination(0);
        QTRY_COMPARE(f.store->openSession()->shipBranch, std::optional<QString>());
        QCOMPARE(controls.destinationText(), QStringLiteral("main"));

        // Zezariruv is offered in Control; once on, every other effort is locked.
        const int orchestra = indexOf(controls.effortItems(), QStringLiteral("value"), QStringLiteral("orchestra"));
        QVERIFY(controls.effortItems().at(orchestra).toMap().value(QStringLiteral("enabled")).toBool());
        controls.chooseEffort(orchestra);
        QTRY_VERIFY(controls.effortOrchestra());
        // The divider is skipped as it is no choice. For the rest, enabled must equal "is the
        // orchestra item", which checks both that this one stays usable and that the others are
        // locked.
        for (const QVariant &item : controls.effortItems()) {
            const QVariantMap map = item.toMap();
            if (!map.value(QStringLiteral("divider")).toBool())
                QCOMPARE(map.value(QStringLiteral("enabled")).toBool(),
                         map.value(QStringLiteral("value")).toString() == QLatin1String("orchestra"));
        }
    }

    void autoOffTurnsShipOffOutsideControl()
    {
        AppStoreFixture f;
        const Project project = f.makeProject(QStringLiteral("alpha"));
        // Both flags are on in the record from the start, a state in which the Ship control is
        // usable outside Control too.
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput, {}, [](Session &s) {
            s.autoMode = true;
            s.autoShip = true;
        });
        f.launch();
        ChatScreenModel screen(*f.store);
        ComposerControlsModel controls;
        controls.setScreen(&screen);
        open(*f.store, QStringLiteral("c1"));
        QVERIFY(controls.shipShown());
        QVERIFY(controls.shipEnabled()); // may still be switched off
        QVERIFY(controls.destinationShown());

        controls.toggleAuto();
        QTRY_VERIFY(!controls.autoOn());
        // One click has to clear two flags. Ship is read without polling, so it must already be
        // off when Auto shows as off.
        QVERIFY(!f.store->openSession()->autoShip);
        QVERIFY(!controls.shipShown());
        QVERIFY(!controls.destinationShown());
    }
};

// The class is declared in a source file, so the moc output has to be included after it; without
// that the Q_OBJECT code would not be linked.
QTEST_MAIN(TestChatHeaderModel)
#include "tst_chatheadermodel.moc"
