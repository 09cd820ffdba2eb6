// The application as main() builds it, on a computer where no container engine can run (runc is
// looked for in an empty folder only): a chat
// meant for a container never starts its agent here, it fails with the container error in the
// chat, a Control chat keeps the user's choice of Auto, and the Sandbox tab says why. With the
// service off a Control chat does not run either, and says what it needs.
#include "App/AppGraph.h"
#include "Records/ControlFolder.h"
#include "SettingsWindow/SandboxTabModel.h"
#include "SettingsWindow/SettingsWindowModel.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include "Await.h"
#include "GitFixture.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// An upper limit for each wait, not a delay: the QTRY macros return as soon as their condition
// holds.
constexpr int kRunLimitMs = 30000;
// Compared as a whole with the chat's error, so a change of the application's wording has to be
// made here too.
const QString kUnavailable = QStringLiteral("Container runtime unavailable: runc is not installed (Debian package runc)");
const QString kServiceOff = QStringLiteral(
    "Container runtime unavailable: Kelvane Control needs the container service. Enable it in Settings \u2192 Sandbox.");

// Keeps the order of the transcript and any repeats, so a comparison with a list of one also
// proves that the error was reported once.
QStringList errorsOf(const QList<AgentEvent> &events)
{
    QStringList texts;
    for (const AgentEvent &event : events) {
        if (const AgentError *error = event.kind().as<AgentError>())
            texts << error->message;
    }
    return texts;
}

} // namespace

// One table-driven test covers every case, so chats that must fail and chats that may run go
// through the same set-up.
class TestContainerlessRuns final : public QObject
{
    Q_OBJECT

private slots:
    void chatsMeantForAContainerNeverRunHere_data();
    void chatsMeantForAContainerNeverRunHere();
};

void TestContainerlessRuns::chatsMeantForAContainerNeverRunHere_data()
{
    QTest::addColumn<BackendID>("backend");
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("control");
    QTest::addColumn<std::optional<bool>>("askedAuto");
    QTest::addColumn<QString>("error"); // of the run; empty: its agent runs here

    // With the service on, the missing runtime is the obstacle, so Control chats and sandboxed
    // projects get the same error.
    QTest::newRow("Control chat, Claude") << BackendID::claudeCode << true << true << std::optional<bool>() << kUnavailable;
    QTest::newRow("Control chat, Grok, Auto asked") << BackendID::grok << true << true << std::optional(true) << kUnavailable;
    QTest::newRow("Control chat, Codex") << BackendID::codex << true << true << std::optional<bool>() << kUnavailable;
    QTest::newRow("sandboxed project, Claude") << BackendID::claudeCode << true << false << std::optional<bool>() << kUnavailable;
    QTest::newRow("sandboxed project, Codex") << BackendID::codex << true << false << std::optional<bool>() << kUnavailable;
    // With the service off, the error depends on the project: a Control chat names the setting to
    // enable, while a sandboxed project runs without a container.
    QTest::newRow("service off: Control chat, Claude") << BackendID::claudeCode << false << true << std::optional<bool>()
                                                      << kServiceOff;
    QTest::newRow("service off: Control chat, Grok, Auto asked") << BackendID::grok << false << true << std::optional(true)
                                                                << kServiceOff;
    // The fake agents show they would be seen when they ran.
    QTest::newRow("service off: sandboxed project runs here") << BackendID::claudeCode << false << false
                                                             << std::optional<bool>() << QString();
    QTest::newRow("service off: Grok of a sandboxed project runs here") << BackendID::grok << false << false
                                                                       << std::optional<bool>() << QString();
}

void TestContainerlessRuns::chatsMeantForAContainerNeverRunHere()
{
    QFETCH(BackendID, backend);
    QFETCH(bool, service);
    QFETCH(bool, control);
    QFETCH(std::optional<bool>, askedAuto);
    QFETCH(QString, error);

    GitFixture git;
    git.makeRepository();
    FakeExecutables bin;
    // Each fake tool appends its name to this file, so the file exists exactly when some agent was
    // started on this computer.
    const QString marks = git.path(QStringLiteral("agents-started"));
    for (const QString &tool : {QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("grok")})
        bin.addScript(tool, QStringLiteral("echo %1 >> '%2'\n").arg(tool, marks));

    const QString noRuntime = git.path(QStringLiteral("no-runtime"));
    QVERIFY(QDir().mkpath(noRuntime));
    // Set before the graph is built, so that its search for runc sees the empty folder even on a
    // computer that has runc installed.
    qputenv("KELVANE_RUNC_SEARCH_PATH", QFile::encodeName(noRuntime));
    const auto searchEverywhere = qScopeGuard([] { qunsetenv("KELVANE_RUNC_SEARCH_PATH"); });
    SettingsStore settings;
    // Stored ahead of the build for the same reason: the graph is made from these settings.
    QVERIFY(settings.setBool(QString(SettingsKeys::kServiceEnabled), service));
    Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
    QVERIFY(built);
    // Locals are destroyed in reverse order: the guard declared next stops the runs while the
    // graph still exists, and the search path is restored after the graph is gone.
    const std::unique_ptr<AppGraph> graph = std::move(built).value();
    // As the application does at quit, so no run outlives the settings it reads.
    const auto quit = qScopeGuard([&] { graph->stopRunsAtQuit(); });
    AppStore &store = *graph->store;
    await(store.loadProjects());
    await(store.loadSessions());

    QString root = git.repo();
    if (control) {
        // Location is what makes the project a Control project: addProject() gets the same name
        // and branch either way, and the check on isKelvaneControlled() confirms that the root
        // made the difference.
        root = ControlFolder::path() + QStringLiteral("/orchard");
        QVERIFY(QDir().mkpath(ControlFolder::path()));
        git.git({QStringLiteral("clone"), git.origin(), root}, git.path(QString()));
    }
    std::optional<Project> project = await(store.addProject(QStringLiteral("orchard"), root, GitRef("main")));
    QVERIFY2(project, qPrintable(store.lastErrorText()));
    QCOMPARE(project->isKelvaneControlled(), control);
    // Control projects are not given a sandbox setting, so their failure cannot be put down to
    // this flag.
    if (!control) {
        ProjectSandbox sandbox;
        sandbox.enabled = true;
        project->sandbox = sandbox;
        await(store.updateProject(*project));
    }
    // The row's backend is not handed to startChat(); the model name has to lead to it, which the
    // check on the session's backend confirms.
    const QString model = backend == BackendID::grok    ? QStringLiteral("grok-code-fast-1")
                          : backend == BackendID::codex ? QStringLiteral("gpt-5-codex")
                                                        : QStringLiteral("claude-sonnet-4-5");

    // Approving on its own holds only inside a container.
    QVERIFY(!store.forcesAuto(*project));
    const std::optional<SessionID> id = await(store.startChat(*project, QStringLiteral("run the tests"), model,
                                                              std::nullopt, std::nullopt, true, askedAuto, std::nullopt, {}));
    QVERIFY2(id, qPrintable(store.lastErrorText()));
    const std::shared_ptr<SessionController> chat = store.controller(*id);
    QVERIFY(chat);
    QCOMPARE(chat->session().backend(), backend);
    // Not asking for Auto means false, and an explicit true is kept although the run cannot start:
    // the failure must not rewrite the user's choice.
    QCOMPARE(chat->session().autoMode, askedAuto.value_or(false));

    // The mark is awaited first because an inactive run alone could also mean that none had begun.
    // Other errors are allowed, since the fake script writes its name and speaks no agent
    // protocol.
    if (error.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marks), kRunLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!chat->isRunActive(), kRunLimitMs);
        QVERIFY(!errorsOf(chat->transcriptSoFar()).contains(kUnavailable));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!chat->isRunActive(), kRunLimitMs);
    QCOMPARE(errorsOf(chat->transcriptSoFar()), QStringList{error});
    // Checked after the run has ended, when an agent started by it would have had its chance to
    // leave a mark.
    QVERIFY2(!QFile::exists(marks), qPrintable(QString::fromUtf8(GitFixture::read(marks))));
    if (!service)
        return;

    // The Sandbox tab of the same application says why.
    SettingsWindowModel window(store);
    // Repeats the runc reason from the chat's error without its "Container runtime unavailable"
    // lead, so both places have to draw on the same finding.
    QCOMPARE(window.sandbox()->serviceUnavailableText(),
             QStringLiteral("The container service can't start: runc is not installed (Debian package runc). Until "
                            "it can, sandboxed and Control chats stop with this error; they never run on this "
                            "computer instead."));
}

QTEST_MAIN(TestContainerlessRuns)
#include "tst_containerlessruns.moc"
