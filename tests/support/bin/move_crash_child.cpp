// Runs one project move in a store over the database file given, and stops dead at the named
// step so that the test can kill it there, as a crash or a forced quit would.
//
//   move_crash_child <database> <project id> <new parent> <step>
//
// Prints "step <name>" for every step reached and "stopped <name>" once it waits to be killed.

#include "AppStore/AppStore.h"
#include "AppStoreFakes.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Settings/SettingsStore.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>
#include <unistd.h>

using namespace kelvane;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: move_crash_child <database> <project id> <new parent> <step>\n");
        return 2;
    }
    const QString stopAt = args[4];
    SettingsStore settings;
    AppStore::Services services;
    services.database = std::make_shared<SQLiteMetadataStore>(args[1]);
    services.worktrees = std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")));
    services.transcriptsDir = QStringLiteral("/nonexistent");
    services.backendFactory = std::make_shared<test::FakeBackendFactory>();
    services.settings = &settings;
    services.moveStepHook = [stopAt](const QString &step) {
        std::printf("step %s\n", qPrintable(step));
        std::fflush(stdout);
        if (step != stopAt)
            return;
        std::printf("stopped %s\n", qPrintable(step));
        std::fflush(stdout);
        for (;;)
            ::pause();
    };
    AppStore store(std::move(services));
    QTimer::singleShot(0, &app, [&] {
        [](AppStore &store, ProjectID id, QString parent) -> QCoro::Task<void> {
            auto projects = store.loadProjects();
            co_await projects;
            auto chats = store.loadSessions();
            co_await chats;
            auto moving = store.moveProject(id, parent);
            co_await moving;
            std::printf("done %s\n", qPrintable(store.lastError().value_or(QString())));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }(store, ProjectID(args[2]), args[3]);
    });
    return app.exec();
}
