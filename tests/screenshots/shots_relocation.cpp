// Renders the move repository sheet and the convert-to-Control sheet offscreen, light and dark.
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    const Project project = f.addProject(QStringLiteral("web"), QStringLiteral("Widget Studio"),
                                         f.environment.path(QStringLiteral("Library/Mobile Documents/widget-studio")));
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state);
    if (!window)
        return 1;
    window->resize(1000, 680);

    // The settings sheet itself, the container service off: "Enable Kelvane Control…" is disabled.
    for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        state.projectSettings()->open(project);
        test::shoot(window, folder + QStringLiteral("/projectsettings-%1-service-off.png").arg(test::appearanceName(appearance)),
                    400);
        state.projectSettings()->cancel();
        QTest::qWait(300);
    }

    test::setAppearance(f.settings, test::Appearance::light);
    state.projectSettings()->open(project);
    state.projectSettings()->requestMove();
    test::shoot(window, folder + QStringLiteral("/move-light-empty.png"), 400);
    state.projectSettings()->moveSheet()->setDestParent(QStringLiteral("~/Developer/clients/widget-corp/"));
    test::shoot(window, folder + QStringLiteral("/move-light-typed.png"), 300);
    test::setAppearance(f.settings, test::Appearance::dark);
    test::shoot(window, folder + QStringLiteral("/move-dark-typed.png"), 300);
    state.projectSettings()->cancel();

    state.requestConvert(project.id().rawValue());
    test::shoot(window, folder + QStringLiteral("/convert-dark-service-off.png"), 400);
    std::ignore = f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    test::shoot(window, folder + QStringLiteral("/convert-dark-keep.png"), 300);
    state.closeConvert();
    test::setAppearance(f.settings, test::Appearance::light);
    state.requestConvert(project.id().rawValue());
    state.convertSheet()->setKeepOriginal(false);
    test::shoot(window, folder + QStringLiteral("/convert-light-move-in.png"), 300);
    return 0;
}
