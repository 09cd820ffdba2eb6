// The open chat of the central store: opening, closing and switching, the stale-load guard,
// the chat's alarm, its summary, and the events of the open chat while it stays open.

#include "AppStoreFixture.h"
#include "Await.h"
#include "StoreChats.h"

#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;

namespace {

// The id is generated anew on each call, while the other fields are fixed apart from the chat. The
// tests check how many approvals are pending, not their content, so the tool and command serve
// only as filler.
ApprovalRequest openApproval(const SessionID &chat)
{
    ApprovalRequest request;
    request.id = ApprovalID::generate();
    request.sessionID = chat;
    request.toolName = QStringLiteral("Bash");
    request.input = JSONValue::object({{QStringLiteral("command"), "rm -rf build"}});
    request.createdAt = Timestamp(900);
    return request;
}

// Two loaded chats, A and B, each with a short history; both finished and marked unseen so
// that opening one writes its record (a write the test can hold).
struct TwoOpenChats
{
    // The chats are stored before launch(), because the launch is what gives them rows and
    // controllers. Their ids are the bare letters, which lets the tests look them up as "A" and
    // "B".
    TwoOpenChats()
    {
        const Project project = f.makeProject(QStringLiteral("Repo"));
        for (const char *id : {"A", "B"}) {
            const QString name = QString::fromLatin1(id);
            // One question and one answer make a history of two events, the size the tests expect
            // after a load.
            f.makeChat(project, name, S::finished,
                       {F::userText(QStringLiteral("ask ") + name), F::reply(QStringLiteral("answer ") + name)},
                       [&](Session &s) {
                           s.unseenCompletion = true;
                           // A stored summary keeps opening from asking for a new one, and its
                           // text tells which chat was published.
                           s.summary = QStringLiteral("Summary of ") + name;
                       });
        }
        f.launch();
    }

    // The setter returns before the load is finished. A test that reads the loaded record or
    // history has to await waitForOpenLoad() first.
    void open(const std::optional<SessionID> &id) { f.store->setOpenSessionID(id); }

    AppStoreFixture f;
};

} // namespace

// Each test builds its own store, so no state passes from one to the next. The usual course is to
// launch, open a chat, await the load and compare the open state with the chat's controller. The
// tests of overlapping loads hold the database's saveSession instead, which stops every load at a
// known point.
class TestAppStoreOpenChat final : public QObject
{
    Q_OBJECT

private slots:
    void openingLoadsTheChat();
    void reassigningTheOpenChatChangesNothing();
    void closingEmptiesTheOpenChat();
    void onlyTheStillOpenChatPublishes();
    void switchingBackFillsTheFirstChatAgain();
    void openingClearsTheUnseenMark();
    void noStoredSummaryAsksForOne();
    void aSummaryForAChatNoLongerOpenIsDropped();
    void chatWithoutControllerStaysEmpty();
    void eventsOfTheOpenChatReachItsTranscript();
    void alarmOfAChatThatTurnsBlocked();
    void blockedWhileOpenRingsWithoutAlarm();
};

void TestAppStoreOpenChat::openingLoadsTheChat()
{
    TwoOpenChats t;
    // Both counters are read before opening, so the checks below rest on the increase and not on a
    // starting value.
    const qint64 version = t.f.store->openTranscriptVersion();
    const qint64 token = t.f.store->summaryToken();
    t.open(kA);
    await(t.f.store->waitForOpenLoad());

    const auto controller = t.f.store->controller(kA);
    QCOMPARE(t.f.store->openTranscript(), controller->transcriptSoFar());
    QCOMPARE(t.f.store->openTranscript().size(), 2);
    // Once for emptying, once for the loaded history.
    QCOMPARE(t.f.store->openTranscriptVersion(), version + 2);
    // The token moves once per opening, although the transcript version moves twice.
    QCOMPARE(t.f.store->summaryToken(), token + 1);
    QCOMPARE(t.f.store->openSession(), std::optional(controller->session()));
    QCOMPARE(t.f.store->openSummary(), QStringLiteral("Summary of A"));
    QVERIFY(!t.f.store->summarizing());
    QVERIFY(t.f.store->openApprovals().isEmpty());
    QCOMPARE(t.f.store->openSessionIDText(), QStringLiteral("A"));
}

void TestAppStoreOpenChat::reassigningTheOpenChatChangesNothing()
{
    TwoOpenChats t;
    t.open(kA);
    await(t.f.store->waitForOpenLoad());
    const qint64 version = t.f.store->openTranscriptVersion();
    const qint64 token = t.f.store->summaryToken();
    // The spies are attached after the load has ended, so they count only what the two repeated
    // assignments cause.
    QSignalSpy idChanged(t.f.store.get(), &AppStore::openSessionIDChanged);
    QSignalSpy transcriptChanged(t.f.store.get(), &AppStore::openTranscriptChanged);

    t.open(kA);
    // The same chat is assigned once by id and once as text. Either way a repeat has to be noticed
    // before the transcript is emptied, or the view would lose its history.
    t.f.store->setOpenSessionIDText(QStringLiteral("A"));
    QCOMPARE(idChanged.count(), 0);
    QCOMPARE(transcriptChanged.count(), 0);
    QCOMPARE(t.f.store->openTranscriptVersion(), version);
    QCOMPARE(t.f.store->summaryToken(), token);
    QCOMPARE(t.f.store->openTranscript().size(), 2);
}

void TestAppStoreOpenChat::closingEmptiesTheOpenChat()
{
    TwoOpenChats t;
    t.open(kA);
    await(t.f.store->waitForOpenLoad());
    const qint64 version = t.f.store->openTranscriptVersion();
    const qint64 token = t.f.store->summaryToken();

    // An empty text closes the chat, just as having no id does.
    t.f.store->setOpenSessionIDText(QString());
    await(t.f.store->waitForOpenLoad());
    QVERIFY(!t.f.store->openSessionID());
    QVERIFY(t.f.store->openTranscript().isEmpty());
    QVERIFY(t.f.store->openApprovals().isEmpty());
    QVERIFY(!t.f.store->openSession());
    QVERIFY(t.f.store->openSummary().isEmpty());
    QVERIFY(t.f.store->historicalToolGroupSignatures().isEmpty());
    // Closing raises the version once where opening raises it twice: the transcript is emptied,
    // but no history follows.
    QCOMPARE(t.f.store->openTranscriptVersion(), version + 1);
    QCOMPARE(t.f.store->summaryToken(), token + 1);
}

void TestAppStoreOpenChat::onlyTheStillOpenChatPublishes()
{
    TwoOpenChats t;
    QList<QString> publishedRecords;
    // The signal also fires when the record goes away, so the handler notes an id only while there
    // is a record. The list then shows which chats were published and in what order.
    connect(t.f.store.get(), &AppStore::openSessionChanged, t.f.store.get(), [&] {
        if (t.f.store->openSession())
            publishedRecords.append(t.f.store->openSession()->id().rawValue());
    });
    // The size is taken inside the handler, so a short-lived wrong transcript is caught even if a
    // later one replaces it.
    QList<qsizetype> transcriptSizes;
    connect(t.f.store.get(), &AppStore::openTranscriptChanged, t.f.store.get(),
            [&] { transcriptSizes.append(t.f.store->openTranscript().size()); });

    // Each load waits on the write of its chat's record.
    t.f.database->hold(QStringLiteral("saveSession"));
    // B is opened while A's load is still stuck in its write, so A's load finishes for a chat that
    // is no longer open.
    t.open(kA);
    t.open(kB);
    // Two waiting writes prove that both loads have started and neither has got past its save.
    // Releasing earlier could let A finish before B was in play.
    QVERIFY(F::waitFor([&] { return t.f.database->waiting(QStringLiteral("saveSession")) == 2; }));
    // The record is published after the write, so nothing may have appeared while both writes are
    // held.
    QVERIFY(publishedRecords.isEmpty());
    t.f.database->release(QStringLiteral("saveSession"));
    QVERIFY(F::waitFor([&] { return t.f.store->openSession().has_value(); }));
    await(t.f.store->waitForOpenLoad());

    // One entry means that B was published once and A not at all.
    QCOMPARE(publishedRecords, QList<QString>{"B"});
    QCOMPARE(t.f.store->openTranscript(), t.f.store->controller(kB)->transcriptSoFar());
    QCOMPARE(t.f.store->openSummary(), QStringLiteral("Summary of B"));
    // A's load replaced nothing.
    for (qsizetype size : transcriptSizes)
        QVERIFY(size == 0 || size == 2);
    // Both histories have two events, so the size cannot tell them apart; the chat id of each
    // event can.
    for (const AgentEvent &event : t.f.store->openTranscript())
        QCOMPARE(event.sessionID(), kB);
}

void TestAppStoreOpenChat::switchingBackFillsTheFirstChatAgain()
{
    TwoOpenChats t;
    t.f.database->hold(QStringLiteral("saveSession"));
    t.open(kA);
    t.open(kB);
    // A is open again while its first load is still held. Two loads now belong to the open id,
    // with B's between them, and the end state must still be A's.
    t.open(kA);
    // The count is a lower bound, because the test leaves open whether the second opening of A
    // writes its record again.
    QVERIFY(F::waitFor([&] { return t.f.database->waiting(QStringLiteral("saveSession")) >= 2; }));
    t.f.database->release(QStringLiteral("saveSession"));
    QVERIFY(F::waitFor([&] { return t.f.database->waiting(QStringLiteral("saveSession")) == 0; }));
    await(t.f.store->waitForOpenLoad());
    // A stale load that published late would do so in this pause and spoil the checks below.
    QTest::qWait(20);

    QCOMPARE(t.f.store->openSession()->id(), kA);
    QCOMPARE(t.f.store->openTranscript(), t.f.store->controller(kA)->transcriptSoFar());
    QCOMPARE(t.f.store->openSummary(), QStringLiteral("Summary of A"));
}

void TestAppStoreOpenChat::openingClearsTheUnseenMark()
{
    TwoOpenChats t;
    // The mark must be there at first, or the checks after opening would pass without anything
    // being cleared.
    QVERIFY(t.f.store->summary(kA)->unseenCompletion);
    t.open(kA);
    await(t.f.store->waitForOpenLoad());
    // The mark is kept in three places, the row, the stored record and the open record, and
    // opening has to clear it in all of them.
    QVERIFY(!t.f.store->summary(kA)->unseenCompletion);
    QVERIFY(!t.f.storedChat(QStringLiteral("A"))->unseenCompletion);
    QVERIFY(!t.f.store->openSession()->unseenCompletion);
    // B stays marked: it is finished and not open.
    QVERIFY(t.f.store->summary(kB)->unseenCompletion);
}

void TestAppStoreOpenChat::noStoredSummaryAsksForOne()
{
    AppStoreFixture f;
    // The answer is held back until answerSummary() is called, so the test can look at the store
    // while the request is still running.
    auto intelligence = std::make_shared<GatedIntelligence>();
    f.store->setIntelligence(intelligence);
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("A"), S::finished, {F::userText(QStringLiteral("go"))});
    f.launch();

    f.store->setOpenSessionID(kA);
    await(f.store->waitForOpenLoad());
    // The load has ended although the summary is unanswered: opening a chat does not wait for its
    // summary.
    QCOMPARE(intelligence->asked, QStringList{"summarize A"});
    QVERIFY(f.store->summarizing());
    intelligence->answerSummary(QStringLiteral("Generated"));
    QVERIFY(F::waitFor([&] { return !f.store->summarizing(); }));
    QCOMPARE(f.store->openSummary(), QStringLiteral("Generated"));
}

void TestAppStoreOpenChat::aSummaryForAChatNoLongerOpenIsDropped()
{
    AppStoreFixture f;
    auto intelligence = std::make_shared<GatedIntelligence>();
    f.store->setIntelligence(intelligence);
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("A"), S::finished, {F::userText(QStringLiteral("go"))});
    // B has a stored summary, so opening it makes no request of its own, and a late answer for A
    // would show as a change of this text.
    f.makeChat(project, QStringLiteral("B"), S::finished, {}, [](Session &s) { s.summary = QStringLiteral("Kept"); });
    f.launch();

    f.store->setOpenSessionID(kA);
    await(f.store->waitForOpenLoad());
    f.store->setOpenSessionID(kB);
    await(f.store->waitForOpenLoad());
    // The answer for A arrives after B has been loaded, which is the case the store has to
    // recognise.
    intelligence->answerSummary(QStringLiteral("Summary of A"));
    // A dropped answer gives no signal to wait for, so the test allows a fixed time for a wrong
    // one to show up.
    QTest::qWait(20);
    QCOMPARE(f.store->openSummary(), QStringLiteral("Kept"));
}

void TestAppStoreOpenChat::chatWithoutControllerStaysEmpty()
{
    AppStoreFixture f;
    QList<bool> alarm;
    // The hook is set before the launch, so an alarm raised while loading would be recorded too.
    f.store->setChatAlarmHook([&](bool on) { alarm.append(on); });
    const Project project = f.makeProject(QStringLiteral("Repo"));
    const Session chat = f.makeChat(project, QStringLiteral("A"), S::finished);
    {
        // Truncating replaces the whole transcript with a line that is no event. The block ends
        // the file's life, which flushes and closes it before the launch reads it.
        QFile file(chat.transcriptPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("unreadable\n");
    }
    f.launch();
    // The launch gives such a chat no controller, yet it can still be opened; the rest of the test
    // relies on both.
    QVERIFY(!f.store->controller(kA));

    f.store->setOpenSessionID(kA);
    await(f.store->waitForOpenLoad());
    QVERIFY(f.store->openTranscript().isEmpty());
    QVERIFY(!f.store->openSession());
    QVERIFY(f.store->openSummary().isEmpty());
    QVERIFY(!f.store->summarizing());
    QVERIFY(alarm.isEmpty());
}

void TestAppStoreOpenChat::eventsOfTheOpenChatReachItsTranscript()
{
    TwoOpenChats t;
    t.open(kA);
    await(t.f.store->waitForOpenLoad());
    // Both chats get a note, so the transcript would reach four events if the store did not sort
    // them by chat.
    await(t.f.store->controller(kA)->note(QStringLiteral("for A")));
    await(t.f.store->controller(kB)->note(QStringLiteral("for B")));
    QVERIFY(F::waitFor([&] { return t.f.store->openTranscript().size() == 3; }));
    // The wait above ends at three events; this pause gives B's note time to arrive wrongly as a
    // fourth.
    QTest::qWait(20);
    QCOMPARE(t.f.store->openTranscript().size(), 3);
    QCOMPARE(t.f.store->openTranscript().last().kind().as<NoteEvent>()->text, QStringLiteral("for A"));
    QCOMPARE(t.f.store->openTranscript(), t.f.store->controller(kA)->transcriptSoFar());
}

void TestAppStoreOpenChat::alarmOfAChatThatTurnsBlocked()
{
    TwoOpenChats t;
    QStringList heard;
    // Sound and alarm write to one list, so their order can be checked as well as their number.
    t.f.store->setChatStatusSoundHook(
        [&](ChatStatusSound s) { heard.append(s == ChatStatusSound::done ? "done" : "blocked"); });
    t.f.store->setChatAlarmHook([&](bool on) { heard.append(on ? "alarm on" : "alarm off"); });

    const auto controller = t.f.store->controller(kA);
    controller->start(AgentInput::fromText(QStringLiteral("more")));
    const auto backend = t.f.backends->backends.value(kA);
    QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
    // The row has to show the running state first, so that the approval is seen as a change from
    // running to blocked.
    QVERIFY(F::waitFor([&] { return t.f.store->summary(kA)->status == S::running; }));
    backend->release(AgentEvent::Kind::approvalRequested(openApproval(kA)));
    QVERIFY(F::waitFor([&] { return t.f.store->summary(kA)->pendingApprovalCount == 1; }));
    // The chat is not open, so the alarm goes on, and it does so before the sound.
    QCOMPARE(heard, (QStringList{"alarm on", "blocked"}));
    QCOMPARE(t.f.store->alarmingSessions(), QSet<SessionID>{kA});
    QVERIFY(t.f.store->alarming());

    // Opening the chat silences it before anything is loaded.
    heard.clear();
    t.open(kA);
    // There is no await between opening and this check, so the alarm must go off within the setter
    // itself.
    QCOMPARE(heard, QStringList{"alarm off"});
    QVERIFY(t.f.store->alarmingSessions().isEmpty());
    await(t.f.store->waitForOpenLoad());
    // Silencing the alarm does not answer the approval: it is still pending and appears with the
    // loaded chat.
    QCOMPARE(t.f.store->openApprovals().size(), 1);
}

void TestAppStoreOpenChat::blockedWhileOpenRingsWithoutAlarm()
{
    TwoOpenChats t;
    QStringList heard;
    t.f.store->setChatStatusSoundHook(
        [&](ChatStatusSound s) { heard.append(s == ChatStatusSound::done ? "done" : "blocked"); });
    t.f.store->setChatAlarmHook([&](bool on) { heard.append(on ? "alarm on" : "alarm off"); });
    // The chat is opened before the run starts, which is the one difference from the test above
    // that matters for the alarm.
    t.open(kA);
    await(t.f.store->waitForOpenLoad());

    t.f.store->controller(kA)->start(AgentInput::fromText(QStringLiteral("more")));
    const auto backend = t.f.backends->backends.value(kA);
    QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
    backend->release(AgentEvent::Kind::approvalRequested(openApproval(kA)));
    QVERIFY(F::waitFor([&] { return t.f.store->openApprovals().size() == 1; }));
    // The full list is compared, so a second sound or any switching of the alarm, on or off, would
    // fail.
    QCOMPARE(heard, QStringList{"blocked"});
    QVERIFY(t.f.store->alarmingSessions().isEmpty());
}

// The main function made here runs a QCoreApplication, which gives the tests an event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestAppStoreOpenChat)
#include "tst_appstoreopenchat.moc"
