/*
 * Keeps the chats' rows in one list, in the order they were first put in, and derives every sorted
 * list and live model from it. Ordinary changes are announced at once through upsert() and
 * remove(). Streamed changes are written at once too, but their projects are only noted, and a
 * single-shot timer announces them together in flush(). Each announcement refreshes the models
 * from the rows, so the rows must be changed before it. The cue of each row goes to the host,
 * which also gets its turn at the end of each flush.
 */
#include "AppStore/Chats/StoreChatRows.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace kelvane {

namespace {

// A chat the user has not written in yet counts from its creation, so a new chat starts near the
// top of its group.
Timestamp activityTime(const SessionSummary &row)
{
    return row.lastUserMessageAt.value_or(row.createdAt);
}

// The chats' order in a project's list: favourites first, then the latest activity. Sorting
// pointers in the store's order keeps ties as the store has them.
bool listedBefore(const SessionSummary *a, const SessionSummary *b)
{
    // The favourite flag outweighs time: a favourite last used on Monday is listed before a plain
    // chat used on Friday. Times are compared only within the same group.
    if (a->favorite != b->favorite)
        return a->favorite;
    return activityTime(*a) > activityTime(*b);
}

bool updatedBefore(const SessionSummary *a, const SessionSummary *b)
{
    return a->updatedAt > b->updatedAt;
}

// Sorts pointers and copies each row once, at the end. The pointers lead into the store's list,
// which must not change until this returns.
QList<SessionSummary> copied(std::vector<const SessionSummary *> rows,
                             bool (*before)(const SessionSummary *, const SessionSummary *))
{
    std::stable_sort(rows.begin(), rows.end(), before);
    QList<SessionSummary> list;
    list.reserve(qsizetype(rows.size()));
    for (const SessionSummary *row : rows)
        list.append(*row);
    return list;
}

// What the lists' badges and the cues are drawn from.
bool sameState(const SessionSummary &a, const SessionSummary &b)
{
    // A field left out here, such as updatedAt, may change in a streamed row without an
    // announcement at once; it then waits for the flush. A new field that a badge shows belongs in
    // this comparison.
    return a.status == b.status && a.disposition == b.disposition && a.pendingApprovalCount == b.pendingApprovalCount
        && a.pendingQuestionCount == b.pendingQuestionCount && a.archived == b.archived && a.favorite == b.favorite
        && a.unseenCompletion == b.unseenCompletion && a.autoShipFailed == b.autoShipFailed
        && a.autoShipConflict == b.autoShipConflict && a.title == b.title;
}

} // namespace

StoreChatRows::StoreChatRows(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
    , m_recentModel(new ChatListModel(this))
    , m_flush(new QTimer(this))
{
    m_flush->setSingleShot(true);
    // About one frame at 60 Hz. Single-shot, so an idle store has no timer running.
    m_flush->setInterval(16);
    connect(m_flush, &QTimer::timeout, this, &StoreChatRows::flush);
}

StoreChatRows::~StoreChatRows() = default;

std::optional<SessionSummary> StoreChatRows::row(const SessionID &id) const
{
    for (const SessionSummary &row : m_rows) {
        if (row.id() == id)
            return row;
    }
    return std::nullopt;
}

// ---- Rows ----

void StoreChatRows::upsert(const QList<SessionSummary> &rows)
{
    // Works on a copy, so that the whole batch can be compared with the old list and announced
    // once. The position index spares a search of the list for each incoming row.
    if (rows.isEmpty())
        return;
    QList<SessionSummary> copy = m_rows;
    QHash<SessionID, qsizetype> position;
    position.reserve(copy.size() + rows.size());
    for (qsizetype i = 0; i < copy.size(); ++i) {
        if (!position.contains(copy[i].id()))
            position.insert(copy[i].id(), i);
    }
    for (const SessionSummary &row : rows) {
        const auto found = position.constFind(row.id());
        if (found != position.cend()) {
            copy[*found] = row;
        } else {
            // The new row is indexed too, so a second row of the same chat in the batch replaces
            // it instead of being added twice.
            position.insert(row.id(), copy.size());
            copy.append(row);
        }
        // Also called for a row that changed nothing; whether it calls for a cue is the host's
        // decision.
        m_host.announceCue(row);
    }
    if (copy != m_rows) {
        m_rows = std::move(copy);
        emit summariesChanged();
        refreshModels();
    }
}

void StoreChatRows::upsert(const SessionSummary &row)
{
    const auto found = std::find_if(m_rows.begin(), m_rows.end(),
                                    [&](const SessionSummary &existing) { return existing.id() == row.id(); });
    if (found != m_rows.end())
        *found = row;
    else
        m_rows.append(row);
    // The refresh below already shows this project's streamed rows, so the flush need not announce
    // them again.
    m_streamedProjects.remove(row.projectID());
    emit summariesChanged();
    refreshModels(row.projectID());
    m_host.announceCue(row);
}

void StoreChatRows::remove(const QSet<SessionID> &ids)
{
    QList<SessionSummary> kept;
    kept.reserve(m_rows.size());
    for (const SessionSummary &row : std::as_const(m_rows)) {
        if (!ids.contains(row.id()))
            kept.append(row);
    }
    // Equal sizes mean that none of the ids had a row, so there is nothing to announce.
    if (kept.size() == m_rows.size())
        return;
    m_rows = std::move(kept);
    emit summariesChanged();
    refreshModels();
}

void StoreChatRows::refreshModels(const std::optional<ProjectID> &onlyProject)
{
    for (auto it = m_chatModels.cbegin(); it != m_chatModels.cend(); ++it) {
        if (!onlyProject || *onlyProject == it.key())
            it.value()->setRows(summaries(it.key()));
    }
    for (auto it = m_archivedChatModels.cbegin(); it != m_archivedChatModels.cend(); ++it) {
        if (!onlyProject || *onlyProject == it.key())
            it.value()->setRows(archivedSummaries(it.key()));
    }
    // The recent list spans all projects, so it is refreshed even when only one project changed.
    m_recentModel->setRows(recentSummaries(m_recentLimit));
}

void StoreChatRows::upsertStreamed(const SessionSummary &row)
{
    const auto found = std::find_if(m_rows.begin(), m_rows.end(),
                                    [&](const SessionSummary &existing) { return existing.id() == row.id(); });
    // A chat without a row, or a change the badges show, cannot wait for the frame and takes the
    // announced path, which also gives the cue.
    if (found == m_rows.end() || !sameState(*found, row)) {
        upsert(row);
        return;
    }
    if (*found == row)
        return;
    *found = row;
    m_streamedProjects.insert(row.projectID());
    requestFlush();
    m_host.announceCue(row);
}

void StoreChatRows::flush()
{
    if (!m_streamedProjects.isEmpty()) {
        // Emptied before the signal goes out, so a row streamed in while the listeners run is
        // noted for the next flush and not lost.
        const QSet<ProjectID> projects = std::exchange(m_streamedProjects, {});
        emit summariesChanged();
        if (projects.size() == 1)
            refreshModels(*projects.cbegin());
        else
            refreshModels();
    }
    // Outside the condition, because requestFlush() may have been called for the open record
    // alone, with no row waiting.
    m_host.flushOpenSession();
}

void StoreChatRows::requestFlush()
{
    // A running timer is not restarted, or a steady stream would keep pushing the flush away.
    // Events at 0, 5 and 10 ms share the flush due at about 16 ms.
    if (!m_flush->isActive())
        m_flush->start();
}

// ---- Chat lists ----

QList<SessionSummary> StoreChatRows::summaries(const ProjectID &projectID) const
{
    std::vector<const SessionSummary *> rows;
    for (const SessionSummary &row : m_rows) {
        if (row.projectID() == projectID && !row.archived)
            rows.push_back(&row);
    }
    return copied(std::move(rows), listedBefore);
}

QList<SessionSummary> StoreChatRows::archivedSummaries(const ProjectID &projectID) const
{
    std::vector<const SessionSummary *> rows;
    for (const SessionSummary &row : m_rows) {
        if (row.projectID() == projectID && row.archived)
            rows.push_back(&row);
    }
    return copied(std::move(rows), updatedBefore);
}

ChatsByProject StoreChatRows::chatsByProject() const
{
    QHash<ProjectID, std::vector<const SessionSummary *>> open;
    QHash<ProjectID, std::vector<const SessionSummary *>> archived;
    // One pass over the rows sorts them into both maps, instead of one pass per project. A project
    // without archived chats gets no entry in the archived map, and likewise for active ones.
    for (const SessionSummary &row : m_rows)
        (row.archived ? archived : open)[row.projectID()].push_back(&row);
    ChatsByProject byProject;
    byProject.chats.reserve(open.size());
    for (auto it = open.begin(); it != open.end(); ++it)
        byProject.chats.insert(it.key(), copied(std::move(it.value()), listedBefore));
    byProject.archived.reserve(archived.size());
    for (auto it = archived.begin(); it != archived.end(); ++it)
        byProject.archived.insert(it.key(), copied(std::move(it.value()), updatedBefore));
    return byProject;
}

QList<SessionSummary> StoreChatRows::recentSummaries(qsizetype limit) const
{
    // Only the first few are wanted of every chat: the rest is never sorted. The store's order
    // breaks ties, as a stable sort would.
    std::vector<const SessionSummary *> rows;
    rows.reserve(size_t(m_rows.size()));
    for (const SessionSummary &row : m_rows) {
        if (!row.archived)
            rows.push_back(&row);
    }
    // Keeps the end within the list: a limit of 10 with 4 rows gives 4, and a negative limit gives
    // none.
    const auto shown = rows.begin() + std::clamp<qsizetype>(limit, 0, qsizetype(rows.size()));
    std::partial_sort(rows.begin(), shown, rows.end(), [](const SessionSummary *a, const SessionSummary *b) {
        // The pointers lead into one contiguous list, so the lower address is the row that comes
        // first in the store. partial_sort alone would leave the order of equal times open.
        return a->updatedAt != b->updatedAt ? a->updatedAt > b->updatedAt : std::less<>()(a, b);
    });
    QList<SessionSummary> list;
    list.reserve(shown - rows.begin());
    for (auto it = rows.begin(); it != shown; ++it)
        list.append(**it);
    return list;
}

qsizetype StoreChatRows::recentCount(double withinSeconds, Timestamp at) const
{
    qsizetype count = 0;
    for (const SessionSummary &row : m_rows) {
        // The limit itself is excluded: with 60 seconds, a row updated 59 seconds ago counts and
        // one of 60 does not. A row updated after `at` gives a negative age and counts.
        if (!row.archived && at.unixSeconds() - row.updatedAt.unixSeconds() < withinSeconds)
            ++count;
    }
    return count;
}

ChatListModel *StoreChatRows::chats(const ProjectID &id)
{
    // A reference to the map's own slot, which is null for a new project, so assigning the model
    // also stores it. Later calls return the same model, which refreshModels() keeps current.
    ChatListModel *&model = m_chatModels[id];
    if (!model) {
        model = new ChatListModel(this);
        model->setRows(summaries(id));
    }
    return model;
}

ChatListModel *StoreChatRows::archivedChats(const ProjectID &id)
{
    ChatListModel *&model = m_archivedChatModels[id];
    if (!model) {
        model = new ChatListModel(this);
        model->setRows(archivedSummaries(id));
    }
    return model;
}

void StoreChatRows::setRecentLimit(int limit)
{
    // Clamped before the comparison, so -3 on a limit that is already 0 is no change and emits
    // nothing.
    limit = std::max(0, limit);
    if (m_recentLimit == limit)
        return;
    m_recentLimit = limit;
    emit recentChatLimitChanged();
    m_recentModel->setRows(recentSummaries(m_recentLimit));
}

} // namespace kelvane
