// One step of a store action through bannerOnFailure: what it gives back and the banner it
// leaves, also when the store goes away while the step is still pending.

#include "AppStore/BannerOnFailure.h"
#include "Async/AsyncLatch.h"
#include "Base/Error.h"
#include "Process/BackendError.h"

#include "AppStoreFixture.h"
#include "Await.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

const QString kProblem = QStringLiteral("disk full");

// Waits for the gate, then throws when told to.
QCoro::Task<void> gatedStep(AsyncLatch<bool> gate, bool fails)
{
    auto opening = gate.wait();
    co_await opening;
    if (fails)
        throw BackendError::unsupported(kProblem);
}

QCoro::Task<int> gatedValue(AsyncLatch<bool> gate, bool fails)
{
    auto stepping = gatedStep(gate, fails);
    co_await stepping;
    co_return 7;
}

} // namespace

class TestBannerOnFailure final : public QObject
{
    Q_OBJECT

private slots:
    void outcome_data();
    void outcome();
};

void TestBannerOnFailure::outcome_data()
{
    QTest::addColumn<bool>("valued");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("storeGone");

    QTest::newRow("done") << false << false << false;
    QTest::newRow("failed") << false << true << false;
    QTest::newRow("value") << true << false << false;
    QTest::newRow("value failed") << true << true << false;
    // The outcome still tells success from failure: a caller may answer by it after the store went.
    QTest::newRow("done after the store went") << false << false << true;
    QTest::newRow("failed after the store went") << false << true << true;
    QTest::newRow("value after the store went") << true << false << true;
}

void TestBannerOnFailure::outcome()
{
    QFETCH(bool, valued);
    QFETCH(bool, fails);
    QFETCH(bool, storeGone);
    AppStoreFixture f;
    const QPointer<AppStore> store(f.store.get());
    AsyncLatch<bool> gate;

    std::optional<int> value;
    bool succeeded = false;
    if (valued) {
        auto stepping = gatedValue(gate, fails);
        auto reporting = bannerOnFailure(store, QStringLiteral("Save failed"), std::move(stepping));
        if (storeGone)
            f.store.reset();
        gate.set(true);
        value = await(std::move(reporting));
        succeeded = value.has_value();
        QCOMPARE(value, fails ? std::nullopt : std::optional(7));
    } else {
        auto stepping = gatedStep(gate, fails);
        auto reporting = bannerOnFailure(store, QStringLiteral("Save failed"), std::move(stepping));
        if (storeGone)
            f.store.reset();
        gate.set(true);
        succeeded = await(std::move(reporting));
    }
    QCOMPARE(succeeded, !fails);
    if (storeGone) {
        QVERIFY(!store);
        return;
    }
    const QString description = describe(std::make_exception_ptr(BackendError::unsupported(kProblem)));
    QCOMPARE(f.store->lastError(), fails ? std::optional(QStringLiteral("Save failed: ") + description) : std::nullopt);
}

QTEST_MAIN(TestBannerOnFailure)
#include "tst_banneronfailure.moc"
