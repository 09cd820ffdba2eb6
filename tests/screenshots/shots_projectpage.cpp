// Renders the project page, its settings sheet and the build and run console offscreen, light
// and dark, and writes one PNG each.
#include "MainWindow/MainWindowState.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtCore/QFile>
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

void addChat(ShellStoreFixture &f, const Project &project, const QString &id, const QString &title,
             SessionStatus status, double minutesAgo, const std::function<void(Session &)> &more = {})
{
    f.addSession(id, project.id(), {}, [&](Session &session) {
        session.title = title;
        session.status = status;
        session.updatedAt = Timestamp::now().addingSeconds(-minutesAgo * 60);
        if (more)
            more(session);
    });
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);
    qputenv("SHELL", "/bin/bash");

    ShellStoreFixture f;
    Project web = f.addProject(QStringLiteral("web"), QStringLiteral("kelvane-web"),
                               f.environment.path(QStringLiteral("repos/kelvane-web")));
    QFile makefile(web.rootPath + QStringLiteral("/Makefile"));
    if (makefile.open(QIODevice::WriteOnly))
        makefile.write("all: build\nbuild:\n\t@echo compiling main.c; echo 'main.c:12: warning: unused x' >&2; "
                       "echo; echo linked app; exit 2\ndev:\n\t./app\n");
    makefile.close();
    QFile package(web.rootPath + QStringLiteral("/package.json"));
    if (package.open(QIODevice::WriteOnly))
        package.write(R"({"scripts":{"build":"vite build","dev":"vite","test":"vitest"}})");
    package.close();

    addChat(f, web, QStringLiteral("c1"), QStringLiteral("Fix the login redirect"), SessionStatus::awaitingApproval, 3,
            [](Session &s) {
                s.branch = QStringLiteral("kelvane/fix-login-redirect");
                s.diffStat = DiffStat{3, 42, 7};
                s.summary = QStringLiteral("**Done:**\n- Traced the redirect to `authGuard`\n- Added a **failing** "
                                           "test\n**Next:**\n- Approve the edit to `router.ts`");
            });
    addChat(f, web, QStringLiteral("c2"), QStringLiteral("Add dark mode to settings"), SessionStatus::awaitingInput, 18,
            [](Session &s) {
                s.branch = QStringLiteral("kelvane/dark-mode");
                s.summary = QStringLiteral("- Which palette should the toggle use?\n- Current one is *system*");
            });
    addChat(f, web, QStringLiteral("c3"), QStringLiteral("Speed up the test suite"), SessionStatus::running, 40,
            [](Session &s) { s.diffStat = DiffStat{5, 120, 64}; });
    addChat(f, web, QStringLiteral("c4"), QStringLiteral("Bump dependencies"), SessionStatus::finished, 60 * 26,
            [](Session &s) {
                s.diffStat = DiffStat{2, 10, 10};
                s.summary = QStringLiteral("**Done:**\n- Updated 14 packages\n- All tests pass");
            });
    addChat(f, web, QStringLiteral("c5"), QStringLiteral("Write the release notes"), SessionStatus::awaitingInput,
            60 * 50, [](Session &s) { s.lastTurnDisposition = TurnDisposition::completed; });

    const Project orchard = f.addProject(QStringLiteral("ctl"), QStringLiteral("orchard"),
                                         ControlFolder::path() + QStringLiteral("/orchard"));

    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state, QSize(1200, 860));
    if (!window)
        return 1;

    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        const QString look = appearanceName(appearance);
        test::setAppearance(f.settings, appearance);
        f.store->setOpenProjectID(orchard.id());
        f.store->setOpenProjectID(web.id());
        QTest::qWait(600);
        shoot(window, folder + QStringLiteral("/project-%1.png").arg(look));

        state.projectPage()->openSettings();
        shoot(window, folder + QStringLiteral("/settings-%1.png").arg(look));
        (void)f.settings.setBool(SettingsKeys::kServiceEnabled, true);
        state.projectSettings()->setSandboxEnabled(true);
        shoot(window, folder + QStringLiteral("/settings-sandbox-%1.png").arg(look));
        // Shorter windows: the cards scroll, Cancel and Save stay in sight below them.
        for (const QSize size : {QSize(1200, 760), QSize(900, 560)}) {
            window->resize(size);
            shoot(window, folder + QStringLiteral("/settings-sandbox-%1x%2-%3.png").arg(size.width()).arg(size.height()).arg(look));
        }
        window->resize(QSize(1200, 860));
        state.projectSettings()->cancel();
        (void)f.settings.setBool(SettingsKeys::kServiceEnabled, false);

        BuildRunControlsModel *controls = state.projectPage()->buildRun();
        controls->open(controls->commands().first().id()); // make all
        QTest::qWaitFor([&] { return controls->console() && !controls->console()->running(); }, 20000);
        shoot(window, folder + QStringLiteral("/console-%1.png").arg(look));
        controls->closeConsole();

        f.store->setOpenProjectID(orchard.id());
        shoot(window, folder + QStringLiteral("/control-project-%1.png").arg(look));
        state.projectPage()->openSettings();
        shoot(window, folder + QStringLiteral("/control-settings-%1.png").arg(look));
        state.projectSettings()->cancel();
    }
    // While its repository is moved, the page starts no chat and opens no settings.
    f.store->setOpenProjectID(web.id());
    if (!f.holdMove(web.id()))
        return 1;
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        shoot(window, folder + QStringLiteral("/project-moving-%1.png").arg(appearanceName(appearance)));
    }
    if (!f.endHeldMove(web.id()))
        return 1;
    return 0;
}
