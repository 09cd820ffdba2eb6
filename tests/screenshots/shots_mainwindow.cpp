// Renders the main window offscreen in its main states and writes one PNG each.
#include "MainWindow/MainWindowState.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtTest/QTest>

#include <cstdio>

using namespace kelvane;
using namespace kelvane::test;

namespace {

void shoot(QQuickWindow *window, const QString &path)
{
    test::shoot(window, path, 300);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");

    ShellStoreFixture f;
    const Project alpha = f.addProject(QStringLiteral("alpha"), QStringLiteral("kelvane-web"),
                                       f.environment.path(QStringLiteral("repos/web")));
    const Project control = f.addProject(QStringLiteral("ctl"), QStringLiteral("orchard"),
                                         ControlFolder::path() + QStringLiteral("/orchard"));
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("windowState"), QVariant::fromValue(&state)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!QTest::qWaitForWindowExposed(window))
        return 1;

    f.store->setLastError(QStringLiteral("Send failed: the agent could not be started (claude: not found)"));
    shoot(window, folder + QStringLiteral("/home-dark-banner.png"));

    f.store->setLastError(std::nullopt);
    (void)f.settings.setString(SettingsKeys::kAppearance, QStringLiteral("light"));
    f.store->setOpenProjectID(alpha.id());
    window->resize(900, 560);
    shoot(window, folder + QStringLiteral("/project-light-minimum.png"));

    (void)f.settings.setString(SettingsKeys::kAppearance, QStringLiteral("dark"));
    f.store->setOpenProjectID(control.id());
    state.addProject();
    shoot(window, folder + QStringLiteral("/control-dark-sheet.png"));
    return 0;
}
