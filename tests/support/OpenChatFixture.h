#pragma once

// A real store in a temporary home whose chats run on gated backends, with helpers to start a
// chat, open it and stream events into it as its agent would.

#include "AppStore/AppStore.h"
#include "AppStoreFakes.h"
#include "Await.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Records/ControlFolder.h"
#include "SessionFakes.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtTest/QTest>

#include <functional>
#include <memory>

namespace kelvane::test {

struct OpenChatFixture
{
    TestEnvironment environment;
    SettingsStore settings;
    std::shared_ptr<FakeBackendFactory> factory = std::make_shared<FakeBackendFactory>();
    std::shared_ptr<SQLiteMetadataStore> database = std::make_shared<SQLiteMetadataStore>();
    std::unique_ptr<AppStore> store;
    Project project;

    enum class Place { home, controlFolder };

    // The project lies in the home or in the managed Control folder (under the test's home).
    explicit OpenChatFixture(Place place = Place::home)
        : project(ProjectID(QStringLiteral("P")), QStringLiteral("Repo"),
                  place == Place::home ? environment.path(QStringLiteral("repo"))
                                       : ControlFolder::path() + QStringLiteral("/orchard"),
                  GitRef("main"),
                  std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                  std::nullopt, Timestamp(100), std::nullopt)
    {
        QDir().mkpath(project.rootPath);
        AppStore::Services services;
        services.database = database;
        services.transcriptsDir = environment.path(QStringLiteral("sessions"));
        services.backendFactory = factory;
        services.settings = &settings;
        store = std::make_unique<AppStore>(std::move(services));
        await(database->saveProject(project));
        await(store->loadProjects());
    }

    // A chat whose first message started a run that is still going; not opened.
    SessionID startChat(const QString &title, const QString &prompt = QStringLiteral("go"))
    {
        return await(store->createSession(
            {project, title, prompt, std::nullopt, std::nullopt, std::nullopt, false}));
    }

    // Opens the chat and waits until its record and transcript are shown.
    void open(const SessionID &id)
    {
        store->setOpenSessionID(id);
        await(store->waitForOpenLoad());
    }

    [[nodiscard]] std::shared_ptr<GatedBackend> backend(const SessionID &id) const { return factory->backends.value(id); }

    // Until the condition holds, at most five seconds.
    [[nodiscard]] static bool waitFor(const std::function<bool()> &condition, int milliseconds = 5000)
    {
        return QTest::qWaitFor(condition, milliseconds);
    }

    // Ends the chat's run: the turn completes and the agent waits for the user.
    void finishTurn(const SessionID &id)
    {
        backend(id)->release(AgentEvent::Kind::turnCompleted({QStringLiteral("end_turn"), std::nullopt}));
        RunFinished finished;
        finished.outcome = RunFinished::Outcome::completed;
        backend(id)->release(AgentEvent::Kind::runFinished(finished));
        backend(id)->end();
    }

    ~OpenChatFixture()
    {
        for (const SessionID &id : factory->made) {
            if (const std::shared_ptr<SessionController> controller = store->controller(id))
                await(controller->shutdown());
        }
    }
};

} // namespace kelvane::test
