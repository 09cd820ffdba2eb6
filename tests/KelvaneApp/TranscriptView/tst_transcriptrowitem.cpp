#include "QmlWarnings.h"
#include "TranscriptView/TranscriptRowItem.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtTest/QtTest>

#include <memory>

using namespace kelvane;
using namespace kelvane::test;

// A transcript row's base: which view it loads and with what room, and the facts its views
// read, which keep their object (and so their bindings) while the row keeps its keys.
class TestTranscriptRowItem final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void kindAndPad_data();
    void kindAndPad();
    void factsFollowTheRow_data();
    void factsFollowTheRow();
    void bindingsSeeEveryChange();
    void namedAfterItsId();
    void standsInTheMiddleOfItsParent();
    void replyBlocksFollowAReply_data();
    void replyBlocksFollowAReply();
};

void TestTranscriptRowItem::kindAndPad_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qreal>("pad");
    QTest::newRow("no row") << QVariantMap() << "nothing" << 0.0;
    QTest::newRow("nothing, even padded") << QVariantMap{{"kind", "nothing"}, {"padded", true}} << "nothing" << 0.0;
    QTest::newRow("a user bubble, padded or not") << QVariantMap{{"kind", "userBubble"}} << "userBubble" << 12.0;
    QTest::newRow("a padded reply") << QVariantMap{{"kind", "markdown"}, {"padded", true}} << "markdown" << 8.0;
    QTest::newRow("an unpadded line") << QVariantMap{{"kind", "eventLine"}, {"padded", false}} << "eventLine" << 0.0;
}

void TestTranscriptRowItem::kindAndPad()
{
    QFETCH(QVariantMap, row);
    QFETCH(QString, kind);
    QFETCH(qreal, pad);
    TranscriptRowItem item;
    item.setRow({{"kind", "toolGroup"}, {"padded", true}});
    item.setRow(row);
    QCOMPARE(item.rowKind(), kind);
    QCOMPARE(item.pad(), pad);
}

void TestTranscriptRowItem::factsFollowTheRow_data()
{
    QTest::addColumn<QVariantMap>("next");
    QTest::addColumn<bool>("sameObject");
    const QVariantMap first{{"kind", "toolGroup"}, {"callCountText", "2 calls"}, {"running", true}};
    QTest::newRow("a value changes") << QVariantMap{{"kind", "toolGroup"}, {"callCountText", "3 calls"}, {"running", true}}
                                     << true;
    QTest::newRow("the same row again") << first << true;
    QTest::newRow("a key comes") << QVariantMap{{"kind", "toolGroup"}, {"callCountText", "2 calls"}, {"running", true},
                                                {"lockIcon", "lock.fill"}}
                                 << false;
    QTest::newRow("a key goes") << QVariantMap{{"kind", "toolGroup"}, {"callCountText", "2 calls"}} << false;
    QTest::newRow("a key is swapped") << QVariantMap{{"kind", "toolGroup"}, {"callCountText", "2 calls"}, {"expanded", true}}
                                      << false;
}

void TestTranscriptRowItem::factsFollowTheRow()
{
    QFETCH(QVariantMap, next);
    QFETCH(bool, sameObject);
    TranscriptRowItem item;
    item.setRow({{"kind", "toolGroup"}, {"callCountText", "2 calls"}, {"running", true}});
    QPointer<QObject> before = item.facts();
    QSignalSpy replaced(&item, &TranscriptRowItem::factsChanged);
    item.setRow(next);
    QCOMPARE(item.facts() == before, sameObject);
    QCOMPARE(replaced.count(), sameObject ? 0 : 1);
    auto *facts = qobject_cast<QQmlPropertyMap *>(item.facts());
    QVERIFY(facts);
    QStringList keys = facts->keys();
    keys.sort();
    QStringList expected = next.keys();
    expected.sort();
    QCOMPARE(keys, expected);
    for (auto it = next.cbegin(); it != next.cend(); ++it)
        QCOMPARE(facts->value(it.key()), it.value());
    // The replaced object goes once the event that replaced it is done.
    QTRY_VERIFY(sameObject || before.isNull());
}

// Through QML, as the views read them: a changed value and a key that came both reach a binding.
void TestTranscriptRowItem::bindingsSeeEveryChange()
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
import Kelvane
TranscriptRowItem {
    readonly property string shown: facts.callCountText + (facts.lockIcon ? " " + facts.lockIcon : "")
}
)",
                      QUrl(QStringLiteral("qrc:/row-item-test.qml")));
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    auto *item = qobject_cast<TranscriptRowItem *>(object.get());
    QVERIFY(item);
    item->setRow({{"kind", "toolGroup"}, {"callCountText", "2 calls"}});
    QCOMPARE(object->property("shown").toString(), QStringLiteral("2 calls"));
    item->setRow({{"kind", "toolGroup"}, {"callCountText", "3 calls"}});
    QCOMPARE(object->property("shown").toString(), QStringLiteral("3 calls"));
    item->setRow({{"kind", "toolGroup"}, {"callCountText", "3 calls"}, {"lockIcon", "lock.fill"}});
    QCOMPARE(object->property("shown").toString(), QStringLiteral("3 calls lock.fill"));
}

// Tests and the window's own lookups find a row by its id.
void TestTranscriptRowItem::namedAfterItsId()
{
    TranscriptRowItem item;
    item.setItemId(QStringLiteral("assist-a1"));
    QCOMPARE(item.objectName(), QStringLiteral("transcriptRow-assist-a1"));
    item.setItemId(QStringLiteral("tool-r1"));
    QCOMPARE(item.objectName(), QStringLiteral("transcriptRow-tool-r1"));
}

// The chat's column is narrower than its list: a row keeps to the middle as either changes.
void TestTranscriptRowItem::standsInTheMiddleOfItsParent()
{
    QQuickItem list;
    list.setWidth(1000);
    TranscriptRowItem row;
    row.setWidth(900);
    QCOMPARE(row.x(), 0.0);
    row.setParentItem(&list);
    QCOMPARE(row.x(), 50.0);
    list.setWidth(700);
    QCOMPARE(row.x(), -100.0);
    row.setWidth(600);
    QCOMPARE(row.x(), 50.0);
    // Another parent: the first one's width no longer counts.
    QQuickItem other;
    other.setWidth(800);
    row.setParentItem(&other);
    QCOMPARE(row.x(), 100.0);
    list.setWidth(2000);
    QCOMPARE(row.x(), 100.0);
    row.setParentItem(nullptr);
}

// The reply's blocks hold the streamed text while the row is a reply, whichever of its kind and
// its text arrives first, and nothing once it is of another kind.
void TestTranscriptRowItem::replyBlocksFollowAReply_data()
{
    QTest::addColumn<QStringList>("steps"); // "kind:<view>" or "text:<text>", in order
    QTest::addColumn<int>("blocks"); // -1: no blocks made
    QTest::newRow("the kind first") << QStringList{"kind:markdown", "text:# Title\n\nA line"} << 1;
    QTest::newRow("the text first") << QStringList{"text:A line\n\n```\ncode\n```", "kind:markdown"} << 2;
    QTest::newRow("a text growing") << QStringList{"kind:markdown", "text:A line", "text:A line\n\n```\nx\n```"}
                                    << 2;
    QTest::newRow("never a reply") << QStringList{"kind:thinking", "text:A thought"} << -1;
    QTest::newRow("a reply turning into another kind") << QStringList{"kind:markdown", "text:A line", "kind:eventLine"}
                                                      << 0;
    QTest::newRow("back to a reply") << QStringList{"kind:markdown", "text:A line", "kind:eventLine", "kind:markdown"}
                                     << 1;
}

void TestTranscriptRowItem::replyBlocksFollowAReply()
{
    QFETCH(QStringList, steps);
    QFETCH(int, blocks);
    TranscriptRowItem item;
    for (const QString &step : steps) {
        const QString value = step.mid(step.indexOf(QLatin1Char(':')) + 1);
        if (step.startsWith(QLatin1String("kind:")))
            item.setRow({{"kind", value}});
        else
            item.setText(value);
    }
    if (blocks < 0) {
        QVERIFY(!item.replyBlocks());
        return;
    }
    QVERIFY(item.replyBlocks());
    QCOMPARE(item.replyBlocks()->count(), blocks);
    QCOMPARE(item.replyBlocks()->markdown(), item.rowKind() == QLatin1String("markdown") ? item.text() : QString());
}

QTEST_MAIN(TestTranscriptRowItem)
#include "tst_transcriptrowitem.moc"
