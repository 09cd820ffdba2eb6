/*
 * Presents chat sessions as a flat list whose fields a view reads by role. setRows passes a new
 * list to the inherited applyRows, with the session ID as the key, and data then answers from
 * m_rows one field at a time. roleNames gives those roles the names QML uses, so a new field needs
 * both a case in data and an entry there.
 */
#include "ChatListModel.h"

namespace kelvane {

ChatListModel::ChatListModel(QObject *parent)
    : KeyedListModel(parent)
{
}

int ChatListModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is itself a row, and rows have no children; returning the size there would
    // make the list look like an endless tree.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatListModel::data(const QModelIndex &index, int role) const
{
    // This also rejects indexes that are out of range or belong to another model, so the at()
    // below stays within bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SessionSummary &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return row.title;
    case IDRole:
        return row.id().rawValue();
    case ProjectIDRole:
        return row.projectID().rawValue();
    case StatusRole:
        return toRawValue(row.status);
    case StatusLabelRole:
        return row.statusLabel();
    case DispositionRole:
        return row.disposition ? toRawValue(*row.disposition) : QString();
    case PendingApprovalCountRole:
        return row.pendingApprovalCount;
    case PendingQuestionCountRole:
        // -1 marks a count that is absent, as distinct from a real 0.
        return row.pendingQuestionCount.value_or(-1);
    case FavoriteRole:
        return row.favorite;
    case ArchivedRole:
        return row.archived;
    case UnseenCompletionRole:
        return row.unseenCompletion;
    case NeedsAttentionRole:
        return row.needsAttention();
    case CompletedRole:
        return row.isCompleted();
    case AutoRole:
        return row.autoMode;
    case EffortRole:
        return row.effort.value_or(QString());
    case OrchestraRole:
        return row.isOrchestra();
    case FilesChangedRole:
        // Without a diffStat the three fields read -1, 0 and 0, so only the file count tells "no
        // statistics" from "nothing changed".
        return row.diffStat ? row.diffStat->filesChanged : qint64(-1);
    case LinesAddedRole:
        return row.diffStat ? row.diffStat->added : qint64(0);
    case LinesRemovedRole:
        return row.diffStat ? row.diffStat->removed : qint64(0);
    case AutoShipFailedRole:
        return row.autoShipFailed;
    case AutoShipConflictRole:
        return row.autoShipConflict;
    case CreatedAtRole:
        return row.createdAt.unixSeconds();
    case UpdatedAtRole:
        return row.updatedAt.unixSeconds();
    case LastUserMessageAtRole:
        // 0.0 stands for a session without a user message, so it compares as older than any later
        // time.
        return row.lastUserMessageAt ? row.lastUserMessageAt->unixSeconds() : 0.0;
    case LoadErrorRole:
        return row.loadError.value_or(QString());
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatListModel::roleNames() const
{
    // QML delegates bind to these strings, so renaming one breaks them at run time, not at compile
    // time. Some differ from their role: IDRole is "sessionID".
    return {
        {IDRole, "sessionID"},
        {ProjectIDRole, "projectID"},
        {TitleRole, "title"},
        {StatusRole, "status"},
        {StatusLabelRole, "statusLabel"},
        {DispositionRole, "disposition"},
        {PendingApprovalCountRole, "pendingApprovalCount"},
        {PendingQuestionCountRole, "pendingQuestionCount"},
        {FavoriteRole, "favorite"},
        {ArchivedRole, "archived"},
        {UnseenCompletionRole, "unseenCompletion"},
        {NeedsAttentionRole, "needsAttention"},
        {CompletedRole, "completed"},
        {AutoRole, "auto"},
        {EffortRole, "effort"},
        {OrchestraRole, "orchestra"},
        {FilesChangedRole, "filesChanged"},
        {LinesAddedRole, "linesAdded"},
        {LinesRemovedRole, "linesRemoved"},
        {AutoShipFailedRole, "autoShipFailed"},
        {AutoShipConflictRole, "autoShipConflict"},
        {CreatedAtRole, "createdAt"},
        {UpdatedAtRole, "updatedAt"},
        {LastUserMessageAtRole, "lastUserMessageAt"},
        {LoadErrorRole, "loadError"},
    };
}

void ChatListModel::setRows(const QList<SessionSummary> &rows)
{
    // The count is taken first because applyRows changes m_rows. Replacing five sessions with five
    // others therefore emits no countChanged.
    const int before = count();
    applyRows(m_rows, rows, [](const SessionSummary &row) { return row.id(); });
    if (count() != before)
        emit countChanged();
}

} // namespace kelvane
