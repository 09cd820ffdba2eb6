/*
 * Opens a listening socket inside a container's network namespace and relays its connections to
 * local sockets on the host. A forked child enters the namespaces, binds and listens, then passes
 * the descriptor back to this process, which accepts on it. For each connection the guest's socket
 * table gives the user, the user picks the target socket, and the guest's bytes pass through
 * admit, which follows request boundaries and refuses what is too large or unreadable. Replies go
 * back unexamined. The handlers of one connection share a Framing, whose refused flag hands the
 * connection over to refuse.
 */
#include "Sandbox/ControlRelay.h"

#include "Sandbox/ContainerManager.h"
#include "Sandbox/GuestUsers.h"

#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvane {

namespace {

// What the child reports besides the socket: the step that failed and its errno.
struct ListenOutcome
{
    // A positive value is an index into kSteps; the parent uses -1 for a fork that failed or a
    // report that never came.
    int step = 0; // 0: listening
    int error = 0;
};

// The order must match the numbers set in listenInChild: {4, errno} is reported as "bind".
constexpr const char *kSteps[] = {
    "listening", "entering the user namespace", "entering the network namespace", "socket", "bind", "listen"};

// Only system calls between fork and _exit: the parent has other threads.
[[noreturn]] void listenInChild(int reply, int userFD, int netFD, quint16 port)
{
    ListenOutcome outcome;
    // The user namespace comes first, as joining it gives the child the capabilities it needs to
    // join a network namespace that belongs to it. The chain stops at the first failure, so errno
    // is still that step's.
    int fd = -1;
    if (userFD >= 0 && ::setns(userFD, CLONE_NEWUSER) != 0)
        outcome = {1, errno};
    else if (::setns(netFD, CLONE_NEWNET) != 0)
        outcome = {2, errno};
    else if ((fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0)
        outcome = {3, errno};
    if (outcome.step == 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            outcome = {4, errno};
        else if (::listen(fd, 64) != 0)
            outcome = {5, errno};
    }
    iovec part{&outcome, sizeof outcome};
    // CMSG_SPACE includes the padding after the descriptor and sizes the buffer; CMSG_LEN below
    // leaves the padding out and goes into the header.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (outcome.step == 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        // The kernel gives the parent its own descriptor for the same socket, so the listener
        // outlives this child. It also stays in the network namespace it was created in, whoever
        // accepts on it.
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    // MSG_NOSIGNAL turns a vanished parent into an error instead of a SIGPIPE. _exit then skips
    // the exit handlers and stream buffers copied from the parent, which must not run twice.
    const ssize_t sent = ::sendmsg(reply, &message, MSG_NOSIGNAL);
    ::_exit(sent < 0 ? 1 : 0);
}

int openNamespace(qint32 pid, const char *kind)
{
    const QByteArray path = QByteArray("/proc/") + QByteArray::number(pid) + "/ns/" + kind;
    return ::open(path.constData(), O_RDONLY | O_CLOEXEC);
}

// A socket listening on the guest's loopback: made by a child that enters the namespaces, as
// entering a user namespace takes a process of one thread.
int listenInNamespace(qint32 pid, quint16 port, bool userNamespace)
{
    // Opened before the fork because building the path allocates memory, which the child may not
    // do.
    const int netFD = openNamespace(pid, "net");
    const int userFD = userNamespace ? openNamespace(pid, "user") : -1;
    int pair[2] = {-1, -1};
    const auto closeAll = [&] {
        for (const int fd : {netFD, userFD, pair[0], pair[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    };
    if (netFD < 0 || (userNamespace && userFD < 0)) {
        // Saved first, as the close calls may overwrite errno.
        const int code = errno;
        closeAll();
        throw ContainerError::startFailed(QStringLiteral("control relay: the namespaces of process %1: %2")
                                              .arg(pid)
                                              .arg(QString::fromLocal8Bit(std::strerror(code))));
    }
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        const int code = errno;
        closeAll();
        throw ContainerError::startFailed(QStringLiteral("control relay: socketpair: ")
                                          + QString::fromLocal8Bit(std::strerror(code)));
    }
    const pid_t child = ::fork();
    if (child == 0)
        listenInChild(pair[1], userFD, netFD, port);
    ::close(pair[1]);
    // With the parent's copy of this end closed, a child that dies without a report makes recvmsg
    // return 0 instead of blocking for good. The -1 keeps closeAll from closing the number again,
    // when another thread may already have reused it.
    pair[1] = -1;

    ListenOutcome outcome{-1, 0};
    int listener = -1;
    if (child > 0) {
        iovec part{&outcome, sizeof outcome};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got;
        do {
            // Close-on-exec belongs to a descriptor, not to the socket, so the child's
            // SOCK_CLOEXEC does not come along; the flag sets it on arrival, before another thread
            // can start a program.
            got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
        } while (got < 0 && errno == EINTR);
        // Anything but a whole outcome counts as no report; errno means something only when the
        // receive itself failed.
        if (got != ssize_t(sizeof outcome))
            outcome = {-1, got < 0 ? errno : 0};
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
        }
        int status = 0;
        // Collects the child so that it does not stay behind as a zombie; its report has been read
        // by now, so the exit status is not looked at.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        outcome = {-1, errno};
    }
    closeAll();
    if (outcome.step == 0 && listener >= 0)
        return listener;
    if (listener >= 0)
        ::close(listener);
    const QString step = outcome.step > 0 ? QString::fromLatin1(kSteps[outcome.step]) : QStringLiteral("fork");
    throw ContainerError::startFailed(QStringLiteral("control relay on 127.0.0.1:%1: %2: %3")
                                          .arg(port)
                                          .arg(step, QString::fromLocal8Bit(std::strerror(outcome.error))));
}

// How long a refused connection may stay open for its answer to be read.
constexpr int kRefusedLingerMs = 10'000;

// Sends an HTTP error with a plain-text reason and ends the connection. Closing it with the
// guest's bytes unread would reset it and lose the answer: the answer is sent and the sending
// side shut, what the guest still sends is read and dropped (up to a bound), and the connection
// goes when the guest closes it or after a while.
void refuse(QTcpSocket *client, const QByteArray &status, const QByteArray &reason)
{
    client->write("HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                  + QByteArray::number(reason.size()) + "\r\nConnection: close\r\n\r\n" + reason);
    // Shared with the handler below, because it must keep counting after refuse has returned.
    auto dropped = std::make_shared<qint64>(0);
    QObject::connect(client, &QTcpSocket::readyRead, client, [client, dropped] {
        *dropped += client->readAll().size();
        if (*dropped > 2 * ControlRelay::kMaxRequestBytes)
            client->abort();
    });
    // Shutting the sending side before the buffer is empty would cut the answer short, so it waits
    // for the last byte to be handed to the system.
    QObject::connect(client, &QTcpSocket::bytesWritten, client, [client] {
        if (client->bytesToWrite() == 0)
            ::shutdown(int(client->socketDescriptor()), SHUT_WR);
    });
    // With client as the context, the timer is dropped if the socket is deleted sooner.
    QTimer::singleShot(kRefusedLingerMs, client, [client] { client->abort(); });
}

// Where a connection is in the guest's stream of requests: in a head, or in a body with so
// many bytes to come.
struct Framing
{
    // Holds only a head that is not complete yet; it is empty while bodyLeft is above 0.
    QByteArray head;
    qint64 bodyLeft = 0;
    bool refused = false;
};

// What of data may go on to the server, in order; refuses the connection at a request too large
// or one the server would not cut.
QByteArray admit(Framing &framing, QByteArray data, QTcpSocket *client)
{
    // Each pass takes either body bytes or one head. Take a head of 100 bytes that announces a
    // body of 50: a chunk of 120 passes the head, then 20 body bytes, and leaves bodyLeft at 30. A
    // next chunk of 40 passes 30 and starts the next head with the other 10.
    QByteArray out;
    while (!data.isEmpty() && !framing.refused) {
        if (framing.bodyLeft > 0) {
            const qsizetype n = qsizetype(std::min<qint64>(framing.bodyLeft, data.size()));
            out += data.first(n);
            data.remove(0, n);
            framing.bodyLeft -= n;
            continue;
        }
        framing.head += data;
        data.clear();
        // Cut as the server cuts: what it reads as the next request is one here too.
        const HTTPFrame frame = HTTPRequest::frame(framing.head);
        if (frame.status == HTTPFrame::Status::incomplete || frame.headLength > ControlRelay::kMaxHeadBytes) {
            // A head that is merely unfinished and still within the limit stays in framing.head
            // until more bytes arrive; nothing of it is forwarded before it has been judged whole.
            if (frame.headLength > 0 || framing.head.size() > ControlRelay::kMaxHeadBytes) {
                framing.refused = true;
                refuse(client, "431 Request Header Fields Too Large",
                       "The approval relay takes request heads of at most 64 KiB.\n");
            }
            break;
        }
        if (frame.status == HTTPFrame::Status::uncut) {
            framing.refused = true;
            refuse(client, "400 Bad Request", "The approval server cannot read this request's head.\n");
            break;
        }
        const qsizetype headLength = frame.headLength;
        const qint64 length = frame.bodyLength;
        // Taking headLength from the limit, rather than adding it to length, keeps a huge
        // announced length from overflowing.
        if (frame.status == HTTPFrame::Status::malformed || length > ControlRelay::kMaxRequestBytes - headLength) {
            framing.refused = true;
            refuse(client, "413 Content Too Large",
                   "The approval relay takes requests of at most " + QByteArray::number(ControlRelay::kMaxRequestBytes >> 20)
                       + " MiB.\n");
            break;
        }
        out += framing.head.first(headLength);
        // What follows the head may be its body, further requests or both, so it goes round the
        // loop again.
        data = framing.head.sliced(headLength);
        framing.head.clear();
        framing.bodyLeft = length;
    }
    return out;
}

} // namespace

std::unique_ptr<ControlRelay> ControlRelay::open(qint32 pid, quint16 port, const QString &socketFolder,
                                                 bool userNamespace)
{
    // Throws before a relay exists, so a caller gets either a listening relay or an exception.
    const int listener = listenInNamespace(pid, port, userNamespace);
    return std::unique_ptr<ControlRelay>(new ControlRelay(listener, pid, port, socketFolder));
}

ControlRelay::ControlRelay(int listener, qint32 pid, quint16 port, QString socketFolder)
    : m_pid(pid)
    , m_port(port)
    , m_socketFolder(std::move(socketFolder))
    , m_server(new QTcpServer(this))
{
    // The server owns the descriptor from here on and closes it when it is destroyed.
    m_server->setSocketDescriptor(listener);
    connect(m_server, &QTcpServer::newConnection, this, &ControlRelay::relayNext);
}

ControlRelay::~ControlRelay() = default;

std::optional<qint64> ControlRelay::connectingUser(qint32 pid, quint16 peerPort, quint16 port)
{
    // Read through pid, the table is that of the guest's network namespace, not the host's.
    QFile table(QStringLiteral("/proc/%1/net/tcp").arg(pid));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The table writes ports as four upper-case hexadecimal digits: 8080 is 1F90 and 80 is 0050.
    const QByteArray local = QByteArray::number(peerPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8)
            continue;
        const QList<QByteArray> from = fields[1].split(':');
        const QList<QByteArray> to = fields[2].split(':');
        // A socket in TIME_WAIT is listed as root's whoever opened it.
        if (from.size() != 2 || to.size() != 2 || from[1] != local || to[1] != remote || to[0] != "0100007F"
            || fields[3] == "06")
            continue;
        bool number = false;
        const qint64 uid = fields[7].toLongLong(&number);
        if (number)
            return uid;
    }
    return std::nullopt;
}

std::optional<QString> ControlRelay::socketFor(quint16 peerPort) const
{
    const std::optional<qint64> uid = connectingUser(m_pid, peerPort, m_port);
    if (!uid)
        return std::nullopt;
    if (GuestUsers::isAgentUser(*uid))
        return m_socketFolder + QStringLiteral("/agent-%1.sock").arg(*uid);
    return m_socketFolder + QStringLiteral("/control.sock");
}

// Bytes both ways; whichever side ends first ends the other once its bytes are written.
void ControlRelay::relayNext()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        // A connection already closed by the guest may not be listed any more: it is dropped.
        const std::optional<QString> target = socketFor(client->peerPort());
        if (!target) {
            client->abort();
            client->deleteLater();
            continue;
        }
        // A refused connection is not counted, and it needs its own deleteLater because it never
        // gets the handlers below.
        if (m_connections >= kMaxConnections) {
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            refuse(client, "503 Service Unavailable",
                   "The sandbox has 32 connections to the approval server open already; close one and try again.\n");
            continue;
        }
        auto *upstream = new QLocalSocket(client);
        ++m_connections;
        // Tied to destruction, which happens once per socket, so each increment is undone exactly
        // once however the connection ends.
        connect(client, &QObject::destroyed, this, [this] { --m_connections; });
        auto framing = std::make_shared<Framing>();
        // Bytes that arrive before the upstream is connected stay in the client's buffer, and the
        // connected signal then runs this again to fetch them. After a refusal it reads nothing,
        // leaving the rest to the handler refuse installed.
        const auto toUpstream = [client, upstream, framing] {
            if (upstream->state() != QLocalSocket::ConnectedState || framing->refused)
                return;
            const QByteArray admitted = admit(*framing, client->readAll(), client);
            // Complete requests ahead of a refused one in the same chunk still go to the server;
            // disconnectFromServer waits until they are written.
            if (!admitted.isEmpty())
                upstream->write(admitted);
            if (framing->refused)
                upstream->disconnectFromServer();
        };
        connect(upstream, &QLocalSocket::connected, client, toUpstream);
        connect(client, &QTcpSocket::readyRead, upstream, toUpstream);
        connect(upstream, &QLocalSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QLocalSocket::disconnected, client, [client, upstream, framing] {
            if (framing->refused)
                return; // the refusal ends the connection
            // Takes the last of the server's answer before closing; disconnectFromHost then waits
            // for it to be written.
            if (client->state() == QAbstractSocket::ConnectedState)
                client->write(upstream->readAll());
            client->disconnectFromHost();
        });
        // The server closing its end is a normal finish, left to the disconnected handler. Other
        // errors, such as no socket at the target path, drop the guest's connection.
        connect(upstream, &QLocalSocket::errorOccurred, client, [client, framing](QLocalSocket::LocalSocketError error) {
            if (error != QLocalSocket::PeerClosedError && !framing->refused)
                client->abort();
        });
        connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
            upstream->disconnectFromServer();
            client->deleteLater();
        });
        // Comes last because a local connection can succeed or fail at once, and the handlers must
        // already be in place.
        upstream->connectToServer(*target);
    }
}

} // namespace kelvane
