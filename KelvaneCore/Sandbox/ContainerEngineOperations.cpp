/*
 * Passes container requests on to a shared ContainerEngine, mostly as coroutines, and ends runc
 * containers and slirp4netns helpers that were left behind. The cleanup in endLeftovers first asks
 * the engine which names to spare, then hands that snapshot to a blocking pool. There runc lists
 * its containers, the unspared ones are ended with their helpers, and the bundle folders are
 * searched for helpers whose container is gone. The names dealt with go back to the engine through
 * releaseLeftovers. reconcileDisk runs this cleanup before the engine touches the disk, and the
 * constructor records in m_unavailable why the engine cannot be used.
 */
#include "ContainerEngineOperations.h"

#include "Async/BlockingPool.h"
#include "Sandbox/ContainerCgroups.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ProcessIdentity.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <QCoro/QCoroFuture>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

Q_LOGGING_CATEGORY(lcLeftovers, "kelvane.sandbox.leftovers")

namespace {

// One container from runc's list. A pid of 0 means that no init process is known, so a search by
// pid finds no helper for it.
struct Leftover
{
    QString id;
    qint32 pid = 0;
};

// Searches PATH first and the two sbin folders only when that finds nothing, since an ordinary
// user's PATH often lacks them. The result is empty when runc is in neither place.
QString findRunc()
{
    QString runc = QStandardPaths::findExecutable(QStringLiteral("runc"));
    if (runc.isEmpty())
        runc = QStandardPaths::findExecutable(QStringLiteral("runc"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return runc;
}

// Makes one shell word out of any text. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Runs a program to its end and gives its exit code, or -1 when it did not start, ran too long or
// crashed. It blocks the calling thread, in the worst case for about 30 + 60 + 5 = 95 seconds, so
// it belongs on a pool thread. The output is left untouched on a failed start or a timeout, but is
// filled even when the exit code is not 0.
int runQuietly(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QProcess process;
    // A program that reads its input gets an immediate end of file instead of waiting for text
    // that never comes.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForStarted(30000))
        return -1;
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Gives the killed process time to be reaped before the QProcess is destroyed.
        process.waitForFinished(5000);
        return -1;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Network helpers that serve the given init process: slirp4netns with its pid as an argument,
// owned by this user.
QList<qint32> networkHelpersOf(qint32 initPID)
{
    QList<qint32> helpers;
    // Without this, a pid of 0 would match any helper that merely has "0" among its arguments.
    if (initPID <= 0)
        return helpers;
    const QString wanted = QString::number(initPID);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        // Only the folders named by a number are processes: "1234" passes, "self" does not.
        const qint32 pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        struct stat info {};
        // A process can end between the listing and this call. The failed stat then just skips it,
        // as does a failed open below.
        if (::stat(QFile::encodeName(QStringLiteral("/proc/") + entry).constData(), &info) != 0
            || info.st_uid != ::geteuid())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        // The kernel separates the arguments with NUL bytes. The first one may be a full path, so
        // only its file name is compared.
        const QList<QByteArray> argv = cmdline.readAll().split('\0');
        if (argv.isEmpty() || !QFileInfo(QString::fromLocal8Bit(argv.first())).fileName().startsWith(QLatin1String("slirp4netns")))
            continue;
        for (const QByteArray &arg : argv) {
            // The whole argument has to match, so a search for 12 does not pick up a helper that
            // serves 123.
            if (QString::fromLocal8Bit(arg) == wanted) {
                helpers << pid;
                break;
            }
        }
    }
    return helpers;
}

// The containers of this build in runc's state folder, with their init process.
QList<Leftover> leftoversIn(const QString &runc, const QString &stateRoot)
{
    QList<Leftover> found;
    QByteArray listing;
    // A failed listing looks the same to the caller as an empty one, and so does output that is
    // not a JSON array.
    if (runQuietly(runc, {QStringLiteral("--root"), stateRoot, QStringLiteral("list"), QStringLiteral("--format"),
                          QStringLiteral("json")},
                   &listing)
        != 0)
        return found;
    for (const QJsonValue &value : QJsonDocument::fromJson(listing).array()) {
        const QJsonObject object = value.toObject();
        const QString id = object.value(QLatin1String("id")).toString();
        // Containers whose id lacks this suffix are not ours to end. A missing pid is read as 0.
        if (id.endsWith(kContainerChannelSuffix))
            found.append(Leftover{id, qint32(object.value(QLatin1String("pid")).toInteger())});
    }
    return found;
}

bool isNetworkHelper(qint32 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    const QByteArray argv0 = cmdline.readAll().split('\0').value(0);
    return QFileInfo(QString::fromLocal8Bit(argv0)).fileName().startsWith(QLatin1String("slirp4netns"));
}

// The network helper recorded in a bundle, while that very process still runs.
std::optional<qint32> recordedHelper(const QString &bundle)
{
    QFile file(bundle + QLatin1Char('/') + kNetworkHelperRecord);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<ProcessIdentity> helper =
        ProcessIdentity::fromJson(QJsonDocument::fromJson(file.readAll()).object());
    // A missing or unreadable record gives no helper. The name is checked as well as the identity
    // because callers send SIGKILL to the PID returned here.
    if (!helper || !helper->alive() || !isNetworkHelper(helper->pid))
        return std::nullopt;
    return helper->pid;
}

// Ends one container and then its helpers. The helpers are looked up before runc kills the init,
// because that PID may belong to another process afterwards.
void endLeftover(const QString &runc, const QString &stateRoot, const Leftover &leftover, const QString &bundle)
{
    // An init that died while the application was down shows as PID 0: only the record then
    // names the helper.
    QList<qint32> helpers = networkHelpersOf(leftover.pid);
    if (const std::optional<qint32> recorded = recordedHelper(bundle); recorded && !helpers.contains(*recorded))
        helpers << *recorded;
    const QStringList root{QStringLiteral("--root"), stateRoot};
    // The result is ignored, since the kill fails for a container that has already stopped. The
    // forced delete that follows is the step that counts, and even its failure does not keep the
    // cgroups and helpers from being handled.
    runQuietly(runc, root + QStringList{QStringLiteral("kill"), leftover.id, QStringLiteral("KILL")});
    if (runQuietly(runc, root + QStringList{QStringLiteral("delete"), QStringLiteral("--force"), leftover.id}) != 0)
        qCWarning(lcLeftovers) << "runc delete" << leftover.id << "failed";
    removeContainerCgroups(leftover.id);
    for (const qint32 pid : helpers)
        ::kill(pid, SIGKILL);
}

} // namespace

RuncEngineOperations::RuncEngineOperations(std::shared_ptr<ContainerEngine> engine)
    : m_engine(std::move(engine))
{
    // The check does not wait for anything, so it is done when this call returns.
    [](ContainerEngine &engine, std::optional<QString> &reason) -> QCoro::Task<void> {
        // The engine and the reason are parameters rather than captures: a coroutine keeps its
        // parameters in its frame, while the lambda object is gone after this statement.
        try {
            co_await engine.sharedVMM();
        } catch (const ContainerError &error) {
            reason = error.detail();
        }
    }(*m_engine, m_unavailable);
}

RuncEngineOperations::~RuncEngineOperations() = default;

QCoro::Task<RunningContainer> RuncEngineOperations::ensureRunning(ContainerSpec spec)
{
    // This copy lives in the coroutine frame and keeps the engine alive while the call is
    // suspended, even if this object is destroyed meanwhile. The coroutines below that begin with
    // the same copy rely on it too. Arguments are taken by value for the same reason, as a
    // reference could outlive the caller's variable.
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_return co_await engine->ensureRunning(std::move(spec));
}

QCoro::Task<LiveMountsAdded> RuncEngineOperations::addMounts(QString name, QList<ContainerSpec::Mount> mounts)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_return co_await engine->addMounts(std::move(name), std::move(mounts));
}

// An unset uid or gid is passed on unset, so the engine decides what that means.
QCoro::Task<std::shared_ptr<ProcessHandle>> RuncEngineOperations::exec(QString name, QString workdir, Environment env,
                                                                       QStringList argv, std::optional<qint64> uid,
                                                                       std::optional<qint64> gid, qsizetype maxLineBytes)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    auto executing =
        engine->exec(std::move(name), std::move(workdir), std::move(env), std::move(argv), uid, gid, maxLineBytes);
    co_return co_await executing;
}

QCoro::Task<void> RuncEngineOperations::stop(QString name)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_await engine->stop(std::move(name));
}

QCoro::Task<void> RuncEngineOperations::stopAll()
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_await engine->stopAll();
}

QCoro::Task<void> RuncEngineOperations::restart(QString name)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_await engine->restart(std::move(name));
}

QCoro::Task<bool> RuncEngineOperations::remove(QString name)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_return co_await engine->remove(std::move(name));
}

// Without runc, or with a problem in the runtime folder, nothing is ended and releaseLeftovers is
// not called. All questions to the engine are asked before the pool work starts.
QCoro::Task<void> RuncEngineOperations::endLeftovers()
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    const QString runc = findRunc();
    if (runc.isEmpty())
        co_return;
    if (const std::optional<QString> problem = engine->runtimeFolderProblem()) {
        qCWarning(lcLeftovers).noquote() << "leftover containers stay:" << *problem;
        co_return;
    }
    const QString stateRoot = engine->runtimeFolder() + QLatin1String("/state");
    const QString bundles = engine->runtimeFolder() + QLatin1String("/bundles");
    // Left alone: what this engine runs or starts, and what another live Kelvane started.
    QSet<QString> spared;
    for (const QString &name : engine->list())
        spared.insert(name);
    // The folder names under bundles are container names, so this also covers containers that the
    // engine's own list does not hold. Hidden folders are included because a name may begin with a
    // dot.
    for (const QString &name : QDir(bundles).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (engine->isBusy(name) || engine->ownedElsewhere(name))
            spared.insert(name);
    }
    // The lambda holds copies of plain values and neither this object nor the engine, so the pool
    // thread touches no engine state. It keeps the slow runc calls off the calling thread.
    QFuture<QStringList> ending = QtConcurrent::run(blockingPool(), [runc, stateRoot, bundles, spared] {
        QStringList ended;
        for (const Leftover &leftover : leftoversIn(runc, stateRoot)) {
            if (spared.contains(leftover.id))
                continue;
            endLeftover(runc, stateRoot, leftover, bundles + QLatin1Char('/') + leftover.id);
            ended << leftover.id;
        }
        // A container runc no longer knows may still have left its network helper.
        for (const QString &name : QDir(bundles).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            // Names ended above are skipped so that none is reported twice.
            if (spared.contains(name) || ended.contains(name) || !name.endsWith(kContainerChannelSuffix))
                continue;
            if (const std::optional<qint32> helper = recordedHelper(bundles + QLatin1Char('/') + name))
                ::kill(*helper, SIGKILL);
            // The name is reported even when no helper was found, so the engine also gets to
            // release bundles that have nothing running.
            ended << name;
        }
        return ended;
    });
    const QStringList ended = co_await ending;
    co_await engine->releaseLeftovers(ended);
}

QCoro::Task<void> RuncEngineOperations::reconcileDisk(QSet<QString> keepNames)
{
    // Leftovers go first, so that their containers are dealt with before the engine sorts out the
    // disk. When endLeftovers returns early, the reconciling still takes place.
    co_await endLeftovers();
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_await engine->reconcileDisk(std::move(keepNames));
}

QCoro::Task<void> RuncEngineOperations::removeDefaultRootfs()
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_await engine->removeDefaultRootfs();
}

QCoro::Task<void> RuncEngineOperations::reclaimMemoryNow()
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_await engine->reclaimMemoryNow();
}

// A plain query needs no copy of the engine pointer: it finishes before it returns, so nothing can
// be destroyed in between.
MemoryReclaim RuncEngineOperations::memoryReclaim() const
{
    return m_engine->memoryReclaim();
}

bool RuncEngineOperations::isRunning(const QString &name) const
{
    return m_engine->isRunning(name);
}

bool RuncEngineOperations::containerExists(const QString &name) const
{
    return m_engine->containerExists(name);
}

QCoro::Task<std::optional<ContainerResourceSample>> RuncEngineOperations::sampleResourceUsage(QString name)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_return co_await engine->sampleResourceUsage(std::move(name));
}

std::optional<ContainerDownloadProgress> RuncEngineOperations::currentDownloadProgress() const
{
    return m_engine->currentDownloadProgress();
}

QCoro::Task<ContainerKillDiagnosis> RuncEngineOperations::diagnoseKill(QString name)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_return co_await engine->diagnoseKill(std::move(name));
}

QCoro::Task<std::optional<DiskContents>> RuncEngineOperations::diskContents(QString name, QString onFileSystemOf,
                                                                             qint64 sinceNanoseconds, int count)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_return co_await engine->diskContents(std::move(name), std::move(onFileSystemOf), sinceNanoseconds, count);
}

// The path travels as raw bytes because a Linux file name need not be valid UTF-8, and a QString
// could change it.
QCoro::Task<LeftFileRemoval> RuncEngineOperations::removeFromStoppedDisk(QString name, QByteArray relative, quint64 inode)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_return co_await engine->removeFromStoppedDisk(std::move(name), std::move(relative), inode);
}

QCoro::Task<ProcessEnding> RuncEngineOperations::endProcesses(QString name, std::optional<qint64> uid)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_return co_await engine->endProcesses(std::move(name), uid);
}

QStringList RuncEngineOperations::liveDiskImages() const
{
    return m_engine->liveDiskImages();
}

QCoro::Task<void> RuncEngineOperations::limitFileSize(QString name, quint64 bytes)
{
    const std::shared_ptr<ContainerEngine> engine = m_engine;
    co_await engine->limitFileSize(std::move(name), bytes);
}

// Only builds the command text and runs nothing. For the name x and the storage root /s, the
// folder to delete is '/s/instances/x'.
QString RuncEngineOperations::manualRemovalCommand(const QStringList &names) const
{
    // The bare name is the fallback, leaving it to the user's shell to find the program.
    const QString runc = findRunc().isEmpty() ? QStringLiteral("runc") : findRunc();
    QStringList quotedNames;
    QStringList rootfs;
    QStringList folders;
    const QString instances = m_engine->storageRoot() + QLatin1String("/instances/");
    for (const QString &name : names) {
        quotedNames << shellQuoted(name);
        // The overlay, then the container's own disk under it.
        rootfs << shellQuoted(instances + name + QLatin1String("/rootfs"))
               << shellQuoted(instances + name + QLatin1String("/disk"));
        folders << shellQuoted(instances + name);
    }
    // Passing all the values in one arg call replaces the markers in a single pass, so a name
    // containing "%3" stays as it is. Chained calls would fill it in.
    return QStringLiteral("%1 --root %2 delete -f %3; umount -l %4; rm -rf %5")
        .arg(shellQuoted(runc), shellQuoted(m_engine->runtimeFolder() + QLatin1String("/state")),
             quotedNames.join(QLatin1Char(' ')), rootfs.join(QLatin1Char(' ')), folders.join(QLatin1Char(' ')));
}

} // namespace kelvane
