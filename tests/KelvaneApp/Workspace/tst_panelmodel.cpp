#include "Coding/JSONCoding.h"
#include "Workspace/PanelModel.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

const QByteArray kA = "11111111-1111-4111-8111-111111111111";
const QByteArray kB = "22222222-2222-4222-8222-222222222222";
const QByteArray kLayoutID = "33333333-3333-4333-8333-333333333333";

QByteArray layoutJSON(const QByteArray &left = "[]", const QByteArray &bottom = "[]", const QByteArray &extra = {})
{
    return "{\"id\":\"" + kLayoutID + "\",\"name\":\"Review\",\"left\":" + left + ",\"right\":[],\"bottom\":" + bottom
           + ",\"leftWidth\":280,\"rightWidth\":280.5,\"bottomHeight\":240" + extra + "}";
}

QByteArray instance(const QByteArray &id, const QByteArray &kind)
{
    return "{\"id\":\"" + id + "\",\"kind\":\"" + kind + "\"}";
}

} // namespace

class TestPanelModel final : public QObject
{
    Q_OBJECT

private slots:
    void kindsAndSlots()
    {
        QCOMPARE(fromRawValue<PanelKind>(u"Files"), std::nullopt);
        QCOMPARE(fromRawValue<PanelKind>(u"fileExplorer"), PanelKind::fileExplorer);
        QCOMPARE(fromRawValue<PanelKind>(u"Terminal"), std::nullopt);
        QStringList titles;
        for (PanelKind kind : kAllPanelKinds)
            titles << panelKindTitle(kind) + QLatin1Char('/') + panelKindSymbol(kind);
        QCOMPARE(titles, (QStringList{"Files/folder", "Editor/square.and.pencil", "Terminal/terminal"}));
        QCOMPARE(toRawValue(kAllPanelSlots[2]), QStringLiteral("bottom"));
    }

    void layoutDecodes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("complete") << layoutJSON() << true;
        QTest::newRow("an unknown member is ignored") << layoutJSON("[]", "[]", ",\"zoom\":{\"x\":1}") << true;
        QTest::newRow("two terminals in the bottom row")
            << layoutJSON("[]", "[" + instance(kA, "terminal") + "," + instance(kB, "terminal") + "]") << true;
        QTest::newRow("integer and fractional sizes") << layoutJSON() << true;
        QByteArray noHeight = layoutJSON();
        noHeight.replace(",\"bottomHeight\":240", "");
        QTest::newRow("no bottomHeight") << noHeight << false;
        QByteArray nullName = layoutJSON();
        nullName.replace("\"Review\"", "null");
        QTest::newRow("a null name") << nullName << false;
        QByteArray stringWidth = layoutJSON();
        stringWidth.replace("280.5", "\"280.5\"");
        QTest::newRow("a size as a string") << stringWidth << false;
        QByteArray badID = layoutJSON();
        badID.replace(kLayoutID, "not-a-uuid");
        QTest::newRow("an id that is no UUID") << badID << false;
        QTest::newRow("a kind that is a title") << layoutJSON("[" + instance(kA, "Files") + "]") << false;
        QTest::newRow("an instance without a kind") << layoutJSON("[{\"id\":\"" + kA + "\"}]") << false;
        QTest::newRow("left is an object") << layoutJSON("{}") << false;
        QTest::newRow("one id in two places")
            << layoutJSON("[" + instance(kA, "editor") + "]", "[" + instance(kA, "terminal") + "]") << false;
        QTest::newRow("one id twice in one place")
            << layoutJSON("[" + instance(kA, "editor") + "," + instance(kA, "editor") + "]") << false;
        QTest::newRow("not JSON") << QByteArray("{\"id\":") << false;
    }
    void layoutDecodes()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        bool decoded = false;
        try {
            const PanelLayout layout = PanelJSON::decodeLayout(json);
            decoded = true;
            QCOMPARE(layout.rightWidth, 280.5);
            QCOMPARE(layout.name, QStringLiteral("Review"));
        } catch (const DecodingError &) {
        }
        QCOMPARE(decoded, decodes);
    }

    void oneBadLayoutFailsTheList()
    {
        const QByteArray good = layoutJSON();
        const QByteArray bad = layoutJSON("[" + instance(kA, "browser") + "]");
        QCOMPARE(PanelJSON::decodeLayouts("[" + good + "," + good + "]").size(), 2);
        QVERIFY_THROWS_EXCEPTION(DecodingError, (void)PanelJSON::decodeLayouts("[" + good + "," + bad + "," + good + "]"));
    }

    void roundTripWritesUpperCaseIDs()
    {
        PanelLayout layout{QUuid(QString::fromLatin1(kLayoutID)), QStringLiteral("Mine"),
                           {PanelInstance{QUuid(QString::fromLatin1(kA)), PanelKind::editor}}, {},
                           {PanelInstance{QUuid(QString::fromLatin1(kB)), PanelKind::terminal}}, 300.25, 160, 120};
        const QByteArray json = PanelJSON::encodeLayout(layout);
        QVERIFY(json.contains(kA.toUpper()));
        QVERIFY(!json.contains("aaaa"));
        QCOMPARE(PanelJSON::decodeLayout(json), layout);
        QCOMPARE(PanelJSON::decodeLayouts(PanelJSON::encodeLayouts({layout, PanelLayout::empty()})),
                 (QList<PanelLayout>{layout, PanelLayout::empty()}));
        // Lower-case ids are read too.
        QByteArray lower = json;
        QCOMPARE(PanelJSON::decodeLayout(lower.replace(kA.toUpper(), kA.toLower())), layout);
    }

    void nonFiniteSizesAreRefused_data()
    {
        QTest::addColumn<double>("size");
        QTest::newRow("nan") << qQNaN();
        QTest::newRow("infinity") << qInf();
        QTest::newRow("minus infinity") << -qInf();
    }
    void nonFiniteSizesAreRefused()
    {
        QFETCH(double, size);
        PanelLayout layout = PanelLayout::empty();
        layout.bottomHeight = size;
        QVERIFY_THROWS_EXCEPTION(EncodingError, (void)PanelJSON::encodeLayout(layout));
    }

    void dragCoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<bool>("hasID");
        QTest::addColumn<QString>("kind");
        QTest::newRow("kind only") << QByteArray("{\"kind\":\"terminal\"}") << true << false << "terminal";
        QTest::newRow("null instanceID") << QByteArray("{\"instanceID\":null,\"kind\":\"terminal\"}") << true << false
                                         << "terminal";
        QTest::newRow("with an id") << QByteArray("{\"instanceID\":\"" + kA + "\",\"kind\":\"editor\",\"x\":1}") << true
                                    << true << "editor";
        QTest::newRow("no kind") << QByteArray("{\"instanceID\":\"" + kA + "\"}") << false << false << "";
        QTest::newRow("a bad id") << QByteArray("{\"instanceID\":\"x\",\"kind\":\"editor\"}") << false << false << "";
        QTest::newRow("an array") << QByteArray("[]") << false << false << "";
    }
    void dragCoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(bool, hasID);
        QFETCH(QString, kind);
        try {
            const PanelDrag drag = PanelJSON::decodeDrag(json);
            QVERIFY(decodes);
            QCOMPARE(drag.instanceID.has_value(), hasID);
            QCOMPARE(toRawValue(drag.kind), kind);
        } catch (const DecodingError &) {
            QVERIFY(!decodes);
        }
    }

    void dragWithoutIDEncodesKindOnly()
    {
        QCOMPARE(PanelJSON::encodeDrag(PanelDrag{std::nullopt, PanelKind::editor}), QByteArray("{\"kind\":\"editor\"}"));
    }

    void equality()
    {
        const PanelLayout &empty = PanelLayout::empty();
        QCOMPARE(PanelLayout::empty().id, empty.id);
        QCOMPARE(empty.name, QStringLiteral("Just chat"));
        QCOMPARE(empty.leftWidth, 280.0);
        QCOMPARE(empty.bottomHeight, 240.0);
        PanelLayout wider = empty;
        wider.rightWidth = 280.5;
        QVERIFY(wider != empty);
        PanelLayout a = empty;
        a.left = {PanelInstance{QUuid::createUuid(), PanelKind::editor}};
        PanelLayout b = a;
        QCOMPARE(a, b);
        b.left[0].id = QUuid::createUuid();
        QVERIFY(a != b);
    }
};

QTEST_MAIN(TestPanelModel)
#include "tst_panelmodel.moc"
