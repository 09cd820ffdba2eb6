// Clones a URL with a GitHub token through the real cloner, and waits there so that the test
// can kill it mid-clone, as a crash or a forced quit would.
//
//   clone_crash_child <url> <destination>
//
// Prints "cloning" once git has been started.

#include "Credentials/GitHubHostCredentials.h"
#include "Projects/ProjectCloner.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

using namespace kelvane;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: clone_crash_child <url> <destination>\n");
        return 2;
    }
    auto credentials = std::make_shared<ProvisionedGitHubCredentials>([]() -> QCoro::Task<GitHubCredentialConfig> {
        GitHubCredentialConfig config;
        config.mode = GitHubAuthMode::token;
        config.token = QStringLiteral("ghp_secret");
        co_return config;
    });
    const ProjectCloner cloner(GitRunner(QStringLiteral("git")), credentials);
    QTimer::singleShot(0, &app, [&] {
        [](const ProjectCloner &cloner, QString url, QString destination) -> QCoro::Task<void> {
            auto cloning = cloner.clone(url, destination);
            std::printf("cloning\n");
            std::fflush(stdout);
            try {
                co_await cloning;
                std::printf("done\n");
            } catch (...) {
                std::printf("failed\n");
            }
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }(cloner, args[1], args[2]);
    });
    return app.exec();
}
