// The chat lists of the central store: the five queries and their orderings, and the list
// models that keep their rows by id (inserts, removals, moves and changes, never a reset).

#include "AppStoreFixture.h"
#include "Await.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;

namespace {

// Raw ids in row order, so one QCOMPARE against a literal list checks both which rows there are
// and how they are sorted.
QStringList ids(const QList<SessionSummary> &rows)
{
    QStringList result;
    for (const SessionSummary &row : rows)
        result.append(row.id().rawValue());
    return result;
}

QStringList ids(const QList<Session> &sessions)
{
    QStringList result;
    for (const Session &session : sessions)
        result.append(session.id().rawValue());
    return result;
}

// Reads each id through data() and its role, the way a view does, so a model whose rows are right
// but whose data() is wrong still fails.
QStringList modelIDs(const QAbstractItemModel &model)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row)
        result.append(model.index(row, 0).data(ChatListModel::IDRole).toString());
    return result;
}

// The sort keys of one chat, in seconds. It is filled by position, so the order of the fields
// matters: {100, 800, 500} is created at 100, last written to at 800 and updated at 500, and the
// two flags left out stay false.
struct Times
{
    double created;
    // Empty for a chat the user has not written in; its creation time then places it in the
    // project's list.
    std::optional<double> lastUserMessage;
    double updated;
    bool favorite = false;
    bool archived = false;
};

// Records the structural signals of a model as short lines.
class SignalLog final : public QObject
{
public:
    // Connects on construction, so whatever the model did before is not recorded. Fill the model
    // first, then create the log.
    explicit SignalLog(QAbstractItemModel *model)
    {
        // Both ends are inclusive, as Qt reports them: filling an empty model with three rows
        // gives "insert 0-2".
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex &, int first, int last) { lines.append(QStringLiteral("insert %1-%2").arg(first).arg(last)); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int first, int last) { lines.append(QStringLiteral("remove %1-%2").arg(first).arg(last)); });
        // The destination is the row before which the block lands, counted before the move. Moving
        // the first of four rows to the bottom is therefore "move 0->4", not "move 0->3". The end
        // of the moved block is dropped, so a move of several rows reads like a move of its first.
        connect(model, &QAbstractItemModel::rowsMoved, this,
                [this](const QModelIndex &, int start, int, const QModelIndex &, int destination) {
                    lines.append(QStringLiteral("move %1->%2").arg(start).arg(destination));
                });
        // Keeps the first row of the range and drops the last; a change of rows 1 to 2 in one
        // signal would read "change 1".
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex &from, const QModelIndex &) { lines.append(QStringLiteral("change %1").arg(from.row())); });
        // Recorded so that a reset shows up as an unexpected line: a reset would cost a view its
        // selection and scroll position.
        connect(model, &QAbstractItemModel::modelReset, this, [this] { lines.append(QStringLiteral("reset")); });
    }

    QStringList lines;
};

// "AB*C": rows A, B and C; a star marks a row whose title differs from the plain one.
QList<SessionSummary> rowsOf(const QString &spec)
{
    QList<SessionSummary> rows;
    for (qsizetype i = 0; i < spec.size(); ++i) {
        // The star belongs to the letter before it, which has already looked ahead for it, so it
        // adds no row of its own.
        if (spec[i] == QLatin1Char('*'))
            continue;
        // Apart from id and title the rows are built alike, so two rows of the same letter differ
        // exactly when one of them has a star.
        Session session(SessionID(QString(spec[i])), ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp(1));
        session.title = QString(spec[i]);
        // The bound is checked first, because the last letter has nothing after it to look at.
        if (i + 1 < spec.size() && spec[i + 1] == QLatin1Char('*'))
            session.title += QStringLiteral(" (changed)");
        rows.append(SessionSummary(session, 0, std::nullopt));
    }
    return rows;
}

} // namespace

// The tests share one store, built in initTestCase and read by nearly all of them. Qt Test runs
// the slots in the order they are declared, which matters here because one test changes the store.
class TestAppStoreChatLists final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { m_f.reset(); }

    void activeChatsOfAProject();
    void archivedChatsOfAProject();
    void chatsOfEveryProjectAtOnce();
    void recentChats_data();
    void recentChats();
    void recentCount_data();
    void recentCount();
    void storedChatsOfAProject();
    void storedChatsWhenTheReadFails();

    void keyedRows_data();
    void keyedRows();
    // Stays last: it starts a run in one of the shared chats, which changes the orderings the
    // tests above expect.
    void storeModelsFollowTheRows();

private:
    void addChat(const QString &id, const QString &project, Times times);

    std::unique_ptr<AppStoreFixture> m_f;
};

// Makes a stored chat with chosen times. The creation time goes in through the constructor, so the
// callback builds a second session with the same identity, carries over the title, status and
// transcript path, and replaces the fixture's one. Any other field the fixture sets must be copied
// here too, or it is lost.
void TestAppStoreChatLists::addChat(const QString &id, const QString &project, Times times)
{
    // Dereferenced without a check, so the project has to be loaded into the store before the
    // first chat is added.
    const Project owner = *m_f->store->project(ProjectID(project));
    m_f->makeChat(owner, id, S::finished, {}, [&](Session &stored) {
        Session session(stored.id(), stored.projectID(), stored.backend(), Timestamp(times.created));
        session.title = stored.title;
        session.status = stored.status;
        session.transcriptPath = stored.transcriptPath;
        session.lastUserMessageAt = times.lastUserMessage ? std::optional(Timestamp(*times.lastUserMessage)) : std::nullopt;
        session.updatedAt = Timestamp(times.updated);
        session.favorite = times.favorite;
        session.archived = times.archived;
        stored = session;
    });
}

// Projects are loaded before the chats are added, since addChat looks them up in the store, and
// the sessions are loaded once all chats exist. The times are chosen so that ordering by last
// message, by update and by favourite give different results.
void TestAppStoreChatLists::initTestCase()
{
    m_f = std::make_unique<AppStoreFixture>();
    m_f->makeProject(QStringLiteral("Repo"), std::nullopt, QStringLiteral("P"));
    m_f->makeProject(QStringLiteral("Other"), std::nullopt, QStringLiteral("Q"));
    await(m_f->store->loadProjects());
    addChat(QStringLiteral("OLDFAV"), QStringLiteral("P"), {100, 200, 900, true});
    addChat(QStringLiteral("NEW"), QStringLiteral("P"), {100, 800, 500});
    // Placed by its creation: its late update does not count as activity.
    addChat(QStringLiteral("CREATED"), QStringLiteral("P"), {700, std::nullopt, 9999});
    // Equal in all three times, so nothing but the stability of the sort decides between these
    // two.
    addChat(QStringLiteral("TIE1"), QStringLiteral("P"), {100, 300, 300});
    addChat(QStringLiteral("TIE2"), QStringLiteral("P"), {100, 300, 300});
    addChat(QStringLiteral("ARCH1"), QStringLiteral("P"), {100, 950, 400, false, true});
    addChat(QStringLiteral("ARCH2"), QStringLiteral("P"), {100, 990, 300, true, true});
    addChat(QStringLiteral("OTHER"), QStringLiteral("Q"), {100, 600, 600});
    await(m_f->store->loadSessions());
    // The plain query covers both projects and the archived chats too: seven in P and one in Q.
    QCOMPARE(m_f->store->summaries().size(), 8);
}

void TestAppStoreChatLists::activeChatsOfAProject()
{
    // The two ties keep the order they have in the store's rows.
    const QStringList all = ids(m_f->store->summaries());
    // Either order of the ties is accepted, as long as the sorted list keeps the one the store
    // has.
    const bool oneFirst = all.indexOf(QStringLiteral("TIE1")) < all.indexOf(QStringLiteral("TIE2"));
    // The favourite leads although its last message, at 200, is the oldest. The others go by last
    // message, or creation where there is none: NEW at 800, CREATED at 700, then the ties at 300.
    QStringList expected{"OLDFAV", "NEW", "CREATED"};
    expected << (oneFirst ? QStringList{"TIE1", "TIE2"} : QStringList{"TIE2", "TIE1"});
    QCOMPARE(ids(m_f->store->summaries(ProjectID(QStringLiteral("P")))), expected);
    QCOMPARE(ids(m_f->store->summaries(ProjectID(QStringLiteral("Q")))), QStringList{"OTHER"});
    QVERIFY(m_f->store->summaries(ProjectID(QStringLiteral("NONE"))).isEmpty());
}

void TestAppStoreChatLists::archivedChatsOfAProject()
{
    // Favourites are not lifted here.
    QCOMPARE(ids(m_f->store->archivedSummaries(ProjectID(QStringLiteral("P")))), (QStringList{"ARCH1", "ARCH2"}));
    QVERIFY(m_f->store->archivedSummaries(ProjectID(QStringLiteral("Q"))).isEmpty());
}

void TestAppStoreChatLists::chatsOfEveryProjectAtOnce()
{
    // The grouped query must give the same lists, in the same order, as asking project by project.
    // A project missing from the map reads as an empty list through value().
    const AppStore::ChatsByProject byProject = m_f->store->chatsByProject();
    for (const char *project : {"P", "Q"}) {
        const ProjectID id{QString::fromLatin1(project)};
        QCOMPARE(ids(byProject.chats.value(id)), ids(m_f->store->summaries(id)));
        QCOMPARE(ids(byProject.archived.value(id)), ids(m_f->store->archivedSummaries(id)));
    }
    // The sizes show that a project without chats of a kind gets no empty entry, which the loop
    // above cannot tell apart.
    QCOMPARE(byProject.chats.size(), 2);
    QCOMPARE(byProject.archived.size(), 1); // Q has no archived chat
}

void TestAppStoreChatLists::recentChats_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("two") << 2 << 2;
    // The limit is an upper bound: eight chats less the two archived ones leave six.
    QTest::newRow("more than there are") << 100 << 6;
}

void TestAppStoreChatLists::recentChats()
{
    QFETCH(int, limit);
    QFETCH(int, count);
    // The two ties keep the order they have in the store's rows.
    const QStringList stored = ids(m_f->store->summaries());
    const bool oneFirst = stored.indexOf(QStringLiteral("TIE1")) < stored.indexOf(QStringLiteral("TIE2"));
    // Recents go by update across projects: 9999, 900, 600, 500, then the ties at 300. Being a
    // favourite lifts nothing here; OLDFAV is second because of its 900.
    QStringList all{"CREATED", "OLDFAV", "OTHER", "NEW"};
    all << (oneFirst ? QStringList{"TIE1", "TIE2"} : QStringList{"TIE2", "TIE1"});
    const QStringList got = ids(m_f->store->recentSummaries(limit));
    QCOMPARE(got, all.first(count));
    // Updated at 400, ARCH1 would stand between NEW and the ties if archived chats were let in.
    QVERIFY(!got.contains(QStringLiteral("ARCH1")));
}

void TestAppStoreChatLists::recentCount_data()
{
    QTest::addColumn<double>("within");
    QTest::addColumn<int>("count");
    // At 1000: CREATED lies in the future and always counts; OLDFAV is exactly 100 s old.
    QTest::newRow("nothing past") << 0.0 << 1;
    // The comparison is strict: an age of exactly 100 is not within 100, so CREATED alone is
    // counted.
    QTest::newRow("exactly its age") << 100.0 << 1;
    QTest::newRow("just over it") << 100.5 << 2;
    // The oldest active chats, the ties, are 700 s old. The archived ones, at 600 and 700 s, would
    // also fit but are not counted.
    QTest::newRow("all active") << 1000.0 << 6;
}

void TestAppStoreChatLists::recentCount()
{
    QFETCH(double, within);
    QFETCH(int, count);
    // The current time is passed in, which keeps the ages fixed whenever the test runs.
    QCOMPARE(m_f->store->recentCount(within, Timestamp(1000)), count);
}

void TestAppStoreChatLists::storedChatsOfAProject()
{
    const QList<Session> stored = await(m_f->store->sessions(ProjectID(QStringLiteral("P"))));
    const QStringList got = ids(stored);
    // The stored sessions include the archived ones, unlike the project's summaries.
    QCOMPARE(got.size(), 7);
    // Ordered by update. ARCH2 and the two ties all have 300, so the order of the last three is
    // left open.
    QCOMPARE(got.mid(0, 4), (QStringList{"CREATED", "OLDFAV", "NEW", "ARCH1"}));
    QVERIFY(await(m_f->store->sessions(ProjectID(QStringLiteral("NONE")))).isEmpty());
}

void TestAppStoreChatLists::storedChatsWhenTheReadFails()
{
    // A failed read gives an empty list and sets no error, so callers cannot tell it from a
    // project without chats.
    m_f->database->failing.insert(QStringLiteral("loadSessions"));
    QVERIFY(await(m_f->store->sessions(ProjectID(QStringLiteral("P")))).isEmpty());
    QVERIFY(!m_f->store->lastError());
    // The database is shared with the tests that follow, which need their reads to work again.
    m_f->database->failing.clear();
}

// Each row gives the exact signals in order: removals from the bottom up, so that earlier row
// numbers stay valid, then moves and inserts from the top down, then changes at the final rows.
void TestAppStoreChatLists::keyedRows_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("fill") << "" << "ABC" << QStringList{"insert 0-2"};
    QTest::newRow("empty") << "ABC" << "" << QStringList{"remove 0-2"};
    QTest::newRow("unchanged") << "ABC" << "ABC" << QStringList{};
    QTest::newRow("one to the top") << "ABCD" << "DABC" << QStringList{"move 3->0"};
    // One move down, where pulling B, C and D up one by one would take three.
    QTest::newRow("one to the bottom") << "ABCD" << "BCDA" << QStringList{"move 0->4"};
    QTest::newRow("remove a run") << "ABCD" << "AD" << QStringList{"remove 1-2"};
    QTest::newRow("insert a run") << "AD" << "ABCD" << QStringList{"insert 1-2"};
    QTest::newRow("changed in place") << "ABC" << "AB*C" << QStringList{"change 1"};
    QTest::newRow("two changed in place") << "ABC" << "A*BC*" << QStringList{"change 0", "change 2"};
    // The same number of rows does not make it a change in place: rows are matched by id, so C
    // goes and D comes.
    QTest::newRow("as many, one replaced") << "ABC" << "ABD" << QStringList{"remove 2-2", "insert 2-2"};
    QTest::newRow("moved and changed") << "ABC" << "C*AB" << QStringList{"move 2->0", "change 0"};
    // ABCD becomes DABC, then DCAB; the last step takes A from row 2 to the end, giving DCBA.
    QTest::newRow("reversed") << "ABCD" << "DCBA" << QStringList{"move 3->0", "move 3->1", "move 2->4"};
    // D and B go first, leaving ACE. E moves to the top for EAC, and X goes in at row 1 for EXAC.
    QTest::newRow("everything at once") << "ABCDE" << "EXAC"
                                        << QStringList{"remove 3-3", "remove 1-1", "move 2->0", "insert 1-1"};
}

void TestAppStoreChatLists::keyedRows()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QStringList, expected);

    ChatListModel model;
    // Filled before the tester and the log are attached, so the log holds the second setRows
    // alone.
    model.setRows(rowsOf(before));
    // Checks the model's own consistency at each signal and reports a breach as a test failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    SignalLog log(&model);
    model.setRows(rowsOf(after));
    QCOMPARE(log.lines, expected);
    QCOMPARE(model.rows(), rowsOf(after));
    // The signals may be right while data() still serves an old title, so the role is compared
    // with the rows as well.
    for (int row = 0; row < model.rowCount(); ++row)
        QCOMPARE(model.index(row).data(ChatListModel::TitleRole).toString(), model.rows()[row].title);
}

void TestAppStoreChatLists::storeModelsFollowTheRows()
{
    ChatListModel *chats = m_f->store->chats(QStringLiteral("P"));
    // Asking again for the same project returns the same object, so the signals watched below come
    // from the model that callers hold.
    QCOMPARE(m_f->store->chats(QStringLiteral("P")), chats);
    QCOMPARE(modelIDs(*chats), ids(m_f->store->summaries(ProjectID(QStringLiteral("P")))));
    ChatListModel *recents = m_f->store->recentChatsModel();
    QCOMPARE(modelIDs(*recents), ids(m_f->store->recentSummaries(m_f->store->recentChatLimit())));
    QCOMPARE(modelIDs(*m_f->store->archivedChats(QStringLiteral("P"))), (QStringList{"ARCH1", "ARCH2"}));

    QAbstractItemModelTester chatsTester(chats, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester recentsTester(recents, QAbstractItemModelTester::FailureReportingMode::QtTest);
    SignalLog chatsLog(chats);
    SignalLog recentsLog(recents);

    // A new message makes the last of the project's chats its most recently active one.
    const QString last = modelIDs(*chats).last();
    // The last row is one of the ties, at row 4 of five, so its way up passes all the chats that
    // are not favourites.
    const auto controller = m_f->store->controller(SessionID(last));
    controller->start(AgentInput::fromText(QStringLiteral("again")));
    // Row 1, because the favourite keeps row 0. In the recents below, which ignore favourites, the
    // same chat reaches the very top. Both are waited for, as the run reports its progress after
    // start returns.
    QVERIFY(AppStoreFixture::waitFor([&] { return modelIDs(*chats).value(1) == last; }));
    QVERIFY(AppStoreFixture::waitFor([&] { return modelIDs(*recents).value(0) == last; }));

    QVERIFY(!chatsLog.lines.contains(QStringLiteral("reset")));
    QVERIFY(!recentsLog.lines.contains(QStringLiteral("reset")));
    QVERIFY(chatsLog.lines.contains(QStringLiteral("move 4->1")));
    // The chat must travel as a move. Taking it out and putting it back would end in the same
    // order, but a view would lose track of the row.
    for (const QString &line : chatsLog.lines)
        QVERIFY2(line.startsWith(QStringLiteral("move")) || line.startsWith(QStringLiteral("change")), qPrintable(line));
    QCOMPARE(modelIDs(*chats), ids(m_f->store->summaries(ProjectID(QStringLiteral("P")))));
    QCOMPARE(modelIDs(*recents), ids(m_f->store->recentSummaries(m_f->store->recentChatLimit())));
}

QTEST_GUILESS_MAIN(TestAppStoreChatLists)
#include "tst_appstorechatlists.moc"
