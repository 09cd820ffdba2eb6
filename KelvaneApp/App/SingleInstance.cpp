/*
 * Lets one process per data folder hold a lock file, and gives later starts a local socket on
 * which to reach it. claim() comes first: it takes the lock and starts listening, or records who
 * holds it. A later start then calls askHolderToRaise, which sends one line and waits for one line
 * back, and passes the result to secondStartMessage.
 */
#include "SingleInstance.h"

#include "Platform/SupportPaths.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QLockFile>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <QCoro/QCoroLocalSocket>

namespace kelvane {

namespace {

const QByteArray kRaise = QByteArrayLiteral("raise\n");
const QByteArray kRaised = QByteArrayLiteral("raised\n");

} // namespace

SingleInstance::SingleInstance(QString dataFolder, QString socketFolder, QObject *parent)
    : QObject(parent)
    , m_dataFolder(std::move(dataFolder))
    , m_socketFolder(std::move(socketFolder))
{
}

// The socket is removed while the lock is still held, as m_lock is destroyed only after this body.
// In the reverse order, this could delete the socket of a start that had just taken the lock.
SingleInstance::~SingleInstance()
{
    if (m_server) {
        m_server->close();
        QLocalServer::removeServer(serverPath());
    }
}

QString SingleInstance::lockPath() const
{
    return m_dataFolder + QStringLiteral("/kelvane.lock");
}

QString SingleInstance::serverPath() const
{
    // The cleaned path is hashed, so "/a/b/" and "/a/b" give the same name. Of the 64 hex digits
    // 16 are kept, which makes the file name 25 characters long whatever the folder's length;
    // local socket paths have a small size limit.
    const QByteArray key = QCryptographicHash::hash(QDir::cleanPath(m_dataFolder).toUtf8(), QCryptographicHash::Sha256);
    return m_socketFolder + QStringLiteral("/app-") + QString::fromLatin1(key.toHex().left(16))
           + QStringLiteral(".sock");
}

SingleInstance::Claim SingleInstance::claim()
{
    if (const Result<> made = SupportPaths::makePrivatePath(m_dataFolder); !made) {
        m_problem = made.error();
        return Claim::failed;
    }
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a lock whose process is gone is stale, however old it is.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        listen();
        return Claim::first;
    }
    // This error means that another process has the lock; other errors, such as missing
    // permission, end in failed below.
    if (m_lock->error() == QLockFile::LockFailedError) {
        QString host;
        QString application;
        // Zero stands for an unknown holder, and secondStartMessage then leaves the PID out.
        if (!m_lock->getLockInfo(&m_holder, &host, &application))
            m_holder = 0;
        m_lock.reset();
        return Claim::heldElsewhere;
    }
    m_problem = QStringLiteral("cannot lock %1").arg(lockPath());
    m_lock.reset();
    return Claim::failed;
}

void SingleInstance::listen()
{
    if (m_socketFolder.isEmpty())
        return;
    // The lock is ours: a socket left there is a dead run's.
    QLocalServer::removeServer(serverPath());
    m_server = new QLocalServer(this);
    // A failure here does not undo the claim: this process keeps the lock and runs on without
    // raise requests.
    if (!m_server->listen(serverPath())) {
        qWarning("a second start cannot reach this one: %s", qPrintable(m_server->errorString()));
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // A request may arrive in pieces; until its line break is there, the next
                // readyRead tries again.
                if (!peer->canReadLine())
                    return;
                const bool raise = peer->readLine() == kRaise;
                if (raise)
                    emit raiseRequested();
                peer->write(raise ? kRaised : QByteArrayLiteral("?\n"));
                peer->disconnectFromServer();
            });
        }
    });
}

QCoro::Task<bool> SingleInstance::askHolderToRaise(std::chrono::milliseconds limit)
{
    QLocalSocket socket;
    if (!co_await qCoro(socket).connectToServer(serverPath(), QIODevice::ReadWrite, limit))
        co_return false;
    socket.write(kRaise);
    QByteArray answer;
    // Ends at a line break, at 64 bytes or more, or when a wait fails. An incomplete answer or "?"
    // then compares unequal to kRaised and gives false.
    while (!answer.endsWith('\n') && answer.size() < 64) {
        if (!socket.bytesAvailable() && !co_await qCoro(socket).waitForReadyRead(limit))
            break;
        answer += socket.readAll();
    }
    co_return answer == kRaised;
}

QString SingleInstance::secondStartMessage(bool raised) const
{
    const QString who =
        m_holder > 0 ? QStringLiteral("Kelvane is already running (PID %1) on %2").arg(m_holder).arg(m_dataFolder)
                     : QStringLiteral("Kelvane is already running on %1").arg(m_dataFolder);
    return raised ? who + QStringLiteral(": its window was brought to the front.")
                  : who + QStringLiteral(", and did not answer; this start ends.");
}

} // namespace kelvane
