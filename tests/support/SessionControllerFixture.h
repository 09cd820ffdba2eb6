#pragma once

// A session controller over a gated backend, a fake metadata store and a real transcript file
// in a temporary home, with a clock that ticks one second per reading.

#include "Records/Project.h"
#include "Session/SessionController.h"
#include "SessionFakes.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"
#include "Transcript/Transcript.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane::test {

// Every event of a subscription, and whether it has ended.
struct Subscription
{
    QList<AgentEvent> events;
    bool ended = false;
};

// Reads the stream to its end into the shared record.
QCoro::Task<void> readInto(AgentEventStream stream, std::shared_ptr<Subscription> into);

class SessionControllerFixture final
{
public:
    struct Options
    {
        bool conversational = true;
        bool withStore = true;
        // A project at <home>/<projectRoot> of the fixture's own home (made when missing);
        // ".kelvane/control/..." lies in the Control folder.
        std::optional<QString> projectRoot;
        std::optional<ProjectSandbox> sandbox;
        std::optional<ProjectTovrix> tovrix;
        // Adjusts the record before the controller is made; sees the fixture's home and project.
        std::function<void(Session &, const SessionControllerFixture &)> session;
        bool historyIsComplete = true;
        std::shared_ptr<AgentBackend> backend; // instead of the gated one
        BackendID backendID = BackendID::claudeCode; // the record's backend
        std::optional<SessionID> sessionID;          // the record's id, instead of chatID()
        // Adjusts the parts last, just before the controller is made.
        std::function<void(SessionController::Parts &, const SessionControllerFixture &)> parts;
    };

    SessionControllerFixture()
        : SessionControllerFixture(Options{})
    {
    }
    explicit SessionControllerFixture(Options options);
    ~SessionControllerFixture();

    [[nodiscard]] static SessionID chatID() { return SessionID(QStringLiteral("CHAT")); }
    // The chat's question whether to run "make", made at createdAt.
    [[nodiscard]] static ApprovalRequest approvalRequest(const QString &id, Timestamp createdAt = Timestamp(900));

    [[nodiscard]] QString transcriptPath() const { return env.path(QStringLiteral("sessions/CHAT/transcript.jsonl")); }
    // The events in the transcript file as a reader sees them.
    [[nodiscard]] QList<AgentEvent> fileEvents() const;
    [[nodiscard]] Subscription &subscribe();
    // Runs the event loop until the condition holds (false after the limit).
    [[nodiscard]] bool waitFor(const std::function<bool()> &condition, int milliseconds = 5000) const;
    // Until the run task has finished, finishRun() included.
    [[nodiscard]] bool waitForRunEnd(int milliseconds = 5000);
    [[nodiscard]] Timestamp lastTick() const { return Timestamp(m_clock); }

    TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<GatedBackend> backend = std::make_shared<GatedBackend>();
    std::shared_ptr<FakeMetadataStore> store = std::make_shared<FakeMetadataStore>();
    std::shared_ptr<TranscriptWriter> writer;
    std::optional<Project> project;
    std::shared_ptr<SessionController> controller;

private:
    double m_clock = 1000;
    std::vector<std::shared_ptr<Subscription>> m_subscriptions;
};

} // namespace kelvane::test
