/*
 * Turns a busy chat's approvals, events and container download into one short status text, and
 * times the dots drawn after it. progressText picks the text, using gerund for tool names and
 * downloadText for a download; label then splits off the trailing ellipsis so that it can be
 * animated. Nothing is kept between calls except a constant table.
 */
#include "ProgressLine.h"

#include "Approvals/AskUserQuestion.h"
#include "Transcript/TranscriptProjection.h"

#include <cmath>

namespace kelvane::ProgressLine {

namespace {

QString withEllipsis(const QString &text)
{
    return text + kEllipsis;
}

QString working()
{
    return withEllipsis(QStringLiteral("Working"));
}

QString downloadOrWorking(const std::optional<ContainerDownloadProgress> &download)
{
    return download ? downloadText(*download) : working();
}

// 2001-01-01 00:00:00 UTC as a Unix time.
constexpr qint64 kReferenceUnixSeconds = 978307200;

} // namespace

QString gerund(const QString &toolName)
{
    static const QHash<QString, QString> table{
        {QStringLiteral("Read"), QStringLiteral("Reading")},
        {QStringLiteral("Write"), QStringLiteral("Writing")},
        {QStringLiteral("Edit"), QStringLiteral("Editing")},
        {QStringLiteral("MultiEdit"), QStringLiteral("Editing")},
        {QStringLiteral("NotebookEdit"), QStringLiteral("Editing")},
        {QStringLiteral("Bash"), QStringLiteral("Running")},
        {QStringLiteral("BashOutput"), QStringLiteral("Running")},
        {QStringLiteral("Grep"), QStringLiteral("Searching")},
        {QStringLiteral("Glob"), QStringLiteral("Searching")},
        {QStringLiteral("WebFetch"), QStringLiteral("Fetching")},
        {QStringLiteral("WebSearch"), QStringLiteral("Searching the web")},
        {QStringLiteral("Task"), QStringLiteral("Delegating")},
    };
    const auto it = table.constFind(toolName);
    // "Grep" gives "Searching…", while a name missing from the table, say "Foo", gives "Running
    // Foo…".
    return withEllipsis(it != table.cend() ? *it : QStringLiteral("Running ") + toolName);
}

QString downloadText(const ContainerDownloadProgress &download)
{
    const QString title = download.label();
    // A total below 1 gives the title alone, which also keeps the division below from dividing by
    // zero.
    if (download.totalBytes() < 1)
        return withEllipsis(title);
    // The ratio is held between 0 and 1, so 150 of 100 bytes reads as 100%.
    const double ratio = double(download.receivedBytes()) / double(download.totalBytes());
    // std::round rounds halves away from zero: 1 of 8 bytes is 13%.
    const qint64 percent = ratio < 0 ? 0 : qint64(std::round(std::min(ratio, 1.0) * 100.0));
    return title + QLatin1Char(' ') + QString::number(percent) + QLatin1Char('%') + kEllipsis;
}

QString progressText(const QList<ApprovalRequest> &approvals, std::span<const AgentEvent> events,
                     const std::optional<ContainerDownloadProgress> &download)
{
    using Case = AgentEvent::Kind::Case;
    if (!approvals.isEmpty()) {
        return withEllipsis(approvals.first().toolName == AskUserQuestion::kToolName
                                ? QStringLiteral("Waiting for answers")
                                : QStringLiteral("Waiting for approval"));
    }
    // Newest first: an event that decides nothing is passed over and the next older one is tried.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (TranscriptProjection::parseThinkingTokens(*it))
            return withEllipsis(QStringLiteral("Thinking"));
        const AgentEvent::Kind &kind = it->kind();
        switch (kind.kindCase()) {
        case Case::thinking:
            return withEllipsis(QStringLiteral("Thinking"));
        case Case::assistantText:
            // Finished text decides nothing, so the scan goes on to older events.
            if (kind.as<TextChunk>()->isPartial)
                return withEllipsis(QStringLiteral("Writing"));
            break;
        case Case::toolCallStarted:
        // A completed call keeps its tool's text until its result arrives.
        case Case::toolCallCompleted:
            return gerund(kind.as<ToolCall>()->name);
        case Case::toolResult:
            return working();
        // The scan ends at the user's message, so events of an earlier turn never show.
        case Case::userText:
            return downloadOrWorking(download);
        default:
            break;
        }
    }
    return downloadOrWorking(download);
}

Label label(const QString &text)
{
    if (text.endsWith(kEllipsis))
        return {text.chopped(1), true};
    return {text, false};
}

int ellipsisPhase(double secondsSinceReference)
{
    // Floor, not truncation, keeps steps even before the reference: -0.1 s is step -1, fmod leaves
    // -1, and adding 4 gives phase 3.
    const double step = std::floor(secondsSinceReference / kEllipsisStep);
    const double phase = std::fmod(step, 4.0);
    return int(phase < 0 ? phase + 4.0 : phase);
}

int ellipsisPhaseAt(qint64 unixMilliseconds)
{
    // In whole milliseconds: a tick on the step's boundary must not fall a hair short of it.
    const qint64 since = unixMilliseconds - kReferenceUnixSeconds * 1000;
    // kEllipsisStep in milliseconds; the two must change together.
    const qint64 stepMs = 400;
    // Integer division truncates toward zero, so negative times are rounded down by hand: -1 ms
    // gives step -1, hence phase 3.
    const qint64 step = since >= 0 ? since / stepMs : -((-since + stepMs - 1) / stepMs);
    return int(((step % 4) + 4) % 4);
}

} // namespace kelvane::ProgressLine
