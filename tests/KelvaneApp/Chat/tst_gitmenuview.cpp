// The chat toolbar's "Git" menu in the main window, offscreen: under the window's palette an
// item that cannot be used is drawn apart from one that can, and a closed menu leaves its items
// alone while the open chat's turns start and end.

#include "Chat/GitMenuModel.h"

#include "Await.h"
#include "OpenChatFixture.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellWindow.h"

#include <QtQuick/QQuickItem>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The window with one chat open whose worktree has no branch, and its Git button once it can be
// pressed (null when the window did not load).
QQuickItem *openChatWithWorktree(ShellWindow &w)
{
    const Project p = w.fixture.addProject(QStringLiteral("web"), QStringLiteral("web"),
                                           w.fixture.environment.path(QStringLiteral("repos/web")));
    w.fixture.addSession(QStringLiteral("c1"), p.id(), {}, [](Session &s) {
        s.title = QStringLiteral("Fix the parser");
        s.worktreePath = QStringLiteral("/tmp/web-fix");
    });
    if (!w.load())
        return nullptr;
    w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
    await(w.fixture.store->waitForOpenLoad());
    QQuickItem *button = nullptr;
    (void)QTest::qWaitFor([&] {
        return (button = w.window->findChild<QQuickItem *>(QStringLiteral("gitMenuButton"))) && button->isEnabled();
    }, 5000);
    return button && button->isEnabled() ? button : nullptr;
}

} // namespace

class TestGitMenuView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void itemsReadAsTheirState_data()
    {
        QTest::addColumn<int>("appearance");
        QTest::newRow("light") << int(Appearance::light);
        QTest::newRow("dark") << int(Appearance::dark);
    }
    void itemsReadAsTheirState()
    {
        QFETCH(int, appearance);
        ShellWindow w;
        setAppearance(w.fixture.settings, Appearance(appearance));
        // A worktree without a branch: the path items can be used, the branch item cannot.
        QQuickItem *button = openChatWithWorktree(w);
        QVERIFY(button);
        // The menu is made when its button first opens it.
        clickCentre(w.window, button);
        QObject *menu = nullptr;
        QTRY_VERIFY((menu = w.window->findChild<QObject *>(QStringLiteral("gitMenu"))) && menu->property("opened").toBool());

        const auto textColour = [&](const char *name) {
            QQuickItem *entry = w.window->findChild<QQuickItem *>(QString::fromLatin1(name));
            QObject *content = entry ? entry->property("contentItem").value<QObject *>() : nullptr;
            return content ? content->property("color").value<QColor>() : QColor();
        };
        QQuickItem *branch = w.window->findChild<QQuickItem *>(QStringLiteral("copyBranchItem"));
        QQuickItem *path = w.window->findChild<QQuickItem *>(QStringLiteral("copyPathItem"));
        QVERIFY(branch && path);
        QVERIFY(!branch->isEnabled());
        QVERIFY(path->isEnabled());
        QCOMPARE(textColour("copyBranchItem"), w.theme.secondaryText());
        QCOMPARE(textColour("copyPathItem"), w.theme.primaryText());
    }

    // The Git button's tooltip comes on hover and goes when the button opens its menu, and does
    // not come back over the menu while the pointer rests on the button; the tip of a menu entry
    // shows beside the menu, not over the entries above it.
    void tooltipsStayOffTheOpenMenu()
    {
        ShellWindow w;
        QQuickItem *button = openChatWithWorktree(w);
        QVERIFY(button);
        QTRY_VERIFY(!layoutPending(button));
        auto *tip = w.window->findChild<QObject *>(QStringLiteral("gitMenuButtonTip"));
        QVERIFY(tip);
        const QPoint centre = centreOf(button);
        QTest::mouseMove(w.window, centre + QPoint(1, 0));
        QTest::mouseMove(w.window, centre);
        QTRY_VERIFY(tip->property("opened").toBool());

        QTest::mouseClick(w.window, Qt::LeftButton, {}, centre);
        QObject *menu = nullptr;
        QTRY_VERIFY((menu = w.window->findChild<QObject *>(QStringLiteral("gitMenu"))) && menu->property("opened").toBool());
        QTRY_VERIFY(!tip->property("visible").toBool());
        // The pointer moves on the button; longer than the tooltip's delay nothing comes.
        QTest::mouseMove(w.window, centre + QPoint(2, 1));
        QTest::mouseMove(w.window, centre);
        QTest::qWait(tip->property("delay").toInt() + 300);
        QVERIFY(!tip->property("visible").toBool());

        auto *menuItem = menu->property("contentItem").value<QQuickItem *>();
        QVERIFY(menuItem);
        const auto sceneRectOf = [](const QQuickItem *item) {
            return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        };
        QQuickItem *release = w.window->findChild<QQuickItem *>(QStringLiteral("releaseLocksItem"));
        QVERIFY(release && release->isVisible());
        QTest::mouseMove(w.window, centreOf(release));
        auto *hint = w.window->findChild<QObject *>(QStringLiteral("releaseLocksHint"));
        QVERIFY(hint);
        QTRY_VERIFY(hint->property("opened").toBool());
        auto *hintItem = hint->property("contentItem").value<QQuickItem *>();
        QVERIFY(hintItem);
        const QRectF menuRect = sceneRectOf(menuItem->parentItem() ? menuItem->parentItem() : menuItem);
        const QRectF hintRect = sceneRectOf(hintItem);
        QVERIFY2(!hintRect.intersects(menuRect),
                 qPrintable(QStringLiteral("the tip %1..%2 across, the menu %3..%4")
                                .arg(hintRect.left()).arg(hintRect.right()).arg(menuRect.left()).arg(menuRect.right())));
    }

    // The integrate items can be used only between turns. Closed, the menu's items are not
    // touched when a turn ends (each change restyles an item); opened, they show the state at
    // once and follow the next turn's start.
    void integrateItemsFollowTurnsOnlyWhileOpen_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QByteArray>("property");
        QTest::newRow("this chat") << QStringLiteral("integrateChatItem") << QByteArray("integrateChatEnabled");
        QTest::newRow("trunk") << QStringLiteral("integrateTrunkItem") << QByteArray("integrateTrunkEnabled");
    }
    void integrateItemsFollowTurnsOnlyWhileOpen()
    {
        QFETCH(QString, item);
        QFETCH(QByteArray, property);
        OpenChatFixture f;
        Theme theme{f.settings};
        MainWindowState state{*f.store, std::make_shared<QtDeadlineTimers>(), &theme};
        QQmlApplicationEngine engine;
        const SessionID chat = f.startChat(QStringLiteral("Tidy the parser"));
        f.open(chat);
        QQuickWindow *window = loadMainWindow(engine, state);
        QVERIFY(window);
        GitMenuModel *model = nullptr;
        QObject *menu = nullptr;
        QQuickItem *entry = nullptr;
        QQuickItem *button = nullptr;
        QTRY_VERIFY((model = window->findChild<GitMenuModel *>(QStringLiteral("gitMenuModel")))
                    && (button = window->findChild<QQuickItem *>(QStringLiteral("gitMenuButton"))) && button->isEnabled());
        QTRY_VERIFY(!model->property(property).toBool()); // at work
        // Made when first opened, the menu stays: closed again, it is the menu that must keep still.
        clickCentre(window, button);
        QTRY_VERIFY((menu = window->findChild<QObject *>(QStringLiteral("gitMenu"))) && menu->property("opened").toBool());
        QVERIFY(QMetaObject::invokeMethod(menu, "close"));
        QTRY_VERIFY(!menu->property("visible").toBool());
        QVERIFY((entry = window->findChild<QQuickItem *>(item)));

        QSignalSpy restyled(entry, &QQuickItem::enabledChanged);
        f.finishTurn(chat);
        QTRY_VERIFY(model->property(property).toBool());
        QCOMPARE(restyled.count(), 0);

        QVERIFY(QMetaObject::invokeMethod(menu, "open"));
        QVERIFY(entry->isEnabled());
        QTRY_VERIFY(menu->property("opened").toBool());
        (void)await(f.store->sendToOpenSession(QStringLiteral("go on"), {}));
        QTRY_VERIFY(!model->property(property).toBool());
        QVERIFY(!entry->isEnabled());
    }
};

QTEST_MAIN(TestGitMenuView)
#include "tst_gitmenuview.moc"
