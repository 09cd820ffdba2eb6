/*
 * Pairs a host command with its summary and flattens both into a variant map; without a summary,
 * hasBreakdown is false and breakdown is an empty map.
 */
#include "HostExecApprovalCard.h"

namespace kelvane {

HostExecApprovalCard HostExecApprovalCard::of(const QString &command, const QString &toolName)
{
    return {command, toolName, HostCommandSummary::summary(command)};
}

QVariantMap HostExecApprovalCard::toVariant() const
{
    return {
        {QStringLiteral("command"), command},
        {QStringLiteral("toolName"), toolName},
        {QStringLiteral("hasBreakdown"), summary.has_value()},
        {QStringLiteral("breakdown"), summary ? HostCommandBreakdown::of(*summary, true).toVariant() : QVariantMap()},
    };
}

} // namespace kelvane
