#include "DashboardStatistics.h"

#include "Projects/ProjectCloner.h"

namespace kelvane::DashboardStatistics {

namespace {

void addDays(std::map<Timestamp, qint64> &into, const std::map<Timestamp, qint64> &days)
{
    // A day not yet present starts at zero, so 3 already stored plus 4 gives 7, and a new day gets
    // just its count.
    for (const auto &[day, count] : days)
        into[day] += count;
}

} // namespace

void Activity::add(qint64 messageCount, const std::map<Timestamp, qint64> &messagesPerDay, qint64 tokenCount,
                   const std::map<Timestamp, qint64> &tokensPerDay)
{
    messages += messageCount;
    tokens += tokenCount;
    addDays(messagesByDay, messagesPerDay);
    addDays(tokensByDay, tokensPerDay);
}

Plan plan(const QList<Session> &chats, const QHash<SessionID, ActivityCacheEntry> &cache)
{
    Plan result;
    for (const Session &chat : chats) {
        result.lastSeqs.insert(chat.id(), chat.lastSeq);
        const auto entry = cache.constFind(chat.id());
        // Any difference in lastSeq, higher or lower, makes the entry stale and sends the whole
        // chat to rescan; nothing is added from it, so its messages aren't counted twice.
        if (entry != cache.cend() && entry->lastSeq == chat.lastSeq)
            result.cached.add(entry->messageCount, entry->activityByDay, entry->tokenCount, entry->tokensByDay);
        else
            result.rescan.append({chat.id(), chat.transcriptPath});
    }
    return result;
}

DashboardStats stats(qint64 projectCount, const QList<Session> &chats, const Activity &activity)
{
    DashboardStats result;
    result.projects = projectCount;
    for (const Session &chat : chats) {
        // Archived chats leave the chat counts, but plan doesn't filter them, so their messages
        // and tokens can still be in the activity total.
        if (chat.archived)
            continue;
        ++result.chats;
        // A chat's run ends awaiting input: a completed turn is over like a finished run.
        const bool completed = chat.status == SessionStatus::awaitingInput
                               && chat.lastTurnDisposition == TurnDisposition::completed;
        // A chat awaiting input after a turn that didn't complete is not over and counts as
        // active.
        const bool over = completed || chat.status == SessionStatus::finished
                          || chat.status == SessionStatus::interrupted || chat.status == SessionStatus::error;
        if (!over)
            ++result.activeChats;
    }
    result.messages = activity.messages;
    result.activeDays = qint64(activity.messagesByDay.size());
    result.tokens = activity.tokens;
    return result;
}

// Wider than the test in stats: a chat awaiting input is busy here even after a completed turn.
bool isBusy(SessionStatus status)
{
    return status == SessionStatus::provisioning || status == SessionStatus::running
           || status == SessionStatus::awaitingApproval || status == SessionStatus::awaitingInput;
}

DashboardSnapshot snapshot(const DashboardStats &stats, const std::map<Timestamp, qint64> &activityByDay,
                           const std::map<Timestamp, qint64> &tokensByDay, const QList<Project> &projects,
                           const QList<SessionSummary> &chats, const QList<Todo> &todos,
                           const QHash<ProjectID, Project> &allProjects)
{
    DashboardSnapshot result;
    result.counts = stats;

    // Both maps are ordered by day: the union in order.
    std::map<Timestamp, ActivityDay> days;
    for (const auto &[day, count] : activityByDay)
        days[day] = {day, count, 0};
    for (const auto &[day, tokens] : tokensByDay) {
        // A day with tokens but no messages gets its entry created here, so its day has to be
        // filled in as well.
        ActivityDay &entry = days[day];
        entry.day = day;
        entry.tokens = tokens;
    }
    for (const auto &[day, entry] : days)
        result.activity.append(entry);

    for (const Project &project : projects) {
        WireProject row;
        row.id = project.id();
        row.name = project.name;
        row.defaultBranch = project.defaultBranch.value();
        for (const SessionSummary &chat : chats) {
            if (chat.projectID() != project.id() || chat.archived)
                continue;
            ++row.sessionCount;
            if (isBusy(chat.status))
                ++row.activeCount;
        }
        row.isKelvaneControlled = ProjectCloner::isControlled(project.rootPath);
        result.projects.append(std::move(row));
    }

    for (const Todo &todo : todos) {
        WireTodo row;
        row.id = todo.id;
        row.text = todo.text;
        row.summary = todo.summary;
        row.projectID = todo.projectID;
        if (todo.projectID) {
            // Looked up among all projects, not just the listed ones. An unknown project leaves
            // the name unset while its ID is still sent.
            const auto owner = allProjects.constFind(*todo.projectID);
            if (owner != allProjects.cend())
                row.projectName = owner->name;
        }
        row.status = todo.status;
        row.dispatchedSessionID = todo.dispatchedSessionID;
        row.updatedAt = todo.updatedAt;
        result.todos.append(std::move(row));
    }
    return result;
}

} // namespace kelvane::DashboardStatistics
