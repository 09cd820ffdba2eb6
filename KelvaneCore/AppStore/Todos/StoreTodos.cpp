// The store's to-do list: loading, the user's operations, dispatching an idea into a chat, and
// the background work on the open to-dos (group digests, item summaries, triage passes).

#include "AppStore/Todos/StoreTodos.h"

#include "Base/Error.h"
#include "Metadata/SessionMetadataStore.h"
#include "Base/TextRules.h"
#include "Todos/TodoList.h"

#include <QtCore/QUuid>

#include <algorithm>

namespace kelvane {

namespace {

Todo *findTodo(QList<Todo> &todos, const TodoID &id)
{
    const auto found = std::find_if(todos.begin(), todos.end(), [&](const Todo &t) { return t.id == id; });
    return found == todos.end() ? nullptr : &*found;
}

} // namespace

StoreTodos::StoreTodos(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
{
}

StoreTodos::~StoreTodos() = default;

std::optional<Todo> StoreTodos::todo(const TodoID &id) const
{
    for (const Todo &t : m_todos) {
        if (t.id == id)
            return t;
    }
    return std::nullopt;
}

QList<Todo> StoreTodos::openTodos() const
{
    return TodoList::openTodos(m_todos, m_triageSortEnabled);
}

QList<TodoGroup> StoreTodos::todoGroups() const
{
    return TodoList::groups(openTodos(), m_host.projects(), m_host.projectsByID(), m_todoSummaries);
}

QString StoreTodos::todoGroupKey(const Todo &todo) const
{
    return TodoList::groupKey(todo, m_host.projectsByID());
}

void StoreTodos::setTriageSortEnabled(bool on)
{
    if (m_triageSortEnabled == on)
        return;
    m_triageSortEnabled = on;
    emit triageSortEnabledChanged();
    emit todosChanged(); // the open ones change order
}

QCoro::Task<void> StoreTodos::loadTodos()
{
    QPointer<StoreTodos> self(this);
    QList<Todo> loaded;
    try {
        auto loading = m_host.database->loadTodos();
        loaded = co_await loading;
    } catch (...) {
        loaded.clear();
    }
    if (!self)
        co_return;
    TodoList::sortByCreation(loaded);
    if (loaded != m_todos) {
        m_todos = std::move(loaded);
        emit todosChanged();
    }
    regenerateTodoSummaries();
    ensureTodoItemSummaries();
    ensureTodoTriage();
}

void StoreTodos::upsertTodo(const Todo &todo)
{
    if (Todo *existing = findTodo(m_todos, todo.id))
        *existing = todo;
    else
        m_todos.append(todo);
    TodoList::sortByCreation(m_todos);
    emit todosChanged();
    regenerateTodoSummaries();
}

QCoro::Task<void> StoreTodos::persistTodo(Todo todo)
{
    QPointer<StoreTodos> self(this);
    auto saving = saveOrBanner(QStringLiteral("Save to-do failed"), todo);
    const bool saved = co_await saving;
    if (!self || !saved)
        co_return;
    upsertTodo(todo);
}

QCoro::Task<std::optional<Todo>> StoreTodos::addTodo(QString text, std::optional<ProjectID> projectID)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(text);
    if (trimmed.isEmpty())
        co_return std::nullopt;
    Todo todo;
    todo.id = TodoID(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    todo.text = trimmed;
    todo.projectID = std::move(projectID);
    todo.status = TodoStatus::open;
    todo.createdAt = m_host.now();
    todo.updatedAt = m_host.now();
    QPointer<StoreTodos> self(this);
    auto saving = saveOrBanner(QStringLiteral("Add to-do failed"), todo);
    const bool saved = co_await saving;
    if (!self || !saved)
        co_return std::nullopt;
    upsertTodo(todo);
    summarizeTodoItem(todo.id);
    retriageOpenTodos();
    co_return todo;
}

QCoro::Task<void> StoreTodos::updateTodo(TodoID id, std::optional<QString> text,
                                       std::optional<std::optional<ProjectID>> projectID)
{
    std::optional<Todo> found = todo(id);
    if (!found)
        co_return;
    Todo updated = *found;
    bool textChanged = false;
    if (text) {
        const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(*text);
        if (trimmed.isEmpty())
            co_return;
        if (trimmed != updated.text) {
            updated.text = trimmed;
            updated.summary.reset();
            textChanged = true;
        }
    }
    if (projectID)
        updated.projectID = *projectID;
    updated.updatedAt = m_host.now();
    QPointer<StoreTodos> self(this);
    auto persisting = persistTodo(updated);
    co_await persisting;
    if (!self || !textChanged)
        co_return;
    summarizeTodoItem(id);
    retriageOpenTodos();
}

QCoro::Task<void> StoreTodos::moveTodo(TodoID id, std::optional<ProjectID> projectID)
{
    std::optional<Todo> found = todo(id);
    if (!found || found->projectID == projectID)
        co_return;
    found->projectID = std::move(projectID);
    found->updatedAt = m_host.now();
    auto persisting = persistTodo(*found);
    co_await persisting;
}

QCoro::Task<void> StoreTodos::setTodoStatus(TodoID id, TodoStatus status)
{
    std::optional<Todo> found = todo(id);
    if (!found)
        co_return;
    const TodoStatus old = found->status;
    found->status = status;
    found->updatedAt = m_host.now();
    QPointer<StoreTodos> self(this);
    auto persisting = persistTodo(*found);
    co_await persisting;
    if (!self)
        co_return;
    if (old == TodoStatus::open || status == TodoStatus::open)
        retriageOpenTodos();
}

QCoro::Task<void> StoreTodos::deleteTodo(TodoID id)
{
    const std::optional<Todo> found = todo(id);
    const bool wasOpen = found && found->status == TodoStatus::open;
    QPointer<StoreTodos> self(this);
    try {
        auto deleting = m_host.database->deleteTodo(id);
        co_await deleting;
    } catch (...) {
        // The list forgets it all the same; the row comes back at the next launch.
    }
    if (!self)
        co_return;
    const qsizetype removed = m_todos.removeIf([&](const Todo &t) { return t.id == id; });
    if (removed > 0)
        emit todosChanged();
    regenerateTodoSummaries();
    if (wasOpen)
        retriageOpenTodos();
}

std::optional<TriageItem> StoreTodos::triageItem(const TodoID &id) const
{
    const std::optional<Todo> found = todo(id);
    if (!found || !found->triageLevel)
        return std::nullopt;
    return TriageItem{found->id, *found->triageLevel, found->triageRank.value_or(0), found->triageReason};
}

std::optional<TriageLevel> StoreTodos::triageLevel(const TodoID &id) const
{
    const std::optional<Todo> found = todo(id);
    return found ? found->triageLevel : std::nullopt;
}

QCoro::Task<bool> StoreTodos::saveOrBanner(QString heading, Todo todo)
{
    QPointer<StoreTodos> self(this);
    std::exception_ptr failure;
    try {
        auto saving = m_host.database->saveTodo(todo);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return true;
    if (self)
        m_host.banner(heading + QStringLiteral(": ") + describe(failure));
    co_return false;
}

// ---- Group digests and item summaries ----

void StoreTodos::regenerateTodoSummaries()
{
    const QList<TodoGroup> groups = todoGroups();
    QSet<QString> ids;
    for (const TodoGroup &group : groups)
        ids.insert(group.id());
    bool dropped = false;
    for (auto it = m_todoSummaries.begin(); it != m_todoSummaries.end();) {
        if (ids.contains(it.key())) {
            ++it;
        } else {
            it = m_todoSummaries.erase(it);
            dropped = true;
        }
    }
    for (auto it = m_todoSummarySignatures.begin(); it != m_todoSummarySignatures.end();)
        it = ids.contains(it.key()) ? std::next(it) : m_todoSummarySignatures.erase(it);
    if (dropped)
        emit todoDigestsChanged();
    for (const TodoGroup &group : groups) {
        QStringList texts;
        for (const Todo &t : group.todos)
            texts.append(t.text);
        const size_t signature = TodoList::groupSignature(texts);
        const auto stored = m_todoSummarySignatures.constFind(group.id());
        if (stored != m_todoSummarySignatures.constEnd() && *stored == signature)
            continue;
        m_todoSummarySignatures.insert(group.id(), signature);
        todoDigestTask(QPointer<StoreTodos>(this), m_host.intelligence(), texts, group.id(), signature);
    }
}

QCoro::Task<void> StoreTodos::todoDigestTask(QPointer<StoreTodos> store, std::shared_ptr<IntelligenceProviding> provider,
                                           QStringList texts, QString group, size_t signature)
{
    auto asking = provider->summarizeTodos(std::move(texts), group);
    const QString digest = co_await asking;
    if (!store)
        co_return;
    const auto current = store->m_todoSummarySignatures.constFind(group);
    if (current == store->m_todoSummarySignatures.constEnd() || *current != signature)
        co_return;
    const auto held = store->m_todoSummaries.constFind(group);
    if (held != store->m_todoSummaries.constEnd() && *held == digest)
        co_return;
    store->m_todoSummaries.insert(group, digest);
    emit store->todoDigestsChanged();
}

void StoreTodos::ensureTodoItemSummaries()
{
    QList<TodoID> missing;
    for (const Todo &t : std::as_const(m_todos)) {
        if (t.status == TodoStatus::open && !t.summary)
            missing.append(t.id);
    }
    for (const TodoID &id : missing)
        summarizeTodoItem(id);
}

void StoreTodos::summarizeTodoItem(const TodoID &id)
{
    const std::optional<Todo> found = todo(id);
    if (!found)
        return;
    todoSummaryTask(QPointer<StoreTodos>(this), m_host.intelligence(), id, found->text);
}

QCoro::Task<void> StoreTodos::todoSummaryTask(QPointer<StoreTodos> store, std::shared_ptr<IntelligenceProviding> provider,
                                            TodoID id, QString text)
{
    auto asking = provider->summarizeTodo(text);
    const QString answer = co_await asking;
    if (!store)
        co_return;
    const QString value = TodoList::itemSummary(answer, text);
    Todo *current = findTodo(store->m_todos, id);
    if (!current || current->text != text || current->summary == value)
        co_return;
    current->summary = value;
    const Todo copy = *current;
    emit store->todosChanged();
    try {
        auto saving = store->m_host.database->saveTodo(copy);
        co_await saving;
    } catch (...) {
        // The summary stays in memory; the next launch asks again.
    }
}

// ---- Triage passes ----

void StoreTodos::ensureTodoTriage()
{
    const bool untriaged = std::any_of(m_todos.cbegin(), m_todos.cend(), [](const Todo &t) {
        return t.status == TodoStatus::open && !t.triageLevel;
    });
    if (untriaged)
        retriageOpenTodos();
}

void StoreTodos::retriageOpenTodos()
{
    QStringList order;
    QHash<QString, QList<Todo>> byGroup;
    for (const Todo &t : std::as_const(m_todos)) {
        if (t.status != TodoStatus::open)
            continue;
        const QString key = todoGroupKey(t);
        if (!byGroup.contains(key))
            order.append(key);
        byGroup[key].append(t);
    }
    if (order.isEmpty())
        return;
    const std::shared_ptr<IntelligenceProviding> provider = m_host.intelligence();
    for (const QString &key : std::as_const(order)) {
        QList<Todo> members = byGroup.value(key);
        TodoList::sortByCreation(members);
        QList<TriageInput> inputs;
        for (const Todo &t : std::as_const(members))
            inputs.append(TriageInput{t.id, t.text});
        const qint64 token = m_triageTokens.value(key, 0) + 1;
        m_triageTokens.insert(key, token);
        ++m_outstandingTriagePasses;
        if (!m_triaging) {
            m_triaging = true;
            emit triagingChanged();
        }
        triagePassTask(QPointer<StoreTodos>(this), provider, std::move(inputs), key, token);
    }
}

void StoreTodos::finishTriagePass()
{
    m_outstandingTriagePasses = std::max<qint64>(0, m_outstandingTriagePasses - 1);
    if (m_outstandingTriagePasses == 0 && m_triaging) {
        m_triaging = false;
        emit triagingChanged();
    }
}

QCoro::Task<void> StoreTodos::triagePassTask(QPointer<StoreTodos> store, std::shared_ptr<IntelligenceProviding> provider,
                                           QList<TriageInput> inputs, QString group, qint64 token)
{
    auto asking = provider->triageTodos(inputs, group);
    const QList<TriageItem> answer = co_await asking;
    if (!store)
        co_return;
    if (store->m_triageTokens.value(group) != token) {
        store->finishTriagePass();
        co_return;
    }
    QHash<TodoID, TriageItem> byID;
    for (const TriageItem &item : answer) {
        if (!byID.contains(item.id))
            byID.insert(item.id, item);
    }
    QList<TodoID> updated;
    for (const TriageInput &input : std::as_const(inputs)) {
        Todo *current = findTodo(store->m_todos, input.id);
        const auto item = byID.constFind(input.id);
        if (!current || item == byID.constEnd())
            continue;
        current->triageLevel = item->level;
        current->triageRank = item->rank;
        current->triageReason = item->reason;
        updated.append(input.id);
    }
    if (!updated.isEmpty())
        emit store->todosChanged();
    store->finishTriagePass();
    // One save after another. Each writes the record as the list holds it when its turn comes:
    // a copy taken before the first save would bring back a to-do deleted meanwhile, or an
    // edit's old text.
    for (const TodoID &id : std::as_const(updated)) {
        if (!store)
            co_return;
        const std::optional<Todo> current = store->todo(id);
        if (!current)
            continue;
        try {
            auto saving = store->m_host.database->saveTodo(*current);
            co_await saving;
        } catch (...) {
            // The result stays in memory.
        }
    }
}

} // namespace kelvane
