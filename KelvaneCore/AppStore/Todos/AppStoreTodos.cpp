// The store's to-do operations: the list itself is StoreTodos; dispatching an idea into a chat
// and the quick sheet are the store's.

#include "AppStore/AppStore.h"
#include "AppStore/BannerOnFailure.h"
#include "AppStore/Todos/StoreTodos.h"
#include "Base/TextRules.h"
#include "Intelligence/HeuristicTitle.h"
#include "Intelligence/RandomName.h"

namespace kelvane {

namespace {

// A dispatched idea's chat is named by the idea as the user wrote it: its first line, cut at
// a word boundary only when long. Named so, the chat is not renamed from its first message,
// which would keep six words of it.
QString dispatchedTitle(const QString &text)
{
    constexpr qsizetype kLongest = 80;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(line);
        if (!trimmed.isEmpty())
            return HeuristicTitle::clip(trimmed, kLongest);
    }
    return RandomName::generate();
}

} // namespace

const QList<Todo> &AppStore::todos() const { return m_todos->todos(); }
std::optional<Todo> AppStore::todo(const TodoID &id) const { return m_todos->todo(id); }
QList<Todo> AppStore::openTodos() const { return m_todos->openTodos(); }
QList<TodoGroup> AppStore::todoGroups() const { return m_todos->todoGroups(); }
QCoro::Task<void> AppStore::loadTodos() { return m_todos->loadTodos(); }

QCoro::Task<std::optional<Todo>> AppStore::addTodo(QString text, std::optional<ProjectID> projectID)
{
    return m_todos->addTodo(std::move(text), std::move(projectID));
}

QCoro::Task<void> AppStore::updateTodo(TodoID id, std::optional<QString> text,
                                       std::optional<std::optional<ProjectID>> projectID)
{
    return m_todos->updateTodo(std::move(id), std::move(text), std::move(projectID));
}

QCoro::Task<void> AppStore::moveTodo(TodoID id, std::optional<ProjectID> projectID)
{
    return m_todos->moveTodo(std::move(id), std::move(projectID));
}

QCoro::Task<void> AppStore::setTodoStatus(TodoID id, TodoStatus status) { return m_todos->setTodoStatus(std::move(id), status); }
QCoro::Task<void> AppStore::deleteTodo(TodoID id) { return m_todos->deleteTodo(std::move(id)); }
std::optional<TriageItem> AppStore::triageItem(const TodoID &id) const { return m_todos->triageItem(id); }
std::optional<TriageLevel> AppStore::triageLevel(const TodoID &id) const { return m_todos->triageLevel(id); }
bool AppStore::triageSortEnabled() const { return m_todos->triageSortEnabled(); }
void AppStore::enableTriageSort() { m_todos->setTriageSortEnabled(true); }
void AppStore::clearTriageSort() { m_todos->setTriageSortEnabled(false); }
void AppStore::toggleTriageSort() { m_todos->setTriageSortEnabled(!m_todos->triageSortEnabled()); }
bool AppStore::triaging() const { return m_todos->triaging(); }
void AppStore::upsertTodo(const Todo &todo) { m_todos->upsertTodo(todo); }

void AppStore::presentQuickTodo()
{
    presentQuickTodo(contextProjectID());
}

void AppStore::presentQuickTodo(std::optional<ProjectID> projectID)
{
    setQuickTodoProjectID(std::move(projectID));
    setQuickTodoPresented(true);
}

QCoro::Task<std::optional<SessionID>> AppStore::dispatchTodo(TodoID id, Project project, bool follow)
{
    std::optional<Todo> found = todo(id);
    if (!found)
        co_return std::nullopt;
    const std::optional<SessionID> wasOpen = m_openSessionID;
    const ProjectID projectID = project.id();
    NewChat chat{std::move(project),
                 dispatchedTitle(found->text),
                 TextRules::trimmedWhiteSpaceAndNewlines(found->text),
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 true,
                 std::nullopt,
                 std::nullopt,
                 {}};
    QPointer<AppStore> self(this);
    auto creating = createSession(std::move(chat));
    auto reporting = bannerOnFailure(self, QStringLiteral("New chat failed"), std::move(creating));
    const std::optional<SessionID> sessionID = co_await reporting;
    if (!self || !sessionID)
        co_return std::nullopt;
    setOpenSessionID(sessionID);
    if (!follow)
        setOpenSessionID(wasOpen);
    // As it is now: a to-do deleted meanwhile stays deleted, an edit meanwhile is kept.
    found = todo(id);
    if (!found) {
        m_todos->retriageOpenTodos();
        co_return sessionID;
    }
    found->status = TodoStatus::dispatched;
    found->projectID = projectID;
    found->dispatchedSessionID = sessionID;
    found->updatedAt = now();
    auto persisting = m_todos->persistTodo(*found);
    co_await persisting;
    if (!self)
        co_return sessionID;
    m_todos->retriageOpenTodos();
    co_return sessionID;
}

} // namespace kelvane
