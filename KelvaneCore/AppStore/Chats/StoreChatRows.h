#pragma once

#include "AppStore/ChatListModel.h"
#include "AppStore/SessionSummary.h"
#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <functional>
#include <optional>

namespace kelvane {

// The rows of the store's chats and the lists the views show of them, live models kept row by
// row. A streamed event (text, thinking, tool calls, usage, notes) changes a row at a high rate:
// its value changes at once, its announcement comes at most once per frame. Any other change
// announced meanwhile takes the waiting one with it.
class StoreChatRows final : public QObject
{
    Q_OBJECT

public:
    // What the rows need of the store.
    struct Host
    {
        // The cue of each row put in.
        std::function<void(const SessionSummary &)> announceCue;
        // Run by each frame's flush, after the rows': the open record's change that waited.
        std::function<void()> flushOpenSession;
    };

    explicit StoreChatRows(Host host, QObject *parent = nullptr);
    ~StoreChatRows() override;

    [[nodiscard]] const QList<SessionSummary> &rows() const { return m_rows; }
    [[nodiscard]] std::optional<SessionSummary> row(const SessionID &id) const;

    // Puts each row in, replacing the one of its chat; announced once when anything changed.
    void upsert(const QList<SessionSummary> &rows);
    // Always announced.
    void upsert(const SessionSummary &row);
    // A streamed event's row: announced with the frame unless its state (status, badges, title)
    // changed.
    void upsertStreamed(const SessionSummary &row);
    void remove(const QSet<SessionID> &ids);
    // A flush with the next frame, for the open record's streamed change.
    void requestFlush();

    // Active rows of a project: favourites first, then by last activity, newest first.
    [[nodiscard]] QList<SessionSummary> summaries(const ProjectID &projectID) const;
    // Archived rows of a project, most recently updated first.
    [[nodiscard]] QList<SessionSummary> archivedSummaries(const ProjectID &projectID) const;
    // Active rows of all projects, most recently updated first, at most limit.
    [[nodiscard]] QList<SessionSummary> recentSummaries(qsizetype limit) const;
    // Every project's chats, as summaries() and archivedSummaries() give them.
    [[nodiscard]] ChatsByProject chatsByProject() const;
    // Active rows updated less than `within` seconds before `at`.
    [[nodiscard]] qsizetype recentCount(double withinSeconds, Timestamp at) const;

    // The same lists as live models, one per project, made on first use.
    [[nodiscard]] ChatListModel *chats(const ProjectID &id);
    [[nodiscard]] ChatListModel *archivedChats(const ProjectID &id);
    [[nodiscard]] ChatListModel *recentModel() const { return m_recentModel; }
    [[nodiscard]] int recentLimit() const { return m_recentLimit; }
    // Negative is 0; announced only on a change.
    void setRecentLimit(int limit);

signals:
    void summariesChanged();
    void recentChatLimitChanged();

private:
    void refreshModels(const std::optional<ProjectID> &onlyProject = std::nullopt);
    void flush();

    Host m_host;
    QList<SessionSummary> m_rows;
    QHash<ProjectID, ChatListModel *> m_chatModels;
    QHash<ProjectID, ChatListModel *> m_archivedChatModels;
    ChatListModel *m_recentModel = nullptr;
    int m_recentLimit = 10;
    QTimer *m_flush = nullptr;           // one announcement of streamed rows and open record per frame
    QSet<ProjectID> m_streamedProjects; // whose chat rows changed unannounced
};

} // namespace kelvane
