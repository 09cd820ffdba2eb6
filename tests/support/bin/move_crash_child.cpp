// Runs one project move in a store over the database file given, and stops dead at the named
// step so that the test can kill it there, as a crash or a forced quit would.
//
//   move_crash_child <database> <project id> <new parent> <step> [<folder>]
//
// With a folder, that folder is made (with a file in it) once the copy is made, as a user's
// folder appearing at the destination meanwhile would be. Prints "step <name>" for every step reached and "stopped <name>" once it waits to be killed.

#include "AppStore/AppStore.h"
#include "AppStoreFakes.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Settings/SettingsStore.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTimer>

#include <cstdio>
#include <unistd.h>

using namespace kelvane;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 && args.size() != 6) {
        std::fprintf(stderr, "usage: move_crash_child <database> <project id> <new parent> <step> [<folder>]\n");
        return 2;
    }
    const QString stopAt = args[4];
    const QString blocker = args.size() == 6 ? args[5] : QString();
    SettingsStore settings;
    AppStore::Services services;
    services.database = std::make_shared<SQLiteMetadataStore>(args[1]);
    services.worktrees = std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")));
    services.transcriptsDir = QStringLiteral("/nonexistent");
    services.backendFactory = std::make_shared<test::FakeBackendFactory>();
    services.settings = &settings;
    services.moveStepHook = [stopAt, blocker](const QString &step) {
        std::printf("step %s\n", qPrintable(step));
        std::fflush(stdout);
        if (step == QLatin1String("copied") && !blocker.isEmpty()) {
            QDir().mkpath(blocker);
            QFile mine(blocker + QStringLiteral("/mine.txt"));
            if (mine.open(QIODevice::WriteOnly))
                mine.write("the user's\n");
        }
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
