/*
 * Runs SandboxContainerManager against an in-memory engine and checks it by the calls that reach
 * that engine. Tests speak in logical names such as kClaude, while the engine's log, running set
 * and disks hold physical names, so most expectations translate through physicalName() first. Time
 * is manual: each idle timer or poll begins a sleep in a ManualSleeps list, and the test ends it
 * with fireAll(), then waits with QTRY_VERIFY or, to show that nothing happened, runs settle().
 * init() builds a fresh engine and manager before each test; a test that needs other options
 * replaces the manager and keeps the fixture's sleeps for the idle timers.
 */
#include "Await.h"
#include "BackendFakes.h"
#include "RootlessUser.h"
#include "Sandbox/FolderQuota.h"
#include "Sandbox/SandboxContainerManager.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cmath>
#include <limits>
#include <mutex>
#include <sys/mount.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Records every call under the physical name. A start waits for its gate when one is set, a
// removal for the gate of its name; started containers run until stopped or removed, disks stay until removed.
class RecordingEngine final : public ContainerEngineOperations
{
public:
    std::optional<QString> unavailableReason() const override { return std::nullopt; }

    // Logs the call and keeps the spec before it can wait, so a start that is still held is
    // already visible. A failing start throws before either insert, so it leaves neither a running
    // container nor a disk.
    QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) override
    {
        log << "ensureRunning " + spec.name();
        specs << spec;
        if (startGate) {
            const AsyncLatch<bool> gate = *startGate;
            co_await gate.wait();
        }
        if (failStart)
            throw ContainerError::startFailed("no room");
        running.insert(spec.name());
        disks.insert(spec.name());
        co_return RunningContainer{spec.name(), "10.0.2.2"};
    }

    // The process has printed its joined arguments and exited with 0 before the caller gets the
    // handle, so awaiting exec needs no further event. The running check uses the name as
    // received, so a logical name that has a different physical one throws notRunning.
    QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString, Environment, QStringList argv,
                                                     std::optional<qint64>, std::optional<qint64>, qsizetype) override
    {
        log << "exec " + name;
        if (!running.contains(name))
            throw ContainerError::notRunning(name);
        auto process = std::make_shared<FakeProcessHandle>();
        process->printLine(argv.join(' ').toUtf8());
        process->exit(0);
        co_return process;
    }

    // Leaves the disk entry alone: a stopped container still exists for containerExists(), which
    // is what sets a stop apart from a removal.
    QCoro::Task<void> stop(QString name) override
    {
        log << "stop " + name;
        running.remove(name);
        co_return;
    }

    QCoro::Task<void> restart(QString name) override
    {
        log << "restart " + name;
        co_return;
    }

    // Writes two log entries, "remove" on entry and "removed" at the end, with the gate between
    // them. A test can so tell a removal that has begun from one that is over. The result is true
    // when no disk is left, also for a name that never had one.
    QCoro::Task<bool> remove(QString name) override
    {
        log << "remove " + name;
        if (const auto gate = removeGates.constFind(name); gate != removeGates.cend()) {
            // The latch is copied into the coroutine's frame, because the iterator would dangle if
            // removeGates changed during the wait. Copies share one state, so the test's set() on
            // its own copy ends this wait.
            const AsyncLatch<bool> latch = *gate;
            co_await latch.wait();
        }
        running.remove(name);
        // A stuck name stops running all the same but keeps its disk, so the result below is
        // false.
        if (!stuckDisks.contains(name))
            disks.remove(name);
        log << "removed " + name;
        co_return !disks.contains(name);
    }

    QCoro::Task<void> reconcileDisk(QSet<QString> keepNames) override
    {
        // A QSet has no fixed order, so the names are sorted to make the log entry comparable. An
        // empty set logs "reconcileDisk " with the trailing space.
        QStringList names = keepNames.values();
        names.sort();
        log << "reconcileDisk " + names.join(',');
        co_return;
    }

    QCoro::Task<void> removeDefaultRootfs() override
    {
        log << "removeDefaultRootfs";
        co_return;
    }

    QCoro::Task<void> reclaimMemoryNow() override
    {
        log << "reclaimMemoryNow";
        co_return;
    }

    bool isRunning(const QString &name) const override { return running.contains(name); }
    // True for a running container and for a stopped one whose disk remains; the control status
    // tests depend on the second case.
    bool containerExists(const QString &name) const override { return running.contains(name) || disks.contains(name); }

    // A name that does not run has no sample, even if the test stored one for it.
    QCoro::Task<std::optional<ContainerResourceSample>> sampleResourceUsage(QString name) override
    {
        if (!running.contains(name))
            co_return std::nullopt;
        co_return samples.value(name);
    }

    std::optional<ContainerDownloadProgress> currentDownloadProgress() const override { return std::nullopt; }

    // The first value follows the running set and the other two are fixed. No reason text comes
    // from here, so a stopReason seen in a test is the manager's own.
    QCoro::Task<ContainerKillDiagnosis> diagnoseKill(QString name) override
    {
        log << "diagnoseKill " + name;
        co_return ContainerKillDiagnosis{running.contains(name), 2, std::nullopt};
    }

    QCoro::Task<ProcessEnding> endProcesses(QString name, std::optional<qint64>) override
    {
        log << "endProcesses " + name;
        co_return ProcessEnding{};
    }

    QString manualRemovalCommand(const QStringList &names) const override { return "rm " + names.join(' '); }

    QStringList log;
    // The specs as the engine received them, so name() is the physical name and last() belongs to
    // the latest start.
    QList<ContainerSpec> specs;
    // Physical names. Starting adds to both sets, stopping takes from this one, and removing takes
    // from both unless the disk is stuck. Tests also edit the set directly to change the engine's
    // state without telling the manager.
    QSet<QString> running;
    QSet<QString> disks;
    // Names whose disk survives remove(), which makes the removal report failure.
    QSet<QString> stuckDisks;
    QHash<QString, ContainerResourceSample> samples;
    std::optional<AsyncLatch<bool>> startGate;
    QHash<QString, AsyncLatch<bool>> removeGates; // by physical name
    bool failStart = false;
};

// Sleeps end when the test says so; each is recorded with its duration.
struct ManualSleeps
{
    // One sleep that has begun. The latch shares its state with the one the sleeping coroutine
    // waits on, so setting it here wakes that coroutine.
    struct Pending
    {
        std::chrono::milliseconds duration;
        AsyncLatch<bool> done;
    };

    // The returned function holds a pointer to this object, not a copy, so sleeps begun by a
    // manager built with it land in this list.
    SandboxContainerManager::Sleep sleep()
    {
        return [this](std::chrono::milliseconds duration) -> QCoro::Task<void> {
            const AsyncLatch<bool> latch;
            // The captured pointer lives in the closure and not in the coroutine's frame, so it is
            // used before the wait and not after it; the latch is a local and stays valid across
            // the suspension.
            pending.append(Pending{duration, latch});
            co_await latch.wait();
        };
    }

    // Ends every sleep begun so far.
    void fireAll()
    {
        // The list is emptied before any latch is set. A woken poll that sleeps again therefore
        // lands in the new list and is not ended by the same call, so one fireAll() is one round.
        const QList<Pending> now = std::exchange(pending, {});
        for (const Pending &sleep : now)
            sleep.done.set(true);
    }

    // Milliseconds of the open sleeps in the order they began. An entry leaves the list through
    // fireAll(), not when the manager cancels the timer behind it, so a cancelled timer's sleep
    // can still be listed here.
    QList<qint64> durations() const
    {
        QList<qint64> out;
        for (const Pending &sleep : pending)
            out << sleep.duration.count();
        return out;
    }

    QList<Pending> pending;
};

// The timeout is in seconds while durations() gives milliseconds: the default of 60 shows up as
// 60'000.
ContainerSpec specNamed(const QString &name, double idleTimeout = 60)
{
    return ContainerSpec({.name = name, .image = "example.test/sandbox:1", .idleTimeout = idleTimeout});
}

// Upper case on purpose: the container name below takes the first eight characters in lower case,
// 0A1B2C3D becoming 0a1b2c3d.
const SessionID kChat(QStringLiteral("0A1B2C3D-1111-2222-3333-444455556666"));
const QString kChatContainer = QStringLiteral("kelvane-0a1b2c3d-beta");
// The logical names of the shared containers. This one is also its own physical name; the three
// below get a drawn word in place of claude, codex or xai when they start.
const QString kShared = QStringLiteral("kelvane-control-beta");
const QString kClaude = QStringLiteral("kelvane-control-claude-beta");
const QString kCodex = QStringLiteral("kelvane-control-codex-beta");
const QString kXai = QStringLiteral("kelvane-control-xai-beta");

// Lets queued resumptions (latches, timers of 0) run.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class tst_ContainerManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void names_data();
    void names();
    void sharedNames_data();
    void sharedNames();
    void physicalNames();
    void funWordDraws_data();
    void funWordDraws();
    void holdsAndTimers();
    void idleTimeouts_data();
    void idleTimeouts();
    void failedStartGivesItsHoldBack();
    void unknownFinishArmsTheDefault();
    void teardownWaitsForTheHold();
    void teardownResults_data();
    void teardownResults();
    void sharedOperations_data();
    void sharedOperations();
    void startDuringRemovalWaits();
    void controlStatus_data();
    void controlStatus();
    void reconcileKeepsChatNames();
    void killDiagnosisUsesThePhysicalName();
    void stopAllAtQuit();
    void diskShortageStopsAndRefuses_data();
    void diskShortageStopsAndRefuses();
    void foldersWithoutQuotasAreReported();
    void rootlessStartsSayWhatIsUnbounded();

private:
    // With no random function the manager draws words by its own means, so tests ask
    // physicalName() for the word and do not assume one.
    void make(SandboxContainerManager::RandomIndex random = {});

    std::shared_ptr<RecordingEngine> m_engine;
    std::shared_ptr<SandboxContainerManager> m_manager;
    ManualSleeps m_sleeps;
    // The names given to onSharedContainerRemoved, in order. They are logical names, unlike those
    // in the engine's log.
    QStringList m_removedCallbacks;
};

// Qt Test calls this before every data row as well as every plain test, so no row sees holds,
// timers or log entries of another.
void tst_ContainerManager::init()
{
    make();
}

// Replaces the whole fixture, so a test may call it again after init() to supply its own draws.
// The sleeps and callbacks are cleared before the new manager exists, so everything in them
// afterwards comes from calls made since.
void tst_ContainerManager::make(SandboxContainerManager::RandomIndex random)
{
    m_engine = std::make_shared<RecordingEngine>();
    m_sleeps = ManualSleeps{};
    m_removedCallbacks.clear();
    SandboxContainerManager::Options options;
    options.sleep = m_sleeps.sleep();
    options.random = std::move(random);
    options.onSharedContainerRemoved = [this](QString name) -> QCoro::Task<void> {
        m_removedCallbacks << name;
        co_return;
    };
    m_manager = SandboxContainerManager::create(m_engine, std::move(options));
}

void tst_ContainerManager::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("owned");
    QTest::newRow("chat") << kChatContainer << "Shared" << true;
    QTest::newRow("shared") << kShared << "Shared" << true;
    QTest::newRow("claude") << kClaude << "Claude" << true;
    QTest::newRow("codex") << kCodex << "Codex" << true;
    QTest::newRow("xai") << kXai << "xAI" << true;
    // A label is found from the logical names. A drawn word does not tell which kind of container
    // it stands for, so the label falls back to "Shared", while the name still counts as owned.
    QTest::newRow("a word's physical name") << "kelvane-control-wobble-beta" << "Shared" << true;
    // One more character after the Claude name must spoil the match: matching by prefix would give
    // the label "Claude" and claim a container that is not this application's.
    QTest::newRow("whole names only") << "kelvane-control-claude-beta2" << "Shared" << false;
    // The ending is part of ownership: the same name with -rc in place of -beta belongs to another
    // channel, and must be neither labelled nor owned.
    QTest::newRow("another channel") << "kelvane-control-claude-rc" << "Shared" << false;
}

void tst_ContainerManager::names()
{
    QFETCH(QString, name);
    QFETCH(QString, label);
    QFETCH(bool, owned);
    QCOMPARE(SandboxContainerManager::controlTypeLabel(name), label);
    QCOMPARE(SandboxContainerManager::ownsContainer(name), owned);
    QCOMPARE(SandboxContainerManager::containerName(kChat), kChatContainer);
    // 8 characters of "kelvane-", 8 of the session's id and 5 of "-beta" make 21.
    QCOMPARE(kChatContainer.size(), 21);
    QCOMPARE(SandboxContainerManager::physicalControlName("noodle"), QString("kelvane-control-noodle-beta"));
}

void tst_ContainerManager::sharedNames_data()
{
    QTest::addColumn<BackendID>("backend");
    QTest::addColumn<bool>("split");
    // The number is put in the row's name to keep the four rows apart. Without the split every
    // backend shares one container.
    QTest::addColumn<QString>("name");
    for (const BackendID backend : {BackendID::claudeCode, BackendID::codex, BackendID::codexExec, BackendID::grok})
        QTest::addRow("%d not split", int(backend)) << backend << false << kShared;
    QTest::newRow("claude split") << BackendID::claudeCode << true << kClaude;
    QTest::newRow("codex split") << BackendID::codex << true << kCodex;
    // codex and codexExec map to one container also when split, so a hold by either keeps it alive
    // for both.
    QTest::newRow("codex exec split") << BackendID::codexExec << true << kCodex;
    QTest::newRow("grok split") << BackendID::grok << true << kXai;
}

void tst_ContainerManager::sharedNames()
{
    QFETCH(BackendID, backend);
    QFETCH(bool, split);
    QFETCH(QString, name);
    QCOMPARE(SandboxContainerManager::sharedContainerName(backend, split), name);
}

void tst_ContainerManager::physicalNames()
{
    const QStringList &words = SandboxContainerManager::funWords();
    // Size and both ends of the list are pinned because funWordDraws() relies on them: the size is
    // the bound given to the generator, and index 0 must be "wobble".
    QCOMPARE(words.size(), 118);
    QCOMPARE(words.first(), QString("wobble"));
    QCOMPARE(words.last(), QString("noggin"));
    QVERIFY(words.contains("quokka") && words.contains("quokkas"));

    // The plain shared name and a chat's name are their own physical names.
    for (const QString &name : {kShared, kChatContainer}) {
        const RunningContainer running = await(m_manager->ensureRunning(specNamed(name)));
        QCOMPARE(running.name, name);
        QCOMPARE(m_manager->physicalName(name), name);
    }

    // A split name gets a word, and callers keep using the logical name.
    const RunningContainer claude = await(m_manager->ensureRunning(specNamed(kClaude)));
    // The engine answered with the physical name, so the manager has to put the logical one back
    // before returning; the gateway passes through unchanged.
    QCOMPARE(claude.name, kClaude);
    QCOMPARE(claude.hostGateway, QString("10.0.2.2"));
    const QString physical = *m_manager->physicalName(kClaude);
    QVERIFY2(physical.startsWith("kelvane-control-") && physical.endsWith("-beta") && physical != kClaude,
             qPrintable(physical));
    // mid(16) drops "kelvane-control-" and chopped(5) drops "-beta", so
    // kelvane-control-wobble-beta leaves "wobble".
    QVERIFY(words.contains(physical.mid(16).chopped(5)));
    // The engine must see the drawn name in the spec itself, since it files the container under
    // spec.name().
    QCOMPARE(m_engine->specs.last().name(), physical);
    const std::shared_ptr<ProcessHandle> handle = await(m_manager->exec(kClaude, "/", {}, {"echo", "hi"}, {}, {}));
    QVERIFY(handle);
    QCOMPARE(m_engine->log.last(), "exec " + physical);
    // The same word for the next start of the name.
    await(m_manager->ensureRunning(specNamed(kClaude)));
    QCOMPARE(*m_manager->physicalName(kClaude), physical);

    // A name never started is not running, under its own name.
    try {
        await(m_manager->exec(kXai, "/", {}, {"true"}, {}, {}));
        QFAIL("exec of a container never started succeeded");
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::notRunning);
        QCOMPARE(error.name(), kXai);
    }
}

// Claude always draws first and takes index 0, "wobble". With draws 0, 0, 2 the second name hits
// the taken word once, draws again and gets "noodle" after 2 draws.
void tst_ContainerManager::funWordDraws_data()
{
    QTest::addColumn<QList<qsizetype>>("draws"); // indices the generator gives, in order
    QTest::addColumn<QString>("second");         // the physical name of the second split name
    QTest::addColumn<int>("drawn");              // draws the second name took
    QTest::newRow("no collision") << QList<qsizetype>{0, 1} << "kelvane-control-kerfuffle-beta" << 1;
    QTest::newRow("one redraw") << QList<qsizetype>{0, 0, 2} << "kelvane-control-noodle-beta" << 2;
    // Enough zeros for the one draw of the first name and the 51 of the second: a first draw and
    // 50 redraws. After those the taken word is accepted, so drawing ends even if the generator
    // keeps giving the same index.
    QList<qsizetype> always(60, 0);
    QTest::newRow("51 draws, then the collision stands") << always << "kelvane-control-wobble-beta" << 51;
}

void tst_ContainerManager::funWordDraws()
{
    QFETCH(QList<qsizetype>, draws);
    QFETCH(QString, second);
    QFETCH(int, drawn);
    // Shared, because the generator is moved into the manager while the test goes on reading the
    // count.
    auto calls = std::make_shared<int>(0);
    make([draws, calls](qsizetype bound) {
        Q_ASSERT(bound == 118);
        // Past the end of the list the draw is 0, so an unexpected extra draw shows up as a wrong
        // count and not as an access out of range.
        return draws.value((*calls)++, 0);
    });
    await(m_manager->ensureRunning(specNamed(kClaude)));
    QCOMPARE(*m_manager->physicalName(kClaude), QString("kelvane-control-wobble-beta"));
    QCOMPARE(*calls, 1);
    await(m_manager->ensureRunning(specNamed(kCodex)));
    QCOMPARE(*m_manager->physicalName(kCodex), second);
    // One of the calls was the draw for Claude.
    QCOMPARE(*calls - 1, drawn);
}

void tst_ContainerManager::holdsAndTimers()
{
    // Two chats in one shared container.
    await(m_manager->ensureRunning(specNamed(kShared, 30)));
    // Every successful ensureRunning takes one hold, also when the container already runs, so two
    // starts need two calls of finished() before a timer is armed.
    await(m_manager->ensureRunning(specNamed(kShared, 30)));
    QCOMPARE(m_manager->activeCount(kShared), 2);
    m_manager->finished(kShared);
    QCOMPARE(m_manager->activeCount(kShared), 1);
    QVERIFY(!m_manager->hasIdleTimer(kShared));
    QVERIFY(m_sleeps.pending.isEmpty());
    m_manager->finished(kShared);
    QCOMPARE(m_manager->activeCount(kShared), 0);
    QVERIFY(m_manager->hasIdleTimer(kShared));
    QCOMPARE(m_sleeps.durations(), (QList<qint64>{30'000}));

    // A hold taken while it waits cancels the stop.
    await(m_manager->ensureRunning(specNamed(kShared, 45)));
    QVERIFY(!m_manager->hasIdleTimer(kShared));
    // The first timer's sleep is still in the list although the timer was cancelled. Ending it
    // shows that a stale wake does not stop a container that is held again.
    m_sleeps.fireAll();
    settle();
    QVERIFY(!m_engine->log.contains("stop " + kShared));
    QVERIFY(m_engine->running.contains(kShared));

    // The new timeout counts for the next idle period, and the stop keeps the name.
    m_manager->finished(kShared);
    QCOMPARE(m_sleeps.durations(), (QList<qint64>{45'000}));
    m_sleeps.fireAll();
    QTRY_VERIFY(m_engine->log.contains("stop " + kShared));
    QVERIFY(!m_manager->hasIdleTimer(kShared));
    // A stop, unlike a removal, forgets neither the name nor the timeout.
    QCOMPARE(m_manager->physicalName(kShared), kShared);
    QCOMPARE(m_manager->idleTimeout(kShared), 45.0);

    // Never below zero.
    m_manager->finished(kShared);
    QCOMPARE(m_manager->activeCount(kShared), 0);

    // A hold taken before the start outlives the run's own use: the container stops, even at
    // once, only when it is given back.
    m_manager->hold(kChatContainer);
    // The hold before makes this the second one, so the first finished() leaves 1 and arms
    // nothing. The timeout of 0 is the hard case: the container would stop at once if the earlier
    // hold were not counted.
    await(m_manager->ensureRunning(specNamed(kChatContainer, 0)));
    m_manager->finished(kChatContainer);
    QCOMPARE(m_manager->activeCount(kChatContainer), 1);
    QVERIFY(!m_manager->hasIdleTimer(kChatContainer));
    m_sleeps.fireAll();
    settle();
    QVERIFY(!m_engine->log.contains("stop " + kChatContainer));
    m_manager->finished(kChatContainer);
    QVERIFY(m_manager->hasIdleTimer(kChatContainer));
    m_sleeps.fireAll();
    QTRY_VERIFY(m_engine->log.contains("stop " + kChatContainer));
}

// Timeouts are given in seconds and slept in milliseconds, so 12.5 becomes 12'500. Negative,
// infinite and not-a-number values fall back to the default of 900 seconds.
void tst_ContainerManager::idleTimeouts_data()
{
    QTest::addColumn<double>("timeout");
    QTest::addColumn<qint64>("sleepMs");
    QTest::newRow("as given") << 12.5 << qint64(12'500);
    // Zero is a valid timeout and not a request for the default. It still goes through a sleep, so
    // the stop does not happen inside finished() itself.
    QTest::newRow("zero: after one turn") << 0.0 << qint64(0);
    QTest::newRow("negative") << -1.0 << qint64(900'000);
    QTest::newRow("not a number") << std::nan("") << qint64(900'000);
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << qint64(900'000);
}

void tst_ContainerManager::idleTimeouts()
{
    QFETCH(double, timeout);
    QFETCH(qint64, sleepMs);
    await(m_manager->ensureRunning(specNamed(kChatContainer, timeout)));
    m_manager->finished(kChatContainer);
    QCOMPARE(m_sleeps.durations(), (QList<qint64>{sleepMs}));
    m_sleeps.fireAll();
    QTRY_VERIFY(m_engine->log.contains("stop " + kChatContainer));
}

void tst_ContainerManager::failedStartGivesItsHoldBack()
{
    m_engine->failStart = true;
    try {
        await(m_manager->ensureRunning(specNamed(kClaude, 20)));
        QFAIL("a failed start succeeded");
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::startFailed);
        QCOMPARE(error.description(), QString("Failed to start the container VM: no room"));
    }
    // The hold was taken for the attempt and given back when it failed. That brings the count to 0
    // and arms the timer just as finished() would.
    QCOMPARE(m_manager->activeCount(kClaude), 0);
    QVERIFY(m_manager->hasIdleTimer(kClaude));
    // The timeout and the drawn word are kept from the failed attempt, so the later stop uses 20
    // seconds and the physical name.
    QCOMPARE(m_manager->idleTimeout(kClaude), 20.0);
    const QString physical = *m_manager->physicalName(kClaude);
    QCOMPARE(m_sleeps.durations(), (QList<qint64>{20'000}));
    m_sleeps.fireAll();
    QTRY_VERIFY(m_engine->log.contains("stop " + physical));

    // With another hold, a failed start arms nothing.
    m_engine->failStart = false;
    await(m_manager->ensureRunning(specNamed(kClaude, 20)));
    m_engine->failStart = true;
    QVERIFY_THROWS_EXCEPTION(ContainerError, await(m_manager->ensureRunning(specNamed(kClaude, 20))));
    // The failed start gave back its own hold and not the one of the run before it: 1, then 2,
    // then 1 again. A timer here would stop a container in use.
    QCOMPARE(m_manager->activeCount(kClaude), 1);
    QVERIFY(!m_manager->hasIdleTimer(kClaude));
}

void tst_ContainerManager::unknownFinishArmsTheDefault()
{
    // No start means no timeout and no drawn word on record: the default of 900 seconds applies,
    // and the stop goes out under the logical name.
    m_manager->finished(kXai);
    QCOMPARE(m_manager->activeCount(kXai), 0);
    QCOMPARE(m_sleeps.durations(), (QList<qint64>{900'000}));
    m_sleeps.fireAll();
    QTRY_VERIFY(m_engine->log.contains("stop " + kXai));
}

void tst_ContainerManager::teardownWaitsForTheHold()
{
    await(m_manager->ensureRunning(specNamed(kChatContainer)));
    // The true asks the teardown to wait for holds. It is not awaited yet, since it cannot end
    // before finished() is called further down.
    auto tearing = m_manager->teardown(kChat, true);
    // Polls every 200 ms while the run holds the container.
    for (int poll = 0; poll < 5; ++poll) {
        // Exactly one entry each round: the poll that fireAll() woke has looked again, found the
        // hold and begun its next sleep.
        QCOMPARE(m_sleeps.durations(), (QList<qint64>{200}));
        m_sleeps.fireAll();
        settle();
    }
    QVERIFY(!m_engine->log.contains("remove " + kChatContainer));
    m_manager->finished(kChatContainer); // arms a timer, which the removal drops
    // The teardown's open poll comes first, then the idle timer that finished() has just armed
    // with the 60 seconds of specNamed().
    QCOMPARE(m_sleeps.durations(), (QList<qint64>{200, 60'000}));
    // Ends the poll and the idle timer together. The removal has to win: the check at the end of
    // the test finds no stop sent for a container that is gone.
    m_sleeps.fireAll();
    QTRY_VERIFY(m_engine->log.contains("removed " + kChatContainer));
    // Nothing returned means that nothing stayed behind; teardownResults() covers the name
    // returned on failure.
    QCOMPARE(await(std::move(tearing)), std::nullopt);
    QVERIFY(!m_manager->hasIdleTimer(kChatContainer));
    // A removal forgets the drawn name and the timeout, so a later start begins from nothing.
    QCOMPARE(m_manager->physicalName(kChatContainer), std::nullopt);
    QCOMPARE(m_manager->idleTimeout(kChatContainer), std::nullopt);
    settle();
    QVERIFY(!m_engine->log.contains("stop " + kChatContainer));
}

void tst_ContainerManager::teardownResults_data()
{
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("stuck");
    QTest::addColumn<bool>("failed");
    QTest::newRow("never had a container") << false << false << false;
    QTest::newRow("removed") << true << false << false;
    // The engine reports that the disk remains, and teardown() then returns the container's name,
    // which manualRemovalCommand() can take.
    QTest::newRow("disk stays") << true << true << true;
}

void tst_ContainerManager::teardownResults()
{
    QFETCH(bool, started);
    QFETCH(bool, stuck);
    QFETCH(bool, failed);
    if (started)
        await(m_manager->ensureRunning(specNamed(kChatContainer)));
    if (stuck)
        m_engine->stuckDisks.insert(kChatContainer);
    // With false the teardown does not wait, although the start above still has its hold: no sleep
    // is begun and the count is cleared with the rest. The records are dropped even when the disk
    // stays.
    const std::optional<QString> result = await(m_manager->teardown(kChat, false));
    QCOMPARE(result, failed ? std::optional<QString>(kChatContainer) : std::nullopt);
    QVERIFY(m_sleeps.pending.isEmpty());
    QCOMPARE(m_manager->activeCount(kChatContainer), 0);
    QCOMPARE(m_manager->physicalName(kChatContainer), std::nullopt);
    // Only the chat's own container: the shared ones are left alone.
    QVERIFY(m_removedCallbacks.isEmpty());
}

// The three operations differ in how they treat Codex, which is in use. teardownShared and
// restartShared pass over it; recreateShared removes it too and then the default root file system.
// The words are drawn at run time, so <claude> and <codex> stand in for them until the test fills
// them in. Names never started go to the engine under their logical name.
void tst_ContainerManager::sharedOperations_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("engineCalls");  // after the starts, physical names as <codex> etc.
    QTest::addColumn<QStringList>("callbacks");
    QTest::addColumn<bool>("codexKept");           // count, timeout and physical name of the held Codex name
    const QStringList all{kShared, kClaude, kCodex, kXai};
    QTest::newRow("teardownShared") << "teardownShared"
                                    << QStringList{"remove " + kShared, "removed " + kShared, "remove <claude>",
                                                   "removed <claude>", "remove " + kXai, "removed " + kXai}
                                    << QStringList{kShared, kClaude, kXai} << true;
    QTest::newRow("recreateShared") << "recreateShared"
                                    << QStringList{"remove " + kShared, "removed " + kShared, "remove <claude>",
                                                   "removed <claude>", "remove <codex>", "removed <codex>",
                                                   "remove " + kXai, "removed " + kXai, "removeDefaultRootfs"}
                                    << all << false;
    // A restart removes nothing, so it makes no callback and keeps each name's records.
    QTest::newRow("restartShared") << "restartShared"
                                   << QStringList{"restart " + kShared, "restart <claude>", "restart " + kXai}
                                   << QStringList{} << true;
}

void tst_ContainerManager::sharedOperations()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, engineCalls);
    QFETCH(QStringList, callbacks);
    QFETCH(bool, codexKept);

    // Claude ran and went idle (timer pending); Codex is in use; the others were never started.
    await(m_manager->ensureRunning(specNamed(kClaude)));
    m_manager->finished(kClaude);
    await(m_manager->ensureRunning(specNamed(kCodex, 33)));
    const QString claude = *m_manager->physicalName(kClaude);
    const QString codex = *m_manager->physicalName(kCodex);
    QVERIFY(m_manager->hasIdleTimer(kClaude));
    // The starts are dropped from the log, so it can be compared as a whole with the expected
    // calls.
    m_engine->log.clear();

    if (operation == "teardownShared")
        await(m_manager->teardownShared());
    else if (operation == "recreateShared")
        await(m_manager->recreateShared());
    else
        await(m_manager->restartShared());

    // Replaces the marker wherever it occurs in an entry, so "remove <claude>" and "removed
    // <claude>" are both filled in.
    engineCalls.replaceInStrings("<claude>", claude);
    engineCalls.replaceInStrings("<codex>", codex);
    QCOMPARE(m_engine->log, engineCalls);
    QCOMPARE(m_removedCallbacks, callbacks);
    // Every operation drops the idle timer of a name it handled.
    QVERIFY(!m_manager->hasIdleTimer(kClaude));
    // A restarted container goes on under its word with its timeout of 60. After a removal both
    // must be gone, or the next start would reuse them.
    const bool restarted = operation == "restartShared";
    QCOMPARE(m_manager->physicalName(kClaude), restarted ? std::optional<QString>(claude) : std::nullopt);
    QCOMPARE(m_manager->idleTimeout(kClaude), restarted ? std::optional<double>(60) : std::nullopt);
    QCOMPARE(m_manager->activeCount(kCodex), codexKept ? 1 : 0);
    QCOMPARE(m_manager->idleTimeout(kCodex), codexKept ? std::optional<double>(33) : std::nullopt);
    QCOMPARE(m_manager->physicalName(kCodex), codexKept ? std::optional<QString>(codex) : std::nullopt);
    // No timer is armed by any of them.
    settle();
    // The one sleep allowed is the 60'000 that began when Claude went idle before the operation.
    // Its timer is cancelled, but the entry stays until it is fired.
    QVERIFY(m_sleeps.durations().isEmpty() || m_sleeps.durations() == QList<qint64>{60'000});

    if (operation == "recreateShared") {
        // The run that held Codex gives its hold back later: a default timer, and the next
        // start draws a new word.
        m_manager->finished(kCodex);
        QCOMPARE(m_manager->activeCount(kCodex), 0);
        // The 33 seconds were forgotten with the container, so the late finished() is treated like
        // one for an unknown name: the count stays at 0 and the default timer is armed.
        QCOMPARE(m_sleeps.durations().last(), 900'000);
    }
}

void tst_ContainerManager::startDuringRemovalWaits()
{
    await(m_manager->ensureRunning(specNamed(kClaude)));
    m_manager->finished(kClaude);
    const QString old = *m_manager->physicalName(kClaude);
    const AsyncLatch<bool> gate;
    // The gate is filed under the physical name because that is what the engine is asked to
    // remove. It holds Claude's removal between its two log entries.
    m_engine->removeGates.insert(old, gate);
    auto tearing = m_manager->teardownShared();
    // teardownShared() removes the plain shared name first, so Claude's removal may not have begun
    // when the call returns.
    QTRY_VERIFY(m_engine->log.contains("remove " + old));

    auto starting = m_manager->ensureRunning(specNamed(kClaude));
    settle();
    QVERIFY(!starting.isReady());
    // The waiting start has no hold yet. Removal clears a name's count, so a hold taken this early
    // could be wiped out; after the gate opens the count is 1.
    QCOMPARE(m_manager->activeCount(kClaude), 0);
    gate.set(true);
    const RunningContainer running = await(std::move(starting));
    await(std::move(tearing));
    QCOMPARE(running.name, kClaude);
    // A fresh container under a name of its own, which exec and finished reach.
    const std::optional<QString> physical = m_manager->physicalName(kClaude);
    QVERIFY(physical);
    // The new name is tied to the engine's latest spec, which shows that the start did not go to
    // the container being removed. The test does not demand that the word differ from the old one.
    QCOMPARE(m_engine->specs.last().name(), *physical);
    QVERIFY(m_engine->running.contains(*physical));
    QCOMPARE(m_manager->activeCount(kClaude), 1);
    const std::shared_ptr<ProcessHandle> handle = await(m_manager->exec(kClaude, "/", {}, {"true"}, {}, {}));
    QVERIFY(handle);
    m_manager->finished(kClaude);
    QVERIFY(m_manager->hasIdleTimer(kClaude));
}

void tst_ContainerManager::controlStatus_data()
{
    QTest::addColumn<QStringList>("runningNames"); // logical names that run
    QTest::addColumn<QStringList>("diskNames");    // logical names with only a disk
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("rows"); // label:running
    QTest::addColumn<QString>("sampled");  // whose sample is the usage, empty for none
    QTest::newRow("none") << QStringList{} << QStringList{} << false << false << QStringList{} << "";
    QTest::newRow("claude on disk, codex running")
        << QStringList{kCodex} << QStringList{kClaude} << true << true << QStringList{"Claude:0", "Codex:1"} << kCodex;
    QTest::newRow("only a stopped claude") << QStringList{} << QStringList{kClaude} << true << false
                                           << QStringList{"Claude:0"} << "";
    QTest::newRow("only xai running") << QStringList{kXai} << QStringList{} << true << true << QStringList{"xAI:1"}
                                      << kXai;
    // Rows come in the fixed order Shared, Claude, Codex, xAI, whatever the order of the starts.
    // The usage is that of the first running one in this order: xAI starts first here, yet Shared
    // is sampled.
    QTest::newRow("all, in order") << QStringList{kXai, kShared} << QStringList{kCodex, kClaude} << true << true
                                   << QStringList{"Shared:1", "Claude:0", "Codex:0", "xAI:1"} << kShared;
}

void tst_ContainerManager::controlStatus()
{
    QFETCH(QStringList, runningNames);
    QFETCH(QStringList, diskNames);
    QFETCH(bool, exists);
    QFETCH(bool, running);
    QFETCH(QStringList, rows);
    QFETCH(QString, sampled);
    // Every name is really started, also those meant to have just a disk, because that is how it
    // gets its physical name and its disk.
    for (const QString &name : runningNames + diskNames) {
        await(m_manager->ensureRunning(specNamed(name)));
        m_manager->finished(name);
    }
    QHash<QString, QString> physical;
    for (const QString &name : runningNames + diskNames)
        physical.insert(name, *m_manager->physicalName(name));
    // Taken from the engine's set directly, so the manager is not told; the status can be right
    // only if it asks the engine.
    for (const QString &name : diskNames)
        m_engine->running.remove(physical.value(name));
    double cpu = 1;
    // Each sample has another first value, so the comparison at the end tells whose it is. In the
    // last row xAI gets 1 and Shared gets 2.
    for (const QString &name : runningNames)
        m_engine->samples.insert(physical.value(name), ContainerResourceSample(cpu++, 10, 100));

    QCOMPARE(m_manager->controlContainerStatus(), (ContainerHousekeeping::ControlStatus{exists, running}));
    QStringList seen;
    for (const ControlContainerEntry &entry : m_manager->controlContainers()) {
        seen << entry.typeLabel + ':' + (entry.running ? '1' : '0');
        // Turns the label into its position, the position into the logical name and that into the
        // physical one. The labels listed here must stay in the order of
        // allSharedControlContainerNames(), and an unknown label would give position -1.
        QCOMPARE(entry.name, physical.value(SandboxContainerManager::allSharedControlContainerNames().at(
                                 QStringList{"Shared", "Claude", "Codex", "xAI"}.indexOf(entry.typeLabel))));
    }
    QCOMPARE(seen, rows);
    const std::optional<ContainerResourceSample> usage = await(m_manager->controlContainerUsage());
    if (sampled.isEmpty())
        QCOMPARE(usage, std::nullopt);
    else
        QCOMPARE(usage, m_engine->samples.value(physical.value(sampled)));
}

void tst_ContainerManager::reconcileKeepsChatNames()
{
    const SessionID other(QStringLiteral("FFEEDDCC-0000-0000-0000-000000000000"));
    // The manager turns chats into container names and passes those alone; shared containers are
    // not in the set. With no chats the engine is still called, with an empty set.
    await(m_manager->reconcile({kChat, other}));
    await(m_manager->reconcile({}));
    QCOMPARE(m_engine->log, (QStringList{"reconcileDisk kelvane-0a1b2c3d-beta,kelvane-ffeeddcc-beta", "reconcileDisk "}));
    QCOMPARE(m_manager->manualRemovalCommand({kChatContainer}), "rm " + kChatContainer);
}

void tst_ContainerManager::killDiagnosisUsesThePhysicalName()
{
    await(m_manager->ensureRunning(specNamed(kXai)));
    const QString physical = *m_manager->physicalName(kXai);
    // Asked by logical name and answered for the physical one: the first value is true because
    // that container runs, the other two are the engine's fixed ones.
    const ContainerKillDiagnosis diagnosis = await(m_manager->diagnoseContainerKill(kXai));
    QCOMPARE(m_engine->log.last(), "diagnoseKill " + physical);
    QCOMPARE(diagnosis, (ContainerKillDiagnosis{true, 2, std::nullopt}));
    await(m_manager->reclaimMemoryNow());
    QCOMPARE(m_engine->log.last(), QString("reclaimMemoryNow"));
}

// Every container the manager knows is stopped under its physical name, also one the engine no
// longer reports running (its stop may be under way; the engine's stop awaits it); none is
// removed, no timer stays, and nothing starts afterwards.
void tst_ContainerManager::stopAllAtQuit()
{
    await(m_manager->ensureRunning(specNamed(kChatContainer)));
    await(m_manager->ensureRunning(specNamed(kCodex)));
    m_manager->finished(kChatContainer);
    await(m_manager->ensureRunning(specNamed(kXai)));
    // Goes to the engine and not through the manager, which therefore still counts xAI as started.
    await(m_engine->stop(*m_manager->physicalName(kXai)));
    m_engine->log.clear();
    await(m_manager->stopAll());
    QCOMPARE(m_engine->log, (QStringList{"stop " + kChatContainer, "stop " + *m_manager->physicalName(kCodex),
                                         "stop " + *m_manager->physicalName(kXai)}));
    QVERIFY(!m_manager->hasIdleTimer(kChatContainer));
    QVERIFY(m_engine->running.isEmpty());
    // Three containers were started and all their disks remain: quitting stops them without
    // deleting anything.
    QCOMPARE(m_engine->disks.size(), 3);
    // The start has to be refused with an error. The limit keeps the test from hanging if it
    // neither succeeds nor fails.
    const AwaitOutcome late = awaitWithin(m_manager->ensureRunning(specNamed(kShared)), 10000);
    QVERIFY(late.error);
    QVERIFY(!m_engine->log.contains("ensureRunning " + kShared));
}


namespace {

// The free space of each path, read by the manager on the blocking pool.
struct FakeDisks
{
    // The test changes the figures on its own thread while a watch may be reading them on the
    // pool, so both sides lock.
    std::mutex mutex;
    QHash<QString, DiskSpace> spaces;

    void set(const QString &path, double totalGiB, double freeGiB)
    {
        const std::lock_guard lock(mutex);
        // DiskSpace takes the free bytes first and the total second, the reverse of this
        // function's parameters. 0.5 GiB becomes 536'870'912 bytes.
        spaces.insert(path, DiskSpace{quint64(freeGiB * double(1ULL << 30)), quint64(totalGiB * double(1ULL << 30))});
    }
    std::optional<DiskSpace> read(const QString &path)
    {
        const std::lock_guard lock(mutex);
        const auto it = spaces.constFind(path);
        // A path that was not set has no reading. The value is copied out while the lock is held.
        return it == spaces.cend() ? std::nullopt : std::optional<DiskSpace>(*it);
    }
};

} // namespace

void tst_ContainerManager::diskShortageStopsAndRefuses_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("totalGiB");
    QTest::addColumn<double>("freeGiB");
    // The floor is the larger of 1 GiB and 2 % of the disk. 2 % of 40 GiB is 0.8, so 1.0 applies;
    // 2 % of 1000 GiB is 20, so 15 free is too little and 25 is enough.
    QTest::addColumn<QString>("floor"); // empty: not stopped
    QTest::newRow("writable mount") << "/w" << 40.0 << 0.5 << "1.0 GiB";
    QTest::newRow("data folder") << "/data" << 20.0 << 0.9 << "1.0 GiB";
    // One write cannot pass the floor: a guest that goes on writing is stopped just above it.
    QTest::newRow("just above the floor") << "/w" << 40.0 << 1.01 << "1.0 GiB";
    QTest::newRow("large disk, 2 %") << "/w" << 1000.0 << 15.0 << "20.0 GiB";
    QTest::newRow("large disk above 2 %") << "/w" << 1000.0 << 25.0 << "";
    // 0.1 GiB is far below the floor, but the container cannot write here, so it is not at fault
    // and keeps running.
    QTest::newRow("read-only mount") << "/r" << 100.0 << 0.1 << "";
}

// A guest filling a folder the application needs: its container is stopped with the reason,
// which the kill diagnosis carries, no start is made while the space lacks, and one is once it
// is back.
void tst_ContainerManager::diskShortageStopsAndRefuses()
{
    QFETCH(QString, path);
    QFETCH(double, totalGiB);
    QFETCH(double, freeGiB);
    QFETCH(QString, floor);
    const auto disks = std::make_shared<FakeDisks>();
    // Every folder starts with half its space free, so the first start is allowed and the shortage
    // comes later, while the container runs.
    for (const char *folder : {"/w", "/r", "/data"})
        disks->set(folder, 100, 50);
    // A list of its own for the disk watch: ending a watch round does not end the idle timers,
    // which stay in m_sleeps.
    ManualSleeps watch;
    SandboxContainerManager::Options options;
    options.sleep = m_sleeps.sleep();
    options.diskWatchSleep = watch.sleep();
    options.guardedFolders = {"/data"};
    options.freeSpace = [disks](const QString &folder) { return disks->read(folder); };
    m_manager = SandboxContainerManager::create(m_engine, std::move(options));
    // The last value of a mount says whether it is read-only: /w is writable and /r is not. /data
    // is no mount at all and is watched because it is a guarded folder.
    const ContainerSpec spec({.name = kChatContainer,
                              .image = "example.test/sandbox:1",
                              .mounts = {{"/w", "/workspace", false}, {"/r", "/ref", true}}});
    await(m_manager->ensureRunning(spec));
    QCOMPARE(watch.durations(), QList<qint64>{SandboxContainerManager::kDiskWatchInterval.count()});
    watch.fireAll();
    // fireAll() emptied the list, so an entry here is a new one: the watch has looked, found
    // enough space and begun its next wait.
    QTRY_COMPARE(watch.durations(), QList<qint64>{SandboxContainerManager::kDiskWatchInterval.count()});
    QVERIFY(m_engine->isRunning(kChatContainer));

    disks->set(path, totalGiB, freeGiB);
    watch.fireAll();
    if (floor.isEmpty()) {
        QTRY_COMPARE(watch.durations(), QList<qint64>{SandboxContainerManager::kDiskWatchInterval.count()});
        QVERIFY(m_engine->isRunning(kChatContainer));
        QCOMPARE(await(m_manager->diagnoseContainerKill(kChatContainer)).stopReason, std::nullopt);
        return;
    }
    // The reading happens on the pool and the stop follows it, so the result has to be waited for.
    QTRY_VERIFY(!m_engine->isRunning(kChatContainer));
    const QString reason = QStringLiteral("less than %1 is free on %2.").arg(floor, path);
    QCOMPARE(await(m_manager->diagnoseContainerKill(kChatContainer)).stopReason.value_or("<none>"),
             "The sandbox was stopped: " + reason);
    // Nothing runs any more: the watch ends.
    QTRY_VERIFY(watch.pending.isEmpty());

    // The run gives back its hold, so that the count checked after the refused start shows that
    // start's effect alone.
    m_manager->finished(kChatContainer);
    const QStringList before = m_engine->log;
    try {
        (void)await(m_manager->ensureRunning(spec));
        QFAIL("a start with the disk short");
    } catch (const ContainerError &error) {
        QVERIFY2(error.description().contains("The sandbox cannot start: " + reason), qPrintable(error.description()));
    }
    QCOMPARE(m_engine->log, before); // the engine was not asked
    QCOMPARE(m_manager->activeCount(kChatContainer), 0);

    disks->set(path, totalGiB, totalGiB / 2);
    await(m_manager->ensureRunning(spec));
    QVERIFY(m_engine->isRunning(kChatContainer));
    // A start that succeeds clears the earlier reason; otherwise a later, unrelated end of the
    // container would be blamed on the disk.
    QCOMPARE(await(m_manager->diagnoseContainerKill(kChatContainer)).stopReason, std::nullopt);
    // The watch ended with the last container and must begin again with this one.
    QCOMPARE(watch.durations(), QList<qint64>{SandboxContainerManager::kDiskWatchInterval.count()});
}

// A start whose writable folder lies where the file system has no project quotas (a tmpfs has
// none on any kernel) says so for the Control tab; read-only folders are never bounded.
void tst_ContainerManager::foldersWithoutQuotasAreReported()
{
    if (::geteuid() != 0)
        QSKIP("quotas are set as root only");
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    if (::mount("tmpfs", QFile::encodeName(temp.path()).constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable("cannot mount a tmpfs here: " + QString::fromLocal8Bit(strerror(errno))));
    // Declared after temp and so run before it, so the folder is no longer a mount point when
    // QTemporaryDir deletes it. MNT_DETACH takes the mount away even if something still uses it.
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(temp.path()).constData(), MNT_DETACH); });
    SandboxContainerManager::Options options;
    options.sleep = m_sleeps.sleep();
    // Fixed figures, 50 of 100 GiB free: the real tmpfs of 1 MiB lies below the 1 GiB floor, and
    // the start would be refused before quotas matter.
    options.freeSpace = [](const QString &) { return DiskSpace{quint64(50) << 30, quint64(100) << 30}; };
    m_manager = SandboxContainerManager::create(m_engine, std::move(options));
    QCOMPARE(m_manager->sharedFoldersUnbounded(), std::nullopt);
    await(m_manager->ensureRunning(ContainerSpec(
        {.name = kClaude, .image = "example.test/sandbox:1", .mounts = {{temp.path(), "/workspace", true}}})));
    // The folder is on the same tmpfs but mounted read-only, so no bound is needed and nothing is
    // reported.
    QCOMPARE(m_manager->sharedFoldersUnbounded(), std::nullopt);
    await(m_manager->ensureRunning(ContainerSpec(
        {.name = kChatContainer, .image = "example.test/sandbox:1", .mounts = {{temp.path(), "/workspace", false}}})));
    const QString reason = m_manager->sharedFoldersUnbounded().value_or("<bounded>");
    QVERIFY2(reason.contains("quotas") && reason.contains(temp.path()), qPrintable(reason));
    // Each name as its own last start found it, for its chats.
    QCOMPARE(m_manager->boundsOf(kClaude), ContainerBounds{});
    // The second value is false here and true in the rootless test, where the container has no
    // cgroup. Claude's entry above stays empty, so one container's finding does not spread to
    // another.
    QCOMPARE(m_manager->boundsOf(kChatContainer), (ContainerBounds{reason, false}));
    QCOMPARE(m_manager->boundsOf(QStringLiteral("kelvane-never-started-beta")), ContainerBounds{});
    QCOMPARE(await(m_manager->teardown(kChat, false)), std::nullopt);
    // The teardown drops the bounds with the container's other records, so the name reads like one
    // never started.
    QCOMPARE(m_manager->boundsOf(kChatContainer), ContainerBounds{});
}

// Run as a desktop user nothing can give the folders a bound, and the container has no cgroup:
// both are said. As root the test runs itself as such a user.
void tst_ContainerManager::rootlessStartsSayWhatIsUnbounded()
{
    if (::geteuid() == 0) {
        if (const QString why = RootlessUser::skipReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const RootlessUser user(temp.path());
        // Runs this same executable again for this one function. The child is not root, so it
        // skips this branch and makes the checks below.
        const RootlessUser::Outcome outcome = user.run(QCoreApplication::applicationFilePath(),
                                                       {"tst_containermanager", "rootlessStartsSayWhatIsUnbounded"});
        QVERIFY2(outcome.finished && outcome.exitCode == 0, outcome.out.constData());
        // The exit code alone is not enough: a child that skipped the test would also end with 0.
        // The PASS line shows that the checks ran.
        QVERIFY2(outcome.out.contains("PASS   : tst_ContainerManager::rootlessStartsSayWhatIsUnbounded()"),
                 outcome.out.constData());
        return;
    }
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    await(m_manager->ensureRunning(ContainerSpec(
        {.name = kClaude, .image = "example.test/sandbox:1", .mounts = {{temp.path(), "/workspace", true}}})));
    // A read-only folder needs no bound, so there is no reason text, but the missing cgroup is
    // reported whatever the mounts are.
    QCOMPARE(m_manager->boundsOf(kClaude), (ContainerBounds{std::nullopt, true}));
    QCOMPARE(m_manager->sharedFoldersUnbounded(), std::nullopt);
    await(m_manager->ensureRunning(ContainerSpec(
        {.name = kChatContainer, .image = "example.test/sandbox:1", .mounts = {{temp.path(), "/workspace", false}}})));
    QCOMPARE(m_manager->boundsOf(kChatContainer), (ContainerBounds{QString(FolderQuota::kNeedsRoot), true}));
    // The writable folder adds the reason, both in the container's own bounds and in the summary
    // over the shared folders.
    QCOMPARE(m_manager->sharedFoldersUnbounded(), std::optional<QString>(FolderQuota::kNeedsRoot));
}

// The moc output is included below because a class with Q_OBJECT is declared in this source file
// and not in a header.
QTEST_MAIN(tst_ContainerManager)
#include "tst_containermanager.moc"
