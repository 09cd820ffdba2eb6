#pragma once

#include "Chat/ChatActions.h"
#include "Domain/CoreIdentifiers.h"
#include "Sandbox/ContainerManager.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

// The card a chat shows after its sandbox was stopped for a full disk: the largest files the
// run left, each with a way to remove it, and one to remove them all. A row is a file of the
// stop, by its index there (fileID); rows go one by one as their files are removed, and a row
// whose file could not be removed says why. Another stop, or another chat, replaces the rows;
// the same stop seen again keeps them as they are.
class LeftFilesCard final : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the chat screen")

    Q_PROPERTY(bool shown READ shown NOTIFY changed FINAL)
    Q_PROPERTY(QString title READ title CONSTANT FINAL)
    Q_PROPERTY(QString detail READ detail NOTIFY changed FINAL)
    Q_PROPERTY(QString summary READ summary NOTIFY changed FINAL)
    Q_PROPERTY(QString removeAllText READ removeAllText NOTIFY changed FINAL)
    Q_PROPERTY(bool removeAllEnabled READ removeAllEnabled NOTIFY changed FINAL)
    Q_PROPERTY(bool removeAllShown READ removeAllShown NOTIFY changed FINAL)

public:
    enum Role {
        FileIDRole = Qt::UserRole + 1,
        NameRole,
        SizeRole,
        WhereRole,
        NoteRole,
        RemovableRole,
        BusyRole,
    };

    explicit LeftFilesCard(QObject *parent);

    void setActions(std::shared_ptr<ChatActions> actions);
    // The open chat and what its sandbox's last stop for a full disk named.
    void show(const std::optional<SessionID> &chat, const std::optional<SpaceStop> &stop);

    [[nodiscard]] bool shown() const { return !m_rows.isEmpty() || !m_summary.isEmpty(); }
    [[nodiscard]] static QString title();
    [[nodiscard]] QString detail() const;
    [[nodiscard]] const QString &summary() const { return m_summary; }
    [[nodiscard]] QString removeAllText() const;
    [[nodiscard]] bool removeAllEnabled() const;
    [[nodiscard]] bool removeAllShown() const { return m_rows.size() > 1; }
    // The removals under way, for tests that wait for them.
    [[nodiscard]] int removing() const { return m_removing; }

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE void remove(int fileID);
    Q_INVOKABLE void removeAll();
    // The card goes for this stop; another stop brings it back.
    Q_INVOKABLE void dismiss();

    // What a row says after a removal that did not remove its file.
    [[nodiscard]] static QString failureText(const LeftFileRemoval &removal, const LeftFile &file);

signals:
    void changed();
    void removingChanged();

private:
    struct Row final
    {
        LeftFile file;
        int fileID = 0;
        QString note;
        bool removable = true;
        bool busy = false;
    };

    [[nodiscard]] int rowOf(int fileID) const;
    void replaceRows(const QList<Row> &rows);
    void finishRemoval(int fileID, const LeftFileRemoval &removal);
    static QCoro::Task<void> removeTask(QPointer<LeftFilesCard> self, std::shared_ptr<ChatActions> actions,
                                        SessionID chat, quint64 stopID, QList<int> fileIDs);

    std::shared_ptr<ChatActions> m_actions;
    std::optional<SessionID> m_chat;
    quint64 m_stopID = 0;
    QList<Row> m_rows;
    QString m_summary;
    quint64 m_freedBytes = 0;
    int m_removedCount = 0;
    int m_removing = 0;
    QHash<SessionID, quint64> m_dismissed; // by chat: the stop whose card was dismissed
};

} // namespace kelvane
