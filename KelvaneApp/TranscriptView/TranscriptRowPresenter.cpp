/*
 * Builds the map each transcript row is drawn from and remembers it until something it depends on
 * changes. row answers from the memo when item and generation still match; otherwise build picks
 * eventRow, toolRow or groupRow while a recorder notes which summary lines are read. The setters
 * work out which rows a new input touches and hand the ids to invalidate, which drops the memos
 * and emits rowsChanged, after which a call of row builds anew. Open subagents have nested
 * presenters that receive lock lines, approvals and the desktop from this one.
 */
#include "TranscriptRowPresenter.h"

#include "AppStore/AppStore.h"
#include "Desktop/DesktopIntegration.h"
#include "Approvals/AskUserQuestion.h"
#include "Commands/GitCommandSummary.h"
#include "Intelligence/ToolFamily.h"
#include "Session/ComposerAttachment.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"
#include "TranscriptView/AnswerCard.h"
#include "TranscriptView/CommandCards.h"
#include "TranscriptView/HostExecToolCard.h"
#include "TranscriptView/MarkdownText.h"
#include "TranscriptView/SubagentCards.h"
#include "TranscriptView/TranscriptText.h"
#include "TranscriptView/UserBubble.h"

#include <QtCore/QUrl>
#include <QtGui/QTextDocumentFragment>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kelvane {

namespace {

const QString kKind = QStringLiteral("kind");

// Called from the initialiser list, so a null store throws before the constructor body reads the
// settings through it.
SettingsStore *required(SettingsStore *settings)
{
    if (!settings)
        throw std::invalid_argument("TranscriptRowPresenter needs a settings store");
    return settings;
}

// Item "g1" without a part gives "g1", with the part "details" it gives "g1/details", so a row and
// its inner parts open and close independently in one set.
QString expansionKey(const QString &itemId, const QString &part)
{
    return part.isEmpty() ? itemId : itemId + QLatin1Char('/') + part;
}

QVariantMap eventLineMap(const EventLine &line)
{
    return QVariantMap{
        {kKind, rawValue(RowKind::eventLine)},
        {QStringLiteral("icon"), line.icon},
        {QStringLiteral("text"), line.text},
        {QStringLiteral("color"), rawValue(line.color)},
    };
}

QVariantList lockLinesVariant(const QList<NoteLock> &locks)
{
    QVariantList list;
    for (const NoteLock &lock : locks) {
        list.append(QVariantMap{
            {QStringLiteral("icon"), TranscriptText::lockIcon(lock.state)},
            {QStringLiteral("text"), TranscriptText::lockText(lock)},
        });
    }
    return list;
}

// Folds "no result yet" and "a result without text" into nullopt, so the git and host cards have a
// single case for missing output.
std::optional<QString> nonEmptyResultText(const std::optional<ToolResult> &result)
{
    if (!result)
        return std::nullopt;
    QString text = TranscriptText::resultText(result->content);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// The key of the text a row of this map's kind streams, if any.
QString streamedKey(const QVariantMap &row)
{
    // Only these two kinds stream. The key differs between them: a reply grows under "markdown",
    // thinking under "text". Other kinds give an empty string, which both callers take as no key.
    const QString kind = row.value(kKind).toString();
    if (kind == rawValue(RowKind::markdown))
        return QStringLiteral("markdown");
    if (kind == rawValue(RowKind::thinking))
        return QStringLiteral("text");
    return {};
}

// The calls a tool row draws, whose lock lines it shows.
QStringList callIDs(const TranscriptItem &item)
{
    QStringList ids;
    if (const auto *tool = item.as<TranscriptItem::Tool>())
        ids << tool->call.toolCallID;
    else if (const auto *group = item.as<TranscriptItem::ToolGroup>()) {
        for (const TranscriptToolEntry &entry : group->calls)
            ids << entry.call.toolCallID;
    }
    return ids;
}

} // namespace

// Nullopt means the store holds no line for this call yet. The text is returned by value, so it
// does not depend on the store's hash staying unchanged.
std::optional<QString> StoreSummaryLines::bashBlockLine(const QString &firstCallID) const
{
    const auto it = m_store->bashBlockLines().constFind(firstCallID);
    if (it == m_store->bashBlockLines().cend())
        return std::nullopt;
    return *it;
}

std::optional<QStringList> StoreSummaryLines::toolFamilyLines(quint64 signature) const
{
    const auto it = m_store->familySummaryLines().constFind(signature);
    if (it == m_store->familySummaryLines().cend())
        return std::nullopt;
    return *it;
}

// The key is noted before the lookup and whether or not a line is found. A row that found nothing
// is precisely the one to rebuild when its line arrives; recording hits alone would leave it
// without the line.
std::optional<QString> TranscriptRowPresenter::RecordingLines::bashBlockLine(const QString &firstCallID) const
{
    if (reads)
        reads->blockIDs.append(firstCallID);
    return source->bashBlockLine(firstCallID);
}

// Notes the signature on a miss too, for the same reason as bashBlockLine. Without a recording in
// progress reads is null and the question just passes through.
std::optional<QStringList> TranscriptRowPresenter::RecordingLines::toolFamilyLines(quint64 signature) const
{
    if (reads)
        reads->familySignatures.append(signature);
    return source->toolFamilyLines(signature);
}

// The store may be null: the presenter then has no summaries and no worktree root of its own. The
// settings store is required.
TranscriptRowPresenter::TranscriptRowPresenter(AppStore *store, SettingsStore *settings, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_settingsStore(required(settings))
{
    if (store) {
        m_summaryLines = std::make_shared<StoreSummaryLines>(store);
        connect(store, &AppStore::toolSummaryLinesChanged, this, &TranscriptRowPresenter::summaryLinesChanged);
        // The baseline for the comparison below; without it the first session change would redraw
        // the tool rows and bubbles even if the root had stayed the same.
        m_shownRoot = openWorktreeRoot();
        // The record changes with every event of a run; the rows read only its worktree root.
        connect(store, &AppStore::openSessionChanged, this, [this] {
            std::optional<QString> root = openWorktreeRoot();
            if (root == m_shownRoot)
                return;
            m_shownRoot = std::move(root);
            // While an override is set, context ignores the session's root, so no row would
            // change. The new root is remembered all the same, to keep later comparisons right.
            if (!m_worktreeOverride)
                invalidateRootReaders();
        });
    }
    readSettings();
    connect(m_settingsStore, &SettingsStore::valueChanged, this, [this](const QString &key) {
        if (key != SettingsKeys::kSummarizeToolCalls && key != SettingsKeys::kToolSummaryScope &&
            key != SettingsKeys::kShowLockEvents)
            return;
        // Compares the settings as read, not as stored: a write that reads back to the same values
        // redraws nothing.
        const ToolRowSettings before = m_settings;
        readSettings();
        if (m_settings != before)
            invalidateToolRows();
    });
}

TranscriptRowPresenter::~TranscriptRowPresenter() = default;

void TranscriptRowPresenter::readSettings()
{
    const auto storedBool = [this](const QString &key) {
        return SettingsRegistry::readBool(*m_settingsStore, key);
    };
    m_settings.summarizeToolCalls = storedBool(SettingsKeys::kSummarizeToolCalls);
    m_settings.showLockEvents = storedBool(SettingsKeys::kShowLockEvents);
    m_settings.scope =
        ToolRowSettings::scopeFromRaw(SettingsRegistry::readString(*m_settingsStore, SettingsKeys::kToolSummaryScope));
}

// Nullopt stands for three cases alike: no store, no open session, and a session without a
// worktree.
std::optional<QString> TranscriptRowPresenter::openWorktreeRoot() const
{
    return m_store && m_store->openSession() ? m_store->openSession()->worktreePath : std::nullopt;
}

// Gathers what the tool row functions need, afresh for each build. The context holds plain
// pointers to m_lockLines and m_recording, so it is meant for use within the build and must not be
// stored beyond this presenter's life.
ToolRowContext TranscriptRowPresenter::context() const
{
    ToolRowContext c;
    c.settings = m_settings;
    c.inSubagent = m_inSubagent;
    if (m_worktreeOverride)
        c.worktreeRoot = *m_worktreeOverride;
    else if (m_store && m_store->openSession())
        c.worktreeRoot = m_store->openSession()->worktreePath;
    c.lockLines = &m_lockLines;
    if (m_summaryLines) {
        // Set on each call because setSummaryLines may have swapped the source since the last one.
        // The rows always ask through the recorder, which is how row learns what they read.
        m_recording.source = m_summaryLines.get();
        c.summaries = &m_recording;
    }
    return c;
}

void TranscriptRowPresenter::setInSubagent(bool inSubagent)
{
    if (m_inSubagent == inSubagent)
        return;
    // Taken before the change and compared after it, so the signal is sent only when the answer a
    // view gets is really different.
    const bool revert = revertAvailable();
    m_inSubagent = inSubagent;
    // Both the flag and the generation change before invalidate emits: a listener may call row at
    // once, and its build must see the new mode and store the new generation.
    ++m_generation;
    invalidate(QSet<QString>(m_memo.keyBegin(), m_memo.keyEnd()));
    if (revertAvailable() != revert)
        emit revertAvailableChanged();
}

void TranscriptRowPresenter::setLockLines(TranscriptProjection::LockLines lines)
{
    if (m_lockLines == lines)
        return;
    // A lock note folds into one call: only the rows drawing a call whose lines changed redraw.
    QSet<QString> calls;
    // Two passes find the difference. With old lines for calls a and b, and new ones for a
    // (unchanged) and c, this pass yields c and the next yields b; a is left alone.
    for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
        const auto old = m_lockLines.constFind(it.key());
        if (old == m_lockLines.cend() || *old != *it)
            calls.insert(it.key());
    }
    for (auto it = m_lockLines.cbegin(); it != m_lockLines.cend(); ++it) {
        if (!lines.contains(it.key()))
            calls.insert(it.key());
    }
    // Stored before the rows are announced, because listeners that rebuild a row from the signal
    // read m_lockLines through context.
    m_lockLines = std::move(lines);
    // Nested presenters compare the lines with their own copy and announce their own rows. A
    // stream may have been destroyed since it was made, which leaves a null QPointer in the map.
    for (const QPointer<SubagentStream> &s : std::as_const(m_streams)) {
        if (s)
            s->presenter()->setLockLines(m_lockLines);
    }
    QSet<QString> rows;
    // Searches the memos rather than the items, so only drawn rows are found. The calls are stored
    // in the memo apart from its map, so a row whose map was dropped by keep is found as well.
    for (auto it = m_memo.cbegin(); it != m_memo.cend(); ++it) {
        for (const QString &call : it->calls) {
            if (calls.contains(call)) {
                rows.insert(it.key());
                break;
            }
        }
    }
    invalidate(rows);
}

void TranscriptRowPresenter::setApprovals(ToolApprovals approvals)
{
    if (m_approvals == approvals)
        return;
    // Worked out first, as the move below replaces the old approvals it is compared with.
    const ToolApprovals::Changes changes = ToolApprovals::changes(m_approvals, approvals);
    m_approvals = std::move(approvals);
    for (const QPointer<SubagentStream> &s : std::as_const(m_streams)) {
        if (s)
            s->presenter()->setApprovals(m_approvals);
    }
    QSet<QString> rows;
    // The row of a request event is found by an id made from its sequence number: 42 gives
    // "seq-42". The row must have been drawn under that same form of id to be redrawn.
    for (const quint64 seq : changes.requestSeqs)
        rows.insert(QStringLiteral("seq-%1").arg(seq));
    for (auto it = m_memo.cbegin(); it != m_memo.cend(); ++it) {
        for (const QString &call : it->calls) {
            if (changes.toolCalls.contains(call)) {
                rows.insert(it.key());
                break;
            }
        }
    }
    // Only rows already drawn need drawing again.
    QSet<QString> drawn;
    for (const QString &row : rows) {
        if (m_memo.contains(row))
            drawn.insert(row);
    }
    invalidate(drawn);
}

// Reduces the approvals of one or more calls to the single state the row shows. Calls without an
// approval are skipped, and if none has one the row gets empty strings.
void TranscriptRowPresenter::insertApproval(QVariantMap &map, const QStringList &toolCallIDs) const
{
    // Waiting first, then denied: what the reader must act on or would miss.
    static constexpr ToolApprovalState order[] = {ToolApprovalState::waiting, ToolApprovalState::denied,
                                                  ToolApprovalState::allowed, ToolApprovalState::automatic};
    std::optional<ToolApprovalState> shown;
    std::optional<QString> resolution;
    for (const QString &call : toolCallIDs) {
        const ToolApproval *approval = m_approvals.forCall(call);
        if (!approval)
            continue;
        const ToolApprovalState state = approval->state();
        // The rank is the position in the order above: waiting 0, denied 1, allowed 2, automatic
        // 3. For calls that are allowed, waiting and denied, allowed is taken first, waiting
        // replaces it as 0 < 2, and denied is passed over as 1 is not below 0. Between equal
        // states the earlier call wins.
        const auto rank = [](ToolApprovalState s) { return std::find(std::begin(order), std::end(order), s) - order; };
        if (!shown || rank(state) < rank(*shown)) {
            shown = state;
            // Always overwritten together with the state, also with nullopt, so the text cannot
            // come from another call than the state shown.
            resolution = approval->resolution ? std::optional(ToolApprovalText::resolutionText(*approval->resolution))
                                              : std::nullopt;
        }
    }
    // All five keys are written even when there is nothing to show. The row's set of keys then
    // stays the same as an approval comes, and TranscriptRowItem can update its facts in place
    // instead of making a new object.
    map.insert(QStringLiteral("approval"), shown ? rawValue(*shown) : QString());
    map.insert(QStringLiteral("approvalText"), shown ? ToolApprovalText::stateWord(*shown) : QString());
    map.insert(QStringLiteral("approvalIcon"), shown ? ToolApprovalText::stateIcon(*shown) : QString());
    map.insert(QStringLiteral("approvalColor"), shown ? ToolApprovalText::stateColor(*shown) : QString());
    map.insert(QStringLiteral("approvalResolution"), resolution.value_or(QString()));
}

// The row builders here do not read this flag, so no row is redrawn; only the combined answer of
// revertAvailable is announced, and only if it differs.
void TranscriptRowPresenter::setRevertAvailable(bool available)
{
    if (m_revertAvailable == available)
        return;
    const bool revert = revertAvailable();
    m_revertAvailable = available;
    if (revertAvailable() != revert)
        emit revertAvailableChanged();
}

void TranscriptRowPresenter::setLoginAvailable(bool available)
{
    if (m_loginAvailable == available)
        return;
    m_loginAvailable = available;
    QSet<QString> rows;
    // Only authError rows carry "canLogin". The memo's own flag is tested, not the map's kind,
    // since the map may have been dropped while the row is still drawn.
    for (auto it = m_memo.cbegin(); it != m_memo.cend(); ++it) {
        if (it->authError)
            rows.insert(it.key());
    }
    invalidate(rows);
}

// Every row that could show a summary is redrawn, because the new source may answer differently
// for any key.
void TranscriptRowPresenter::setSummaryLines(std::shared_ptr<const ToolSummaryLines> lines)
{
    m_summaryLines = std::move(lines);
    invalidateCacheReaders();
}

void TranscriptRowPresenter::setWorktreeRoot(std::optional<QString> root)
{
    m_worktreeOverride = std::move(root);
    invalidateRootReaders();
}

bool TranscriptRowPresenter::isExpanded(const QString &itemId, const QString &part) const
{
    return m_expanded.contains(expansionKey(itemId, part));
}

// Open parts are kept outside the memos, so they survive every rebuild of the row.
void TranscriptRowPresenter::setExpanded(const QString &itemId, const QString &part, bool expanded)
{
    const QString key = expansionKey(itemId, part);
    if (m_expanded.contains(key) == expanded)
        return;
    if (expanded)
        m_expanded.insert(key);
    else
        m_expanded.remove(key);
    // The whole item is redrawn, not the part: the state of a call inside a group, such as "call:"
    // and its id, sits in the group's one map.
    invalidate({itemId});
}

void TranscriptRowPresenter::toggle(const QString &itemId, const QString &part)
{
    setExpanded(itemId, part, !isExpanded(itemId, part));
}

// Makes the system's integration at the first link unless setDesktop supplied one before. Strict
// parsing turns a malformed address into an invalid QUrl instead of correcting it.
bool TranscriptRowPresenter::openLink(const QString &url) const
{
    if (!m_desktop)
        m_desktop = std::make_shared<SystemDesktopIntegration>();
    return m_desktop->openLink(QUrl(url, QUrl::StrictMode));
}

// Forgets the given rows and announces them in one signal. Callers must have stored their new
// state before, because listeners may ask for the rows again while the signal is being sent.
void TranscriptRowPresenter::invalidate(const QSet<QString> &ids)
{
    if (ids.isEmpty())
        return;
    QStringList changed;
    QHash<QString, QVariantMap> replaced;
    for (const QString &id : ids) {
        // An id without a memo is not an error: it has nothing to forget but is still announced,
        // as when setExpanded is called for a row not yet drawn.
        const auto it = m_memo.find(id);
        if (it != m_memo.end()) {
            if (it->kept) {
                // The id's place in the order goes together with its memo. Left behind, it would
                // still count towards the limit in keep and push out maps that are in use.
                m_keptOrder.erase(*it->kept);
                replaced.insert(id, std::move(it->row));
            }
            // Done while the memo still exists, as the recorded reads in it are the only list of
            // the index entries to remove.
            unindexReads(id, it->reads);
            m_memo.erase(it);
        }
        changed << id;
    }
    // A QSet has no fixed order; sorting gives listeners the same order for the same rows.
    changed.sort();
    // Makes the old maps readable through shownRow for as long as the signal runs. If a listener
    // causes a second invalidate, that one puts its own maps in place and, on leaving, gives back
    // those of the outer call; the destructor does this on an exception as well.
    struct Restore
    {
        QHash<QString, QVariantMap> &current;
        QHash<QString, QVariantMap> outer;
        ~Restore() { current = std::move(outer); }
    } restore{m_replaced, std::exchange(m_replaced, std::move(replaced))};
    emit rowsChanged(changed);
}

QString TranscriptRowPresenter::streamedText(const QVariantMap &row)
{
    const QString key = streamedKey(row);
    return key.isEmpty() ? QString() : row.value(key).toString();
}

// Works on its own copy, so the caller's map keeps its text. Two states of one reply that differ
// only in the text, "Hel" and "Hello", become equal maps this way.
QVariantMap TranscriptRowPresenter::withoutStreamedText(QVariantMap row)
{
    if (const QString key = streamedKey(row); !key.isEmpty())
        row.remove(key);
    return row;
}

// During rowsChanged the replaced map comes first: one listener may already have rebuilt the row,
// while another still needs what was shown before. Nullopt means the row has no memo or that its
// map was dropped by keep.
std::optional<QVariantMap> TranscriptRowPresenter::shownRow(const QString &id) const
{
    if (const auto old = m_replaced.constFind(id); old != m_replaced.cend())
        return *old;
    if (const auto memo = m_memo.constFind(id); memo != m_memo.cend() && memo->kept)
        return memo->row;
    return std::nullopt;
}

// Uses the reverse indexes to go from a changed line straight to the rows that asked for it,
// without walking the memos. The set keeps a row that read several of the changed lines from being
// announced twice.
void TranscriptRowPresenter::summaryLinesChanged(const ToolSummaryLineChanges &changes)
{
    if (changes.all) {
        invalidateCacheReaders();
        return;
    }
    QSet<QString> rows;
    for (const QString &block : changes.blockIDs) {
        if (const auto readers = m_blockReaders.constFind(block); readers != m_blockReaders.cend())
            rows.unite(*readers);
    }
    for (const quint64 signature : changes.familySignatures) {
        if (const auto readers = m_familyReaders.constFind(signature); readers != m_familyReaders.cend())
            rows.unite(*readers);
    }
    invalidate(rows);
}

// The entries added here are taken out again by unindexReads with the same reads, which is why the
// memo stores them.
void TranscriptRowPresenter::indexReads(const QString &id, const SummaryReads &reads)
{
    for (const QString &block : reads.blockIDs)
        m_blockReaders[block].insert(id);
    for (const quint64 signature : reads.familySignatures)
        m_familyReaders[signature].insert(id);
}

void TranscriptRowPresenter::unindexReads(const QString &id, const SummaryReads &reads)
{
    // The recorder appends repeated keys, so a row's reads may name one key twice. The first
    // removal can erase the entry, and the second then finds none, which must be harmless.
    const auto drop = [&id](auto &index, const auto &key) {
        const auto readers = index.find(key);
        if (readers == index.end())
            return;
        readers->remove(id);
        // Empty sets are erased so that keys nobody reads any more do not pile up.
        if (readers->isEmpty())
            index.erase(readers);
    };
    for (const QString &block : reads.blockIDs)
        drop(m_blockReaders, block);
    for (const quint64 signature : reads.familySignatures)
        drop(m_familyReaders, signature);
}

void TranscriptRowPresenter::invalidateToolRows()
{
    // The argument is the member itself, which row alters. That works because invalidate finishes
    // walking the ids before it emits, and rows are rebuilt only from the signal on.
    invalidate(m_toolRows);
}

void TranscriptRowPresenter::invalidateCacheReaders()
{
    // These are the rows whose last build set readsCache, a wider net than the two indexes: it is
    // used when the source as a whole has changed.
    invalidate(m_cacheReaders);
}

void TranscriptRowPresenter::invalidateRootReaders()
{
    // A copy, because uniting the bubbles into m_toolRows itself would turn them into tool rows
    // for every later settings change. Bubbles belong here as their attachments are checked
    // against the root.
    QSet<QString> rows = m_toolRows;
    rows.unite(drawnBubbles());
    invalidate(rows);
}

QSet<QString> TranscriptRowPresenter::drawnBubbles() const
{
    // Kept as rows are drawn: walking every drawn row costs the chat's length.
    QSet<QString> drawn;
    // m_bubbleRows keeps ids whose memo has since been dropped, so each one is checked against the
    // memos.
    for (const QString &id : m_bubbleRows) {
        if (m_memo.contains(id))
            drawn.insert(id);
    }
    return drawn;
}

QVariantMap TranscriptRowPresenter::row(const TranscriptItem &item)
{
    return row(item, item.id());
}

// Gives the map for the item under the given id, from the memo if possible. Building also files
// the id under the inputs it depends on, so the setters can later find it; a row that did not pass
// through here is unknown to them.
QVariantMap TranscriptRowPresenter::row(const TranscriptItem &item, const QString &id)
{
    const auto hit = m_memo.find(id);
    // All the conditions matter: a memo can outlive its map, a change of mode makes older
    // generations stale, and comparing the item catches growing text or a result that has arrived
    // under the same id.
    if (hit != m_memo.end() && hit->kept && hit->generation == m_generation && hit->item == item) {
        // Moves the entry to the front as the most recently asked for. splice relinks the node
        // without copying it, so the iterator stored in the memo stays valid.
        m_keptOrder.splice(m_keptOrder.begin(), m_keptOrder, *hit->kept);
        return hit->row;
    }
    bool readsCache = false;
    SummaryReads reads;
    QVariantMap map;
    {
        // Restored however the build ends: the recorder must not keep pointing at `reads`.
        struct Recording
        {
            RecordingLines &lines;
            SummaryReads *outer;
            ~Recording() { lines.reads = outer; }
        } recording{m_recording, std::exchange(m_recording.reads, &reads)};
        map = build(item, id, &readsCache);
    }
    map.insert(QStringLiteral("itemId"), id);
    const QString kind = map.value(kKind).toString();
    // Only these two kinds read the settings and the worktree root through context; git, host and
    // answer rows do not. Each set below is both added to and removed from, since an id can change
    // its kind: an open question is drawn as a toolCall and becomes an answerCard once its answers
    // arrive.
    const bool toolish = kind == rawValue(RowKind::toolCall) || kind == rawValue(RowKind::toolGroup);
    if (toolish)
        m_toolRows.insert(id);
    else
        m_toolRows.remove(id);
    if (readsCache)
        m_cacheReaders.insert(id);
    else
        m_cacheReaders.remove(id);
    if (kind == rawValue(RowKind::userBubble))
        m_bubbleRows.insert(id);
    else
        m_bubbleRows.remove(id);
    // The insert below overwrites a stale memo, so its place in the order and its index entries
    // have to be released first; afterwards nothing would lead to them.
    if (const auto old = m_memo.constFind(id); old != m_memo.cend()) {
        if (old->kept)
            m_keptOrder.erase(*old->kept);
        unindexReads(id, old->reads);
    }
    // Must stay ahead of the next statement, which moves the reads into the memo and leaves them
    // empty here.
    indexReads(id, reads);
    const auto memo = m_memo.insert(id, Memo{item, m_generation, kind == rawValue(RowKind::authError),
                                             toolish ? callIDs(item) : QStringList(), map, std::nullopt,
                                             std::move(reads)});
    // Takes the stored memo, not a copy, because it writes the list position into it.
    keep(*memo, id);
    return map;
}

// Puts the row at the front and, once more than kKeptMaps maps are held, takes the map from the
// row at the back. One row is added per call, so dropping one is enough to return to the limit.
void TranscriptRowPresenter::keep(Memo &memo, const QString &id)
{
    m_keptOrder.push_front(id);
    memo.kept = m_keptOrder.begin();
    if (m_keptOrder.size() <= size_t(kKeptMaps))
        return;
    // The row asked for longest ago stays drawn (its changes are still announced) without
    // its map.
    const auto oldest = m_memo.find(m_keptOrder.back());
    // Popped only after the lookup above, which reads the id from this very entry.
    m_keptOrder.pop_back();
    if (oldest != m_memo.end()) {
        oldest->row = {};
        // Cleared because the iterator now points to a removed entry. With kept empty, row
        // rebuilds the map at the next request, and invalidate does not try to erase the entry
        // again.
        oldest->kept.reset();
    }
}

// Chooses the builder by the item's type and adds "padded". readsCache is set by the tool builders
// when a summary may be shown and stays false for the rest.
QVariantMap TranscriptRowPresenter::build(const TranscriptItem &item, const QString &id, bool *readsCache)
{
    QVariantMap map;
    bool padded = true;
    if (const auto *event = item.as<TranscriptItem::Event>()) {
        map = eventRow(event->event, id);
    } else if (const auto *assistant = item.as<TranscriptItem::Assistant>()) {
        map = {{kKind, rawValue(RowKind::markdown)}, {QStringLiteral("markdown"), assistant->text}};
        // A reply standing by itself gets no padding; padOf turns this into 0, where other visible
        // rows get 8 and bubbles 12.
        padded = false;
    } else if (const auto *thinking = item.as<TranscriptItem::Thinking>()) {
        // Trimmed before the test, so thinking that is only white space becomes a "nothing" row,
        // the same rule as in TranscriptDispatch::rowKind.
        const QString text = thinking->text.trimmed();
        map = {{kKind, rawValue(text.isEmpty() ? RowKind::nothing : RowKind::thinking)}, {QStringLiteral("text"), text}};
    } else if (const auto *tool = item.as<TranscriptItem::Tool>()) {
        map = toolRow(id, tool->call, tool->result, tool->finished, tool->children, readsCache);
    } else if (const auto *group = item.as<TranscriptItem::ToolGroup>()) {
        map = groupRow(*group, readsCache);
    } else if (const auto *tokens = item.as<TranscriptItem::ThinkingTokens>()) {
        map = eventLineMap(EventLine{
            QStringLiteral("brain"),
            TranscriptText::thinkingTokensText(tokens->totalTokens, tokens->deltaTokens, tokens->elapsed),
            LineColor::secondary});
    }
    if (map.value(kKind).toString() == rawValue(RowKind::markdown) && item.as<TranscriptItem::Event>())
        padded = true; // a complete text event sits inside the padded event body
    map.insert(QStringLiteral("padded"), padded);
    return map;
}

// Builds the row of a single event. The kind from the dispatch says which payload may be read:
// userBubble and markdown hold a TextChunk, toolResult a ToolResult. Kinds without a case, and
// events that yield no line, end as "nothing".
QVariantMap TranscriptRowPresenter::eventRow(const AgentEvent &event, const QString &id)
{
    const AgentEvent::Kind &kind = event.kind();
    const RowKind rowKind = TranscriptDispatch::eventRowKind(event);
    switch (rowKind) {
    case RowKind::userBubble: {
        // The message is split into its words and the paths of its attachments, so the bubble
        // measures and shows only the words.
        const AttachmentMaterializer::SplitMessage split = AttachmentMaterializer::split(kind.as<TextChunk>()->text);
        const ToolRowContext c = context();
        // isLong and the attachments' facts (their paths checked against the worktree).
        QVariantMap map = UserBubble::of(split.text, split.attachmentPaths, c.worktreeRoot).toVariant();
        map.insert(kKind, rawValue(rowKind));
        map.insert(QStringLiteral("attachmentPaths"), split.attachmentPaths);
        // A missing root becomes an empty string rather than a missing key, which keeps the row's
        // set of keys the same when a root appears.
        map.insert(QStringLiteral("worktreeRoot"), c.worktreeRoot.value_or(QString()));
        map.insert(QStringLiteral("seq"), QVariant::fromValue<qulonglong>(event.seq()));
        map.insert(QStringLiteral("expanded"), isExpanded(id));
        return map;
    }
    case RowKind::markdown:
        return {{kKind, rawValue(rowKind)}, {QStringLiteral("markdown"), kind.as<TextChunk>()->text}};
    case RowKind::toolResult: {
        const ToolResult *result = kind.as<ToolResult>();
        return {
            {kKind, rawValue(rowKind)},
            {QStringLiteral("icon"), result->isError ? QStringLiteral("exclamationmark.triangle.fill")
                                                     : QStringLiteral("arrow.turn.down.right")},
            {QStringLiteral("isError"), result->isError},
            {QStringLiteral("text"), TranscriptText::resultText(result->content)},
        };
    }
    case RowKind::authError: {
        // The log-in action starts the Claude Code sign-in: it would be the wrong action in a
        // Codex or Grok chat, which keep the row's text and details only.
        const bool canLogin = m_loginAvailable && !m_inSubagent && event.backend() == BackendID::claudeCode;
        return {
            {kKind, rawValue(rowKind)},
            {QStringLiteral("headline"), QStringLiteral("Unauthenticated — log in to continue.")},
            {QStringLiteral("message"), TranscriptText::authErrorMessage(kind).value_or(QString())},
            {QStringLiteral("canLogin"), canLogin},
            {QStringLiteral("detailsShown"), isExpanded(id, QStringLiteral("details"))},
        };
    }
    case RowKind::eventLine:
        if (std::optional<EventLine> line = TranscriptText::eventLine(event)) {
            // An answered request no longer asks for attention.
            if (kind.is(AgentEvent::Kind::Case::approvalRequested)) {
                // Found by the request's sequence number, the same number setApprovals uses to
                // pick this row for redrawing once the request is resolved.
                const ToolApproval *approval = m_approvals.forRequestSeq(event.seq());
                if (approval && approval->resolution)
                    line->color = LineColor::secondary;
            }
            QVariantMap map = eventLineMap(*line);
            map.insert(QStringLiteral("expanded"), isExpanded(id));
            return map;
        }
        break;
    default: break;
    }
    return {{kKind, rawValue(RowKind::nothing)}};
}

// Builds the row of a single call. The branches rely on what toolRowKind has checked: an
// answerCard has a result and a gitBlock has a commit, so both are read without another test. Only
// the default branch can read summaries and passes readsCache on.
QVariantMap TranscriptRowPresenter::toolRow(const QString &id, const ToolCall &call,
                                            const std::optional<ToolResult> &result, bool finished,
                                            const TranscriptChildren &children, bool *readsCache)
{
    const RowKind kind = TranscriptDispatch::toolRowKind(call, result);
    switch (kind) {
    case RowKind::answerCard: {
        const std::vector<AskUserQuestion::Question> questions = AskUserQuestion::questions(call.input);
        const AskUserQuestion::Selections answers =
            AskUserQuestion::answers(TranscriptText::resultText(result->content), questions);
        QVariantMap map = AnswerCard::of(questions, answers).toVariant();
        map.insert(kKind, rawValue(kind));
        return map;
    }
    case RowKind::gitBlock: {
        const QString command = TranscriptDispatch::command(call).value_or(QString());
        // toolRowKind parsed this same command and found a commit, so the block is there to
        // dereference. Loosening that test would make this line read an empty optional.
        const GitBlockFacts facts =
            CommandCards::gitBlock(*GitCommandSummary::block(command), command, nonEmptyResultText(result));
        QVariantMap map = facts.toVariant();
        map.insert(kKind, rawValue(kind));
        map.insert(QStringLiteral("tint"), QStringLiteral("accent"));
        // The command has a part of its own, "command", so opening it does not use the row's main
        // expansion state.
        map.insert(QStringLiteral("commandShown"), isExpanded(id, QStringLiteral("command")));
        return map;
    }
    case RowKind::hostExecTool: {
        QVariantMap map = HostExecToolCard::of(TranscriptDispatch::command(call).value_or(QString()),
                                               nonEmptyResultText(result), finished, result && result->isError)
                              .toVariant();
        map.insert(kKind, rawValue(kind));
        map.insert(QStringLiteral("expanded"), isExpanded(id));
        return map;
    }
    case RowKind::subagent: {
        // The empty part makes the row's own id the key for its expansion and its stream; agents
        // in a group pass a part instead.
        QVariantMap map = subagentFacts(id, {}, call, result, children);
        map.insert(kKind, rawValue(kind));
        map.insert(QStringLiteral("title"), QStringLiteral("Subagent"));
        return map;
    }
    default: return toolCallRow(id, {}, call, result, finished, false, readsCache);
    }
}

// Serves both a call with a row of its own, where part is empty, and a call in an open group,
// where id is the group's and part is "call:" with the call's id. The expansion state is looked up
// under that pair.
QVariantMap TranscriptRowPresenter::toolCallRow(const QString &id, const QString &part, const ToolCall &call,
                                                const std::optional<ToolResult> &result, bool finished,
                                                bool inGroup, bool *readsCache)
{
    const ToolRowContext c = context();
    const std::optional<SummaryLine> summary = ToolRowFacts::summaryLine(call, inGroup, c);
    // A pending summary counts too: the row shows the call itself for now, but it has to be
    // redrawn when the source of the lines changes.
    if (summary && readsCache)
        *readsCache = true;
    const std::optional<QString> search = ToolRowFacts::searchSummary(call, inGroup, c.worktreeRoot);
    QString titleKind;
    QString titleHtml;
    // Until the model's line comes the row shows the call itself, as it does without summaries.
    if (summary && !summary->isPending()) {
        titleKind = QStringLiteral("summary");
        titleHtml = MarkdownText::inlineHtml(summary->text);
    } else if (search) {
        titleKind = QStringLiteral("search");
        titleHtml = MarkdownText::plainHtml(*search);
    } else {
        titleKind = QStringLiteral("name");
    }
    const std::optional<QString> output = ToolRowFacts::outputText(result);
    const bool isError = result && result->isError;
    // Without output the row stays closed even if it was toggled open; the toggle is remembered
    // and takes effect when output arrives.
    const bool expanded = output && isExpanded(id, part);
    QVariantMap map{
        {kKind, rawValue(RowKind::toolCall)},
        {QStringLiteral("part"), part},
        {QStringLiteral("icon"), ToolRowFacts::toolIcon(call.name)},
        {QStringLiteral("titleKind"), titleKind},
        {QStringLiteral("titleHtml"), titleHtml},
        // The same words without their markup: rich text cannot be elided, this can.
        {QStringLiteral("titleText"), titleHtml.isEmpty() ? QString() : QTextDocumentFragment::fromHtml(titleHtml).toPlainText()},
        {QStringLiteral("name"), call.name},
        {QStringLiteral("detail"), ToolRowFacts::toolDetail(call, c.worktreeRoot).value_or(QString())},
        {QStringLiteral("finished"), finished},
        {QStringLiteral("hasOutput"), output.has_value()},
        {QStringLiteral("expanded"), expanded},
        {QStringLiteral("isError"), isError},
        {QStringLiteral("output"), output.value_or(QString())},
        {QStringLiteral("outputMarkdown"), output && ToolRowFacts::outputAsMarkdown(*output, isError)},
        {QStringLiteral("lockLines"), lockLinesVariant(ToolRowFacts::lockLines(call, c))},
        {QStringLiteral("inGroup"), inGroup},
    };
    // Gives the row the same approval keys as a group's; with a single call the ranking has
    // nothing to choose between.
    insertApproval(map, {call.toolCallID});
    return map;
}

// Builds one row for several calls. A group made only of subagent spawns lists its agents and
// returns early; any other group shows summary lines and, while open, a row map for each call.
QVariantMap TranscriptRowPresenter::groupRow(const TranscriptItem::ToolGroup &group, bool *readsCache)
{
    if (TranscriptDispatch::isOrchestration(group.calls)) {
        QVariantList agents;
        for (const TranscriptToolEntry &entry : group.calls) {
            // The group's id with "agent:" and the call's id as part lets each agent be opened by
            // itself and keep a stream of its own.
            QVariantMap agent = subagentFacts(group.id, QStringLiteral("agent:") + entry.call.toolCallID, entry.call,
                                              entry.result, entry.children);
            const std::optional<QString> type = Subagent::type(entry.call);
            const QString task = Subagent::taskLabel(entry.call);
            // With type "Explore" and task "Find tests" the label reads "Explore — Find tests";
            // without a type it is just the task.
            agent.insert(QStringLiteral("label"), type ? *type + QStringLiteral(" \u2014 ") + task : task);
            agents.append(agent);
        }
        const SubagentRunState overall = Subagent::overall(group.calls);
        return {
            {kKind, rawValue(RowKind::orchestration)},
            {QStringLiteral("title"), QStringLiteral("Multiple Subagents")},
            {QStringLiteral("countLine"), Subagent::countLine(group.calls)},
            {QStringLiteral("state"), Subagent::stateName(overall)},
            {QStringLiteral("stateLabel"), Subagent::stateLabel(overall)},
            {QStringLiteral("stateIcon"), Subagent::stateIcon(overall)},
            {QStringLiteral("agents"), agents},
        };
    }

    const ToolRowContext c = context();
    QList<ToolCall> calls;
    calls.reserve(qsizetype(group.calls.size()));
    bool running = false;
    for (const TranscriptToolEntry &entry : group.calls) {
        calls.append(entry.call);
        // One unfinished call is enough: finished, unfinished, finished leaves this true.
        running = running || !entry.finished;
    }
    // The group counts as a reader if at least one of its families may be summarised in the chosen
    // scope. Nothing is marked while summaries are off or inside a subagent, so a new source then
    // leaves the group alone.
    if (readsCache && c.settings.summarizeToolCalls && !c.inSubagent) {
        for (const ToolFamily &family : ToolFamilies::families(calls))
            *readsCache = *readsCache || family.aiEligible(c.settings.scope);
    }
    const bool expanded = isExpanded(group.id);
    const std::optional<QString> purpose = ToolRowFacts::agentPurpose(calls);
    const QList<SummaryLine> body = ToolRowFacts::bodyLines(ToolRowFacts::displayLines(calls, c), purpose);
    QVariantList lines;
    // The lines shown and the hidden count below come from the same body and the same expanded
    // value; changing one without the other would make the count disagree with the lines.
    for (const SummaryLine &line : ToolRowFacts::displayedLines(body, expanded)) {
        lines.append(QVariantMap{
            {QStringLiteral("icon"), ToolRowFacts::lineIcon(line)},
            {QStringLiteral("html"), ToolRowFacts::styledLine(line.text)},
            {QStringLiteral("text"), line.text},
        });
    }
    const std::optional<NoteLock::State> lock = ToolRowFacts::blockLockState(calls, c);
    QVariantList callRows;
    // The call rows are built only while the group is open, so a closed group costs no work for
    // output it does not show. They pass no readsCache, as the group has settled that above, but
    // their lookups still reach the recorder and are stored as the group's reads.
    if (expanded) {
        for (const TranscriptToolEntry &entry : group.calls) {
            callRows.append(toolCallRow(group.id, QStringLiteral("call:") + entry.call.toolCallID, entry.call,
                                        entry.result, entry.finished, true, nullptr));
        }
    }
    QVariantMap map{
        {kKind, rawValue(RowKind::toolGroup)},
        {QStringLiteral("agentLine"), purpose ? QStringLiteral("Agent: ") + *purpose : QString()},
        {QStringLiteral("agentIcon"), calls.isEmpty() ? QString() : ToolRowFacts::toolIcon(calls.first().name)},
        {QStringLiteral("lines"), lines},
        {QStringLiteral("hiddenCount"), ToolRowFacts::hiddenLineCount(body, expanded)},
        {QStringLiteral("callCount"), calls.size()},
        {QStringLiteral("callCountText"), ToolRowFacts::callCountText(calls.size())},
        {QStringLiteral("running"), running},
        {QStringLiteral("lockIcon"), lock ? TranscriptText::lockIcon(*lock) : QString()},
        {QStringLiteral("expanded"), expanded},
        {QStringLiteral("calls"), callRows},
    };
    // All calls are passed, closed group or not, so a call waiting for approval shows on the
    // group's own row.
    QStringList ids;
    ids.reserve(calls.size());
    for (const ToolCall &call : calls)
        ids.append(call.toolCallID);
    insertApproval(map, ids);
    return map;
}

// Gathers the facts shared by a lone subagent row and an agent in a group. No kind is set here:
// toolRow adds it for the lone row, and groupRow adds a label instead.
QVariantMap TranscriptRowPresenter::subagentFacts(const QString &id, const QString &part, const ToolCall &call,
                                                  const std::optional<ToolResult> &result,
                                                  const TranscriptChildren &children)
{
    const SubagentRunState state = Subagent::runState(result);
    const bool detail = Subagent::hasDetail(children, result);
    // Like a tool row's output: with nothing to show the subagent stays closed, whatever was
    // toggled.
    const bool expanded = detail && isExpanded(id, part);
    QVariantMap map{
        {QStringLiteral("callId"), call.toolCallID},
        {QStringLiteral("part"), part},
        {QStringLiteral("subagentType"), Subagent::type(call).value_or(QString())},
        {QStringLiteral("task"), Subagent::taskLabel(call)},
        {QStringLiteral("state"), Subagent::stateName(state)},
        {QStringLiteral("stateLabel"), Subagent::stateLabel(state)},
        {QStringLiteral("stateIcon"), Subagent::stateIcon(state)},
        {QStringLiteral("hasDetail"), detail},
        {QStringLiteral("expanded"), expanded},
    };
    // The subagent's own rows when it has any, else its report; both only while open.
    QObject *rows = nullptr;
    QString report;
    // The key is built as in expansionKey, for example "g1/agent:c2", so an agent finds the same
    // stream at each rebuild. The report is a fallback for a subagent without rows of its own.
    if (expanded && !children.empty())
        rows = stream(part.isEmpty() ? id : id + QLatin1Char('/') + part, children);
    else if (expanded)
        report = Subagent::fallbackReport(result).value_or(QString());
    // Stored as an object pointer even when null, so the key "stream" is present in both the open
    // and the closed state.
    map.insert(QStringLiteral("stream"), QVariant::fromValue(rows));
    map.insert(QStringLiteral("report"), report);
    return map;
}

// Returns the stream of one open subagent, making it at the first call and reusing it afterwards.
// Later changes of lock lines, approvals and desktop reach it through the loops over m_streams in
// the setters.
SubagentStream *TranscriptRowPresenter::stream(const QString &key, const TranscriptChildren &children)
{
    QPointer<SubagentStream> &slot = m_streams[key];
    // Null both for a new key, which operator[] has just inserted, and for a stream destroyed in
    // the meantime; either way a new one is made in the same slot.
    if (!slot) {
        auto *rows = new TranscriptRowPresenter(m_store, m_settingsStore);
        // The nested presenter gets its whole state before the sync below hands it the rows, so
        // their first build already uses the right mode, root and approvals.
        rows->setInSubagent(true);
        rows->setSummaryLines(m_summaryLines);
        if (m_worktreeOverride)
            rows->setWorktreeRoot(*m_worktreeOverride);
        rows->setDesktop(m_desktop);
        rows->setLockLines(m_lockLines);
        rows->setApprovals(m_approvals);
        rows->setLoginAvailable(false);
        slot = new SubagentStream(rows, this);
    }
    // Runs for a reused stream as well: each rebuild of the open row brings the nested rows up to
    // date with the children.
    slot->sync(children.rows());
    return slot;
}

// Replaces an integration that openLink may have made for itself. No row is redrawn, as the row
// maps do not depend on it.
void TranscriptRowPresenter::setDesktop(std::shared_ptr<DesktopIntegration> desktop)
{
    m_desktop = std::move(desktop);
    for (const QPointer<SubagentStream> &s : std::as_const(m_streams)) {
        if (s)
            s->presenter()->setDesktop(m_desktop);
    }
}

} // namespace kelvane
