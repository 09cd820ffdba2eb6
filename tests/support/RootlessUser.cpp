/*
 * Lets a test that runs as root start programs as an unprivileged user with a home of its own, and
 * run commands in a container as that user. skipReason() comes first, as the constructor checks
 * none of its conditions. The constructor makes and hands over the folders and, when asked, enters
 * a range of subordinate ids in the system's files under a lock that lasts until the destructor
 * has removed it. run() and runInContainer() both go through start(), which switches user with
 * setpriv; the container work itself is done by a helper program that takes a JSON request file
 * and answers in JSON lines.
 */
#include "RootlessUser.h"

#include "RuncTestRig.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kelvane::test {

namespace {

// Empty when setpriv is not on the PATH.
QString setprivPath() { return QStandardPaths::findExecutable(QStringLiteral("setpriv")); }

// The group gets the same number as the user, matching the ownership handOver() sets. The caller's
// supplementary groups are dropped, or the program would keep the access they give.
QStringList asUser(uint uid, const QString &program, const QStringList &arguments)
{
    return QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                       QStringLiteral("--clear-groups"), program}
           + arguments;
}

// Whether the kernel gives the user a user namespace of its own: unshare(1) tries it.
QString userNamespaceRefusal()
{
    // Probed once per process and then remembered, so the first answer stands for the whole test
    // program.
    static const QString refusal = [] {
        QProcess probe;
        probe.start(setprivPath(), asUser(RootlessUser::kNobody, QStringLiteral("unshare"),
                                          {QStringLiteral("--user"), QStringLiteral("true")}));
        // After the kill a second wait collects the process, so that the QProcess is not destroyed
        // while it still runs.
        if (!probe.waitForFinished(30000)) {
            probe.kill();
            probe.waitForFinished();
            return QStringLiteral("unshare --user did not end");
        }
        if (probe.exitCode() == 0)
            return QString();
        return QStringLiteral("the kernel refuses an unprivileged user namespace: ")
               + QString::fromLocal8Bit(probe.readAllStandardError()).trimmed();
    }();
    return refusal;
}

// A range of its own per instance, so that test programs running at once do not share ids.
uint freshSubordinateStart()
{
    static uint taken = 0;
    // Each process starts 16 slots after the one with the next lower pid, and its instances count
    // on from there: pid 1001 gives 16016 % 4000, slot 16, then 17. The remainder bounds the
    // highest id handed out.
    const uint slot = (uint(::getpid()) * 16 + taken++) % 4000;
    return 200000 + slot * RootlessUser::kSubordinateCount;
}

} // namespace

// An empty result means the test can run. The order matters: the last check starts setpriv as root
// and keeps its answer, so root and setpriv must be established before it.
QString RootlessUser::skipReason(Subordinates subordinates)
{
    if (::geteuid() != 0)
        return QStringLiteral("switching to an unprivileged user needs root");
    if (setprivPath().isEmpty())
        return QStringLiteral("setpriv is not installed (Debian package util-linux)");
    if (subordinates == Subordinates::granted
        && (QStandardPaths::findExecutable(QStringLiteral("newuidmap")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("newgidmap")).isEmpty()))
        return QStringLiteral("newuidmap and newgidmap are not installed (Debian package uidmap)");
    return userNamespaceRefusal();
}

// Only the granted case writes subordinate entries, and for nobody; the other id gets none here.
RootlessUser::RootlessUser(const QString &folder, Subordinates subordinates)
    : m_uid(subordinates == Subordinates::granted ? kNobody : kUnlistedUID)
    , m_home(folder + QStringLiteral("/rootless-home"))
{
    // Made by root, so handOver() has to come after them.
    for (const QString &path : {m_home, runtimeFolder(), dataFolder(), configFolder()})
        QDir().mkpath(path);
    // The XDG rules want the runtime folder open to its owner alone.
    QFile::setPermissions(runtimeFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    handOver(m_home);
    if (subordinates == Subordinates::granted) {
        // Close-on-exec keeps child processes from inheriting the descriptor, which would hold the
        // lock after this object closed its own.
        m_lock = ::open("/etc/.kelvane-test-subordinates.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Waits until any other holder is gone. flock() also blocks between two descriptors of one
        // process, so a test must destroy one granted instance before it makes the next.
        if (m_lock >= 0)
            ::flock(m_lock, LOCK_EX);
        // Having a value here is also what tells the destructor that there is an entry to remove.
        m_subordinateStart = freshSubordinateStart();
        editSubordinates(true);
    }
}

RootlessUser::~RootlessUser()
{
    // The entry goes while the lock is still held; closing the descriptor then releases it. The
    // lock file itself stays.
    if (m_subordinateStart)
        editSubordinates(false);
    if (m_lock >= 0)
        ::close(m_lock);
}

// Needs m_subordinateStart to be set. Adding and removing build the same line, user:first:count,
// so removal finds exactly what was added.
void RootlessUser::editSubordinates(bool add) const
{
    const QByteArray line =
        QStringLiteral("%1:%2:%3").arg(m_uid).arg(*m_subordinateStart).arg(kSubordinateCount).toUtf8();
    // Under the lock; each file is replaced whole, so newuidmap never reads one half written.
    for (const char *name : {"/etc/subuid", "/etc/subgid"}) {
        QFile current(QString::fromLatin1(name));
        QByteArrayList lines;
        if (current.open(QIODevice::ReadOnly))
            lines = current.readAll().split('\n');
        current.close();
        // A file ending in a line feed splits into a last empty piece. Dropping it keeps a blank
        // line from growing before the new entry, and the write below puts one line feed back.
        while (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        if (add) {
            // Under the lock no other user of this id lives: a line of it is one a killed test
            // program left, and newuidmap would take it first.
            const QByteArray stale = QByteArray::number(m_uid) + ':';
            // The colon belongs to the prefix, so that id 100 does not match a line of id 1000.
            lines.removeIf([&](const QByteArray &held) { return held.startsWith(stale); });
            lines << line;
        } else if (const qsizetype at = lines.indexOf(line); at >= 0)
            lines.removeAt(at);
        QSaveFile file(QString::fromLatin1(name));
        if (file.open(QIODevice::WriteOnly)) {
            // When no entry is left the file becomes empty rather than a lone line feed.
            file.write(lines.isEmpty() ? QByteArray() : lines.join('\n') + '\n');
            // Set before the commit, so the file is readable by others from the moment it takes
            // its name.
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                | QFileDevice::ReadOther);
            file.commit();
        }
    }
}

void RootlessUser::handOver(const QString &path) const
{
    // To reach the path the user needs search permission on each folder above it. For /tmp/a/home
    // this looks at /tmp/a, then /tmp, and adds just that bit where it is missing.
    for (QDir up(QFileInfo(path).absolutePath()); !up.isRoot(); up.cdUp()) {
        const QFileInfo info(up.path());
        if (!(info.permissions() & QFileDevice::ExeOther))
            QFile::setPermissions(up.path(), info.permissions() | QFileDevice::ExeOther);
    }
    // With -h a symbolic link is itself given away, not the file it points to.
    QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-hR"), QStringLiteral("%1:%1").arg(m_uid), path});
}

QProcessEnvironment RootlessUser::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home);
    // The unlisted id has no login name to offer, so the names inherited from the caller are
    // removed instead of replaced.
    if (m_uid == kNobody) {
        env.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
        env.insert(QStringLiteral("LOGNAME"), QStringLiteral("nobody"));
    } else {
        env.remove(QStringLiteral("USER"));
        env.remove(QStringLiteral("LOGNAME"));
    }
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataFolder());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configFolder());
    // If set, git would read that file in place of the one under the new home.
    env.remove(QStringLiteral("GIT_CONFIG_GLOBAL"));
    return env;
}

// Returns without waiting; the caller keeps the process alive and waits for it. The working folder
// is the home because the user may have no access to the test's own.
void RootlessUser::start(QProcess &process, const QString &program, const QStringList &arguments) const
{
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(m_home);
    process.start(setprivPath(), asUser(m_uid, program, arguments));
}

RootlessUser::Outcome RootlessUser::run(const QString &program, const QStringList &arguments, int timeoutMs) const
{
    QProcess process;
    start(process, program, arguments);
    Outcome outcome;
    // A program that could not be started leaves the outcome at its defaults.
    if (!process.waitForStarted(30000))
        return outcome;
    outcome.finished = process.waitForFinished(timeoutMs);
    if (!outcome.finished) {
        // setpriv replaces itself with the program, so the kill reaches the program directly. What
        // it wrote before is still read below.
        process.kill();
        process.waitForFinished();
    }
    // An exit code means something only after a normal exit, so a crash or the kill above gives
    // -1.
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

// All or nothing: either one outcome per command, in order, or an empty list with the reason in
// error. With no commands the list is empty on success too, so only error tells the two apart.
QList<RootlessUser::CommandOutcome> RootlessUser::runInContainer(const ContainerRun &run, QString *error) const
{
    const auto inJson = [](const QList<ContainerSpec::Mount> &list) {
        QJsonArray array;
        for (const ContainerSpec::Mount &mount : list)
            array << QJsonObject{{QStringLiteral("host"), mount.host},
                                 {QStringLiteral("container"), mount.container},
                                 {QStringLiteral("readOnly"), mount.readOnly}};
        return array;
    };
    const QJsonArray mounts = inJson(run.mounts);
    const QJsonArray added = inJson(run.addedMounts);
    QJsonArray commands;
    for (const Command &command : run.commands)
        commands << QJsonObject{{QStringLiteral("argv"), QJsonArray::fromStringList(command.argv)},
                                {QStringLiteral("onHost"), command.onHost},
                                {QStringLiteral("waitForMount"), command.waitForMount}};
    // Stays an empty object when there is nothing to follow, so the request has the key either
    // way.
    QJsonObject followed;
    if (run.followed)
        followed = QJsonObject{{QStringLiteral("workTree"), run.followed->workTree},
                               {QStringLiteral("gitDir"), run.followed->gitDir},
                               {QStringLiteral("commonDir"), run.followed->commonDir},
                               {QStringLiteral("projectRoot"), run.followed->projectRoot},
                               {QStringLiteral("emptyFolder"), run.followed->emptyFolder},
                               {QStringLiteral("setAside"), run.followed->setAside}};
    const QJsonObject request{{QStringLiteral("followed"), followed},
                              {QStringLiteral("storage"), m_home + QStringLiteral("/containers")},
                              {QStringLiteral("runtime"), runtimeFolder() + QStringLiteral("/runc")},
                              {QStringLiteral("image"), run.image},
                              {QStringLiteral("name"), run.name},
                              {QStringLiteral("mounts"), mounts},
                              {QStringLiteral("addedMounts"), added},
                              {QStringLiteral("workdir"), run.workdir},
                              {QStringLiteral("commands"), commands}};
    const QString requestFile = m_home + QStringLiteral("/container-request.json");
    QFile file(requestFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = QStringLiteral("cannot write ") + requestFile;
        return {};
    }
    file.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
    // Closed before the helper starts, so that the buffered text is on disk when it reads.
    file.close();
    handOver(requestFile);
    // The parameter hides the method's name, hence this->. The five minutes cover all the commands
    // together.
    const Outcome ran = this->run(QStringLiteral(KELVANE_TEST_BIN_DIR) + QStringLiteral("/rootless_container"),
                                  {requestFile}, 300000);
    // Whatever a killed or failed run left goes, with every process in it.
    killAllContainers(runtimeFolder() + QStringLiteral("/runc/state"));
    QList<CommandOutcome> outcomes;
    QString failure = ran.finished ? QString() : QStringLiteral("rootless_container did not end");
    for (const QByteArray &line : ran.out.split('\n')) {
        // A line that is not a JSON object, such as the empty piece after the last line feed,
        // parses to an empty object and is passed over.
        const QJsonObject answer = QJsonDocument::fromJson(line).object();
        if (answer.contains(QLatin1String("error")))
            failure = answer.value(QLatin1String("error")).toString();
        else if (answer.contains(QLatin1String("exit")))
            outcomes << CommandOutcome{answer.value(QLatin1String("exit")).toInt(),
                                       answer.value(QLatin1String("output")).toString().toUtf8()};
    }
    // Catches a helper that ended early, say with 2 answers to 3 commands, and quotes the end of
    // its error output. A failure already known is more exact and is kept.
    if (failure.isEmpty() && outcomes.size() != run.commands.size())
        failure = QStringLiteral("rootless_container answered %1 of %2 commands: %3")
                      .arg(outcomes.size())
                      .arg(run.commands.size())
                      .arg(QString::fromLocal8Bit(ran.err.right(2000)));
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return {};
    }
    // Cleared so that a message from an earlier call does not pass for a failure of this one.
    if (error)
        error->clear();
    return outcomes;
}

} // namespace kelvane::test
