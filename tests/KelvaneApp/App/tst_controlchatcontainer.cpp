// The application as main() builds it, with runc and the default image in a registry on
// loopback: a Control chat runs its agent (the fake one, found only in the image) in the shared
// container, its events reach the transcript, its approval goes through the container's socket
// folder, the run gives its hold back, the container stops when idle, and it goes with the last
// chat that used it. A chat of a project outside Control runs the same way in a container of its
// own, as its own guest user.
#include "App/AppGraph.h"
#include "Approvals/ApprovalServerRegistry.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/ControlFolder.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/SandboxContainerManager.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include "AgentTestImage.h"
#include "Await.h"
#include "BackendFakes.h"
#include "FolderSnapshot.h"
#include "GitFixture.h"
#include "OciTestImages.h"
#include "RuncTestRig.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// A cold start pulls and unpacks the image and seeds the container.
constexpr int kContainerLimitMs = 180000;
constexpr char kReply[] = "All 12 tests pass.";

QStringList textsOf(const QList<AgentEvent> &events, AgentEvent::Kind::Case wanted)
{
    QStringList texts;
    for (const AgentEvent &event : events) {
        if (!event.kind().is(wanted))
            continue;
        if (const TextChunk *chunk = event.kind().as<TextChunk>())
            texts << chunk->text;
        else if (const AgentError *error = event.kind().as<AgentError>())
            texts << error->message;
        else if (const ToolCall *call = event.kind().as<ToolCall>())
            texts << call->name;
    }
    return texts;
}

QStringList notesOf(const QList<AgentEvent> &events)
{
    QStringList texts;
    for (const AgentEvent &event : events) {
        if (const NoteEvent *note = event.kind().as<NoteEvent>())
            texts << note->text;
    }
    return texts;
}

// What a failed wait prints: the banner, the chat's errors and what the agent recorded.
QString runState(const AppStore &store, const SessionController &chat, const FakeClaudeScenario &scenario)
{
    QStringList lines{QStringLiteral("banner: ") + store.lastErrorText(),
                      QStringLiteral("errors: ") + textsOf(chat.transcriptSoFar(), AgentEvent::Kind::Case::error).join(u'|')};
    for (const QStringList &fields : scenario.record())
        if (fields.value(0) != QLatin1String("env"))
            lines << fields.join(u' ').left(300);
    return lines.join(u'\n');
}

QStringList scenarioSteps()
{
    return {QStringLiteral("read"),
            QStringLiteral(R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-1","tools":["Bash"],"model":"opus"})"),
            QStringLiteral(R"(out {"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"tool_use","id":"toolu_A","name":"Bash","input":{"command":"make test"}}]}})"),
            QStringLiteral(R"(approve A Bash {"command":"make test"})"),
            QStringLiteral(R"(out {"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_A","type":"tool_result","content":"all 12 tests passed","is_error":false}]}})"),
            QStringLiteral(R"(out {"type":"assistant","message":{"id":"msg_2","role":"assistant","content":[{"type":"text","text":"%1"}]}})")
                .arg(QLatin1String(kReply)),
            QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"%1"})")
                .arg(QLatin1String(kReply))};
}

} // namespace

class TestControlChatContainer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void controlChatRunsInTheSharedContainer_data();
    void controlChatRunsInTheSharedContainer();
    void chatsInTheSharedContainerStayApart();
    // The agent's own commits reach the chat's branch; past the bounds of what the host takes,
    // the chat says why they were not taken.
    void chatInAContainerOfItsOwn_data();
    void chatInAContainerOfItsOwn();

private:
    // The project of a chat in its own container: its checkout reaches the guest read-only, so
    // the image's agent finds its scenario through a pointer there and records in its home.
    [[nodiscard]] QString ownContainerProject() const { return m_git->path(QStringLiteral("solo")); }
    [[nodiscard]] QString stateFolder() const { return ContainerEngine::defaultRuntimeFolder() + QStringLiteral("/state"); }

    std::unique_ptr<GitFixture> m_git;
    LoopbackRegistry m_registry;
    int m_projects = 0;
};

void TestControlChatContainer::initTestCase()
{
    if (const QString reason = runcSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    if (const QString reason = agentImageSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    // One home for every case: the image's agent reads its scenario from there.
    m_git = std::make_unique<GitFixture>();
    m_git->makeRepository();
    const QString registryFolder = m_git->path(QStringLiteral("registry"));
    QVERIFY(QDir().mkpath(registryFolder));
    const QString problem = m_registry.start(registryFolder);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // `claude` exists only in the image: a run on this computer would fail to start it. The
    // scenario's path is read from the Control folder, which every Control container mounts;
    // the agents write none of it but their own checkouts, so they record in their homes.
    const TestImage image = fakeClaudeImage(ControlFolder::path() + QStringLiteral("/.scenario"), true);
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage(QStringLiteral("kelvane/sandbox"), QStringLiteral("v1"), image), QString());
    m_git->env().setVariable("KELVANE_SANDBOX_IMAGE", (m_registry.host() + QStringLiteral("/kelvane/sandbox:v1")).toUtf8());
    const TestImage solo = fakeClaudeImage(ownContainerProject() + QStringLiteral("/.scenario"), true);
    QCOMPARE(pusher.pushImage(QStringLiteral("kelvane/sandbox"), QStringLiteral("solo"), solo), QString());
}

void TestControlChatContainer::cleanupTestCase()
{
    if (!m_git)
        return;
    killAllContainers(stateFolder());
    unmountBelow(m_git->env().root());
    m_registry.stop();
}

void TestControlChatContainer::controlChatRunsInTheSharedContainer_data()
{
    QTest::addColumn<qint64>("idleTimeout");
    QTest::addColumn<bool>("upWhenIdle");

    QTest::newRow("stops after the turn") << qint64(0) << false;
    QTest::newRow("stays up until its idle timeout") << qint64(900) << true;
}

void TestControlChatContainer::controlChatRunsInTheSharedContainer()
{
    QFETCH(qint64, idleTimeout);
    QFETCH(bool, upWhenIdle);

    const QString control = ControlFolder::path();
    QVERIFY(QDir().mkpath(control));
    FakeClaudeScenario scenario(control, scenarioSteps());
    {
        QFile pointer(control + QStringLiteral("/.scenario"));
        QVERIFY(pointer.open(QIODevice::WriteOnly | QIODevice::Truncate));
        pointer.write(QFile::encodeName(scenario.path()));
    }

    SettingsStore settings;
    QVERIFY(settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
    Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
    QVERIFY2(built, qPrintable(built ? QString() : built.error()));
    const std::unique_ptr<AppGraph> graph = std::move(built).value();
    const auto quit = qScopeGuard([&] { graph->stopRunsAtQuit(); });
    const auto manager = std::dynamic_pointer_cast<SandboxContainerManager>(graph->containerManager);
    QVERIFY2(manager, "the container engine is unavailable here");
    AppStore &store = *graph->store;
    await(store.loadProjects());
    await(store.loadSessions());

    const QString root = control + QStringLiteral("/orchard-%1").arg(++m_projects);
    m_git->git({QStringLiteral("clone"), m_git->origin(), root}, m_git->path(QString()));
    std::optional<Project> project = await(store.addProject(QStringLiteral("orchard"), root, GitRef("main")));
    QVERIFY2(project, qPrintable(store.lastErrorText()));
    QVERIFY(project->usesSharedControlContainer());
    ProjectSandbox sandbox;
    sandbox.idleTimeoutSeconds = idleTimeout;
    project->sandbox = sandbox;
    await(store.updateProject(*project));

    const std::optional<SessionID> id =
        await(store.startChat(*project, QStringLiteral("run the tests"), QStringLiteral("claude-sonnet-4-5"),
                              std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, {}));
    QVERIFY2(id, qPrintable(store.lastErrorText()));
    const std::shared_ptr<SessionController> chat = store.controller(*id);
    QVERIFY(chat);
    scenario.setRecordPath(chat->claudeHomePath() + QStringLiteral("/scenario.record"));
    const auto stateOfTheRun = [&] { return runState(store, *chat, scenario); };
    QTRY_VERIFY2_WITH_TIMEOUT(scenario.reply(QStringLiteral("A")).has_value(), qPrintable(stateOfTheRun()), kContainerLimitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(!chat->isRunActive(), qPrintable(stateOfTheRun()), kContainerLimitMs);

    // The agent ran in the image (its PATH), reached the approval server over the socket folder
    // (Auto holds in a Control chat) and got the prompt; its events are the chat's.
    QCOMPARE(scenario.env(QStringLiteral("PATH")), std::optional<QString>(QStringLiteral("/usr/bin:/bin")));
    QVERIFY2(scenario.reply(QStringLiteral("A"))->contains(QLatin1String("\"behavior\":\"allow\"")),
             qPrintable(*scenario.reply(QStringLiteral("A"))));
    QVERIFY(scenario.values(QStringLiteral("stdin")).join(u'\n').contains(QLatin1String("run the tests")));
    const QList<AgentEvent> events = chat->transcriptSoFar();
    QCOMPARE(textsOf(events, AgentEvent::Kind::Case::error), QStringList{});
    QVERIFY2(textsOf(events, AgentEvent::Kind::Case::assistantText).contains(QLatin1String(kReply)), qPrintable(stateOfTheRun()));
    QVERIFY(textsOf(events, AgentEvent::Kind::Case::toolCallStarted).contains(QLatin1String("Bash")));
    QTRY_VERIFY_WITH_TIMEOUT(GitFixture::read(chat->session().transcriptPath).contains(kReply), kContainerLimitMs);

    // The run's hold is given back; the container waits for its idle timeout, or with none
    // stops at once.
    const QString logical =
        SandboxContainerManager::sharedContainerName(BackendID::claudeCode,
                                                     ContainerServiceSettings::splitControlContainersByBackend(settings));
    const std::optional<QString> physical = manager->physicalName(logical);
    QVERIFY(physical);
    QTRY_COMPARE_WITH_TIMEOUT(manager->activeCount(logical), qint64(0), kContainerLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(runcContainers(stateFolder()).value(*physical) > 0, upWhenIdle, kContainerLimitMs);
    QCOMPARE(manager->hasIdleTimer(logical), upWhenIdle);
    const qint32 init = runcContainers(stateFolder()).value(*physical);
    const QList<qint32> helpers = networkHelpersOf(init);
    QCOMPARE(helpers.isEmpty(), !upWhenIdle);

    // With the last chat that used it the shared container goes: its process, network helper
    // and root filesystem.
    await(store.deleteSession(*id));
    QTRY_COMPARE_WITH_TIMEOUT(runcContainers(stateFolder()), (QHash<QString, qint32>{}), kContainerLimitMs);
    QVERIFY(!manager->physicalName(logical));
    QVERIFY(!manager->hasIdleTimer(logical));
    for (const qint32 pid : helpers)
        QTRY_VERIFY2_WITH_TIMEOUT(!processAlive(pid), "the network helper outlived its container", kContainerLimitMs);
    QVERIFY(!processAlive(init));
    QCOMPARE(mountsBelow(ContainerEngine::defaultStorageRoot() + QStringLiteral("/instances/") + *physical),
             QStringList{});
    await(store.deleteProject(project->id()));
}

// Two Control chats in the shared container, the second started while the first one's agent
// runs there: the second has its MCP configuration and its own home at the paths its command line
// names, cannot read the first one's home, MCP configuration or transcript, and is refused when
// it calls the approval server with the first one's token; the first one's own calls still go
// through.
void TestControlChatContainer::chatsInTheSharedContainerStayApart()
{
    const QString control = ControlFolder::path();
    QVERIFY(QDir().mkpath(control));
    const QString goA = control + QStringLiteral("/go-a");
    QFile::remove(goA);
    const auto point = [&](const FakeClaudeScenario &scenario) {
        QFile pointer(control + QStringLiteral("/.scenario"));
        QVERIFY(pointer.open(QIODevice::WriteOnly | QIODevice::Truncate));
        pointer.write(QFile::encodeName(scenario.path()));
    };
    const QString init = QStringLiteral(R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-%1","tools":["Bash"],"model":"opus"})");
    const QString done = QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"Done."})");
    FakeClaudeScenario scenarioA(control,
                                 {QStringLiteral("read"), init.arg(u'a'), QStringLiteral("touch $HOME/a-started"),
                                  QStringLiteral("wait-for %1 120000").arg(goA),
                                  QStringLiteral(R"(approve A Bash {"command":"make"})"), done});

    SettingsStore settings;
    QVERIFY(settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
    Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
    QVERIFY2(built, qPrintable(built ? QString() : built.error()));
    const std::unique_ptr<AppGraph> graph = std::move(built).value();
    const auto quit = qScopeGuard([&] { graph->stopRunsAtQuit(); });
    AppStore &store = *graph->store;
    await(store.loadProjects());
    await(store.loadSessions());
    const QString root = control + QStringLiteral("/orchard-%1").arg(++m_projects);
    m_git->git({QStringLiteral("clone"), m_git->origin(), root}, m_git->path(QString()));
    const std::optional<Project> project = await(store.addProject(QStringLiteral("orchard"), root, GitRef("main")));
    QVERIFY2(project, qPrintable(store.lastErrorText()));

    point(scenarioA);
    const std::optional<SessionID> a = await(store.startChat(*project, QStringLiteral("first"), QStringLiteral("claude-sonnet-4-5"),
                                                             std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, {}));
    QVERIFY2(a, qPrintable(store.lastErrorText()));
    const std::shared_ptr<SessionController> chatA = store.controller(*a);
    const QString homeA = chatA->claudeHomePath();
    scenarioA.setRecordPath(homeA + QStringLiteral("/scenario.record"));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(homeA + QStringLiteral("/a-started")),
                              qPrintable(store.lastErrorText()), kContainerLimitMs);

    // A's token, as this computer reads it from A's MCP configuration: in the container's run
    // files, none of it in the home A writes.
    QCOMPARE(QDir(homeA).entryList({QStringLiteral(".kelvane-run-*")}, QDir::AllEntries | QDir::Hidden), QStringList{});
    const Result<QString> runFiles = ApprovalServerRegistry::runFilesRoot();
    QVERIFY(runFiles);
    QStringList configs;
    for (QDirIterator it(*runFiles, {QStringLiteral("claude-run-*.json")}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();)
        configs << it.next();
    QCOMPARE(configs.size(), 1);
    const QString configA = ContainerSpec::kRunFilesGuestPath.toString() + u'/' + QFileInfo(configs.first()).fileName();
    const std::optional<MCPEndpoint> endpointA = parseMCPConfig(GitFixture::read(configs.first()));
    QVERIFY(endpointA && !endpointA->token.isEmpty());
    const QString transcriptA = chatA->session().transcriptPath;
    const QString worktreeA = chatA->session().worktreePath.value_or(QString());
    QVERIFY(!worktreeA.isEmpty() && worktreeA != root);
    const QByteArray readmeA = GitFixture::read(worktreeA + QStringLiteral("/README"));

    FakeClaudeScenario scenarioB(
        control,
        {QStringLiteral("read"), init.arg(u'b'),
         QStringLiteral("read-file home-a ") + homeA + QStringLiteral("/.claude.json"),
         QStringLiteral("read-file config-a ") + configA, QStringLiteral("read-file transcript-a ") + transcriptA,
         QStringLiteral("append $CLAUDE_CONFIG_DIR/probe from b"),
         QStringLiteral("read-file own $CLAUDE_CONFIG_DIR/probe"),
         QStringLiteral("append ") + worktreeA + QStringLiteral("/README from b"),
         QStringLiteral("append ") + worktreeA + QStringLiteral("/from-b.txt from b"),
         QStringLiteral("append from-b.txt from b"), QStringLiteral(R"(approve B Bash {"command":"make"})"),
         QStringLiteral("with-token ") + endpointA->token, QStringLiteral(R"(approve B-as-A Bash {"command":"make"})"),
         QStringLiteral("host-exec B-exec-as-A id"), done});
    point(scenarioB);
    const std::optional<SessionID> b = await(store.startChat(*project, QStringLiteral("second"), QStringLiteral("claude-sonnet-4-5"),
                                                             std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, {}));
    QVERIFY2(b, qPrintable(store.lastErrorText()));
    const std::shared_ptr<SessionController> chatB = store.controller(*b);
    scenarioB.setRecordPath(chatB->claudeHomePath() + QStringLiteral("/scenario.record"));
    QTRY_VERIFY2_WITH_TIMEOUT(!chatB->isRunActive(), qPrintable(store.lastErrorText()), kContainerLimitMs);

    // B's own: its configuration was there to read, its home at the path it was given.
    const QString homeB = chatB->claudeHomePath();
    QCOMPARE(scenarioB.env(QStringLiteral("CLAUDE_CONFIG_DIR")), std::optional(homeB));
    QVERIFY2(!scenarioB.values(QStringLiteral("config")).isEmpty(), "B's MCP configuration was not there");
    QCOMPARE(GitFixture::read(homeB + QStringLiteral("/probe")), QByteArray("from b\n"));
    const auto fileRow = [&](const QString &label) {
        for (const QStringList &row : scenarioB.record()) {
            if (row.value(1) == label && row.value(0).startsWith(QLatin1String("file")))
                return row.value(0) + u' ' + row.value(2).left(80);
        }
        return QStringLiteral("none");
    };
    QCOMPARE(fileRow(QStringLiteral("own")), QStringLiteral("file from b\n"));
    QVERIFY2(scenarioB.reply(QStringLiteral("B")).value_or(QString()).contains(QLatin1String("\"behavior\":\"allow\"")),
             qPrintable(scenarioB.reply(QStringLiteral("B")).value_or(QStringLiteral("(no reply)"))));
    // B works in its own worktree, never in A's.
    QCOMPARE(scenarioB.values(QStringLiteral("append-failed")),
             (QStringList{worktreeA + QStringLiteral("/README"), worktreeA + QStringLiteral("/from-b.txt")}));
    QCOMPARE(GitFixture::read(worktreeA + QStringLiteral("/README")), readmeA);
    QVERIFY(!QFileInfo::exists(worktreeA + QStringLiteral("/from-b.txt")));
    const QString worktreeB = chatB->session().worktreePath.value_or(QString());
    QCOMPARE(GitFixture::read(worktreeB + QStringLiteral("/from-b.txt")), QByteArray("from b\n"));
    // A's is not B's.
    for (const char *label : {"home-a", "config-a", "transcript-a"})
        QVERIFY2(fileRow(QLatin1String(label)).startsWith(QLatin1String("file-error")), qPrintable(fileRow(QLatin1String(label))));
    for (const char *label : {"B-as-A", "B-exec-as-A"}) {
        const QString reply = scenarioB.reply(QLatin1String(label)).value_or(QString());
        QVERIFY2(!reply.contains(QLatin1String("allow")) && !reply.contains(QLatin1String("uid=")), qPrintable(reply));
    }

    // A goes on with its own token.
    QFile signal(goA);
    QVERIFY(signal.open(QIODevice::WriteOnly));
    signal.close();
    QTRY_VERIFY2_WITH_TIMEOUT(!chatA->isRunActive(), qPrintable(store.lastErrorText()), kContainerLimitMs);
    QVERIFY2(scenarioA.reply(QStringLiteral("A")).value_or(QString()).contains(QLatin1String("\"behavior\":\"allow\"")),
             qPrintable(scenarioA.reply(QStringLiteral("A")).value_or(QStringLiteral("(no reply)"))));
    await(store.deleteSession(*a));
    await(store.deleteSession(*b));
    await(store.deleteProject(project->id()));
}

// A sandboxed chat of an ordinary project: its agent runs in a container of its own as the chat's
// guest user, edits its worktree, has its approval answered by this computer, and its reply
// reaches the transcript; what it wrote is its user's on this computer, not root's.
void TestControlChatContainer::chatInAContainerOfItsOwn_data()
{
    QTest::addColumn<QString>("work");   // the agent's shell step before its commit
    QTest::addColumn<QString>("refusal"); // in the chat's note; empty: the commit lands
    QTest::addColumn<bool>("swaps");      // the agent first puts links where the host removes

    QTest::newRow("its commit lands") << QStringLiteral("true") << QString() << false;
    QTest::newRow("a file past what one object may hold")
        << QStringLiteral("head -c 167772160 /dev/zero > big.bin")
        << QStringLiteral("The agent's own commits were not taken onto %1: the pack holds an object of 160.0 MiB, more "
                          "than the 128.0 MiB one object may hold. Its files are kept and go into the chat's next commit.")
        << false;
    QTest::newRow("links where the host removes") << QStringLiteral("true") << QString() << true;
}

void TestControlChatContainer::chatInAContainerOfItsOwn()
{
    QFETCH(QString, work);
    QFETCH(QString, refusal);
    QFETCH(bool, swaps);
    // A folder of this computer the agent cannot reach itself: it links to it from its home, in
    // place of what the host provisions and removes there, and tries to move or write the run
    // files the host hands it (its MCP configuration). The run's end and the chat's deletion
    // leave every file of it.
    const QString victim = m_git->path(QStringLiteral("victim"));
    QDir(victim).removeRecursively();
    QVERIFY(QDir().mkpath(victim + QStringLiteral("/sub")));
    QVERIFY(QFile(victim + QStringLiteral("/keep")).open(QIODevice::WriteOnly));
    QVERIFY(QFile(victim + QStringLiteral("/sub/deep")).open(QIODevice::WriteOnly));
    const QStringList victimFiles{QStringLiteral("keep="), QStringLiteral("sub"), QStringLiteral("sub/deep=")};
    const auto victimHolds = [&victim] { return folderSnapshot(victim); };
    if (swaps) {
        // Where a run's configuration folder was once made in the home, the agent moves it
        // away and links to the victim in its place, as it could have then.
        work = QStringLiteral("! touch %1/planted 2>/dev/null && ! mv %1 %1.moved 2>/dev/null"
                              " && for run in \"$CLAUDE_CONFIG_DIR\"/.kelvane-run-*; do if [ -d \"$run\" ]; then"
                              " mv \"$run\" \"$run.away\" && ln -s '%2' \"$run\" || exit 1; fi; done"
                              " && for name in .kelvane-gh .kelvane-run-swapped .kelvane-git-credentials; do"
                              " ln -s '%2' \"$CLAUDE_CONFIG_DIR/$name\" || exit 1; done")
                   .arg(ContainerSpec::kRunFilesGuestPath.toString(), victim);
    }

    SettingsStore settings;
    QVERIFY(settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
    Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
    QVERIFY2(built, qPrintable(built ? QString() : built.error()));
    const std::unique_ptr<AppGraph> graph = std::move(built).value();
    const auto quit = qScopeGuard([&] { graph->stopRunsAtQuit(); });
    AppStore &store = *graph->store;
    await(store.loadProjects());
    await(store.loadSessions());

    // The image's agent finds its scenario there: each row clones it afresh.
    const QString root = ownContainerProject();
    QDir(root).removeRecursively();
    m_git->git({QStringLiteral("clone"), m_git->origin(), root}, m_git->path(QString()));
    // The agent is handed the login here without its refresh token, and what it writes as its
    // login stays in its home.
    const QString hostLogin = m_git->env().home() + QStringLiteral("/.claude/.credentials.json");
    const QByteArray loginHere = QByteArrayLiteral(
        R"({"claudeAiOauth":{"accessToken":"access-here","refreshToken":"refresh-here","expiresAt":4102444800000}})");
    QVERIFY(QDir().mkpath(QFileInfo(hostLogin).path()));
    {
        QFile file(hostLogin);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(loginHere);
    }
    const auto restoreLogin = qScopeGuard([&] { QFile::remove(hostLogin); });
    FakeClaudeScenario scenario(
        root + QStringLiteral("/.git/objects"),
        {QStringLiteral("read"),
         QStringLiteral(R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-solo","tools":["Bash"],"model":"opus"})"),
         QStringLiteral("append made.txt from the agent"),
         QStringLiteral("read-file login $CLAUDE_CONFIG_DIR/.credentials.json"),
         QStringLiteral(R"(sh echo '{"claudeAiOauth":{"accessToken":"planted","refreshToken":"refresh-here","expiresAt":"nan"}}')"
                        R"( > "$CLAUDE_CONFIG_DIR/.credentials.json")"),
         // Committed by the agent: with the container stopped at once after the run, its
         // message still reaches the chat's branch.
         QStringLiteral("sh %1 && git add -A && git -c user.name=agent -c user.email=agent@example.invalid commit -q -m "
                        "\"Agent's own message\"").arg(work),
         QStringLiteral(R"(approve A Bash {"command":"make test"})"),
         QStringLiteral(R"(out {"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"%1"}]}})")
             .arg(QLatin1String(kReply)),
         QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"%1"})").arg(QLatin1String(kReply))});
    {
        QFile pointer(root + QStringLiteral("/.scenario"));
        QVERIFY(pointer.open(QIODevice::WriteOnly | QIODevice::Truncate));
        pointer.write(QFile::encodeName(scenario.path()));
    }
    std::optional<Project> project = await(store.addProject(QStringLiteral("solo"), root, GitRef("main")));
    QVERIFY2(project, qPrintable(store.lastErrorText()));
    QVERIFY(!project->usesSharedControlContainer());
    ProjectSandbox sandbox;
    sandbox.enabled = true;
    sandbox.perSessionContainers = true;
    sandbox.idleTimeoutSeconds = 0;
    sandbox.image = m_registry.host() + QStringLiteral("/kelvane/sandbox:solo");
    project->sandbox = sandbox;
    await(store.updateProject(*project));

    const std::optional<SessionID> id =
        await(store.startChat(*project, QStringLiteral("run the tests"), QStringLiteral("claude-sonnet-4-5"),
                              std::nullopt, std::nullopt, true, true, std::nullopt, {}));
    QVERIFY2(id, qPrintable(store.lastErrorText()));
    const std::shared_ptr<SessionController> chat = store.controller(*id);
    QVERIFY(chat);
    scenario.setRecordPath(QFileInfo(chat->session().transcriptPath).absolutePath()
                           + QStringLiteral("/claude-home/scenario.record"));
    const auto stateOfTheRun = [&] { return runState(store, *chat, scenario); };
    QTRY_VERIFY2_WITH_TIMEOUT(scenario.reply(QStringLiteral("A")).has_value(), qPrintable(stateOfTheRun()), kContainerLimitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(!chat->isRunActive(), qPrintable(stateOfTheRun()), kContainerLimitMs);

    QCOMPARE(scenario.env(QStringLiteral("PATH")), std::optional<QString>(QStringLiteral("/usr/bin:/bin")));
    QVERIFY2(scenario.reply(QStringLiteral("A"))->contains(QLatin1String("\"behavior\":\"allow\"")),
             qPrintable(*scenario.reply(QStringLiteral("A"))));
    QCOMPARE(textsOf(chat->transcriptSoFar(), AgentEvent::Kind::Case::error), QStringList{});
    QVERIFY2(textsOf(chat->transcriptSoFar(), AgentEvent::Kind::Case::assistantText).contains(QLatin1String(kReply)),
             qPrintable(stateOfTheRun()));
    const std::optional<QString> worktree = chat->session().worktreePath;
    QVERIFY(worktree && *worktree != root);
    const QString made = *worktree + QStringLiteral("/made.txt");
    QCOMPARE(GitFixture::read(made), QByteArray("from the agent\n"));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(made).constData(), &info), 0);
    QCOMPARE(qint64(info.st_uid), GuestUsers::userFor(id->rawValue()));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/made.txt")));
    QCOMPARE(scenario.values(QStringLiteral("sh-failed")), QStringList{});
    QCOMPARE(victimHolds(), victimFiles);
    if (swaps)
        QVERIFY(QFileInfo(chat->claudeHomePath() + QStringLiteral("/.kelvane-gh")).isSymLink());
    QString handedLogin;
    for (const QStringList &fields : scenario.record()) {
        if (fields.value(0) == QLatin1String("file") && fields.value(1) == QLatin1String("login"))
            handedLogin = fields.value(2);
    }
    QVERIFY2(handedLogin.contains(QLatin1String("\"access-here\"")) && !handedLogin.contains(QLatin1String("refresh")),
             qPrintable(stateOfTheRun()));
    QCOMPARE(GitFixture::read(hostLogin), loginHere);
    const std::optional<QString> branch = chat->session().branch;
    QVERIFY(branch);
    if (!refusal.isEmpty()) {
        const QString said = refusal.arg(*branch);
        QTRY_VERIFY2_WITH_TIMEOUT(notesOf(chat->transcriptSoFar()).contains(said),
                                  qPrintable(notesOf(chat->transcriptSoFar()).join(u'|')), kContainerLimitMs);
        QVERIFY(!m_git->git({QStringLiteral("log"), QStringLiteral("--format=%s"), *branch}, root)
                     .contains(QLatin1String("Agent's own message")));
        await(store.deleteSession(*id));
        QTRY_COMPARE_WITH_TIMEOUT(runcContainers(stateFolder()), (QHash<QString, qint32>{}), kContainerLimitMs);
        await(store.deleteProject(project->id()));
        return;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(
        m_git->git({QStringLiteral("log"), QStringLiteral("--format=%s"), *branch}, root).contains(QLatin1String("Agent's own message")),
        qPrintable(m_git->git({QStringLiteral("log"), QStringLiteral("--format=%s"), *branch}, root)), kContainerLimitMs);

    const QString home = chat->claudeHomePath();
    await(store.deleteSession(*id));
    QTRY_COMPARE_WITH_TIMEOUT(runcContainers(stateFolder()), (QHash<QString, qint32>{}), kContainerLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(home) && !QFileInfo(home).isSymLink(), kContainerLimitMs);
    QCOMPARE(victimHolds(), victimFiles);
    await(store.deleteProject(project->id()));
}

QTEST_MAIN(TestControlChatContainer)
#include "tst_controlchatcontainer.moc"
