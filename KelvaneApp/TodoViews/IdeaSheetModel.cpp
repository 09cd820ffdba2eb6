#include "IdeaSheetModel.h"

#include "AppStore/AppStore.h"
#include "Base/TextRules.h"
#include "TodoViews/TodoPresentation.h"

namespace kelvane {

namespace {

// The chat is started only once the idea is stored.
QCoro::Task<void> addAndDispatch(QPointer<AppStore> store, QString text, Project project)
{
    // The arguments are held by value because this coroutine can still be suspended after runNow()
    // has returned and its locals are gone.
    auto adding = store->addTodo(std::move(text), project.id());
    const std::optional<Todo> added = co_await adding;
    if (!store || !added)
        co_return;
    auto dispatching = store->dispatchTodo(added->id, std::move(project), true);
    co_await dispatching;
}

} // namespace

IdeaSheetModel::IdeaSheetModel(AppStore &store, Kind kind, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_kind(kind)
{
    if (kind == Kind::capture)
        connect(&m_store, &AppStore::quickTodoPresentedChanged, this, &IdeaSheetModel::follow);
    else
        connect(&m_store, &AppStore::editingTodoIDChanged, this, &IdeaSheetModel::follow);
    // Project names and entries are read from the store on demand, so a project change only needs
    // to be passed on to the view.
    connect(&m_store, &AppStore::projectsChanged, this, &IdeaSheetModel::changed);
    connect(&m_store, &AppStore::projectsByIDChanged, this, &IdeaSheetModel::changed);
    // Picks up a presentation that the store already asks for, since no signal will come for it.
    follow();
}

IdeaSheetModel::~IdeaSheetModel() = default;

QString IdeaSheetModel::title() const
{
    return editing() ? QStringLiteral("Edit idea") : QStringLiteral("New idea");
}

QString IdeaSheetModel::placeholder() const
{
    return QStringLiteral("What's on your mind? Jot the gist, then flesh it out…");
}

QString IdeaSheetModel::hint() const
{
    return editing() ? QStringLiteral("Ctrl+Return to save") : QStringLiteral("Ctrl+Return add · Ctrl+Shift+Return run");
}

QString IdeaSheetModel::saveText() const
{
    return editing() ? QStringLiteral("Save") : QStringLiteral("Add");
}

// Runs for each presentation signal of this kind. When the sheet hides, the old text and project
// stay in the members until the next presentation clears them.
void IdeaSheetModel::follow()
{
    const bool shown = editing() ? m_store.editingTodoID().has_value() : m_store.quickTodoPresented();
    if (shown) {
        // A fresh sheet for every presentation, filled from the store.
        m_text.clear();
        m_projectID.reset();
        m_todoID.reset();
        if (editing()) {
            m_todoID = m_store.editingTodoID();
            if (const std::optional<Todo> todo = m_store.todo(*m_todoID)) {
                m_text = todo->text;
                m_projectID = todo->projectID;
            }
        } else {
            m_projectID = m_store.quickTodoProjectID();
        }
        emit changed();
    }
    if (m_shown != shown) {
        m_shown = shown;
        emit shownChanged();
    }
}

void IdeaSheetModel::close()
{
    if (editing())
        m_store.setEditingTodoID(std::nullopt);
    else
        m_store.setQuickTodoPresented(false);
}

void IdeaSheetModel::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    emit changed();
}

void IdeaSheetModel::setProject(std::optional<ProjectID> id)
{
    if (m_projectID == id)
        return;
    m_projectID = std::move(id);
    emit changed();
}

QString IdeaSheetModel::selectedProjectName() const
{
    return TodoPresentation::selectedProjectName(m_projectID ? m_store.project(*m_projectID) : std::nullopt);
}

QVariantList IdeaSheetModel::projectEntries() const
{
    return TodoPresentation::projectEntries(m_store.projects());
}

bool IdeaSheetModel::canSave() const
{
    return !TodoPresentation::isBlank(m_text);
}

bool IdeaSheetModel::canRun() const
{
    return !editing() && TodoPresentation::canRun(m_text, m_projectID);
}

QString IdeaSheetModel::runHelp() const
{
    return TodoPresentation::runHelp(m_projectID, selectedProjectName());
}

void IdeaSheetModel::chooseProject(const QString &projectID)
{
    setProject(projectID.isEmpty() ? std::nullopt : std::optional(ProjectID(projectID)));
}

void IdeaSheetModel::save()
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(m_text);
    if (!m_shown || trimmed.isEmpty())
        return;
    if (editing()) {
        // The outer optional always holds a value here, so "No project" arrives as a present but
        // empty inner optional, distinct from passing no project argument at all.
        if (m_todoID)
            (void)m_store.updateTodo(*m_todoID, trimmed,
                                     std::optional<std::optional<ProjectID>>(std::in_place, m_projectID));
    } else {
        (void)m_store.addTodo(trimmed, m_projectID);
    }
    close();
}

void IdeaSheetModel::runNow()
{
    if (editing() || !m_shown)
        return;
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(m_text);
    if (trimmed.isEmpty() || !m_projectID)
        return;
    // canRun() looks only at the text and the chosen id, so the project itself has to be looked up
    // here; it may have left the store since it was chosen.
    const std::optional<Project> project = m_store.project(*m_projectID);
    if (!project)
        return;
    (void)addAndDispatch(QPointer<AppStore>(&m_store), trimmed, *project);
    close();
}

} // namespace kelvane
