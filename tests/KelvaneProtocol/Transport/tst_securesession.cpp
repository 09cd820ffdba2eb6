#include "Await.h"
#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "MemoryFrameChannel.h"
#include "Thrown.h"
#include "Transport/DeviceIdentity.h"
#include "Transport/HandshakePreamble.h"
#include "Transport/PairingPayload.h"
#include "Transport/SecureSession.h"

#include <QtTest/QtTest>

#include <sodium.h>

using namespace kelvane;

Q_DECLARE_METATYPE(std::exception_ptr)
using test::thrown;

Q_DECLARE_METATYPE(std::optional<quint16>)

namespace {

DeviceIdentity identityOf(char staticByte, char signingByte)
{
    return DeviceIdentity(SecretBytes(QByteArray(32, staticByte)), SecretBytes(QByteArray(32, signingByte)));
}

struct Record
{
    QString text;
    qint64 number = 0;

    [[nodiscard]] CodingValue encode(const Encoder &e) const
    {
        KeyedEncoder k(e);
        k.encode(QStringLiteral("text"), text);
        k.encode(QStringLiteral("number"), number);
        return k.finish();
    }
    [[nodiscard]] static Record decode(const Decoder &d)
    {
        const KeyedDecoder k = d.keyed();
        return {k.decode<QString>(QStringLiteral("text")), k.decode<qint64>(QStringLiteral("number"))};
    }
    friend bool operator==(const Record &, const Record &) = default;
};

struct Established
{
    std::shared_ptr<SecureSession> phone;
    std::shared_ptr<SecureSession> host;
};

// Runs the handshake message by message, as the two ends do, and returns the message sizes.
QList<qsizetype> runHandshake(HandshakeDriver &phone, HandshakeDriver &host)
{
    QList<qsizetype> sizes;
    while (!phone.isComplete() || !host.isComplete()) {
        HandshakeDriver &writer = phone.isMyTurnToWrite() ? phone : host;
        HandshakeDriver &reader = &writer == &phone ? host : phone;
        const QByteArray message = writer.write();
        sizes.append(message.size());
        (void)reader.read(message);
    }
    return sizes;
}

Established pair()
{
    const DeviceIdentity phoneId = identityOf(1, 2);
    const DeviceIdentity hostId = identityOf(3, 4);
    const SecretBytes psk(QByteArray(32, 9));
    auto phone = NoiseSession::makeInitiator(phoneId, hostId.staticPublicKey(), psk);
    auto host = NoiseSession::makeResponder(hostId, psk);
    runHandshake(*phone, *host);
    return {phone->session(), host->session()};
}

// One end of a connection as the two endpoints run it: the preamble from the phone, the
// handshake one frame per message, then one sealed record each way.
QCoro::Task<QString> runPhone(std::shared_ptr<FrameChannel> channel, DeviceIdentity identity, QByteArray hostKey,
                              std::optional<SecretBytes> psk)
{
    const HandshakeMode mode = psk ? HandshakeMode::pair : HandshakeMode::reconnect;
    channel->send(CBOREncoder().encode(HandshakePreamble{1, mode, QStringLiteral("phone-1")}));
    auto driver = NoiseSession::makeInitiator(identity, hostKey, std::move(psk));
    while (!driver->isComplete()) {
        if (driver->isMyTurnToWrite()) {
            channel->send(driver->write());
        } else {
            const std::optional<QByteArray> frame = co_await channel->frames().next();
            if (!frame)
                co_return QStringLiteral("closed in the handshake");
            (void)driver->read(*frame);
        }
    }
    const auto session = driver->session();
    channel->send(session->seal(Record{QStringLiteral("hello"), 1}));
    const std::optional<QByteArray> answer = co_await channel->frames().next();
    if (!answer)
        co_return QStringLiteral("closed before the answer");
    co_return session->open<Record>(*answer).text;
}

QCoro::Task<QString> runHost(std::shared_ptr<FrameChannel> channel, DeviceIdentity identity,
                             std::optional<SecretBytes> psk)
{
    std::optional<QByteArray> frame = co_await channel->frames().next();
    if (!frame)
        co_return QStringLiteral("no preamble");
    const HandshakePreamble preamble = CBORDecoder().decode<HandshakePreamble>(*frame);
    auto driver = NoiseSession::makeResponder(identity, preamble.mode == HandshakeMode::pair ? psk : std::nullopt);
    try {
        while (!driver->isComplete()) {
            if (driver->isMyTurnToWrite()) {
                channel->send(driver->write());
            } else {
                frame = co_await channel->frames().next();
                if (!frame)
                    co_return QStringLiteral("closed in the handshake");
                (void)driver->read(*frame);
            }
        }
    } catch (const NoiseError &error) {
        channel->close();
        co_return error.description();
    }
    channel->markEstablished();
    const auto session = driver->session();
    frame = co_await channel->frames().next();
    if (!frame)
        co_return QStringLiteral("closed before hello");
    const Record hello = session->open<Record>(*frame);
    channel->send(session->seal(Record{hello.text + QStringLiteral(" back"), 2}));
    co_return preamble.deviceID + QLatin1Char(' ') + hello.text;
}

} // namespace

class TestSecureSession final : public QObject
{
    Q_OBJECT

private slots:
    void plainTexts_data();
    void plainTexts();
    void identityBlob();
    void badBlobs_data();
    void badBlobs();
    void fingerprint();
    void signatures();
    void pairingLink_data();
    void pairingLink();
    void pairingLinkParsing_data();
    void pairingLinkParsing();
    void freshSecrets();
    void preamble();
    void handshakes_data();
    void handshakes();
    void wrongSecret();
    void sessionBeforeTheEnd();
    void sealAndOpen();
    void countersStayInStep();
    void decodeFailureAdvances();
    void oversizeRecordIsNotSealed();
    void overChannelPair_data();
    void overChannelPair();
};

// What the window shows of a failed channel: words, not the case's name.
void TestSecureSession::plainTexts_data()
{
    QTest::addColumn<std::exception_ptr>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("bad identity") << std::make_exception_ptr(SecureChannelError(SecureChannelError::Kind::badIdentityBlob))
                                  << "The stored identity of this computer could not be read";
    QTest::newRow("not set up") << std::make_exception_ptr(SecureChannelError(SecureChannelError::Kind::notEstablished))
                                << "The secure connection is not set up";
    QTest::newRow("decrypt") << std::make_exception_ptr(NoiseError::decryptFailed())
                             << "A message from the phone could not be decrypted";
    QTest::newRow("token") << std::make_exception_ptr(NoiseError::unexpectedToken(QStringLiteral("ee")))
                           << "The secure connection failed (unexpectedToken)";
}

void TestSecureSession::plainTexts()
{
    QFETCH(std::exception_ptr, error);
    QFETCH(QString, text);
    QCOMPARE(describe(error), text);
}

void TestSecureSession::identityBlob()
{
    const DeviceIdentity identity = DeviceIdentity::generate();
    const SecretBytes blob = identity.exportRaw();
    QCOMPARE(blob.size(), 64);
    QCOMPARE(blob.view().first(32), identity.staticKey().view());
    QCOMPARE(blob.view().sliced(32), identity.signingKey().view());
    const DeviceIdentity back = DeviceIdentity::importRaw(blob.view());
    QCOMPARE(back.staticPublicKey(), identity.staticPublicKey());
    QCOMPARE(back.signingPublicKey(), identity.signingPublicKey());
    QCOMPARE(back.fingerprint(), identity.fingerprint());
    QVERIFY(identity.staticPublicKey() != DeviceIdentity::generate().staticPublicKey());
}

void TestSecureSession::badBlobs_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("63") << 63;
    QTest::newRow("65") << 65;
}

void TestSecureSession::badBlobs()
{
    QFETCH(int, size);
    const auto error = thrown<SecureChannelError>([&] { (void)DeviceIdentity::importRaw(QByteArray(size, 7)); });
    QVERIFY(error);
    QCOMPARE(error->kind(), SecureChannelError::Kind::badIdentityBlob);
}

void TestSecureSession::fingerprint()
{
    // SHA-256("abc") begins ba7816bf8f01cfea.
    QCOMPARE(DeviceIdentity::fingerprint("abc"), QStringLiteral("ba7816bf8f01cfea"));
    const DeviceIdentity identity = identityOf(5, 6);
    const QString fp = identity.fingerprint();
    QCOMPARE(fp.size(), 16);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(fp).hasMatch());
    QCOMPARE(identityOf(5, 7).fingerprint(), fp); // the static key alone
}

void TestSecureSession::signatures()
{
    const DeviceIdentity identity = identityOf(1, 2);
    const QByteArray signature = identity.sign("message");
    QCOMPARE(signature.size(), 64);
    QVERIFY(DeviceIdentity::verify(signature, "message", identity.signingPublicKey()));
    QVERIFY(!DeviceIdentity::verify(signature, "messagf", identity.signingPublicKey()));
    QVERIFY(!DeviceIdentity::verify(signature, "message", identityOf(1, 3).signingPublicKey()));
    QVERIFY(!DeviceIdentity::verify(signature, "message", identity.signingPublicKey().first(31)));
}

void TestSecureSession::pairingLink_data()
{
    QTest::addColumn<std::optional<QString>>("lanHost");
    QTest::addColumn<std::optional<quint16>>("lanPort");
    QTest::newRow("with host and port") << std::optional<QString>(QStringLiteral("192.168.1.10"))
                                        << std::optional<quint16>(52'000);
    QTest::newRow("without") << std::optional<QString>() << std::optional<quint16>();
}

void TestSecureSession::pairingLink()
{
    QFETCH(std::optional<QString>, lanHost);
    QFETCH(std::optional<quint16>, lanPort);
    const PairingPayload payload{1, QStringLiteral("Desk"), identityOf(3, 4).staticPublicKey(),
                                 PairingPayload::freshSecret(), lanHost, lanPort};
    const QString link = payload.qrString();
    QVERIFY(link.startsWith(QLatin1String("kelvane://pair?d=")));
    const QString part = link.mid(17);
    QVERIFY(!part.contains(QLatin1Char('+')) && !part.contains(QLatin1Char('/')) && !part.contains(QLatin1Char('=')));
    QCOMPARE(PairingPayload::fromQRString(link), payload);
    // Nothing before "d=" is checked.
    QCOMPARE(PairingPayload::fromQRString(QStringLiteral("other:thing?d=") + part), payload);
    // Byte fields travel as arrays of integers, absent fields not at all.
    const CodingValue tree = CBORDecoder::parse(CBOREncoder().encode(payload));
    QCOMPARE(tree.member(u"hostStaticKey")->arrayPtr()->size(), size_t(32));
    QCOMPARE(tree.mapPtr()->size(), size_t(lanHost ? 6 : 4));
}

void TestSecureSession::pairingLinkParsing_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("badBlob");
    QTest::newRow("no d=") << QStringLiteral("kelvane://pair?x=AAAA") << true;
    QTest::newRow("length 1 mod 4") << QStringLiteral("kelvane://pair?d=AAAAA") << true;
    QTest::newRow("outside the alphabet") << QStringLiteral("kelvane://pair?d=AA*A") << true;
    QTest::newRow("not Latin-1") << QStringLiteral("kelvane://pair?d=AA\u20acA") << true;
    // Valid base64 of bytes that are no payload: the decoder's error, not badIdentityBlob.
    QTest::newRow("not a payload") << QStringLiteral("kelvane://pair?d=oA") << false;
}

void TestSecureSession::pairingLinkParsing()
{
    QFETCH(QString, link);
    QFETCH(bool, badBlob);
    bool blobError = false;
    bool decodingError = false;
    try {
        (void)PairingPayload::fromQRString(link);
    } catch (const SecureChannelError &error) {
        blobError = error.kind() == SecureChannelError::Kind::badIdentityBlob;
    } catch (const DecodingError &) {
        decodingError = true;
    }
    QCOMPARE(blobError, badBlob);
    QCOMPARE(decodingError, !badBlob);
}

void TestSecureSession::freshSecrets()
{
    const QByteArray a = PairingPayload::freshSecret();
    QCOMPARE(a.size(), 32);
    QVERIFY(a != PairingPayload::freshSecret());
    // Standard base64 characters are accepted as they are.
    const PairingPayload payload{1, QStringLiteral("h?>"), QByteArray(32, char(0xfb)), QByteArray(32, char(0xff)),
                                 std::nullopt, std::nullopt};
    QString link = payload.qrString();
    QVERIFY(link.contains(QLatin1Char('-')) || link.contains(QLatin1Char('_')));
    link.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    QCOMPARE(PairingPayload::fromQRString(link), payload);
}

void TestSecureSession::preamble()
{
    const HandshakePreamble p{1, HandshakeMode::reconnect, QStringLiteral("phone")};
    const QByteArray bytes = CBOREncoder().encode(p);
    const CodingValue tree = CBORDecoder::parse(bytes);
    QStringList keys;
    for (const auto &e : *tree.mapPtr())
        keys.append(e.key);
    QCOMPARE(keys, (QStringList{QStringLiteral("mode"), QStringLiteral("deviceID"), QStringLiteral("protocolVersion")}));
    QCOMPARE(*tree.member(u"mode")->stringPtr(), QStringLiteral("reconnect"));
    QCOMPARE(CBORDecoder().decode<HandshakePreamble>(bytes), p);
    QCOMPARE(*CBORDecoder::parse(CBOREncoder().encode(HandshakePreamble{1, HandshakeMode::pair, {}})).member(u"mode")->stringPtr(),
             QStringLiteral("pair"));
    CodingValue::Map unknownMode = *tree.mapPtr();
    unknownMode[0].value = CodingValue(QStringLiteral("Pair"));
    QVERIFY(thrown<DecodingError>([&] { (void)CBORDecoder().decode<HandshakePreamble>(CBOREncoder::write(CodingValue(unknownMode))); }));
    unknownMode.erase(unknownMode.begin());
    QVERIFY(thrown<DecodingError>([&] { (void)CBORDecoder().decode<HandshakePreamble>(CBOREncoder::write(CodingValue(unknownMode))); }));
}

void TestSecureSession::handshakes_data()
{
    QTest::addColumn<bool>("withSecret");
    QTest::addColumn<QList<qsizetype>>("sizes");
    QTest::newRow("pairing") << true << QList<qsizetype>{48, 96, 64};
    QTest::newRow("reconnecting") << false << QList<qsizetype>{96, 48};
}

void TestSecureSession::handshakes()
{
    QFETCH(bool, withSecret);
    QFETCH(QList<qsizetype>, sizes);
    const DeviceIdentity phoneId = identityOf(1, 2);
    const DeviceIdentity hostId = identityOf(3, 4);
    const std::optional<SecretBytes> psk = withSecret ? std::optional(SecretBytes(QByteArray(32, 9))) : std::nullopt;
    auto phone = NoiseSession::makeInitiator(phoneId, hostId.staticPublicKey(), psk);
    auto host = NoiseSession::makeResponder(hostId, psk);
    QList<bool> phoneTurns;
    QList<bool> hostTurns;
    QList<qsizetype> seen;
    while (!phone->isComplete() || !host->isComplete()) {
        phoneTurns.append(phone->isMyTurnToWrite());
        hostTurns.append(host->isMyTurnToWrite());
        HandshakeDriver &writer = phone->isMyTurnToWrite() ? *phone : *host;
        HandshakeDriver &reader = &writer == phone.get() ? *host : *phone;
        const QByteArray message = writer.write();
        seen.append(message.size());
        QVERIFY(reader.read(message).isEmpty());
    }
    QCOMPARE(seen, sizes);
    QCOMPARE(phoneTurns, withSecret ? (QList<bool>{true, false, true}) : (QList<bool>{true, false}));
    QCOMPARE(hostTurns, withSecret ? (QList<bool>{false, true, false}) : (QList<bool>{false, true}));
    QVERIFY(!phone->isMyTurnToWrite() && !host->isMyTurnToWrite());
    const auto phoneSession = phone->session();
    const auto hostSession = host->session();
    QCOMPARE(phoneSession->remoteStaticKey(), hostId.staticPublicKey());
    QCOMPARE(hostSession->remoteStaticKey(), phoneId.staticPublicKey());
    QCOMPARE(phoneSession->handshakeHash(), hostSession->handshakeHash());
    QCOMPARE(phoneSession->handshakeHash().size(), 32);
    // Once complete, a further message fails without effect.
    QVERIFY(thrown<std::logic_error>([&] { (void)phone->write(); }));
}

void TestSecureSession::wrongSecret()
{
    const DeviceIdentity hostId = identityOf(3, 4);
    auto phone = NoiseSession::makeInitiator(identityOf(1, 2), hostId.staticPublicKey(), SecretBytes(QByteArray(32, 9)));
    auto host = NoiseSession::makeResponder(hostId, SecretBytes(QByteArray(32, 8)));
    const auto error = thrown<NoiseError>([&] { (void)host->read(phone->write()); });
    QVERIFY(error);
    QCOMPARE(error->kind(), NoiseError::Kind::decryptFailed);
}

void TestSecureSession::sessionBeforeTheEnd()
{
    const DeviceIdentity hostId = identityOf(3, 4);
    auto phone = NoiseSession::makeInitiator(identityOf(1, 2), hostId.staticPublicKey(), SecretBytes(QByteArray(32, 9)));
    auto host = NoiseSession::makeResponder(hostId, SecretBytes(QByteArray(32, 9)));
    (void)host->read(phone->write());
    (void)phone->read(host->write());
    const auto error = thrown<SecureChannelError>([&] { (void)phone->session(); });
    QVERIFY(error);
    QCOMPARE(error->kind(), SecureChannelError::Kind::handshakeIncomplete);
}

void TestSecureSession::sealAndOpen()
{
    Established s = pair();
    const Record record{QStringLiteral("hello"), 42};
    const QByteArray frame = s.phone->seal(record);
    QCOMPARE(frame.size(), CBOREncoder().encode(record).size() + 16);
    QCOMPARE(s.host->open<Record>(frame), record);
    // The same frame a second time: the counter has moved on.
    const auto again = thrown<NoiseError>([&] { (void)s.host->open<Record>(frame); });
    QVERIFY(again);
    QCOMPARE(again->kind(), NoiseError::Kind::decryptFailed);
    // And the other direction.
    QCOMPARE(s.phone->open<Record>(s.host->seal(Record{QStringLiteral("back"), -1})), (Record{QStringLiteral("back"), -1}));
    const auto shortFrame = thrown<NoiseError>([&] { (void)s.host->open<Record>(QByteArray(15, 0)); });
    QVERIFY(shortFrame);
    QCOMPARE(shortFrame->kind(), NoiseError::Kind::messageTooShort);
}

void TestSecureSession::countersStayInStep()
{
    Established s = pair();
    const QByteArray first = s.phone->seal(Record{QStringLiteral("0"), 0});
    const QByteArray second = s.phone->seal(Record{QStringLiteral("1"), 1});
    // Out of order: refused without moving the counter, so both still open in order.
    QVERIFY(thrown<NoiseError>([&] { (void)s.host->open<Record>(second); }));
    QCOMPARE(s.host->receiveCounter(), 0u);
    QCOMPARE(s.host->open<Record>(first).number, 0);
    QCOMPARE(s.host->open<Record>(second).number, 1);
    QByteArray altered = s.phone->seal(Record{QStringLiteral("2"), 2});
    altered[0] = char(altered[0] ^ 1);
    QVERIFY(thrown<NoiseError>([&] { (void)s.host->open<Record>(altered); }));
    QCOMPARE(s.host->receiveCounter(), 2u);
}

void TestSecureSession::decodeFailureAdvances()
{
    Established s = pair();
    const QByteArray frame = s.phone->seal(QString(QStringLiteral("not a record")));
    QVERIFY(thrown<DecodingError>([&] { (void)s.host->open<Record>(frame); }));
    QCOMPARE(s.host->receiveCounter(), 1u);
    QCOMPARE(s.host->open<Record>(s.phone->seal(Record{QStringLiteral("next"), 3})).number, 3);
}

void TestSecureSession::oversizeRecordIsNotSealed()
{
    Established s = pair();
    const QString huge(WireFraming::maxFrameSize, QLatin1Char('x'));
    QVERIFY(thrown<FrameAccumulator::FramingError>([&] { (void)s.phone->seal(huge); }));
    QCOMPARE(s.phone->sendCounter(), 0u);
    QCOMPARE(s.host->open<Record>(s.phone->seal(Record{QStringLiteral("fits"), 1})).number, 1);
}

void TestSecureSession::overChannelPair_data()
{
    QTest::addColumn<bool>("pairing");
    QTest::addColumn<char>("phoneSecret");
    QTest::addColumn<QString>("phoneSaw");
    QTest::addColumn<QString>("hostSaw");
    QTest::newRow("pairing") << true << char(9) << QStringLiteral("hello back") << QStringLiteral("phone-1 hello");
    QTest::newRow("reconnecting") << false << char(0) << QStringLiteral("hello back") << QStringLiteral("phone-1 hello");
    QTest::newRow("wrong secret") << true << char(8) << QStringLiteral("closed in the handshake")
                                  << QStringLiteral("decryptFailed");
}

void TestSecureSession::overChannelPair()
{
    QFETCH(bool, pairing);
    QFETCH(char, phoneSecret);
    QFETCH(QString, phoneSaw);
    QFETCH(QString, hostSaw);
    const DeviceIdentity hostId = identityOf(3, 4);
    auto [phoneEnd, hostEnd] = test::MemoryFrameChannel::pair();
    const std::optional<SecretBytes> hostPsk = pairing ? std::optional(SecretBytes(QByteArray(32, 9))) : std::nullopt;
    const std::optional<SecretBytes> phonePsk =
        pairing ? std::optional(SecretBytes(QByteArray(32, phoneSecret))) : std::nullopt;
    auto host = runHost(hostEnd, hostId, hostPsk);
    auto phone = runPhone(phoneEnd, identityOf(1, 2), hostId.staticPublicKey(), phonePsk);
    QCOMPARE(test::await(std::move(phone)), phoneSaw);
    QCOMPARE(test::await(std::move(host)), hostSaw);
    QCOMPARE(hostEnd->isEstablished(), hostSaw == QStringLiteral("phone-1 hello"));
}

QTEST_GUILESS_MAIN(TestSecureSession)
#include "tst_securesession.moc"
