#pragma once

#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"
#include "Intelligence/Intelligence.h"
#include "Records/Project.h"
#include "Records/Todo.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class SessionMetadataStore;

// The store's to-do list: loading, the user's operations, and the background work on the open
// to-dos (group digests, item summaries, triage passes). Each asynchronous operation works on
// the copy of the to-do it read before its first await. Failures show in the banner.
class StoreTodos final : public QObject
{
    Q_OBJECT

public:
    // What the list needs of the store.
    struct Host
    {
        std::shared_ptr<SessionMetadataStore> database;
        std::function<Timestamp()> now;
        // The provider at the time of asking: it may be replaced.
        std::function<std::shared_ptr<IntelligenceProviding>()> intelligence;
        std::function<const QList<Project> &()> projects; // the active ones, in list order
        std::function<const QHash<ProjectID, Project> &()> projectsByID;
        std::function<void(QString)> banner;
    };

    explicit StoreTodos(Host host, QObject *parent = nullptr);
    ~StoreTodos() override;

    // Every loaded to-do, whatever its status, oldest first.
    [[nodiscard]] const QList<Todo> &todos() const { return m_todos; }
    [[nodiscard]] std::optional<Todo> todo(const TodoID &id) const;
    // The open ones in display order (by creation, or by triage rank while that sort is on).
    [[nodiscard]] QList<Todo> openTodos() const;
    // The open ones by project, with their digests.
    [[nodiscard]] QList<TodoGroup> todoGroups() const;
    // Rank 0 when the to-do has a level but no rank; none without a level.
    [[nodiscard]] std::optional<TriageItem> triageItem(const TodoID &id) const;
    [[nodiscard]] std::optional<TriageLevel> triageLevel(const TodoID &id) const;
    [[nodiscard]] bool triageSortEnabled() const { return m_triageSortEnabled; }
    void setTriageSortEnabled(bool on);
    // At least one triage pass is outstanding.
    [[nodiscard]] bool triaging() const { return m_triaging; }

    // Reads every to-do from the metadata store (a failed read gives none, silently), then asks
    // for the digests, the missing summaries and, where an open one lacks a level, triage.
    QCoro::Task<void> loadTodos();
    // Trimmed; nothing for a blank text or a failed save ("Add to-do failed: ").
    QCoro::Task<std::optional<Todo>> addTodo(QString text, std::optional<ProjectID> projectID);
    // text absent keeps it, and a blank one abandons the whole update. projectID absent keeps
    // the project; present and empty removes it.
    QCoro::Task<void> updateTodo(TodoID id, std::optional<QString> text,
                                 std::optional<std::optional<ProjectID>> projectID);
    // Nothing when the to-do already belongs there.
    QCoro::Task<void> moveTodo(TodoID id, std::optional<ProjectID> projectID);
    // Always saves; re-triages when the old or the new status is open.
    QCoro::Task<void> setTodoStatus(TodoID id, TodoStatus status);
    // Removed from the list also when the database refuses.
    QCoro::Task<void> deleteTodo(TodoID id);
    // Replaces the to-do with the same id, or appends it; then sorts and refreshes the digests.
    void upsertTodo(const Todo &todo);
    // Saves the to-do, then puts it in the list; "Save to-do failed: " on error.
    QCoro::Task<void> persistTodo(Todo todo);
    // A triage pass over every group of open to-dos.
    void retriageOpenTodos();

signals:
    void todosChanged();
    void todoDigestsChanged();
    void triageSortEnabledChanged();
    void triagingChanged();

private:
    // False, and the banner "<heading>: <description>", when the save fails.
    QCoro::Task<bool> saveOrBanner(QString heading, Todo todo);
    [[nodiscard]] QString todoGroupKey(const Todo &todo) const;
    void regenerateTodoSummaries();
    void ensureTodoItemSummaries();
    void ensureTodoTriage();
    void summarizeTodoItem(const TodoID &id);
    void finishTriagePass();
    static QCoro::Task<void> todoDigestTask(QPointer<StoreTodos> store, std::shared_ptr<IntelligenceProviding> provider,
                                            QStringList texts, QString group, size_t signature);
    static QCoro::Task<void> todoSummaryTask(QPointer<StoreTodos> store, std::shared_ptr<IntelligenceProviding> provider,
                                             TodoID id, QString text);
    static QCoro::Task<void> triagePassTask(QPointer<StoreTodos> store, std::shared_ptr<IntelligenceProviding> provider,
                                            QList<TriageInput> inputs, QString group, qint64 token);

    Host m_host;
    QList<Todo> m_todos;
    QHash<QString, QString> m_todoSummaries;        // digest per group key
    QHash<QString, size_t> m_todoSummarySignatures; // of the content a digest was last asked for
    bool m_triageSortEnabled = false;
    bool m_triaging = false;
    QHash<QString, qint64> m_triageTokens; // the latest pass per group key; only grows
    qint64 m_outstandingTriagePasses = 0;
};

} // namespace kelvane
