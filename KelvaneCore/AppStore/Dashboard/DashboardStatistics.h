#pragma once

#include "AppStore/SessionSummary.h"
#include "AppStore/StoreValues.h"
#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"
#include "Metadata/SessionMetadataStore.h"
#include "Records/Project.h"
#include "Records/Session.h"
#include "Records/Todo.h"
#include "Sync/Dashboard.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <map>
#include <utility>

namespace kelvane {

// The figures of the home page: counted from the chat records and each chat's cached activity,
// with the chats whose cache is stale read again. No state; the store keeps the results.
namespace DashboardStatistics {

// Messages and tokens, in total and per local day.
struct Activity
{
    qint64 messages = 0;
    qint64 tokens = 0;
    std::map<Timestamp, qint64> messagesByDay;
    std::map<Timestamp, qint64> tokensByDay;

    void add(qint64 messageCount, const std::map<Timestamp, qint64> &messagesPerDay, qint64 tokenCount,
             const std::map<Timestamp, qint64> &tokensPerDay);
    friend bool operator==(const Activity &, const Activity &) = default;
};

// What the cache already answers, and the transcripts still to read.
struct Plan
{
    Activity cached;
    QList<std::pair<SessionID, QString>> rescan; // chat id and transcript path, in record order
    QHash<SessionID, quint64> lastSeqs;
    friend bool operator==(const Plan &, const Plan &) = default;
};

// An entry counts while its lastSeq equals the chat's.
[[nodiscard]] Plan plan(const QList<Session> &chats, const QHash<SessionID, ActivityCacheEntry> &cache);
// Chats are the records not archived; active ones those not finished, interrupted or failed.
[[nodiscard]] DashboardStats stats(qint64 projectCount, const QList<Session> &chats, const Activity &activity);

// Provisioning, running or waiting for the user: what a project's row counts as active.
[[nodiscard]] bool isBusy(SessionStatus status);
// The snapshot sent to paired phones, from what the store holds now: the non-archived
// projects, every to-do, and the days of either map in order.
[[nodiscard]] DashboardSnapshot snapshot(const DashboardStats &stats, const std::map<Timestamp, qint64> &activityByDay,
                                         const std::map<Timestamp, qint64> &tokensByDay, const QList<Project> &projects,
                                         const QList<SessionSummary> &chats, const QList<Todo> &todos,
                                         const QHash<ProjectID, Project> &allProjects);

} // namespace DashboardStatistics
} // namespace kelvane
