/*
 * Describes an agent session in fixed phrases worked out from its event list and status, without
 * asking a model. Two views of the events feed the results: the whole history, and the stretch
 * from the latest user message to the end. coarsePhrases condenses either into a few phrases,
 * while lastTurn keeps the request, reply and single actions of the latest stretch. text and
 * sessionDigest assemble these into lines. withChanges later rewrites the line changesLine
 * produced, so the format of that line and the pattern that finds it must change together.
 */
#include "HeuristicSummary.h"

#include "Base/TextRules.h"
#include "Intelligence/DisplayLines.h"
#include "Intelligence/PatternPhrasing.h"
#include "Intelligence/SummaryTexts.h"
#include "Intelligence/ToolFamily.h"
#include "Records/RunEnd.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <algorithm>

namespace kelvane::HeuristicSummary {

namespace {

using Case = AgentEvent::Kind::Case;

// Null when the event is of another case. Pass only a case whose payload is a TextChunk, as
// userText and assistantText are, because the payload is read as that type.
const TextChunk *textOf(const AgentEvent &event, Case c)
{
    return event.kind().is(c) ? event.kind().as<TextChunk>() : nullptr;
}

const ToolCall *completedCall(const AgentEvent &event)
{
    return event.kind().is(Case::toolCallCompleted) ? event.kind().as<ToolCall>() : nullptr;
}

// Gives 0 when there is no user message, so the recent stretch is then the whole history. An empty
// list gives 0 too, which is still a valid offset for the span.
qsizetype latestUserPosition(const QList<AgentEvent> &events)
{
    for (qsizetype i = events.size() - 1; i >= 0; --i) {
        if (events[i].kind().is(Case::userText))
            return i;
    }
    return 0;
}

// The stretch begins with the user message itself. The span borrows the list's storage, so the
// list must stay alive and unmodified while the span is in use.
std::span<const AgentEvent> recentStretch(const QList<AgentEvent> &events)
{
    const std::span<const AgentEvent> all(events.constData(), static_cast<size_t>(events.size()));
    return all.subspan(static_cast<size_t>(latestUserPosition(events)));
}

QStringList userMessages(const QList<AgentEvent> &events)
{
    QStringList messages;
    for (const AgentEvent &event : events) {
        if (const TextChunk *chunk = textOf(event, Case::userText))
            messages.append(chunk->text);
    }
    return messages;
}

// The first `count` characters, then each line feed as one space.
QString flattened(const QString &text, qsizetype count)
{
    QString cut = TextRules::graphemePrefix(text, count);
    cut.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return cut;
}

QString capitalisedFirst(const QString &phrase)
{
    // Takes a whole character as the user sees it, not one UTF-16 unit, so a surrogate pair or a
    // letter with combining marks is not split before it is upper-cased.
    const QString first = TextRules::graphemePrefix(phrase, 1);
    return first.toUpper() + phrase.mid(first.size());
}

QString bullet(const QString &phrase)
{
    return QLatin1String("- ") + capitalisedFirst(phrase);
}

// No value means that text leaves out the "Next" heading as well as the step.
std::optional<QString> nextStep(SessionStatus status)
{
    switch (status) {
    case SessionStatus::idle:
        return std::nullopt;
    case SessionStatus::provisioning:
    case SessionStatus::running:
        return QStringLiteral("Wait for the current run to finish");
    case SessionStatus::awaitingApproval:
        return QStringLiteral("Approve or deny the pending action");
    case SessionStatus::awaitingInput:
    case SessionStatus::finished:
        return QStringLiteral("Send your next instruction");
    case SessionStatus::interrupted:
        return QStringLiteral("Resume or send a new message");
    case SessionStatus::error:
        return QStringLiteral("Review the error and retry");
    }
    return std::nullopt;
}

QString commandAction(const QString &command)
{
    // The limit counts characters of the command alone; the words and backticks around it come on
    // top of the 80.
    return QLatin1String("ran `") + TextRules::graphemePrefix(command, 80) + QLatin1Char('`');
}

// Lines split at line feeds only: a carriage return and line feed form one character and do
// not split.
QStringList splitAtLineFeeds(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "a\r\nb\nc" gives two lines, "a\r\nb" and "c". The part after the last line feed is
        // added even when empty, so the result has at least one entry.
        if (text.at(i) == QLatin1Char('\n') && !(i > 0 && text.at(i - 1) == QLatin1Char('\r'))) {
            lines.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    lines.append(text.mid(start));
    return lines;
}

} // namespace

// Gives a lower-case phrase in the past tense, such as "read src/a.cpp". A known tool whose
// argument is absent gives nothing, and lastTurn then skips the call; a tool not listed here is
// described by its bare name.
std::optional<QString> actionDescription(const ToolCall &call)
{
    const QString &name = call.name;
    // Looks up one string argument and runs the phrase function only when it is there, so the
    // functions below can rely on having a value.
    auto with = [&](const char *argument, auto phrase) -> std::optional<QString> {
        const std::optional<QString> value = ToolFamilies::stringArgument(call, argument);
        if (!value)
            return std::nullopt;
        return phrase(*value);
    };

    if (name == QLatin1String("Read"))
        return with("file_path", [](const QString &p) { return QLatin1String("read ") + p; });
    if (name == QLatin1String("Write"))
        return with("file_path", [](const QString &p) { return QLatin1String("wrote ") + p; });
    if (name == QLatin1String("Edit") || name == QLatin1String("MultiEdit"))
        return with("file_path", [](const QString &p) { return QLatin1String("edited ") + p; });
    if (name == QLatin1String("NotebookEdit"))
        return with("notebook_path", [](const QString &p) { return QLatin1String("edited ") + p; });
    if (name == QLatin1String("Bash"))
        return with("command", [](const QString &c) { return commandAction(c); });
    if (name == QLatin1String("Grep")) {
        return with("pattern", [](const QString &p) {
            return QString::fromUtf8("searched for \u201c") + PatternPhrasing::naturalizeSearchPattern(p, PatternPhrasing::kUnboundedLimit)
                + QString::fromUtf8("\u201d");
        });
    }
    if (name == QLatin1String("Glob"))
        return with("pattern", [](const QString &p) { return QLatin1String("listed ") + PatternPhrasing::naturalizeGlobPattern(p, PatternPhrasing::kUnboundedLimit); });
    if (name == QLatin1String("WebFetch"))
        return with("url", [](const QString &u) { return QLatin1String("fetched ") + u; });
    if (name == QLatin1String("WebSearch")) {
        return with("query", [](const QString &q) {
            return QString::fromUtf8("web-searched \u201c") + q + QString::fromUtf8("\u201d");
        });
    }
    if (name == QLatin1String("Task"))
        return QStringLiteral("ran a subagent");
    if (name == QLatin1String("mcp__kelvane__host_exec"))
        return with("command", [](const QString &c) { return commandAction(c) + QLatin1String(" on the host"); });
    return name;
}

// Reads the recent stretch once, in order. The request comes from the user message that opens it,
// or stays unset when the history has none.
Turn lastTurn(const QList<AgentEvent> &events)
{
    Turn turn;
    QSet<QString> seen;
    // Repeated phrases are dropped and the order of first appearance is kept, so reading one file
    // three times yields one action. The set serves the lookup, the list the order.
    auto addAction = [&](const QString &phrase) {
        if (seen.contains(phrase))
            return;
        seen.insert(phrase);
        turn.actions.append(phrase);
    };
    for (const AgentEvent &event : recentStretch(events)) {
        const AgentEvent::Kind &kind = event.kind();
        if (const TextChunk *chunk = textOf(event, Case::userText)) {
            turn.request = chunk->text;
        } else if (const TextChunk *reply = textOf(event, Case::assistantText)) {
            // Each complete reply replaces the one before, so the last one stands. Partial chunks
            // are passed over, since they hold unfinished text.
            if (!reply->isPartial)
                turn.reply = reply->text;
        } else if (const ToolCall *call = completedCall(event)) {
            if (const std::optional<QString> phrase = actionDescription(*call))
                addAction(*phrase);
        } else if (kind.is(Case::fileChange)) {
            const FileChange *change = kind.as<FileChange>();
            addAction(toRawValue(change->kind) + QLatin1Char(' ') + change->path);
        }
    }
    return turn;
}

// Counts kinds of work instead of listing calls, and returns at most three phrases in a fixed
// order: edits, exploration, online lookups. Calls to tools not named here, Bash among them, add
// nothing.
QStringList coarsePhrases(std::span<const AgentEvent> events)
{
    QSet<QString> edited;
    int reads = 0;
    int searches = 0;
    int lookups = 0;
    for (const AgentEvent &event : events) {
        if (event.kind().is(Case::fileChange)) {
            // Files are gathered by last path component, so a fileChange event and the Write or
            // Edit call for the same file count once, even if one gives a longer path than the
            // other.
            edited.insert(DisplayLines::lastPathComponent(event.kind().as<FileChange>()->path));
            continue;
        }
        const ToolCall *call = completedCall(event);
        if (!call)
            continue;
        const QString &name = call->name;
        if (name == QLatin1String("Write") || name == QLatin1String("Edit") || name == QLatin1String("MultiEdit")
            || name == QLatin1String("NotebookEdit")) {
            std::optional<QString> path = ToolFamilies::stringArgument(*call, "file_path");
            if (!path)
                path = ToolFamilies::stringArgument(*call, "notebook_path");
            if (path)
                edited.insert(DisplayLines::lastPathComponent(*path));
        } else if (name == QLatin1String("Read")) {
            ++reads;
        } else if (name == QLatin1String("Grep") || name == QLatin1String("Glob")) {
            ++searches;
        } else if (name == QLatin1String("WebFetch") || name == QLatin1String("WebSearch")) {
            ++lookups;
        }
    }

    QStringList phrases;
    if (!edited.isEmpty()) {
        QStringList names(edited.cbegin(), edited.cend());
        // A QSet has no defined iteration order; without the sort the same events could name
        // different files from one run to the next.
        std::sort(names.begin(), names.end(), &TextRules::codePointLess);
        const qsizetype n = names.size();
        QString phrase = QStringLiteral("edited %1 %2 (").arg(n).arg(n == 1 ? QStringLiteral("file") : QStringLiteral("files"));
        // Three names are shown and the rest counted: five files a to e give "edited 5 files (a,
        // b, c +2 more)".
        phrase += names.mid(0, 3).join(QLatin1String(", "));
        if (n >= 4)
            phrase += QStringLiteral(" +%1 more").arg(n - 3);
        phrase += QLatin1Char(')');
        phrases.append(phrase);
    }
    // Reads and searches share one phrase, so their counts matter only as zero or not.
    if (reads > 0 || searches > 0)
        phrases.append(QStringLiteral("explored the codebase"));
    if (lookups > 0)
        phrases.append(QStringLiteral("looked things up online"));
    return phrases;
}

namespace {

// How the last run ended, when it did not end well: the note of a run a quit cut off, or the
// first line of the error that ended it. Nothing for a run that ended otherwise.
std::optional<QString> abnormalEnd(const Session &session, const QList<AgentEvent> &events)
{
    if (session.status == SessionStatus::interrupted) {
        // Walks back from the newest event and stops at the latest user message, so a note left by
        // an earlier run is not taken for the end of this one.
        for (auto it = events.crbegin(); it != events.crend(); ++it) {
            const AgentEvent::Kind &kind = it->kind();
            if (kind.is(Case::userText))
                break;
            if (kind.is(Case::note) && kind.as<NoteEvent>()->text == RunEnd::kEndedAtQuit)
                return QStringLiteral("- Ended when Kelvane quit");
        }
        return QStringLiteral("- Interrupted before it finished");
    }
    if (session.status != SessionStatus::error)
        return std::nullopt;
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        const AgentEvent::Kind &kind = it->kind();
        if (kind.is(Case::userText))
            break;
        // A recoverable error does not count as the end of the run. If the event gives no usable
        // text, the walk goes on to older events of the same run before settling for the general
        // line.
        std::optional<QString> said;
        if (kind.is(Case::error) && !kind.as<AgentError>()->recoverable)
            said = kind.as<AgentError>()->message;
        else if (kind.is(Case::runFinished) && kind.as<RunFinished>()->outcome == RunFinished::Outcome::errored)
            said = kind.as<RunFinished>()->finalText;
        // Trimming comes first so that leading blank lines do not make the first line empty:
        // "\nBuild failed\nat step 2" is reported as "Build failed".
        const QString first = said ? TextRules::trimmedWhiteSpaceAndNewlines(*said).section(u'\n', 0, 0) : QString();
        if (!first.isEmpty())
            return QStringLiteral("- Failed: ") + flattened(first, 200);
    }
    return QStringLiteral("- Failed before it finished");
}

} // namespace

// Builds up to three sections, "Done", "Just now" and "Next", as Markdown lines. "Just now" gets
// at least one bullet in every branch below, so its heading never stands alone.
QString text(const Session &session, const QList<AgentEvent> &events)
{
    const qsizetype messages = userMessages(events).size();
    // A turn at work has not replied yet, even when its message is not in the history so far.
    const bool working = session.status == SessionStatus::provisioning || session.status == SessionStatus::running
                         || session.status == SessionStatus::awaitingApproval;
    if (messages == 0 && !working)
        return QString::fromUtf8("**New chat** \u2014 send a message to get started.");

    QStringList lines;
    const std::span<const AgentEvent> all(events.constData(), static_cast<size_t>(events.size()));
    const QStringList overall = coarsePhrases(all);
    // With a single message, "Just now" already covers everything since it, so the summary of the
    // whole history appears from the second message on.
    if (messages >= 2 && !overall.isEmpty()) {
        lines.append(QStringLiteral("**Done:**"));
        for (const QString &phrase : overall.mid(0, 4))
            lines.append(bullet(phrase));
    }

    lines.append(QStringLiteral("**Just now:**"));
    const QStringList recent = coarsePhrases(recentStretch(events));
    // An abnormal end is placed after the phrases for work done before it, and is shown even when
    // there are none. It also takes precedence over the "Replied" line, which would misreport a
    // failed run.
    if (const std::optional<QString> end = abnormalEnd(session, events)) {
        for (const QString &phrase : recent.mid(0, 3))
            lines.append(bullet(phrase));
        lines.append(*end);
    } else if (recent.isEmpty()) {
        lines.append(working ? QStringLiteral("- Working on your message") : QStringLiteral("- Replied to your message"));
    } else {
        for (const QString &phrase : recent.mid(0, 3))
            lines.append(bullet(phrase));
    }

    if (const QString changes = changesLine(session.diffStat); !changes.isEmpty())
        lines.append(changes);

    if (const std::optional<QString> step = nextStep(session.status)) {
        lines.append(QStringLiteral("**Next:**"));
        lines.append(QLatin1String("- ") + *step);
    }
    return lines.join(QLatin1Char('\n'));
}

QString changesLine(const std::optional<DiffStat> &diff)
{
    if (!diff || diff->filesChanged <= 0)
        return QString();
    return QStringLiteral("- %1 %2 changed (+%3 \u2212%4)")
        .arg(diff->filesChanged)
        .arg(diff->filesChanged == 1 ? QStringLiteral("file") : QStringLiteral("files"))
        .arg(diff->added)
        .arg(diff->removed);
}

// Brings the change count in an existing summary up to date. A line is replaced, or removed when
// there is no longer any change, but none is added: a summary without such a line comes back as it
// was.
QString withChanges(const QString &summary, const std::optional<DiffStat> &diff)
{
    // Anchored at both ends, so a bullet that merely mentions changed files is left alone.
    static const QRegularExpression written(QStringLiteral("^- \\d+ files? changed \\(\\+\\d+ \u2212\\d+\\)$"));
    const QString now = changesLine(diff);
    QStringList lines = summary.split(u'\n');
    bool found = false;
    // Runs from the end so that removing a line does not shift the indexes still to be visited.
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (!written.match(lines.at(i)).hasMatch())
            continue;
        found = true;
        if (now.isEmpty())
            lines.removeAt(i);
        else
            lines[i] = now;
    }
    return found ? lines.join(u'\n') : summary;
}

// Lays out the whole session first, then a blank line, then the latest turn. Each quoted text is
// flattened to one line and cut to its own limit, which bounds the digest however long the
// messages are.
QString sessionDigest(const QList<AgentEvent> &events)
{
    QStringList lines;
    const QStringList messages = userMessages(events);
    if (!messages.isEmpty()) {
        lines.append(QStringLiteral("The user's requests so far (each is a task to account for):"));
        // Takes the twelve oldest messages. In a longer session the newest is still present, as
        // the "Most recent request" below.
        for (const QString &message : messages.mid(0, 12))
            lines.append(QLatin1String("- ") + flattened(message, 160));
    }

    const std::span<const AgentEvent> all(events.constData(), static_cast<size_t>(events.size()));
    const QStringList overall = coarsePhrases(all);
    if (!overall.isEmpty())
        lines.append(QLatin1String("Across the whole session the agent has: ") + overall.join(QLatin1String("; ")) + QLatin1Char('.'));

    lines.append(QString());

    const Turn turn = lastTurn(events);
    if (turn.request)
        lines.append(QLatin1String("Most recent request: ") + flattened(*turn.request, 200));

    const QStringList recent = coarsePhrases(recentStretch(events));
    if (recent.isEmpty())
        lines.append(QStringLiteral("In the most recent run the agent only replied (no tool actions)."));
    else
        lines.append(QLatin1String("In the most recent run the agent: ") + recent.join(QLatin1String("; ")) + QLatin1Char('.'));

    if (turn.reply) {
        lines.append(QString::fromUtf8("Agent's latest reply (context only \u2014 describe what it DID, not the topic it "
                                       "discussed): ")
                     + flattened(*turn.reply, 400));
    }
    return lines.join(QLatin1Char('\n'));
}

// Reduces a reply with bold headings to the lines about finished work: "**Done:**\n- Edited
// a\n**Next:**\n- Run tests" becomes "- Edited a".
QString completedRecap(const QString &reply)
{
    QStringList kept;
    bool skipping = false;
    for (const QString &rawLine : splitAtLineFeeds(reply)) {
        const QString line = TextRules::trimmed(rawLine, [](char32_t c) { return c == U' ' || c == U'\t'; });
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("**"))) {
            // Every line that opens with "**" is dropped and decides afresh whether the lines
            // after it are kept, so a "next" section lasts until the following heading. The test
            // ignores case and finds the word anywhere in the line.
            skipping = line.toLower().contains(QLatin1String("next"));
            continue;
        }
        // Repeats are found by comparing trimmed lines, so a bullet that appears under two
        // headings is kept once, at its first place.
        if (skipping || kept.contains(line))
            continue;
        kept.append(line);
    }
    // A reply made up of nothing but headings and next steps is returned unchanged, so a reply
    // with text never turns into an empty recap.
    if (kept.isEmpty())
        return reply;
    return kept.join(QLatin1Char('\n'));
}

} // namespace kelvane::HeuristicSummary
