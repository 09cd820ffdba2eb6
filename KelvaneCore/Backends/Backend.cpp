/*
 * Holds the contract's non-trivial bodies: one fixed capability set, the narrowing of a decision
 * to what a backend can keep, the reduction of a resume to a plain run, and the default refusal of
 * paired-device answers.
 */
#include "Backend.h"

namespace kelvane {

BackendCapabilities BackendCapabilities::claudeCode()
{
    BackendCapabilities c;
    c.interactiveApprovals = true;
    c.allowAlwaysScopes = {AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern};
    c.canModifyToolInput = true;
    c.partialMessageStreaming = true;
    c.emitsThinking = true;
    c.emitsFileChangeEvents = false;
    c.nativeResume = true;
    c.followUpWhileRunning = false;
    return c;
}

Decision BackendCapabilities::clamped(const Decision &decision) const
{
    const auto *always = decision.as<Decision::AllowAlways>();
    // Single allows and denials pass through untouched; only an allow-always can be narrowed.
    if (!always || allowAlwaysScopes.contains(always->scope))
        return decision;
    if (allowAlwaysScopes.contains(AlwaysScope::session))
        return Decision::allowAlways(AlwaysScope::session);
    return Decision::allow();
}

RunSpec ResumeSpec::asRunSpec() const
{
    // sessionUsage is not carried over either, so a caller that needs it must read it from the
    // ResumeSpec.
    RunSpec run;
    run.sessionID = sessionID;
    run.worktree = worktree;
    run.prompt = prompt.value_or(AgentInput());
    run.model = model;
    run.effort = effort;
    run.autoApprove = autoApprove;
    run.approvalPolicy = ApprovalPolicy::interactive();
    run.sandbox = sandbox;
    run.container = container;
    run.allowHostExec = allowHostExec;
    run.orchestraActive = orchestraActive;
    run.appendSystemPrompt = appendSystemPrompt;
    return run;
}

QCoro::Task<bool> AgentBackend::respondAs(ApprovalID, Decision, QString)
{
    throw BackendError::unsupported(QStringLiteral("this agent takes no answers from a paired device"));
    // Never reached, but it makes the function a coroutine, so the throw surfaces where the task
    // is awaited.
    co_return false;
}

} // namespace kelvane
