#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

class QTcpServer;

namespace kelvane {

// The guest's loopback port to the control socket, held by this process: a socket listening
// inside the container's network namespace, each of whose connections is relayed to the host's
// control socket. A guest process can neither end it nor listen in its place while the
// container lives, so an agent's approval calls and the interceptors' reports always reach
// the host.
class ControlRelay final : public QObject
{
public:
    ~ControlRelay() override;

    // Listens on 127.0.0.1:port in the network namespace of the process pid, entering its user
    // namespace first when userNamespace (a rootless container); throws ContainerError::startFailed.
    [[nodiscard]] static std::unique_ptr<ControlRelay> open(qint32 pid, quint16 port, const QString &socketPath,
                                                            bool userNamespace);

    // Connections being relayed now.
    [[nodiscard]] int connections() const { return m_connections; }

private:
    ControlRelay(int listener, QString socketPath);
    void relayNext();

    QString m_socketPath;
    QTcpServer *m_server = nullptr;
    int m_connections = 0;
};

} // namespace kelvane
