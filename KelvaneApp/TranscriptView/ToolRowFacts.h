#pragma once

// What a tool call row and a tool group row show: icon, title and detail, the summary line
// (model-written from the store's cache, else the heuristic line), the
// search sentence, the output, the lock lines and the group's five-line report.

#include "Domain/AgentEvent.h"
#include "Intelligence/ToolSummaryScope.h"
#include "Transcript/TranscriptProjection.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// One line of a tool-call summary: a finished line, or the heuristic line that stands until the
// model's line comes (shown as it is, never as loading: nothing may be computing it).
struct SummaryLine final
{
    enum class Kind { ready, pending };
    Kind kind = Kind::ready;
    QString text;

    [[nodiscard]] static SummaryLine ready(QString text) { return {Kind::ready, std::move(text)}; }
    [[nodiscard]] static SummaryLine pending(QString heuristic) { return {Kind::pending, std::move(heuristic)}; }
    [[nodiscard]] bool isPending() const { return kind == Kind::pending; }
    friend bool operator==(const SummaryLine &, const SummaryLine &) = default;
};

// The store's cached model-written lines of the open chat; the rows only read them.
class ToolSummaryLines
{
public:
    virtual ~ToolSummaryLines() = default;
    // The line of the shell block whose first call has this id.
    [[nodiscard]] virtual std::optional<QString> bashBlockLine(const QString &firstCallID) const = 0;
    // The lines of a tool family, by its signature.
    [[nodiscard]] virtual std::optional<QStringList> toolFamilyLines(quint64 signature) const = 0;
};

struct ToolRowSettings final
{
    bool summarizeToolCalls = true;
    ToolSummaryScope scope = ToolSummaryScope::bashOnly;
    bool showLockEvents = true;

    // "all" exactly, else bashOnly.
    [[nodiscard]] static ToolSummaryScope scopeFromRaw(const QString &raw);
    friend bool operator==(const ToolRowSettings &, const ToolRowSettings &) = default;
};

struct ToolRowContext final
{
    ToolRowSettings settings;
    bool inSubagent = false;
    std::optional<QString> worktreeRoot;
    const TranscriptProjection::LockLines *lockLines = nullptr;
    const ToolSummaryLines *summaries = nullptr; // none: every model line is still pending
};

namespace ToolRowFacts {

inline constexpr qsizetype kDetailJsonLimit = 160;
inline constexpr qsizetype kCollapsedLines = 5;
inline constexpr QStringView kHostExecToolName = u"mcp__kelvane__host_exec";

[[nodiscard]] QString toolIcon(const QString &toolName);
// The group's count badge: "1 call", "12 calls".
[[nodiscard]] QString callCountText(qsizetype calls);
// The most telling input argument, paths shortened against the root; else the input's compact
// JSON cut at 160 characters; absent for "{}" and null.
[[nodiscard]] std::optional<QString> toolDetail(const ToolCall &call, const std::optional<QString> &root);
// The result's display text when it is not empty, or an error's even when it is.
[[nodiscard]] std::optional<QString> outputText(const std::optional<ToolResult> &result);
// Output with a code fence is drawn as Markdown, unless it is an error.
[[nodiscard]] bool outputAsMarkdown(const QString &output, bool isError);
[[nodiscard]] QList<NoteLock> lockLines(const ToolCall &call, const ToolRowContext &context);

// The model line of a lone call: only outside groups and subagents, with summaries on, and in
// effect only for "Bash".
[[nodiscard]] std::optional<SummaryLine> summaryLine(const ToolCall &call, bool inGroup, const ToolRowContext &context);
// The heuristic sentence of a lone "Grep" call.
[[nodiscard]] std::optional<QString> searchSummary(const ToolCall &call, bool inGroup,
                                                   const std::optional<QString> &root);

// The group's lines before the agent line and the cut.
[[nodiscard]] QList<SummaryLine> displayLines(const QList<ToolCall> &calls, const ToolRowContext &context);
// The trimmed description of a leading "Task"/"Agent" call.
[[nodiscard]] std::optional<QString> agentPurpose(const QList<ToolCall> &calls);
[[nodiscard]] QList<SummaryLine> bodyLines(const QList<SummaryLine> &displayLines,
                                           const std::optional<QString> &agentPurpose);
[[nodiscard]] QList<SummaryLine> displayedLines(const QList<SummaryLine> &bodyLines, bool expanded);
// The count on the see-more button; 0 when there is none.
[[nodiscard]] qsizetype hiddenLineCount(const QList<SummaryLine> &bodyLines, bool expanded);
// From the last call back: the first waiting or acquired lock; released locks pass on.
[[nodiscard]] std::optional<NoteLock::State> blockLockState(const QList<ToolCall> &calls,
                                                            const ToolRowContext &context);
[[nodiscard]] QString lineIcon(const SummaryLine &line);
[[nodiscard]] QString lineIcon(const QString &textOrVerb);
// A ready line as rich text: file lines with their paths monospaced, others as inline Markdown
// ending in a full stop.
[[nodiscard]] QString styledLine(const QString &line);
[[nodiscard]] QString styledPathBody(const QString &paths);

} // namespace ToolRowFacts
} // namespace kelvane
