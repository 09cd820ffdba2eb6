/*
 * Lists the files a stopped run left on disk and removes them on request. show() builds the rows
 * for one chat and stop; remove() and removeAll() mark rows busy and start a coroutine that asks
 * the chat actions for one file at a time. The answers go to finishRemoval(), which drops the row
 * or keeps it with a note. The stored chat and stop ID tell whether a late answer still belongs to
 * the rows shown. Rows are found by file ID, because positions shift as rows go.
 */
#include "LeftFilesCard.h"

#include "Sandbox/DiskFloor.h"

namespace kelvane {

LeftFilesCard::LeftFilesCard(QObject *parent) : QAbstractListModel(parent) {}

void LeftFilesCard::setActions(std::shared_ptr<ChatActions> actions)
{
    m_actions = std::move(actions);
    // Whether a row can be removed depends on having actions, so the rows are announced again. An
    // empty list has no valid index range to announce.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {RemovableRole});
    emit changed();
}

QString LeftFilesCard::title()
{
    return QStringLiteral("The sandbox was stopped: this computer's disk was nearly full");
}

QString LeftFilesCard::detail() const
{
    if (m_rows.isEmpty())
        return {};
    return m_rows.size() == 1 ? QStringLiteral("The largest file the run left. Removing it gives its space back.")
                              : QStringLiteral("The largest files the run left. Removing one gives its space back.");
}

// Busy rows still count, so the total falls when a row goes or its removal fails, not when the
// removal starts.
QString LeftFilesCard::removeAllText() const
{
    quint64 bytes = 0;
    for (const Row &row : m_rows)
        if (row.removable)
            bytes += row.file.bytes;
    return QStringLiteral("Remove all (%1)").arg(DiskFloor::formatBytes(bytes));
}

// One busy row blocks the button for all, so removeAll() never meets a file whose removal is
// already under way.
bool LeftFilesCard::removeAllEnabled() const
{
    const bool any = std::any_of(m_rows.cbegin(), m_rows.cend(), [](const Row &r) { return r.removable && !r.busy; });
    const bool busy = std::any_of(m_rows.cbegin(), m_rows.cend(), [](const Row &r) { return r.busy; });
    return any && !busy && m_actions;
}

int LeftFilesCard::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children, so a valid parent has none.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant LeftFilesCard::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case FileIDRole:
        return row.fileID;
    case NameRole:
        return row.file.path;
    case SizeRole:
        return DiskFloor::formatBytes(row.file.bytes);
    case WhereRole:
        return row.file.place == LeftFile::Place::ownDisk ? QStringLiteral("on the sandbox's own disk") : QString();
    case NoteRole:
        return row.note;
    case RemovableRole:
        // False while busy, so a view bound to this role cannot offer the same file twice.
        return row.removable && !row.busy && m_actions;
    case BusyRole:
        return row.busy;
    default:
        return {};
    }
}

QHash<int, QByteArray> LeftFilesCard::roleNames() const
{
    return {{FileIDRole, "fileID"}, {NameRole, "name"},           {SizeRole, "size"}, {WhereRole, "where"},
            {NoteRole, "note"},     {RemovableRole, "removable"}, {BusyRole, "busy"}};
}

// Returns -1 once the row is gone, which callers must check before indexing.
int LeftFilesCard::rowOf(int fileID) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (m_rows.at(i).fileID == fileID)
            return int(i);
    return -1;
}

// Showing the same chat and stop again returns early and so keeps busy marks, notes and the
// summary. A stop ID of 0 stands for no stop.
void LeftFilesCard::show(const std::optional<SessionID> &chat, const std::optional<SpaceStop> &stop)
{
    const quint64 stopID = stop ? stop->id : 0;
    if (chat == m_chat && stopID == m_stopID)
        return;
    m_chat = chat;
    m_stopID = stopID;
    m_summary.clear();
    m_freedBytes = 0;
    m_removedCount = 0;
    QList<Row> rows;
    // A dismissed stop gives no rows, while a later one with another ID shows again.
    if (stop && chat && m_dismissed.value(*chat) != stop->id) {
        for (qsizetype i = 0; i < stop->files.size(); ++i) {
            // The file ID is the position in the stop's full list, counted before removed files
            // are skipped: with the first of three already removed, the rows carry IDs 1 and 2.
            if (!stop->files.at(i).removed)
                rows.append(Row{stop->files.at(i), int(i), {}, true, false});
        }
    }
    replaceRows(rows);
    emit changed();
}

// Qt needs the list changed between the begin and end calls, with inclusive and non-empty ranges;
// hence the two empty checks.
void LeftFilesCard::replaceRows(const QList<Row> &rows)
{
    if (!m_rows.isEmpty()) {
        beginRemoveRows({}, 0, int(m_rows.size()) - 1);
        m_rows.clear();
        endRemoveRows();
    }
    if (!rows.isEmpty()) {
        beginInsertRows({}, 0, int(rows.size()) - 1);
        m_rows = rows;
        endInsertRows();
    }
}

void LeftFilesCard::dismiss()
{
    // The chat and stop ID stay set, so show() with the same pair changes nothing, and a removal
    // still under way finds no row and leaves the card alone.
    if (m_chat)
        m_dismissed.insert(*m_chat, m_stopID);
    m_summary.clear();
    replaceRows({});
    emit changed();
}

void LeftFilesCard::remove(int fileID)
{
    const int at = rowOf(fileID);
    if (at < 0 || !m_rows.at(at).removable || m_rows.at(at).busy || !m_chat || !m_actions)
        return;
    // Marked and announced before the task starts, because a QCoro task runs at once up to its
    // first suspension.
    m_rows[at].busy = true;
    m_rows[at].note.clear();
    emit dataChanged(index(at), index(at));
    emit changed();
    removeTask(this, m_actions, *m_chat, m_stopID, {fileID});
}

void LeftFilesCard::removeAll()
{
    if (!removeAllEnabled() || !m_chat || !m_actions)
        return;
    QList<int> fileIDs;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        Row &row = m_rows[i];
        // Rows whose removal failed earlier are left out.
        if (!row.removable)
            continue;
        row.busy = true;
        row.note.clear();
        // IDs and not positions are collected, since rows disappear while the task works through
        // them.
        fileIDs << row.fileID;
        emit dataChanged(index(int(i)), index(int(i)));
    }
    emit changed();
    removeTask(this, m_actions, *m_chat, m_stopID, fileIDs);
}

// The arguments are taken by value so that they outlive the caller while the coroutine is
// suspended; self is checked after each wait.
QCoro::Task<void> LeftFilesCard::removeTask(QPointer<LeftFilesCard> self, std::shared_ptr<ChatActions> actions,
                                            SessionID chat, quint64 stopID, QList<int> fileIDs)
{
    // Counts tasks and not files: removing five files at once adds one.
    ++self->m_removing;
    emit self->removingChanged();
    for (const int fileID : std::as_const(fileIDs)) {
        auto removing = actions->removeLeftFile(chat, stopID, fileID);
        const LeftFileRemoval removal = co_await removing;
        // The card is gone, so the files not yet asked for stay on disk.
        if (!self)
            co_return;
        // The card moved on to another chat or stop meanwhile: its rows are not these.
        if (self->m_chat == chat && self->m_stopID == stopID)
            self->finishRemoval(fileID, removal);
    }
    --self->m_removing;
    emit self->removingChanged();
}

QString LeftFilesCard::failureText(const LeftFileRemoval &removal, const LeftFile &file)
{
    if (removal.kind == LeftFileRemoval::Kind::sandboxRunning)
        return QStringLiteral("Not removed: the sandbox runs again, and %1 is on its own disk. It can be removed from "
                              "within the chat's sandbox itself.")
            .arg(file.path);
    return QStringLiteral("Not removed: %1.").arg(removal.problem);
}

// A removed or already missing file loses its row; a missing one adds nothing to the count or the
// freed bytes.
void LeftFilesCard::finishRemoval(int fileID, const LeftFileRemoval &removal)
{
    const int at = rowOf(fileID);
    if (at < 0)
        return;
    if (removal.kind == LeftFileRemoval::Kind::removed || removal.kind == LeftFileRemoval::Kind::gone) {
        if (removal.kind == LeftFileRemoval::Kind::removed) {
            ++m_removedCount;
            m_freedBytes += removal.freedBytes;
        }
        beginRemoveRows({}, at, at);
        m_rows.removeAt(at);
        endRemoveRows();
        // Built from the running totals, so after two removals a missing file still leaves
        // "Removed 2 files". The other text appears when the last row goes and nothing was
        // removed.
        if (m_removedCount > 0)
            m_summary = QStringLiteral("Removed %1, freed %2.")
                            .arg(m_removedCount == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(m_removedCount),
                                 DiskFloor::formatBytes(m_freedBytes));
        else if (m_rows.isEmpty())
            m_summary = QStringLiteral("The files are no longer there.");
    } else {
        Row &row = m_rows[at];
        row.busy = false;
        // The row stays to show its note but cannot be tried again, and it leaves the "Remove all"
        // total.
        row.removable = false;
        row.note = failureText(removal, row.file);
        emit dataChanged(index(at), index(at));
    }
    emit changed();
}

} // namespace kelvane
