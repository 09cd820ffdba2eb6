/*
 * Drives the model the way a view does: setRoles names the keys, setValues fills the rows, and
 * data() is asked with the number that roleNames() gives for a name. One test reads a single row
 * through different roles. The other sets a second list of equal length and watches the signals,
 * expecting a narrow dataChanged instead of a reset, which would make a view rebuild its
 * delegates.
 */
#include "TranscriptView/VariantListModel.h"

#include <QtTest/QtTest>

using namespace kelvane;

// A row's list for a Repeater: values read whole or, for maps, by key; a change of one value
// is announced for that place with every role it may have changed.
class TestVariantListModel final : public QObject
{
    Q_OBJECT

private slots:
    void readByKey_data();
    void readByKey();
    void aChangedValueIsAnnouncedInPlace();
};

void TestVariantListModel::readByKey_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("role");
    QTest::addColumn<QVariant>("expected");
    const QVariantMap line{{"icon", "doc"}, {"html", "<b>Read</b> a"}, {"text", "Read a"}};
    QTest::newRow("a key of a map") << QVariant(line) << QByteArray("html") << QVariant("<b>Read</b> a");
    // A missing key gives an invalid QVariant, as does a value that is no map.
    QTest::newRow("a key the map lacks") << QVariant(QVariantMap{{"icon", "doc"}}) << QByteArray("text") << QVariant();
    QTest::newRow("a value that is no map") << QVariant("plain") << QByteArray("text") << QVariant();
    QTest::newRow("the whole value") << QVariant(line) << QByteArray("modelData") << QVariant(line);
}

void TestVariantListModel::readByKey()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, role);
    QFETCH(QVariant, expected);
    VariantListModel model;
    model.setRoles({"icon", "html", "text"});
    model.setValues({value});
    // The default of -1 tells an unknown role name from a real role number.
    const int r = model.roleNames().key(role, -1);
    QVERIFY(r != -1);
    QCOMPARE(model.data(model.index(0), r), expected);
}

void TestVariantListModel::aChangedValueIsAnnouncedInPlace()
{
    VariantListModel model;
    model.setRoles({"icon", "html", "text"});
    const QVariantMap first{{"icon", "doc"}, {"html", "Reading a"}, {"text", "Reading a"}};
    const QVariantMap second{{"icon", "terminal"}, {"html", "Running b"}, {"text", "Running b"}};
    model.setValues({first, second});
    // The spies start after the first setValues, so filling the empty model is not counted.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QVariantMap read = first;
    // Changes two of the three keys of row 0 and leaves row 1 equal, so exactly one announcement
    // is due.
    read["html"] = read["text"] = "Read a";
    model.setValues({read, second});
    QCOMPARE(reset.count(), 0);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 0);
    // The third argument of dataChanged is the list of changed roles. It must include modelData,
    // because the whole value changed along with its keys.
    const auto roles = changed.at(0).at(2).value<QList<int>>();
    const QHash<int, QByteArray> names = model.roleNames();
    for (const char *name : {"modelData", "html", "text"})
        QVERIFY2(roles.contains(names.key(name)), name);
    QCOMPARE(model.data(model.index(0), names.key("text")), QVariant("Read a"));
}

QTEST_GUILESS_MAIN(TestVariantListModel)
#include "tst_variantlistmodel.moc"
