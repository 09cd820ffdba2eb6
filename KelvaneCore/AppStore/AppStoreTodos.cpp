// The store's list of to-dos and their saving.

#include "AppStore/AppStore.h"
#include "AppStore/BannerOnFailure.h"

namespace kelvane {

// A failed load leaves the current list in place, unlike loadProjects, which clears its lists.
QCoro::Task<void> AppStore::loadTodos()
{
    QPointer<AppStore> self(this);
    QList<Todo> loaded;
    try {
        auto loading = m_services.database->loadTodos();
        loaded = co_await loading;
    } catch (...) {
        co_return;
    }
    if (!self || loaded == m_todos)
        co_return;
    m_todos = std::move(loaded);
    emit todosChanged();
}

// A known ID is replaced where it stands, keeping its position; a new one goes to the end. The
// signal follows even if nothing differs.
void AppStore::upsertTodo(const Todo &todo)
{
    const auto found =
        std::find_if(m_todos.begin(), m_todos.end(), [&](const Todo &existing) { return existing.id == todo.id; });
    if (found != m_todos.end())
        *found = todo;
    else
        m_todos.append(todo);
    emit todosChanged();
}

// The list changes only after the database has accepted the to-do, so a failed save shows the
// banner and leaves the list untouched.
QCoro::Task<void> AppStore::persistTodo(Todo todo)
{
    QPointer<AppStore> self(this);
    auto saving = m_services.database->saveTodo(todo);
    auto reporting = bannerOnFailure(self, QStringLiteral("Save to-do failed"), std::move(saving));
    const bool saved = co_await reporting;
    if (!self || !saved)
        co_return;
    upsertTodo(todo);
}

} // namespace kelvane
