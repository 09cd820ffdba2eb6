#pragma once

#include "Domain/AgentEvent.h"
#include "Intelligence/DisplayLines.h"
#include "Intelligence/ToolSummaryScope.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// A collapsed group of tool calls is shown as one line per kind of work ("Read a.py, b.py from
// src/", "Ran make, ctest"). These are the model-free lines and the rule that decides which
// kinds may get a model-written line instead.
struct ToolFamily final
{
    QString key;  // the kind of work: "read", "bash", ... or an unknown tool's own name
    QString verb; // the line's leading verb
    QList<ToolCall> calls;

    [[nodiscard]] bool isRead() const { return key == QLatin1String("read"); }
    [[nodiscard]] bool isBash() const { return key == QLatin1String("bash"); }
    [[nodiscard]] bool isFileFamily() const;
    // Reads never, shell commands always, anything else only under `all` with two calls or more.
    [[nodiscard]] bool aiEligible(ToolSummaryScope scope) const;

    friend bool operator==(const ToolFamily &, const ToolFamily &) = default;
};

struct FamilyKind
{
    QString key;
    QString verb;
};

namespace ToolFamilies {

inline constexpr auto subagentVerb = u"Ran a subagent";

[[nodiscard]] FamilyKind familyKind(const QString &toolName);

// A string member of the call's input object; absent when missing or not a string.
[[nodiscard]] std::optional<QString> stringArgument(const ToolCall &call, const char *name);

// One family per kind, in the order of each kind's first call.
[[nodiscard]] QList<ToolFamily> families(const QList<ToolCall> &calls);
[[nodiscard]] QString line(const ToolFamily &family, const std::optional<QString> &root);
// All lines of a group; a read directly followed by an edit of the same file is one line.
[[nodiscard]] QStringList toolGroupLines(const QList<ToolCall> &calls, const std::optional<QString> &root);

[[nodiscard]] std::optional<QString> itemLabel(const ToolCall &call, const std::optional<QString> &root);
[[nodiscard]] std::optional<QString> readEditPair(const ToolCall &read, const ToolCall &edit,
                                                  const std::optional<QString> &root);

} // namespace ToolFamilies
} // namespace kelvane
