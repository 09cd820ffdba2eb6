/*
 * Works out the texts, icon names and lines that a transcript row shows for one tool call or a
 * group of calls. Summary lines come from the context's cache of model-written lines, else from
 * heuristic wording marked as pending. A group's lines are built by displayLines, filtered by
 * bodyLines once the agent's purpose is known, and cut by displayedLines, with hiddenLineCount
 * giving the remainder. The context's pointers may be null, which reads as no cached line and no
 * locks.
 */
#include "ToolRowFacts.h"

#include "Base/TextRules.h"
#include "Intelligence/DisplayLines.h"
#include "Intelligence/ToolFamily.h"
#include "TranscriptView/MarkdownText.h"
#include "TranscriptView/TranscriptText.h"

#include <QtCore/QRegularExpression>

namespace kelvane {

ToolSummaryScope ToolRowSettings::scopeFromRaw(const QString &raw)
{
    // The comparison is case-sensitive, so "All" also gives bashOnly.
    return raw == QLatin1String("all") ? ToolSummaryScope::all : ToolSummaryScope::bashOnly;
}

namespace ToolRowFacts {

namespace {

bool isSubagentName(const QString &name)
{
    return name == QLatin1String("Task") || name == QLatin1String("Agent");
}

// Lets styledLine avoid a second mark after text that already ends in one; 0x2026 is the ellipsis
// character.
bool endsSentence(const QString &text)
{
    return text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char('!')) || text.endsWith(QLatin1Char('?')) ||
           text.endsWith(QChar(0x2026));
}

// Text placed into hand-built HTML passes through here, so a path such as a<b is shown as written
// instead of being read as a tag.
QString escaped(const QString &text)
{
    QString out = text.toHtmlEscaped();
    return out;
}

// Paths in the secondary colour, which reads on the light and the dark background alike.
QString monospacedPath(const QString &path)
{
    return QStringLiteral("<code><span style=\"color:#8e8e93\">") + escaped(path) + QStringLiteral("</span></code>");
}

// Without pre-wrap, rich text would collapse runs of spaces inside a path.
QString wrapped(const QString &inner)
{
    return QStringLiteral("<span style=\"white-space:pre-wrap\">") + inner + QStringLiteral("</span>");
}

} // namespace

QString callCountText(qsizetype calls)
{
    return QString::number(calls) + (calls == 1 ? QStringLiteral(" call") : QStringLiteral(" calls"));
}

// Names are matched exactly, case included; any tool not listed gets the wrench icon.
QString toolIcon(const QString &name)
{
    if (name == QLatin1String("Bash"))
        return QStringLiteral("terminal");
    if (name == QLatin1String("Read"))
        return QStringLiteral("doc.text");
    if (name == QLatin1String("Edit") || name == QLatin1String("MultiEdit") || name == QLatin1String("Write") ||
        name == QLatin1String("NotebookEdit"))
        return QStringLiteral("pencil");
    if (name == QLatin1String("Grep") || name == QLatin1String("Glob"))
        return QStringLiteral("magnifyingglass");
    if (isSubagentName(name))
        return QStringLiteral("person.2");
    if (name == QLatin1String("WebFetch") || name == QLatin1String("WebSearch"))
        return QStringLiteral("globe");
    if (name == QLatin1String("TodoWrite") || name == QLatin1String("TaskCreate") || name == QLatin1String("TaskUpdate"))
        return QStringLiteral("checklist");
    if (name == kHostExecToolName)
        return QStringLiteral("desktopcomputer");
    return QStringLiteral("wrench.and.screwdriver");
}

// Picks the one argument that best identifies the call by tool name. A tool without a known key,
// or a call lacking that argument, falls through to the JSON of the whole input.
std::optional<QString> toolDetail(const ToolCall &call, const std::optional<QString> &root)
{
    const QString &name = call.name;
    const char *key = nullptr;
    // Marks arguments that are themselves a path, which go through displayPath first. Commands,
    // patterns and the like only have paths inside them shortened.
    bool pathKey = false;
    if (name == QLatin1String("Bash") || name == kHostExecToolName) {
        key = "command";
    } else if (name == QLatin1String("Read") || name == QLatin1String("Edit") || name == QLatin1String("MultiEdit") ||
               name == QLatin1String("Write")) {
        key = "file_path";
        pathKey = true;
    } else if (name == QLatin1String("NotebookEdit")) {
        key = "notebook_path";
        pathKey = true;
    } else if (name == QLatin1String("Grep") || name == QLatin1String("Glob")) {
        key = "pattern";
    } else if (name == QLatin1String("WebFetch")) {
        key = "url";
    } else if (name == QLatin1String("WebSearch")) {
        key = "query";
    } else if (isSubagentName(name)) {
        key = "description";
    }
    if (key) {
        if (auto value = ToolFamilies::stringArgument(call, key)) {
            if (pathKey)
                return DisplayLines::relativizePaths(DisplayLines::displayPath(*value, root), root);
            return DisplayLines::relativizePaths(*value, root);
        }
    }
    const QString json = call.input.canonicalString();
    if (json == QLatin1String("{}") || json == QLatin1String("null"))
        return std::nullopt;
    // The limit applies before paths are shortened, so the returned text can be well under 160
    // characters.
    const QString cut = TextRules::truncatedWithEllipsis(json, kDetailJsonLimit);
    if (cut.isEmpty())
        return std::nullopt;
    return DisplayLines::relativizePaths(cut, root);
}

// A present but empty string means an error without text; absent means there is no result, or a
// successful one with nothing to show.
std::optional<QString> outputText(const std::optional<ToolResult> &result)
{
    if (!result)
        return std::nullopt;
    QString text = TranscriptText::resultText(result->content);
    if (text.isEmpty() && !result->isError)
        return std::nullopt;
    return text;
}

bool outputAsMarkdown(const QString &output, bool isError)
{
    return !isError && output.contains(QLatin1String("```"));
}

QList<NoteLock> lockLines(const ToolCall &call, const ToolRowContext &context)
{
    if (!context.settings.showLockEvents || !context.lockLines)
        return {};
    // A call without an entry yields an empty list, the same as when lock lines are switched off.
    return context.lockLines->value(call.toolCallID);
}

std::optional<SummaryLine> summaryLine(const ToolCall &call, bool inGroup, const ToolRowContext &context)
{
    if (inGroup || context.inSubagent || !context.settings.summarizeToolCalls)
        return std::nullopt;
    // A single call goes in, so the first family is the one that decides whether a model line
    // applies.
    const QList<ToolFamily> families = ToolFamilies::families({call});
    if (families.isEmpty() || !families.first().aiEligible(context.settings.scope))
        return std::nullopt;
    // The cache is keyed by the first call of a shell block; a lone call is its own first call.
    const std::optional<QString> line =
        context.summaries ? context.summaries->bashBlockLine(call.toolCallID) : std::nullopt;
    if (line)
        return SummaryLine::ready(*line);
    return SummaryLine::pending(ToolFamilies::line(families.first(), context.worktreeRoot));
}

// Uses the group wording on a list of one call, so a lone search reads like one inside a group;
// grouped calls return early because their group reports them.
std::optional<QString> searchSummary(const ToolCall &call, bool inGroup, const std::optional<QString> &root)
{
    if (inGroup || call.name != QLatin1String("Grep"))
        return std::nullopt;
    const QStringList lines = ToolFamilies::toolGroupLines({call}, root);
    if (lines.isEmpty())
        return std::nullopt;
    return DisplayLines::terminated(lines.first());
}

// Builds lines family by family, in the order ToolFamilies returns them. Each family gives a
// heuristic line that is final, cached model lines, or a heuristic line marked as pending.
QList<SummaryLine> displayLines(const QList<ToolCall> &calls, const ToolRowContext &context)
{
    QList<SummaryLine> result;
    if (!context.settings.summarizeToolCalls || context.inSubagent) {
        // No model line is looked up in this mode, so the heuristic lines are final and marked
        // ready.
        for (const QString &line : ToolFamilies::toolGroupLines(calls, context.worktreeRoot))
            result.append(SummaryLine::ready(line));
        return result;
    }
    for (const ToolFamily &family : ToolFamilies::families(calls)) {
        if (!family.aiEligible(context.settings.scope)) {
            result.append(SummaryLine::ready(ToolFamilies::line(family, context.worktreeRoot)));
        } else if (family.isBash()) {
            // Needs a family with at least one call, since first() must not be used on an empty
            // list.
            const std::optional<QString> line =
                context.summaries ? context.summaries->bashBlockLine(family.calls.first().toolCallID) : std::nullopt;
            result.append(line ? SummaryLine::ready(*line)
                               : SummaryLine::pending(ToolFamilies::line(family, context.worktreeRoot)));
        } else {
            // Families other than shell ones are looked up by a signature computed from their
            // calls, so the cache must have been filled under the same signature.
            const quint64 signature = TranscriptProjection::toolGroupSignature(family.calls);
            const std::optional<QStringList> lines =
                context.summaries ? context.summaries->toolFamilyLines(signature) : std::nullopt;
            // An empty cached list counts as missing; otherwise the family would drop out of the
            // report without a line.
            if (lines && !lines->isEmpty()) {
                for (const QString &line : *lines)
                    result.append(SummaryLine::ready(line));
            } else {
                result.append(SummaryLine::pending(ToolFamilies::line(family, context.worktreeRoot)));
            }
        }
    }
    return result;
}

// Looks only at the first call, so a subagent started later in the group gives no purpose. A blank
// description counts as none, which makes bodyLines keep the generic agent line.
std::optional<QString> agentPurpose(const QList<ToolCall> &calls)
{
    if (calls.isEmpty() || !isSubagentName(calls.first().name))
        return std::nullopt;
    const std::optional<QString> description = ToolFamilies::stringArgument(calls.first(), "description");
    if (!description)
        return std::nullopt;
    const QString trimmed = description->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QList<SummaryLine> bodyLines(const QList<SummaryLine> &lines, const std::optional<QString> &purpose)
{
    if (!purpose)
        return lines;
    QList<SummaryLine> result;
    for (const SummaryLine &line : lines) {
        // With a purpose to show, the bare subagent line adds nothing. Only a ready line whose
        // whole text equals the verb is dropped; a pending line or a longer one stays.
        if (!line.isPending() && line.text == ToolFamilies::subagentVerb)
            continue;
        result.append(line);
    }
    return result;
}

// Shares its condition with hiddenLineCount, and the two must change together. Seven lines
// collapsed give five shown and two hidden; five lines give five and none.
QList<SummaryLine> displayedLines(const QList<SummaryLine> &body, bool expanded)
{
    if (expanded || body.size() <= kCollapsedLines)
        return body;
    return body.mid(0, kCollapsedLines);
}

qsizetype hiddenLineCount(const QList<SummaryLine> &body, bool expanded)
{
    if (expanded || body.size() <= kCollapsedLines)
        return 0;
    return body.size() - kCollapsedLines;
}

std::optional<NoteLock::State> blockLockState(const QList<ToolCall> &calls, const ToolRowContext &context)
{
    if (!context.settings.showLockEvents || !context.lockLines)
        return std::nullopt;
    // Walks backwards so the newest call still concerned with a lock decides. If A is waiting and
    // a later B has acquired and then released, B is passed over and A's waiting state is
    // returned.
    for (auto it = calls.crbegin(); it != calls.crend(); ++it) {
        const auto entry = context.lockLines->constFind(it->toolCallID);
        if (entry == context.lockLines->cend() || entry->isEmpty())
            continue;
        // The last entry is taken as the call's current state; earlier entries are ignored.
        const NoteLock::State state = entry->last().state;
        if (state != NoteLock::State::released)
            return state;
    }
    return std::nullopt;
}

QString lineIcon(const SummaryLine &line)
{
    return lineIcon(line.text);
}

QString lineIcon(const QString &text)
{
    // Must come before the word checks: the first word here is "read," with its comma, which
    // matches none of them and would end at the stack icon.
    if (text.startsWith(QLatin1String("Read, ")))
        return QStringLiteral("pencil");
    // Skipping empty parts makes leading spaces harmless, and blank text leads to the fallback
    // icon.
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString first = words.isEmpty() ? QString() : words.first().toLower();
    if (first == QLatin1String("read"))
        return QStringLiteral("doc.text");
    if (first == QLatin1String("edited") || first == QLatin1String("wrote") || first == QLatin1String("created"))
        return QStringLiteral("pencil");
    if (first == QLatin1String("ran"))
        return QStringLiteral("terminal");
    if (first == QLatin1String("searched") || first == QLatin1String("listed") || first == QLatin1String("grepped") ||
        first == QLatin1String("found"))
        return QStringLiteral("magnifyingglass");
    if (first == QLatin1String("fetched"))
        return QStringLiteral("globe");
    return QStringLiteral("square.stack.3d.up");
}

// Takes the path list apart at its separators and sets only the paths in monospace. For "a.cpp,
// b.cpp from x; c.h +3 more", the suffix " +3 more" is set aside, "; " gives two groups and ", "
// splits the first into "a.cpp" and "b.cpp from x". There b.cpp and x are styled separately with a
// plain "from" between them, and the suffix is added back at the end.
QString styledPathBody(const QString &paths)
{
    static const QRegularExpression trailingCount(QStringLiteral(" \\+\\d+ more$"));
    QString rest = paths;
    QString suffix;
    // The count has to come off first, or it would be styled as part of the last path.
    const QRegularExpressionMatch match = trailingCount.match(paths);
    if (match.hasMatch()) {
        suffix = match.captured(0);
        rest = paths.left(match.capturedStart(0));
    }
    QString out;
    const QStringList groups = rest.split(QStringLiteral("; "));
    for (qsizetype g = 0; g < groups.size(); ++g) {
        if (g > 0)
            out += QStringLiteral("; ");
        const QStringList items = groups.at(g).split(QStringLiteral(", "));
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += QStringLiteral(", ");
            const QString &item = items.at(i);
            const qsizetype from = item.indexOf(QLatin1String(" from "));
            if (from >= 0) {
                // The 6 is the length of " from " with both spaces; the split is made at its first
                // occurrence in the item.
                out += monospacedPath(item.left(from)) + QStringLiteral(" from ") + monospacedPath(item.mid(from + 6));
            } else {
                out += monospacedPath(item);
            }
        }
    }
    return out + escaped(suffix);
}

// Lines that DisplayLines recognises as a verb with file paths are built as HTML here; the others
// go through the inline Markdown renderer.
QString styledLine(const QString &line)
{
    if (const std::optional<DisplayLines::FilePathBody> body = DisplayLines::filePathBody(line)) {
        QString out = escaped(body->verb) + QLatin1Char(' ') + styledPathBody(body->paths);
        // Tests the plain paths, not the HTML, which may end in a closing tag and would hide a
        // final stop or ellipsis.
        if (!endsSentence(body->paths))
            out += QLatin1Char('.');
        return wrapped(out);
    }
    return MarkdownText::inlineHtml(DisplayLines::terminated(line));
}

} // namespace ToolRowFacts
} // namespace kelvane
