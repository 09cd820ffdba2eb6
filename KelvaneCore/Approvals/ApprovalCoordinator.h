#pragma once

#include "Async/AsyncLatch.h"
#include "Base/Timestamp.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/JSONValue.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace kelvane {

// The meeting point between a backend holding a gated tool call and whoever answers it: a
// remembered allow-always rule answers at once, otherwise the call is parked until resolve()
// or cancelOutstanding(). One per backend object, so rules and parked calls belong to one chat
// and live in memory only. Main-thread use; waiters are resumed from the event loop.
class ApprovalCoordinator final
{
public:
    enum class ResolveOutcome { resolved, alreadyResolved, unknownID };

    // The labels the coordinator writes into decidedBy itself, and the one the UI passes.
    static constexpr QLatin1StringView kDecidedByRule{"always-rule"};
    static constexpr QLatin1StringView kDecidedBySystem{"system"};
    static constexpr QLatin1StringView kDecidedByUser{"mac-ui"};
    // A paired device's answers are recorded under this prefix and its id, apart from the
    // labels above whatever the device calls itself.
    static constexpr QLatin1StringView kDeviceDeciderPrefix{"device:"};
    [[nodiscard]] static QString deviceDecider(const QString &deviceID) { return kDeviceDeciderPrefix + deviceID; }
    [[nodiscard]] static bool isReservedDecider(const QString &label)
    {
        return label == kDecidedByRule || label == kDecidedBySystem || label == kDecidedByUser;
    }

    using Clock = std::function<Timestamp()>;

    explicit ApprovalCoordinator(Clock now = &Timestamp::now);
    ApprovalCoordinator(const ApprovalCoordinator &) = delete;
    ApprovalCoordinator &operator=(const ApprovalCoordinator &) = delete;

    // An allow decided by "always-rule" (under a fresh id) when a remembered rule covers the
    // call; nothing otherwise. Tool names compare exactly.
    [[nodiscard]] std::optional<ApprovalResolved> cachedDecision(const QString &toolName, const JSONValue &input) const;

    // Parks the request until it is resolved or cancelled. Callers give every request a fresh
    // id; an id that is already parked or finished is denied at once by "system".
    [[nodiscard]] QCoro::Task<ApprovalResolved> waitForDecision(ApprovalRequest request);

    // The parked requests, oldest first (ties in the order they were parked).
    [[nodiscard]] QList<ApprovalRequest> outstandingRequests() const;

    // Resumes the waiter with the decision. An allow-always decision first stores its rule, so
    // a cachedDecision() made after this call already sees it.
    ResolveOutcome resolve(const ApprovalID &id, const Decision &decision, const QString &decidedBy);
    // The user's answer, as a backend's respond() passes it on: an id with no parked call
    // throws BackendError protocolViolation.
    void resolveByUser(const ApprovalID &id, const Decision &decision);
    // A paired device's answer: false when the call was already answered, and the same throw.
    bool resolveByDevice(const ApprovalID &id, const Decision &decision, const QString &deviceID);

    // Denies every parked call with the reason, decided by "system". Rules stay.
    void cancelOutstanding(const QString &reason);

private:
    struct AlwaysRule
    {
        AlwaysScope scope;
        QString toolName;
        std::optional<QString> pattern; // canonical JSON of the approved input
    };
    struct Waiter
    {
        ApprovalRequest request;
        AsyncLatch<ApprovalResolved> latch;
    };

    Clock m_now;
    std::vector<Waiter> m_pending; // in the order they were parked
    QSet<QString> m_resolvedIDs;
    std::vector<AlwaysRule> m_alwaysRules;
};

} // namespace kelvane
