#pragma once

// A central store over a real repository, and Control projects below the test's home.

#include "AppStoreFixture.h"
#include "Await.h"
#include "GitFixture.h"

#include <QtCore/QDir>

#include <memory>

namespace kelvane::test {

// A git fixture and its repository registered in the store as project "Repo".
struct RepoStore
{
    RepoStore()
    {
        git.makeRepository();
        project = git.project(git.repo());
        await(f.sqlite->saveProject(project));
        await(f.store->loadProjects());
    }

    [[nodiscard]] std::shared_ptr<SessionController> controller(const SessionID &id) const
    {
        return f.store->controller(id);
    }

    AppStoreFixture f;
    GitFixture git; // after the store's environment: its HOME and git configuration count
    Project project = git.project(QString());
};

// A project whose folder is made in the Control folder of the current home; not saved.
inline Project controlProject(const QString &name)
{
    const QString root = QDir::homePath() + QStringLiteral("/.kelvane/control/") + name;
    QDir().mkpath(root);
    return Project(ProjectID(QStringLiteral("CTL-") + name), name, root, GitRef("main"), std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(100),
                   std::nullopt);
}

} // namespace kelvane::test
