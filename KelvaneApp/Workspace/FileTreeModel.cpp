/*
 * Shows a folder tree as a flat list of rows, each carrying its depth. Expanding a folder records
 * it in m_expanded, watches it and reads it on the blocking pool; the result lands in m_children,
 * and rebuild walks both from the root to compute the rows afresh. Changes on disk and in the
 * selection end in the same rebuild, which also keeps the current row on its path.
 */
#include "FileTreeModel.h"

#include "Async/BlockingPool.h"
#include "Workspace/FileSelectionStore.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <QCoro/QCoroFuture>

namespace kelvane {

// The root is cleaned because a trailing slash would leave QFileInfo::fileName, and so the root
// row's name, empty.
FileTreeModel::FileTreeModel(const QString &root, FileSelectionStore *selection, std::function<void()> revealEditor,
                             QObject *parent)
    : KeyedListModel(parent)
    , m_root(root.isEmpty() ? QString() : QDir::cleanPath(root))
    , m_selection(selection)
    , m_revealEditor(std::move(revealEditor))
{
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString &folder) {
        if (m_expanded.contains(folder))
            list(folder);
    });
    // The rows mark the window's selection, wherever it was made.
    if (m_selection) {
        // Taken once by hand, since the signal tells only of later changes.
        m_selected = m_selection->selected();
        connect(m_selection, &FileSelectionStore::selectedChanged, this, [this] {
            if (m_selected == m_selection->selected())
                return;
            m_selected = m_selection->selected();
            rebuild();
        });
    }
    if (m_root.isEmpty())
        return;
    // The worktree opens by itself, one level deep.
    m_rows.append(Row{m_root, QFileInfo(m_root).fileName(), 0, true, false, m_root == m_selected});
    setExpanded(m_root, true);
}

int FileTreeModel::rowOf(const QString &path) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].path == path)
            return int(i);
    return -1;
}

void FileTreeModel::setExpanded(const QString &folder, bool expanded)
{
    if (expanded) {
        m_expanded.insert(folder);
        m_watcher.addPath(folder);
        // Listed again at every opening, so that what the agent made since shows.
        list(folder);
    } else {
        // Expanded folders below this one stay in the set and stay watched, so reopening it shows
        // them open again.
        m_expanded.remove(folder);
        m_watcher.removePath(folder);
    }
    // A folder opened before shows its earlier children at once; the new listing replaces them
    // when it arrives.
    rebuild();
}

// The folder is taken by value because the coroutine outlives the caller's reference once it
// suspends.
QCoro::Task<void> FileTreeModel::list(QString folder)
{
    // Each folder remembers only its latest request. If one is listed as 7 and again as 8, the
    // result of 7 is dropped, whether it arrives before 8 or after.
    const quint64 generation = ++m_generation;
    m_listing.insert(folder, generation);
    // The worker gets copies of the folder and the root, so it never touches the model.
    QFuture<QList<FileListing::Entry>> listing =
        QtConcurrent::run(blockingPool(), [folder, root = m_root] { return FileListing::list(folder, root); });
    QPointer<FileTreeModel> self(this);
    QList<FileListing::Entry> entries = co_await listing;
    // The model may be destroyed during the wait, so self is tested before any member is read.
    if (!self || m_listing.value(folder) != generation)
        co_return;
    m_listing.remove(folder);
    // Kept even if the folder was collapsed meanwhile; only the rebuild is skipped then.
    m_children.insert(folder, std::move(entries));
    if (m_expanded.contains(folder))
        rebuild();
    emit listed(folder);
}

// Adds the rows depth first, each parent directly before its children: an open "src" at depth 1 is
// followed by its files at depth 2. A folder whose listing has not arrived adds nothing yet.
void FileTreeModel::appendRows(QList<Row> &rows, const QString &folder, int depth) const
{
    if (!m_expanded.contains(folder))
        return;
    const auto it = m_children.constFind(folder);
    if (it == m_children.cend())
        return;
    for (const FileListing::Entry &entry : *it) {
        const bool expanded = entry.isDirectory && m_expanded.contains(entry.path);
        rows.append(Row{entry.path, entry.name, depth, entry.isDirectory, expanded, entry.path == m_selected});
        if (expanded)
            appendRows(rows, entry.path, depth + 1);
    }
}

void FileTreeModel::rebuild()
{
    if (m_root.isEmpty())
        return;
    // m_current is only an index, so the path is noted before the rows change. If two rows appear
    // above row 5, rowOf finds the same entry at 7.
    const QString current = m_current >= 0 && m_current < m_rows.size() ? m_rows[m_current].path : QString();
    QList<Row> next;
    next.reserve(m_rows.size());
    next.append(Row{m_root, QFileInfo(m_root).fileName(), 0, true, m_expanded.contains(m_root), m_root == m_selected});
    appendRows(next, m_root, 1);
    const int before = count();
    applyRows(m_rows, next, [](const Row &row) { return row.path; });
    if (count() != before)
        emit countChanged();
    // The keyboard's row stays on its entry; when that is gone, on the nearest row.
    int row = current.isEmpty() ? m_current : rowOf(current);
    // The index is kept as far as the list reaches: with row 9 gone and 4 rows left, it becomes 3.
    if (row < 0 && m_current >= 0)
        row = std::min(m_current, count() - 1);
    if (row != m_current) {
        m_current = row;
        emit currentRowChanged();
    }
}

void FileTreeModel::activate(int row)
{
    if (row < 0 || row >= m_rows.size())
        return;
    setCurrentRow(row);
    // A copy, since setExpanded rebuilds m_rows and a reference into it might not survive.
    const Row entry = m_rows[row];
    if (entry.isDirectory)
        setExpanded(entry.path, !entry.expanded);
    else
        choose(entry, false);
}

void FileTreeModel::open(int row)
{
    if (row < 0 || row >= m_rows.size() || m_rows[row].isDirectory)
        return;
    choose(m_rows[row], true);
}

void FileTreeModel::choose(const Row &row, bool reveal)
{
    // Copied for the callback, which may run only after the user has answered a question, when the
    // row may be gone.
    const QString path = row.path;
    const auto chosen = [self = QPointer(this), path, reveal](bool moved) {
        if (!self || !moved)
            return;
        // With a selection store, its signal has already updated the mark by now; without one, the
        // mark moves here.
        if (self->m_selected != path) {
            self->m_selected = path;
            self->rebuild();
        }
        if (reveal && self->m_revealEditor)
            self->m_revealEditor();
    };
    if (m_selection)
        m_selection->choose(path, chosen);
    else
        chosen(true);
}

void FileTreeModel::setCurrentRow(int row)
{
    // With 4 rows, 9 becomes 3 and -2 becomes 0; an empty list has no current row, which is -1.
    row = m_rows.isEmpty() ? -1 : std::clamp(row, 0, count() - 1);
    if (row == m_current)
        return;
    m_current = row;
    emit currentRowChanged();
}

void FileTreeModel::moveCurrent(int delta)
{
    // With no current row, either direction starts at the first one. The clamp in setCurrentRow
    // stops at both ends without wrapping.
    setCurrentRow(m_current < 0 ? 0 : m_current + delta);
}

void FileTreeModel::expandCurrent()
{
    if (m_current < 0)
        return;
    const Row &row = m_rows[m_current];
    if (!row.isDirectory)
        return;
    // A closed folder opens first, and the next press steps to its first child. The depth test
    // tells a child from a sibling, so an open but empty folder keeps the current row.
    if (!row.expanded)
        setExpanded(row.path, true);
    else if (m_current + 1 < count() && m_rows[m_current + 1].depth > row.depth)
        setCurrentRow(m_current + 1);
}

void FileTreeModel::collapseCurrent()
{
    if (m_current < 0)
        return;
    const Row &row = m_rows[m_current];
    if (row.isDirectory && row.expanded) {
        // The row refers into m_rows, which this call rebuilds, so it must not be read afterwards.
        setExpanded(row.path, false);
        return;
    }
    // Parents precede their children, so the first shallower row above is the parent. With depths
    // 0, 1, 2, 2, row 3 passes row 2 and lands on row 1.
    for (int i = m_current - 1; i >= 0; --i) {
        if (m_rows[i].depth < row.depth) {
            setCurrentRow(i);
            return;
        }
    }
}

void FileTreeModel::openCurrent()
{
    if (m_current < 0)
        return;
    // Folders go through activate, which toggles them, because open ignores directories.
    if (m_rows[m_current].isDirectory)
        activate(m_current);
    else
        open(m_current);
}

// True means the key belongs to the tree, even when nothing moved, as with Up on the first row.
bool FileTreeModel::pressKey(int key)
{
    switch (key) {
    case Qt::Key_Up:
        moveCurrent(-1);
        return true;
    case Qt::Key_Down:
        moveCurrent(1);
        return true;
    case Qt::Key_Right:
        expandCurrent();
        return true;
    case Qt::Key_Left:
        collapseCurrent();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        openCurrent();
        return true;
    default:
        return false;
    }
}

int FileTreeModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat for Qt as well: no row has child rows, and nesting shows only through the
    // depth and indent roles.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant FileTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows[index.row()];
    switch (role) {
    case PathRole:
        return row.path;
    case NameRole:
    case Qt::DisplayRole:
        return row.name;
    case DepthRole:
        return row.depth;
    case IsDirectoryRole:
        return row.isDirectory;
    case ExpandedRole:
        return row.expanded;
    case SymbolRole:
        return row.isDirectory ? QStringLiteral("folder") : FileListing::icon(row.name);
    case SelectedRole:
        return row.selected;
    case IndentRole:
        return indent(row.depth);
    default:
        return {};
    }
}

// The names under which QML delegates read the roles; a renamed one must change in the delegates
// too.
QHash<int, QByteArray> FileTreeModel::roleNames() const
{
    return {{PathRole, "path"},         {NameRole, "name"},         {DepthRole, "depth"},
            {IsDirectoryRole, "isDirectory"}, {ExpandedRole, "expanded"}, {SymbolRole, "symbol"},
            {SelectedRole, "selected"}, {IndentRole, "indent"}};
}

} // namespace kelvane
