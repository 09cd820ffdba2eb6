// Renders the main window offscreen in its main states and writes one PNG each.
#include "MainWindow/MainWindowState.h"
#include "Records/ControlFolder.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Walks one window through three states in sequence: the home page with an error banner, an
// ordinary project at the smallest size, and a Control project with the add-project sheet. Each
// step changes the shared store or state and then saves a picture through this two-argument
// overload, which fixes the last argument of test::shoot.
void shoot(QQuickWindow *window, const QString &path)
{
    test::shoot(window, path, 300);
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    const Project alpha = f.addProject(QStringLiteral("alpha"), QStringLiteral("kelvane-web"),
                                       f.environment.path(QStringLiteral("repos/web")));
    // Its path lies under the Control folder, unlike that of the project above.
    const Project control = f.addProject(QStringLiteral("ctl"), QStringLiteral("orchard"),
                                         ControlFolder::path() + QStringLiteral("/orchard"));
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state);
    if (!window)
        return 1;

    f.store->setLastError(QStringLiteral("Send failed: the agent could not be started (claude: not found)"));
    shoot(window, folder + QStringLiteral("/home-dark-banner.png"));

    // The error stays in the store until it is cleared, so without this the banner could show in
    // the project picture too.
    f.store->setLastError(std::nullopt);
    test::setAppearance(f.settings, test::Appearance::light);
    f.store->setOpenProjectID(alpha.id());
    window->resize(900, 560);
    shoot(window, folder + QStringLiteral("/project-light-minimum.png"));

    test::setAppearance(f.settings, test::Appearance::dark);
    f.store->setOpenProjectID(control.id());
    // Comes last, since nothing closes the sheet again.
    state.addProject();
    shoot(window, folder + QStringLiteral("/control-dark-sheet.png"));
    return 0;
}
