#include "Session/UserGitGate.h"

#include "Base/KelvaneLog.h"
#include "Git/GitRunner.h"
#include "Platform/SupportPaths.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QUuid>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <QCoro/QCoroLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvane {

namespace {

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

// What a gate's setting starts with, whichever process made it.
QString settingPrefix() { return shellQuoted(UserGitGate::hookPath()) + u' '; }

// Only this computer's user may make the gate answer, the way the socket's folder already says.
bool fromThisUser(QLocalSocket *socket)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid();
}

// The line goes to the user's terminal, and folder names in it may be the guest's: no control
// character (an escape sequence, a C1 one) reaches it.
QString terminalSafe(const QString &text)
{
    QString safe = text.simplified();
    for (QChar &c : safe) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u'?';
    }
    return safe;
}

QString worktreeFile(const GitLocation &checkout) { return checkout.gitDir + QStringLiteral("/config.worktree"); }

// What git's "config --get" gives from that one file, read by git from it alone (one process,
// none of the runner's listing); empty where it is not set or the file cannot be read.
QString lastValue(const GitRunner &git, const QString &file, const char *key)
{
    const std::optional<QByteArrayList> values = git.fileValuesBlocking(file, key);
    return values && !values->isEmpty() ? QString::fromUtf8(values->last()) : QString();
}

} // namespace

UserGitGate &UserGitGate::shared()
{
    static UserGitGate gate;
    return gate;
}

UserGitGate::UserGitGate() { listen(); }

void UserGitGate::listen()
{
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    m_path.clear();
    const Result<QString> folder = SupportPaths::socketDirectory();
    if (!folder) {
        m_failure = folder.error();
        return;
    }
    // Named anew by each process: one that crashed leaves its socket, which refuses every hook.
    const QString path = *folder + QStringLiteral("/git-gate-%1-%2.sock")
                                       .arg(QCoreApplication::applicationPid())
                                       .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    if (QFile::encodeName(path).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        m_failure = QStringLiteral("the socket path %1 is too long").arg(path);
        return;
    }
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        m_failure = QStringLiteral("%1: %2").arg(path, m_server->errorString());
        m_server.reset();
        return;
    }
    m_path = path;
    struct stat made
    {};
    if (::stat(QFile::encodeName(path).constData(), &made) == 0)
        m_inode = made.st_ino;
    QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] { accept(); });
}

UserGitGate::~UserGitGate()
{
    if (m_server)
        m_server->close();
}

Result<QString> UserGitGate::add(const QByteArray &id, Settle settle)
{
    // A cleaner of the runtime folder may have taken the socket: a new one for new settings.
    struct stat now
    {};
    if (!m_server || ::stat(QFile::encodeName(m_path).constData(), &now) != 0 || now.st_ino != m_inode)
        listen();
    if (!m_server)
        return Result<QString>::failure(m_failure);
    m_settles.insert(id, std::move(settle));
    return settingPrefix() + shellQuoted(m_path) + u' ' + QString::fromLatin1(id);
}

void UserGitGate::remove(const QByteArray &id) { m_settles.remove(id); }

QString UserGitGate::hookPath()
{
    const QString set = qEnvironmentVariable("KELVANE_GIT_GATE");
    return set.isEmpty() ? QStringLiteral(KELVANE_GIT_GATE) : set;
}

void UserGitGate::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!fromThisUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        answer(socket);
    }
}

QCoro::Task<void> UserGitGate::answer(QLocalSocket *socket)
{
    const QPointer<QLocalSocket> held = socket;
    QByteArray request;
    while (held && !request.contains('\n') && request.size() <= kMostRequest) {
        if (held->bytesAvailable() == 0) {
            // One expression: the wrapper qCoro makes must outlive the wait it starts.
            const bool ready = co_await qCoro(held.data()).waitForReadyRead(kRequestMs);
            if (!held || !ready)
                break;
        }
        request += held->read(kMostRequest + 1 - request.size());
    }
    if (!held)
        co_return;
    const qsizetype end = request.indexOf('\n');
    if (end < 0) {
        held->abort();
        held->deleteLater();
        co_return;
    }
    const QByteArray id = request.left(end);
    std::optional<QString> warning;
    // A checkout no run follows any more has nothing to wait for.
    if (const auto found = shared().m_settles.constFind(id); found != shared().m_settles.cend()) {
        const Settle settle = found.value();
        ++shared().m_waiting;
        auto settling = settle();
        warning = co_await settling;
        --shared().m_waiting;
    }
    if (!held)
        co_return;
    const QByteArray line = warning ? "warn " + terminalSafe(*warning).toUtf8() + '\n' : QByteArray("ok\n");
    held->write(line);
    // Gone once the line is out: a deletion before would drop what is still buffered.
    QObject::connect(held.data(), &QLocalSocket::disconnected, held.data(), &QObject::deleteLater);
    held->disconnectFromServer();
    if (held && held->state() == QLocalSocket::UnconnectedState)
        held->deleteLater();
}

Result<> UserGitGate::install(const GitLocation &checkout, const QString &setting)
{
    const GitRunner git(QStringLiteral("git"));
    const QString sharedFile = checkout.commonDir + QStringLiteral("/config");
    const auto shared = [&](const char *key) { return lastValue(git, sharedFile, key); };
    // Set in the shared file, these would become every worktree's own once the extension is on.
    if (shared("core.bare") == QLatin1String("true") || !shared("core.worktree").isEmpty())
        return Result<>::failure(QStringLiteral("the repository's configuration sets core.bare or core.worktree"));
    if (shared("extensions.worktreeConfig") != QLatin1String("true")) {
        const GitCommandResult on = git.runBlocking(
            {QStringLiteral("config"), QStringLiteral("--local"), QStringLiteral("extensions.worktreeConfig"), QStringLiteral("true")},
            checkout);
        if (!on.ok())
            return Result<>::failure(on.stderrText.trimmed());
    }
    const QString before = lastValue(git, worktreeFile(checkout), "core.fsmonitor");
    if (!before.isEmpty() && !before.startsWith(settingPrefix()))
        return Result<>::failure(QStringLiteral("the worktree's own configuration names an fsmonitor of yours (%1)").arg(before));
    for (const auto &[key, value] : {std::pair{QStringLiteral("core.fsmonitor"), setting},
                                     std::pair{QStringLiteral("core.fsmonitorHookVersion"), QStringLiteral("2")}}) {
        const GitCommandResult set = git.runBlocking({QStringLiteral("config"), QStringLiteral("--worktree"), key, value}, checkout);
        if (!set.ok())
            return Result<>::failure(set.stderrText.trimmed());
    }
    return {};
}

void UserGitGate::uninstall(const GitLocation &checkout)
{
    const GitRunner git(QStringLiteral("git"));
    try {
        const QString now = lastValue(git, worktreeFile(checkout), "core.fsmonitor");
        if (!now.startsWith(settingPrefix()))
            return;
        for (const QString &key : {QStringLiteral("core.fsmonitor"), QStringLiteral("core.fsmonitorHookVersion")}) {
            const GitCommandResult unset =
                git.runBlocking({QStringLiteral("config"), QStringLiteral("--worktree"), QStringLiteral("--unset"), key}, checkout);
            if (!unset.ok() && unset.status != 5)
                qCWarning(lcKelvane).noquote() << "cannot take the git gate out of" << checkout.workTree << ":"
                                               << unset.stderrText.trimmed();
        }
    } catch (const std::exception &error) {
        // The worktree went, or its files no longer agree: nothing of it is left to read the setting.
        qCInfo(lcKelvane).noquote() << "the git gate of" << checkout.workTree << "is not taken out:" << error.what();
    }
}

} // namespace kelvane
