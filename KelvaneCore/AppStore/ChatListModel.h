#pragma once

#include "AppStore/KeyedListModel.h"
#include "AppStore/SessionSummary.h"

#include <QtCore/QList>

namespace kelvane {

// A list of chat rows (one project's chats, its archived chats, or the recent chats of all
// projects), kept row by row by chat id. The store computes the rows and their order.
class ChatListModel final : public KeyedListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IDRole = Qt::UserRole + 1,
        ProjectIDRole,
        TitleRole,
        StatusRole, // the status's raw value, "awaitingInput" and so on
        StatusLabelRole,
        DispositionRole, // raw value, empty when the last turn is not classified
        PendingApprovalCountRole,
        PendingQuestionCountRole, // -1 when absent
        FavoriteRole,
        ArchivedRole,
        UnseenCompletionRole,
        NeedsAttentionRole,
        CompletedRole,
        AutoRole,
        EffortRole,
        OrchestraRole,
        FilesChangedRole, // -1 without diff statistics
        LinesAddedRole,
        LinesRemovedRole,
        AutoShipFailedRole,
        AutoShipConflictRole,
        CreatedAtRole, // seconds since 1970
        UpdatedAtRole,
        LastUserMessageAtRole, // 0 when absent
        LoadErrorRole,         // empty when the chat loaded
    };

    explicit ChatListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] int count() const { return int(m_rows.size()); }
    [[nodiscard]] const QList<SessionSummary> &rows() const { return m_rows; }
    void setRows(const QList<SessionSummary> &rows);

signals:
    void countChanged();

private:
    QList<SessionSummary> m_rows;
};

} // namespace kelvane
