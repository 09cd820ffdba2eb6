#pragma once

#include "Approvals/HTTPMessage.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>
#include <optional>

class QTcpServer;

namespace kelvane {

// The guest's loopback port to the control sockets, held by this process: a socket listening
// inside the container's network namespace, each of whose connections is relayed to a socket in
// the container's socket folder. A guest process can neither end it nor listen in its place
// while the container lives, so an agent's approval calls and the interceptors' reports always
// reach the host. Each connection goes to the socket of the guest user that opened it: an agent
// user's to agent-<uid>.sock (where only that chat's server listens), any other's to
// control.sock; one whose user cannot be told is closed. The guest gets kMaxConnections at a
// time, and requests of at most kMaxRequestBytes: past either it is answered with an HTTP error
// that says so, and that connection is closed. Requests are cut by the approval server's own
// reading of their heads, so each one the server reads was bounded here; a head the server
// would never cut is refused too.
class ControlRelay final : public QObject
{
public:
    static constexpr int kMaxConnections = 32;
    // Head and body: what the approval server itself buffers, so that the relay never refuses a
    // request the server would take (an approval carries the tool's whole input).
    static constexpr qint64 kMaxRequestBytes = HTTPRequest::kMaxBufferedBytes;
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;

    ~ControlRelay() override;

    // Listens on 127.0.0.1:port in the network namespace of the process pid, entering its user
    // namespace first when userNamespace (a rootless container); throws ContainerError::startFailed.
    [[nodiscard]] static std::unique_ptr<ControlRelay> open(qint32 pid, quint16 port, const QString &socketFolder,
                                                            bool userNamespace);

    // The user, as this computer numbers it, of the guest's socket that connects from
    // 127.0.0.1:peerPort to port, read from the namespace's socket table; absent when there is none.
    [[nodiscard]] static std::optional<qint64> connectingUser(qint32 pid, quint16 peerPort, quint16 port);

    // Connections being relayed now.
    [[nodiscard]] int connections() const { return m_connections; }

private:
    ControlRelay(int listener, qint32 pid, quint16 port, QString socketFolder);
    void relayNext();
    [[nodiscard]] std::optional<QString> socketFor(quint16 peerPort) const;

    qint32 m_pid = 0;
    quint16 m_port = 0;
    QString m_socketFolder;
    QTcpServer *m_server = nullptr;
    int m_connections = 0;
};

} // namespace kelvane
