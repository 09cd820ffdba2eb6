/*
 * Turns agent events into transcript rows and supplies the rules for grouping tool rows, matching
 * lock paths and placing events under subagents. FlatBuilder::add maps message and call ids to row
 * positions, so a later event about the same message or call updates its row in place. This holds
 * only while rows are neither removed nor reordered. The other functions keep no state of their
 * own. The caller owns the parent map, and recordParent must have seen a call before parentOf can
 * place its result or file change.
 */
#include "TranscriptFolding.h"

#include "Approvals/RiskClassifier.h"
#include "Base/TextRules.h"
#include "Conflicts/LockPath.h"

#include <algorithm>

namespace kelvane {

namespace TranscriptFolding {

using Case = AgentEvent::Kind::Case;
using namespace TranscriptProjection;

// These kinds also leave a run of retries open in FlatBuilder::add, and isQuiet counts their rows
// as quiet, so adding a kind here changes both.
bool isDebugKind(Case c)
{
    return c == Case::usage || c == Case::rateLimit || c == Case::turnCompleted || c == Case::raw;
}

// ---- Signatures ----
// A group's signature is a sum of position-keyed call hashes, so one entry can be replaced
// without rehashing the whole run.

namespace {

// Each step can be undone (a shift-xor or an odd multiplication), so different inputs never give
// the same output. Zero stays zero, which positionTerm has to avoid.
quint64 mix64(quint64 x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

} // namespace

// The hash of the name seeds the hash of the input, so both count. The call id is left out: two
// calls with the same name and input hash alike.
quint64 callHash(const ToolCall &call)
{
    const size_t h = qHash(call.input.canonicalString(), qHash(call.name, size_t(0)));
    return mix64(static_cast<quint64>(h));
}

// Addition ignores order, so the position is mixed into each term; otherwise swapping two calls
// would leave the sum unchanged. The index is shifted by one because mix64(0) is 0 and would add
// nothing at the first position.
quint64 positionTerm(quint64 hash, size_t index)
{
    return mix64(hash ^ mix64(0x9e3779b97f4a7c15ull * (index + 1)));
}

// The sum wraps modulo 2^64, so replacing an entry means subtracting its old positionTerm and
// adding the new one. Do that on the raw sum and finish afterwards, as a finished value can no
// longer be adjusted.
quint64 finishSignature(quint64 sum, size_t count)
{
    return mix64(sum + mix64(count));
}

// ---- Row classification ----

bool isQuiet(const TranscriptItem &row)
{
    if (const Event *e = row.as<Event>())
        return isDebugKind(e->event.kind().kindCase());
    if (row.as<ThinkingTokens>())
        return true;
    if (const Thinking *t = row.as<Thinking>())
        return TextRules::isBlank(t->text);
    return false;
}

// The row's id is not carried over, since toolOf takes it again from the call.
TranscriptToolEntry entryOf(const Tool &tool)
{
    return {tool.call, tool.result, tool.finished, tool.children};
}

Tool toolOf(const TranscriptToolEntry &entry)
{
    return {entry.call.toolCallID, entry.call, entry.result, entry.finished, entry.children};
}

// The list must not be empty, as the first entry names the group. Entries added at the end
// therefore leave the id unchanged, while the signature changes with the calls.
ToolGroup groupOf(std::vector<TranscriptToolEntry> entries)
{
    std::vector<ToolCall> calls;
    calls.reserve(entries.size());
    for (const auto &entry : entries)
        calls.push_back(entry.call);
    const QString id = QStringLiteral("toolgroup-") + entries.front().call.toolCallID;
    return {id, toolGroupSignature(calls), std::move(entries)};
}

// ---- Lock paths ----

QStringList editedPathsOf(const ToolCall &call, const std::optional<QString> &worktreeRoot)
{
    QStringList paths;
    for (QString path : RiskClassifier::editedPaths(call.name, call.input)) {
        // By characters: no separator is added to the root.
        if (worktreeRoot && !worktreeRoot->isEmpty() && path.startsWith(*worktreeRoot))
            path.remove(0, worktreeRoot->size());
        // Normalised after the root is cut off, so the emptiness check below sees the final form.
        path = LockPath::normalize(path);
        if (!path.isEmpty())
            paths.push_back(path);
    }
    return paths;
}

namespace {

// A folder matches the files inside it, in either direction.
bool pathsMatch(const QString &a, const QString &b)
{
    // An empty path has no parts, and comparing zero parts succeeds, so without this check it
    // would match everything.
    if (a.isEmpty() || b.isEmpty())
        return false;
    // Whole parts are compared, not characters: "src/net" matches "src/net/a.cpp" but not
    // "src/network/a.cpp". Skipping empty parts makes "src/net/" equal to "src/net".
    const QStringList left = a.split(u'/', Qt::SkipEmptyParts);
    const QStringList right = b.split(u'/', Qt::SkipEmptyParts);
    const QStringList &shorter = left.size() <= right.size() ? left : right;
    const QStringList &longer = left.size() <= right.size() ? right : left;
    // This form of std::equal reads as many parts from the second list as the first one has, so
    // the shorter list must come first.
    return std::equal(shorter.begin(), shorter.end(), longer.begin());
}

} // namespace

bool anyMatch(const QString &lockPath, const QStringList &toolPaths)
{
    return std::any_of(toolPaths.begin(), toolPaths.end(), [&](const QString &p) { return pathsMatch(lockPath, p); });
}

const NoteLock *foldableLock(const TranscriptItem &row)
{
    const Event *e = row.as<Event>();
    if (!e)
        return nullptr;
    const NoteEvent *note = e->event.kind().as<NoteEvent>();
    if (!note || !note->lock || note->lock->paths.isEmpty())
        return nullptr;
    // Points into the row, so it is valid only while that row is neither replaced nor destroyed.
    return &*note->lock;
}

// Groups a note's lock paths by the tool each matched, tools in order of first match.
FoldEntries foldEntries(const NoteLock &lock, const std::vector<std::pair<QString, QString>> &matches)
{
    // Each match is a call id and a path. Matches (t1, a), (t2, b), (t1, c) give t1 with a and c,
    // then t2 with b; every entry takes the note's lock state.
    FoldEntries entries;
    for (const auto &match : matches) {
        const QString &callID = match.first;
        const QString &path = match.second;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.first == callID; });
        if (it == entries.end())
            entries.push_back({callID, NoteLock{lock.state, {path}}});
        else
            it->second.paths.push_back(path);
    }
    return entries;
}

// ---- Flat rows ----

template<class Row>
FlatBuilder::Change FlatBuilder::mergeText(ChunkedHashMap<QString, TextSlot> &index, const TextChunk &chunk)
{
    if (TextSlot *slot = index.find(chunk.messageID)) {
        if (Row *row = m_rows[size_t(slot->row)].asMutable<Row>()) {
            // The text is moved out of the row, extended by MessageText and moved back below. The
            // settled length lives in the slot, not the row, so it must be handed in and stored
            // again each time.
            MessageText text{std::move(row->text), slot->settled, row->partial};
            text.add(chunk);
            row->text = std::move(text.text);
            row->partial = text.partial;
            slot->settled = text.settled;
            return {Effect::replaced, slot->row, false};
        }
    }
    // The position is taken before the append, when the row count equals the index the new row
    // will get. A partial chunk starts with nothing settled, a complete one with its full length.
    index.insert(chunk.messageID, TextSlot{qsizetype(m_rows.size()), chunk.isPartial ? 0 : chunk.text.size()});
    return append(Row{chunk.messageID, chunk.text, chunk.isPartial});
}

bool isRequestRetry(const AgentEvent::Kind &kind)
{
    const AgentError *error = kind.is(Case::error) ? kind.as<AgentError>() : nullptr;
    if (!error || !error->recoverable || !error->native)
        return false;
    const std::optional<JSONValue> subtype = (*error->native)["subtype"];
    return subtype && subtype->stringValue() == QStringLiteral("api_retry");
}

// Order matters: token reports return first, then the counter and retry runs are ended or
// continued, and only then does the kind choose the row. A returned Change with no effect means
// the rows are untouched.
FlatBuilder::Change FlatBuilder::add(const AgentEvent &event)
{
    const AgentEvent::Kind &kind = event.kind();
    if (kind.is(Case::raw)) {
        if (const auto report = parseThinkingTokens(event)) {
            if (m_counterRow >= 0) {
                ThinkingTokens *row = m_rows[m_counterRow].asMutable<ThinkingTokens>();
                // A total that drops starts a new row: reports of 100, 250 and 40 leave one row at
                // 250 and another at 40.
                if (row && report->total >= row->totalTokens) {
                    row->totalTokens = report->total;
                    row->deltaTokens = report->delta;
                    row->elapsed = event.at().secondsSince(m_counterStart);
                    return {Effect::replaced, m_counterRow, false};
                }
            }
            m_counterStart = event.at();
            m_counterRow = qsizetype(m_rows.size());
            return append(ThinkingTokens{QStringLiteral("thinktok-") + QString::number(event.seq()), report->total,
                                         report->delta, 0.0});
        }
    }
    // Thinking text may come between reports of one count. Any other event ends it, including a
    // raw line that is not a report.
    if (!kind.is(Case::thinking))
        m_counterRow = -1;
    if (isRequestRetry(kind)) {
        if (m_retryRow >= 0) {
            if (Event *row = m_rows[m_retryRow].asMutable<Event>(); row && isRequestRetry(row->event.kind())) {
                // Set once, before the event is overwritten: retries with seq 5, 6 and 7 leave one
                // row holding event 7 with firstSeq 5.
                if (!row->firstSeq)
                    row->firstSeq = row->event.seq();
                row->event = event;
                return {Effect::replaced, m_retryRow, false};
            }
        }
        m_retryRow = qsizetype(m_rows.size());
        return append(Event{event});
    }
    // Debug events between two retries do not split the run; anything else makes the next retry
    // start a new row.
    if (!isDebugKind(kind.kindCase()))
        m_retryRow = -1;

    switch (kind.kindCase()) {
    case Case::assistantText:
        return mergeText<Assistant>(m_assistant, *kind.as<TextChunk>());
    case Case::thinking:
        return mergeText<Thinking>(m_thinking, *kind.as<TextChunk>());
    case Case::toolCallStarted: {
        const ToolCall &call = *kind.as<ToolCall>();
        if (const qsizetype *it = m_tools.find(call.toolCallID)) {
            // A start repeated while the call runs refines what it shows (an agent may announce a
            // call before it knows its input); a finished call keeps its completion.
            Tool *tool = m_rows[size_t(*it)].asMutable<Tool>();
            if (!tool || tool->finished || tool->call == call)
                return {};
            tool->call = call;
            return {Effect::replaced, *it, true};
        }
        m_tools.insert(call.toolCallID, qsizetype(m_rows.size()));
        return append(Tool{call.toolCallID, call, std::nullopt, false, {}});
    }
    // Input fragments never change a row; the input shown comes from the start and completion
    // events.
    case Case::toolCallInputDelta:
        return {};
    case Case::toolCallCompleted: {
        const ToolCall &call = *kind.as<ToolCall>();
        if (const qsizetype *it = m_tools.find(call.toolCallID)) {
            TranscriptItem &slot = m_rows[size_t(*it)];
            // The whole row is replaced, so a result that arrived before the completion is copied
            // out first or it would be lost.
            std::optional<ToolResult> result;
            if (const Tool *old = slot.as<Tool>())
                result = old->result;
            slot = Tool{call.toolCallID, call, std::move(result), true, {}};
            return {Effect::replaced, *it, true};
        }
        m_tools.insert(call.toolCallID, qsizetype(m_rows.size()));
        return append(Tool{call.toolCallID, call, std::nullopt, true, {}});
    }
    case Case::toolResult: {
        const ToolResult &result = *kind.as<ToolResult>();
        if (const qsizetype *it = m_tools.find(result.toolCallID)) {
            if (Tool *tool = m_rows[size_t(*it)].asMutable<Tool>()) {
                tool->result = result; // a result does not finish the call
                return {Effect::replaced, *it, false};
            }
        }
        // A result whose call has no row is kept as a plain event row rather than dropped.
        return append(Event{event});
    }
    case Case::fileChange: {
        const FileChange &change = *kind.as<FileChange>();
        // A change belonging to a call that already has a row adds nothing. One without a call id,
        // or ahead of its call, gets its own row.
        if (change.toolCallID && m_tools.contains(*change.toolCallID))
            return {};
        return append(Event{event});
    }
    default:
        return append(Event{event});
    }
}

// ---- Subagent parents ----

// Tool calls made inside a subagent, by call id; a later event for a call overwrites.
void recordParent(ParentMap &parents, const AgentEvent &event)
{
    const AgentEvent::Kind &kind = event.kind();
    if (kind.is(Case::toolCallStarted) || kind.is(Case::toolCallCompleted)) {
        const ToolCall &call = *kind.as<ToolCall>();
        // A call without a parent leaves an earlier entry as it is.
        if (call.parentToolCallID)
            parents.insert(call.toolCallID, *call.parentToolCallID);
    }
}

std::optional<QString> lookUp(const ParentMap &parents, const QString &callID)
{
    if (const QString *parent = parents.find(callID))
        return *parent;
    return std::nullopt;
}

// The call whose subagent an event belongs to; absent at the top level.
std::optional<QString> parentOf(const AgentEvent &event, const ParentMap &parents)
{
    // Text and calls carry their parent themselves. Results and file changes name only a call, so
    // they go through the map, and an unrecorded call puts them at the top level.
    const AgentEvent::Kind &kind = event.kind();
    switch (kind.kindCase()) {
    case Case::assistantText:
    case Case::thinking:
        return kind.as<TextChunk>()->parentToolCallID;
    case Case::toolCallStarted:
    case Case::toolCallCompleted:
        return kind.as<ToolCall>()->parentToolCallID;
    case Case::toolResult:
        return lookUp(parents, kind.as<ToolResult>()->toolCallID);
    case Case::fileChange:
        if (const auto &id = kind.as<FileChange>()->toolCallID)
            return lookUp(parents, *id);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The call id an event is placed by through the parent map (results and file changes).
std::optional<QString> mappedCallID(const AgentEvent &event)
{
    // Must cover the same kinds that parentOf resolves through the map.
    if (const ToolResult *result = event.kind().as<ToolResult>())
        return result->toolCallID;
    if (const FileChange *change = event.kind().as<FileChange>())
        return change->toolCallID;
    return std::nullopt;
}

} // namespace TranscriptFolding

} // namespace kelvane
