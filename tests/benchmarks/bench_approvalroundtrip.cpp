// Approval round trips on one keep-alive loopback connection: the approval server answering
// "approve" at once, beside a minimal HTTP echo built on the same Qt classes (QTcpServer,
// QTcpSocket) that returns each request's body. The client is a blocking socket on a thread
// of its own; both servers run on the main thread's event loop, whose CPU time per call is the
// servers' own cost, less noisy on a loaded machine than the round trip.
//
//   build/tests/bench_approvalroundtrip --benchmark_counters_tabular=true

#include "ApprovalServerFakes.h"

#include "Approvals/MCPApprovalServer.h"
#include "ThreadCpuTime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <benchmark/benchmark.h>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <vector>

using namespace kelvane;

namespace {

// Timed calls per server. The first kWarmUp requests come on top, so each server answers 20,500;
// the warm-up is left out of the seconds and latencies but not of the CPU time.
constexpr int kCalls = 20000;
constexpr int kWarmUp = 500;
const QString kToken = QStringLiteral("9D4F1B7A-2C3E-4F5A-8B6C-7D8E9F0A1B2C");

QByteArray approvalRequest()
{
    const QByteArray body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"approve","arguments":)"
                            R"({"tool_name":"Bash","input":{"command":"cmake --build build -j3"},"tool_use_id":"toolu_01"}}})";
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json, "
           "text/event-stream\r\nAuthorization: Bearer "
           + kToken.toUtf8() + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The echo: cuts requests by their Content-Length and answers each with its body.
class EchoServer final : public QObject
{
public:
    EchoServer()
    {
        // With no port given the system picks a free one, which port() reports, so runs don't
        // collide on a fixed number.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
            }
        });
    }

    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

private:
    // One readyRead may bring part of a request or several at once. Bytes therefore collect per
    // socket, and the loop answers whole requests until what is left is incomplete and waits for
    // the next signal.
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer.append(socket->readAll());
        for (;;) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            // The 16 below is the length of "Content-Length: ". The match is exact, so the request
            // must spell the header this way.
            const qsizetype at = buffer.indexOf("Content-Length: ");
            const qsizetype lineEnd = buffer.indexOf("\r\n", at);
            const qsizetype length = buffer.mid(at + 16, lineEnd - at - 16).toLongLong();
            // The head ends with 4 bytes of CR LF CR LF. With headEnd at 180 and a length of 150,
            // the request is whole at 334 bytes.
            if (buffer.size() < headEnd + 4 + length)
                return;
            const QByteArray body = buffer.mid(headEnd + 4, length);
            buffer.remove(0, headEnd + 4 + length);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body);
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

struct Figures
{
    // From the first call after the warm-up to the last answer.
    double seconds = 0;
    std::vector<qint64> latenciesNs;
    double serverCPUSeconds = 0; // the main thread's, while the client ran
};

// Sends each request after the previous answer arrived whole.
Figures runClient(quint16 port, const QByteArray &request)
{
    Figures figures;
    // Created here, not in measure(), because a socket belongs to the thread that creates it. This
    // thread runs no event loop, so the waitFor calls do the socket's work.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        qFatal("cannot connect");
    // Turns off Nagle's algorithm, which could hold back small writes and add its delay to the
    // latencies.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray buffer;
    QElapsedTimer clock;
    QElapsedTimer whole;
    figures.latenciesNs.reserve(kCalls);
    for (int i = 0; i < kWarmUp + kCalls; ++i) {
        if (i == kWarmUp)
            whole.start();
        clock.start();
        socket.write(request);
        for (;;) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                const qsizetype at = buffer.indexOf("Content-Length: ");
                const qsizetype length = buffer.mid(at + 16, buffer.indexOf("\r\n", at) - at - 16).toLongLong();
                if (buffer.size() >= headEnd + 4 + length) {
                    buffer.remove(0, headEnd + 4 + length);
                    break;
                }
            }
            // Also sends what write() left in the socket's buffer, as no event loop does it here.
            if (!socket.waitForReadyRead(5000))
                qFatal("no answer");
            buffer.append(socket.readAll());
        }
        if (i >= kWarmUp)
            figures.latenciesNs.push_back(clock.nsecsElapsed());
    }
    figures.seconds = double(whole.nsecsElapsed()) / 1e9;
    return figures;
}

// Runs the client on its own thread while this thread's event loop serves it. The server behind
// the port must live on the calling thread, or its CPU time is not the one counted.
Figures measure(quint16 port, const QByteArray &request)
{
    Figures figures;
    QEventLoop loop;
    QThread *client = QThread::create([&] { figures = runClient(port, request); });
    // The signal comes from the client's thread, so quit is queued to this one and takes effect
    // inside exec(), even if the client ends early.
    QObject::connect(client, &QThread::finished, &loop, &QEventLoop::quit);
    const double cpuBefore = test::threadCpuSeconds();
    client->start();
    loop.exec();
    // finished is emitted shortly before the thread has really ended; deleting a QThread that
    // still runs would abort the program.
    client->wait();
    const double cpu = test::threadCpuSeconds() - cpuBefore;
    delete client;
    // Set only now, since the client's assignment replaces the whole of figures.
    figures.serverCPUSeconds = cpu;
    return figures;
}

// Sorts its own copy and rounds the rank down: for 20,000 latencies and 0.99, 19799.01 gives index
// 19799. The list must not be empty.
double percentileMicros(std::vector<qint64> latencies, double fraction)
{
    std::sort(latencies.begin(), latencies.end());
    return double(latencies[size_t(fraction * double(latencies.size() - 1))]) / 1000.0;
}

void BM_ApprovalRoundTrip(benchmark::State &state)
{
    Figures ours;
    Figures echo;
    for (auto _ : state) {
        EchoServer echoServer;
        echo = measure(echoServer.port(), approvalRequest());

        MCPApprovalServer server;
        // The token must equal the one in the request's Authorization header.
        server.registerApproval(kToken, [](MCPApprovalServer::ApprovalCall call) {
            return test::readyReply(MCPApprovalServer::Reply::allow(call.input));
        });
        const quint16 port = server.start();
        ours = measure(port, approvalRequest());
        // Only the approval server's timed calls become the benchmark's reported time; the echo
        // shows up in counters alone.
        state.SetIterationTime(ours.seconds);
    }
    state.counters["calls"] = kCalls;
    state.counters["ours_calls_per_s"] = kCalls / ours.seconds;
    state.counters["echo_calls_per_s"] = kCalls / echo.seconds;
    // Throughput relative to the echo: 1 s for the echo and 2 s for ours give 0.5.
    state.counters["ours_x_echo"] = echo.seconds / ours.seconds;
    state.counters["ours_p50_us"] = percentileMicros(ours.latenciesNs, 0.5);
    state.counters["ours_p99_us"] = percentileMicros(ours.latenciesNs, 0.99);
    state.counters["echo_p50_us"] = percentileMicros(echo.latenciesNs, 0.5);
    state.counters["echo_p99_us"] = percentileMicros(echo.latenciesNs, 0.99);
    // Includes the warm-up calls.
    state.counters["ours_cpu_us"] = ours.serverCPUSeconds * 1e6 / (kCalls + kWarmUp);
    state.counters["echo_cpu_us"] = echo.serverCPUSeconds * 1e6 / (kCalls + kWarmUp);
}

// One iteration already makes all the calls to both servers.
BENCHMARK(BM_ApprovalRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    // Must exist before the event loops and sockets that the benchmark uses.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
