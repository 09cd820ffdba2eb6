// Renders the chat toolbar's "Git" menu over a tovrix chat and the project settings sheet's tovrix
// card, offscreen, light and dark, and writes PNGs.
#include "Chat/ChatScreenModel.h"
#include "MainWindow/MainWindowState.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "RunEvents.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The screen is a required property, so the window can only be created when main passes one in
// with the initial properties.
constexpr auto kToolbar = R"(
import QtQuick
import QtQuick.Layouts
import Kelvane

Window {
    id: win
    required property ChatScreenModel screen
    width: 520
    height: 440
    visible: true
    color: Theme.background
    ChatToolbarActions {
        x: 12
        y: 8
        screen: win.screen
    }
}
)";

} // namespace

// Two parts share one store: the Git menu in a small window of its own, then the settings sheet in
// the main window.
int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    (void)f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    // Not const, because the tovrix settings are added after the fixture has made the project. It
    // has to be saved again and the projects reloaded, or the store would keep the version without
    // them.
    Project control = f.addProject("ctl", "orchard", ControlFolder::path() + "/orchard");
    ProjectTovrix tovrix;
    tovrix.enabled = true;
    tovrix.prelandHook = QStringLiteral("make lint");
    control.tovrix = tovrix;
    await(f.database->saveProject(control));
    await(f.store->loadProjects());
    // Both chats have the trunk path as their worktree. It is read from control inside the
    // callback, after the tovrix settings are in place.
    f.addSession("c1", control.id(), {turnEnded(182000, 4300), runEnded(754000)}, [&](Session &s) {
        s.title = QStringLiteral("Tidy the importer");
        s.worktreePath = control.resolvedTrunkPath();
        s.lastTurnDisposition = TurnDisposition::completed;
    });
    // Another chat of the project, set working below: the menu's trunk item is disabled.
    f.addSession("c2", control.id(), {turnEnded(182000, 4300), runEnded(754000)}, [&](Session &s) {
        s.title = QStringLiteral("Speed up the suite");
        s.worktreePath = control.resolvedTrunkPath();
    });

    Theme theme(f.settings);
    {
        // Declared before the engine and the window, so it is destroyed last, once no QML refers
        // to it.
        ChatScreenModel screen(*f.store);
        QQmlEngine engine;
        const std::unique_ptr<QQuickWindow> shown = createWindow(
            engine, kToolbar, QUrl(QStringLiteral("qrc:/shots.qml")), {{QStringLiteral("screen"), QVariant::fromValue(&screen)}});
        if (!shown)
            return 1;
        QQuickWindow *window = shown.get();
        // Sending acts on the open chat, so c2 is opened and loaded first, set going, and only
        // then c1 is opened for the pictures. Each load is awaited before the next step relies on
        // it.
        f.store->setOpenSessionID(SessionID(QStringLiteral("c2")));
        await(f.store->waitForOpenLoad());
        (void)await(f.store->sendToOpenSession(QStringLiteral("go on"), {}));
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(f.store->waitForOpenLoad());
        for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
            test::setAppearance(f.settings, appearance);
            if (auto *button = window->findChild<QQuickItem *>(QStringLiteral("gitMenuButton")))
                clickCentre(window, button);
            test::shoot(window, folder + QStringLiteral("/gitmenu-%1.png").arg(test::appearanceName(appearance)), 500);
            // Closed, with time for events to run, so that the dark pass clicks the button with
            // the menu shut.
            if (QObject *menu = window->findChild<QObject *>(QStringLiteral("gitMenu")))
                QMetaObject::invokeMethod(menu, "close");
            QTest::qWait(200);
        }
    }

    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state);
    if (!window)
        return 1;
    window->resize(1000, 1300);
    for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        // The sheet is given the store's copy of the project. The dereference relies on the
        // project having been loaded above.
        state.projectSettings()->open(*f.store->project(control.id()));
        test::shoot(window, folder + QStringLiteral("/trunkcard-%1.png").arg(test::appearanceName(appearance)), 500);
        // Cancelled after its shot, so the dark pass opens the sheet anew from the store's
        // unchanged project.
        state.projectSettings()->cancel();
        QTest::qWait(300);
    }
    return 0;
}
