#include "Await.h"
#include "RawLoopbackClient.h"
#include "SyncHost/LANTransport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace kelvane;
using namespace std::chrono_literals;

namespace {

template<class T>
QCoro::Task<std::optional<T>> nextFrom(typename AsyncChannel<T>::Receiver &receiver)
{
    co_return co_await receiver.next();
}

struct StartedLimits
{
    std::unique_ptr<LANListener> listener;
    SyncListener::Channels channels;
    quint16 port = 0;

    std::shared_ptr<LANChannel> accepted()
    {
        auto next = test::await(nextFrom<std::shared_ptr<FrameChannel>>(channels), 5s);
        return next ? std::dynamic_pointer_cast<LANChannel>(*next) : nullptr;
    }
};

StartedLimits startLimitedListener(LANLimits limits = {})
{
    StartedLimits s;
    s.listener = std::make_unique<LANListener>(0, QStringLiteral("0123456789abcdef"), nullptr, QHostAddress::LocalHost,
                                               limits);
    s.channels = s.listener->start();
    s.port = s.listener->assignedPort().value_or(0);
    return s;
}

// Sends the same bytes over and over from a thread, until the host closes, stop is set, or the
// time is up.
class Flood final
{
public:
    Flood(int fd, QByteArray chunk, std::chrono::milliseconds limit)
    {
        timeval timeout{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        m_thread = std::thread([this, fd, chunk = std::move(chunk), limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!m_stop && std::chrono::steady_clock::now() < end) {
                const ssize_t n = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    m_refused = true;
                    return;
                }
            }
        });
    }
    ~Flood()
    {
        m_stop = true;
        m_thread.join();
    }
    [[nodiscard]] bool refused() const { return m_refused; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_refused{false};
    std::thread m_thread;
};

// What a channel held at most, and the longest the event loop went without running a 20 ms
// timer, while watched.
class Watch final
{
public:
    explicit Watch(const LANChannel &channel)
    {
        m_last.start();
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this, &channel] {
            maxGap = std::max(maxGap, m_last.restart());
            maxQueued = std::max(maxQueued, channel.queuedFrames());
            maxBuffer = std::max(maxBuffer, channel.receiveBufferCapacity());
        });
        m_timer.start();
    }

    qint64 maxGap = 0;
    qsizetype maxQueued = 0;
    qsizetype maxBuffer = 0;

private:
    QTimer m_timer;
    QElapsedTimer m_last;
};

QByteArray oneByteFrames(int count)
{
    QByteArray chunk;
    for (int i = 0; i < count; ++i)
        chunk += WireFraming::frame("x");
    return chunk;
}

} // namespace

class TestLANLimits final : public QObject
{
    Q_OBJECT

private slots:
    void floodBeforeHandshake();
    void floodAfterHandshake();
    void readerCatchesUp();
    void slowReaderOutbox();
    void oldestUnauthenticatedMakesRoom();
};

void TestLANLimits::floodBeforeHandshake()
{
    // A peer that streams 1-byte frames nobody reads: the channel stops reading at once, the
    // event loop runs on, and the deadline ends the connection.
    LANLimits limits;
    limits.establishDeadline = 500ms;
    StartedLimits s = startLimitedListener(limits);
    test::RawLoopbackClient client(s.port);
    QVERIFY(client.connected());
    auto channel = s.accepted();
    QVERIFY(channel);
    Watch watch(*channel);
    Flood flood(client.fd(), oneByteFrames(13'000), 8s);
    QTRY_VERIFY_WITH_TIMEOUT(!channel->isOpen(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(flood.refused(), 5000);
    QCOMPARE(watch.maxQueued, 1);
    QVERIFY2(watch.maxBuffer <= 2 * (limits.unauthenticatedFrameSize + 4), QByteArray::number(watch.maxBuffer));
    // Generous: a stall of the flood's length (seconds) is what this guards against.
    QVERIFY2(watch.maxGap < 1000, QByteArray::number(watch.maxGap));
}

void TestLANLimits::floodAfterHandshake()
{
    // Established, the reader may fall a few frames behind, no more.
    StartedLimits s = startLimitedListener();
    test::RawLoopbackClient client(s.port);
    auto channel = s.accepted();
    QVERIFY(channel);
    channel->markEstablished();
    Watch watch(*channel);
    {
        Flood flood(client.fd(), oneByteFrames(13'000), 1500ms);
        QTest::qWait(1500); // the flood's own length; the verdict is on what was held
    }
    QVERIFY(channel->isOpen());
    QCOMPARE(watch.maxQueued, LANLimits{}.maxQueuedFrames);
    QVERIFY2(watch.maxBuffer <= 2 * (LANLimits{}.inboundFrameSize + 4), QByteArray::number(watch.maxBuffer));
    QVERIFY2(watch.maxGap < 1000, QByteArray::number(watch.maxGap));
}

void TestLANLimits::readerCatchesUp()
{
    // Held back, nothing is lost: a reader that takes its frames later gets every one, in order.
    StartedLimits s = startLimitedListener();
    test::RawLoopbackClient client(s.port);
    auto channel = s.accepted();
    QVERIFY(channel);
    QByteArray all;
    for (int i = 0; i < 300; ++i)
        all += WireFraming::frame(QByteArray::number(i));
    client.write(all);
    QTRY_COMPARE_WITH_TIMEOUT(channel->queuedFrames(), 1, 5000);
    QCOMPARE(test::await(nextFrom<QByteArray>(channel->frames())), std::optional<QByteArray>("0"));
    channel->markEstablished();
    for (int i = 1; i < 300; ++i) {
        const auto frame = test::await(nextFrom<QByteArray>(channel->frames()), 5s);
        QCOMPARE(frame, std::optional<QByteArray>(QByteArray::number(i)));
        QVERIFY(channel->queuedFrames() <= LANLimits{}.maxQueuedFrames);
    }
    ::shutdown(client.fd(), SHUT_WR);
    QCOMPARE(test::await(nextFrom<QByteArray>(channel->frames()), 5s), std::optional<QByteArray>());
}

void TestLANLimits::slowReaderOutbox()
{
    // The outbox holds what is still to go, not what went: a reader somewhat slower than the
    // sender keeps it from ever draining.
    int pair[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    const int small = 64 * 1024;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    LANLimits limits;
    limits.maxPendingWrite = 1024 * 1024;
    auto channel = std::make_shared<LANChannel>(pair[0], limits);
    channel->markEstablished();

    const QByteArray payload(60 * 1024, 'p');
    const qsizetype total = 270 * (payload.size() + 4);
    std::atomic<qsizetype> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // About 6 MB/s in 16 KiB reads.
        char chunk[16 * 1024];
        while (received < total && !stop) {
            const ssize_t n = ::recv(pair[1], chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            received += n;
            std::this_thread::sleep_for(2700us);
        }
    });
    qsizetype sent = 0;
    qsizetype maxHeld = 0;
    QElapsedTimer timer;
    timer.start();
    while (sent < total && channel->isOpen() && timer.elapsed() < 60'000) {
        if (channel->pendingWrite() + payload.size() + 4 <= limits.maxPendingWrite) {
            channel->send(payload);
            sent += payload.size() + 4;
        }
        maxHeld = std::max(maxHeld, channel->outboxCapacity());
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (channel->pendingWrite() + payload.size() + 4 > limits.maxPendingWrite)
            QThread::usleep(500);
    }
    const bool open = channel->isOpen();
    QTest::qWaitFor([&] { return received.load() == sent; }, 30000);
    stop = true;
    channel->close(); // ends a reader still waiting
    reader.join();
    ::close(pair[1]);
    QVERIFY(open);
    QCOMPARE(sent, total);
    QCOMPARE(received.load(), total);
    QVERIFY2(maxHeld <= limits.maxPendingWrite + payload.size() + 64, QByteArray::number(maxHeld));
}

void TestLANLimits::oldestUnauthenticatedMakesRoom()
{
    // Idle connections give way to a newer one, from their own address first; one that has
    // completed its handshake is never the one to go.
    LANLimits limits;
    limits.maxConnections = 3;
    limits.maxUnauthenticatedPerAddress = 2;
    StartedLimits s = startLimitedListener(limits);
    test::RawLoopbackClient phone(s.port);
    auto phoneChannel = s.accepted();
    QVERIFY(phoneChannel);
    phoneChannel->markHandshakeComplete();
    test::RawLoopbackClient idle1(s.port);
    auto idle1Channel = s.accepted();
    test::RawLoopbackClient idle2(s.port);
    auto idle2Channel = s.accepted();
    QVERIFY(idle1Channel && idle2Channel);

    test::RawLoopbackClient newcomer(s.port);
    auto newcomerChannel = s.accepted();
    QVERIFY(newcomerChannel);
    QVERIFY(!idle1Channel->isOpen());
    QVERIFY(idle2Channel->isOpen());
    QVERIFY(phoneChannel->isOpen());
    QVERIFY(idle1.hostClosed());
    QCOMPARE(s.listener->evictedConnections(), 1);
    QCOMPARE(s.listener->refusedConnections(), 0);

    // Every slot held by a phone past its handshake: a newcomer is turned away instead.
    idle2Channel->markEstablished();
    phoneChannel->markEstablished();
    test::RawLoopbackClient last(s.port);
    auto lastChannel = s.accepted();
    QVERIFY(lastChannel);
    lastChannel->markEstablished();
    test::RawLoopbackClient refused(s.port);
    QVERIFY(refused.hostClosed());
    QCOMPARE(s.listener->refusedConnections(), 1);
    QVERIFY(phoneChannel->isOpen() && idle2Channel->isOpen() && lastChannel->isOpen());
}

QTEST_GUILESS_MAIN(TestLANLimits)
#include "tst_lanlimits.moc"
