/*
 * Folds a chat's events into one record per approval id and answers from it what a tool row or a
 * request line shows. Requests create records and answers fill them in, so events must be appended
 * in order, a request before its answer. The indexes by tool call and by sequence number hold
 * approval ids, not records, so an answer is written once and seen through both. Comparing two
 * folds gives the rows to redraw, and the text functions turn a state or an answer into words,
 * icon and colour role.
 */
#include "ToolApprovals.h"

#include "Approvals/ApprovalCoordinator.h"

namespace kelvane {

QString rawValue(ToolApprovalState state)
{
    switch (state) {
    case ToolApprovalState::waiting: return QStringLiteral("waiting");
    case ToolApprovalState::allowed: return QStringLiteral("allowed");
    case ToolApprovalState::denied: return QStringLiteral("denied");
    case ToolApprovalState::automatic: return QStringLiteral("automatic");
    }
    return QStringLiteral("waiting");
}

namespace {

bool allows(const Decision &decision)
{
    // Any decision other than these two reads as denied, CancelRun included; a new allowing kind
    // has to be added here.
    return decision.is<Decision::Allow>() || decision.is<Decision::AllowAlways>();
}

} // namespace

// Derived from the resolution on each call rather than stored, so it cannot fall out of step with
// the answer.
ToolApprovalState ToolApproval::state() const
{
    if (!resolution)
        return ToolApprovalState::waiting;
    if (!allows(resolution->decision))
        return ToolApprovalState::denied;
    // Who decided matters only after the decision is known to allow: a rule that refuses gives
    // denied, not automatic.
    return resolution->decidedBy == ApprovalCoordinator::kDecidedByRule ? ToolApprovalState::automatic
                                                                       : ToolApprovalState::allowed;
}

void ToolApprovals::append(const AgentEvent &event)
{
    using Case = AgentEvent::Kind::Case;
    const AgentEvent::Kind &kind = event.kind();
    if (kind.is(Case::approvalRequested)) {
        const ApprovalRequest *request = kind.as<ApprovalRequest>();
        const QString id = request->id.rawValue();
        // Returning before any index is touched keeps an answer already stored and leaves the
        // call's latest approval where it was.
        if (m_byID.contains(id))
            return;
        m_byID.insert(id, ToolApproval{request->id, event.seq(), request->toolCallID, std::nullopt});
        m_bySeq.insert(event.seq(), id);
        // The newer request replaces the older one here. If a call asks with A and then B, its row
        // shows B, while A can still be found by its sequence number.
        if (request->toolCallID)
            m_latestByCall.insert(*request->toolCallID, id);
    } else if (kind.is(Case::approvalResolved)) {
        const ApprovalResolved *resolved = kind.as<ApprovalResolved>();
        // The first answer stands; a later one for the same id is dropped.
        const auto found = m_byID.find(resolved->id.rawValue());
        // An answer without its request (a remembered rule's) has no row to tell.
        if (found != m_byID.end() && !found->resolution)
            found->resolution = *resolved;
    }
}

// The pointer leads into m_byID, so use it before the next append, which may move the records. The
// same holds for forRequestSeq.
const ToolApproval *ToolApprovals::forCall(const QString &toolCallID) const
{
    const auto id = m_latestByCall.constFind(toolCallID);
    if (id == m_latestByCall.cend())
        return nullptr;
    const auto found = m_byID.constFind(*id);
    return found == m_byID.cend() ? nullptr : &*found;
}

const ToolApproval *ToolApprovals::forRequestSeq(quint64 seq) const
{
    const auto id = m_bySeq.constFind(seq);
    if (id == m_bySeq.cend())
        return nullptr;
    const auto found = m_byID.constFind(*id);
    return found == m_byID.cend() ? nullptr : &*found;
}

// Records are matched by approval id. With A waiting before, and A allowed plus B waiting after,
// both are noted. A call's latest approval needs no check of its own, because append moves it only
// together with a new record.
ToolApprovals::Changes ToolApprovals::changes(const ToolApprovals &before, const ToolApprovals &after)
{
    Changes changes;
    const auto note = [&](const ToolApproval &approval) {
        changes.requestSeqs.insert(approval.requestSeq);
        if (approval.toolCallID)
            changes.toolCalls.insert(*approval.toolCallID);
    };
    for (auto it = after.m_byID.cbegin(); it != after.m_byID.cend(); ++it) {
        const auto old = before.m_byID.constFind(it.key());
        if (old == before.m_byID.cend() || *old != *it)
            note(*it);
    }
    // The loop above walks only the later records, so those that disappeared are collected here;
    // their rows have a mark to lose.
    for (auto it = before.m_byID.cbegin(); it != before.m_byID.cend(); ++it) {
        if (!after.m_byID.contains(it.key()))
            note(*it);
    }
    return changes;
}

namespace ToolApprovalText {

QString stateWord(ToolApprovalState state)
{
    switch (state) {
    case ToolApprovalState::waiting: return QStringLiteral("Waiting for approval");
    case ToolApprovalState::allowed: return QStringLiteral("Allowed");
    case ToolApprovalState::denied: return QStringLiteral("Denied");
    case ToolApprovalState::automatic: return QStringLiteral("Approved automatically");
    }
    return {};
}

QString stateIcon(ToolApprovalState state)
{
    switch (state) {
    case ToolApprovalState::waiting: return QStringLiteral("pause.circle.fill");
    case ToolApprovalState::allowed: return QStringLiteral("checkmark.circle.fill");
    case ToolApprovalState::denied: return QStringLiteral("octagon");
    case ToolApprovalState::automatic: return QStringLiteral("checkmark.seal");
    }
    return {};
}

QString stateColor(ToolApprovalState state)
{
    switch (state) {
    case ToolApprovalState::waiting: return QStringLiteral("attention");
    case ToolApprovalState::denied: return QStringLiteral("danger");
    case ToolApprovalState::allowed:
    case ToolApprovalState::automatic: return QStringLiteral("secondary");
    }
    return QStringLiteral("secondary");
}

// An absent name means the application itself decided; resolutionText relies on that to choose its
// "automatically" wording.
std::optional<QString> deciderName(const QString &decidedBy, const QHash<QString, QString> &deviceNames)
{
    if (decidedBy == ApprovalCoordinator::kDecidedByUser)
        return QStringLiteral("you");
    if (decidedBy == ApprovalCoordinator::kDecidedByRule || decidedBy == ApprovalCoordinator::kDecidedBySystem)
        return std::nullopt;
    // Whatever else is stored names a device; one no longer paired is not named by its id.
    return deviceNames.value(decidedBy, QStringLiteral("a paired device"));
}

QString resolutionText(const ApprovalResolved &resolution, const QHash<QString, QString> &deviceNames)
{
    const std::optional<QString> who = deciderName(resolution.decidedBy, deviceNames);
    const Decision &decision = resolution.decision;
    if (!who) {
        if (allows(decision))
            return QStringLiteral("Approved automatically");
        const Decision::Deny *deny = decision.as<Decision::Deny>();
        // The reason is shown only if something is left after trimming, so a blank one does not
        // leave a dangling colon. A refusal that is no Deny has no reason to read and gets the
        // plain wording.
        if (deny && deny->reason && !deny->reason->trimmed().isEmpty())
            return QStringLiteral("Denied automatically: ") + deny->reason->trimmed();
        return QStringLiteral("Denied automatically");
    }
    if (decision.is<Decision::AllowAlways>())
        return QStringLiteral("Always allowed by ") + *who;
    if (decision.is<Decision::Allow>())
        return QStringLiteral("Allowed by ") + *who;
    if (decision.is<Decision::CancelRun>())
        return QStringLiteral("Denied and stopped by ") + *who;
    return QStringLiteral("Denied by ") + *who;
}

} // namespace ToolApprovalText
} // namespace kelvane
