/*
 * Holds the state of the project page and keeps it in step with the project being shown. show()
 * records the project, announces it and starts a load; the load awaits the chats through
 * ProjectPageActions and hands them to setSessions, which derives the figures and both row lists.
 * A generation counter shared by show, reload and load decides whether a finished load may still
 * be applied. User actions go out through the actions object or, for settings, as a signal.
 */
#include "ProjectPageModel.h"

#include <algorithm>

namespace kelvane {

ProjectPageModel::ProjectPageModel(std::shared_ptr<ProjectPageActions> actions, QObject *parent)
    : QObject(parent)
    , m_actions(std::move(actions))
    , m_attention(new ProjectChatRows(this))
    , m_recent(new ProjectChatRows(this))
    , m_buildRun(new BuildRunControlsModel(this))
{
}

ProjectPageModel::~ProjectPageModel() = default;

void ProjectPageModel::show(const std::optional<Project> &project)
{
    const bool wasShown = m_project.has_value();
    const bool sameProject = wasShown && project && m_project->id() == project->id();
    if (sameProject && *m_project == *project)
        return;
    // Every change of the chats' rows asks again; a page already left has nothing to leave.
    if (!project && !wasShown)
        return;
    if (!project) {
        // Leaving the page: its loads are dropped and it comes back from nothing.
        ++m_generation;
        // State is cleared before the signals go out, because the property getters read it
        // directly. m_scrollY is kept, so returning to a project restores its position.
        m_project.reset();
        m_controlled = false;
        setSessions({});
        (void)m_buildRun->setFolder(QString());
        emit projectChanged();
        emit shownChanged();
        emit scrollYChanged();
        return;
    }
    // Stored before any signal, so that bindings re-evaluated by projectChanged read the new
    // record.
    m_project = project;
    m_controlled = ProjectCloner::isControlled(project->rootPath);
    emit projectChanged();
    if (!wasShown)
        emit shownChanged();
    if (!sameProject)
        emit scrollYChanged();
    (void)m_buildRun->setFolder(project->rootPath);
    // A changed record of the same project, such as a new name, needs no new read of the chats.
    if (sameProject)
        return;
    (void)reload();
    if (!wasShown && m_actions)
        (void)m_actions->loadTodos();
}

void ProjectPageModel::setScrollY(qreal y)
{
    if (!m_project)
        return;
    y = std::max<qreal>(0, y);
    // qFuzzyCompare is unreliable near zero, so both sides are shifted by 1: 0 against 0 is
    // compared as 1 against 1.
    if (qFuzzyCompare(y + 1, scrollY() + 1))
        return;
    m_scrollY.insert(projectID(), y);
    emit scrollYChanged();
}

QCoro::Task<void> ProjectPageModel::reload()
{
    if (!m_project || !m_actions)
        co_return;
    // Each load takes a new number, which makes earlier ones stale: if load 4 is still waiting
    // when load 5 starts, the result of 4 is dropped.
    auto loading = load(QPointer<ProjectPageModel>(this), m_actions, m_project->id(), ++m_generation);
    co_await loading;
}

// Static, with its arguments held by value, because the model may be destroyed during the await;
// the shared pointer keeps the actions alive until the read ends.
QCoro::Task<void> ProjectPageModel::load(QPointer<ProjectPageModel> self, std::shared_ptr<ProjectPageActions> actions,
                                         ProjectID projectID, quint64 generation)
{
    auto reading = actions->sessions(std::move(projectID));
    QList<Session> sessions = co_await reading;
    // The QPointer is tested first, as it becomes null when the model is destroyed.
    if (!self || self->m_generation != generation)
        co_return;
    self->setSessions(std::move(sessions));
}

void ProjectPageModel::setSessions(QList<Session> sessions)
{
    m_sessions = std::move(sessions);
    const ProjectPageRules::Figures figures = ProjectPageRules::figures(m_sessions);
    if (figures != m_figures) {
        m_figures = figures;
        emit figuresChanged();
    }
    // One reading of the clock serves every row, so their ages agree with each other.
    const Timestamp now = m_now();
    const QList<Session> active = ProjectPageRules::active(m_sessions);
    QList<ProjectChatRow> attention;
    for (const Session &session : ProjectPageRules::needsAttention(active))
        attention << ProjectChatRow::attention(session, now);
    QList<ProjectChatRow> recent;
    for (const Session &session : ProjectPageRules::recent(active))
        recent << ProjectChatRow::recentEntry(session, now);
    // Both flags come from the models' row counts and must be read before setRows. Going from 3
    // attention rows to 2 emits nothing here; going from 1 to 0 emits listsChanged.
    const bool hadAttention = hasAttention();
    const bool wasEmpty = recentEmpty();
    m_attention->setRows(attention);
    m_recent->setRows(recent);
    if (hadAttention != hasAttention() || wasEmpty != recentEmpty())
        emit listsChanged();
}

QString ProjectPageModel::badge() const
{
    if (!m_project)
        return {};
    switch (ProjectPageRules::badge(*m_project, m_controlled)) {
    case ProjectPageRules::Badge::control: return QStringLiteral("atom");
    case ProjectPageRules::Badge::sandbox: return QStringLiteral("shield.lefthalf.filled");
    case ProjectPageRules::Badge::none: break;
    }
    return {};
}

QString ProjectPageModel::badgeHelp() const
{
    return m_project ? ProjectPageRules::badgeHelp(ProjectPageRules::badge(*m_project, m_controlled)) : QString();
}

void ProjectPageModel::setLockedHint(const QString &hint)
{
    if (hint == m_lockedHint)
        return;
    m_lockedHint = hint;
    emit lockedChanged();
}

void ProjectPageModel::newChat()
{
    if (m_project && m_actions && m_lockedHint.isEmpty())
        (void)m_actions->newSession(*m_project);
}

void ProjectPageModel::openChat(const QString &sessionID)
{
    // The locked hint is not consulted: existing chats can be opened while new ones are held back.
    if (m_actions && !sessionID.isEmpty())
        m_actions->openSession(SessionID(sessionID));
}

void ProjectPageModel::openSettings()
{
    if (m_project && m_lockedHint.isEmpty())
        emit settingsRequested(m_project->id().rawValue());
}

} // namespace kelvane
