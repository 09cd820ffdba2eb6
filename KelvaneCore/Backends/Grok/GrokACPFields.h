#pragma once

// Reading the members of the agent's ACP messages that the Grok backend's parts share.

#include "Domain/JSONValue.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane::GrokACPFields {

// The member's text; nothing when it is missing or no string.
[[nodiscard]] inline std::optional<QString> stringField(const JSONValue &value, const char *key)
{
    const std::optional<JSONValue> field = value[key];
    return field ? field->stringValue() : std::nullopt;
}

} // namespace kelvane::GrokACPFields
