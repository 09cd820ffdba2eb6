/*
 * Tests the host's local network transport: how it picks an address to offer, what it advertises,
 * and how LANListener and its channels treat frames, limits and peers that stall or hang up. A
 * typical socket test calls startListener, connects a RawClient over loopback and takes the host's
 * end of the connection from accepted(). Client and host share the test's thread, so the host gets
 * to work only while something runs the event loop: test::await, QTest::qWait or the client's own
 * read. A new channel counts as unauthenticated, with a small frame limit and a deadline, until
 * the test calls markEstablished.
 */
#include "Await.h"
#include "TestEnvironment.h"
#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "Platform/ServiceAdvertiser.h"
#include "SyncHost/LANAddress.h"
#include "SyncHost/LANTransport.h"
#include "Thrown.h"
#include "Transport/HandshakePreamble.h"
#include "Transport/PairingPayload.h"
#include "Transport/SecureSession.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace kelvane;
using namespace std::chrono_literals;

// Lets QtTest carry such a list in a data column. The macro has to stand at global scope, outside
// any namespace.
Q_DECLARE_METATYPE(QList<kelvane::LANAddress::Interface>)

namespace {

// A peer on a plain blocking socket, so that the bytes on the wire are exactly the test's.
class RawClient final
{
public:
    // The kernel completes the connection from the listen backlog, so this blocking connect
    // returns even though the host, on the same thread, has not yet run its accept. Being
    // connected therefore does not mean that the host has taken the connection.
    explicit RawClient(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting, so that the small window holds from the start of the connection.
        // Zero leaves the system's default.
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }

    [[nodiscard]] bool connected() const { return m_connected; }
    // Blocks without running the event loop, so the host cannot read meanwhile. Pass only what
    // fits into the kernel's socket buffers, or the test would wait for itself.
    void write(const QByteArray &bytes) const
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the test program.
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }
    // Closes the sending half alone: the host sees the end of the stream, while this client can
    // still read.
    void finishSending() const { ::shutdown(m_fd, SHUT_WR); }

    // Reads while the host's event loop runs, until `count` bytes came, the host closed, or the time is up.
    QByteArray read(qsizetype count, int milliseconds = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_buffer.size() < count && !m_ended && timer.elapsed() < milliseconds) {
            // The host lives on this thread, so without this call it would never send what is
            // being waited for.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd p{m_fd, POLLIN, 0};
            // Nothing to read within 5 ms, so the host gets another turn. Past this point recv has
            // something to report and does not block.
            if (::poll(&p, 1, 5) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as the host having hung up.
            if (n <= 0)
                m_ended = true;
            else
                m_buffer.append(chunk, n);
        }
        // Bytes beyond the count stay buffered for the next call. With the frame for "answer", 4 +
        // 6 = 10 bytes may arrive together: readFrame's first call takes the 4 header bytes and
        // the other 6 wait for its second. After a timeout the result is shorter than asked for.
        const QByteArray out = m_buffer.left(count);
        m_buffer.remove(0, out.size());
        return out;
    }
    // Whether the host closed the connection within the time.
    bool hostClosed(int milliseconds = 5000)
    {
        // No test sends 1 << 30 bytes, so each read goes on until the close or the timeout.
        // Whatever arrives is thrown away, so frames still wanted must be read before this call.
        // If bytes came but no close, another round starts with the full time again.
        while (!m_ended && read(1 << 30, milliseconds).size() > 0) {
        }
        return m_ended;
    }
    QByteArray readFrame(int milliseconds = 5000)
    {
        const QByteArray header = read(4, milliseconds);
        if (header.size() < 4)
            return {};
        // Big-endian length. The cast to quint8 comes first because char may be signed, and a byte
        // of 0x80 or more would otherwise spread its sign into the upper bits. The bytes 00 00 01
        // 02 give 258.
        const quint32 length = (quint32(quint8(header[0])) << 24) | (quint32(quint8(header[1])) << 16)
            | (quint32(quint8(header[2])) << 8) | quint32(quint8(header[3]));
        // The time limit applies to header and payload separately, so a slow frame can take up to
        // twice as long. A payload that is cut off comes back short, and the caller's comparison
        // then fails.
        return read(length, milliseconds);
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_ended = false;
    QByteArray m_buffer;
};

// Wraps the receiver's next() in a task that test::await can run. T cannot be deduced from a
// nested type, so callers name it. The receiver is held by reference and must outlive the task.
template<class T>
QCoro::Task<std::optional<T>> nextOf(typename AsyncChannel<T>::Receiver &receiver)
{
    co_return co_await receiver.next();
}

std::optional<QByteArray> nextFrame(FrameChannel &channel, std::chrono::milliseconds limit = 5s)
{
    return test::await(nextOf<QByteArray>(channel.frames()), limit);
}

// Announces nothing on the network; it keeps what the listener asked for, so that a test can
// compare it.
class RecordingAdvertiser final : public ServiceAdvertiser
{
public:
    void publish(const Service &service) override { published.append(service); }
    void withdraw() override { ++withdrawn; }
    QList<Service> published;
    int withdrawn = 0;
};

struct Started
{
    std::unique_ptr<LANListener> listener;
    SyncListener::Channels channels;
    // Stays 0 if the listener reports no port after starting.
    quint16 port = 0;
};

// Asks for port 0, so the system picks a free one and tests cannot collide over a fixed number.
// The real port is known only once start() has run, hence the order below.
Started startListener(LANLimits limits = {}, std::shared_ptr<ServiceAdvertiser> advertiser = nullptr)
{
    Started s;
    s.listener = std::make_unique<LANListener>(0, QStringLiteral("0123456789abcdef"), std::move(advertiser),
                                               QHostAddress::LocalHost, limits);
    s.channels = s.listener->start();
    s.port = s.listener->assignedPort().value_or(0);
    return s;
}

// Gives null when the listener's stream of channels has ended, so callers check the result before
// using it.
std::shared_ptr<FrameChannel> accepted(Started &s)
{
    auto next = test::await(nextOf<std::shared_ptr<FrameChannel>>(s.channels), 5s);
    return next ? *next : nullptr;
}

// A null ipv4 makes an interface without an IPv4 address. The defaults describe an ordinary
// interface that is up and is not loopback.
LANAddress::Interface entry(const char *name, const char *ipv4, bool up = true, bool loopback = false)
{
    return {QString::fromLatin1(name), up, loopback,
            ipv4 ? std::optional<QString>(QString::fromLatin1(ipv4)) : std::nullopt};
}

} // namespace

// Each socket test builds its own listener, so they share no connections. What could leak from one
// to the next is the process environment, which missingAvahiDaemon changes and puts back.
class TestLANTransport final : public QObject
{
    Q_OBJECT

private slots:
    void primaryAddress_data();
    void primaryAddress();
    void defaultRouteFromTheTable();
    void advertisement();
    void portOnlyWhileListening();
    void frameSplitAcrossReads();
    void twoFramesThenEndOfStream();
    void oversizeHeader_data();
    void oversizeHeader();
    void peerThatNeverAuthenticates();
    void connectionLimit();
    void stalledReader();
    void sendFromAnotherThread();
    void sessionOverLoopback();
    void missingAvahiDaemon_data();
    void missingAvahiDaemon();
};

void TestLANTransport::primaryAddress_data()
{
    using List = QList<LANAddress::Interface>;
    using Address = std::optional<QString>;
    QTest::addColumn<List>("interfaces");
    QTest::addColumn<Address>("defaultRoute");
    QTest::addColumn<Address>("expected");
    // Serves two columns: as a default route it means that none is known, as an expectation that
    // no address may be offered.
    const Address none;
    // en0 comes first and has a favoured name, yet its self-assigned 169.254 address rules it out,
    // so en1 is chosen.
    QTest::newRow("link-local skipped") << List{entry("en0", "169.254.7.1"), entry("en1", "192.168.1.10")} << none
                                        << Address(QStringLiteral("192.168.1.10"));
    // The name outweighs the position in the list: bridge0 is first, but en0 wins.
    QTest::newRow("en preferred") << List{entry("bridge0", "10.0.0.1"), entry("en0", "192.168.1.5")} << none
                                  << Address(QStringLiteral("192.168.1.5"));
    // A name that is neither favoured nor excluded still serves when there is nothing better.
    QTest::newRow("first other") << List{entry("ppp0", "10.64.0.2")} << none << Address(QStringLiteral("10.64.0.2"));
    // Unlike ppp0 above, a tunnel is not even a last resort, so the answer is no address at all.
    QTest::newRow("a VPN tunnel alone: none") << List{entry("utun3", "10.8.0.2")} << none << none;
    QTest::newRow("loopback only") << List{entry("lo0", "127.0.0.1", true, true), entry("lo", "127.0.0.2", true, true)}
                                   << none << none;
    // By its name en0 would win, so this row shows that being down rules an interface out first.
    QTest::newRow("down never chosen") << List{entry("en0", "192.168.1.5", false), entry("wl0", "10.1.1.1")} << none
                                       << Address(QStringLiteral("10.1.1.1"));
    QTest::newRow("not IPv4") << List{entry("en0", nullptr)} << none << none;
    QTest::newRow("none") << List{} << none << none;
    // Linux names: Wi-Fi is wl…, and bridges, containers and tunnels listed first never win.
    QTest::newRow("Wi-Fi behind docker0") << List{entry("docker0", "172.17.0.1"), entry("wlp2s0", "192.168.1.20")}
                                          << none << Address(QStringLiteral("192.168.1.20"));
    QTest::newRow("virbr0, br-, tun0 and veth never")
        << List{entry("virbr0", "192.168.122.1"), entry("br-3f2a9c1d", "172.18.0.1"), entry("tun0", "10.8.0.6"),
                entry("veth12ab", "172.17.0.5")}
        << none << none;
    // Both are acceptable here and no default route decides, so eth0 keeps its lead. The next row
    // reverses such an outcome by naming a route.
    QTest::newRow("eth0 over a later Wi-Fi") << List{entry("eth0", "10.0.0.5"), entry("wlp2s0", "192.168.1.20")} << none
                                             << Address(QStringLiteral("10.0.0.5"));
    QTest::newRow("the default route's interface first")
        << List{entry("enp3s0", "10.0.0.5"), entry("wlp2s0", "192.168.1.20")} << Address(QStringLiteral("wlp2s0"))
        << Address(QStringLiteral("192.168.1.20"));
    // The route does not lift the exclusion of tunnels: tun0 is dropped and the choice falls back
    // to the remaining list, which gives 192.168.1.20.
    QTest::newRow("a default route over a VPN is passed over")
        << List{entry("tun0", "10.8.0.6"), entry("wlp2s0", "192.168.1.20")} << Address(QStringLiteral("tun0"))
        << Address(QStringLiteral("192.168.1.20"));
}

void TestLANTransport::primaryAddress()
{
    QFETCH(QList<LANAddress::Interface>, interfaces);
    QFETCH(std::optional<QString>, defaultRoute);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(LANAddress::primaryIPv4(interfaces, defaultRoute), expected);
}

void TestLANTransport::defaultRouteFromTheTable()
{
    // Laid out like Linux's /proc/net/route, with tabs between the columns and hexadecimal
    // addresses. The docker0 row comes first but has a destination other than zero, so a parser
    // that simply took the first row would fail here.
    const QByteArray table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    QCOMPARE(LANAddress::defaultRouteInterface(table), std::optional<QString>(QStringLiteral("wlp2s0")));
    // A table with a header and no routes gives no interface, not an error.
    QCOMPARE(LANAddress::defaultRouteInterface("Iface\tDestination\n"), std::optional<QString>());
    // A default route that is down does not count.
    QCOMPARE(LANAddress::defaultRouteInterface(
                 "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                 "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\n"),
             std::optional<QString>());
}

void TestLANTransport::advertisement()
{
    const ServiceAdvertiser::Service service = LANListener::service(4242, QStringLiteral("00ff00ff00ff00ff"));
    QCOMPARE(service.type, QStringLiteral("_kelvane._tcp"));
    QCOMPARE(service.port, 4242);
    QCOMPARE(ServiceAdvertiser::txtStrings(service), (QByteArrayList{"fp=00ff00ff00ff00ff", "v=1"}));

    // Shared with the listener, so the test can still look at the records after handing it over.
    auto advertiser = std::make_shared<RecordingAdvertiser>();
    Started s = startListener({}, advertiser);
    QCOMPARE(advertiser->published.size(), 1);
    // The advertised port is the one the system assigned, not the 0 that was asked for; phones
    // could not connect to 0.
    QCOMPARE(advertiser->published[0], LANListener::service(s.port, QStringLiteral("0123456789abcdef")));
    s.listener->stop();
    QCOMPARE(advertiser->withdrawn, 1);
}

void TestLANTransport::portOnlyWhileListening()
{
    LANListener listener(0, QStringLiteral("fp"), nullptr, QHostAddress::LocalHost);
    QVERIFY(!listener.assignedPort());
    // The receiver is kept until the end of the test, where it shows that stop() also ends the
    // stream of connections.
    auto channels = listener.start();
    QVERIFY(listener.assignedPort());
    QVERIFY(*listener.assignedPort() != 0);
    // A second listener on the same port cannot start.
    LANListener clash(*listener.assignedPort(), QStringLiteral("fp"), nullptr, QHostAddress::LocalHost);
    // start() reports a taken port by throwing; test::thrown catches the exception and hands it
    // back for inspection.
    const auto error = test::thrown<SyncTransportError>([&] { (void)clash.start(); });
    QVERIFY(error);
    QCOMPARE(error->kind(), SyncTransportError::Kind::listenerFailed);
    QVERIFY(!error->detail().isEmpty());
    listener.stop();
    QVERIFY(!listener.assignedPort());
    // The stream yields an empty value after stop(), so a loop waiting for connections finishes
    // instead of hanging.
    QVERIFY(!test::await(nextOf<std::shared_ptr<FrameChannel>>(channels), 5s));
}

void TestLANTransport::frameSplitAcrossReads()
{
    Started s = startListener();
    RawClient client(s.port);
    QVERIFY(client.connected());
    auto channel = accepted(s);
    QVERIFY(channel);
    QVERIFY(channel->peerDescription().startsWith(QLatin1String("127.0.0.1:")));
    // 4 header bytes and 13 of payload make 17. The loop sends the first 16 singly, so the cuts
    // fall inside the header as well as inside the payload.
    const QByteArray framed = WireFraming::frame("split payload");
    for (qsizetype i = 0; i + 1 < framed.size(); ++i) {
        client.write(framed.mid(i, 1));
        // Runs the event loop between the bytes, giving the host the chance to read them one at a
        // time instead of finding them joined.
        QTest::qWait(1);
        QVERIFY(!channel->frames().tryNext());
    }
    client.write(framed.right(1));
    QCOMPARE(nextFrame(*channel), std::optional<QByteArray>("split payload"));
}

void TestLANTransport::twoFramesThenEndOfStream()
{
    Started s = startListener();
    RawClient client(s.port);
    auto channel = accepted(s);
    QVERIFY(channel);
    // Sent in one write, so that the host can find two frames in a single read and has to split
    // them itself.
    client.write(WireFraming::frame("one") + WireFraming::frame("two"));
    client.finishSending();
    QCOMPARE(nextFrame(*channel), std::optional<QByteArray>("one"));
    QCOMPARE(nextFrame(*channel), std::optional<QByteArray>("two"));
    // The end of the stream comes after the frames already received, and does not overtake or
    // discard them.
    QCOMPARE(nextFrame(*channel), std::optional<QByteArray>());
    // The peer's end of stream does not close the connection: the answer still reaches it.
    channel->send("answer");
    QCOMPARE(client.readFrame(), QByteArray("answer"));
    channel->close();
    QVERIFY(client.hostClosed());
    channel->close(); // again: nothing more happens
}

void TestLANTransport::oversizeHeader_data()
{
    QTest::addColumn<bool>("established");
    QTest::addColumn<quint32>("length");
    // Too large even for an established channel, whereas the next row is a single byte above the
    // smaller limit that holds before authentication.
    QTest::newRow("20 MiB") << true << quint32(20 * 1024 * 1024);
    QTest::newRow("above the cap before authenticating") << false << quint32(WireFraming::unauthenticatedFrameSize + 1);
}

void TestLANTransport::oversizeHeader()
{
    QFETCH(bool, established);
    QFETCH(quint32, length);
    Started s = startListener();
    RawClient client(s.port);
    auto channel = accepted(s);
    QVERIFY(channel);
    if (established)
        channel->markEstablished();
    QTest::qWait(5);
    // Just a header, with no payload after it, so the refusal has to rest on the declared length.
    // For 20 MiB, 0x01400000, the four bytes are 01 40 00 00.
    QByteArray header(4, 0);
    header[0] = char(length >> 24);
    header[1] = char(length >> 16);
    header[2] = char(length >> 8);
    header[3] = char(length);
    // The frame before the bad header in the same segment is not delivered either.
    client.write(WireFraming::frame("before") + header);
    // An empty result at the first wait means that "before" was dropped too, although it was
    // complete and came first.
    QCOMPARE(nextFrame(*channel), std::optional<QByteArray>());
    QVERIFY(client.hostClosed());
    // The closed channel has also given back its place among the listener's connections.
    QCOMPARE(s.listener->openConnections(), 0);
}

void TestLANTransport::peerThatNeverAuthenticates()
{
    LANLimits limits;
    limits.establishDeadline = 100ms;
    Started s = startListener(limits);
    RawClient client(s.port);
    auto channel = accepted(s);
    QVERIFY(channel);
    // The preamble and the first handshake message, then nothing more.
    const DeviceIdentity hostId = DeviceIdentity::generate();
    auto phone = NoiseSession::makeInitiator(DeviceIdentity::generate(), hostId.staticPublicKey(), SecretBytes(QByteArray(32, 1)));
    // Well-formed opening frames, so the connection ends for lack of a finished handshake and not
    // because of bad input.
    client.write(WireFraming::frame(CBOREncoder().encode(HandshakePreamble{1, HandshakeMode::pair, QStringLiteral("p")}))
                 + WireFraming::frame(phone->write()));
    // Both frames are delivered as usual, yet receiving them does not stop the deadline.
    QVERIFY(nextFrame(*channel));
    QVERIFY(nextFrame(*channel));
    // The channel ends (a wait that runs out fails the test instead) and the host hangs up.
    QCOMPARE(nextFrame(*channel), std::optional<QByteArray>());
    QVERIFY(client.hostClosed());

    // One that authenticates in time keeps its connection past the deadline.
    RawClient other(s.port);
    auto kept = accepted(s);
    QVERIFY(kept);
    kept->markEstablished();
    // Well beyond the 100 ms deadline, so a timer still running would have closed the connection
    // by now.
    QTest::qWait(250);
    other.write(WireFraming::frame("still here"));
    QCOMPARE(nextFrame(*kept), std::optional<QByteArray>("still here"));
}

void TestLANTransport::connectionLimit()
{
    LANLimits limits;
    limits.maxConnections = 1;
    Started s = startListener(limits);
    RawClient first(s.port);
    auto channel = accepted(s);
    QVERIFY(channel);
    // Past its handshake it keeps its slot (an idle one would make way for the newcomer).
    channel->markEstablished();
    RawClient second(s.port);
    // Being turned away shows as a hang-up and not as a failed connect, because the kernel has
    // accepted the connection before the host decides.
    QVERIFY(second.hostClosed());
    QCOMPARE(s.listener->openConnections(), 1);
    channel->close();
    // The slot is free as soon as close() returns, without a turn of the event loop, so the third
    // client finds room.
    QCOMPARE(s.listener->openConnections(), 0);
    RawClient third(s.port);
    QVERIFY(accepted(s));
}

void TestLANTransport::stalledReader()
{
    LANLimits limits;
    limits.maxPendingWrite = 256 * 1024;
    Started s = startListener(limits);
    // A tiny receive window and a client that never reads: the kernel soon takes no more, and what
    // is sent afterwards piles up in the channel.
    RawClient client(s.port, 4096);
    auto channel = accepted(s);
    QVERIFY(channel);
    channel->markEstablished();
    // isOpen() is called on the concrete channel, while the listener hands out the FrameChannel
    // interface.
    auto *lan = dynamic_cast<LANChannel *>(channel.get());
    QVERIFY(lan);
    const QByteArray chunk(64 * 1024, 'x');
    // At most 400 × 64 KiB, or 25 MiB, against a limit of 256 KiB on pending bytes. The channel
    // has to close itself along the way, which ends the loop early.
    for (int i = 0; i < 400 && lan->isOpen(); ++i)
        channel->send(chunk);
    QVERIFY(!lan->isOpen());
    QCOMPARE(nextFrame(*channel), std::optional<QByteArray>());
}

void TestLANTransport::sendFromAnotherThread()
{
    Started s = startListener();
    RawClient client(s.port);
    auto channel = accepted(s);
    QVERIFY(channel);
    // The lambda copies the shared pointer, so the channel stays alive for as long as the worker
    // uses it.
    std::thread sender([channel] { channel->send("from a worker"); });
    // Joined before the event loop runs again, so send() must return without waiting for the main
    // thread, or this would hang. The bytes may then go out while readFrame runs the loop.
    sender.join();
    QCOMPARE(client.readFrame(), QByteArray("from a worker"));
    std::thread closer([channel] { channel->close(); });
    closer.join();
    QVERIFY(client.hostClosed());
}

void TestLANTransport::sessionOverLoopback()
{
    // A pairing handshake and one sealed exchange, the phone's end on the raw socket.
    Started s = startListener();
    RawClient client(s.port);
    auto channel = accepted(s);
    QVERIFY(channel);
    const DeviceIdentity hostId = DeviceIdentity::generate();
    const DeviceIdentity phoneId = DeviceIdentity::generate();
    const SecretBytes secret(PairingPayload::freshSecret());
    // The phone has to know the host's public key beforehand, as well as the shared secret. The
    // responder below gets no key for the phone and learns it during the handshake.
    auto phone = NoiseSession::makeInitiator(phoneId, hostId.staticPublicKey(), secret);
    auto host = NoiseSession::makeResponder(hostId, secret);

    // The preamble travels as a plain frame ahead of the handshake messages and must be taken off
    // the channel first, or the host would read it as one of them.
    client.write(WireFraming::frame(CBOREncoder().encode(HandshakePreamble{1, HandshakeMode::pair, QStringLiteral("p")})));
    const auto preamble = nextFrame(*channel);
    QVERIFY(preamble);
    QCOMPARE(CBORDecoder().decode<HandshakePreamble>(*preamble).deviceID, QStringLiteral("p"));
    // Each round passes one message from the side whose turn it is to the other, and the write
    // always comes before the matching read. Because both halves happen in the same round, the
    // phone is finished too when the host is.
    while (!host->isComplete()) {
        if (phone->isMyTurnToWrite()) {
            client.write(WireFraming::frame(phone->write()));
            const auto frame = nextFrame(*channel);
            QVERIFY(frame);
            (void)host->read(*frame);
        } else {
            channel->send(host->write());
            (void)phone->read(client.readFrame());
        }
    }
    QVERIFY(phone->isComplete());
    // Raises the channel's limits and ends its deadline. It comes after the handshake, which is
    // what proves the peer.
    channel->markEstablished();
    const auto hostSession = host->session();
    const auto phoneSession = phone->session();
    // The key that the host learned from the handshake is the phone's own, so the host knows whom
    // it is talking to.
    QCOMPARE(hostSession->remoteStaticKey(), phoneId.staticPublicKey());
    client.write(WireFraming::frame(phoneSession->seal(QStringLiteral("hello host"))));
    const auto sealed = nextFrame(*channel);
    QVERIFY(sealed);
    QCOMPARE(hostSession->open<QString>(*sealed), QStringLiteral("hello host"));
    // The answer is sealed by the host's session and opened by the phone's, so both directions are
    // tried.
    channel->send(hostSession->seal(QStringLiteral("welcome phone")));
    QCOMPARE(phoneSession->open<QString>(client.readFrame()), QStringLiteral("welcome phone"));
}

void TestLANTransport::missingAvahiDaemon_data()
{
    QTest::addColumn<bool>("withBus");
    QTest::newRow("bus without the daemon") << true;
    QTest::newRow("no bus at all") << false;
}

void TestLANTransport::missingAvahiDaemon()
{
    // The advertisement is best effort: without its daemon (on a private bus that has none, or
    // with no bus at all) the listener starts and accepts as ever.
    QFETCH(bool, withBus);
    // Null if the variable was not set, which the end of the test tells apart from a variable that
    // is set but empty.
    const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Declared outside the branch, so that the daemon keeps running until it is killed at the end.
    QProcess bus;
    test::TestEnvironment env;
    if (withBus) {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed (package dbus-daemon)");
        QFile conf(env.path(QStringLiteral("bus.conf")));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // Its socket lies in the test's folder: the daemon is killed, and a socket in /tmp would stay.
        conf.write((QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                   "<busconfig><type>session</type><listen>unix:dir=")
                    + env.root().toHtmlEscaped()
                    + QStringLiteral("</listen><auth>EXTERNAL</auth>\n"
                                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n"))
                       .toUtf8());
        conf.close();
        // With --nofork the daemon remains this QProcess's child and can be killed through it. It
        // prints its address on standard output, so the first line to arrive both tells where to
        // connect and shows that the daemon is up.
        bus.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + conf.fileName(), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(bus.waitForReadyRead(10000));
        // The D-Bus library looks here for the system bus. The line's trailing newline is trimmed,
        // as it is not part of the address.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.readLine().trimmed());
        // With a bus the client waits for the daemon instead of giving up.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Avahi")));
    } else {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvane-test-bus");
        // Does more than silence the warning: QtTest fails the test if the expected message does
        // not appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot create the Avahi client")));
    }
    // Made after the variable is set, so that it meets the bus chosen above and not the machine's
    // own.
    auto advertiser = std::make_shared<AvahiServiceAdvertiser>();
    {
        Started s = startListener({}, advertiser);
        QVERIFY(s.port != 0);
        RawClient client(s.port);
        auto channel = accepted(s);
        QVERIFY(channel);
        client.write(WireFraming::frame("works"));
        QCOMPARE(nextFrame(*channel), std::optional<QByteArray>("works"));
        // No daemon has confirmed a name, so none is reported, even though the connection itself
        // works.
        QCOMPARE(advertiser->announcedName(), QString());
        s.listener->stop();
    }
    // Later code in this process must see the environment as it was, so a variable that was
    // missing is removed again and not set to an empty value.
    if (saved.isNull())
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
    // In the row without a bus the process was never started, and both calls simply return.
    bus.kill();
    bus.waitForFinished();
}

QTEST_GUILESS_MAIN(TestLANTransport)
#include "tst_lantransport.moc"
