#include "GrokACPDecisionMapping.h"

#include "Backends/Grok/GrokACPFields.h"

#include <QtCore/QStringList>

#include <optional>

namespace kelvane::GrokACPDecisionMapping {

namespace {

using GrokACPFields::stringField;

std::optional<QString> optionId(const JSONValue::Array &options, const QStringList &preferring, const QString &family)
{
    for (const QString &kind : preferring) {
        // Only the first option of each kind counts, with or without a usable id.
        for (const JSONValue &option : options) {
            if (stringField(option, "kind") != kind)
                continue;
            if (std::optional<QString> id = stringField(option, "optionId"))
                return id;
            break;
        }
    }
    for (const JSONValue &option : options) {
        if (stringField(option, "kind").value_or(QString()).startsWith(family))
            return stringField(option, "optionId");
    }
    return std::nullopt;
}

JSONValue cancelled()
{
    return JSONValue::object({{QStringLiteral("outcome"), JSONValue("cancelled")}});
}

} // namespace

JSONValue permissionOutcome(const Decision &decision, const JSONValue::Array &options)
{
    std::optional<QString> id;
    if (decision.is<Decision::Allow>() || decision.is<Decision::AllowAlways>())
        id = optionId(options, {QStringLiteral("allow_once"), QStringLiteral("allow_always")}, QStringLiteral("allow"));
    else if (decision.is<Decision::Deny>())
        id = optionId(options, {QStringLiteral("reject_once"), QStringLiteral("reject_always")}, QStringLiteral("reject"));
    if (!id)
        return cancelled();
    return JSONValue::object({{QStringLiteral("outcome"), JSONValue("selected")}, {QStringLiteral("optionId"), JSONValue(*id)}});
}

} // namespace kelvane::GrokACPDecisionMapping
