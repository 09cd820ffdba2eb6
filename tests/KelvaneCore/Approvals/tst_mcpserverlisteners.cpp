/*
 * Runs a real MCPApprovalServer inside the test process and talks to it over loopback TCP and Unix
 * sockets, comparing statuses, bodies or whole byte streams with what is expected. Tests register
 * a handler for the shared token, start a listener, connect a client and let the Qt event loop
 * carry both ends, so blocking waits would starve the server. RawClient covers keep-alive,
 * pipelining and closing, HalfClosingClient covers peers that stop sending early, and curl runs as
 * a child process. Approvals answered later go through PendingApprovals, which lets a test act
 * while a call is still waiting.
 */
#include "ApprovalServerFakes.h"
#include "Approvals/MCPApprovalServer.h"
#include "Async/AsyncChannel.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTask>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace kelvane;

using Server = MCPApprovalServer;
using test::PendingApprovals;
using test::readyReply;

namespace {

// The token that listenerRequest() puts in its head and that the tests register. Once a server has
// lost its registrations, a request carrying it gets a 401 instead of its normal answer, as the
// stop test shows.
const QString kListenerToken = QStringLiteral("9D4F1B7A-2C3E-4F5A-8B6C-7D8E9F0A1B2C");

// Builds one complete request, with Content-Length taken from the byte size of the body.
// extraHeaders is pasted in just before Content-Length, so each line in it must bring its own CRLF
// or it would run into the next header.
QByteArray listenerRequest(const QByteArray &body, const QByteArray &path = "/mcp", const QByteArray &extraHeaders = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer "
         + kListenerToken.toUtf8() + "\r\n" + extraHeaders + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray ping(int id)
{
    // The query is the cheapest one the server answers without calling a handler, so a test can
    // use it to prove that a connection works and, by its id, which answer belongs to which
    // request.
    return listenerRequest("{\"jsonrpc\":\"2.0\",\"id\":" + QByteArray::number(id) + ",\"method\":\"ping\"}");
}

// The exact bytes expected for ping(id), so tests can compare whole streams. The body has its keys
// in alphabetical order, not in the order of the request, because the comparison is by bytes. For
// id 1 the body is 36 bytes long and the length header must say 36.
QByteArray pong(int id)
{
    const QByteArray body = "{\"id\":" + QByteArray::number(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
         + "\r\nConnection: keep-alive\r\n\r\n" + body;
}

struct Response
{
    // Stays 0 when the status line has no number where one is expected.
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// A client over a raw socket on the same event loop as the server: every wait spins the loop.
class RawClient final
{
public:
    static std::unique_ptr<RawClient> tcp(quint16 port)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        // Taken before the socket is moved away. The pointer stays good inside the lambda because
        // moving a unique_ptr does not move the object, and the client owns the socket for as long
        // as it holds the lambda.
        QTcpSocket *s = socket.get();
        // The constructor is private, so std::make_unique could not reach it and plain new is
        // used. The state check is passed in as a function because QTcpSocket and QLocalSocket
        // share QIODevice but have no common state() call.
        auto client = std::unique_ptr<RawClient>(new RawClient(std::move(socket), [s] { return s->state() == QAbstractSocket::ConnectedState; }));
        if (!QTest::qWaitFor([s] { return s->state() == QAbstractSocket::ConnectedState; }, 5000))
            return nullptr;
        return client;
    }
    // Same as tcp(), for a socket file. The two differ only in the socket type and in the enum
    // that means connected; everything after that works through QIODevice.
    static std::unique_ptr<RawClient> local(const QString &path)
    {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(path);
        QLocalSocket *s = socket.get();
        auto client = std::unique_ptr<RawClient>(new RawClient(std::move(socket), [s] { return s->state() == QLocalSocket::ConnectedState; }));
        if (!QTest::qWaitFor([s] { return s->state() == QLocalSocket::ConnectedState; }, 5000))
            return nullptr;
        return client;
    }

    // Only hands the bytes to the device; they may leave later, when the loop spins. A test
    // therefore has to wait for something after writing before it can expect the server to have
    // seen them.
    void write(const QByteArray &bytes) { m_device->write(bytes); }

    // The next `count` complete responses, or absent when they did not all come in time.
    std::optional<QList<Response>> responses(int count, int timeoutMs = 5000)
    {
        // Lives outside the predicate because qWaitFor calls that many times; responses cut in one
        // round must still be there in the next. On a timeout the ones already cut are dropped
        // along with it.
        QList<Response> done;
        const bool ok = QTest::qWaitFor([&] {
            drain();
            // Stops at count even if more is buffered. Surplus responses stay in m_received, where
            // the next call, received() or staysSilent() will find them.
            while (done.size() < count) {
                auto response = cutResponse();
                if (!response)
                    break;
                done.append(*response);
            }
            return done.size() == count;
        }, timeoutMs);
        if (!ok)
            return std::nullopt;
        return done;
    }
    // Takes exactly one response off the stream and leaves those behind it for later calls.
    std::optional<Response> response(int timeoutMs = 5000)
    {
        const auto all = responses(1, timeoutMs);
        return all ? std::optional(all->first()) : std::nullopt;
    }

    // Spins the loop for a while; true when nothing arrived and the connection is still up.
    bool staysSilent(int ms = 150)
    {
        QTest::qWait(ms);
        drain();
        // Bytes left over from earlier count as noise too, so earlier responses must have been
        // taken out with response() or responses() before this can return true.
        return m_received.isEmpty() && m_isConnected();
    }
    bool waitForClose(int timeoutMs = 5000)
    {
        // Drains on each round, so bytes sent just before the close are kept and can still be
        // compared through received() afterwards.
        return QTest::qWaitFor([this] {
            drain();
            return !m_isConnected();
        }, timeoutMs);
    }
    // Shows the buffer without consuming it. Repeated calls return a growing stream, which is what
    // lets QTRY_COMPARE poll it until it equals the expected bytes.
    [[nodiscard]] QByteArray received()
    {
        drain();
        return m_received;
    }
    [[nodiscard]] bool isConnected() const { return m_isConnected(); }

private:
    RawClient(std::unique_ptr<QIODevice> device, std::function<bool()> isConnected)
        : m_device(std::move(device)), m_isConnected(std::move(isConnected)) {}

    void drain() { m_received += m_device->readAll(); }

    // Cuts one response off the front of the buffer, or leaves the buffer untouched if it is not
    // complete yet. For pong(1) the blank line is found at 91, the head is 95 bytes and the body
    // 36, so nothing is cut until 131 bytes are there, and exactly those 131 are removed.
    std::optional<Response> cutResponse()
    {
        const qsizetype end = m_received.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        Response r;
        r.head = m_received.left(end + 4);
        // "HTTP/1.1 " is nine characters, so the three digits of the status start at index 9.
        r.status = r.head.mid(9, 3).toInt();
        // Without a Content-Length header the body counts as empty and the response ends with its
        // head.
        qsizetype length = 0;
        for (const QByteArray &line : r.head.split('\n')) {
            // The header name with its colon is 15 characters, hence mid(15). Splitting at '\n'
            // leaves a '\r' at the end of each line, which trimmed() removes before the number is
            // read.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (m_received.size() < end + 4 + length)
            return std::nullopt;
        r.body = m_received.mid(end + 4, length);
        m_received.remove(0, end + 4 + length);
        return r;
    }

    // Owns the socket that m_isConnected looks at through a bare pointer, so the two must stay
    // together.
    std::unique_ptr<QIODevice> m_device;
    std::function<bool()> m_isConnected;
    // Bytes read from the device but not yet cut into a response.
    QByteArray m_received;
};


// A client over a plain descriptor: it sends everything, shuts its sending side and then reads
// until the server ends the stream, as `curl --data … | nc -N` does.
class HalfClosingClient final
{
public:
    // The blocking connect works on the thread that also runs the server: the kernel completes it
    // through the listen backlog, before the server's event loop has accepted anything. The port
    // goes in host order and is converted here.
    static std::optional<HalfClosingClient> tcp(quint16 port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    static std::optional<HalfClosingClient> local(const QString &path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        return connected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    // Needed to hand the client out in an optional. The source is left with -1, so its destructor
    // does not close the descriptor that the new object now owns.
    HalfClosingClient(HalfClosingClient &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    HalfClosingClient(const HalfClosingClient &) = delete;
    ~HalfClosingClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Sends it all and then ends only the sending direction; the descriptor stays open for reading
    // the answers. False means that a send or the shutdown failed.
    [[nodiscard]] bool sendAndShutDown(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // send() may take only part of the bytes, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a peer that is gone into an error return, where SIGPIPE would end
            // the test process.
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return ::shutdown(m_fd, SHUT_WR) == 0;
    }

    // Everything the server sent before it ended the stream, or absent when it did not end it in time.
    std::optional<QByteArray> readToEnd(int timeoutMs = 5000)
    {
        QByteArray received;
        bool ended = false;
        const bool ok = QTest::qWaitFor([&] {
            char chunk[4096];
            for (;;) {
                // Must not block: the server runs on this same thread and can only answer once the
                // predicate returns and the loop spins again.
                const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    received.append(chunk, n);
                    continue;
                }
                // Zero is the orderly end of the stream. An error other than "nothing there yet"
                // also counts as the end, so after a reset the caller gets the bytes that came
                // before it.
                ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                return ended;
            }
        }, timeoutMs);
        if (!ok)
            return std::nullopt;
        return received;
    }

private:
    explicit HalfClosingClient(int fd) : m_fd(fd) {}
    static std::optional<HalfClosingClient> connected(int fd, const sockaddr *address, socklen_t length)
    {
        if (fd < 0)
            return std::nullopt;
        // Takes ownership before connecting, so the destructor closes the descriptor when connect
        // fails and the function returns early.
        HalfClosingClient client(fd);
        if (::connect(fd, address, length) != 0)
            return std::nullopt;
        return client;
    }

    int m_fd = -1;
};

// Allows each call with its input unchanged. Tests that only ping need this too, since the token
// has to be registered for their requests to be accepted. The token can be changed to register a
// second run beside the first.
void registerAllowAll(Server &server, const QString &token = kListenerToken)
{
    server.registerApproval(token, [](Server::ApprovalCall call) { return readyReply(Server::Reply::allow(call.input)); });
}

// A socket file that nobody listens on any more, as a crashed process leaves it.
bool leaveStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    // bind() creates the file and close() does not remove it, so after this function the path
    // exists but connecting to it is refused.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// Tells whether the path still leads to the same file: a socket that was removed and bound again
// is a new file. Absent when nothing can be found at the path.
std::optional<ino_t> inodeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st.st_ino;
}

struct ProcessResult
{
    // -1 stands for a process that did not end normally, so a crash is never mistaken for exit
    // code 0.
    int exitCode = -1;
    QByteArray output;
};

// Takes its arguments by value because a coroutine can outlive the caller's temporaries across the
// co_await. Waiting this way keeps the event loop turning, so a child such as curl can be served
// by a server in this very process; a blocking wait would leave it without an answer.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments)
{
    QProcess process;
    // Error output goes straight to the test's own, so it appears in the log and does not mix with
    // the standard output that tests compare.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    co_await qCoro(process).waitForFinished(20000);
    co_return ProcessResult{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput()};
}

} // namespace

// Qt Test calls each private slot as a test, with init() before and cleanup() after it, and once
// per row where a slot of the same name ending in _data supplies rows. The servers are locals of
// the tests, so no listener is carried from one test to the next.
class TestMCPServerListeners final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void tcpListensOnLoopbackOnce();
    void tcpRefusesNonLoopback_data();
    void tcpRefusesNonLoopback();
    void restartAfterStop();
    void unixSocketLifecycle();
    void unixPathLengthLimit_data();
    void unixPathLengthLimit();
    void staleFileIsReplaced();
    void sameSocketIsKeptWhileItsInodeMatches();
    void swappedOrDeletedSocketIsBoundAnew();
    void unixBindFailure();
    void descriptorsAreNotInherited();

    void pipelinedRequestsAnsweredInOrder();
    void splitBodyIsAnsweredWhenComplete();
    void connectionCloseIsHonoured();
    void unanswerableHeadsWait_data();
    void unanswerableHeadsWait();
    void contentLength_data();
    void contentLength();
    void oversizedStreamIsDisconnected();
    void headerNamesAnyCase();
    void headsBeyondAsciiAreAnswered_data();
    void headsBeyondAsciiAreAnswered();
    void halfClosedClientsGetTheirAnswers_data();
    void halfClosedClientsGetTheirAnswers();
    void waitingApprovalHoldsOnlyItsConnection();
    void stopAnswersFromEmptiedTablesThenCloses();
    void serverDestroyedWhileAHandlerWaits();
    void serverDestroyedByAReportHandler();
    void claudeCodeHandshake();
    void curlKeepsTheConnectionAlive();
    void curlOverUnixSocket();

private:
    std::unique_ptr<test::TestEnvironment> m_env;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestMCPServerListeners::init()
{
    m_env = std::make_unique<test::TestEnvironment>();
    // QTemporaryDir replaces the X's with random letters, so each test gets a directory of its
    // own. The path has to stay short: unixPathLengthLimit() needs it, with its slash, to be below
    // 101 bytes.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/mcp-XXXXXX"));
    QVERIFY(m_dir->isValid());
}

// Deleting the QTemporaryDir removes the directory with whatever sockets or files the test left in
// it. The test's own server is already gone by then.
void TestMCPServerListeners::cleanup()
{
    m_dir.reset();
    m_env.reset();
}

void TestMCPServerListeners::tcpListensOnLoopbackOnce()
{
    Server server;
    registerAllowAll(server);
    const quint16 port = server.start(QStringLiteral("127.0.0.1"));
    QVERIFY(port != 0);
    QCOMPARE(server.port(), port);
    // Already listening: the host is not compared and nothing new is bound.
    QCOMPARE(server.start(QStringLiteral("0.0.0.0")), port);
    QCOMPARE(server.start(QStringLiteral("::1")), port);

    auto client = RawClient::tcp(port);
    QVERIFY(client);
    client->write(ping(1));
    const auto response = client->response();
    QVERIFY(response);
    QCOMPARE(response->status, 200);
}

void TestMCPServerListeners::tcpRefusesNonLoopback_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("every interface") << "0.0.0.0";
    QTest::newRow("every IPv6 interface") << "::";
    QTest::newRow("a LAN address") << "192.168.1.20";
    // A name is refused even though it usually resolves to loopback; the address has to be given
    // as a literal.
    QTest::newRow("a name") << "localhost";
    QTest::newRow("empty") << "";
}

// The server must never be reachable from the network: only loopback addresses are bound.
void TestMCPServerListeners::tcpRefusesNonLoopback()
{
    QFETCH(QString, host);
    Server server;
    // The failed start must leave no trace: the port stays 0, and the same server can then still
    // be started on a loopback address.
    QVERIFY_THROWS_EXCEPTION(ListenerError, server.start(host));
    QCOMPARE(server.port(), quint16(0));
    QVERIFY(server.start(QStringLiteral("127.0.0.1")) != 0);
}

void TestMCPServerListeners::restartAfterStop()
{
    Server server;
    registerAllowAll(server);
    const quint16 first = server.start();
    server.stop();
    QCOMPARE(server.port(), first); // keeps its last value
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, first);
    // A refused connect shows as the socket falling back to the unconnected state. The error is
    // checked as well, to tell a closed port from any other failure.
    QTRY_COMPARE(refused.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(refused.error(), QAbstractSocket::ConnectionRefusedError);

    // stop() also forgets the registered tokens, so without registering again the ping below would
    // be turned away.
    registerAllowAll(server);
    const quint16 second = server.start();
    QVERIFY(second != 0);
    auto client = RawClient::tcp(second);
    QVERIFY(client);
    client->write(ping(3));
    const auto response = client->response();
    QVERIFY(response);
    QCOMPARE(response->status, 200);
}

void TestMCPServerListeners::unixSocketLifecycle()
{
    // Neither "run" nor "nested" exists yet; the server has to create the missing parent
    // directories.
    const QString path = m_dir->path() + QStringLiteral("/run/nested/c1.sock");
    Server server;
    registerAllowAll(server);
    QCOMPARE(server.startUnixSocket(path), path);
    QCOMPARE(server.boundUnixSocketPath(), std::optional(path));
    QVERIFY(server.isUnixSocketListening(path));
    QVERIFY(!server.isUnixSocketListening(path + QStringLiteral(".other")));

    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    // Only the owner may read or write the socket, which on Linux also decides who may connect to
    // it.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));

    auto client = RawClient::local(path);
    QVERIFY(client);
    client->write(ping(5) + ping(6));
    const auto responses = client->responses(2);
    QVERIFY(responses);
    QCOMPARE((*responses)[1].body, QByteArray("{\"id\":6,\"jsonrpc\":\"2.0\",\"result\":{}}"));

    server.stop();
    // stop() removes the file as well as closing the listener, so no stale socket is left at the
    // path.
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!server.isUnixSocketListening(path));
    QCOMPARE(server.boundUnixSocketPath(), std::nullopt);
}

void TestMCPServerListeners::unixPathLengthLimit_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("binds");
    QTest::newRow("103 bytes") << 103 << true;
    QTest::newRow("104 bytes") << 104 << false;
    // On Linux sun_path holds 108 bytes, so 107 and a terminating zero would fit. The server keeps
    // the lower limit of 104 all the same, and this row pins that down.
    QTest::newRow("107 bytes, still room on Linux") << 107 << false;
}

void TestMCPServerListeners::unixPathLengthLimit()
{
    QFETCH(int, length);
    QFETCH(bool, binds);
    // A two-byte character last, so bytes rather than characters are counted.
    const QString base = m_dir->path() + QStringLiteral("/");
    // Works out the padding so that the whole path has exactly the wanted size. With a base of 20
    // bytes and a length of 103 it is 103 - 20 - 2 = 81, and 20 + 81 + 2 gives 103 again. Counted
    // in characters the path would be one shorter, so 104 bytes would wrongly pass as 103.
    const int fill = length - int(base.toUtf8().size()) - 2;
    QVERIFY(fill > 0);
    const QString path = base + QString(fill, QLatin1Char('s')) + QStringLiteral("\u00e9");
    QCOMPARE(path.toUtf8().size(), length);

    Server server;
    if (binds) {
        QCOMPARE(server.startUnixSocket(path), path);
        QVERIFY(server.isUnixSocketListening(path));
        return;
    }
    try {
        server.startUnixSocket(path);
        QFAIL("bound a path that is too long");
    } catch (const ListenerError &e) {
        QCOMPARE(e.kind(), ListenerError::Kind::unixSocket);
        // The message carries the measured byte count and the full path, so the wording is part of
        // what is tested.
        QCOMPARE(e.description(), QStringLiteral("socket path too long (%1 \u2265 104): %2").arg(length).arg(path));
    }
    QVERIFY(!server.isUnixSocketListening(path));
}

void TestMCPServerListeners::staleFileIsReplaced()
{
    const QString path = m_dir->path() + QStringLiteral("/stale.sock");
    QVERIFY(leaveStaleSocket(path));
    QLocalSocket probe;
    probe.connectToServer(path);
    // Makes sure the starting point is right: the file is there but refuses connections, so the
    // later success must come from the server's own socket.
    QVERIFY(!probe.waitForConnected(1000)); // dead: nobody accepts

    Server server;
    registerAllowAll(server);
    server.startUnixSocket(path);
    auto client = RawClient::local(path);
    QVERIFY(client);
    client->write(ping(1));
    QVERIFY(client->response());

    // Whatever sits at the path is replaced, a plain file too.
    server.stop();
    QFile plain(path);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    server.startUnixSocket(path);
    QVERIFY(server.isUnixSocketListening(path));
}

void TestMCPServerListeners::sameSocketIsKeptWhileItsInodeMatches()
{
    const QString path = m_dir->path() + QStringLiteral("/shared.sock");
    Server server;
    registerAllowAll(server);
    server.startUnixSocket(path);
    const auto inode = inodeOf(path);
    auto early = RawClient::local(path);
    QVERIFY(early);

    // Every run in a shared container starts the same server on the same path.
    server.startUnixSocket(path);
    // An unchanged inode proves that the second start kept the listener instead of binding anew.
    // The client connected before it and the one connected after it must both be answered.
    QCOMPARE(inodeOf(path), inode);
    early->write(ping(1));
    QVERIFY(early->response());
    auto late = RawClient::local(path);
    QVERIFY(late);
    late->write(ping(2));
    QVERIFY(late->response());
}

void TestMCPServerListeners::swappedOrDeletedSocketIsBoundAnew()
{
    const QString path = m_dir->path() + QStringLiteral("/swap.sock");
    Server server;
    registerAllowAll(server);
    server.startUnixSocket(path);
    const auto original = inodeOf(path);

    // Someone replaced the file with a socket of their own: it is not ours any more.
    QVERIFY(::unlink(QFile::encodeName(path).constData()) == 0);
    QVERIFY(leaveStaleSocket(path));
    QVERIFY(inodeOf(path) != original);
    // That a socket exists at the path is not enough: the server has to notice that it is no
    // longer the one it bound, or the next start would wrongly keep the old listener.
    QVERIFY(!server.isUnixSocketListening(path));

    server.startUnixSocket(path);
    QVERIFY(server.isUnixSocketListening(path));
    auto client = RawClient::local(path);
    QVERIFY(client);
    client->write(ping(9));
    QVERIFY(client->response());

    QVERIFY(::unlink(QFile::encodeName(path).constData()) == 0);
    // The second way to lose the socket: nothing is at the path any more. Here too a new start has
    // to bind again.
    QVERIFY(!server.isUnixSocketListening(path));
    server.startUnixSocket(path);
    QVERIFY(server.isUnixSocketListening(path));
}

void TestMCPServerListeners::unixBindFailure()
{
    const QString file = m_dir->path() + QStringLiteral("/plain");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // Uses a plain file as if it were a directory, so the path can never be bound, whoever runs
    // the test.
    const QString path = file + QStringLiteral("/x.sock");

    Server server;
    try {
        server.startUnixSocket(path);
        QFAIL("bound below a plain file");
    } catch (const ListenerError &e) {
        QCOMPARE(e.kind(), ListenerError::Kind::unixSocket);
        QCOMPARE(e.description(), QStringLiteral("bind(%1) failed: Not a directory").arg(path));
    }
    QVERIFY(!server.isUnixSocketListening(path));
    // A failed bind must not spoil the server; the next path is bound as usual.
    const QString good = m_dir->path() + QStringLiteral("/good.sock");
    server.startUnixSocket(good);
    QVERIFY(server.isUnixSocketListening(good));
}

// Agent processes are children of the application: they must not inherit the listeners or the
// accepted connections.
void TestMCPServerListeners::descriptorsAreNotInherited()
{
    const auto socketsInChild = [] {
        // ls lists its own descriptors, and in that listing a socket is shown as a link to
        // "socket:[number]". Counting that text gives the number of sockets that survived into the
        // child.
        const ProcessResult result = QCoro::waitFor(runProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ls -l /proc/self/fd")}));
        return result.output.count("socket:");
    };
    // The test runner may itself have been started with sockets open, so the count is compared
    // with this baseline and not with zero.
    const auto before = socketsInChild();

    Server server;
    registerAllowAll(server);
    const quint16 port = server.start();
    const QString path = m_dir->path() + QStringLiteral("/exec.sock");
    server.startUnixSocket(path);
    auto tcp = RawClient::tcp(port);
    auto local = RawClient::local(path);
    QVERIFY(tcp && local);
    tcp->write(ping(1));
    local->write(ping(2));
    // Waiting for both answers makes sure that the server has accepted both connections. Otherwise
    // their descriptors might not exist yet when the child is started, and the check would prove
    // nothing.
    QVERIFY(tcp->response() && local->response());

    QCOMPARE(socketsInChild(), before);
}

void TestMCPServerListeners::pipelinedRequestsAnsweredInOrder()
{
    Server server;
    registerAllowAll(server);
    auto client = RawClient::tcp(server.start());
    QVERIFY(client);
    client->write(ping(1) + ping(2) + ping(3));
    QVERIFY(client->responses(3));
    // Compare the bytes themselves: order, heads and nothing in between.
    QVERIFY(client->staysSilent(50));
    client->write(ping(4) + ping(5));
    QTRY_COMPARE(client->received(), pong(4) + pong(5));
}

void TestMCPServerListeners::splitBodyIsAnsweredWhenComplete()
{
    Server server;
    registerAllowAll(server);
    auto client = RawClient::tcp(server.start());
    QVERIFY(client);
    const QByteArray whole = ping(7);
    // Four bytes take the cut past the blank line and four more into the body, so the server has
    // the complete head and only the first part of the JSON.
    const qsizetype cut = whole.indexOf("\r\n\r\n") + 4 + 4;
    client->write(whole.left(cut));
    QVERIFY(client->staysSilent());
    client->write(whole.mid(cut));
    QTRY_COMPARE(client->received(), pong(7));
}

void TestMCPServerListeners::connectionCloseIsHonoured()
{
    Server server;
    registerAllowAll(server);
    auto client = RawClient::tcp(server.start());
    QVERIFY(client);
    // The value is written "Close" with a capital, so it must be matched without regard to case.
    // The ping behind it travels in the same write.
    client->write(listenerRequest("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", "/mcp", "Connection: Close\r\n") + ping(2));
    QVERIFY(client->waitForClose());
    // The response still says keep-alive; the request pipelined behind it is never answered.
    QCOMPARE(client->received(), pong(1));
}

void TestMCPServerListeners::unanswerableHeadsWait_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::newRow("lone GET") << QByteArray("GET\r\n\r\n");
    // The byte c3 opens a two-byte UTF-8 sequence, but a space follows it, so the head cannot be
    // decoded.
    QTest::newRow("head not UTF-8") << QByteArray("POST /mcp\xc3 HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    QTest::newRow("empty request line") << QByteArray("\r\nHost: x\r\n\r\n");
}

// Such a head is never answered; its bytes stay and the connection waits for the peer.
void TestMCPServerListeners::unanswerableHeadsWait()
{
    QFETCH(QByteArray, head);
    Server server;
    registerAllowAll(server);
    auto client = RawClient::tcp(server.start());
    QVERIFY(client);
    // The valid ping behind the bad head must stay unanswered too: the server may not skip ahead
    // to the next request.
    client->write(head + ping(1));
    QVERIFY(client->staysSilent(200));
}

// Lengths that are out of range close the connection without an answer. 4 MiB is 4194304, so the
// second row is over by a single byte; the third is 2 to the power of 64, which does not fit in 64
// bits and must count as too large, not as garbage.
void TestMCPServerListeners::contentLength_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("closes");
    QTest::newRow("negative") << QByteArray("-20") << true;
    QTest::newRow("one above 4 MiB") << QByteArray("4194305") << true;
    QTest::newRow("huge") << QByteArray("18446744073709551616") << true;
    // Not a number: read as 0, so the request has an empty body and is a parse error.
    QTest::newRow("garbage") << QByteArray("ten") << false;
}

void TestMCPServerListeners::contentLength()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, closes);
    Server server;
    registerAllowAll(server);
    auto client = RawClient::tcp(server.start());
    QVERIFY(client);
    // No body is sent at all, so a close can only come from the declared length and not from the
    // amount of data received.
    client->write("POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + kListenerToken.toUtf8() + "\r\nContent-Length: " + value + "\r\n\r\n");
    if (closes) {
        QVERIFY(client->waitForClose());
        QCOMPARE(client->received(), QByteArray());
        return;
    }
    const auto response = client->response();
    QVERIFY(response);
    QCOMPARE(response->body, QByteArray("{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}"));
    // A parse error is an answer like any other and does not end the connection.
    QVERIFY(client->isConnected());
}

void TestMCPServerListeners::oversizedStreamIsDisconnected()
{
    Server server;
    registerAllowAll(server);
    const quint16 port = server.start();
    auto flood = RawClient::tcp(port);
    QVERIFY(flood);
    // Five mebibytes without a single blank line: no head is ever complete, so the server has to
    // give up because of the amount it has buffered.
    flood->write(QByteArray(5 * 1024 * 1024, 'x'));
    QVERIFY(flood->waitForClose(20000));
    QCOMPARE(flood->received(), QByteArray());

    // Only the flooding connection is dropped; the listener goes on serving others.
    auto other = RawClient::tcp(port);
    QVERIFY(other);
    other->write(ping(1));
    QVERIFY(other->response());
}

void TestMCPServerListeners::headerNamesAnyCase()
{
    Server server;
    registerAllowAll(server);
    auto client = RawClient::tcp(server.start());
    QVERIFY(client);
    const QByteArray body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
    // Mixes the case of the header names and puts a tab and spaces around the token, all of which
    // must be ignored for the request to be recognised.
    client->write("POST /mcp HTTP/1.1\r\nAUTHORIZATION: \t Bearer " + kListenerToken.toUtf8() + "  \r\ncOnTeNt-LeNgTh: "
                  + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QTRY_COMPARE(client->received(), pong(1));
}

// Heads with UTF-8 beyond ASCII take the decoding cut; mixed with ASCII ones on one connection
// they are still answered in order, each once.
void TestMCPServerListeners::headsBeyondAsciiAreAnswered_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("answers");

    const QByteArray body = "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}";
    // The no-break space is c2 a0 in UTF-8 and has to be trimmed like an ordinary space. The
    // literal is split before "Bearer" because B is a hex digit and would otherwise be read as
    // part of the \xa0 escape.
    const QByteArray noBreakSpace = "POST /mcp HTTP/1.1\r\nAuthorization:\xc2\xa0" "Bearer " + kListenerToken.toUtf8()
                                  + "\xc2\xa0\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // The non-ASCII text is in the query, which must not keep the path from being recognised as
    // /mcp. Its two letters take four bytes, so a cut that mixed up characters and bytes would
    // lose its place in the requests that follow.
    const QByteArray utf8Path = listenerRequest("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}", "/mcp?q=gr\xc3\xbc\xc3\x9f");
    QTest::newRow("no-break spaces around the token") << noBreakSpace << pong(9);
    QTest::newRow("between ASCII requests") << ping(1) + utf8Path + ping(2) << pong(1) + pong(8) + pong(2);
    QTest::newRow("two in a row, then ASCII") << utf8Path + noBreakSpace + ping(3) << pong(8) + pong(9) + pong(3);
}

void TestMCPServerListeners::headsBeyondAsciiAreAnswered()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, answers);

    Server server;
    registerAllowAll(server);
    auto client = RawClient::tcp(server.start());
    QVERIFY(client);
    client->write(sent);
    QTRY_COMPARE(client->received(), answers);
    QTest::qWait(50); // nothing more, and the connection stays open
    QCOMPARE(client->received(), answers);
    QVERIFY(client->isConnected());
}

// A call waiting for the user blocks neither other connections nor the registration of other
// runs, while requests behind it on its own connection wait their turn.
void TestMCPServerListeners::halfClosedClientsGetTheirAnswers_data()
{
    QTest::addColumn<bool>("overUnixSocket");
    QTest::addColumn<bool>("answerLater");
    QTest::addColumn<int>("pipelinedPings");

    // Three rows for each transport, six in all. With answerLater the reply is made only after the
    // client has ended its sending side; the pings then show that requests queued behind the
    // waiting call are answered too.
    for (const bool unix : {false, true}) {
        const char *transport = unix ? "unix socket" : "tcp";
        QTest::addRow("%s: approval answered at once", transport) << unix << false << 0;
        QTest::addRow("%s: approval answered after the half-close", transport) << unix << true << 0;
        QTest::addRow("%s: approval and two pipelined pings", transport) << unix << true << 2;
    }
}

// A client that ends its sending side right after its requests still reads every answer.
void TestMCPServerListeners::halfClosedClientsGetTheirAnswers()
{
    QFETCH(bool, overUnixSocket);
    QFETCH(bool, answerLater);
    QFETCH(int, pipelinedPings);

    Server server;
    PendingApprovals pending;
    if (answerLater)
        server.registerApproval(kListenerToken, pending.handler());
    else
        registerAllowAll(server);
    const QString socketPath = m_dir->filePath(QStringLiteral("approve.sock"));
    // startUnixSocket() returns the path that it bound, and that goes straight into the client.
    auto client = overUnixSocket ? HalfClosingClient::local(server.startUnixSocket(socketPath)) : HalfClosingClient::tcp(server.start());
    QVERIFY(client);

    QByteArray requests = listenerRequest("{\"jsonrpc\":\"2.0\",\"id\":41,\"method\":\"tools/call\",\"params\":{\"name\":\"approve\","
                                  "\"arguments\":{\"tool_name\":\"Bash\",\"input\":{\"command\":\"ls\"}}}}");
    QByteArray expectedPongs;
    for (int id = 1; id <= pipelinedPings; ++id) {
        requests += ping(id);
        expectedPongs += pong(id);
    }
    QVERIFY(client->sendAndShutDown(requests));
    if (answerLater) {
        // Proves that the call has reached the handler and is waiting, since answers[0] is used
        // next.
        QTRY_COMPARE(pending.calls.size(), 1);
        QTest::qWait(20); // let the server see the end of the stream before the answer exists
        pending.answers[0].send(Server::Reply::allow(pending.calls[0].input));
    }

    // Returns only when the server ends the stream, so this also checks that the server closes
    // once the last answer is out.
    const std::optional<QByteArray> received = client->readToEnd();
    QVERIFY2(received, "the server kept the connection open");
    // The tool result is JSON inside a JSON string: the inner object is escaped once by the server
    // and once more by this C++ literal.
    const QByteArray approveBody = "{\"id\":41,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"behavior\\\":\\\"allow\\\","
                                   "\\\"updatedInput\\\":{\\\"command\\\":\\\"ls\\\"}}\",\"type\":\"text\"}],\"isError\":false}}";
    const QByteArray approveResponse = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                     + QByteArray::number(approveBody.size()) + "\r\nConnection: keep-alive\r\n\r\n" + approveBody;
    // Comparing all bytes proves the order as well: the approval first, then the pongs by rising
    // id, with nothing between or after them.
    QCOMPARE(*received, approveResponse + expectedPongs);
}

void TestMCPServerListeners::waitingApprovalHoldsOnlyItsConnection()
{
    Server server;
    PendingApprovals pending;
    server.registerApproval(kListenerToken, pending.handler());
    const quint16 port = server.start();

    auto gated = RawClient::tcp(port);
    QVERIFY(gated);
    // The ping goes out behind the approval on the same connection and must be held back until the
    // approval has been answered.
    gated->write(listenerRequest("{\"jsonrpc\":\"2.0\",\"id\":41,\"method\":\"tools/call\",\"params\":{\"name\":\"approve\",\"arguments\":{\"tool_name\":\"Bash\",\"input\":{\"command\":\"ls\"}}}}")
                 + ping(42));
    QTRY_COMPARE(pending.calls.size(), 1);

    auto other = RawClient::tcp(port);
    QVERIFY(other);
    other->write(ping(1));
    QTRY_COMPARE(other->received(), pong(1));
    // Registering another token while a call is pending must work at once and must not disturb the
    // waiting connection, as the silence checked next shows.
    registerAllowAll(server, QStringLiteral("another-run"));
    QVERIFY(gated->staysSilent(50));

    pending.answers[0].send(Server::Reply::deny(QStringLiteral("Denied by user")));
    const auto responses = gated->responses(2);
    QVERIFY(responses);
    QCOMPARE((*responses)[0].body,
             QByteArray("{\"id\":41,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"behavior\\\":\\\"deny\\\",\\\"message\\\":\\\"Denied by user\\\"}\",\"type\":\"text\"}],\"isError\":false}}"));
    QCOMPARE((*responses)[1].body, QByteArray("{\"id\":42,\"jsonrpc\":\"2.0\",\"result\":{}}"));
}

void TestMCPServerListeners::stopAnswersFromEmptiedTablesThenCloses()
{
    Server server;
    registerAllowAll(server);
    auto client = RawClient::tcp(server.start());
    QVERIFY(client);
    client->write(ping(1));
    QVERIFY(client->response());

    server.stop();
    // stop() closes the listeners but leaves an accepted connection open until its next request.
    QVERIFY(client->isConnected());
    client->write(ping(2) + ping(3));
    QVERIFY(client->waitForClose());
    const QByteArray unauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
                                    "Connection: keep-alive\r\n\r\n{\"error\":\"invalid bearer token\"}";
    // Of the two pipelined pings only the first is answered, with a 401 because its token is no
    // longer registered. The connection closes after that, so the second gets nothing, although
    // the response still says keep-alive.
    QCOMPARE(client->received(), unauthorized);
}

void TestMCPServerListeners::serverDestroyedWhileAHandlerWaits()
{
    auto server = std::make_unique<Server>();
    PendingApprovals pending;
    server->registerApproval(kListenerToken, pending.handler());
    auto client = RawClient::tcp(server->start());
    QVERIFY(client);
    client->write(listenerRequest("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"approve\",\"arguments\":{}}}"));
    QTRY_COMPARE(pending.calls.size(), 1);

    // Destroys the server while the call is suspended in its handler. The client sees the
    // connection close without any response.
    server.reset();
    QVERIFY(client->waitForClose());
    // The sending end outlives the server, so a late answer is still possible. It has to be
    // dropped without a byte reaching the client.
    pending.answers[0].send(Server::Reply::deny(QStringLiteral("late")));
    QTest::qWait(20); // the late answer resumes the call; nothing may touch the dead server
    QCOMPARE(client->received(), QByteArray());
}

// A report handler that drops the server's last owner (a run's end tearing its container down):
// the connection closes unanswered and nothing touches the dead server.
void TestMCPServerListeners::serverDestroyedByAReportHandler()
{
    auto server = std::make_unique<Server>();
    int reports = 0;
    server->registerGitReport(kListenerToken, [&](const Server::GitReportCall &) {
        ++reports;
        // Kept as the last statement, so the handler does nothing more once the server is gone.
        // The count was raised before it.
        server.reset();
    });
    auto client = RawClient::tcp(server->start());
    QVERIFY(client);
    // The ping behind the report shows that the server does not go on to the next request after
    // its own destruction.
    client->write(listenerRequest(R"({"argv":["git","push"],"cwd":"/w","exitCode":0})", "/git-event") + ping(2));
    QVERIFY(client->waitForClose());
    QCOMPARE(reports, 1);
    QCOMPARE(client->received(), QByteArray());
}

// The handshake Claude Code performs against the configured server before its first gated
// tool call, on one keep-alive connection with the configured Authorization header.
void TestMCPServerListeners::claudeCodeHandshake()
{
    Server server;
    PendingApprovals pending;
    server.registerApproval(kListenerToken, pending.handler());
    const quint16 port = server.start();
    // Address and token come from the configuration that the server generates, not from constants,
    // so the test fails if that configuration does not fit the running server.
    const JSONValue config = JSONValue::parse(Server::mcpConfigJSON(QStringLiteral("127.0.0.1"), port, kListenerToken));
    const JSONValue entry = *(*config["mcpServers"])["kelvane"];
    const QUrl url(*entry["url"]->stringValue());
    const QByteArray authorization = (*(*entry["headers"])["Authorization"]->stringValue()).toUtf8();
    QCOMPARE(url.port(), int(port));

    auto client = RawClient::tcp(quint16(url.port()));
    QVERIFY(client);
    // Writes the header names in lower case. Only a POST gets a content type and a length; the GET
    // has no body and ends with its head.
    const auto send = [&](const QByteArray &method, const QByteArray &body, const QByteArray &extra = {}) {
        QByteArray head = method + ' ' + url.path().toUtf8() + " HTTP/1.1\r\nhost: 127.0.0.1:" + QByteArray::number(port)
                        + "\r\nconnection: keep-alive\r\nauthorization: " + authorization + "\r\n" + extra;
        if (method == "POST")
            head += "content-type: application/json\r\naccept: application/json, text/event-stream\r\ncontent-length: "
                  + QByteArray::number(body.size()) + "\r\n";
        client->write(head + "\r\n" + body);
    };
    QStringList log;
    // Takes one response and logs its status followed by its body, or the status alone when the
    // body is empty. A missing response becomes a log line, so the final comparison shows at which
    // step the exchange stopped.
    const auto record = [&] {
        const auto response = client->response();
        if (!response) {
            log << QStringLiteral("<no response>");
            return;
        }
        QString line = QString::number(response->status);
        if (!response->body.isEmpty()) {
            const JSONValue body = JSONValue::parse(response->body);
            // The tool list is summed up by its names; everything else is logged as sent.
            if (const auto result = body["result"]; result && (*result)["tools"]) {
                QStringList names;
                for (const JSONValue &tool : *(*(*result)["tools"]).arrayValue())
                    names << *tool["name"]->stringValue();
                line += QStringLiteral(" tools=") + names.join(QLatin1Char(','));
            } else {
                line += QLatin1Char(' ') + QString::fromUtf8(response->body);
            }
        }
        log << line;
    };

    // An unknown method must not end the exchange: it gets a JSON-RPC error inside a 200, with its
    // string id returned, and the connection carries on.
    send("POST", "{\"method\":\"server/discover\",\"jsonrpc\":\"2.0\",\"id\":\"a1b2c3\"}");
    record();
    send("POST", "{\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\",\"capabilities\":{\"roots\":{}},"
                 "\"clientInfo\":{\"name\":\"claude-code\",\"version\":\"2.1.0\"}},\"jsonrpc\":\"2.0\",\"id\":0}");
    record();
    const QByteArray version = "mcp-protocol-version: 2025-11-25\r\n";
    // A notification has no id and expects no result, so it is answered with a bare 202.
    send("POST", "{\"method\":\"notifications/initialized\",\"jsonrpc\":\"2.0\"}", version);
    record();
    // Asks for an event stream, which the server turns down with 405; the requests after it still
    // use the same connection.
    send("GET", {}, version + "accept: text/event-stream\r\n");
    record();
    send("POST", "{\"method\":\"tools/list\",\"jsonrpc\":\"2.0\",\"id\":1}", version);
    record();
    send("POST", "{\"method\":\"tools/call\",\"params\":{\"name\":\"approve\",\"arguments\":{\"tool_name\":\"Bash\","
                 "\"input\":{\"command\":\"git push\",\"description\":\"Push\"},\"tool_use_id\":\"toolu_01ABC\"}},\"jsonrpc\":\"2.0\",\"id\":2}",
         version);
    // record() cannot run yet, since this call gets no response before it has been decided. The
    // test first waits for it to reach the handler, checks what was passed on, and then allows it.
    QTRY_COMPARE(pending.calls.size(), 1);
    QCOMPARE(pending.calls[0], (Server::ApprovalCall{QStringLiteral("Bash"), JSONValue::object({{"command", "git push"}, {"description", "Push"}}),
                                                     QStringLiteral("toolu_01ABC")}));
    pending.answers[0].send(Server::Reply::allow(pending.calls[0].input));
    record();

    const QStringList expected{
        QStringLiteral("200 {\"error\":{\"code\":-32601,\"message\":\"Method not found: server/discover\"},\"id\":\"a1b2c3\",\"jsonrpc\":\"2.0\"}"),
        QStringLiteral("200 {\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{\"listChanged\":false}},"
                       "\"protocolVersion\":\"2025-11-25\",\"serverInfo\":{\"name\":\"kelvane-approval\",\"version\":\"0.1.0\"}}}"),
        QStringLiteral("202"),
        QStringLiteral("405"),
        QStringLiteral("200 tools=approve,check_conflict"),
        QStringLiteral("200 {\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"behavior\\\":\\\"allow\\\",\\\"updatedInput\\\":"
                       "{\\\"command\\\":\\\"git push\\\",\\\"description\\\":\\\"Push\\\"}}\",\"type\":\"text\"}],\"isError\":false}}"),
    };
    QCOMPARE(log, expected);
    QVERIFY(client->isConnected());
}

void TestMCPServerListeners::curlKeepsTheConnectionAlive()
{
    Server server;
    registerAllowAll(server);
    const quint16 port = server.start();
    const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(port);
    // "--noproxy *" keeps proxy settings in the environment from diverting the requests. The
    // write-out prints the status and the number of new connections made for that transfer.
    const QStringList common{QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                             QStringLiteral("--output"), QStringLiteral("/dev/null"), QStringLiteral("--write-out"),
                             QStringLiteral("%{http_code} %{num_connects}\\n"), QStringLiteral("-H"),
                             QStringLiteral("Authorization: Bearer ") + kListenerToken, QStringLiteral("-H"),
                             QStringLiteral("Content-Type: application/json")};
    QStringList arguments = common;
    arguments << QStringLiteral("--data") << QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}") << url;
    // curl forgets its per-request options at --next, so the common ones have to be given again
    // each time.
    arguments << QStringLiteral("--next") << common;
    arguments << QStringLiteral("--data") << QStringLiteral("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}") << url;
    arguments << QStringLiteral("--next") << common << url; // a GET
    const ProcessResult result = QCoro::waitFor(runProcess(QStringLiteral("curl"), arguments));
    QCOMPARE(result.exitCode, 0);
    // One connection for all three requests.
    QCOMPARE(result.output, QByteArray("200 1\n202 0\n405 0\n"));
}

void TestMCPServerListeners::curlOverUnixSocket()
{
    const QString path = m_dir->path() + QStringLiteral("/control.sock");
    Server server;
    QList<Server::GitReportCall> reports;
    server.registerGitReport(kListenerToken, [&reports](const Server::GitReportCall &call) { reports.append(call); });
    // Only the Unix listener is started, so the request cannot have come in over TCP.
    server.startUnixSocket(path);

    // The host in the URL merely fills the Host header, because --unix-socket decides where curl
    // connects. Without --output the response body would be printed before the status, so the
    // comparison with "202" also proves that the body is empty.
    const ProcessResult result = QCoro::waitFor(runProcess(
        QStringLiteral("curl"),
        {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--unix-socket"), path, QStringLiteral("--write-out"),
         QStringLiteral("%{http_code}"), QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + kListenerToken, QStringLiteral("-H"),
         QStringLiteral("Content-Type: application/json"), QStringLiteral("--data"),
         QStringLiteral("{\"argv\":[\"commit\",\"-m\",\"wip\"],\"cwd\":\"/work\",\"exitCode\":0,\"subcommand\":\"commit\",\"sessionId\":\"S1\"}"),
         QStringLiteral("http://localhost/git-event")}));
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output, QByteArray("202"));
    // The fields are argv, cwd, exitCode, subcommand and sessionId in that order, and the list
    // must hold exactly one report.
    QCOMPARE(reports, (QList<Server::GitReportCall>{{{"commit", "-m", "wip"}, "/work", 0, QStringLiteral("commit"), QStringLiteral("S1")}}));
}

// Runs the tests on a QCoreApplication, so there is an event loop but no display is needed. The
// moc file included below is required because the Q_OBJECT class is defined in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TestMCPServerListeners)
#include "tst_mcpserverlisteners.moc"
