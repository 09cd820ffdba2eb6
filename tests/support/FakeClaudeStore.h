#pragma once

// A real store over an in-memory database and a git repository, whose chats run `claude` from
// PATH: the fake agent, playing the given scenario steps. The applications' own backend factory
// makes the backends, so approvals go through the real approval server on loopback.

#include "App/AppBackendFactory.h"
#include "AppStore/AppStore.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Settings/SettingsStore.h"
#include "Worktrees/WorktreeManager.h"

#include "BackendFakes.h"
#include "ChatRuns.h"
#include "GitFixture.h"
#include "TestEnvironment.h"

#include <memory>

namespace kelvane::test {

struct FakeClaudeStore
{
    GitFixture git;
    FakeExecutables bin;
    SettingsStore settings;
    std::unique_ptr<FakeClaudeScenario> scenario;
    std::unique_ptr<AppStore> store;

    explicit FakeClaudeStore(const QStringList &steps, RemoteAccessServices sync = {})
    {
        git.makeRepository();
        bin.addLink(QStringLiteral("claude"), helperPath(QStringLiteral("fake_claude")));
        scenario = std::make_unique<FakeClaudeScenario>(git.env().root(), steps);
        git.env().setVariable("FAKE_CLAUDE_SCENARIO", scenario->path().toUtf8());

        AppStore::Services services;
        services.database = std::make_shared<SQLiteMetadataStore>();
        services.worktrees = std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")));
        services.transcriptsDir = git.path(QStringLiteral("sessions"));
        services.backendFactory =
            std::make_shared<AppBackendFactory>(AppBackendFactory::Shared{nullptr, nullptr, nullptr, &settings});
        services.settings = &settings;
        services.sync = std::move(sync);
        store = std::make_unique<AppStore>(std::move(services));
    }

    // A run still finishing would resume after the settings it reads are gone, in a later
    // test's event loop.
    ~FakeClaudeStore()
    {
        if (!store)
            return;
        endChatRuns(*store);
        store.reset();
    }
    FakeClaudeStore(const FakeClaudeStore &) = delete;
    FakeClaudeStore &operator=(const FakeClaudeStore &) = delete;
};

} // namespace kelvane::test
