/*
 * Keeps a to-do section in step with the store by rebuilding everything it shows whenever the
 * store or the label wording changes. One refresh reads the store, fills either the flat row list
 * or the group list depending on whether a project is set, empties the other, and raises one
 * shared signal if a plain value differs. The controls go the opposite way: each calls the store
 * and leaves the lists here untouched, so their effect shows only once the store signals a change.
 */
#include "TodoSectionModel.h"

#include "AppStore/AppStore.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <algorithm>
#include <tuple>

namespace kelvane {

namespace {

// The menus and the drop target pass plain strings, in which "" means no project. It has to become
// an empty optional here, not a ProjectID holding an empty string.
std::optional<ProjectID> projectFromText(const QString &id)
{
    if (id.isEmpty())
        return std::nullopt;
    return ProjectID(id);
}

} // namespace

// Both list models are children of this object and live as long as it does, which is what lets
// their properties be CONSTANT. The store is held by reference and must outlive the section.
TodoSectionModel::TodoSectionModel(AppStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_groups(new TodoGroupsModel(this))
    , m_rows(new TodoRowsModel(this))
{
    // The braced list compiles only while all these signals have the same signature; one with
    // other parameters needs a connect of its own.
    for (auto signal : {&AppStore::todosChanged, &AppStore::todoDigestsChanged, &AppStore::projectsChanged,
                        &AppStore::projectsByIDChanged, &AppStore::triageSortEnabledChanged,
                        &AppStore::triagingChanged, &AppStore::movesChanged})
        connect(&m_store, signal, this, &TodoSectionModel::refresh);
    connect(&m_store.settings(), &SettingsStore::valueChanged, this, [this](const QString &key) {
        if (key == SettingsKeys::kEncouragingTriageLabels)
            refresh();
    });
    // The signals report later changes only, so the first content has to be fetched here.
    refresh();
}

TodoSectionModel::~TodoSectionModel() = default;

void TodoSectionModel::setProjectID(std::optional<ProjectID> id)
{
    if (m_projectID == id)
        return;
    // Must be set before refresh(), which picks its branch by it.
    m_projectID = std::move(id);
    refresh();
    // The project id, the empty text and the add help depend on m_projectID, which refresh() does
    // not compare. Moving between two projects without ideas may change none of the compared
    // values, so the signal is sent here regardless; it can therefore come twice.
    emit changed();
}

QString TodoSectionModel::emptyText() const
{
    return m_projectID ? QStringLiteral("No ideas for this project yet — press Ctrl+T to jot one down.")
                       : QStringLiteral("No ideas yet — press Ctrl+T to jot one down.");
}

QString TodoSectionModel::addHelp() const
{
    return m_projectID ? QStringLiteral("Capture an idea for this project (Ctrl+T)")
                       : QStringLiteral("Capture a new idea (Ctrl+T)");
}

void TodoSectionModel::refresh()
{
    // make_tuple copies the values, so the snapshot is not altered by the assignments below. The
    // rows and groups are not part of it: a changed row text alone does not raise changed().
    const auto shown = [this] {
        return std::make_tuple(m_empty, m_count, m_digest, m_button, m_triaging, m_encouraging);
    };
    // Has to be taken before m_encouraging is read anew on the next line, or a change of wording
    // would go unnoticed.
    const auto before = shown();
    m_encouraging = m_store.settings().boolValue(SettingsKeys::kEncouragingTriageLabels).value_or(true);
    const bool sortEnabled = m_store.triageSortEnabled();
    const QList<Project> &projects = m_store.projects();
    // Collects the refusal reasons once per refresh, so that the rows share one lookup.
    QHash<ProjectID, QString> locked;
    for (const Project &project : projects)
        if (const std::optional<QString> refusal = m_store.moveRefusal(project.id()))
            locked.insert(project.id(), *refusal);
    const auto rowsOf = [&](const QList<Todo> &todos) {
        QList<TodoPresentation::RowView> rows;
        for (const Todo &todo : todos) {
            const std::optional<TriageItem> item = sortEnabled ? m_store.triageItem(todo.id) : std::nullopt;
            // Asked of the store by id rather than searched in projects, so a project missing from
            // that list can still count as the to-do's own.
            const std::optional<Project> own = todo.projectID ? m_store.project(*todo.projectID) : std::nullopt;
            rows.append(TodoPresentation::row(todo, sortEnabled, item, own, projects, m_encouraging, locked));
        }
        return rows;
    };

    const QList<TodoGroup> all = m_store.todoGroups();
    if (m_projectID) {
        // A project without a group is normal here and gives no rows, a count of 0 and an empty
        // digest.
        const auto mine = std::find_if(all.cbegin(), all.cend(),
                                       [&](const TodoGroup &g) { return g.projectID() == m_projectID; });
        const QList<Todo> todos = mine == all.cend() ? QList<Todo>() : mine->todos;
        m_rows->setRows(rowsOf(todos));
        m_count = int(todos.size());
        m_digest = mine == all.cend() ? QString() : mine->summary;
        m_empty = todos.isEmpty();
        m_groups->setGroups({});
    } else {
        QList<TodoGroupsModel::Group> groups;
        for (const TodoGroup &g : all)
            groups.append({g.id(), g.projectName(), !g.projectID().has_value(), g.summary, rowsOf(g.todos)});
        m_groups->setGroups(groups);
        // Emptied so that rows of a project shown before do not linger after the switch to all
        // groups.
        m_rows->setRows({});
        // The total over the groups: groups of 3 and 2 to-dos give 5.
        m_count = 0;
        for (const TodoGroup &g : all)
            m_count += int(g.todos.size());
        // Each group carries its own summary in this form, so the section has none.
        m_digest.clear();
        m_empty = all.isEmpty();
    }
    m_button = TodoPresentation::triageButton(sortEnabled);
    m_triaging = m_store.triaging();
    // Comes last, since the button and the triaging flag are compared too.
    if (shown() != before)
        emit changed();
}

void TodoSectionModel::addIdea()
{
    if (m_projectID)
        m_store.presentQuickTodo(m_projectID);
    else
        m_store.presentQuickTodo();
}

void TodoSectionModel::toggleTriage()
{
    m_store.toggleTriageSort();
}

void TodoSectionModel::edit(const QString &todoID)
{
    m_store.setEditingTodoID(TodoID(todoID));
}

void TodoSectionModel::dispatch(const QString &todoID)
{
    // Looks up the to-do and its project at the time of the press, as either may have changed
    // since the row was built; if one is gone, nothing happens.
    const std::optional<Todo> todo = m_store.todo(TodoID(todoID));
    if (!todo || !todo->projectID)
        return;
    const std::optional<Project> project = m_store.project(*todo->projectID);
    if (!project)
        return;
    (void)m_store.dispatchTodo(todo->id, *project, false);
}

void TodoSectionModel::dispatchTo(const QString &todoID, const QString &projectID)
{
    const std::optional<Project> project = m_store.project(ProjectID(projectID));
    if (!project)
        return;
    (void)m_store.dispatchTodo(TodoID(todoID), *project, true);
}

// An empty projectID unassigns the to-do.
void TodoSectionModel::moveTo(const QString &todoID, const QString &projectID)
{
    (void)m_store.moveTodo(TodoID(todoID), projectFromText(projectID));
}

void TodoSectionModel::markDone(const QString &todoID)
{
    (void)m_store.setTodoStatus(TodoID(todoID), TodoStatus::done);
}

void TodoSectionModel::remove(const QString &todoID)
{
    (void)m_store.deleteTodo(TodoID(todoID));
}

bool TodoSectionModel::drop(const QString &groupID, const QStringList &texts)
{
    if (texts.isEmpty())
        return false;
    // Each text is moved by its own call and the results are dropped, so two texts give two moves
    // and true, whatever the store makes of them.
    for (const QString &text : texts)
        (void)m_store.moveTodo(TodoID(text), projectFromText(groupID));
    return true;
}

} // namespace kelvane
