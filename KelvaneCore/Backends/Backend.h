#pragma once

// The one contract behind which every agent command-line tool sits, and the values that cross
// it: what a backend can do, how a run is described, and the sandbox container it may run in.

#include "Async/AsyncChannel.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Process/BackendError.h"
#include "Sandbox/ContainerSpec.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <QCoro/QCoroTask>

#include <optional>
#include <variant>

namespace kelvane {

// The agent tool's own sandbox modes, coded as their raw strings.
enum class SandboxMode { readOnly, workspaceWrite, fullAccess };

template<>
struct EnumTraits<SandboxMode>
{
    static constexpr std::pair<SandboxMode, const char *> values[] = {
        {SandboxMode::readOnly, "read-only"},
        {SandboxMode::workspaceWrite, "workspace-write"},
        {SandboxMode::fullAccess, "danger-full-access"},
    };
};

inline size_t qHash(SandboxMode m, size_t seed = 0) { return ::qHash(static_cast<int>(m), seed); }

struct BackendCapabilities final
{
    bool interactiveApprovals = false;
    QSet<AlwaysScope> allowAlwaysScopes;
    bool canModifyToolInput = false;
    bool partialMessageStreaming = false;
    bool emitsThinking = false;
    // Only declares the events; the Claude decoder infers file changes all the same.
    bool emitsFileChangeEvents = false;
    bool nativeResume = false;
    QList<SandboxMode> sandboxModes;
    bool followUpWhileRunning = false;

    // What the Claude Code backend supports.
    [[nodiscard]] static BackendCapabilities claudeCode();
    // The decision as far as these capabilities keep it: an allow-always of a scope they lack
    // narrows to the session scope (the same tool with identical input), else to a single allow.
    [[nodiscard]] Decision clamped(const Decision &decision) const;

    friend bool operator==(const BackendCapabilities &, const BackendCapabilities &) = default;
};

// How tool calls that need permission are decided: asked through the approval path, or by a
// rule set given in advance (declared for backends that take one; nothing evaluates it here).
class ApprovalPolicy final
{
public:
    struct FixedRule final
    {
        enum class Effect { allow, deny };

        QString toolName;
        std::optional<QString> pattern;
        Effect effect = Effect::deny;

        friend bool operator==(const FixedRule &, const FixedRule &) = default;
    };

    [[nodiscard]] static ApprovalPolicy fixed(QList<FixedRule> rules) { return ApprovalPolicy(Fixed{std::move(rules)}); }
    [[nodiscard]] static ApprovalPolicy interactive() { return ApprovalPolicy(Interactive{}); }

    [[nodiscard]] bool isInteractive() const { return std::holds_alternative<Interactive>(m_value); }
    // The rules of a fixed policy; null for interactive.
    [[nodiscard]] const QList<FixedRule> *fixedRules() const
    {
        const auto *fixed = std::get_if<Fixed>(&m_value);
        return fixed ? &fixed->rules : nullptr;
    }

    friend bool operator==(const ApprovalPolicy &, const ApprovalPolicy &) = default;

private:
    struct Fixed
    {
        QList<FixedRule> rules;
        friend bool operator==(const Fixed &, const Fixed &) = default;
    };
    struct Interactive
    {
        friend bool operator==(const Interactive &, const Interactive &) = default;
    };

    explicit ApprovalPolicy(std::variant<Fixed, Interactive> value) : m_value(std::move(value)) {}

    std::variant<Fixed, Interactive> m_value;
};

inline size_t qHash(ApprovalPolicy::FixedRule::Effect e, size_t seed = 0)
{
    return ::qHash(static_cast<int>(e), seed);
}

// One fresh run of a chat.
struct RunSpec final
{
    SessionID sessionID;
    QString worktree; // the agent's working directory
    AgentInput prompt;
    std::optional<QString> model;  // absent: the tool's default
    std::optional<QString> effort; // already resolved (never a Zezariruv word)
    bool autoApprove = false;
    ApprovalPolicy approvalPolicy = ApprovalPolicy::interactive();
    std::optional<SandboxMode> sandbox;     // absent: the tool's default
    std::optional<ContainerSpec> container; // absent: run directly on this machine
    bool allowHostExec = false;
    bool orchestraActive = false;
    std::optional<QUrl> mcpConfigPath;
    std::optional<QString> appendSystemPrompt;
    QMap<QString, QString> extraEnv;
    QStringList extraArgs;

    friend bool operator==(const RunSpec &, const RunSpec &) = default;
};

// A run that continues the tool's own earlier session.
struct ResumeSpec final
{
    SessionID sessionID;
    QString backendSessionID; // as reported in sessionStarted
    QString worktree;
    std::optional<AgentInput> prompt; // absent: continue without new input
    std::optional<QString> model;
    std::optional<QString> effort;
    bool autoApprove = false;
    bool fork = false; // branch a new session off the old one
    // The chat's own sandbox mode; absent: the one its session was started with, where the
    // backend knows it.
    std::optional<SandboxMode> sandbox;
    std::optional<ContainerSpec> container;
    bool allowHostExec = false;
    bool orchestraActive = false;
    std::optional<QString> appendSystemPrompt;
    // The usage of the session's earlier turns as the chat recorded it, added up; absent when
    // it holds none. A tool that reports running totals per session has its turn's share
    // taken from it.
    std::optional<Usage> sessionUsage;

    // The run this resume amounts to: interactive approvals, the given sandbox mode, no configuration
    // file, no extra environment or arguments, and an input without parts when there is no
    // prompt. The resume-only fields (backendSessionID, fork) stay with the caller.
    [[nodiscard]] RunSpec asRunSpec() const;

    friend bool operator==(const ResumeSpec &, const ResumeSpec &) = default;
};

// The events of one run. It ends after the run's runFinished, or with an error (no runFinished)
// when the run could not start or broke; dropping the receiver cancels the run.
using AgentEventStream = AsyncChannel<AgentEvent>::Receiver;

// One backend object per chat, driven by the chat's session controller on the event loop. The
// asynchronous operations interleave with the run only at their waits.
class AgentBackend
{
public:
    virtual ~AgentBackend() = default;
    AgentBackend(const AgentBackend &) = delete;
    AgentBackend &operator=(const AgentBackend &) = delete;

    // Which backend this is; the same as the implementation's static kID.
    [[nodiscard]] virtual BackendID id() const = 0;
    [[nodiscard]] virtual BackendCapabilities capabilities() const = 0;

    // Both return at once; the run starts in a task of its own and buffers its events.
    [[nodiscard]] virtual AgentEventStream start(const RunSpec &spec) = 0;
    [[nodiscard]] virtual AgentEventStream resume(const ResumeSpec &spec) = 0;

    // Further input for the current run. Throws BackendError: notRunning without an agent
    // process, unsupported when the backend takes no follow-up input.
    virtual QCoro::Task<void> send(AgentInput input) = 0;
    // Answers a pending approval as "mac-ui". Throws BackendError::protocolViolation("No
    // outstanding approval <id>") for an id never requested; a repeated answer changes nothing.
    virtual QCoro::Task<void> respond(ApprovalID id, Decision decision) = 0;
    // The same answer given on a paired device, recorded as decided by its id. False when the
    // approval was answered meanwhile (here or on another device): this answer then changes
    // nothing. Throws like respond(); a backend without interactive approvals refuses it.
    virtual QCoro::Task<bool> respondAs(ApprovalID id, Decision decision, QString decidedBy);
    // Marks the run interrupted and signals the agent; the stream ends as usual. Never throws.
    virtual QCoro::Task<void> interrupt() = 0;
    // Denies what is outstanding, stops the agent and releases what the runs registered.
    // Never throws.
    virtual QCoro::Task<void> shutdown() = 0;

protected:
    AgentBackend() = default;
};

// Base of an implementation: gives it the static kID and the matching id().
template<BackendID ID>
class AgentBackendOf : public AgentBackend
{
public:
    static constexpr BackendID kID = ID;
    [[nodiscard]] BackendID id() const final { return kID; }
};

} // namespace kelvane
