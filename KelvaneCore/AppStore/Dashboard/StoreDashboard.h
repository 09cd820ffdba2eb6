#pragma once

#include "AppStore/SessionSummary.h"
#include "AppStore/StoreValues.h"
#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"
#include "Metadata/SessionMetadataStore.h"
#include "Records/Project.h"
#include "Records/Todo.h"
#include "Sync/Dashboard.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace kelvane {

// The home page's figures: projects, chats and their activity per day, as the latest load
// counted them. Each announces only a real change.
class StoreDashboard final : public QObject
{
    Q_OBJECT

public:
    // What a load needs of the store.
    struct Host
    {
        std::shared_ptr<SessionMetadataStore> database;
        // Reads the transcripts again, off the main thread: an entry for each chat read, whose
        // lastSeq the load sets.
        std::function<QCoro::Task<QHash<SessionID, ActivityCacheEntry>>(QList<std::pair<SessionID, QString>>)>
            rescan;
    };

    explicit StoreDashboard(Host host, QObject *parent = nullptr);
    ~StoreDashboard() override;

    [[nodiscard]] const DashboardStats &stats() const { return m_dashboard; }
    [[nodiscard]] const std::map<Timestamp, qint64> &activityByDay() const { return m_activityByDay; }
    [[nodiscard]] const std::map<Timestamp, qint64> &tokensByDay() const { return m_tokensByDay; }

    // Counts projects and chats from the metadata store and their activity from each chat's
    // cache entry; publishes at once, then again once the chats with a stale entry are read
    // (their entries are saved anew). Never fails: what cannot be read counts as nothing. The
    // counting runs off the main thread; a load overtaken by a newer one publishes nothing more.
    QCoro::Task<void> load();
    // What paired phones are sent: these figures with the projects, chats and to-dos given.
    [[nodiscard]] DashboardSnapshot snapshot(const QList<Project> &projects, const QList<SessionSummary> &chats,
                                             const QList<Todo> &todos,
                                             const QHash<ProjectID, Project> &allProjects) const;

signals:
    void dashboardChanged();
    void activityByDayChanged();
    void tokensByDayChanged();

private:
    void publish(DashboardStats stats, std::map<Timestamp, qint64> activityByDay,
                 std::map<Timestamp, qint64> tokensByDay);

    Host m_host;
    quint64 m_generation = 0; // of the latest load
    DashboardStats m_dashboard;
    std::map<Timestamp, qint64> m_activityByDay;
    std::map<Timestamp, qint64> m_tokensByDay;
};

} // namespace kelvane
