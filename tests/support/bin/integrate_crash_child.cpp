// Squashes a chat's branch into main where the repository has it checked out, through the git
// given (a script that stops at a chosen command, see SlowGit.h), so that the test can kill this
// process there as a crash would. Prints "done" when the integration ends.
//
//   integrate_crash_child <repository> <chat worktree> <chat branch> <git>

#include "Worktrees/WorktreeManager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

using namespace kelvane;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: integrate_crash_child <repository> <chat worktree> <chat branch> <git>\n");
        return 2;
    }
    GitWorktreeManager manager{GitRunner(args[4])};
    const Project project(ProjectID(QStringLiteral("P1")), QStringLiteral("Repo"), args[1], GitRef("main"),
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                          std::nullopt, Timestamp(100), std::nullopt);
    const Worktree worktree{SessionID(QStringLiteral("S1")), args[2], args[3], QString(), Timestamp(100)};
    QTimer::singleShot(0, &app, [&] {
        [](GitWorktreeManager &manager, Project project, Worktree worktree) -> QCoro::Task<void> {
            try {
                auto integrating = manager.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash,
                                                     std::nullopt, {}, {}, {});
                (void)co_await integrating;
                std::printf("done\n");
            } catch (const std::exception &error) {
                std::printf("failed %s\n", error.what());
            }
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }(manager, project, worktree);
    });
    return app.exec();
}
