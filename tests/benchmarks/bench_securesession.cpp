// The encrypted link's cost: sealed 1 KiB round trips over loopback TCP (phone seals, host opens
// and answers sealed, phone opens; each through the host's real listener and channel) against
// the same four AEAD operations done raw with libsodium, and the time of each handshake.
//
//   build/tests/bench_securesession --benchmark_counters_tabular=true

#include "SyncHost/LANTransport.h"
#include "Transport/DeviceIdentity.h"
#include "Transport/PairingPayload.h"
#include "Transport/SecureSession.h"

#include <QtCore/QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sodium.h>

using namespace kelvane;

namespace {

// Encodes as one bare byte value with no fields around it, so little besides the sealing is added
// to the cost of a message.
struct Payload
{
    QByteArray bytes;
    [[nodiscard]] CodingValue encode(const Encoder &e) const { return CodingValue::fromBytes(bytes); }
    [[nodiscard]] static Payload decode(const Decoder &d) { return {*d.value().bytesPtr()}; }
};

struct Pair
{
    std::shared_ptr<SecureSession> phone;
    std::shared_ptr<SecureSession> host;
};

// Handshake messages strictly alternate, so each pass lets the side whose turn it is write and
// feeds the result straight to the other. The loop runs until both sides are complete, as one may
// finish before the other.
void runHandshake(HandshakeDriver &phone, HandshakeDriver &host)
{
    while (!phone.isComplete() || !host.isComplete()) {
        HandshakeDriver &writer = phone.isMyTurnToWrite() ? phone : host;
        HandshakeDriver &reader = &writer == &phone ? host : phone;
        (void)reader.read(writer.write());
    }
}

// The initiator has to know the host's public key beforehand, while the responder is given just
// the shared secret, which must be the same on both sides. The sessions are taken after the
// handshake has completed.
Pair paired()
{
    const DeviceIdentity phoneId = DeviceIdentity::generate();
    const DeviceIdentity hostId = DeviceIdentity::generate();
    const SecretBytes psk(PairingPayload::freshSecret());
    auto phone = NoiseSession::makeInitiator(phoneId, hostId.staticPublicKey(), psk);
    auto host = NoiseSession::makeResponder(hostId, psk);
    runHandshake(*phone, *host);
    return {phone->session(), host->session()};
}

void rawSealOpen(benchmark::State &state)
{
    // libsodium has to be initialised before its other functions are used.
    ensureSodium();
    const QByteArray plain(state.range(0), 'x');
    unsigned char key[32];
    randombytes_buf(key, sizeof key);
    // Room for the 16-byte Poly1305 tag that sealing appends: 1024 bytes become 1040.
    QByteArray sealed(plain.size() + 16, 0);
    QByteArray opened(plain.size(), 0);
    quint64 counter = 0;
    const auto once = [&] {
        unsigned char nonce[12] = {};
        // The 12-byte nonce is four zero bytes and then the 8-byte counter. The counter rises with
        // every call, because a nonce must not be used twice with the same key.
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        unsigned long long sealedLength = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char *>(sealed.data()), &sealedLength,
                                                  reinterpret_cast<const unsigned char *>(plain.constData()),
                                                  plain.size(), nullptr, 0, nullptr, nonce, key);
        unsigned long long openedLength = 0;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(opened.data()), &openedLength,
                                                      nullptr, reinterpret_cast<const unsigned char *>(sealed.constData()),
                                                      sealedLength, nullptr, 0, nonce, key)
            != 0)
            state.SkipWithError("decrypt failed");
    };
    // Each once() is one seal and one open, so two of them make the four AEAD operations of a
    // round trip.
    for (auto _ : state) {
        once(); // phone to host
        once(); // host to phone
        benchmark::DoNotOptimize(opened.data());
    }
    state.counters["roundTrips/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void loopbackRoundTrip(benchmark::State &state)
{
    // Port 0 lets the system choose a free port, which assignedPort() gives for the connect below.
    LANListener listener(0, QStringLiteral("bench"), nullptr, QHostAddress::LocalHost);
    auto channels = listener.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY, the kernel may hold back a small write until earlier data is
    // acknowledged, and that wait would be measured.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*listener.assignedPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::optional<std::shared_ptr<FrameChannel>> channel;
    // Both ends run on this thread. The blocking connect returns once the kernel has completed it,
    // but the listener takes the connection up from Qt's event loop, so events must be processed
    // until the channel appears.
    while (!(channel = channels.tryNext()))
        QCoreApplication::processEvents();
    (*channel)->markEstablished();
    // This handshake runs in memory, not over the socket, and is finished before the timed loop.
    Pair sessions = paired();
    const Payload payload{QByteArray(state.range(0), 'x')};

    const auto readExactly = [fd](qsizetype n) {
        QByteArray bytes(n, Qt::Uninitialized);
        qsizetype done = 0;
        // recv may return part of what was asked for, so it is repeated until n bytes are in. A
        // closed connection or an error gives an empty array.
        while (done < n) {
            const ssize_t got = ::recv(fd, bytes.data() + done, size_t(n - done), 0);
            if (got <= 0)
                return QByteArray();
            done += got;
        }
        return bytes;
    };
    // range(1) round trips in flight: the phone sends them in one write, the host answers each as
    // it opens it, the phone then reads every answer.
    const auto inFlight = int(state.range(1));
    for (auto _ : state) {
        QByteArray batch;
        for (int i = 0; i < inFlight; ++i)
            batch += WireFraming::frame(sessions.phone->seal(payload));
        ::send(fd, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL);
        // The host's half. Events are processed until a frame is there, then it is opened and
        // sealed again as the answer, so the host pays for one open and one seal per message.
        for (int answered = 0; answered < inFlight;) {
            std::optional<QByteArray> frame;
            while (!(frame = (*channel)->frames().tryNext()))
                QCoreApplication::processEvents();
            const Payload received = sessions.host->open<Payload>(*frame);
            (*channel)->send(sessions.host->seal(received));
            ++answered;
        }
        for (int i = 0; i < inFlight; ++i) {
            // Each frame starts with a 4-byte big-endian length that does not count itself: 00 00
            // 04 10 means that 1040 bytes follow.
            const QByteArray header = readExactly(4);
            const quint32 length = qFromBigEndian<quint32>(header.constData());
            const Payload back = sessions.phone->open<Payload>(readExactly(length));
            benchmark::DoNotOptimize(back.bytes.data());
        }
    }
    // One iteration is inFlight round trips, so 100 iterations with 64 in flight count as 6,400.
    state.counters["roundTrips/s"] =
        benchmark::Counter(double(state.iterations()) * inFlight, benchmark::Counter::kIsRate);
    ::close(fd);
    (*channel)->close();
}

// The identities and the secret are made once outside the loop. The two drivers are made anew each
// time, because a completed handshake cannot be run again.
void pairingHandshake(benchmark::State &state)
{
    const DeviceIdentity phoneId = DeviceIdentity::generate();
    const DeviceIdentity hostId = DeviceIdentity::generate();
    const SecretBytes psk(PairingPayload::freshSecret());
    for (auto _ : state) {
        auto phone = NoiseSession::makeInitiator(phoneId, hostId.staticPublicKey(), psk);
        auto host = NoiseSession::makeResponder(hostId, psk);
        runHandshake(*phone, *host);
        benchmark::DoNotOptimize(host->session());
    }
}

// Like pairingHandshake but with no shared secret on either side, so the two figures differ by
// what the secret adds.
void reconnectHandshake(benchmark::State &state)
{
    const DeviceIdentity phoneId = DeviceIdentity::generate();
    const DeviceIdentity hostId = DeviceIdentity::generate();
    for (auto _ : state) {
        auto phone = NoiseSession::makeInitiator(phoneId, hostId.staticPublicKey(), std::nullopt);
        auto host = NoiseSession::makeResponder(hostId, std::nullopt);
        runHandshake(*phone, *host);
        benchmark::DoNotOptimize(host->session());
    }
}

} // namespace

BENCHMARK(rawSealOpen)->Arg(1024);
// The first argument is the payload size in bytes, the second the number of round trips in flight.
BENCHMARK(loopbackRoundTrip)->Args({1024, 1})->Args({1024, 16})->Args({1024, 64});
BENCHMARK(pairingHandshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(reconnectHandshake)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    // Needed before the benchmarks run, as the loopback one drives its sockets through this
    // application's event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
