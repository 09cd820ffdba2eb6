/*
 * Checks how a permission decision is turned into the outcome JSON sent back to the agent. Each
 * data row holds a decision, the options offered and the outcome expected; outcome() parses both
 * texts and compares values. Together the rows fix the search order: exact kinds first, then a
 * kind prefix, and a cancelled outcome when nothing usable is found.
 */
#include "Backends/Grok/GrokACPDecisionMapping.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// The order matters: allow_always stands before allow_once, so a mapping that took the first
// allowing option would answer "aa" and fail the rows that expect "a1".
const QByteArray kStandard = R"([{"optionId":"r1","kind":"reject_once"},{"optionId":"aa","kind":"allow_always"},)"
                             R"({"optionId":"a1","kind":"allow_once"},{"optionId":"ra","kind":"reject_always"}])";

} // namespace

class TestGrokACPDecisionMapping final : public QObject
{
    Q_OBJECT

private slots:
    void outcome_data();
    void outcome();
};

void TestGrokACPDecisionMapping::outcome_data()
{
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<QByteArray>("options");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray selectA1 = R"({"optionId":"a1","outcome":"selected"})";
    const QByteArray cancelled = R"({"outcome":"cancelled"})";

    QTest::newRow("allow picks allow_once over an earlier allow_always") << Decision::allow() << kStandard << selectA1;
    QTest::newRow("allow with edited input is the same")
        << Decision::allow(JSONValue::parse(R"({"command":"ls"})")) << kStandard << selectA1;
    QTest::newRow("allow-always is told the one-time allow") << Decision::allowAlways(AlwaysScope::toolName)
                                                             << kStandard << selectA1;
    QTest::newRow("deny picks reject_once") << Decision::deny(QStringLiteral("no")) << kStandard
                                            << QByteArray(R"({"optionId":"r1","outcome":"selected"})");
    QTest::newRow("cancelRun is always cancelled") << Decision::cancelRun() << kStandard << cancelled;
    // The id 5 is not a string, so allow_once counts as unusable as a whole. The second
    // allow_once, "a2", is not tried, and the search moves on to "aa".
    QTest::newRow("first allow_once without a string id goes on to allow_always")
        << Decision::allow()
        << QByteArray(R"([{"optionId":5,"kind":"allow_once"},{"optionId":"a2","kind":"allow_once"},)"
                      R"({"optionId":"aa","kind":"allow_always"}])")
        << QByteArray(R"({"optionId":"aa","outcome":"selected"})");
    // Neither exact allow kind is offered, so the prefix decides: allow_for_today matches and "x"
    // is selected.
    QTest::newRow("family prefix") << Decision::allow()
                                   << QByteArray(R"([{"optionId":"r","kind":"reject_once"},{"optionId":"x","kind":"allow_for_today"}])")
                                   << QByteArray(R"({"optionId":"x","outcome":"selected"})");
    QTest::newRow("family: the first match only, even without an id")
        << Decision::deny()
        << QByteArray(R"([{"kind":"reject_later"},{"optionId":"y","kind":"reject_maybe"}])") << cancelled;
    QTest::newRow("only a reject option: allow is cancelled")
        << Decision::allow() << QByteArray(R"([{"optionId":"r","kind":"reject_once"}])") << cancelled;
    QTest::newRow("no options") << Decision::deny() << QByteArray("[]") << cancelled;
    QTest::newRow("options that are not objects or have no kind")
        << Decision::allow() << QByteArray(R"([1,"allow_once",{"optionId":"z"},{"optionId":"k","kind":7}])") << cancelled;
}

void TestGrokACPDecisionMapping::outcome()
{
    QFETCH(Decision, decision);
    QFETCH(QByteArray, options);
    QFETCH(QByteArray, expected);
    // The array is dereferenced unchecked, so the options text of a row must parse to a JSON
    // array.
    QCOMPARE(GrokACPDecisionMapping::permissionOutcome(decision, *JSONValue::parse(options).arrayValue()),
             JSONValue::parse(expected));
}

QTEST_GUILESS_MAIN(TestGrokACPDecisionMapping)
#include "tst_grokacpdecisionmapping.moc"
