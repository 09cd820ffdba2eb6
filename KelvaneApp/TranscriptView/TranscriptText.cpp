/*
 * Turns agent events, tool results, usage figures and file locks into the short texts, icons and
 * colours of transcript rows. eventLine is the main path: it switches on the event's case and
 * fills an icon, a text and a colour, calling the other functions for usage, retry and raw JSON
 * texts. It returns nothing for events drawn elsewhere, and the sign-in test runs before an error
 * line is built, so a failed sign-in gives no line. The functions keep no state between calls, so
 * they can be called in any order.
 */
#include "TranscriptText.h"

#include "Base/TextRules.h"
#include "Transcript/TokenFormatting.h"
#include "Transcript/TranscriptFolding.h"
#include "TranscriptView/ToolApprovals.h"

#include <QtCore/QTextBoundaryFinder>

namespace kelvane {

// The switch names each enumerator and has no default, so a compiler can warn when a colour is
// added without its name. The return after it serves only a value outside the enum.
QString rawValue(LineColor color)
{
    switch (color) {
    case LineColor::secondary:
        return QStringLiteral("secondary");
    case LineColor::tertiary:
        return QStringLiteral("tertiary");
    case LineColor::accent:
        return QStringLiteral("accent");
    case LineColor::attention:
        return QStringLiteral("attention");
    case LineColor::success:
        return QStringLiteral("success");
    case LineColor::paused:
        return QStringLiteral("paused");
    case LineColor::danger:
        return QStringLiteral("danger");
    }
    return QStringLiteral("secondary");
}

namespace TranscriptText {

// Three forms are tried in order: a string, the texts of an array, then the JSON. An array of
// {"text":"a"}, 5 and {"text":"b"} gives "a" and "b" on two lines; the 5 is dropped because
// another element had text.
QString resultText(const JSONValue &content)
{
    if (auto s = content.stringValue())
        return *s;
    if (const JSONValue::Array *array = content.arrayValue()) {
        QStringList texts;
        for (const JSONValue &element : *array) {
            // Elements are looked up by key below, so anything but an object is passed over first.
            if (!element.objectValue())
                continue;
            if (auto text = element["text"]) {
                if (auto s = text->stringValue())
                    texts << *s;
            }
        }
        // The test is on the number of texts found, not their length: a single "text" that is
        // empty still gives an empty result. An array without one falls through to its JSON.
        if (!texts.isEmpty())
            return texts.join(QLatin1Char('\n'));
    }
    QString json = content.canonicalString();
    return json == QLatin1String("null") ? QString() : json;
}

// Parts are joined at the end, so an absent figure leaves no stray separator, and a usage without
// figures gives an empty string. Input 1200, cache-read 0 and output 45 give "in 1200 · out 45".
QString usageText(const Usage &usage)
{
    QStringList parts;
    if (usage.inputTokens)
        parts << QStringLiteral("in %1").arg(*usage.inputTokens);
    if (usage.cachedInputTokens && *usage.cachedInputTokens > 0)
        parts << QStringLiteral("cache-read %1").arg(*usage.cachedInputTokens);
    if (usage.cacheCreationInputTokens && *usage.cacheCreationInputTokens > 0)
        parts << QStringLiteral("cache-write %1").arg(*usage.cacheCreationInputTokens);
    if (usage.outputTokens)
        parts << QStringLiteral("out %1").arg(*usage.outputTokens);
    // Four decimals keep small costs visible: 0.01234 is shown as $0.0123.
    if (usage.costUSD)
        parts << QString::asprintf("$%.4f", *usage.costUSD);
    return parts.join(QStringLiteral(" · "));
}

QString thinkingTokensText(qint64 total, qint64 delta, double elapsed)
{
    QString text = QStringLiteral("Thinking · ") + TokenFormatting::shortCount(total) + QStringLiteral(" tokens");
    if (delta > 0)
        text += QStringLiteral(" (+") + TokenFormatting::shortCount(delta) + QLatin1Char(')');
    return text + QStringLiteral(" · ") + TokenFormatting::elapsed(elapsed);
}

// The limit counts clusters, while the string is cut in UTF-16 units. For "e", a combining accent,
// "a" and "b" with limit 2, the boundaries found are 2 and 3, so three units are kept: the
// accented letter and "a". A limit of 0 gives an empty string.
QString graphemePrefix(const QString &text, qsizetype limit)
{
    if (text.size() <= limit) // never more clusters than code units
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype clusters = 0;
    qsizetype end = 0;
    while (clusters < limit) {
        const qsizetype next = finder.toNextBoundary();
        // The finder returns -1 once it is past the end. The text then has more code units than
        // the limit but fewer clusters, so nothing is cut.
        if (next < 0)
            return text;
        end = next;
        ++clusters;
    }
    return text.left(end);
}

// A small scanner that tracks whether it is inside a string, since commas and colons there are
// content. {"a":"x,y","b":1} becomes {"a": "x,y", "b": 1}. The input must be compact, or existing
// spaces would be doubled.
QString spacedJson(const QString &compactJson)
{
    QString out;
    // Room for one added space per eight characters; a low estimate costs only a reallocation.
    out.reserve(compactJson.size() + compactJson.size() / 8);
    bool inString = false;
    bool escaped = false;
    for (const QChar c : compactJson) {
        out += c;
        if (inString) {
            // An escape covers exactly one character. So a backslash and a quote stay inside the
            // string, while two backslashes and a quote end it, because the second backslash is
            // the escaped one.
            if (escaped)
                escaped = false;
            else if (c == u'\\')
                escaped = true;
            else if (c == u'"')
                inString = false;
        } else if (c == u'"') {
            inString = true;
        } else if (c == u',' || c == u':') {
            out += u' ';
        }
    }
    return out;
}

// Spaces are added before the cut, so they count toward the limit. The tests for an empty object
// and null compare whole strings and so need the compact form.
QString rawLine(const std::optional<QString> &nativeType, const QString &canonicalJson)
{
    QString line = QLatin1Char('[') + nativeType.value_or(QStringLiteral("?")) + QStringLiteral("] ");
    if (canonicalJson == QLatin1String("{}") || canonicalJson == QLatin1String("null"))
        return line;
    return line + TextRules::truncatedWithEllipsis(spacedJson(canonicalJson), kRawJsonLimit);
}

std::optional<EventLine> eventLine(const AgentEvent &event)
{
    using Case = AgentEvent::Kind::Case;
    const AgentEvent::Kind &kind = event.kind();
    // Icon names are given as Latin-1 literals; the text is moved into the line.
    const auto line = [](const char *icon, QString text, LineColor color) {
        return EventLine{QString::fromLatin1(icon), std::move(text), color};
    };
    switch (kind.kindCase()) {
    case Case::sessionStarted:
        return line("info.circle", QStringLiteral("Session started · ") + kind.as<SessionStarted>()->model,
                    LineColor::tertiary);
    case Case::fileChange: {
        const FileChange *change = kind.as<FileChange>();
        return line("doc.badge.gearshape", toRawValue(change->kind) + QLatin1Char(' ') + change->path,
                    LineColor::paused);
    }
    case Case::approvalRequested:
        return line("pause.circle", QStringLiteral("Approval requested: ") + kind.as<ApprovalRequest>()->title,
                    LineColor::attention);
    case Case::approvalResolved: {
        const ApprovalResolved *resolved = kind.as<ApprovalResolved>();
        // A temporary approval is built around the resolution so that state() derives the state,
        // and the icon follows from that.
        ToolApproval approval{resolved->id, 0, std::nullopt, *resolved};
        const ToolApprovalState state = approval.state();
        return EventLine{ToolApprovalText::stateIcon(state), ToolApprovalText::resolutionText(*resolved),
                         LineColor::secondary};
    }
    case Case::usage:
        return line("chart.bar", usageText(*kind.as<Usage>()), LineColor::secondary);
    // Both fields are optional: a missing type reads "?", a missing status adds nothing.
    case Case::rateLimit: {
        const RateLimit *limit = kind.as<RateLimit>();
        return line("hourglass",
                    QStringLiteral("Rate limit: ") + limit->rateLimitType.value_or(QStringLiteral("?"))
                        + QLatin1Char(' ') + limit->status.value_or(QString()),
                    LineColor::secondary);
    }
    case Case::turnCompleted:
        return line("circle.dotted", QStringLiteral("Turn completed"), LineColor::secondary);
    case Case::runFinished:
        switch (kind.as<RunFinished>()->outcome) {
        case RunFinished::Outcome::completed:
            return line("flag.checkered", QStringLiteral("Run completed"), LineColor::success);
        case RunFinished::Outcome::interrupted:
            return line("octagon", QStringLiteral("Run stopped"), LineColor::attention);
        case RunFinished::Outcome::errored:
            // A run that failed on sign-in gives no line, just as the error case below gives none
            // for the same kind of message.
            if (authErrorMessage(kind))
                return std::nullopt;
            return line("exclamationmark.triangle", QStringLiteral("Run errored"), LineColor::danger);
        case RunFinished::Outcome::maxTurns:
            return line("flag.checkered", QStringLiteral("Run maxTurns"), LineColor::success);
        }
        return std::nullopt;
    case Case::error: {
        const QString &message = kind.as<AgentError>()->message;
        // The sign-in test comes before the retry test, so a retried request whose message reads
        // as a failed sign-in gives no line either.
        if (isAuthError(message))
            return std::nullopt;
        if (TranscriptFolding::isRequestRetry(kind))
            return line("arrow.clockwise", requestRetryText(*kind.as<AgentError>()), LineColor::attention);
        return line("exclamationmark.triangle", message, LineColor::danger);
    }
    case Case::note: {
        const NoteEvent *note = kind.as<NoteEvent>();
        return EventLine{note->icon.value_or(QStringLiteral("arrow.triangle.branch")), note->text,
                         LineColor::secondary};
    }
    case Case::raw:
        return line("questionmark.circle", rawLine(event.nativeType(), kind.as<Raw>()->native.canonicalString()),
                    LineColor::secondary);
    // Listed one by one instead of under a default, so that a compiler can point out a new case
    // that has no decision here.
    case Case::userText:
    case Case::assistantText:
    case Case::thinking:
    case Case::toolCallStarted:
    case Case::toolCallInputDelta:
    case Case::toolCallCompleted:
    case Case::toolResult:
        return std::nullopt;
    }
    return std::nullopt;
}

// The sentence is built from the error's native JSON, not from its message. An error_status of
// 529, attempt 7 and max_retries 10 give "The model server is overloaded (529) — retry 7 of 10".
// Without an attempt only the cause is returned; without max_retries the "of 10" is left out.
QString requestRetryText(const AgentError &error)
{
    const JSONValue line = error.native.value_or(JSONValue());
    // A missing key and a value that is no integer both give nothing, so the code below has one
    // absent case to handle.
    const auto integer = [&line](const char *key) -> std::optional<qint64> {
        const std::optional<JSONValue> value = line[key];
        return value ? value->intValue() : std::nullopt;
    };
    const std::optional<qint64> status = integer("error_status");
    QString cause;
    // No status is read as no answer from the server at all. This must be tested first, because
    // the branches after it dereference the status.
    if (!status)
        cause = QStringLiteral("Cannot reach the model server");
    else if (*status == 429)
        cause = QStringLiteral("The model server is limiting requests (429)");
    else if (*status == 529)
        cause = QStringLiteral("The model server is overloaded (529)");
    else
        cause = QStringLiteral("The model server answered with an error (%1)").arg(*status);
    const std::optional<qint64> attempt = integer("attempt");
    if (!attempt)
        return cause;
    if (const std::optional<qint64> most = integer("max_retries"))
        return cause + QStringLiteral(" \u2014 retry %1 of %2").arg(*attempt).arg(*most);
    return cause + QStringLiteral(" \u2014 retry %1").arg(*attempt);
}

// The candidate message is picked by event case first and tested once at the end. A run's final
// text counts only when its outcome is errored, so a completed run that merely talks about a 401
// is not taken for a failed sign-in.
std::optional<QString> authErrorMessage(const AgentEvent::Kind &kind)
{
    using Case = AgentEvent::Kind::Case;
    std::optional<QString> message;
    if (kind.is(Case::error))
        message = kind.as<AgentError>()->message;
    else if (kind.is(Case::runFinished) && kind.as<RunFinished>()->outcome == RunFinished::Outcome::errored)
        message = kind.as<RunFinished>()->finalText;
    if (message && isAuthError(*message))
        return message;
    return std::nullopt;
}

bool isAuthError(const QString &message)
{
    // Keep the phrases in lower case: they are compared with the lower-cased message, so one with
    // a capital would never match.
    static const QLatin1StringView phrases[] = {
        QLatin1StringView("401"),
        QLatin1StringView("authentication_error"),
        QLatin1StringView("invalid authentication"),
        QLatin1StringView("invalid x-api-key"),
        QLatin1StringView("invalid bearer token"),
        QLatin1StringView("oauth token has expired"),
        QLatin1StringView("unauthorized"),
        QLatin1StringView("not logged in"),
        QLatin1StringView("please run /login"),
    };
    const QString lower = message.toLower();
    for (QLatin1StringView phrase : phrases) {
        if (lower.contains(phrase))
            return true;
    }
    return false;
}

QString lockPathList(const QStringList &paths)
{
    if (paths.isEmpty())
        return QStringLiteral("no files");
    // mid stops at the end of the list, so a single path comes out alone, without a comma.
    QString text = paths.mid(0, 2).join(QStringLiteral(", "));
    if (paths.size() > 2)
        text += QStringLiteral(" +%1 more").arg(paths.size() - 2);
    return text;
}

QString lockText(const NoteLock &lock)
{
    switch (lock.state) {
    case NoteLock::State::waiting:
        return QStringLiteral("Waiting for lock · ") + lockPathList(lock.paths);
    case NoteLock::State::acquired:
        return QStringLiteral("Locked · ") + lockPathList(lock.paths);
    case NoteLock::State::released:
        return QStringLiteral("Lock released · ") + lockPathList(lock.paths);
    }
    return lockPathList(lock.paths);
}

QString lockIcon(NoteLock::State state)
{
    switch (state) {
    case NoteLock::State::waiting:
        return QStringLiteral("hourglass");
    case NoteLock::State::acquired:
        return QStringLiteral("lock.fill");
    case NoteLock::State::released:
        return QStringLiteral("lock.open");
    }
    return QStringLiteral("lock.open");
}

} // namespace TranscriptText
} // namespace kelvane
