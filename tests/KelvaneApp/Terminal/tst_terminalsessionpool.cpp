/*
 * Pins down when a shell in a TerminalSessionPool survives and when it ends, mostly by running
 * real /bin/sh processes and looking at their process ids. A session is keyed by panel id and
 * chat; a panel model finds the one its key names and can be dropped without ending it. Each test
 * declares the pool first, because models and the quit guard are given a pointer to it and so go
 * out of scope before it. The pool's own lists are checked at once, but a process takes a while to
 * die, so its end is polled for. The last test starts no shell and checks which links reach the
 * desktop.
 */
#include "Desktop/DesktopIntegration.h"
#include "Terminal/TerminalPanelModel.h"
#include "Terminal/TerminalQuitGuard.h"
#include "Terminal/TerminalSessionPool.h"

#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <csignal>
#include <memory>

using namespace kelvane;

namespace {

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A child that has
// exited but has not been waited for still counts as alive, so callers that expect an end must
// poll.
bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// Stands in for the real desktop so that no browser or file manager opens. Web links and revealed
// paths go to separate lists, which lets a test tell the two routes apart, and both report success
// so that the pool's answer depends on its own choice alone.
class RecordingDesktop final : public DesktopIntegration
{
public:
    bool openInTerminal(const QString &, const QStringList &, const QString &) override { return false; }
    bool openLink(const QUrl &url) override
    {
        opened << url.toString();
        return true;
    }
    bool revealInFileManager(const QString &path) override
    {
        revealed << path;
        return true;
    }
    QStringList opened;
    QStringList revealed;
};

} // namespace

class TestTerminalSessionPool : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Shows one panel in one chat and makes sure its shell runs. Asking again with the same
    // instance and chat reaches the session already in the pool, while changing either part of the
    // key gives another. The shells share m_dir as their working directory.
    std::unique_ptr<TerminalPanelModel> view(TerminalSessionPool &pool, QUuid instance, const QString &chat)
    {
        auto model = std::make_unique<TerminalPanelModel>(instance, chat, m_dir.path(), &pool);
        model->setProgram(QStringLiteral("/bin/sh"));
        model->ensureStarted();
        return model;
    }

private slots:
    // Set before the first shell starts, because a child process gets a copy of the environment as
    // it is at its launch.
    void initTestCase() { qputenv("PS1", "$ "); }

    // A glance at another chat drops the view, not the shell; coming back finds it.
    void aChatKeepsItsShellWhileAnotherIsShown()
    {
        TerminalSessionPool pool;
        const QUuid panel = QUuid::createUuid();
        pid_t pid = -1;
        {
            // The inner scope destroys this model at its closing brace; only the pid is carried
            // out, to be compared with later.
            auto shown = view(pool, panel, QStringLiteral("a"));
            QVERIFY(shown->session());
            pid = shown->session()->pid();
        }
        auto elsewhere = view(pool, panel, QStringLiteral("b"));
        QVERIFY(elsewhere->session()->pid() != pid);
        QVERIFY(alive(pid));
        auto back = view(pool, panel, QStringLiteral("a"));
        QCOMPARE(back->session()->pid(), pid);
        // Three views were made but only two keys were used, (panel, a) and (panel, b), so a count
        // of three would mean that coming back had started a second shell.
        QCOMPARE(pool.size(), 2);
    }

    void aShellEndsWithItsPanelOrItsChat()
    {
        TerminalSessionPool pool;
        const QUuid kept = QUuid::createUuid();
        const QUuid closed = QUuid::createUuid();
        // The three keys differ in one part each: "two" shares its chat with "one", and "three"
        // shares its panel with "one". Dropping a panel and then a chat can therefore each hit
        // exactly one shell and leave "one" standing.
        auto one = view(pool, kept, QStringLiteral("a"));
        auto two = view(pool, closed, QStringLiteral("a"));
        auto three = view(pool, kept, QStringLiteral("archived"));
        const pid_t closedPid = two->session()->pid();
        const pid_t archivedPid = three->session()->pid();
        pool.keepInstances({kept});
        QVERIFY(!two->session()); // the view lets go of it
        QTRY_VERIFY_WITH_TIMEOUT(!alive(closedPid), 10000);
        pool.keepChats({QStringLiteral("a")});
        QVERIFY(!three->session());
        QTRY_VERIFY_WITH_TIMEOUT(!alive(archivedPid), 10000);
        QCOMPARE(pool.keys(), QList<TerminalSessionPool::Key>{TerminalSessionPool::Key({kept, QStringLiteral("a")})});
    }

    // Past the bound the least recently shown hidden shell goes, an idle one before one running
    // a job; a shown one never.
    void thePoolIsBounded()
    {
        TerminalSessionPool pool;
        qint64 now = 0;
        // The lambda captures now by reference, so each ++now below moves the pool's idea of time
        // by one and gives the sessions a strict order of age without any waiting.
        pool.setClock([&now] { return now; });
        QList<TerminalSessionPool::Key> keys;
        for (int i = 0; i < TerminalSessionPool::kMaxSessions + 2; ++i)
            keys << TerminalSessionPool::Key{QUuid::createUuid(), QStringLiteral("chat %1").arg(i)};

        // The oldest runs a job, the second is still shown.
        TerminalSession *busy = pool.create(keys[0]);
        TerminalSession::Launch launch;
        launch.program = QStringLiteral("/bin/sh");
        launch.workingDirectory = m_dir.path();
        launch.environment = TerminalSession::shellEnvironment(QProcessEnvironment::systemEnvironment());
        QVERIFY(busy->start(launch));
        busy->typeText(QStringLiteral("sleep 100\n"));
        // The typed command takes time to reach the shell and start. Until it holds the foreground
        // this session would count as idle, and as the oldest one it would be the first to go.
        QTRY_VERIFY_WITH_TIMEOUT(busy->hasForegroundJob(), 10000);
        QCOMPARE(pool.runningJobs(), 1);
        ++now;
        (void)pool.create(keys[1]);
        // Attaching marks the session as shown. create() alone leaves it hidden and open to
        // removal.
        pool.attach(keys[1]);
        for (int i = 2; i < TerminalSessionPool::kMaxSessions; ++i) {
            ++now;
            (void)pool.create(keys[i]);
        }
        QCOMPARE(pool.size(), TerminalSessionPool::kMaxSessions);
        // This creation goes one past the bound. keys[0] dates from time 0 but is busy, keys[1]
        // from time 1 but is shown, so keys[2] from time 2 is the oldest idle hidden shell and
        // makes room.
        ++now;
        (void)pool.create(keys[TerminalSessionPool::kMaxSessions]);
        QCOMPARE(pool.size(), TerminalSessionPool::kMaxSessions);
        QVERIFY(pool.find(keys[0]));
        QVERIFY(pool.find(keys[1]));
        QVERIFY(!pool.find(keys[2]));
        // When every other shell is shown, the busy one goes after all.
        for (int i = 3; i <= TerminalSessionPool::kMaxSessions; ++i)
            pool.end(keys[i]);
        // Read now, because the session behind this pointer is expected to be gone from the pool
        // after the loop.
        const pid_t busyPid = busy->pid();
        // Only keys[0] and keys[1] are left here. The loop adds kMaxSessions - 1 more, which makes
        // kMaxSessions + 1 in all, so the last creation needs a place, and by then the busy shell
        // is the only older one still hidden.
        for (int i = 2; i <= TerminalSessionPool::kMaxSessions; ++i) {
            ++now;
            (void)pool.create(keys[i]);
            pool.attach(keys[i]);
        }
        QCOMPARE(pool.size(), TerminalSessionPool::kMaxSessions);
        QVERIFY(!pool.find(keys[0]));
        QTRY_VERIFY_WITH_TIMEOUT(!alive(busyPid), 10000);
    }

    // Closing the window ends every shell: it asks while one runs a job, and only then.
    void quittingAsksWhileAJobRuns()
    {
        TerminalSessionPool pool;
        TerminalQuitGuard guard(&pool);
        QSignalSpy confirmed(&guard, &TerminalQuitGuard::closeConfirmed);
        QVERIFY(guard.mayClose());
        auto idle = view(pool, QUuid::createUuid(), QStringLiteral("a"));
        auto busy = view(pool, QUuid::createUuid(), QStringLiteral("a"));
        // A login shell runs its profile's commands first; at its prompt it runs no job. A
        // command's output shows each shell is past its profile (a slow start reads no job yet).
        for (TerminalPanelModel *shell : {idle.get(), busy.get()}) {
            // The terminal also echoes the typed line, which holds "ready-$((20+22))". Only the
            // shell's own output holds "ready-42", so finding that proves the command ran and was
            // not merely typed.
            shell->session()->typeText(QStringLiteral("echo ready-$((20+22))\n"));
            QTRY_VERIFY_WITH_TIMEOUT(shell->session()->screenText().contains(QLatin1String("ready-42")), 10000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(pool.runningJobs(), 0, 10000);
        QVERIFY(guard.mayClose());
        busy->session()->typeText(QStringLiteral("sleep 100\n"));
        QTRY_VERIFY_WITH_TIMEOUT(busy->session()->hasForegroundJob(), 10000);
        QVERIFY(!guard.mayClose());
        QVERIFY(guard.asking());
        QCOMPARE(guard.message(), QStringLiteral("A terminal panel is running a job. Quitting ends it."));
        guard.cancel();
        QVERIFY(!guard.asking());
        QVERIFY(!guard.mayClose()); // asks again on the next try
        // Confirming signals once and is remembered: mayClose() then says yes although the sleep
        // is still running. Cancelling, above, leaves no such mark.
        guard.confirm();
        QCOMPARE(confirmed.count(), 1);
        QVERIFY(!guard.asking());
        QVERIFY(guard.mayClose());
        QCOMPARE(TerminalQuitGuard::messageFor(3), QStringLiteral("3 terminal panels are running jobs. Quitting ends them."));
    }

    // Each row names the target and what the desktop should receive. A web link fills "opened", a
    // local file fills "revealed" with its plain path, and two empty strings mean the link is
    // refused.
    void onlyWebAndLocalFileLinksOpen_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("revealed");
        QTest::newRow("https") << QStringLiteral("https://example.com/a?b=c") << QStringLiteral("https://example.com/a?b=c")
                               << QString();
        QTest::newRow("http") << QStringLiteral("http://localhost:8080/") << QStringLiteral("http://localhost:8080/")
                              << QString();
        QTest::newRow("local file") << QStringLiteral("file:///tmp/x.txt") << QString() << QStringLiteral("/tmp/x.txt");
        // A file link may carry a host. It counts as local when that host is this machine's name,
        // so the name is filled in at run time, and the path comes out without it.
        QTest::newRow("this machine's file")
            << QStringLiteral("file://%1/tmp/y").arg(QSysInfo::machineHostName()) << QString() << QStringLiteral("/tmp/y");
        QTest::newRow("another machine's file") << QStringLiteral("file://elsewhere.example/tmp/y") << QString() << QString();
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << QString() << QString();
        QTest::newRow("custom scheme") << QStringLiteral("vscode://open?x") << QString() << QString();
        QTest::newRow("ssh") << QStringLiteral("ssh://host/") << QString() << QString();
        QTest::newRow("no host") << QStringLiteral("https:///path") << QString() << QString();
        QTest::newRow("relative") << QStringLiteral("/etc/passwd") << QString() << QString();
    }

    void onlyWebAndLocalFileLinksOpen()
    {
        QFETCH(QString, target);
        QFETCH(QString, opened);
        QFETCH(QString, revealed);
        TerminalSessionPool pool;
        auto desktop = std::make_shared<RecordingDesktop>();
        pool.setDesktop(desktop);
        // The return value must agree with what was handed over: true when one of the two lists
        // got an entry, false when both stayed empty.
        QCOMPARE(pool.openLink(target), !opened.isEmpty() || !revealed.isEmpty());
        QCOMPARE(desktop->opened, opened.isEmpty() ? QStringList() : QStringList{opened});
        QCOMPARE(desktop->revealed, revealed.isEmpty() ? QStringList() : QStringList{revealed});
    }
};

// Supplies main(). The .moc file has to be included after it because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_MAIN(TestTerminalSessionPool)
#include "tst_terminalsessionpool.moc"
