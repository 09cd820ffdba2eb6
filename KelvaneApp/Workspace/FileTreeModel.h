#pragma once

#include "AppStore/KeyedListModel.h"
#include "Workspace/FileListing.h"

#include <QtCore/QFileSystemWatcher>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <functional>

namespace kelvane {

class FileSelectionStore;

// The file explorer of one panel: the worktree as a flat list of the rows shown, keyed by path,
// each with its depth. A folder is listed (on the thread pool) each time it is opened and, while
// open, listed again when its entries change on disk; rows come and go by path, so the view
// keeps its place. The highlight is this explorer's own; choosing a file writes the window's
// selection, once the editor agrees to leave its file.
class FileTreeModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the panel host")

    Q_PROPERTY(bool hasRoot READ hasRoot CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The keyboard's row, -1 for none.
    Q_PROPERTY(int currentRow READ currentRow NOTIFY currentRowChanged)
    Q_PROPERTY(QString emptyText READ emptyText CONSTANT)

public:
    enum Role { PathRole = Qt::UserRole + 1, NameRole, DepthRole, IsDirectoryRole, ExpandedRole, SymbolRole,
                SelectedRole, IndentRole };

    struct Row
    {
        QString path;
        QString name;
        int depth = 0;
        bool isDirectory = false;
        bool expanded = false;
        bool selected = false;
        friend bool operator==(const Row &, const Row &) = default;
    };

    FileTreeModel(const QString &root, FileSelectionStore *selection, std::function<void()> revealEditor,
                  QObject *parent = nullptr);

    [[nodiscard]] bool hasRoot() const { return !m_root.isEmpty(); }
    [[nodiscard]] int count() const { return int(m_rows.size()); }
    [[nodiscard]] int currentRow() const { return m_current; }
    [[nodiscard]] const QList<Row> &rows() const { return m_rows; }
    [[nodiscard]] static QString emptyText() { return QStringLiteral("No worktree yet"); }
    // The leading padding of a row at `depth`.
    [[nodiscard]] static int indent(int depth) { return depth * 16 + 10; }
    [[nodiscard]] int rowOf(const QString &path) const;
    // A listing is on its way.
    [[nodiscard]] bool busy() const { return !m_listing.isEmpty(); }

    // A click: a folder opens or closes, a file is chosen.
    Q_INVOKABLE void activate(int row);
    // A double-click: a file is chosen and an editor panel made sure of.
    Q_INVOKABLE void open(int row);
    // The keys: Up and Down move the keyboard's row, Right opens a folder (or steps into it),
    // Left closes it (or steps to its folder), Return opens a file.
    Q_INVOKABLE void moveCurrent(int delta);
    Q_INVOKABLE void expandCurrent();
    Q_INVOKABLE void collapseCurrent();
    Q_INVOKABLE void openCurrent();
    Q_INVOKABLE void setCurrentRow(int row);
    // A key pressed in the tree (Qt::Key); false for a key the tree leaves to others.
    Q_INVOKABLE bool pressKey(int key);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    void currentRowChanged();
    // A listing came in (tests wait for it).
    void listed(const QString &folder);

private:
    QCoro::Task<void> list(QString folder);
    void setExpanded(const QString &folder, bool expanded);
    void choose(const Row &row, bool reveal);
    void rebuild();
    void appendRows(QList<Row> &rows, const QString &folder, int depth) const;

    QString m_root;
    QPointer<FileSelectionStore> m_selection;
    std::function<void()> m_revealEditor;
    QList<Row> m_rows;
    QHash<QString, QList<FileListing::Entry>> m_children;
    QSet<QString> m_expanded;
    QHash<QString, quint64> m_listing; // folder → generation of its latest listing
    quint64 m_generation = 0;
    QString m_selected; // this explorer's highlight
    int m_current = -1;
    QFileSystemWatcher m_watcher;
};

} // namespace kelvane
