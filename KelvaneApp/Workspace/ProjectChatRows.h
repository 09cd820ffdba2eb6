#pragma once

#include "AppStore/KeyedListModel.h"
#include "Base/Timestamp.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// One chat as the project page draws it, in the attention list or as a recent work entry.
struct ProjectChatRow final
{
    QString id;
    QString title;
    QString statusLabel;
    QString dotRole; // palette role of the status dot
    QString ago;     // updatedAt relative to the time of the load
    QString branch;
    QString diffText;
    QVariantList digest; // {html, isNext} per line; recent entries only

    [[nodiscard]] static ProjectChatRow attention(const Session &session, Timestamp now);
    [[nodiscard]] static ProjectChatRow recentEntry(const Session &session, Timestamp now);

    friend bool operator==(const ProjectChatRow &, const ProjectChatRow &) = default;
};

// A list of chat rows kept by chat id: a new load moves, inserts, removes and changes rows,
// never resets the list.
class ProjectChatRows final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the project page")

public:
    enum Role {
        IDRole = Qt::UserRole + 1,
        TitleRole,
        StatusLabelRole,
        DotRole,
        AgoRole,
        BranchRole,
        DiffTextRole,
        DigestRole,
    };

    explicit ProjectChatRows(QObject *parent) : KeyedListModel(parent) {}

    void setRows(const QList<ProjectChatRow> &rows);
    [[nodiscard]] const QList<ProjectChatRow> &rows() const { return m_rows; }

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    QList<ProjectChatRow> m_rows;
};

} // namespace kelvane
