// The shared trunk end to end: the application's store as main() builds it, over a Control
// project with the trunk on, whose chats run the fake claude in the shared Control container
// (runc, the image from a registry on loopback), as a Control chat only runs. The agents' edits
// go through the real approval server, conflict coordinator, lock side and trunk; the test reads
// the git history of the project's repository and the store's state. Intervals are
// milliseconds and every wait is bounded.
#include "App/AppGraph.h"
#include "AppStore/Coordination/StoreLocks.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Locks/LockManager.h"
#include "Records/ControlFolder.h"
#include "Sandbox/ContainerEngine.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include "AgentTestImage.h"
#include "Await.h"
#include "BackendFakes.h"
#include "GitFixture.h"
#include "OciTestImages.h"
#include "RuncTestRig.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// A first start pulls and unpacks the image.
constexpr int kTrunkLimitMs = 120000;
// How long a fake agent waits for the test's signal file before it gives up.
constexpr int kSignalMs = 20000;

QString line(const QJsonObject &object)
{
    return QStringLiteral("out ") + QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString init(const QString &name)
{
    return line({{"type", "system"}, {"subtype", "init"}, {"cwd", "/w"}, {"session_id", "sess-" + name},
                 {"tools", QJsonArray{"Edit"}}, {"model", "opus"}});
}

const QString kTrunkDone = QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"Done."})");

QJsonObject editInput(const QString &file, const QString &text)
{
    return {{"file_path", file}, {"old_string", ""}, {"new_string", text}};
}

// The agent announces an Edit of the file and asks the approval server for it, as the tool does.
QStringList editCall(const QString &label, const QString &file, const QString &text)
{
    const QJsonObject input = editInput(file, text);
    const QJsonObject use{{"type", "tool_use"}, {"id", "toolu_" + label}, {"name", "Edit"}, {"input", input}};
    return {line({{"type", "assistant"}, {"message", QJsonObject{{"id", "msg-" + label}, {"content", QJsonArray{use}}}}}),
            QStringLiteral("approve %1 Edit %2").arg(label, QString::fromUtf8(QJsonDocument(input).toJson(QJsonDocument::Compact)))};
}

QString reply(const QString &label, const QString &text)
{
    const QJsonObject block{{"type", "text"}, {"text", text}};
    return line({{"type", "assistant"}, {"message", QJsonObject{{"id", "msg-reply-" + label}, {"content", QJsonArray{block}}}}});
}

QString toolResult(const QString &label)
{
    const QJsonObject result{{"type", "tool_result"}, {"tool_use_id", "toolu_" + label}, {"content", "ok"}};
    return line({{"type", "user"}, {"message", QJsonObject{{"content", QJsonArray{result}}}}});
}

// One agent that edits one file: the call, then what it writes, then the tool's result.
QStringList editing(const QString &label, const QString &file, const QString &text, const QStringList &between = {})
{
    return QStringList{QStringLiteral("read"), init(label)} + editCall(label, file, text) + between
           + QStringList{QStringLiteral("append ") + file + u' ' + text, toolResult(label),
                         reply(label, QStringLiteral("Added ") + text + u'.'), kTrunkDone};
}

const QString kUserEdit = QStringLiteral("hello\nmine, not saved yet\n");

// Where the image's claude reads the path of the scenario it plays: in the Control folder,
// which the shared container mounts.
QString scenarioPointer()
{
    return ControlFolder::path() + QStringLiteral("/.scenario");
}

// The application over the test's home: a Control project "web-<n>" cloned from the fixture's
// origin, its trunk on, with an unsaved edit of the user's in its root. Its chats' agents run in
// the container service's shared container; the scenarios and signal files lie in the Control
// folder, where the agents see them.
struct TrunkApp
{
    GitFixture &git;
    SettingsStore settings;
    std::unique_ptr<AppGraph> graph;
    AppStore *store = nullptr;
    Project project = git.project(QString());
    QString root;
    QString trunk;
    QString shared;
    std::list<FakeClaudeScenario> scenarios;

    TrunkApp(GitFixture &fixture, int serial, std::chrono::milliseconds autoIntegrate, bool trunkOn = true)
        : git(fixture)
    {
        const QString name = QStringLiteral("web-%1").arg(serial);
        root = ControlFolder::path() + u'/' + name;
        shared = ControlFolder::path() + QStringLiteral("/signals-%1").arg(serial);
        QVERIFY(QDir().mkpath(shared));
        git.git({QStringLiteral("clone"), QStringLiteral("-q"), git.origin(), root}, git.path(QString()));

        QVERIFY(settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
        QVERIFY(built);
        graph = std::move(built).value();
        store = graph->store.get();
        store->setTovrixKeepWarmInterval(std::chrono::milliseconds(20));
        store->setTovrixAutoIntegrateDelay(autoIntegrate);
        store->activateConflictArbitration();
        await(store->loadProjects());
        await(store->loadSessions());
        const std::optional<Project> added = await(store->addProject(name, root, GitRef("main")));
        QVERIFY2(added, qPrintable(store->lastErrorText()));
        project = *added;
        if (trunkOn) {
            ProjectTovrix tovrix;
            tovrix.enabled = true;
            tovrix.keepWarmIdleSeconds = 0;
            project.tovrix = tovrix;
            await(store->updateProject(project));
        }
        trunk = project.resolvedTrunkPath();
        git.write(root, QStringLiteral("README"), kUserEdit.toUtf8());
    }
    [[nodiscard]] QString signal(const QString &name) const { return shared + u'/' + name; }
    ~TrunkApp()
    {
        if (graph)
            graph->stopRunsAtQuit();
    }

    // A chat whose agent plays the steps; its scenario is the one the process started with.
    std::optional<SessionID> start(const QStringList &steps, const QString &prompt, bool autoShip = false)
    {
        FakeClaudeScenario &scenario = scenarios.emplace_back(shared, steps);
        {
            QFile pointer(scenarioPointer());
            if (!pointer.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return std::nullopt;
            pointer.write(QFile::encodeName(scenario.path()));
        }
        const std::optional<SessionID> id =
            await(store->startChat(project, prompt, std::nullopt, std::nullopt, std::nullopt, true, true, autoShip, {}));
        if (!id)
            return std::nullopt;
        // The agents write nothing of the Control folder but their checkouts: they record at home.
        scenario.setRecordPath(store->controller(*id)->claudeHomePath() + QStringLiteral("/scenario.record"));
        // The next chat may get another scenario once this agent has read its own.
        if (!QTest::qWaitFor([&] { return !scenario.values(QStringLiteral("cwd")).isEmpty(); }, kTrunkLimitMs))
            return std::nullopt;
        return id;
    }

    [[nodiscard]] QString gitIn(const QString &folder, const QStringList &args) const { return git.git(args, folder).trimmed(); }
    [[nodiscard]] QString rootGit(const QStringList &args) const { return gitIn(root, args); }
    [[nodiscard]] QStringList notes(const SessionID &id) const
    {
        QStringList out;
        for (const AgentEvent &event : store->controller(id)->transcriptSoFar()) {
            if (const auto *note = event.kind().as<NoteEvent>())
                out << note->text;
        }
        return out;
    }
    [[nodiscard]] bool idle(const SessionID &id) const
    {
        const std::shared_ptr<SessionController> chat = store->controller(id);
        return chat && !chat->isRunActive() && chat->session().status == SessionStatus::awaitingInput;
    }
    // Which chat each commit on the branch since the clone landed for, oldest first.
    [[nodiscard]] QStringList landedFor(const QString &branch) const
    {
        const QString log = rootGit({QStringLiteral("log"), QStringLiteral("--reverse"),
                                     QStringLiteral("--format=%(trailers:key=Kelvane-Session,valueonly)"),
                                     QStringLiteral("origin/main..") + branch});
        QStringList chats;
        for (const QString &entry : log.split(u'\n', Qt::SkipEmptyParts))
            chats << entry.trimmed();
        return chats;
    }
    // No chat holds a lock, waits for one or is on a cycle.
    [[nodiscard]] QString lockState(const QList<SessionID> &chats) const
    {
        QStringList held;
        const std::shared_ptr<StoreLocks> locks = store->storeLocks();
        for (const SessionID &id : chats) {
            for (const QString &path : locks->manager()->heldPaths(id))
                held << id.rawValue() + u':' + path;
        }
        if (!store->sessionsWaitingForAccess().isEmpty())
            held << QStringLiteral("waiting");
        if (!store->deadlockedSessions().isEmpty())
            held << QStringLiteral("deadlocked");
        return held.join(u' ');
    }
    void checkUserWorkUntouched() const
    {
        QCOMPARE(QString::fromUtf8(GitFixture::read(root + QStringLiteral("/README"))), kUserEdit);
        QCOMPARE(rootGit({QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"), QStringLiteral("HEAD")}),
                 QStringLiteral("main"));
        QCOMPARE(rootGit({QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("--"), QStringLiteral("README")}),
                 QStringLiteral("M README"));
    }
};

} // namespace

class TestTrunkEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void twoChatsEditOneFileInTurn();
    void promotionsReachTheBaseBranch();
    void aShippedChatMergesIntoItsTarget();

private:
    // One home for every case: the image is pulled and unpacked once.
    std::unique_ptr<GitFixture> m_git;
    LoopbackRegistry m_registry;
    int m_projects = 0;
};

void TestTrunkEndToEnd::initTestCase()
{
    if (const QString reason = runcSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    if (const QString reason = agentImageSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    m_git = std::make_unique<GitFixture>();
    m_git->makeRepository();
    const QString registryFolder = m_git->path(QStringLiteral("registry"));
    QVERIFY(QDir().mkpath(registryFolder));
    const QString problem = m_registry.start(registryFolder);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // `claude` exists only in the image: a run on this computer would fail to start it.
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage(QStringLiteral("kelvane/sandbox"), QStringLiteral("v1"),
                              fakeClaudeImage(scenarioPointer(), true)),
             QString());
    m_git->env().setVariable("KELVANE_SANDBOX_IMAGE", (m_registry.host() + QStringLiteral("/kelvane/sandbox:v1")).toUtf8());
}

void TestTrunkEndToEnd::cleanupTestCase()
{
    if (!m_git)
        return;
    killAllContainers(ContainerEngine::defaultRuntimeFolder() + QStringLiteral("/state"));
    unmountBelow(m_git->env().root());
    m_registry.stop();
}

// A holds the lock on notes.md while B asks for it: B waits, A's line lands under A's name, then
// B's edit is let through and lands under B's. Once both are done the trunk is integrated into
// main by itself, and nothing of the locks is left.
void TestTrunkEndToEnd::twoChatsEditOneFileInTurn()
{
    TrunkApp app(*m_git, ++m_projects, std::chrono::milliseconds(20));
    const QString notes = app.trunk + QStringLiteral("/notes.md");
    const QString aHolds = app.signal(QStringLiteral("a-holds"));
    const QString goA = app.signal(QStringLiteral("go-a"));

    const std::optional<SessionID> a = app.start(
        editing(QStringLiteral("A"), notes, QStringLiteral("A"),
                {QStringLiteral("touch $HOME/a-holds"), QStringLiteral("wait-for %1 %2").arg(goA).arg(kSignalMs)}),
        QStringLiteral("add A to the notes"));
    QVERIFY2(a, qPrintable(app.store->lastErrorText()));
    // A's signal is passed on to B here: no agent writes where another reads.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(app.store->controller(*a)->claudeHomePath() + QStringLiteral("/a-holds")), kTrunkLimitMs);
    {
        QFile holds(aHolds);
        QVERIFY(holds.open(QIODevice::WriteOnly));
    }
    QCOMPARE(app.store->controller(*a)->session().worktreePath, std::optional(app.trunk));
    const std::optional<SessionID> b = app.start(
        QStringList{QStringLiteral("wait-for %1 %2").arg(aHolds).arg(kSignalMs)} + editing(QStringLiteral("B"), notes, QStringLiteral("B")),
        QStringLiteral("add B to the notes"));
    QVERIFY2(b, qPrintable(app.store->lastErrorText()));
    FakeClaudeScenario &recordA = app.scenarios.front();
    FakeClaudeScenario &recordB = app.scenarios.back();

    // B waits for A's lock, and says so in its chat.
    const QString waitingNote = QStringLiteral("Waiting for a lock on notes.md\u2026");
    QTRY_VERIFY_WITH_TIMEOUT(app.store->sessionsWaitingForAccess().contains(*b) && app.notes(*b).contains(waitingNote), kTrunkLimitMs);
    QCOMPARE(app.store->storeLocks()->manager()->heldPaths(*a), QStringList{QStringLiteral("notes.md")});
    QVERIFY(!recordB.reply(QStringLiteral("B")));
    QVERIFY(app.landedFor(QStringLiteral("kelvane/trunk")).isEmpty());

    QFile signal(goA);
    QVERIFY(signal.open(QIODevice::WriteOnly));
    signal.close();

    // B's edit was allowed only once A's had landed: A's commit holds A's line alone.
    QTRY_VERIFY_WITH_TIMEOUT(app.landedFor(QStringLiteral("kelvane/trunk")).size() == 2, kTrunkLimitMs);
    QCOMPARE(app.landedFor(QStringLiteral("kelvane/trunk")), (QStringList{a->rawValue(), b->rawValue()}));
    QCOMPARE(app.rootGit({QStringLiteral("show"), QStringLiteral("kelvane/trunk~1:notes.md")}), QStringLiteral("A"));
    QCOMPARE(app.rootGit({QStringLiteral("show"), QStringLiteral("kelvane/trunk:notes.md")}), QStringLiteral("A\nB"));
    QCOMPARE(recordA.reply(QStringLiteral("A")).value_or(QStringLiteral("(none)")),
             QStringLiteral(R"({"behavior":"allow","updatedInput":{"file_path":"%1","new_string":"A","old_string":""}})").arg(notes));
    QCOMPARE(recordB.reply(QStringLiteral("B")).value_or(QStringLiteral("(none)")),
             QStringLiteral(R"({"behavior":"allow","updatedInput":{"file_path":"%1","new_string":"B","old_string":""}})").arg(notes));
    QVERIFY(recordA.values(QStringLiteral("wait-timeout")).isEmpty());
    QVERIFY(recordB.values(QStringLiteral("wait-timeout")).isEmpty());

    // Both runs end; the trunk reaches main by itself, the user's edit stays where it was.
    QTRY_VERIFY_WITH_TIMEOUT(app.idle(*a) && app.idle(*b), kTrunkLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!app.store->tovrixHasPendingIntegration(app.project.id()), kTrunkLimitMs);
    QCOMPARE(app.rootGit({QStringLiteral("show"), QStringLiteral("main:notes.md")}), QStringLiteral("A\nB"));
    QVERIFY(app.rootGit({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%B"), QStringLiteral("main")})
                .contains(QStringLiteral("Kelvane-Promote: 1")));
    app.checkUserWorkUntouched();
    QTRY_COMPARE_WITH_TIMEOUT(app.lockState({*a, *b}), QString(), kTrunkLimitMs);
    QCOMPARE(app.store->storeLocks()->lockQueueSnapshot().files.size(), 0);
    QCOMPARE(app.store->lastErrorText(), QString());
}

// Nothing is integrated by itself here: one chat's work goes to main alone, then the rest of
// the trunk; the root's checkout and the user's edit are left as they were.
void TestTrunkEndToEnd::promotionsReachTheBaseBranch()
{
    TrunkApp app(*m_git, ++m_projects, std::chrono::hours(1));
    const std::optional<SessionID> a =
        app.start(editing(QStringLiteral("A"), app.trunk + QStringLiteral("/a.md"), QStringLiteral("from A")), QStringLiteral("write a"));
    QVERIFY2(a, qPrintable(app.store->lastErrorText()));
    QTRY_VERIFY_WITH_TIMEOUT(app.idle(*a), kTrunkLimitMs);
    const std::optional<SessionID> b =
        app.start(editing(QStringLiteral("B"), app.trunk + QStringLiteral("/b.md"), QStringLiteral("from B")), QStringLiteral("write b"));
    QVERIFY2(b, qPrintable(app.store->lastErrorText()));
    QTRY_VERIFY_WITH_TIMEOUT(app.idle(*b), kTrunkLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(app.landedFor(QStringLiteral("kelvane/trunk")), (QStringList{a->rawValue(), b->rawValue()}), kTrunkLimitMs);
    QVERIFY(app.store->tovrixHasPendingIntegration(app.project.id()));
    // Run end let go of every path: nothing is kept warm with an idle time of nothing.
    QTRY_COMPARE_WITH_TIMEOUT(app.lockState({*a, *b}), QString(), kTrunkLimitMs);

    QVERIFY(await(app.store->promoteTovrixSession(*a)));
    QCOMPARE(app.rootGit({QStringLiteral("show"), QStringLiteral("main:a.md")}), QStringLiteral("from A"));
    QVERIFY(!app.git.gitResult({QStringLiteral("cat-file"), QStringLiteral("-e"), QStringLiteral("main:b.md")}, app.root).ok());
    QVERIFY(app.rootGit({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%B"), QStringLiteral("main")})
                .contains(QStringLiteral("Kelvane-Session: ") + a->rawValue()));
    app.checkUserWorkUntouched();

    QVERIFY(await(app.store->promoteTovrixTrunk(app.project.id())));
    QCOMPARE(app.rootGit({QStringLiteral("show"), QStringLiteral("main:a.md")}), QStringLiteral("from A"));
    QCOMPARE(app.rootGit({QStringLiteral("show"), QStringLiteral("main:b.md")}), QStringLiteral("from B"));
    QVERIFY(!app.store->tovrixHasPendingIntegration(app.project.id()));
    app.checkUserWorkUntouched();
    QCOMPARE(app.store->lastError(), std::nullopt);

    // A second promotion has nothing to bring and says so.
    QVERIFY(!await(app.store->promoteTovrixTrunk(app.project.id())));
    QVERIFY(app.store->lastError().has_value());
}

// A Control chat in a worktree of its own with autoship: at the end of its turn it is queued,
// merged into main and marked so, and the user's checkout keeps its edit.
void TestTrunkEndToEnd::aShippedChatMergesIntoItsTarget()
{
    TrunkApp app(*m_git, ++m_projects, std::chrono::hours(1), false);
    const std::optional<SessionID> id = app.start(
        {QStringLiteral("read"), init(QStringLiteral("S")), QStringLiteral("append shipped.md from the chat"),
         reply(QStringLiteral("S"), QStringLiteral("Wrote shipped.md.")), kTrunkDone},
        QStringLiteral("ship it"), true);
    QVERIFY2(id, qPrintable(app.store->lastErrorText()));
    const Session chat = app.store->controller(*id)->session();
    QVERIFY(chat.autoShip);
    QVERIFY(chat.worktreePath && *chat.worktreePath != app.root);

    const auto shipStatus = [&] {
        const QHash<SessionID, ShipStatus> statuses = app.store->shipStatuses();
        const auto status = statuses.constFind(*id);
        return status != statuses.cend() ? status->textForm() : QStringLiteral("none");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(shipStatus().startsWith(QStringLiteral("merged")),
                              qPrintable(shipStatus() + u' ' + app.store->lastErrorText()), kTrunkLimitMs);
    QCOMPARE(app.rootGit({QStringLiteral("show"), QStringLiteral("main:shipped.md")}), QStringLiteral("from the chat"));
    app.checkUserWorkUntouched();
    QCOMPARE(app.store->lastErrorText(), QString());
}

QTEST_MAIN(TestTrunkEndToEnd)
#include "tst_trunkendtoend.moc"
