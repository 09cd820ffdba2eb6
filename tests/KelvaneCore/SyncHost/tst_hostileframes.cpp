#include "AllocationCounter.h"
#include "HandlerRig.h"
#include "Coding/CBORDecoder.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace std::chrono_literals;

namespace alloc = kelvane::test::allocations;

namespace {

constexpr long long kMiB = 1024 * 1024;

// An array of that many items, every one a single byte (the integer 0).
QByteArray arrayOfZeros(quint64 count)
{
    QByteArray bytes;
    CBORValue::writeHead(4, count, bytes);
    bytes.append(QByteArray(qsizetype(count), '\0'));
    return bytes;
}

QByteArray mapOfZeros(quint64 count)
{
    QByteArray bytes;
    CBORValue::writeHead(5, count, bytes);
    bytes.append(QByteArray(qsizetype(2 * count), '\0'));
    return bytes;
}

QByteArray nestedArrays(int depth)
{
    QByteArray bytes;
    for (int i = 0; i < depth; ++i)
        CBORValue::writeHead(4, 2, bytes);
    // Each level's second item.
    for (int i = 0; i < depth; ++i)
        bytes.append('\0');
    bytes.append('\0');
    return bytes;
}

} // namespace

class TestHostileFrames final : public QObject
{
    Q_OBJECT

private slots:
    void decoderItemBudget_data();
    void decoderItemBudget();
    void hugeArrayFromViewOnlyPhone();
};

void TestHostileFrames::decoderItemBudget_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<quint64>("budget");
    QTest::addColumn<bool>("refused");
    QTest::newRow("16 MiB array") << arrayOfZeros(16 * 1024 * 1024) << quint64(65'536) << true;
    QTest::newRow("map of 1M entries") << mapOfZeros(1024 * 1024) << quint64(65'536) << true;
    QTest::newRow("nested past the budget") << nestedArrays(300) << quint64(500) << true;
    QTest::newRow("exactly the budget") << arrayOfZeros(99) << quint64(100) << false;
    QTest::newRow("one past the budget") << arrayOfZeros(100) << quint64(100) << true;
}

void TestHostileFrames::decoderItemBudget()
{
    // Refused before the decoder holds more than its budget of items, whatever the input
    // declares.
    QFETCH(QByteArray, input);
    QFETCH(quint64, budget);
    QFETCH(bool, refused);
    const long long base = alloc::resetPeak();
    std::optional<CBORParseError::Kind> failure;
    try {
        std::ignore = CBORDecoder::parse(input, budget);
    } catch (const CBORParseError &error) {
        failure = error.kind();
    }
    QCOMPARE(failure.has_value(), refused);
    if (refused) {
        QCOMPARE(*failure, CBORParseError::Kind::TooManyItems);
        QVERIFY2(alloc::peakAbove(base) < 16 * kMiB, QByteArray::number(alloc::peakAbove(base)));
    }
}

void TestHostileFrames::hugeArrayFromViewOnlyPhone()
{
    // One sealed 16 MiB array from a view-only phone: refused as undecodable, holding little
    // beyond the frame itself, and the connection goes on.
    test::Rig rig;
    test::Phone phone = rig.welcomed(DeviceScope::view);
    QByteArray frame = phone.session->sealBytes(arrayOfZeros(WireFraming::maxFrameSize - 64));
    const long long base = alloc::resetPeak();
    phone.channel->send(std::move(frame));
    const std::optional<HostMsg> reply = phone.receive(30s);
    QVERIFY(reply);
    QCOMPARE(test::describeMsg(*reply), QStringLiteral("error malformed undecodable frame"));
    // The frame and its opened plaintext are 32 MiB of it.
    QVERIFY2(alloc::peakAbove(base) < 64 * kMiB, QByteArray::number(alloc::peakAbove(base) / kMiB));
    QCOMPARE(phone.untilPong(), QStringList());
}

QTEST_GUILESS_MAIN(TestHostileFrames)
#include "tst_hostileframes.moc"
