#pragma once

#include "ApprovalBars/ApprovalActions.h"
#include "Coding/Coding.h"
#include "Domain/Approval.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane::test {

// The approval "A1" of a tool with this input (JSON text), as the bars show it.
inline ApprovalRequest barRequest(const QString &tool, const char *input, const QString &title, Risk risk)
{
    ApprovalRequest r;
    r.id = ApprovalID(QStringLiteral("A1"));
    r.toolName = tool;
    r.input = JSONValue::parse(input);
    r.title = title;
    r.risk = risk;
    return r;
}

// A decision as one line: "allow", "allow {json}", "allowAlways session", "deny reason", "cancelRun".
inline QString describeDecision(const Decision &decision)
{
    if (const auto *allow = decision.as<Decision::Allow>())
        return allow->updatedInput ? QStringLiteral("allow ") + allow->updatedInput->canonicalString() : QStringLiteral("allow");
    if (const auto *always = decision.as<Decision::AllowAlways>())
        return QStringLiteral("allowAlways ") + toRawValue(always->scope);
    if (const auto *deny = decision.as<Decision::Deny>())
        return deny->reason ? QStringLiteral("deny ") + *deny->reason : QStringLiteral("deny");
    return QStringLiteral("cancelRun");
}

// Records every answer the bars send, as "<approval id> <decision>".
class RecordingApprovalActions final : public ApprovalActions
{
public:
    QStringList calls;

    QCoro::Task<void> respondToOpenApproval(ApprovalID id, Decision decision) override
    {
        calls << id.rawValue() + QLatin1Char(' ') + describeDecision(decision);
        co_return;
    }
};

} // namespace kelvane::test
