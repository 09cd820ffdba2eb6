#include "ToolFamily.h"

#include "Base/TextRules.h"
#include "Intelligence/PatternPhrasing.h"

namespace kelvane {

namespace {

constexpr qsizetype kLabelLimit = 40;

bool isEditTool(const QString &name)
{
    return name == QLatin1String("Edit") || name == QLatin1String("MultiEdit") || name == QLatin1String("NotebookEdit");
}

} // namespace

bool ToolFamily::isFileFamily() const
{
    return key == QLatin1String("read") || key == QLatin1String("write") || key == QLatin1String("edit");
}

bool ToolFamily::aiEligible(ToolSummaryScope scope) const
{
    if (isRead())
        return false;
    if (isBash())
        return true;
    return scope == ToolSummaryScope::all && calls.size() > 1;
}

namespace ToolFamilies {

FamilyKind familyKind(const QString &name)
{
    struct Row
    {
        const char *tool;
        const char *key;
        const char *verb;
    };
    static const Row rows[] = {
        {"Read", "read", "Read"},
        {"Write", "write", "Wrote"},
        {"Edit", "edit", "Edited"},
        {"MultiEdit", "edit", "Edited"},
        {"NotebookEdit", "edit", "Edited"},
        {"Bash", "bash", "Ran"},
        {"Grep", "grep", "Searched for"},
        {"Glob", "glob", "Listed"},
        {"WebFetch", "webfetch", "Fetched"},
        {"WebSearch", "websearch", "Searched the web for"},
        {"Task", "task", "Ran a subagent"},
        {"Agent", "task", "Ran a subagent"},
        {"mcp__kelvane__host_exec", "hostexec", "Ran on host"},
    };
    for (const Row &row : rows) {
        if (name == QLatin1String(row.tool))
            return FamilyKind{QString::fromLatin1(row.key), QString::fromLatin1(row.verb)};
    }
    return FamilyKind{name, name};
}

std::optional<QString> stringArgument(const ToolCall &call, const char *name)
{
    const std::optional<JSONValue> member = call.input[name];
    if (!member)
        return std::nullopt;
    return member->stringValue();
}

QList<ToolFamily> families(const QList<ToolCall> &calls)
{
    QList<ToolFamily> result;
    for (const ToolCall &call : calls) {
        const FamilyKind kind = familyKind(call.name);
        auto it = std::find_if(result.begin(), result.end(), [&](const ToolFamily &f) { return f.key == kind.key; });
        if (it == result.end()) {
            result.append(ToolFamily{kind.key, kind.verb, {}});
            it = result.end() - 1;
        }
        it->calls.append(call);
    }
    return result;
}

std::optional<QString> itemLabel(const ToolCall &call, const std::optional<QString> &root)
{
    const QString &name = call.name;
    auto relativized = [&](const char *argument) -> std::optional<QString> {
        const std::optional<QString> value = stringArgument(call, argument);
        if (!value)
            return std::nullopt;
        return DisplayLines::relativizePaths(*value, root);
    };

    if (name == QLatin1String("Read") || name == QLatin1String("Write") || name == QLatin1String("Edit")
        || name == QLatin1String("MultiEdit")) {
        const std::optional<QString> path = stringArgument(call, "file_path");
        return path ? std::optional(DisplayLines::displayPath(*path, root)) : std::nullopt;
    }
    if (name == QLatin1String("NotebookEdit")) {
        const std::optional<QString> path = stringArgument(call, "notebook_path");
        return path ? std::optional(DisplayLines::displayPath(*path, root)) : std::nullopt;
    }
    if (name == QLatin1String("Bash") || name == QLatin1String("mcp__kelvane__host_exec")) {
        const std::optional<QString> command = relativized("command");
        return command ? std::optional(TextRules::truncatedWithEllipsis(*command, kLabelLimit)) : std::nullopt;
    }
    if (name == QLatin1String("Grep")) {
        const std::optional<QString> pattern = relativized("pattern");
        return pattern ? std::optional(PatternPhrasing::naturalizeSearchPattern(*pattern, kLabelLimit)) : std::nullopt;
    }
    if (name == QLatin1String("Glob")) {
        const std::optional<QString> pattern = relativized("pattern");
        return pattern ? std::optional(PatternPhrasing::naturalizeGlobPattern(*pattern, kLabelLimit)) : std::nullopt;
    }
    if (name == QLatin1String("WebFetch") || name == QLatin1String("WebSearch")) {
        const std::optional<QString> text = relativized(name == QLatin1String("WebFetch") ? "url" : "query");
        return text ? std::optional(TextRules::truncatedWithEllipsis(*text, kLabelLimit)) : std::nullopt;
    }
    return std::nullopt;
}

QString line(const ToolFamily &family, const std::optional<QString> &root)
{
    QStringList labels;
    for (const ToolCall &call : family.calls) {
        const std::optional<QString> label = itemLabel(call, root);
        if (label && !label->isEmpty() && !labels.contains(*label))
            labels.append(*label);
    }
    if (labels.isEmpty())
        return family.verb;
    return family.verb + QLatin1Char(' ') + (family.isFileFamily() ? DisplayLines::mergeFilePaths(labels) : DisplayLines::clipList(labels));
}

std::optional<QString> readEditPair(const ToolCall &read, const ToolCall &edit, const std::optional<QString> &root)
{
    if (read.name != QLatin1String("Read"))
        return std::nullopt;
    const std::optional<QString> readPath = stringArgument(read, "file_path");
    if (!readPath)
        return std::nullopt;

    QString verb;
    if (isEditTool(edit.name))
        verb = QStringLiteral("Edited");
    else if (edit.name == QLatin1String("Write"))
        verb = QStringLiteral("Wrote");
    else
        return std::nullopt;
    std::optional<QString> editPath = stringArgument(edit, "file_path");
    if (!editPath)
        editPath = stringArgument(edit, "notebook_path");
    if (!editPath || *editPath != *readPath)
        return std::nullopt;
    return QLatin1String("Read, ") + verb + QLatin1Char(' ') + DisplayLines::displayPath(*editPath, root);
}

QStringList toolGroupLines(const QList<ToolCall> &calls, const std::optional<QString> &root)
{
    QStringList lines;
    QList<ToolCall> pending;
    auto flush = [&] {
        for (const ToolFamily &family : families(pending))
            lines.append(line(family, root));
        pending.clear();
    };
    qsizetype i = 0;
    while (i < calls.size()) {
        if (i + 1 < calls.size()) {
            if (const std::optional<QString> pair = readEditPair(calls[i], calls[i + 1], root)) {
                flush();
                lines.append(*pair);
                i += 2;
                continue;
            }
        }
        pending.append(calls[i]);
        ++i;
    }
    flush();
    return lines;
}

} // namespace ToolFamilies
} // namespace kelvane
