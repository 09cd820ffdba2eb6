// Renders the add-project sheet offscreen in its modes, light and dark, one PNG each.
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
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state);
    if (!window)
        return 1;
    window->resize(1000, 680);
    AddProjectSheetModel *sheet = state.addProjectSheet();

    // Only a path typed: the name defaults to the folder's; nothing typed: Add is disabled.
    for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        state.addProject();
        const QString look = test::appearanceName(appearance);
        test::shoot(window, folder + QStringLiteral("/addproject-%1-empty.png").arg(look), 400);
        sheet->setPath(QStringLiteral("/home/ana/src/kelvane-web"));
        test::shoot(window, folder + QStringLiteral("/addproject-%1-path-only.png").arg(look), 300);
        sheet->cancel();
        QTest::qWait(300);
    }

    test::setAppearance(f.settings, test::Appearance::light);
    state.addProject();
    sheet->setPath(QStringLiteral("/home/ana/src/kelvane-web"));
    sheet->setName(QStringLiteral("kelvane-web"));
    test::shoot(window, folder + QStringLiteral("/addproject-light-local.png"), 400);

    test::setAppearance(f.settings, test::Appearance::dark);
    sheet->reset();
    sheet->setGitURL(QStringLiteral("https://github.com/team/Widget_Tools.git"));
    // The folder the field holds until another is typed.
    test::shoot(window, folder + QStringLiteral("/addproject-dark-clone-default.png"), 300);
    sheet->setPath(QString());
    test::shoot(window, folder + QStringLiteral("/addproject-dark-clone-service-off.png"), 300);

    std::ignore = f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    sheet->setKelvaneControl(true);
    test::shoot(window, folder + QStringLiteral("/addproject-dark-control.png"), 300);

    test::setAppearance(f.settings, test::Appearance::light);
    sheet->setCloning(true);
    test::shoot(window, folder + QStringLiteral("/addproject-light-cloning.png"), 300);
    sheet->setCloning(false);
    sheet->cancel();
    QTest::qWait(300);

    // A clone that fails: plain words, git's own under them.
    for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        state.addProject();
        sheet->setGitURL(QStringLiteral("/home/ana/src/missing/widget-tools.git"));
        sheet->setPath(f.environment.path(QStringLiteral("src/widget-tools")));
        sheet->submit();
        QTest::qWaitFor([&] { return !sheet->gitURLError().isEmpty() && !sheet->cloning(); }, 30'000);
        test::shoot(window, folder + QStringLiteral("/addproject-%1-clone-failed.png").arg(test::appearanceName(appearance)), 300);
        sheet->cancel();
        QTest::qWait(300);
    }

    // A refused add: the sheet stays, the reason under the path, everything typed kept.
    for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        state.addProject();
        sheet->setPath(QStringLiteral("/home/ana/src/no-such-folder"));
        sheet->setName(QStringLiteral("Widget tools"));
        sheet->submit();
        QTest::qWaitFor([&] { return !sheet->pathError().isEmpty(); }, 10'000);
        test::shoot(window, folder + QStringLiteral("/addproject-%1-refused.png").arg(test::appearanceName(appearance)), 300);
        sheet->cancel();
        QTest::qWait(300);
    }
    return 0;
}
