/*
 * Folds chat events into a projection and keeps a flat list of rows in step with the projection's
 * items. reproject() and extend() feed events in, then syncFrom() merges the items that pass the
 * filters into m_rows, walking old and new ids side by side and signalling inserts, removals and
 * changes as it goes. data() answers through rowMap(), which draws from the presenter when one is
 * set and otherwise from a map cached in the row. A row whose content changed goes through
 * announce(), which compares the map last shown with the new one. The merge relies on m_rows
 * staying in ascending order of source.
 */
#include "TranscriptListModel.h"

#include <QtCore/QVariantMap>

#include <algorithm>

namespace kelvane {

namespace {

// Tries the event's possible payloads one by one; a kind with none of these falls back to its tag,
// so the text then names the kind rather than quoting it.
QString eventText(const AgentEvent &event)
{
    const AgentEvent::Kind &kind = event.kind();
    if (const auto *chunk = kind.as<TextChunk>())
        return chunk->text;
    if (const auto *note = kind.as<NoteEvent>())
        return note->text;
    if (const auto *error = kind.as<AgentError>())
        return error->message;
    if (const auto *call = kind.as<ToolCall>())
        return call->name;
    // An approval without a title shows the tool's name instead.
    if (const auto *request = kind.as<ApprovalRequest>())
        return request->title.isEmpty() ? request->toolName : request->title;
    return kind.tag();
}

// Resolved at compile time for each alternative of the item. The last branch takes whatever is
// left and reads totalTokens, so a new alternative without that member fails to compile here. A
// tool group of calls named A and B gives "A, B".
QString plainText(const TranscriptItem &item)
{
    return std::visit(
        [](const auto &row) -> QString {
            using T = std::decay_t<decltype(row)>;
            if constexpr (std::is_same_v<T, TranscriptItem::Event>)
                return eventText(row.event);
            else if constexpr (std::is_same_v<T, TranscriptItem::Assistant> || std::is_same_v<T, TranscriptItem::Thinking>)
                return row.text;
            else if constexpr (std::is_same_v<T, TranscriptItem::Tool>)
                return row.call.name;
            else if constexpr (std::is_same_v<T, TranscriptItem::ToolGroup>) {
                QStringList names;
                for (const TranscriptToolEntry &entry : row.calls)
                    names << entry.call.name;
                return names.join(QStringLiteral(", "));
            } else
                return QString::number(row.totalTokens);
        },
        item.value());
}

} // namespace

// An empty projection exists from the start, so eventCount() and lockLines() can dereference it
// before the first reproject().
TranscriptListModel::TranscriptListModel(QObject *parent)
    : QAbstractListModel(parent)
    , m_projection(std::make_unique<IncrementalTranscriptProjection>())
{
}

TranscriptListModel::~TranscriptListModel() = default;

size_t TranscriptListModel::eventCount() const
{
    return m_projection->eventCount();
}

const TranscriptProjection::LockLines &TranscriptListModel::lockLines() const
{
    return m_projection->lockLines();
}

QString TranscriptListModel::kindName(const TranscriptItem &item)
{
    // Indexed by the variant's index, so the order must match the order of the alternatives in
    // TranscriptItem::Value. The assertion below checks the number of names, not their order.
    static const QString names[] = {QStringLiteral("event"), QStringLiteral("assistant"), QStringLiteral("thinking"),
                                    QStringLiteral("tool"), QStringLiteral("toolGroup"),
                                    QStringLiteral("thinkingTokens")};
    static_assert(std::variant_size_v<TranscriptItem::Value> == std::size(names));
    return names[item.value().index()];
}

QVariant TranscriptListModel::rowValue(const TranscriptItem &item)
{
    QVariantMap row;
    row.insert(QStringLiteral("kind"), kindName(item));
    row.insert(QStringLiteral("text"), plainText(item));
    return row;
}

// The projection and the approvals start over together, since both are built from the same events.
// The rows are not cleared: syncFrom(0) matches them by id, so those that recur stay in place.
void TranscriptListModel::reproject(std::span<const AgentEvent> history, const std::optional<QString> &worktreeRoot)
{
    m_worktreeRoot = worktreeRoot;
    m_projection = std::make_unique<IncrementalTranscriptProjection>(worktreeRoot);
    m_approvals = {};
    for (const AgentEvent &event : history) {
        m_projection->append(event);
        m_approvals.append(event);
    }
    ++m_fullProjections;
    syncFrom(0);
}

void TranscriptListModel::extend(std::span<const AgentEvent> history)
{
    const size_t folded = m_projection->eventCount();
    // A history no longer than what is folded changes nothing; a shortened or replaced one has to
    // go through reproject().
    if (history.size() <= folded)
        return;
    // Starts at the end of the items and drops to the lowest index an append() returns, as a new
    // event may alter earlier items. With 10 items and appends returning 10 and 8, rows are
    // compared from item 8 on.
    qsizetype first = qsizetype(m_projection->items().size());
    for (size_t i = folded; i < history.size(); ++i) {
        first = std::min(first, m_projection->append(history[i]));
        m_approvals.append(history[i]);
    }
    syncFrom(first);
}

// Filters apply when items become rows, so the history need not be folded again, but the whole
// list is compared because a hidden item can lie anywhere in it.
void TranscriptListModel::setFilters(Filters filters)
{
    if (m_filters == filters)
        return;
    m_filters = filters;
    syncFrom(0);
}

void TranscriptListModel::setPresenter(TranscriptRowPresenter *presenter)
{
    if (m_presenter == presenter)
        return;
    if (m_presenter)
        disconnect(m_presenter, nullptr, this, nullptr);
    m_presenter = presenter;
    // The presenter gets its state before rowsChanged is connected, so signals it sends while
    // being set up don't reach redrawRows(); the dataChanged below covers every row anyway.
    if (presenter) {
        presenter->setLockLines(m_projection->lockLines());
        presenter->setApprovals(m_approvals);
        connect(presenter, &TranscriptRowPresenter::rowsChanged, this, &TranscriptListModel::redrawRows);
    }
    for (Row &row : m_rows)
        row.drawn.reset();
    // KindRole is left out because it comes from the item itself, not from the presenter. An empty
    // list is skipped, as it has no first or last index.
    if (!m_rows.empty())
        emit dataChanged(index(0), index(count() - 1), {RowRole, ViewRole, TextRole, PresenterRole});
    emit presenterChanged();
}

void TranscriptListModel::redrawRows(const QStringList &itemIds)
{
    // Mostly rows near the end change: they are looked for from there, and no further than the
    // last of them.
    QSet<QString> ids(itemIds.cbegin(), itemIds.cend());
    for (size_t r = m_rows.size(); r-- > 0 && !ids.isEmpty();) {
        // Each id found leaves the set, which ends the loop early. An id without a row, such as a
        // filtered one, stays in the set and makes the search run to the top.
        if (!ids.remove(m_rows[r].id))
            continue;
        m_rows[r].drawn.reset();
        announce(r, false);
    }
}

void TranscriptListModel::announce(size_t r, bool kindChanged)
{
    const Row &row = m_rows[r];
    QList<int> roles;
    if (kindChanged)
        roles << KindRole;
    // Must be read before row() below, which replaces the remembered map. Without a presenter or a
    // remembered map there is nothing to compare with, so all three drawn roles are announced.
    const std::optional<QVariantMap> before = m_presenter ? m_presenter->shownRow(row.id) : std::nullopt;
    if (before) {
        // Built now rather than when the delegate asks: it is memoised for that ask.
        const QVariantMap after = m_presenter->row(row.item, row.id);
        using P = TranscriptRowPresenter;
        if (P::withoutStreamedText(after) != P::withoutStreamedText(*before)) {
            roles << RowRole;
            if (after.value(QStringLiteral("kind")) != before->value(QStringLiteral("kind")))
                roles << ViewRole;
        }
        // When a row only streams more text, this is the one role announced, and the delegate
        // keeps its row map.
        if (P::streamedText(after) != P::streamedText(*before))
            roles << TextRole;
    } else {
        roles << RowRole << ViewRole << TextRole;
    }
    if (roles.isEmpty())
        return;
    const QModelIndex at = index(int(r));
    emit dataChanged(at, at, roles);
}

bool TranscriptListModel::shown(const TranscriptItem &item) const
{
    if (!m_filters.showDebug && item.isDebug())
        return false;
    if (!m_filters.showLock && item.isLockEvent())
        return false;
    return true;
}

// Items before fromSource must be unchanged, as their rows are not looked at. The candidates point
// into the projection's items, so nothing run by the signals sent here may extend or reproject the
// model.
void TranscriptListModel::syncFrom(qsizetype fromSource)
{
    const TranscriptRows &items = m_projection->items();
    std::vector<Candidate> wanted;
    for (qsizetype s = fromSource; s < qsizetype(items.size()); ++s) {
        if (shown(items[size_t(s)]))
            wanted.push_back({&items[size_t(s)], s});
    }
    // Filtered items leave gaps in the sources: with rows of sources 0, 2 and 5 and fromSource 3,
    // the merge starts at the third row.
    const auto firstRow =
        std::lower_bound(m_rows.begin(), m_rows.end(), fromSource, [](const Row &r, qsizetype s) { return r.source < s; });
    size_t pos = size_t(firstRow - m_rows.begin());
    const int before = count();

    // The ids still to come on either side, to tell an insertion from a removal.
    QSet<QString> wantedIds;
    std::vector<QString> wantedId;
    wantedId.reserve(wanted.size());
    for (const Candidate &c : wanted) {
        wantedId.push_back(c.item->id());
        wantedIds.insert(wantedId.back());
    }
    QSet<QString> oldIds;
    for (size_t r = pos; r < m_rows.size(); ++r)
        oldIds.insert(m_rows[r].id);

    size_t j = 0;
    // With old rows a, b, c and wanted a, c, d: a matches, b is removed, c matches and d is
    // inserted.
    while (pos < m_rows.size() || j < wanted.size()) {
        if (pos < m_rows.size() && j < wanted.size() && m_rows[pos].id == wantedId[j]) {
            Row &row = m_rows[pos];
            // Updated even when the item is equal, because its index may have shifted and the
            // search above depends on it.
            row.source = wanted[j].source;
            if (!(row.item == *wanted[j].item)) {
                const bool kindChanged = row.item.value().index() != wanted[j].item->value().index();
                row.item = *wanted[j].item;
                row.drawn.reset();
                announce(pos, kindChanged);
            }
            // Keeps oldIds to the rows from pos on. Once the old rows run out it is empty, so
            // whatever is still wanted counts as an insertion and the loop ends.
            oldIds.remove(row.id);
            ++pos;
            ++j;
        } else if (pos < m_rows.size() && (j == wanted.size() || !wantedIds.contains(m_rows[pos].id))) {
            // Neighbouring rows go in one removal; Qt takes the last index as inclusive, hence end
            // - 1.
            size_t end = pos + 1;
            while (end < m_rows.size() && (j == wanted.size() || !wantedIds.contains(m_rows[end].id)))
                ++end;
            beginRemoveRows({}, int(pos), int(end - 1));
            for (size_t r = pos; r < end; ++r)
                oldIds.remove(m_rows[r].id);
            m_rows.erase(m_rows.begin() + qsizetype(pos), m_rows.begin() + qsizetype(end));
            endRemoveRows();
        } else if (j < wanted.size() && !oldIds.contains(wantedId[j])) {
            size_t end = j + 1;
            while (end < wanted.size() && !oldIds.contains(wantedId[end]))
                ++end;
            // Three new rows at position 5 are announced as 5 to 7.
            beginInsertRows({}, int(pos), int(pos + (end - j) - 1));
            std::vector<Row> fresh;
            fresh.reserve(end - j);
            for (size_t k = j; k < end; ++k)
                fresh.push_back({wantedId[k], *wanted[k].item, wanted[k].source, std::nullopt});
            m_rows.insert(m_rows.begin() + qsizetype(pos), std::make_move_iterator(fresh.begin()),
                          std::make_move_iterator(fresh.end()));
            endInsertRows();
            pos += end - j;
            j = end;
        } else {
            // Both ids come again later: the order changed. Drop the old row here; it is
            // inserted again where the new order has it.
            beginRemoveRows({}, int(pos), int(pos));
            // From old a, b to wanted b, a: a is dropped here, b matches, and a, no longer in
            // oldIds, is inserted after it.
            oldIds.remove(m_rows[pos].id);
            m_rows.erase(m_rows.begin() + qsizetype(pos));
            endRemoveRows();
        }
    }
    if (m_presenter) {
        m_presenter->setLockLines(m_projection->lockLines());
        m_presenter->setApprovals(m_approvals);
    }
    // Compares only the totals, so a sync that removes one row and inserts another sends no
    // countChanged.
    if (count() != before)
        emit countChanged();
}

int TranscriptListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant TranscriptListModel::data(const QModelIndex &index, int role) const
{
    // Rejects indexes out of range or with a parent, so the row lookup below stays within m_rows.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows[size_t(index.row())];
    switch (role) {
    case ItemIdRole:
        return row.id;
    case KindRole:
        return kindName(row.item);
    case RowRole: return TranscriptRowPresenter::withoutStreamedText(rowMap(row));
    case ViewRole: return rowMap(row).value(QStringLiteral("kind"));
    case TextRole: return TranscriptRowPresenter::streamedText(rowMap(row));
    case PresenterRole: return QVariant::fromValue(m_presenter.data());
    default:
        return {};
    }
}

QVariantMap TranscriptListModel::rowMap(const Row &row) const
{
    // The presenter keeps the maps of the rows asked for lately; holding every row's here as
    // well would keep a map per row of a long chat.
    if (m_presenter)
        return m_presenter->row(row.item, row.id);
    // Filled on first request, even from the const data(), and reset wherever the item or the
    // presenter changes.
    if (!row.drawn)
        row.drawn = rowValue(row.item).toMap();
    return *row.drawn;
}

QHash<int, QByteArray> TranscriptListModel::roleNames() const
{
    return {{ItemIdRole, "itemId"}, {KindRole, "kind"}, {RowRole, "row"}, {ViewRole, "view"}, {TextRole, "text"},
            {PresenterRole, "presenter"}};
}

} // namespace kelvane
