/*
 * Pairs each gated tool call with one decision. A request is parked with a latch that its
 * coroutine awaits; an answer or a cancellation removes it from the parked list, records its id as
 * finished and sets the latch. Because finished ids are kept, a late second answer can be told
 * apart from an id that was never parked. Allow-always answers also leave a rule behind, which
 * cachedDecision() tests against later calls.
 */
#include "ApprovalCoordinator.h"

#include "Process/BackendError.h"

#include <algorithm>

namespace kelvane {

ApprovalCoordinator::ApprovalCoordinator(Clock now) : m_now(std::move(now)) {}

std::optional<ApprovalResolved> ApprovalCoordinator::cachedDecision(const QString &toolName, const JSONValue &input) const
{
    std::optional<QString> canonical; // computed once, and only when a rule needs it
    for (const AlwaysRule &rule : m_alwaysRules) {
        if (rule.toolName != toolName)
            continue;
        bool matches = false;
        switch (rule.scope) {
        case AlwaysScope::toolName:
            matches = true;
            break;
        // The whole canonical input must be equal, so a call with one changed argument does not
        // match.
        case AlwaysScope::session:
            if (rule.pattern) {
                if (!canonical)
                    canonical = input.canonicalString();
                matches = *canonical == *rule.pattern;
            }
            break;
        // A substring test: the stored pattern may sit anywhere in the canonical text of the new
        // input.
        case AlwaysScope::toolNameWithPattern:
            if (rule.pattern) {
                if (!canonical)
                    canonical = input.canonicalString();
                matches = canonical->contains(*rule.pattern);
            }
            break;
        }
        if (matches)
            return ApprovalResolved{ApprovalID::generate(), Decision::allow(), QString(kDecidedByRule), m_now()};
    }
    return std::nullopt;
}

QCoro::Task<ApprovalResolved> ApprovalCoordinator::waitForDecision(ApprovalRequest request)
{
    // Copied out because the request is moved into the parked list below.
    const ApprovalID id = request.id;
    // Ids must stay unique, since resolve() finds a waiter by id alone. With two waiters under one
    // id, the first answer would mark the id finished and the second would get alreadyResolved,
    // leaving its waiter parked.
    const bool parked = std::any_of(m_pending.cbegin(), m_pending.cend(),
                                    [&](const Waiter &w) { return w.request.id == id; });
    if (parked || m_resolvedIDs.contains(id.rawValue()))
        co_return ApprovalResolved{id, Decision::deny(QStringLiteral("Duplicate approval id")), QString(kDecidedBySystem), m_now()};

    AsyncLatch<ApprovalResolved> latch;
    m_pending.push_back(Waiter{std::move(request), latch});
    // The latch outlives this coordinator's bookkeeping: it is what the resolver sets.
    const ApprovalResolved resolved = co_await latch.wait();
    co_return resolved;
}

QList<ApprovalRequest> ApprovalCoordinator::outstandingRequests() const
{
    QList<ApprovalRequest> requests;
    requests.reserve(qsizetype(m_pending.size()));
    for (const Waiter &w : m_pending)
        requests.append(w.request);
    std::stable_sort(requests.begin(), requests.end(),
                     [](const ApprovalRequest &a, const ApprovalRequest &b) { return a.createdAt < b.createdAt; });
    return requests;
}

ApprovalCoordinator::ResolveOutcome ApprovalCoordinator::resolve(const ApprovalID &id, const Decision &decision,
                                                                 const QString &decidedBy)
{
    // Checked before the search because an answered request is no longer parked and would
    // otherwise come back as unknownID, which makes the callers below throw.
    if (m_resolvedIDs.contains(id.rawValue()))
        return ResolveOutcome::alreadyResolved;
    const auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Waiter &w) { return w.request.id == id; });
    if (it == m_pending.end())
        return ResolveOutcome::unknownID;
    // Taken out before the erase invalidates the iterator; the request is still needed for the
    // rule and the latch for the answer.
    Waiter waiter = std::move(*it);
    m_pending.erase(it);
    m_resolvedIDs.insert(id.rawValue());
    if (const auto *always = decision.as<Decision::AllowAlways>()) {
        std::optional<QString> pattern;
        // A rule for the tool name alone needs no pattern. The other scopes store the full
        // canonical input of this call.
        if (always->scope != AlwaysScope::toolName)
            pattern = waiter.request.input.canonicalString();
        m_alwaysRules.push_back(AlwaysRule{always->scope, waiter.request.toolName, std::move(pattern)});
    }
    waiter.latch.set(ApprovalResolved{id, decision, decidedBy, m_now()});
    return ResolveOutcome::resolved;
}

void ApprovalCoordinator::cancelOutstanding(const QString &reason)
{
    // Emptying the member first means a request parked while the latches are being set lands in a
    // fresh list: it is not denied with this batch and cannot disturb the loop.
    std::vector<Waiter> pending = std::exchange(m_pending, {});
    for (Waiter &waiter : pending) {
        m_resolvedIDs.insert(waiter.request.id.rawValue());
        waiter.latch.set(ApprovalResolved{waiter.request.id, Decision::deny(reason), QString(kDecidedBySystem), m_now()});
    }
}

void ApprovalCoordinator::resolveByUser(const ApprovalID &id, const Decision &decision)
{
    // An id that was already answered passes silently, so a repeated answer changes nothing and
    // does not throw.
    if (resolve(id, decision, QString(kDecidedByUser)) == ResolveOutcome::unknownID)
        throw BackendError::protocolViolation(QStringLiteral("No outstanding approval ") + id.rawValue());
}

bool ApprovalCoordinator::resolveByDevice(const ApprovalID &id, const Decision &decision, const QString &deviceID)
{
    switch (resolve(id, decision, deviceDecider(deviceID))) {
    case ResolveOutcome::resolved: return true;
    case ResolveOutcome::alreadyResolved: return false;
    case ResolveOutcome::unknownID: break;
    }
    throw BackendError::protocolViolation(QStringLiteral("No outstanding approval ") + id.rawValue());
}

} // namespace kelvane
