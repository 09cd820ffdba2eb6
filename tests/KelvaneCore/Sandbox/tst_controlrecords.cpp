/*
 * Pins down the value types that describe a container's activity: how samples clamp their shares,
 * which differences make two records unequal, and how enums and ship statuses turn into text. The
 * tests only build values in memory, with no files, processes or sockets. Equality is checked by
 * copying a record, changing one part and expecting a difference. A new field therefore needs its
 * own such step to be covered.
 */
#include "Sandbox/ContainerDownloadProgress.h"
#include "Sandbox/ControlRecords.h"

#include <QtTest/QtTest>

#include <limits>

using namespace kelvane;

// The equality tests change one field at a time, so a failure points at the field that the
// comparison left out.
class tst_ControlRecords : public QObject
{
    Q_OBJECT

private slots:
    void resourceSamplesClampTheirShares_data();
    void resourceSamplesClampTheirShares();
    void recordsCompareEveryField();
    void rawValuesRoundTrip();
    void shipStatusTextForm_data();
    void shipStatusTextForm();
    void snapshotComparesEveryPart();
};

void tst_ControlRecords::resourceSamplesClampTheirShares_data()
{
    QTest::addColumn<double>("cpu");
    QTest::addColumn<quint64>("used");
    QTest::addColumn<quint64>("total");
    // The CPU share is clamped when the sample is built, while the memory share is worked out on
    // request from the two byte counts.
    QTest::addColumn<double>("storedCPU");
    QTest::addColumn<double>("memoryPercent");
    QTest::newRow("plain") << 42.5 << quint64(1) << quint64(4) << 42.5 << 25.0;
    QTest::newRow("negative CPU") << -3.0 << quint64(0) << quint64(4) << 0.0 << 0.0;
    // NaN compares false with everything, so it can slip through a plain range check, and a sample
    // holding it would not even equal itself.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << quint64(0) << quint64(0) << 0.0 << 0.0;
    // 8 of 4 bytes would be 200 percent; both shares stop at 100.
    QTest::newRow("above 100") << 250.0 << quint64(8) << quint64(4) << 100.0 << 100.0;
    // A total of 0 means no known limit, so the share is 0 instead of a division by zero.
    QTest::newRow("no limit") << 1.0 << quint64(5) << quint64(0) << 1.0 << 0.0;
}

void tst_ControlRecords::resourceSamplesClampTheirShares()
{
    QFETCH(double, cpu);
    QFETCH(quint64, used);
    QFETCH(quint64, total);
    QFETCH(double, storedCPU);
    QFETCH(double, memoryPercent);
    const ContainerResourceSample sample(cpu, used, total);
    QCOMPARE(sample.cpuPercent, storedCPU);
    QCOMPARE(sample.memoryPercent(), memoryPercent);
}

void tst_ControlRecords::recordsCompareEveryField()
{
    // Carries 128 where the command record below carries 0, and so must not count as succeeded.
    GitInterceptorEvent git{
        QUuid::createUuid(), SessionID("S"), "t", InterceptorTool::git, "commit", "Committed", "icon", false, 128,
        Timestamp(10)};
    QVERIFY(!git.succeeded());
    GitInterceptorEvent twin = git;
    QCOMPARE(twin, git);
    // Two reports with the same content but different ids are different events.
    twin.id = QUuid::createUuid();
    QVERIFY(twin != git);

    CommandInterceptorEvent command{QUuid::createUuid(),
                                    SessionID("S"),
                                    "t",
                                    "ls",
                                    "read",
                                    "Listed",
                                    "icon",
                                    false,
                                    0,
                                    std::nullopt,
                                    "",
                                    CommandInterceptorEvent::Source::tracer,
                                    Timestamp(10)};
    QVERIFY(command.succeeded());
    CommandInterceptorEvent timed = command;
    // A measured duration of 0 ms differs from no measurement, which is what the original holds.
    timed.durationMs = 0;
    QVERIFY(timed != command);

    ControlContainerInfo info{true, true, true, {{"Shared", "kelvane-control-beta", true}}, 8, 4, 1, 1, std::nullopt};
    ControlContainerInfo sampled = info;
    // An all-zero sample is still a sample, so it must differ from having none.
    sampled.usage = ContainerResourceSample(0, 0, 0);
    QVERIFY(sampled != info);
}

void tst_ControlRecords::rawValuesRoundTrip()
{
    for (InterceptorTool tool : {InterceptorTool::git, InterceptorTool::gh})
        QCOMPARE(interceptorToolFromRawValue(rawValue(tool)), std::optional(tool));
    QCOMPARE(rawValue(InterceptorTool::gh), QStringLiteral("gh"));
    // Raw values are matched by case: "Git" is not "git" and gives no tool instead of a default.
    QCOMPARE(interceptorToolFromRawValue("Git"), std::nullopt);
    using Source = CommandInterceptorEvent::Source;
    QCOMPARE(CommandInterceptorEvent::rawValue(Source::shim), QStringLiteral("shim"));
    QCOMPARE(CommandInterceptorEvent::sourceFromRawValue("tracer"), std::optional(Source::tracer));
    QCOMPARE(CommandInterceptorEvent::sourceFromRawValue("hook"), std::nullopt);
    // Sets of them, as the panel's filters keep.
    const QSet<InterceptorTool> tools{InterceptorTool::git, InterceptorTool::gh, InterceptorTool::git};
    // Three values go in and the repeated git collapses, which takes a hash that agrees with
    // equality.
    QCOMPARE(tools.size(), 2);
    const QSet<Source> sources{Source::shim, Source::tracer};
    QVERIFY(sources.contains(Source::tracer));
    using Phase = ContainerDownloadProgress::Phase;
    const QSet<Phase> phases{Phase::kernel, Phase::initfs, Phase::image, Phase::unpack};
    // Four distinct phases must stay four entries; two that compared equal would leave three.
    QCOMPARE(phases.size(), 4);
}

void tst_ControlRecords::shipStatusTextForm_data()
{
    QTest::addColumn<ShipStatus>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("queued first") << ShipStatus::queued(0) << "queued(position: 0)";
    QTest::newRow("queued") << ShipStatus::queued(12) << "queued(position: 12)";
    QTest::newRow("merging") << ShipStatus::merging() << "merging";
    // The raw string ends at the parenthesis right before the final quote, so the one before it
    // belongs to the expected text.
    QTest::newRow("merged") << ShipStatus::merged("abc123") << R"(merged(commit: "abc123"))";
    // An empty commit still prints its quotes, which keeps the form the same.
    QTest::newRow("merged, recorded only") << ShipStatus::merged("") << R"(merged(commit: ""))";
    QTest::newRow("conflicted") << ShipStatus::conflicted({"a.txt", "dir/b c"})
                                << R"(conflicted(["a.txt", "dir/b c"]))";
    QTest::newRow("conflicted, none") << ShipStatus::conflicted({}) << "conflicted([])";
    // Quotes and backslashes in the payload are escaped, so the closing quote stays recognisable:
    // "no" becomes \"no\" and one backslash becomes two.
    QTest::newRow("failed, quotes and backslash")
        << ShipStatus::failed(R"(say "no" \ now)") << R"(failed("say \"no\" \\ now"))";
    // The input holds a real line break, the expected text a backslash and an n, so a status
    // always fits on one line.
    QTest::newRow("skipped, one line") << ShipStatus::skipped("two\nlines") << R"(skipped("two\nlines"))";
}

void tst_ControlRecords::shipStatusTextForm()
{
    QFETCH(ShipStatus, status);
    QFETCH(QString, text);
    QCOMPARE(status.textForm(), text);
}

void tst_ControlRecords::snapshotComparesEveryPart()
{
    // The payload is part of a status: the same case with another reason is another status.
    QVERIFY(ShipStatus::failed("a") != ShipStatus::failed("b"));
    // The same payload under another case is another status too.
    QVERIFY(ShipStatus::failed("a") != ShipStatus::skipped("a"));
    QVERIFY(ShipStatus::queued(1) != ShipStatus::queued(2));

    const AutoshipEntry shipping{SessionID("S"), "Fix login", "main", ShipStatus::queued(0)};
    AutoshipEntry waiting = shipping;
    // No status at all must differ from queued(0), the first place in the queue.
    waiting.status.reset();
    QVERIFY(waiting != shipping);

    ControlSnapshot snapshot;
    snapshot.autoship = {shipping};
    ControlSnapshot other = snapshot;
    QCOMPARE(other, snapshot);
    // Writing through first() detaches the copied list, so the original snapshot keeps its queued
    // entry.
    other.autoship.first().status = ShipStatus::merging();
    QVERIFY(other != snapshot);
    // Starting again from the original before each change makes every inequality below rest on a
    // single part.
    other = snapshot;
    other.locks.files = {FileLock{"a.txt", {LockParticipant{SessionID("S"), "Fix login", "edit"}}, {}}};
    QVERIFY(other != snapshot);
    other = snapshot;
    // Even a default-constructed event counts, since the list now has one entry instead of none.
    other.commands = {CommandInterceptorEvent{}};
    QVERIFY(other != snapshot);
    other = snapshot;
    // The change sits two levels down, so the snapshot's comparison has to reach into the
    // container info and its optional usage.
    other.container.usage = ContainerResourceSample(1, 2, 4);
    QVERIFY(other != snapshot);
}

QTEST_MAIN(tst_ControlRecords)
#include "tst_controlrecords.moc"
