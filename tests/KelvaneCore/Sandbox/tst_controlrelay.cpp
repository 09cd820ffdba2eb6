// The guest's port to the approval server: bounded in connections and in the size of a request,
// each refused with an HTTP error that says why, and cutting requests where the server cuts them.
// The relay listens in this test's own network namespace (entering it takes root), where
// connections come from root and go to control.sock.
#include "Approvals/MCPApprovalServer.h"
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
        return startRelay();
    }
    // The relay alone, to whatever listens on control.sock.
    bool startRelay()
    {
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

constexpr char kToken[] = "relay-token";

// A git report the approval server takes, with `subcommand` as its label.
QByteArray reportBody(const QByteArray &subcommand)
{
    return R"({"argv":[],"cwd":"/w","exitCode":0,"subcommand":")" + subcommand + R"(","sessionId":"S"})";
}

// A head to the report route with these header lines (each with its own line end).
QByteArray reportHead(const QByteArray &lines)
{
    return "POST /git-event HTTP/1.1\r\nAuthorization: Bearer " + QByteArray(kToken) + "\r\n" + lines + "\r\n";
}

QByteArray gitReport(const QByteArray &subcommand, const QByteArray &lines = {})
{
    const QByteArray body = reportBody(subcommand);
    return reportHead(lines + "Content-Length: " + QByteArray::number(body.size()) + "\r\n") + body;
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

    // What the guest sends reaches the approval server cut into the requests the relay bounded:
    // a head the two could read apart (a line ended by a bare LF, a length after a vertical tab,
    // a length beyond any number) is refused or cut where the server cuts it. Each stream starts
    // with a plain report; "smuggled" is a report whose head is past the relay's bound.
    void framesAsTheServerDoes_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("reports"); // what the server took, in order
        QTest::addColumn<QByteArray>("refusal");  // the relay's answer; empty: none

        const QByteArray first = gitReport("first");
        const QByteArray smuggled = gitReport("smuggled", "X-Padding: " + QByteArray(100 * 1024, 'p') + "\r\n");
        const QByteArray size = QByteArray::number(smuggled.size());
        // The server reads no length in these heads, so what follows is its next request.
        QTest::newRow("length after a bare LF")
            << first + reportHead("X-A: b\nContent-Length: " + size + "\r\n") + smuggled << QStringList{"first"}
            << QByteArray("HTTP/1.1 431 ");
        QTest::newRow("length after a vertical tab")
            << first + reportHead("Content-Length:\v" + size + "\r\n") + smuggled << QStringList{"first"}
            << QByteArray("HTTP/1.1 431 ");
        QTest::newRow("length of 2^63-1") << first + reportHead("Content-Length: 9223372036854775807\r\n") + smuggled
                                           << QStringList{"first"} << QByteArray("HTTP/1.1 413 ");
        QTest::newRow("length beyond any number") << first + reportHead("Content-Length: 99999999999999999999\r\n")
                                                  << QStringList{"first"} << QByteArray("HTTP/1.1 413 ");
        QTest::newRow("negative length") << first + reportHead("Content-Length: -5\r\n") + "12345" << QStringList{"first"}
                                         << QByteArray("HTTP/1.1 413 ");
        QTest::newRow("a head past the bound") << first + smuggled << QStringList{"first"} << QByteArray("HTTP/1.1 431 ");
        // Read alike by both: passed on as the server cuts them.
        const QByteArray second = gitReport("second");
        const QByteArray outer = reportBody("outer");
        const QByteArray outerSize = QByteArray::number(outer.size());
        QTest::newRow("two lengths, the last counts")
            << first + reportHead("Content-Length: 1000\r\nContent-Length: " + outerSize + "\r\n") + outer + second
            << QStringList{"first", "outer", "second"} << QByteArray();
        QTest::newRow("a transfer encoding is not read")
            << first + gitReport("outer", "Transfer-Encoding: chunked\r\n") + second
            << QStringList{"first", "outer", "second"} << QByteArray();
        QTest::newRow("a length that is no number reads as none")
            << first + reportHead("Content-Length: abc\r\n") + second << QStringList{"first", "second"} << QByteArray();
        // A head beyond ASCII is read by the server's general rules, which trim a no-break space.
        QTest::newRow("a length after a no-break space")
            << first + reportHead("Content-Length:\xc2\xa0" + outerSize + "\r\n") + outer + second
            << QStringList{"first", "outer", "second"} << QByteArray();
        // Never cut by the server, so never answered: refused.
        QTest::newRow("a chunked body the server takes for a head")
            << first + reportHead("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n" << QStringList{"first"}
            << QByteArray("HTTP/1.1 400 ");
    }
    void framesAsTheServerDoes()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, reports);
        QFETCH(QByteArray, refusal);

        RelayRig rig;
        MCPApprovalServer server;
        QStringList received;
        server.registerGitReport(QString::fromLatin1(kToken), [&received](const MCPApprovalServer::GitReportCall &call) {
            received << call.subcommand.value_or(QStringLiteral("?"));
        });
        server.startUnixSocket(rig.folder.filePath(QStringLiteral("control.sock")));
        QVERIFY(rig.startRelay());

        std::unique_ptr<QTcpSocket> client = rig.connectClient();
        QVERIFY(client->waitForConnected(5000));
        client->write(stream);
        if (refusal.isEmpty()) {
            QTRY_COMPARE(received, reports);
            QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        } else {
            QTRY_VERIFY2(rig.answers.value(client.get()).contains(refusal), rig.answers.value(client.get()).left(200).constData());
            QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        }
        // A report sent afterwards on a connection of its own is taken after all the first one
        // brought: nothing more came of it.
        std::unique_ptr<QTcpSocket> later = rig.connectClient();
        QVERIFY(later->waitForConnected(5000));
        later->write(gitReport("later"));
        QTRY_VERIFY(received.contains(QStringLiteral("later")));
        received.removeAll(QStringLiteral("later"));
        QCOMPARE(received, reports);
    }
};

QTEST_GUILESS_MAIN(TestControlRelay)
#include "tst_controlrelay.moc"
