// The guest's port to the approval server: bounded in connections and in the size of a request,
// each refused with an HTTP error that says why. The relay listens in this test's own network
// namespace (entering it takes root), where connections come from root and go to control.sock.
#include "Sandbox/ControlRelay.h"

#include <QtCore/QTemporaryDir>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <unistd.h>
#include <vector>

using namespace kelvane;

namespace {

// The server side of the relay: what each connection received.
struct RelayRig
{
    QTemporaryDir folder;
    QLocalServer server;
    std::vector<QLocalSocket *> accepted;
    QHash<QLocalSocket *, QByteArray> received;
    std::unique_ptr<ControlRelay> relay;
    quint16 port = 0;

    bool start()
    {
        if (!server.listen(folder.filePath(QStringLiteral("control.sock"))))
            return false;
        QObject::connect(&server, &QLocalServer::newConnection, &server, [this] {
            while (QLocalSocket *socket = server.nextPendingConnection()) {
                accepted.push_back(socket);
                QObject::connect(socket, &QLocalSocket::readyRead, socket,
                                 [this, socket] { received[socket] += socket->readAll(); });
            }
        });
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost))
            return false;
        port = probe.serverPort();
        probe.close();
        relay = ControlRelay::open(qint32(::getpid()), port, folder.path(), false);
        return relay != nullptr;
    }
    // A guest's connection; what it receives is gathered in `answers`.
    [[nodiscard]] std::unique_ptr<QTcpSocket> connectClient()
    {
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket *raw = socket.get();
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [this, raw] { answers[raw] += raw->readAll(); });
        socket->connectToHost(QHostAddress::LocalHost, port);
        return socket;
    }
    QHash<QTcpSocket *, QByteArray> answers;
};

QByteArray request(qint64 bodyBytes)
{
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(bodyBytes) + "\r\n\r\n"
           + QByteArray(bodyBytes, 'x');
}

} // namespace

class TestControlRelay final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the relay enters the network namespace it listens in, which takes root");
    }

    // The connection past the limit is answered 503 and closed; once one closes, another gets in.
    void connectionsAreBounded()
    {
        RelayRig rig;
        QVERIFY(rig.start());
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < ControlRelay::kMaxConnections; ++i)
            clients.push_back(rig.connectClient());
        QTRY_COMPARE(int(rig.accepted.size()), ControlRelay::kMaxConnections);
        QCOMPARE(rig.relay->connections(), ControlRelay::kMaxConnections);

        std::unique_ptr<QTcpSocket> extra = rig.connectClient();
        QTRY_COMPARE(extra->state(), QAbstractSocket::UnconnectedState);
        const QByteArray answer = rig.answers.value(extra.get());
        QVERIFY2(answer.startsWith("HTTP/1.1 503 "), answer.constData());
        QVERIFY2(answer.contains("32 connections to the approval server open already"), answer.constData());
        QCOMPARE(int(rig.accepted.size()), ControlRelay::kMaxConnections);

        clients.front()->disconnectFromHost();
        QTRY_COMPARE(rig.relay->connections(), ControlRelay::kMaxConnections - 1);
        std::unique_ptr<QTcpSocket> again = rig.connectClient();
        QTRY_COMPARE(int(rig.accepted.size()), ControlRelay::kMaxConnections + 1);
    }

    // Requests up to the limit go through whole, several on one connection; a larger one is
    // answered 413, and neither its head nor its body reaches the server.
    void requestsAreBounded_data()
    {
        QTest::addColumn<qint64>("bodyBytes");
        QTest::addColumn<bool>("relayed");
        QTest::newRow("small") << qint64(100) << true;
        QTest::newRow("just within the limit") << qint64(ControlRelay::kMaxRequestBytes - 200) << true;
        QTest::newRow("just past the limit") << qint64(ControlRelay::kMaxRequestBytes - 10) << false;
        QTest::newRow("a length past any") << qint64(-1) << false;
    }
    void requestsAreBounded()
    {
        QFETCH(qint64, bodyBytes);
        QFETCH(bool, relayed);
        RelayRig rig;
        QVERIFY(rig.start());
        std::unique_ptr<QTcpSocket> client = rig.connectClient();
        QTRY_COMPARE(int(rig.accepted.size()), 1);
        const QByteArray first = request(10);
        const QByteArray second = bodyBytes < 0
                                      ? QByteArray("POST /mcp HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n")
                                      : request(bodyBytes);
        client->write(first + second);
        QLocalSocket *upstream = rig.accepted.front();
        if (relayed) {
            QTRY_COMPARE(rig.received.value(upstream).size(), first.size() + second.size());
            QCOMPARE(rig.received.value(upstream), first + second);
            QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
            return;
        }
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        const QByteArray answer = rig.answers.value(client.get());
        QVERIFY2(answer.startsWith("HTTP/1.1 413 "), answer.constData());
        QVERIFY2(answer.contains("requests of at most 4 MiB"), answer.constData());
        QCOMPARE(rig.received.value(upstream), first);
    }
};

QTEST_GUILESS_MAIN(TestControlRelay)
#include "tst_controlrelay.moc"
