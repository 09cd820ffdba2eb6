/*
 * Checks that ShipBranchList shows the branches of the project loaded last and drops listings that
 * a later load has overtaken. Two implementations of ChatHeaderActions feed it: one asks the real
 * store about repositories made on disk, the other holds each listing back until the test answers
 * it. Loads are coroutines, so a test either awaits one or starts it detached, answers it, and
 * lets the event loop deliver the result.
 */
#include "Async/AsyncLatch.h"
#include "ChatHeader/ShipBranchList.h"

#include "Await.h"
#include "GitFixture.h"
#include "ShellStoreFixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Lists branches through the real store; the setters are not used here.
class StoreBranches final : public ChatHeaderActions
{
public:
    // Keeps only a reference, so the store has to outlive this object and every listing still
    // running.
    explicit StoreBranches(AppStore &store) : m_store(store) {}

    // The co_return is what makes the empty body a coroutine; without it the function would have
    // to build and return a Task itself.
    QCoro::Task<void> setOpenSessionModel(std::optional<QString>) override { co_return; }
    QCoro::Task<void> setOpenSessionEffort(std::optional<QString>) override { co_return; }
    QCoro::Task<void> setOpenSessionAuto(bool) override { co_return; }
    QCoro::Task<void> setOpenSessionAutoShip(bool) override { co_return; }
    QCoro::Task<void> setOpenSessionShipBranch(std::optional<QString>) override { co_return; }
    QCoro::Task<QStringList> branches(Project project) override
    {
        auto listing = m_store.branches(std::move(project));
        QStringList names = co_await listing;
        co_return names;
    }

private:
    AppStore &m_store;
};

// Each listing waits until the test answers it, by the project's id.
class HeldBranches final : public ChatHeaderActions
{
public:
    // operator[] creates the latch on first use, whether the listing or the test's answer gets
    // there first.
    QHash<QString, AsyncLatch<QStringList>> answers;
    // Ids in the order of the calls, recorded before the wait, so a test sees a request that has
    // no answer yet.
    QStringList asked;

    QCoro::Task<void> setOpenSessionModel(std::optional<QString>) override { co_return; }
    QCoro::Task<void> setOpenSessionEffort(std::optional<QString>) override { co_return; }
    QCoro::Task<void> setOpenSessionAuto(bool) override { co_return; }
    QCoro::Task<void> setOpenSessionAutoShip(bool) override { co_return; }
    QCoro::Task<void> setOpenSessionShipBranch(std::optional<QString>) override { co_return; }
    QCoro::Task<QStringList> branches(Project project) override
    {
        const QString id = project.id().rawValue();
        asked << id;
        // A copy, not a reference: a listing for another id may insert into the hash during the
        // wait and move its entries. The tests answer through the hash entry, so they rely on
        // copies of a latch sharing their state.
        AsyncLatch<QStringList> latch = answers[id];
        auto waiting = latch.wait();
        QStringList names = co_await waiting;
        co_return names;
    }
};

// Only the id, the root and the default branch matter to these tests; the default branch is what a
// listing falls back to.
Project projectAt(const QString &id, const QString &root, GitRef defaultBranch = "main")
{
    return Project(ProjectID(id), id, root, std::move(defaultBranch), std::nullopt, BackendID::claudeCode, std::nullopt,
                   std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(0), std::nullopt);
}

// Starts a load without awaiting it (as the composer's keyed task does).
void startLoad(ShipBranchList &list, std::optional<Project> project)
{
    // The lambda captures nothing because the closure dies at the end of this statement, while
    // parameters live on in the coroutine frame. QCoro runs the body at once up to its first wait
    // and lets it go on after the returned Task is dropped. The list is held by reference and not
    // touched again once load() has returned.
    [](ShipBranchList &list, std::optional<Project> project) -> QCoro::Task<void> {
        auto loading = list.load(std::move(project));
        co_await loading;
    }(list, std::move(project));
}

} // namespace

class TestShipBranchList final : public QObject
{
    Q_OBJECT

private slots:
    void listsLocalBranchesThroughGit_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("defaultBranch");
        QTest::addColumn<QStringList>("branches");
        QTest::newRow("branches in git's order, odd names passed as they are")
            << "branches" << "main" << QStringList{"-dash", "dev", "feature/x", "main"};
        // The fallback rows for the plain and missing folders use names other than "main", so the
        // expected value can only come from the project's default branch.
        QTest::newRow("not a repository: the default branch") << "plain" << "trunk" << QStringList{"trunk"};
        QTest::newRow("broken repository: the default branch") << "broken" << "main" << QStringList{"main"};
        QTest::newRow("missing folder: the default branch") << "missing" << "develop" << QStringList{"develop"};
        QTest::newRow("no branch yet: the default branch") << "empty" << "main" << QStringList{"main"};
    }
    void listsLocalBranchesThroughGit()
    {
        QFETCH(QString, setup);
        QFETCH(QString, defaultBranch);
        QFETCH(QStringList, branches);
        ShellStoreFixture shell;
        GitFixture git;
        const QString root = git.path(QStringLiteral("project"));
        if (setup != QLatin1String("missing"))
            QVERIFY(QDir().mkpath(root));
        // -b fixes the name of the first branch whatever the user's git configuration says.
        if (setup == QLatin1String("branches") || setup == QLatin1String("broken") || setup == QLatin1String("empty"))
            git.git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}, root);
        // The commit has to come first: git branch and update-ref need a commit to point at. The
        // "empty" setup stops before it, so its main exists in name only.
        if (setup == QLatin1String("branches") || setup == QLatin1String("broken")) {
            git.write(root, QStringLiteral("README"), "hello\n");
            git.commitAll(root, QStringLiteral("First"));
            git.git({QStringLiteral("branch"), QStringLiteral("dev")}, root);
            git.git({QStringLiteral("branch"), QStringLiteral("feature/x")}, root);
            // git branch refuses a leading dash; a ref written directly is still listed.
            git.git({QStringLiteral("update-ref"), QStringLiteral("refs/heads/-dash"), QStringLiteral("HEAD")}, root);
        }
        // With an unreadable HEAD git no longer accepts the folder as a repository, although its
        // four branches are still on disk; a result of just main therefore shows the fallback. The
        // file is closed at the end of this block, before the listing runs.
        if (setup == QLatin1String("broken")) {
            QFile head(root + QStringLiteral("/.git/HEAD"));
            QVERIFY(head.open(QIODevice::WriteOnly | QIODevice::Truncate));
            head.write("garbage\n");
        }

        ShipBranchList list;
        list.setActions(std::make_shared<StoreBranches>(*shell.store));
        await(list.load(projectAt(QStringLiteral("p"), root, GitRef(defaultBranch))));
        QCOMPARE(list.branches(), branches);
    }

    void noProjectEmptiesTheList()
    {
        auto held = std::make_shared<HeldBranches>();
        ShipBranchList list;
        list.setActions(held);
        QSignalSpy changed(&list, &ShipBranchList::branchesChanged);
        startLoad(list, projectAt(QStringLiteral("a"), QStringLiteral("/a")));
        held->answers[QStringLiteral("a")].set({QStringLiteral("main"), QStringLiteral("dev")});
        QTRY_COMPARE(list.branches(), (QStringList{"main", "dev"}));

        await(list.load(std::nullopt));
        QCOMPARE(list.branches(), QStringList());
        // One signal for the filled list and one for the emptied one.
        QCOMPARE(changed.count(), 2);
    }

    void lateListingOfAnotherProjectIsDropped_data()
    {
        QTest::addColumn<bool>("olderAnswersFirst");
        QTest::newRow("older answers first") << true;
        QTest::newRow("older answers last") << false;
    }
    void lateListingOfAnotherProjectIsDropped()
    {
        QFETCH(bool, olderAnswersFirst);
        auto held = std::make_shared<HeldBranches>();
        ShipBranchList list;
        list.setActions(held);
        startLoad(list, projectAt(QStringLiteral("a"), QStringLiteral("/a")));
        held->answers[QStringLiteral("a")].set({QStringLiteral("a-main")});
        QTRY_COMPARE(list.branches(), QStringList{"a-main"});

        // Project b is opened, then c before b's listing is back.
        startLoad(list, projectAt(QStringLiteral("b"), QStringLiteral("/b")));
        startLoad(list, projectAt(QStringLiteral("c"), QStringLiteral("/c")));
        // All three requests went out although b is still unanswered: a new load doesn't wait for
        // the one before it.
        QCOMPARE(held->asked, (QStringList{"a", "b", "c"}));
        // Meanwhile the menu keeps the list it had.
        QCOMPARE(list.branches(), QStringList{"a-main"});

        const auto answerB = [&] { held->answers[QStringLiteral("b")].set({QStringLiteral("b-main")}); };
        const auto answerC = [&] { held->answers[QStringLiteral("c")].set({QStringLiteral("c-main")}); };
        if (olderAnswersFirst) {
            answerB();
            // That nothing changes can't be polled for, since QTRY_COMPARE would pass at once on
            // the old list. The fixed wait gives b's late answer time to arrive and be dropped.
            QTest::qWait(20);
            QCOMPARE(list.branches(), QStringList{"a-main"});
            answerC();
        } else {
            // In this order c is already shown when b answers, so the older listing must not
            // overwrite the newer one.
            answerC();
            QTRY_COMPARE(list.branches(), QStringList{"c-main"});
            answerB();
        }
        QTest::qWait(20);
        QCOMPARE(list.branches(), QStringList{"c-main"});
    }

    void closingTheChatDropsAPendingListing()
    {
        auto held = std::make_shared<HeldBranches>();
        ShipBranchList list;
        list.setActions(held);
        startLoad(list, projectAt(QStringLiteral("a"), QStringLiteral("/a")));
        // Loading no project finishes without any answer from the latch and also overtakes the
        // listing of a, which is still waiting.
        await(list.load(std::nullopt));
        held->answers[QStringLiteral("a")].set({QStringLiteral("main")});
        QTest::qWait(20);
        QCOMPARE(list.branches(), QStringList());
    }

    void listOutlivedByItsListing()
    {
        auto held = std::make_shared<HeldBranches>();
        auto list = std::make_unique<ShipBranchList>();
        list->setActions(held);
        startLoad(*list, projectAt(QStringLiteral("a"), QStringLiteral("/a")));
        // The load is suspended at this point and resumes after its list is gone. There is nothing
        // left to compare: the test passes if that resumption touches no destroyed object. The
        // latch can still be answered because the test holds its own pointer to the actions.
        list.reset();
        held->answers[QStringLiteral("a")].set({QStringLiteral("main")});
        QTest::qWait(20); // the listing finishes into nothing
    }
};

// Sets up the application object that the event loop behind qWait and QTRY_COMPARE needs.
QTEST_MAIN(TestShipBranchList)
#include "tst_shipbranchlist.moc"
