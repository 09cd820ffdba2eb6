// The transcript list's pruner: the empty texts in a list's delegates stop watching the
// viewport, in delegates made while the list streams and in texts made later inside a delegate,
// while texts with text are left to Qt and still draw what they are given.

#include "Chat/ViewportObserverPruner.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Rows of three texts: one always empty, one with its row's text, one empty until `filled`;
// and a part, with an empty text, that a row makes only once `opened` (the row grows).
constexpr const char kScene[] = R"(
import QtQuick
import Kelvane
Window {
    width: 300; height: 200; visible: true
    property alias list: list
    property bool filled: false
    property bool opened: false
    ListView {
        id: list
        objectName: "list"
        anchors.fill: parent
        model: ListModel { id: rows }
        delegate: Column {
            required property string label
            Text { objectName: "empty"; text: "" }
            Text { objectName: "labelled"; text: label }
            Text { objectName: "later"; text: filled ? "filled " + label : "" }
            Loader {
                active: opened
                sourceComponent: Item {
                    width: 100; height: 30
                    Text { objectName: "opened"; text: "" }
                }
            }
        }
        ViewportObserverPruner { objectName: "pruner"; root: list.contentItem }
        function add(n) { for (let i = 0; i < n; ++i) rows.append({ label: "row " + rows.count }) }
    }
}
)";

QList<QQuickItem *> observing(QQuickItem *root)
{
    QList<QQuickItem *> found;
    const std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->flags().testFlag(QQuickItem::ItemObservesViewport))
            found << item;
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(root);
    return found;
}

QStringList names(const QList<QQuickItem *> &items)
{
    QStringList out;
    for (const QQuickItem *item : items)
        out << item->objectName();
    return out;
}

// The scene, shown, with its list; or, when it does not load, no list.
struct Scene
{
    explicit Scene(const QByteArray &qml = kScene)
    {
        window = createWindow(engine, qml, QUrl::fromLocalFile(dir.filePath(QStringLiteral("scene.qml"))), {});
        if (window) {
            list = window->property("list").value<QQuickItem *>();
            pruner = window->findChild<ViewportObserverPruner *>(QStringLiteral("pruner"));
        }
    }
    void add(int rows) { QMetaObject::invokeMethod(list, "add", Q_ARG(QVariant, rows)); }

    QQmlEngine engine;
    QTemporaryDir dir;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem *list = nullptr;
    ViewportObserverPruner *pruner = nullptr;
};

} // namespace

class TestViewportObserverPruner final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void emptyTextsStopWatching_data()
    {
        QTest::addColumn<int>("atStart");
        QTest::addColumn<int>("streamed");
        QTest::newRow("rows made with the list") << 5 << 0;
        QTest::newRow("rows streamed in one by one") << 0 << 6;
        QTest::newRow("both") << 3 << 4;
    }

    void emptyTextsStopWatching()
    {
        QFETCH(int, atStart);
        QFETCH(int, streamed);
        Scene scene;
        QVERIFY(scene.list && scene.pruner);
        // Only the delegates' own pruning can let go within the test's time.
        scene.pruner->setSweepDelay(std::chrono::hours(1));
        QQuickItem *list = scene.list;
        scene.add(atStart);
        for (int i = 0; i < streamed; ++i) {
            scene.add(1);
            QTest::qWait(5);
        }
        const int rows = atStart + streamed;
        QTRY_COMPARE(itemsNamed(list, QStringLiteral("empty")).size(), rows);
        // New delegates are let go of at once, not at the later sweep.
        QTRY_COMPARE(names(observing(list)), QStringList());
        QVERIFY(scene.pruner->sweepPending());

        // A text given its text later draws it.
        scene.window->setProperty("filled", true);
        QTRY_VERIFY(itemsNamed(list, QStringLiteral("later")).first()->implicitWidth() > 0);
        for (QQuickItem *labelled : itemsNamed(list, QStringLiteral("labelled")))
            QVERIFY(labelled->implicitWidth() > 0);
    }

    void textsMadeLaterInARowStopWatching()
    {
        Scene scene;
        QVERIFY(scene.list && scene.pruner);
        QQuickItem *list = scene.list;
        scene.add(3);
        QTRY_COMPARE(names(observing(list)), QStringList());
        // The sweep the new rows scheduled has run, so that the next one comes from the rows growing.
        QTRY_VERIFY_WITH_TIMEOUT(!scene.pruner->sweepPending(), ViewportObserverPruner::kSweepDelayMs * 10);

        scene.window->setProperty("opened", true);
        QTRY_COMPARE(itemsNamed(list, QStringLiteral("opened")).size(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(names(observing(list)), QStringList(), ViewportObserverPruner::kSweepDelayMs * 10);
    }

    void aListWithoutThePrunerKeepsTheWatch()
    {
        // What the pruner is for: Qt itself leaves an empty text watching.
        QByteArray withoutPruner(kScene);
        withoutPruner.replace("ViewportObserverPruner { objectName: \"pruner\"; root: list.contentItem }", "");
        Scene scene(withoutPruner);
        QVERIFY(scene.list);
        QQuickItem *list = scene.list;
        scene.add(2);
        QTRY_COMPARE(itemsNamed(list, QStringLiteral("empty")).size(), 2);
        QTest::qWait(50);
        QVERIFY(names(observing(list)).contains(QStringLiteral("empty")));
        QCOMPARE(ViewportObserverPruner::prune(list), 4); // "empty" and "later" of each row
        QCOMPARE(names(observing(list)), QStringList());
    }
};

QTEST_MAIN(TestViewportObserverPruner)
#include "tst_viewportobserverpruner.moc"
