// Renders the sidebar offscreen with chats in their different states and writes PNGs.
#include "MainWindow/MainWindowState.h"
#include "Records/ControlFolder.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "SidebarStoreData.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

void shoot(QQuickWindow *window, const QString &path)
{
    test::shoot(window, path, 400);
}

// Drags a chat row to the left by a hand's move, so its trailing actions stand revealed.
void revealTrailing(QQuickWindow *window, const QString &row)
{
    QQuickItem *item = itemNamed(window->contentItem(), row);
    if (!item)
        return;
    const QPoint from = centreOf(item);
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 12; ++i)
        QTest::mouseMove(window, from - QPoint(10 * i, 0));
    QTest::mouseRelease(window, Qt::LeftButton, {}, from - QPoint(120, 0));
    QObject *swipe = item->property("swipe").value<QObject *>();
    (void)QTest::qWaitFor([swipe] { return swipe->property("complete").toBool(); }, 3000);
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    const Project web = f.addProject("web", "kelvane-web", f.environment.path("repos/web"));
    const Project control = f.addProject("ctl", "orchard", ControlFolder::path() + "/orchard");
    f.addProject("api", "Api", f.environment.path("repos/api"));
    // A second project of the web's name: each shows where it lies.
    f.addProject("web2", "kelvane-web", f.environment.path("elsewhere/kelvane-web"));
    const Timestamp now = Timestamp::now();
    addSidebarChat(f, "c1", web.id(), [&](Session &s) {
        s.title = "Fix the login redirect";
        s.favorite = true;
        s.diffStat = DiffStat{3, 12, 3};
        s.lastTurnDisposition = TurnDisposition::awaitingInput;
    });
    addSidebarChat(f, "c2", web.id(), [&](Session &s) {
        s.title = "<b>Refactor</b> the settings page";
        s.lastTurnDisposition = TurnDisposition::completed;
        s.unseenCompletion = true;
        s.autoMode = true;
        s.lastUserMessageAt = now.addingSeconds(-60);
    });
    addSidebarChat(f, "c3", web.id(), [&](Session &s) {
        s.title = "\u05E9\u05DC\u05D5\u05DD \u2014 right-to-left title";
        s.status = SessionStatus::finished;
        s.lastEventWasAutoship = true;
        s.autoMode = true;
        s.lastUserMessageAt = now.addingSeconds(-120);
    });
    addSidebarChat(f, "c4", web.id(), [&](Session &s) {
        s.title = "Autoship that failed";
        s.status = SessionStatus::error;
        s.autoShipFailed = true;
        s.lastUserMessageAt = now.addingSeconds(-180);
    });
    addSidebarChat(f, "c5", control.id(), [&](Session &s) {
        s.title = "Orchestrated migration with a very long title that must be cut off";
        s.effort = "orchestra";
        s.lastTurnDisposition = TurnDisposition::completed;
    });
    addSidebarChat(f, "c6", control.id(), [&](Session &s) {
        s.title = "Archived spike";
        s.archived = true;
    });

    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state, QSize(1000, 900));
    if (!window)
        return 1;

    f.store->setOpenSessionID(SessionID("c2"));
    state.sidebar()->toggleArchive("ctl");
    shoot(window, folder + QStringLiteral("/sidebar-dark.png"));
    revealTrailing(window, QStringLiteral("chatRow-c4"));
    shoot(window, folder + QStringLiteral("/sidebar-dark-swiped.png"));
    test::setAppearance(f.settings, test::Appearance::light);
    shoot(window, folder + QStringLiteral("/sidebar-light-swiped.png"));
    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(itemNamed(window->contentItem(), "chatRow-c4")));

    state.sidebar()->toggleCollapsed("web");
    state.sidebar()->selectMode(SidebarMode::control);
    shoot(window, folder + QStringLiteral("/sidebar-light-control.png"));
    return 0;
}
