// The chat's git operations: the branches a chat ships into and is updated from, how updates
// from several branches fold into one answer, what happens without a git context, and the
// operations against real repositories.
#include "Await.h"
#include "Git/GitRunner.h"
#include "Process/BackendError.h"
#include "SessionControllerFixture.h"
#include "SessionFakes.h"
#include "Thrown.h"
#include "WorktreeScene.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtTest/QTest>

using namespace kelvane;
using test::await;
using Fixture = test::SessionControllerFixture;

namespace {

// Answers from a script and logs every call as "<operation> <argument>".
class ScriptedWorktrees final : public WorktreeManaging
{
public:
    // An operation adds its entry before it throws or answers, so a refused update still counts as
    // a call. Tests compare this list as a whole, which checks the order of calls as well as the
    // absence of others.
    QStringList log;
    // By parent branch; a branch without an entry fails.
    QHash<QString, ParentUpdate> updates;
    WorktreeStatus statusAnswer;
    // Checked after the log entry and before statusAnswer is read.
    bool failStatus = false;
    // Runs inside finalize(), after the log entry and before the outcome is returned, so a test
    // can change the chat while integrate() is waiting on it.
    std::function<void()> duringFinalize;
    std::function<void()> duringDiscard;

    // A call that no test here expects throws a plain std::runtime_error. It is not a
    // BackendError, so outcome() does not turn it into a result string and the test fails loudly.
    QCoro::Task<Worktree> create(SessionID, Project, GitRef, QString) override { throw unexpected("create"); }
    QCoro::Task<WorktreeStatus> status(Worktree) override
    {
        log.append(QStringLiteral("status"));
        if (failStatus)
            throw GitError::commandFailed(QStringLiteral("git status"), 128, QStringLiteral("broken"));
        // A copy: GCC 12 moves from a member named in co_return.
        WorktreeStatus answer = statusAnswer;
        co_return answer;
    }
    QCoro::Task<Diff> diff(Worktree, DiffOptions options) override
    {
        // The bool is formatted as a number, so the entry reads "diff untracked=1" or "diff
        // untracked=0".
        log.append(QStringLiteral("diff untracked=%1").arg(options.includeUntracked));
        Diff d;
        d.patch = QStringLiteral("PATCH");
        co_return d;
    }
    QCoro::Task<QStringList> unmergedFiles(Worktree, GitRef target) override
    {
        // The answer is the same for any target, so the log is the one place where a test can see
        // which branch was compared with.
        log.append(QStringLiteral("unmergedFiles ") + target.value());
        co_return QStringList{QStringLiteral("a.c")};
    }
    QCoro::Task<ParentUpdate> updateFromParent(Worktree, GitRef parentRef, QStringList requested) override
    {
        log.append(QStringLiteral("updateFromParent ") + parentRef.value() + QLatin1Char(' ')
                   + requested.join(QLatin1Char(',')));
        // The missing entry stands for a git command that fails, as opposed to a merge that
        // reports conflicts through a ParentUpdate. The updateFolding rows depend on this
        // difference.
        if (!updates.contains(parentRef.value()))
            throw GitError::commandFailed(QStringLiteral("git merge"), 1, QStringLiteral("refused"));
        co_return updates.value(parentRef.value());
    }
    QCoro::Task<FinalizeOutcome> finalize(Worktree, CommitOption commit, WorktreeCallback, bool) override
    {
        // An option without a message leaves "finalize " with its trailing space, which is what
        // branches() expects for CommitOption::none().
        log.append(QStringLiteral("finalize ") + commit.message());
        if (duringFinalize)
            duringFinalize();
        co_return FinalizeOutcome();
    }
    QCoro::Task<IntegrationResult> integrate(Worktree, Project, GitRef target, IntegrationStrategy,
                                             std::optional<QString> message, WorktreeCallback, WorktreeCallback,
                                             SignedCommitCallback) override
    {
        // The suffix shows whether the controller handed over a message of its own; the expected
        // logs in these tests have none.
        log.append(QStringLiteral("integrate ") + target.value() + (message ? QStringLiteral(" with message") : QString()));
        co_return IntegrationResult::clean(target, QStringLiteral("c0ffee"));
    }
    QCoro::Task<QUrl> createPR(Worktree, Project, GitRef, QString, QString) override { throw unexpected("createPR"); }
    QCoro::Task<void> discard(Worktree, Project, bool force) override
    {
        // Logged before duringDiscard runs, with the flag as 0 or 1.
        log.append(QStringLiteral("discard force=%1").arg(force));
        if (duringDiscard)
            duringDiscard();
        co_return;
    }
    QCoro::Task<QList<Orphan>> reconcile(Project, QList<Worktree>) override { throw unexpected("reconcile"); }
    QCoro::Task<void> reclaim(Worktree, Project) override { throw unexpected("reclaim"); }
    QCoro::Task<void> restore(Worktree, Project) override { throw unexpected("restore"); }

private:
    static std::runtime_error unexpected(const char *name) { return std::runtime_error(name); }
};

// Leaves conflicts empty. An empty patch together with files is allowed, and so is a patch without
// files; the folding rows use both.
ParentUpdate changes(const QStringList &files, const QString &patch)
{
    ParentUpdate u;
    u.changedFiles = files;
    u.diff = patch;
    return u;
}

// Keeps the paths in the order given and leaves changedFiles and diff empty, so a row can check
// that the order of conflicts survives the folding.
ParentUpdate conflicts(const QStringList &paths)
{
    ParentUpdate u;
    for (const QString &p : paths)
        u.conflicts.append(ConflictedPath{p});
    return u;
}

// The path need not exist, because the scripted manager ignores the Worktree it is given.
Worktree someWorktree()
{
    return Worktree{SessionID(QStringLiteral("CHAT")), QStringLiteral("/nowhere/chat"), QStringLiteral("kelvane/chat"),
                    QStringLiteral("abc"), Timestamp(10)};
}

// The defaults give a chat with a complete git context. Clearing manager, worktree or project
// takes away one part of it, and the three branch settings stay unset unless a test fills them.
struct ChatOptions
{
    bool manager = true;
    bool worktree = true;
    bool project = true;
    std::optional<QString> shipBranch;
    std::optional<QString> parentRef;
    // Belongs to the project, so it has no effect when project is false.
    std::optional<GitRef> autoShipBranch;
};

// A chat over the scripted manager.
struct ScriptedChat
{
    // The options are captured by value because the callbacks are handed to the fixture and must
    // not refer to a parameter that may be gone.
    explicit ScriptedChat(ChatOptions o = {})
        : manager(std::make_shared<ScriptedWorktrees>())
        , f(Fixture::Options{
              .projectRoot = o.project ? std::optional(QStringLiteral("repo")) : std::nullopt,
              .session =
                  [o](Session &s, const Fixture &) {
                      s.shipBranch = o.shipBranch;
                      s.parentRef = o.parentRef;
                  },
              .parts =
                  [this, o](SessionController::Parts &p, const Fixture &) {
                      // The manager object exists even when it is withheld from the controller, so
                      // withoutContext() can still read its log and find it empty.
                      if (o.manager)
                          p.worktreeManager = manager;
                      if (o.worktree)
                          p.worktree = someWorktree();
                      // There is no project to configure when the fixture was given no
                      // projectRoot.
                      if (p.project)
                          p.project->autoShipBranch = o.autoShipBranch;
                  },
          })
    {
    }
    // Must stay declared before f. Members are initialised in declaration order, and the parts
    // callback given to f reads manager through this.
    std::shared_ptr<ScriptedWorktrees> manager;
    Fixture f;
};

// A null pointer means that the setting is absent, while a blank string is a setting that is
// present but blank. The rows of branches_data() need both cases.
std::optional<QString> opt(const char *s)
{
    return s ? std::optional(QString::fromUtf8(s)) : std::nullopt;
}

} // namespace

// Test data columns hold their values as metatypes, so these types are declared before addColumn
// and QFETCH use them. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(LockUpdateResult)
Q_DECLARE_METATYPE(std::optional<ParentUpdate>)
Q_DECLARE_METATYPE(std::optional<CommitOption>)

using Operation = std::function<QString(SessionController &)>;
Q_DECLARE_METATYPE(Operation)

class TestSessionGit final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a function once for each row built by its "_data" partner, so the two names
    // have to match.
    void branches_data();
    void branches();
    void updateFolding_data();
    void updateFolding();
    void withoutContext_data();
    void withoutContext();
    void integrateCommitsWithTheTitleOfTheStart_data();
    void integrateCommitsWithTheTitleOfTheStart();
    void refreshStatusStampsButDoesNotSave();
    void refreshStatusFailureLeavesTheRecord();
    void diffPassesTheOptions();
    void discardShutsDownFirst();

    void realIntegrate();
    void realUpdateFromTwoBranches();
    void realRefreshAndDiscard();
};

// Where a chat ships, what it compares its unmerged files with, and which branches update it.
void TestSessionGit::branches_data()
{
    // The values of a row are streamed in the order in which the columns are added, while QFETCH
    // finds them by name. A new column therefore needs a value at the same position in each row.
    QTest::addColumn<std::optional<QString>>("shipBranch");
    QTest::addColumn<std::optional<QString>>("autoShip");
    QTest::addColumn<std::optional<QString>>("parent");
    QTest::addColumn<QString>("shipsInto");
    QTest::addColumn<QString>("comparesWith");
    QTest::addColumn<QStringList>("updatedFrom");

    // Parent and ship branch both come out as "main" here, and the branch is listed once because
    // the update must not ask it twice.
    QTest::newRow("nothing set") << opt(nullptr) << opt(nullptr) << opt(nullptr) << "main"
                                 << "main" << QStringList{"main"};
    // The surrounding white space is trimmed, giving "release/2", and the chat's own ship branch
    // wins over the project's "ship". The comparison still uses the parent "dev", and updates take
    // the parent first.
    QTest::newRow("padded ship branch") << opt(" release/2 \n") << opt("ship") << opt("dev") << "release/2"
                                        << "dev" << QStringList{"dev", "release/2"};
    // A ship branch of white space alone counts as not set, so the choice falls through to the
    // project's "ship".
    QTest::newRow("blank ship branch") << opt(" \n\t") << opt("ship") << opt("dev") << "ship"
                                       << "dev" << QStringList{"dev", "ship"};
    QTest::newRow("autoship over parent") << opt(nullptr) << opt("ship") << opt("dev") << "ship"
                                          << "dev" << QStringList{"dev", "ship"};
    // With neither ship branch set, the parent is also where the chat ships, so a single update is
    // expected.
    QTest::newRow("parent") << opt(nullptr) << opt(nullptr) << opt("dev") << "dev"
                            << "dev" << QStringList{"dev"};
    QTest::newRow("ship branch is the default") << opt("main") << opt(nullptr) << opt(nullptr) << "main"
                                                << "main" << QStringList{"main"};
}

void TestSessionGit::branches()
{
    QFETCH(std::optional<QString>, shipBranch);
    QFETCH(std::optional<QString>, autoShip);
    QFETCH(std::optional<QString>, parent);
    QFETCH(QString, shipsInto);
    QFETCH(QString, comparesWith);
    QFETCH(QStringList, updatedFrom);

    ChatOptions o;
    o.shipBranch = shipBranch;
    o.parentRef = parent;
    if (autoShip)
        o.autoShipBranch = GitRef(*autoShip);
    ScriptedChat chat(o);
    SessionController &c = *chat.f.controller;
    // Each branch answers, so that every one is asked (a failing one ends the update).
    for (const QString &branch : updatedFrom)
        chat.manager->updates.insert(branch, ParentUpdate::clean());

    // shippableFiles() is compared against the branch the chat ships into, and unmergedFiles()
    // against its parent. Both return the same scripted file, so the difference shows up in the
    // log below.
    QCOMPARE(await(c.shippableFiles()), QStringList{"a.c"});
    QCOMPARE(await(c.unmergedFiles()), QStringList{"a.c"});
    // Even with no commit wanted, finalize is called before the integration; its empty message
    // appears in the expected log.
    std::ignore = await(c.integrate(IntegrationStrategy::merge, CommitOption::none()));
    std::ignore = await(c.updateFromParent({QStringLiteral("a.c")}));

    // The entries follow the order of the four calls above, so moving one of those calls means
    // moving its entry here.
    QStringList expected{"unmergedFiles " + shipsInto, "unmergedFiles " + comparesWith, "finalize ",
                         "integrate " + shipsInto};
    for (const QString &branch : updatedFrom)
        expected.append("updateFromParent " + branch + " a.c");
    QCOMPARE(chat.manager->log, expected);
}

void TestSessionGit::updateFolding_data()
{
    // The chat is updated from "dev" (its parent) and then "ship" (its ship branch).
    QTest::addColumn<std::optional<ParentUpdate>>("fromParent");
    // An empty optional in either branch column means that git fails for that branch; it does not
    // mean that the branch has nothing to bring.
    QTest::addColumn<std::optional<ParentUpdate>>("fromShip");
    QTest::addColumn<LockUpdateResult>("expected");
    // The number of branches that were asked. A value of 1 shows that the answer for "dev" ended
    // the update before "ship" was tried.
    QTest::addColumn<int>("calls");

    const std::optional<ParentUpdate> fails;
    // The files are united, so a.c from both branches appears once, and the patches are joined by
    // one line feed: "P1" and "P2" give "P1\nP2".
    QTest::newRow("both change") << std::optional(changes({"a.c"}, "P1")) << std::optional(changes({"a.c", "b.c"}, "P2"))
                                 << LockUpdateResult::changed({"a.c", "b.c"}, "P1\nP2") << 2;
    // A conflict in the second branch replaces the whole answer: the change and patch already
    // brought by "dev" are not reported.
    QTest::newRow("second conflicts") << std::optional(changes({"a.c"}, "P1")) << std::optional(conflicts({"a.c"}))
                                      << LockUpdateResult::conflicted({"a.c"}) << 2;
    // Conflicted paths keep the order z.c, a.c, unlike changed files, which are sorted. "ship"
    // would have answered with a change but is not asked.
    QTest::newRow("first conflicts, in git's order")
        << std::optional(conflicts({"z.c", "a.c"})) << std::optional(changes({"b.c"}, "P2"))
        << LockUpdateResult::conflicted({"z.c", "a.c"}) << 1;
    // A failed command is reported as a conflict on the requested files, here a.c and b.c as
    // passed in updateFolding(), because there is no list of conflicts from git to pass on.
    QTest::newRow("both fail") << fails << fails << LockUpdateResult::conflicted({"a.c", "b.c"}) << 1;
    QTest::newRow("first fails") << fails << std::optional(changes({"b.c"}, "P2"))
                                 << LockUpdateResult::conflicted({"a.c", "b.c"}) << 1;
    // The first branch changed just a.c, but the failure of the second still yields both requested
    // files.
    QTest::newRow("second fails") << std::optional(changes({"a.c"}, "P1")) << fails
                                  << LockUpdateResult::conflicted({"a.c", "b.c"}) << 2;
    // z.c and a.c from the first branch and a.c from the second give a.c, z.c. Dropping the
    // repeated name does not drop the patch that came with it.
    QTest::newRow("sorted, once each") << std::optional(changes({"z.c", "a.c"}, "P1")) << std::optional(changes({"a.c"}, "P2"))
                                       << LockUpdateResult::changed({"a.c", "z.c"}, "P1\nP2") << 2;
    // Joining skips empty patches, so the result is "P2" and not "\nP2".
    QTest::newRow("empty patch left out") << std::optional(changes({"a.c"}, "")) << std::optional(changes({"b.c"}, "P2"))
                                          << LockUpdateResult::changed({"a.c", "b.c"}, "P2") << 2;
    // The changed files decide the kind of the answer: with a.c listed it is a change even though
    // there is no patch text.
    QTest::newRow("no patch at all") << std::optional(changes({"a.c"}, "")) << std::optional(ParentUpdate::clean())
                                     << LockUpdateResult::changed({"a.c"}, "") << 2;
    // The reverse case: without changed files the answer is clean, and the stray "P2" is dropped.
    QTest::newRow("nothing changed") << std::optional(ParentUpdate::clean()) << std::optional(changes({}, "P2"))
                                     << LockUpdateResult::clean() << 2;
}

void TestSessionGit::updateFolding()
{
    QFETCH(std::optional<ParentUpdate>, fromParent);
    QFETCH(std::optional<ParentUpdate>, fromShip);
    QFETCH(LockUpdateResult, expected);
    QFETCH(int, calls);

    ChatOptions o;
    // Two different branch names are needed, since equal ones would be folded into a single call.
    o.parentRef = QStringLiteral("dev");
    o.shipBranch = QStringLiteral("ship");
    ScriptedChat chat(o);
    // Skipping the insert is what makes the scripted manager throw for this branch.
    if (fromParent)
        chat.manager->updates.insert(QStringLiteral("dev"), *fromParent);
    if (fromShip)
        chat.manager->updates.insert(QStringLiteral("ship"), *fromShip);

    const LockUpdateResult result = await(chat.f.controller->updateFromParent({QStringLiteral("a.c"), QStringLiteral("b.c")}));
    QCOMPARE(result, expected);
    QCOMPARE(chat.manager->log.size(), calls);
}

namespace {

// Turns a call into text, so that a row can expect a failure message or "ok" in the same column.
// Exceptions other than BackendError pass through.
QString outcome(const std::function<void()> &call)
{
    try {
        call();
    } catch (const BackendError &e) {
        return QStringLiteral("fails: ") + e.text();
    }
    return QStringLiteral("ok");
}

} // namespace

// Shows which operations fail without their context and which give an empty answer. The gitCalls
// column also proves that a refused operation did not reach the manager.
void TestSessionGit::withoutContext_data()
{
    QTest::addColumn<bool>("manager");
    QTest::addColumn<bool>("worktree");
    QTest::addColumn<bool>("project");
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("gitCalls");

    const Operation refresh = [](SessionController &c) { return outcome([&] { std::ignore = await(c.refreshStatus()); }); };
    const Operation diff = [](SessionController &c) { return outcome([&] { std::ignore = await(c.diff(DiffOptions(true))); }); };
    // Not wrapped in outcome(): a missing context is expected to give an empty list here, which
    // joins to an empty string, and an exception would fail the test.
    const Operation unmerged = [](SessionController &c) { return await(c.unmergedFiles()).join(QLatin1Char(',')); };
    const Operation shippable = [](SessionController &c) { return await(c.shippableFiles()).join(QLatin1Char(',')); };
    const Operation integrate = [](SessionController &c) {
        return outcome([&] { std::ignore = await(c.integrate(IntegrationStrategy::squash)); });
    };
    const Operation update = [](SessionController &c) {
        const LockUpdateResult r = await(c.updateFromParent({QStringLiteral("a.c")}));
        return r == LockUpdateResult::clean() ? QStringLiteral("clean") : QStringLiteral("not clean");
    };
    // The status is read after discard() has returned or failed, so the text tells whether the
    // chat was shut down apart from whether git did anything.
    const Operation discard = [](SessionController &c) {
        const QString r = outcome([&] { await(c.discard(true)); });
        return r + (c.session().status == SessionStatus::finished ? QStringLiteral(", shut down") : QString());
    };
    const QString noContext = QStringLiteral("fails: SessionController has no git context");
    const QStringList none;

    QTest::newRow("refresh, no manager") << false << true << true << refresh << noContext << none;
    QTest::newRow("refresh, no worktree") << true << false << true << refresh << noContext << none;
    // Status and diff need a manager and a worktree but no project, so this row reaches git.
    QTest::newRow("refresh, no project") << true << true << false << refresh << "ok" << QStringList{"status"};
    QTest::newRow("diff, no worktree") << true << false << true << diff << noContext << none;
    QTest::newRow("diff, no project") << true << true << false << diff << "ok" << QStringList{"diff untracked=1"};
    QTest::newRow("unmerged, no worktree") << true << false << true << unmerged << "" << none;
    QTest::newRow("unmerged, no project") << true << true << false << unmerged << "" << none;
    QTest::newRow("shippable, no manager") << false << true << true << shippable << "" << none;
    QTest::newRow("shippable, no project") << true << true << false << shippable << "" << none;
    // Integration does need the project, and its absence has a message of its own. The empty log
    // shows that the check comes before finalize, so no leftover work is committed.
    QTest::newRow("integrate, no project") << true << true << false << integrate << "fails: no project configured" << none;
    // With both missing, the worktree is reported first; this row fixes the order of the two
    // checks.
    QTest::newRow("integrate, no worktree nor project") << true << false << false << integrate << noContext << none;
    QTest::newRow("update, no manager") << false << true << true << update << "clean" << none;
    QTest::newRow("update, no project") << true << true << false << update << "clean" << none;
    QTest::newRow("discard, no worktree") << true << false << true << discard << "ok, shut down" << none;
    // Without a project the worktree is left alone, yet the chat is still shut down and no failure
    // is reported.
    QTest::newRow("discard, no project") << true << true << false << discard << "ok, shut down" << none;
    QTest::newRow("discard") << true << true << true << discard << "ok, shut down" << QStringList{"discard force=1"};
}

void TestSessionGit::withoutContext()
{
    QFETCH(bool, manager);
    QFETCH(bool, worktree);
    QFETCH(bool, project);
    QFETCH(Operation, operation);
    QFETCH(QString, expected);
    QFETCH(QStringList, gitCalls);

    ChatOptions o;
    o.manager = manager;
    o.worktree = worktree;
    o.project = project;
    ScriptedChat chat(o);
    // Has to run before the log is compared, because the operation is what fills it.
    QCOMPARE(operation(*chat.f.controller), expected);
    QCOMPARE(chat.manager->log, gitCalls);
}

void TestSessionGit::integrateCommitsWithTheTitleOfTheStart_data()
{
    // An empty optional lets integrate() build its own commit option from the chat's title.
    QTest::addColumn<std::optional<CommitOption>>("option");
    QTest::addColumn<QString>("committed");

    // The expected message carries the title "Chat" from before the rename made during finalize.
    QTest::newRow("default") << std::optional<CommitOption>() << "finalize Kelvane: Chat";
    QTest::newRow("given") << std::optional(CommitOption::autoCommit(QStringLiteral("Mine"))) << "finalize Mine";
}

void TestSessionGit::integrateCommitsWithTheTitleOfTheStart()
{
    QFETCH(std::optional<CommitOption>, option);
    QFETCH(QString, committed);

    ScriptedChat chat;
    SessionController &c = *chat.f.controller;
    // A rename and a new ship branch while the leftover work is committed.
    chat.manager->duringFinalize = [&c] {
        // Both changes arrive between the commit and the merge. The commit message has already
        // been fixed by then, whereas the ship branch is read afterwards, so the integration goes
        // to "late".
        std::ignore = c.rename(QStringLiteral("Renamed"));
        std::ignore = c.setShipBranch(QStringLiteral("late"));
    };
    const IntegrationResult result = await(c.integrate(IntegrationStrategy::merge, option));
    QCOMPARE(result, IntegrationResult::clean("late", QStringLiteral("c0ffee")));
    // "integrate late" without the suffix also shows that no merge message was passed along.
    QCOMPARE(chat.manager->log, (QStringList{committed, "integrate late"}));
    QCOMPARE(c.session().title, QStringLiteral("Renamed"));
}

void TestSessionGit::refreshStatusStampsButDoesNotSave()
{
    ScriptedChat chat;
    SessionController &c = *chat.f.controller;
    // behind is not filled in, so the test can check that a zero is written to the record as a
    // value and not left unset.
    WorktreeStatus answer;
    answer.isDirty = true;
    answer.ahead = 2;
    answer.diffStat = DiffStat{3, 10, 4};
    answer.conflicts = QStringList{QStringLiteral("x.c")};
    chat.manager->statusAnswer = answer;

    // The second round gets the same answer as the first, which is what shows that the time stamp
    // moves without any change in the status.
    for (int round = 0; round < 2; ++round) {
        const Timestamp before = c.session().updatedAt;
        const WorktreeStatus status = await(c.refreshStatus());
        QCOMPARE(status.isDirty, true);
        QCOMPARE(status.diffStat, (DiffStat{3, 10, 4}));
        QCOMPARE(status.conflicts, QStringList{"x.c"});
        QCOMPARE(c.session().diffStat, std::optional(DiffStat{3, 10, 4}));
        QCOMPARE(c.session().ahead, std::optional<qint64>(2));
        QCOMPARE(c.session().behind, std::optional<qint64>(0)); // set, also when zero
        QVERIFY(before < c.session().updatedAt);                 // also when nothing changed
    }
    // Checked after both rounds: the new figures live in the controller's session and the metadata
    // store has not been called.
    QCOMPARE(chat.f.store->log, QStringList());
}

void TestSessionGit::refreshStatusFailureLeavesTheRecord()
{
    ScriptedChat chat;
    SessionController &c = *chat.f.controller;
    chat.manager->failStatus = true;
    // Copied before the call, so the comparison at the end is with the earlier state and not with
    // the controller's live session.
    const Session before = c.session();
    // The manager's GitError must reach the caller as it was thrown, with command, exit code and
    // text intact.
    const auto error = test::thrown<GitError>([&] { std::ignore = await(c.refreshStatus()); });
    QVERIFY(error.has_value());
    QCOMPARE(*error, GitError::commandFailed(QStringLiteral("git status"), 128, QStringLiteral("broken")));
    QCOMPARE(c.session(), before);
}

void TestSessionGit::diffPassesTheOptions()
{
    ScriptedChat chat;
    const Diff d = await(chat.f.controller->diff(DiffOptions(false)));
    QCOMPARE(d.patch, QStringLiteral("PATCH"));
    // The false case; the "diff, no project" row of withoutContext_data() covers true.
    QCOMPARE(chat.manager->log, QStringList{"diff untracked=0"});
}

void TestSessionGit::discardShutsDownFirst()
{
    ScriptedChat chat;
    QStringList backendAtDiscard;
    // Takes a copy of the backend's log at the moment the manager discards. Looking at that log
    // after the call could not tell which of the two came first.
    chat.manager->duringDiscard = [&chat, &backendAtDiscard] { backendAtDiscard = chat.f.backend->log; };
    await(chat.f.controller->discard(false));
    QCOMPARE(backendAtDiscard, QStringList{"shutdown"});
    QCOMPARE(chat.manager->log, QStringList{"discard force=0"});
    QCOMPARE(chat.f.controller->session().status, SessionStatus::finished);
    QCOMPARE(chat.f.store->log, QStringList());
}

// ---- Against real repositories ----

namespace {

// A chat with a real worktree of a repository with a bare origin. The controller is built
// here, not by the session fixture, so that git keeps the scene's home and identity.
struct RealChat
{
    explicit RealChat(std::optional<QString> shipBranch = std::nullopt)
    {
        // The scene comes first because the session, the transcript header and the controller's
        // parts all take the worktree or its path from it.
        worktree = scene.createChat();
        Session session(SessionID(QStringLiteral("S1")), ProjectID(QStringLiteral("P")), BackendID::claudeCode,
                        Timestamp(500));
        session.title = QStringLiteral("Add notes");
        session.parentRef = QStringLiteral("main");
        session.shipBranch = shipBranch;
        session.worktreePath = worktree.path;
        // Kept under the scene's directory, so the transcript sits beside the test repositories
        // and not in a real home.
        session.transcriptPath = scene.fx.path(QStringLiteral("sessions/S1/transcript.jsonl"));
        SessionHeader header;
        header.sessionID = session.id();
        header.worktree = worktree.path;
        header.createdAt = Timestamp(500);
        auto writer = std::shared_ptr<TranscriptWriter>(TranscriptWriter::create(session.transcriptPath, header));
        // The parts are given by position, so their order must match the struct. The controller
        // also receives a pointer to settings, which therefore has to outlive it.
        controller = SessionController::create(SessionController::Parts{
            session, backend, writer, manager, scene.project(), worktree, store, true, {}, &Timestamp::now, &settings});
    }
    // Waits for the shutdown while the members are still intact. In realRefreshAndDiscard() the
    // chat is already finished at this point, so shutting down a second time has to be harmless.
    ~RealChat() { await(controller->shutdown()); }

    QString git(const QStringList &args, const QString &in) { return scene.fx.git(args, in); }

    // Declared first and so destroyed last, after the controller and the manager that work in its
    // directories.
    test::WorktreeScene scene;
    std::shared_ptr<GitWorktreeManager> manager =
        std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")));
    std::shared_ptr<test::GatedBackend> backend = std::make_shared<test::GatedBackend>();
    std::shared_ptr<test::FakeMetadataStore> store = std::make_shared<test::FakeMetadataStore>();
    SettingsStore settings;
    Worktree worktree;
    // Declared last, so this reference is released before settings, store, backend and scene go
    // away.
    std::shared_ptr<SessionController> controller;
};

} // namespace

void TestSessionGit::realIntegrate()
{
    RealChat chat;
    // Written but not committed, so the checks below also cover work that git does not track yet.
    chat.scene.fx.write(chat.worktree.path, QStringLiteral("notes.txt"), "one\n");
    QCOMPARE(await(chat.controller->shippableFiles()), QStringList{"notes.txt"});

    const IntegrationResult result = await(chat.controller->integrate(IntegrationStrategy::merge));
    QVERIFY(result.isClean());
    QCOMPARE(result.mergedInto(), GitRef("main"));
    const QString repo = chat.scene.fx.repo();
    // The file is read from the main repository's own checkout, which shows that the merge updated
    // the files there as well as the branch.
    QCOMPARE(chat.scene.fx.read(repo + QStringLiteral("/notes.txt")), QByteArray("one\n"));
    // The leftover work was committed under the chat's title, then merged.
    QCOMPARE(chat.git({"log", "--topo-order", "--format=%s", "main"}, repo).split(QLatin1Char('\n')),
             (QStringList{"Merge kelvane/chat into main", "Kelvane: Add notes", "First"}));
    // Once merged, nothing differs from the ship branch any more, so the same question that gave
    // notes.txt now gives an empty list.
    QCOMPARE(await(chat.controller->shippableFiles()), QStringList());
    // Landed: the chat's changes are counted from the landing on, and the record says so.
    QCOMPARE(chat.store->log.size(), 1);
    // The new base is the merge commit itself. It is checked both in the saved record and in the
    // live session, which must agree.
    QCOMPARE(chat.store->savedSessions.last().baseSHA, std::optional(result.commit()));
    QCOMPARE(chat.controller->session().baseSHA, std::optional(result.commit()));
}

void TestSessionGit::realUpdateFromTwoBranches()
{
    // The ship branch is named before it exists in the repository; it is created next, ahead of
    // the first update that needs it.
    RealChat chat(QStringLiteral("release"));
    const QString repo = chat.scene.fx.repo();
    chat.git({"checkout", "-q", "-b", "release"}, repo);
    chat.scene.fx.write(repo, QStringLiteral("b.c"), "b on release\n");
    chat.scene.fx.commitAll(repo, QStringLiteral("Release work"));
    // Going back to main before the second commit makes the branches diverge: b.c exists on
    // release alone and a.c on main alone, so each must bring its own file.
    chat.git({"checkout", "-q", "main"}, repo);
    chat.scene.fx.write(repo, QStringLiteral("a.c"), "a on main\n");
    chat.scene.fx.commitAll(repo, QStringLiteral("Main work"));

    // The files are requested as b.c, a.c on purpose, so the sorted result below cannot be a mere
    // echo of the request.
    const LockUpdateResult result = await(chat.controller->updateFromParent({QStringLiteral("b.c"), QStringLiteral("a.c")}));
    QCOMPARE(result.kind(), LockUpdateResult::Kind::changed);
    QCOMPARE(result.files(), (QStringList{"a.c", "b.c"}));
    // The parent's patch first, then the ship branch's, one line feed between them.
    const qsizetype a = result.diff().indexOf(QStringLiteral("+a on main"));
    // indexOf gives -1 for missing text, so "a >= 0 and b > a" proves that both patches are
    // present as well as their order.
    const qsizetype b = result.diff().indexOf(QStringLiteral("+b on release"));
    QVERIFY2(a >= 0 && b > a, qPrintable(result.diff()));
    // The merge has to land in the chat's worktree; the main repository is on main, where b.c does
    // not exist.
    QCOMPARE(chat.scene.fx.read(chat.worktree.path + QStringLiteral("/b.c")), QByteArray("b on release\n"));

    // Both merged now: nothing more to bring.
    QCOMPARE(await(chat.controller->updateFromParent({QStringLiteral("a.c"), QStringLiteral("b.c")})),
             LockUpdateResult::clean());
}

void TestSessionGit::realRefreshAndDiscard()
{
    RealChat chat;
    // One new file with two lines, which gives the DiffStat{1, 2, 0} expected below although
    // nothing has been committed.
    chat.scene.fx.write(chat.worktree.path, QStringLiteral("notes.txt"), "one\ntwo\n");
    const WorktreeStatus status = await(chat.controller->refreshStatus());
    QVERIFY(status.isDirty);
    QCOMPARE(chat.controller->session().diffStat, std::optional(DiffStat{1, 2, 0}));
    // Untracked files have to be included, since notes.txt was never added to git.
    const Diff diff = await(chat.controller->diff(DiffOptions(true)));
    QVERIFY(diff.patch.contains(QStringLiteral("+two")));

    const auto error = test::thrown<GitError>([&] { await(chat.controller->discard(false)); });
    QVERIFY(error.has_value()); // dirty work is not thrown away without force
    // The shutdown comes before git is asked, so the chat is finished even though the discard
    // itself failed and the worktree is still there.
    QCOMPARE(chat.controller->session().status, SessionStatus::finished);
    QVERIFY(QFileInfo::exists(chat.worktree.path));

    // A second discard has to work on a chat that is already finished; otherwise a refused one
    // could not be repeated with force.
    await(chat.controller->discard(true));
    QVERIFY(!QFileInfo::exists(chat.worktree.path));
    // The forced discard removes the chat's branch along with its directory, so the listing is
    // empty.
    QCOMPARE(chat.git({"branch", "--list", chat.worktree.branch}, chat.scene.fx.repo()), QString());
}

// Runs the tests with a QCoreApplication and no GUI. The moc file is included after it because the
// Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestSessionGit)
#include "tst_sessiongit.moc"
