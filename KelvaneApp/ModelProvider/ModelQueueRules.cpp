/*
 * Holds the ordering and wording of the queue panel as functions without state of their own.
 * merged builds the single snapshot that the summary and the rows are made from, and the other
 * functions turn a request's fields into text or into keys. The durations in status lines go
 * through elapsed, and prompts and outputs share one trimming and cutting step. Times that may be
 * absent are mapped to a number first, so the sorts have a consistent order.
 */
#include "ModelQueueRules.h"

#include "Base/TextRules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvane::ModelQueueRules {

namespace {

// Minus infinity is below every real time, so a missing one comes first in an ascending sort and
// last in a descending one.
double orDistantPast(const std::optional<Timestamp> &time)
{
    return time ? time->secondsSinceReference() : -std::numeric_limits<double>::infinity();
}

// Local requests go first; together with the stable sorts this decides ties.
QList<Request> joined(const QList<Request> &local, const QList<Request> &remote)
{
    QList<Request> all = local;
    all.append(remote);
    return all;
}

// Absent when nothing but white space is left. The length is measured after trimming and in
// graphemes, so a combined character is never split: 1500 of them pass unchanged, 1501 become the
// first 1500 and an ellipsis.
std::optional<QString> shown(const QString &text)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    if (TextRules::graphemeCount(trimmed) <= kMaxShownText)
        return trimmed;
    return TextRules::graphemePrefix(trimmed, kMaxShownText) + QStringLiteral("\u2026");
}

} // namespace

Snapshot merged(const Snapshot &local, const Snapshot &remote)
{
    Snapshot out;
    out.running = joined(local.running, remote.running);
    std::stable_sort(out.running.begin(), out.running.end(), [](const Request &a, const Request &b) {
        return orDistantPast(a.startedAt) < orDistantPast(b.startedAt);
    });
    out.waiting = joined(local.waiting, remote.waiting);
    std::stable_sort(out.waiting.begin(), out.waiting.end(), [](const Request &a, const Request &b) {
        // Compares the enumerators themselves, so the order follows from their values.
        if (a.priority != b.priority)
            return a.priority > b.priority;
        return a.enqueuedAt.secondsSinceReference() < b.enqueuedAt.secondsSinceReference();
    });
    out.history = joined(local.history, remote.history);
    std::stable_sort(out.history.begin(), out.history.end(), [](const Request &a, const Request &b) {
        return orDistantPast(a.finishedAt) > orDistantPast(b.finishedAt);
    });
    // Cut after sorting, so the oldest entries drop out whichever queue they came from: 40 local
    // and 30 remote ones leave the 50 finished last.
    if (out.history.size() > kMaxHistory)
        out.history.resize(kMaxHistory);
    out.frozen = local.frozen || remote.frozen;
    return out;
}

QString footerSummary(const Snapshot &snapshot)
{
    if (snapshot.running.isEmpty() && snapshot.waiting.isEmpty())
        return QStringLiteral("Idle");
    // The running count is given even when it is zero, as in "0 running · 2 waiting".
    QString text = QString::number(snapshot.running.size()) + QStringLiteral(" running");
    if (!snapshot.waiting.isEmpty())
        text += QStringLiteral(" \u00B7 ") + QString::number(snapshot.waiting.size()) + QStringLiteral(" waiting");
    return text;
}

QString freezeLabel(bool frozen)
{
    return frozen ? QStringLiteral("Frozen") : QStringLiteral("Freeze");
}

QString freezeHelp(bool frozen)
{
    return frozen ? QStringLiteral("Resume model processing")
                  : QStringLiteral("Pause processing so you can inspect the queue without it moving");
}

// 59.9 gives "59s", and 125.7 is cut to 125 and gives "2m 05s". Negative values keep their sign
// and stay in seconds, so -3.5 gives "-3s"; NaN and infinities give "0s".
QString elapsed(double seconds)
{
    // Truncated toward zero; a huge or non-finite value would overflow the integer.
    const double clamped = std::isfinite(seconds) ? std::clamp(seconds, -1e15, 1e15) : 0.0;
    const qint64 s = static_cast<qint64>(clamped);
    if (s > 59)
        return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QString::number(s) + QLatin1Char('s');
}

QString displayLabel(const QString &label)
{
    return label.isEmpty() ? QStringLiteral("AI request") : label;
}

QString statusText(const Request &request, Kind kind, std::optional<int> position, Timestamp now)
{
    // History is decided by the section, before the start time is looked at. A run time that is
    // missing or under a second is left out, so no line says "ran for 0s".
    if (kind == Kind::history) {
        const std::optional<double> ran = request.ranFor();
        if (!ran || *ran < 1)
            return QStringLiteral("Completed");
        return QStringLiteral("Completed \u00B7 ran for ") + elapsed(*ran);
    }
    // From here the start time decides, not the kind: a request listed as running but without a
    // start time reads as waiting, and has a position only if the caller gave one. After 0.4 s in
    // first place the text is "Waiting · position 1".
    if (!request.startedAt) {
        const double d = request.queuedFor(now);
        QString text = d < 1 ? QStringLiteral("Waiting") : QStringLiteral("Waiting ") + elapsed(d);
        if (position)
            text += QStringLiteral(" \u00B7 position ") + QString::number(*position);
        return text;
    }
    const double d = request.runningFor(now).value_or(0);
    return d < 1 ? QStringLiteral("Running") : QStringLiteral("Running for ") + elapsed(d);
}

QString detailText(const QString &detail)
{
    return shown(detail).value_or(QStringLiteral("No prompt detail for this request."));
}

std::optional<QString> outputText(const std::optional<QString> &result)
{
    if (!result)
        return std::nullopt;
    return shown(*result);
}

QString priorityMeaning(Priority priority)
{
    // There is no default label, so compilers can warn when an enumerator is added; the empty text
    // at the end is for values outside the enumeration.
    switch (priority) {
    case Priority::background: return QStringLiteral("Background backlog work you're not actively watching.");
    case Priority::completion:
        return QStringLiteral("Wrapping up a finished turn \u2014 runs ahead of background backlog work.");
    case Priority::bashSummary:
        return QStringLiteral(
            "Summarizing command output for a running turn \u2014 runs ahead of background backlog work.");
    case Priority::interactive:
        return QStringLiteral(
            "User-facing work you're waiting on right now \u2014 it preempts queued background work.");
    }
    return {};
}

QString priorityKey(Priority priority)
{
    switch (priority) {
    case Priority::background: return QStringLiteral("background");
    case Priority::completion: return QStringLiteral("completion");
    case Priority::bashSummary: return QStringLiteral("bashSummary");
    case Priority::interactive: return QStringLiteral("interactive");
    }
    return {};
}

// The three keys must differ from each other, as ModelQueuePanel joins them to the trace id to
// tell cached texts apart.
QString kindKey(Kind kind)
{
    switch (kind) {
    case Kind::running: return QStringLiteral("running");
    case Kind::waiting: return QStringLiteral("waiting");
    case Kind::history: return QStringLiteral("history");
    }
    return {};
}

} // namespace kelvane::ModelQueueRules
