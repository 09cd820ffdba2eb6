/*
 * Exercises the application's start-up from two sides: some tests call the start-up functions in
 * this process on a temporary environment, others run the built binary as a child and judge it by
 * exit code, standard error and files. The in-process tests write settings, files or database rows
 * first, then call the start-up step, because that step reads what is already there. Table-driven
 * tests pair a _data slot with the slot that reads its rows, and an empty optional in a row stands
 * for an absent value. Tool detection is replaced by a probe with a fixed answer, which can also
 * record the moment it was called.
 */
#include "App/AppBackendFactory.h"
#include "App/AppGraph.h"
#include "App/EnvironmentScrub.h"
#include "App/SingleInstance.h"
#include "Approvals/ApprovalServerRegistry.h"
#include "Backends/Claude/ClaudeCodeBackend.h"
#include "Backends/Codex/CodexAppServerBackend.h"
#include "Backends/Codex/CodexExecBackend.h"
#include "Backends/Grok/GrokACPBackend.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Platform/SupportPaths.h"
#include "Sandbox/ContainerEngine.h"
#include "Settings/SettingsKeys.h"

#include "RunProcess.h"
#include "ShellStoreFixture.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace kelvane;
using namespace kelvane::test;

using Variable = std::optional<QByteArray>;
using Stored = QMap<QString, SettingsStore::Value>;
// Test rows and QFETCH carry values through Qt's metatype system, so the types behind both aliases
// are declared to it before the first column uses them.
Q_DECLARE_METATYPE(Variable)
Q_DECLARE_METATYPE(Stored)

namespace {

// The environment of a child started through the process layer, as NUL-separated entries.
QMap<QByteArray, QByteArray> childEnvironment()
{
    // The -0 option makes env end each entry with a NUL, so a value that itself contains a newline
    // can still be told from the next entry.
    ProcessRun run = runProcess(ProcessSpec(QStringLiteral("env"), {QStringLiteral("-0")}, QDir::tempPath(), {},
                                            StdinMode::closed));
    QMap<QByteArray, QByteArray> variables;
    // An unfinished run gives an empty map, which looks the same as an environment without
    // variables; callers need a check of their own, such as looking for PATH.
    if (!run.finished)
        return variables;
    // The output arrives cut at newlines, so joining with a newline restores those inside values:
    // " sk-ant \n" comes back whole instead of losing its last byte.
    const QByteArray all = run.stdoutLines.join('\n');
    for (const QByteArray &entry : all.split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        // Skips pieces without a name or an equals sign, among them the empty piece that split()
        // leaves after the final NUL. Cutting at the first '=' keeps later ones in the value.
        if (equals > 0)
            variables.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return variables;
}

// Gives one status for each of three backends, all installed; being in the connected list decides
// authentication alone. An empty list therefore means "installed but not signed in", not "no tools
// found".
QList<ProviderStatus> statuses(const QList<BackendID> &connected)
{
    QList<ProviderStatus> list;
    for (BackendID backend : {BackendID::claudeCode, BackendID::codex, BackendID::grok}) {
        ProviderStatus status;
        status.backend = backend;
        status.installed = true;
        status.authenticated = connected.contains(backend);
        list << status;
    }
    return list;
}

// Wraps a ready answer as a probe. The returned lambda is a coroutine whose captures live in the
// closure, not in the coroutine frame, so the probe object has to outlive the task it returns.
ProviderProbe fixedProbe(QList<ProviderStatus> result, std::function<void()> onCall = {})
{
    return [result, onCall]() -> QCoro::Task<QList<ProviderStatus>> {
        // The hook runs before the result is handed over, so it sees the store as it was when the
        // probe was called and not what the caller does with the answer.
        if (onCall)
            onCall();
        co_return result;
    };
}

// Writes the row's settings through the same setValue() path as other code. A failing QVERIFY
// returns from this helper alone: the test is marked failed, yet its caller goes on.
void store(SettingsStore &settings, const Stored &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        QVERIFY(settings.setValue(it.key(), it.value()).ok());
}

} // namespace

// Qt Test calls the private slots in their order of declaration. The class has no fields, so each
// test builds what it needs as locals, and their destructors clean up even when a failed check
// returns early.
class TestAppStartup final : public QObject
{
    Q_OBJECT

private slots:
    void blankKeysAreRemoved_data()
    {
        QTest::addColumn<Variable>("anthropic");
        QTest::addColumn<Variable>("xai");
        QTest::addColumn<Variable>("openai");
        QTest::addColumn<Variable>("childAnthropic");
        QTest::addColumn<Variable>("childXai");
        // Absent differs from Variable(""): the first is a variable that is not set, the second
        // one that is set to nothing. The scrub has to turn the second into the first.
        const Variable absent;
        QTest::newRow("empty") << Variable("") << Variable("") << absent << absent << absent;
        QTest::newRow("spaces and a newline") << Variable("  \n") << Variable("\t\r\n") << absent << absent << absent;
        // These three bytes are U+2028 in UTF-8. A check for ASCII blanks would keep the value, so
        // this row demands that blankness is judged on decoded characters.
        QTest::newRow("a line separator is blank") << Variable("\xE2\x80\xA8") << absent << absent << absent << absent;
        // Blanks around a real key must survive: the scrub removes whole variables and never
        // trims. The bytes C3 A9, an accented letter in UTF-8, show that non-ASCII values are not
        // re-encoded either.
        QTest::newRow("values kept byte for byte")
            << Variable(" sk-ant \n") << Variable("xai-\xC3\xA9") << absent << Variable(" sk-ant \n")
            << Variable("xai-\xC3\xA9");
        QTest::newRow("one blank, one set") << Variable("sk") << Variable(" ") << absent << Variable("sk") << absent;
        QTest::newRow("absent stays absent") << absent << absent << absent << absent << absent;
        // OPENAI_API_KEY has no expected column of its own; the test compares the child's value
        // with the input, so two spaces must arrive as two spaces.
        QTest::newRow("a blank OpenAI key is not touched")
            << absent << absent << Variable("  ") << absent << absent;
    }
    void blankKeysAreRemoved()
    {
        QFETCH(Variable, anthropic);
        QFETCH(Variable, xai);
        QFETCH(Variable, openai);
        QFETCH(Variable, childAnthropic);
        QFETCH(Variable, childXai);
        TestEnvironment environment;
        environment.setVariable("ANTHROPIC_API_KEY", anthropic);
        environment.setVariable("XAI_API_KEY", xai);
        environment.setVariable("OPENAI_API_KEY", openai);
        // Must run before the child is started, since a child receives a copy of the environment
        // as it is at that moment.
        EnvironmentScrub::removeBlankAPIKeys();
        const QMap<QByteArray, QByteArray> child = childEnvironment();
        // Guards against a vacuous pass: had env failed, the map would be empty and every row that
        // expects absent variables would succeed.
        QVERIFY(child.contains("PATH"));
        // Asks contains() first because value() returns an empty array for a missing key, which
        // would make a removed variable look like one set to nothing.
        const auto read = [&](const char *name) -> Variable {
            return child.contains(name) ? Variable(child.value(name)) : Variable();
        };
        QCOMPARE(read("ANTHROPIC_API_KEY"), childAnthropic);
        QCOMPARE(read("XAI_API_KEY"), childXai);
        QCOMPARE(read("OPENAI_API_KEY"), openai);
    }

    // The application itself, with a data folder that cannot hold the database.
    void fatalWithoutAStore_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("reason"); // empty: any non-empty reason
        // With a plain file where the data home should be, no folder can be created beneath it, so
        // the failure comes before any database is opened and its text is known.
        QTest::newRow("data home is a plain file") << "file" << "cannot create the folder";
        // Here the folder exists and the database file is the obstacle. The wording then is left
        // open, so the row asks only for some reason.
        QTest::newRow("the database is not one") << "garbage" << "";
    }
    void fatalWithoutAStore()
    {
        QFETCH(QString, layout);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // Nothing exists at this path yet; the layout decides whether it becomes a file or a
        // folder.
        QString dataHome = dir.filePath(QStringLiteral("data"));
        if (layout == QLatin1String("file")) {
            QFile file(dataHome);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir().mkpath(dataHome + QStringLiteral("/Kelvane")));
            QFile file(dataHome + QStringLiteral("/Kelvane/kelvane.sqlite"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 4096 bytes of 'x' lack the header an SQLite file starts with, while an empty file
            // would be accepted as a new database. The QFile closes at the end of this block, so
            // the bytes are written before the application starts.
            file.write(QByteArray(4096, 'x'));
        }
        QProcess app;
        // The changes go into a copy handed to the child; this process keeps its own environment.
        // HOME and both XDG folders point into the temporary folder, so a launch cannot touch the
        // user's real data.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(KELVANE_APP_BINARY), {});
        QVERIFY(app.waitForFinished(60000));
        // A crash can also leave a non-zero exit code, so the normal exit is checked first: the
        // application has to report the problem and leave by itself.
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY(app.exitCode() != 0);
        const QStringList lines = QString::fromUtf8(app.readAllStandardError()).split(QLatin1Char('\n'));
        const QString prefix = QStringLiteral("Could not open the Kelvane store at ") + dataHome + QStringLiteral("/Kelvane: ");
        // The message is searched for among all lines because other output may come before it. The
        // prefix ends in "/Kelvane: ", so what follows it on the line is the reason alone.
        const auto line = std::find_if(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.startsWith(prefix); });
        QVERIFY2(line != lines.cend(), qPrintable(lines.join(QLatin1Char('\n'))));
        const QString described = line->mid(prefix.size());
        QVERIFY(!described.isEmpty());
        if (!reason.isEmpty())
            QVERIFY2(described.startsWith(reason), qPrintable(described));
        // The failure belongs on standard error; a script reading standard output must get
        // nothing.
        QVERIFY(app.readAllStandardOutput().isEmpty());
    }

    // The data and config folders hold the user's code and chats: a launch makes what exists
    // private (folders 0700, files without group and other bits) and creates new files 0600.
    // Links are not followed, so what they point to keeps its mode. The container engine's
    // storage keeps its modes: its trees are the containers' root file systems.
    void launchMakesTheFoldersPrivate()
    {
        TestEnvironment environment;
        const QString data = SupportPaths::dataDirectory();
        const QString config = SupportPaths::configDirectory();
        const QString transcript = SupportPaths::transcriptsDirectory() + QStringLiteral("/S1/transcript.jsonl");
        const QString outside = environment.path(QStringLiteral("outside.txt"));
        // Creates a file with its parent folders and then sets the mode by chmod, because the mode
        // a new file gets depends on the umask of whoever runs the tests.
        const auto make = [](const QString &path, mode_t mode) {
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
        };
        make(transcript, 0644);
        make(config + QStringLiteral("/settings.json"), 0664);
        make(outside, 0644);
        // An executable shows that modes are masked and not overwritten: 0755 without the group
        // and other bits is 0700, so the owner can still run it, while 0664 becomes 0600.
        make(data + QStringLiteral("/tool"), 0755);
        const QString image = ContainerEngine::defaultStorageRoot() + QStringLiteral("/rootfs/sandbox");
        make(image + QStringLiteral("/bin/busybox"), 0755);
        QVERIFY(QDir().mkpath(image + QStringLiteral("/tmp")));
        // The leading 1 is the sticky bit, usual for a shared tmp folder. Tightening this tree
        // would change what programs inside the container see.
        QCOMPARE(::chmod(QFile::encodeName(image + QStringLiteral("/tmp")).constData(), 01777), 0);
        QVERIFY(QFile::link(outside, data + QStringLiteral("/link")));
        // Opens the folders up on purpose, so that the 0700 found later is the work of the launch
        // and not of a strict umask.
        for (const QString &folder : {data, config, QFileInfo(transcript).absolutePath()})
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);

        SettingsStore settings;
        Result<std::unique_ptr<AppGraph>> graph = AppGraph::build(settings);
        QVERIFY(graph);
        // Uses lstat so that a link would be reported as itself and not as its target. A missing
        // path gives -1, which equals no expected mode, and the mask 07777 keeps the sticky bit in
        // the comparison.
        const auto modeOf = [](const QString &path) {
            struct stat st {};
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        QCOMPARE(modeOf(data), 0700);
        QCOMPARE(modeOf(config), 0700);
        QCOMPARE(modeOf(SupportPaths::transcriptsDirectory()), 0700);
        QCOMPARE(modeOf(QFileInfo(transcript).absolutePath()), 0700);
        QCOMPARE(modeOf(transcript), 0600);
        QCOMPARE(modeOf(config + QStringLiteral("/settings.json")), 0600);
        QCOMPARE(modeOf(data + QStringLiteral("/tool")), 0700);
        // The link in the data folder leads to this file; a walk that followed links would have
        // turned its 0644 into 0600.
        QCOMPARE(modeOf(outside), 0644);
        QCOMPARE(modeOf(image + QStringLiteral("/bin/busybox")), 0755);
        QCOMPARE(modeOf(image + QStringLiteral("/tmp")), 01777);
        // No chmod was applied to this folder above, so the value is what mkpath leaves under a
        // umask of 022.
        QCOMPARE(modeOf(ContainerEngine::defaultStorageRoot()), 0755);
        QCOMPARE(modeOf(SupportPaths::databasePath()), 0600);
        // The graph is still alive here and holds the database open. SQLite removes the -wal file
        // when the last connection closes, so this check cannot move behind the graph's end.
        QCOMPARE(modeOf(SupportPaths::databasePath() + QStringLiteral("-wal")), 0600);
        // A chat made now: its folder and transcript are private from the start.
        const QString fresh = SupportPaths::transcriptsDirectory() + QStringLiteral("/S2/transcript.jsonl");
        SessionHeader header;
        header.sessionID = SessionID(QStringLiteral("S2"));
        header.worktree = environment.root();
        QVERIFY(TranscriptWriter::create(fresh, header));
        QCOMPARE(modeOf(QFileInfo(fresh).absolutePath()), 0700);
        QCOMPARE(modeOf(fresh), 0600);
    }

    // A run folder holds its approval server's bearer token; one a killed application left is
    // removed at the next launch, and nothing else in the private folder is touched.
    void launchRemovesStaleRunFolders()
    {
        TestEnvironment environment;
        const Result<QString> sockets = SupportPaths::socketDirectory();
        QVERIFY(sockets);
        // Stands for the folder of a run whose application was killed. It holds a file, so the
        // launch has to remove it with its contents; a plain rmdir would fail.
        const QString stale = *sockets + QStringLiteral("/claude-run-0b8e");
        QVERIFY(QDir().mkpath(stale));
        QFile config(stale + QStringLiteral("/mcp-config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"token\":\"secret\"}");
        config.close();
        // A neighbour in the same folder that is not a run folder. It proves that the clean-up
        // picks its targets instead of emptying the folder.
        QFile other(*sockets + QStringLiteral("/approval.sock-note"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();

        SettingsStore settings;
        Result<std::unique_ptr<AppGraph>> graph = AppGraph::build(settings);
        QVERIFY(graph);
        QVERIFY(!QFileInfo::exists(stale));
        QVERIFY(QFileInfo::exists(other.fileName()));
    }

    // A second start of the application on a data folder in use opens nothing: it asks the
    // running one (here this process, holding the lock as the application does) to bring its
    // window to the front, says so on its standard error and exits.
    void secondStartRaisesTheRunningOne()
    {
        TestEnvironment environment;
        const Result<QString> sockets = SupportPaths::socketDirectory();
        QVERIFY(sockets);
        // Both folders must be the ones the child will work out for itself, or the two would not
        // meet on the same lock.
        SingleInstance running(SupportPaths::dataDirectory(), *sockets);
        QCOMPARE(running.claim(), SingleInstance::Claim::first);
        // The spy has to be connected before the second process starts, since it records nothing
        // that was emitted earlier.
        QSignalSpy raised(&running, &SingleInstance::raiseRequested);

        QProcess second;
        // Copied after the test environment is in place, so that the child resolves the same data
        // folder as this process.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(KELVANE_APP_BINARY), {});
        // Blocking is fine up to this point, but the wait for the end must keep events running:
        // waitForFinished() would stop this process from answering the child it waits for.
        QVERIFY(second.waitForStarted());
        // This process answers it: its event loop runs while the second waits.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // One start must raise the window once; a request that was sent again would show up here
        // as 2.
        QCOMPARE(raised.size(), 1);
        // The PID is that of this process, so the child has to learn the holder's PID and cannot
        // print its own.
        const QString expected =
            QStringLiteral("Kelvane is already running (PID %1) on %2: its window was brought to the front.")
                .arg(QCoreApplication::applicationPid())
                .arg(SupportPaths::dataDirectory());
        QVERIFY2(QString::fromLocal8Bit(second.readAllStandardError()).split(QLatin1Char('\n')).contains(expected),
                 qPrintable(expected));
        // It opened nothing of the data folder.
        QVERIFY(!QFileInfo::exists(SupportPaths::databasePath()));
    }

    // The first launch in an empty home logs no QML warning: its window is made once a second
    // start has been answered (the first's event loop runs by then), it draws its first frames
    // in the next seconds, and it quits on SIGTERM.
    void aFirstLaunchLogsNoQmlWarning()
    {
        TestEnvironment environment;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess first;
        first.setProcessEnvironment(env);
        first.start(QStringLiteral(KELVANE_APP_BINARY), {});
        QVERIFY(first.waitForStarted());
        // Once the first holds its lock, started again until the first answers it (it may not
        // listen yet).
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(SupportPaths::dataDirectory() + QStringLiteral("/kelvane.lock"))
                                     || first.state() == QProcess::NotRunning, 60000);
        // May run before the first process listens, in which case it ends without the expected
        // answer and is started again below.
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(KELVANE_APP_BINARY), {});
        // Polled until it returns true. It also returns true when the first process has died, so
        // that the wait ends at once; the state check after the wait then fails the test.
        const auto answered = [&] {
            if (first.state() == QProcess::NotRunning)
                return true;
            // An exit counts as an answer only with code 0 and the message together. Otherwise the
            // same QProcess is started anew, which is possible because it has stopped, so no two
            // of these starts overlap.
            if (second.state() == QProcess::NotRunning) {
                if (second.exitCode() == 0
                    && QString::fromLocal8Bit(second.readAllStandardError()).contains(QLatin1String("already running")))
                    return true;
                second.start(QStringLiteral(KELVANE_APP_BINARY), {});
            }
            return false;
        };
        QVERIFY(QTest::qWaitFor(answered, 60000));
        // Its first frames: a warning of the layouts would come within them.
        QTest::qWait(3000);
        // Must precede terminate(): it tells a process that kept running from one that ended
        // early, whose output might lack warnings merely because it drew nothing.
        QVERIFY(first.state() == QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(60000));
        const QStringList lines = QString::fromLocal8Bit(first.readAllStandardError()).split(QLatin1Char('\n'));
        // Collects lines that name a QML resource or contain "QML". Other messages on standard
        // error are tolerated, and the matches become the failure text.
        QStringList warnings;
        for (const QString &line : lines)
            if (line.contains(QLatin1String("qrc:/")) || line.contains(QLatin1String("QML")))
                warnings << line;
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    void storedDefaults_data()
    {
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("effort");
        QTest::addColumn<bool>("autoMode");
        QTest::addColumn<bool>("autoShip");
        QTest::addColumn<bool>("summarize");
        QTest::addColumn<ToolSummaryScope>("scope");
        QTest::addColumn<double>("archiveAfter"); // 0: none
        QTest::addColumn<double>("cleanupAfter");
        // Fixes the fallbacks used when a key is missing. Both intervals fall back to 86400, so a
        // missing key is not the same as a stored 0.
        QTest::newRow("nothing stored") << Stored{} << "claude-opus-4-8[1m]" << "high" << false << false << true
                                        << ToolSummaryScope::bashOnly << 86400.0 << 86400.0;
        // Gives each key a value that differs from its fallback, so a setting that was not read
        // would be noticed. A stored 0 switches archiving off, which is why the expected interval
        // is none.
        QTest::newRow("everything stored")
            << Stored{{"kelvane.defaultModel", QStringLiteral("gpt-5.5")},
                      {"kelvane.defaultEffort", QStringLiteral("low")},
                      {"kelvane.defaultAuto", true},
                      {"kelvane.defaultAutoShip", true},
                      {"kelvane.summarizeToolCalls", false},
                      {"kelvane.toolSummaryScope", QStringLiteral("all")},
                      {"kelvane.autoArchivePolicy", qint64(0)},
                      {"kelvane.archivedWorktreeCleanupPolicy", qint64(604800)}}
            << "gpt-5.5" << "low" << true << true << false << ToolSummaryScope::all << 0.0 << 604800.0;
        // Unusable values fall back one by one: an integer 0 is not read as false, "All" does not
        // match "all", and 999 is not an accepted interval, so 86400 applies.
        QTest::newRow("values of other kinds")
            << Stored{{"kelvane.summarizeToolCalls", qint64(0)},
                      {"kelvane.toolSummaryScope", QStringLiteral("All")},
                      {"kelvane.autoArchivePolicy", qint64(999)}}
            << "claude-opus-4-8[1m]" << "high" << false << false << true << ToolSummaryScope::bashOnly << 86400.0
            << 86400.0;
    }
    void storedDefaults()
    {
        QFETCH(Stored, stored);
        QFETCH(QString, model);
        QFETCH(QString, effort);
        QFETCH(bool, autoMode);
        QFETCH(bool, autoShip);
        QFETCH(bool, summarize);
        QFETCH(ToolSummaryScope, scope);
        QFETCH(double, archiveAfter);
        QFETCH(double, cleanupAfter);
        ShellStoreFixture f;
        // The rows go in first because applyStoredDefaults() copies the settings into the store
        // once; values written later would not reach it.
        store(f.settings, stored);
        AppGraph::applyStoredDefaults(*f.store, f.settings);
        QCOMPARE(f.store->defaultModel(), std::optional(model));
        QCOMPARE(f.store->defaultEffort(), std::optional(effort));
        QCOMPARE(f.store->defaultAuto(), autoMode);
        QCOMPARE(f.store->defaultAutoShip(), autoShip);
        QCOMPARE(f.store->summarizeToolCalls(), summarize);
        QCOMPARE(f.store->toolSummaryScope(), scope);
        // Turns the table's 0 into an empty optional, the form in which the store says that no
        // interval applies.
        const auto interval = [](double s) { return s == 0 ? std::optional<double>() : std::optional<double>(s); };
        QCOMPARE(f.store->autoArchiveIdleInterval(), interval(archiveAfter));
        QCOMPARE(f.store->archivedWorktreeCleanupInterval(), interval(cleanupAfter));
    }

    void factoryMakesOneBackendPerCall()
    {
        SettingsStore settings;
        auto registry = std::make_shared<ApprovalServerRegistry>();
        auto conflicts = std::make_shared<ConflictCoordinator>();
        // The factory is handed a plain pointer to the settings, which are declared earlier and so
        // destroyed after it.
        AppBackendFactory factory({nullptr, conflicts, registry, &settings});
        // Uses the same chat ID every time. Differences between the backends made below therefore
        // come from the separate calls and not from different chats.
        const auto session = [](BackendID backend) {
            return Session(SessionID(QStringLiteral("chat")), ProjectID(QStringLiteral("p")), backend, Timestamp::now());
        };

        // The cast gives null for any other class, so the check that follows tests the kind of
        // backend as well as its existence.
        auto first = std::dynamic_pointer_cast<ClaudeCodeBackend>(factory.makeBackend(session(BackendID::claudeCode)));
        auto second = std::dynamic_pointer_cast<ClaudeCodeBackend>(factory.makeBackend(session(BackendID::claudeCode)));
        QVERIFY(first && second);
        // Two backends sharing approvals or a server could receive each other's requests. The null
        // check comes first because a missing object would also differ from an existing one.
        QVERIFY(first->approvals() && first->approvals() != second->approvals());
        QVERIFY(first->approvalServer() && first->approvalServer() != second->approvalServer());
        QCOMPARE(first->configuration().executable, QStringLiteral("claude"));
        QCOMPARE(first->configuration().allowedTools, (QStringList{"Read", "Glob", "Grep"}));
        QVERIFY(!first->configuration().includePartialMessages);
        QVERIFY(first->configuration().closeStdinAfterPrompt);
        QVERIFY(first->configuration().strictMCPConfig);
        QVERIFY(!first->configuration().settings && !first->configuration().captureDirectory);

        auto appServer = std::dynamic_pointer_cast<CodexAppServerBackend>(factory.makeBackend(session(BackendID::codex)));
        auto appServer2 = std::dynamic_pointer_cast<CodexAppServerBackend>(factory.makeBackend(session(BackendID::codex)));
        QVERIFY(appServer && appServer2);
        QVERIFY(appServer->approvals() != appServer2->approvals());
        QCOMPARE(appServer->configuration().executable, QStringLiteral("codex"));
        QCOMPARE(appServer->configuration().clientName, QStringLiteral("Kelvane"));
        QCOMPARE(appServer->configuration().clientVersion, QStringLiteral("0.1"));
        QCOMPARE(appServer->configuration().approvalPolicy, QStringLiteral("on-request"));

        // Both Codex kinds start the executable "codex"; the backend ID alone decides between the
        // app-server class and the exec class.
        std::shared_ptr<AgentBackend> exec = factory.makeBackend(session(BackendID::codexExec));
        QCOMPARE(exec->id(), BackendID::codexExec);
        auto execBackend = std::dynamic_pointer_cast<CodexExecBackend>(exec);
        QVERIFY(execBackend);
        QCOMPARE(execBackend->configuration().executable, QStringLiteral("codex"));

        auto grok = std::dynamic_pointer_cast<GrokACPBackend>(factory.makeBackend(session(BackendID::grok)));
        QVERIFY(grok);
        QCOMPARE(grok->configuration().executable, QStringLiteral("grok"));
        QCOMPARE(grok->configuration().clientName, QStringLiteral("Kelvane"));
        QCOMPARE(grok->configuration().clientVersion, QStringLiteral("0.1"));
    }

    // model and effort: what the store holds before (absent: the stored defaults).
    void defaultModelReconciliation_data()
    {
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<QList<BackendID>>("connected");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("effort");
        QTest::addColumn<bool>("written");
        // The model's provider is not connected, so the model changes, and the effort changes with
        // it: the fallback "high" is not carried over but becomes "medium".
        QTest::newRow("only codex replaces opus") << Stored{{"kelvane.defaultModel", QStringLiteral("claude-opus-4-8[1m]")}}
                                                  << QList{BackendID::codex} << "gpt-5.5" << "medium" << true;
        // The model stays because its provider is connected; only the effort is out of range, and
        // that alone is enough to have the settings written.
        QTest::newRow("max clamped to xhigh")
            << Stored{{"kelvane.defaultModel", QStringLiteral("gpt-5.5")}, {"kelvane.defaultEffort", QStringLiteral("max")}}
            << QList{BackendID::codex} << "gpt-5.5" << "xhigh" << true;
        QTest::newRow("already resolved")
            << Stored{{"kelvane.defaultModel", QStringLiteral("claude-opus-4-8[1m]")},
                      {"kelvane.defaultEffort", QStringLiteral("high")}}
            << QList{BackendID::claudeCode} << "claude-opus-4-8[1m]" << "high" << false;
        // With no provider connected there is nothing to resolve against, so even "max", which the
        // row above sees clamped, is left alone.
        QTest::newRow("nothing connected keeps the stored values")
            << Stored{{"kelvane.defaultModel", QStringLiteral("gpt-5.5")}, {"kelvane.defaultEffort", QStringLiteral("max")}}
            << QList<BackendID>{} << "gpt-5.5" << "max" << false;
        // The fallbacks already fit, so the settings stay without these keys; a default that was
        // never chosen is not written down as a choice.
        QTest::newRow("nothing stored, claude connected") << Stored{} << QList{BackendID::claudeCode}
                                                          << "claude-opus-4-8[1m]" << "high" << false;
        QTest::newRow("nothing stored, grok connected")
            << Stored{} << QList{BackendID::grok} << "grok-build" << "auto" << true;
    }
    void defaultModelReconciliation()
    {
        QFETCH(Stored, stored);
        QFETCH(QList<BackendID>, connected);
        QFETCH(QString, model);
        QFETCH(QString, effort);
        QFETCH(bool, written);
        ShellStoreFixture f;
        store(f.settings, stored);
        AppGraph::applyStoredDefaults(*f.store, f.settings);
        // Copies every key with its value, so the comparison also notices a key that was added,
        // not just one that was changed.
        const auto snapshot = [&] {
            QMap<QString, std::optional<SettingsStore::Value>> values;
            for (const QString &key : f.settings.keys())
                values.insert(key, f.settings.value(key));
            return values;
        };
        const auto before = snapshot();
        auto reconciling = reconcileDefaultModel(*f.store, f.settings, fixedProbe(statuses(connected)));
        await(std::move(reconciling));
        QCOMPARE(f.store->defaultModel(), std::optional(model));
        QCOMPARE(f.store->defaultEffort(), std::optional(effort));
        // When something was resolved anew, both keys are expected, including one the row had not
        // stored. Otherwise the settings must match the snapshot exactly.
        if (written) {
            QCOMPARE(f.settings.stringValue(SettingsKeys::kDefaultModel), std::optional(model));
            QCOMPARE(f.settings.stringValue(SettingsKeys::kDefaultEffort), std::optional(effort));
        } else {
            QVERIFY(snapshot() == before);
        }
    }

    // The store's values changed since start-up: even with no connected tool they are reset
    // to the stored ones, which is what the resolution gives.
    void reconciliationAfterAChangedStore()
    {
        ShellStoreFixture f;
        AppGraph::applyStoredDefaults(*f.store, f.settings);
        // Changes the store and not the settings, so the two now disagree; that is the difference
        // from the table rows, where they start out equal.
        f.store->setDefaultModel(QStringLiteral("gpt-5.4"));
        auto reconciling = reconcileDefaultModel(*f.store, f.settings, fixedProbe(statuses({})));
        await(std::move(reconciling));
        QCOMPARE(f.store->defaultModel(), std::optional(QStringLiteral("claude-opus-4-8[1m]")));
        // The key was never stored in this test, yet it is present afterwards: a store that
        // differs from the resolved value leads to a write.
        QCOMPARE(f.settings.stringValue(SettingsKeys::kDefaultModel), std::optional(QStringLiteral("claude-opus-4-8[1m]")));
    }

    void launchTaskRunsItsStepsInOrder()
    {
        ShellStoreFixture f;
        AppGraph::applyStoredDefaults(*f.store, f.settings);
        // Stored before the launch, loaded by it.
        Project project(ProjectID(QStringLiteral("alpha")), QStringLiteral("Alpha"),
                        f.environment.path(QStringLiteral("repos/alpha")), GitRef("main"), std::nullopt,
                        BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                        std::nullopt, Timestamp::now(), std::nullopt);
        QDir().mkpath(project.rootPath);
        // Goes straight to the database and past the store, so the project and chat can appear in
        // the store only if the launch loads them.
        await(f.database->saveProject(project));
        Session session(SessionID(QStringLiteral("chat-a")), project.id(), BackendID::claudeCode, Timestamp::now());
        session.transcriptPath = f.environment.path(QStringLiteral("sessions/chat-a/transcript.jsonl"));
        SessionHeader header;
        header.sessionID = session.id();
        header.worktree = project.rootPath;
        header.createdAt = session.createdAt();
        std::ignore = TranscriptWriter::create(session.transcriptPath, header);
        await(f.database->saveSession(session));

        // The hook below appends to this list by reference, so the list is declared before the
        // probe and outlives both launches.
        QStringList seenAtProbe;
        const auto probe = fixedProbe(statuses({BackendID::codex}), [&] {
            seenAtProbe << QStringLiteral("%1 projects, %2 chats, %3 controllers")
                               .arg(f.store->projects().size())
                               .arg(f.store->summaries().size())
                               .arg(f.store->controllers().size());
        });
        // The probe's record is what proves the order: counts of 0 would mean that tools were
        // probed before projects, chats and controllers were loaded.
        auto launching = runLaunchTask(*f.store, f.settings, probe);
        await(std::move(launching));
        QCOMPARE(seenAtProbe, QStringList{"1 projects, 1 chats, 1 controllers"});
        // The reconciliation has to follow the probe: with Codex alone connected, the fallback
        // Claude model gives way to gpt-5.5.
        QCOMPARE(f.store->defaultModel(), std::optional(QStringLiteral("gpt-5.5")));

        // Again, as when a second window opens: nothing is doubled.
        const auto controller = f.store->controller(session.id());
        auto again = runLaunchTask(*f.store, f.settings, probe);
        await(std::move(again));
        // Each launch probes again, so a tool connected in the meantime can be noticed, while the
        // loaded counts stay at 1.
        QCOMPARE(seenAtProbe.size(), 2);
        QCOMPARE(seenAtProbe.last(), QStringLiteral("1 projects, 1 chats, 1 controllers"));
        // The same controller must survive, not an equal new one: a window already open may be
        // showing the chat through it.
        QCOMPARE(f.store->controller(session.id()), controller);
    }
};

// The moc output is included after this because the class with Q_OBJECT is declared in a .cpp and
// not in a header.
QTEST_MAIN(TestAppStartup)
#include "tst_appstartup.moc"
