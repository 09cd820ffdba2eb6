#pragma once

#include "Projects/ProjectCloner.h"
#include "Records/Project.h"
#include "Records/Session.h"
#include "Workspace/BuildRunControlsModel.h"
#include "Workspace/ProjectChatRows.h"
#include "Workspace/ProjectPageActions.h"
#include "Workspace/ProjectPageRules.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// The page of one open project: its header, the four figures, the chats that need the user and
// the most recent ones, and its build and run controls. The chats come from a copy of the
// project's records loaded each time the page is shown and when another project is shown; a
// load that ends after another project was shown (or the page was left) is dropped.
class ProjectPageModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(QString projectID READ projectID NOTIFY projectChanged)
    Q_PROPERTY(QString name READ name NOTIFY projectChanged)
    Q_PROPERTY(QString rootPath READ rootPath NOTIFY projectChanged)
    Q_PROPERTY(QString defaultBranch READ defaultBranch NOTIFY projectChanged)
    Q_PROPERTY(bool controlled READ controlled NOTIFY projectChanged)
    Q_PROPERTY(QString badge READ badge NOTIFY projectChanged)
    Q_PROPERTY(QString badgeHelp READ badgeHelp NOTIFY projectChanged)
    // Why the project takes no change now (a move runs); empty when it takes them.
    Q_PROPERTY(QString lockedHint READ lockedHint NOTIFY lockedChanged)

    Q_PROPERTY(int chatCount READ chatCount NOTIFY figuresChanged)
    Q_PROPERTY(int activeCount READ activeCount NOTIFY figuresChanged)
    Q_PROPERTY(int needsYouCount READ needsYouCount NOTIFY figuresChanged)
    Q_PROPERTY(qint64 changedFiles READ changedFiles NOTIFY figuresChanged)

    Q_PROPERTY(kelvane::ProjectChatRows *attention READ attention CONSTANT)
    Q_PROPERTY(kelvane::ProjectChatRows *recent READ recent CONSTANT)
    Q_PROPERTY(bool hasAttention READ hasAttention NOTIFY listsChanged)
    Q_PROPERTY(bool recentEmpty READ recentEmpty NOTIFY listsChanged)
    Q_PROPERTY(kelvane::BuildRunControlsModel *buildRun READ buildRun CONSTANT)
    Q_PROPERTY(qreal scrollY READ scrollY WRITE setScrollY NOTIFY scrollYChanged)

public:
    using Clock = std::function<Timestamp()>;

    explicit ProjectPageModel(std::shared_ptr<ProjectPageActions> actions, QObject *parent = nullptr);
    ~ProjectPageModel() override;

    void setClock(Clock clock) { m_now = std::move(clock); }

    // What the detail pane shows: this project's page, or (none) something else. Showing the
    // page, or another project on it, loads the chats and the to-dos; the same project again only
    // follows its record (a rename, new settings).
    void show(const std::optional<Project> &project);

    [[nodiscard]] bool shown() const { return m_project.has_value(); }
    [[nodiscard]] const std::optional<Project> &project() const { return m_project; }
    [[nodiscard]] QString projectID() const { return m_project ? m_project->id().rawValue() : QString(); }
    [[nodiscard]] QString name() const { return m_project ? m_project->name : QString(); }
    [[nodiscard]] QString rootPath() const { return m_project ? m_project->rootPath : QString(); }
    [[nodiscard]] QString defaultBranch() const { return m_project ? m_project->defaultBranch.value() : QString(); }
    [[nodiscard]] bool controlled() const { return m_controlled; }
    [[nodiscard]] QString badge() const;
    [[nodiscard]] QString badgeHelp() const;
    [[nodiscard]] const QString &lockedHint() const { return m_lockedHint; }
    // While its repository is moved the project starts no chat and opens no settings.
    void setLockedHint(const QString &hint);

    [[nodiscard]] const QList<Session> &sessions() const { return m_sessions; }
    [[nodiscard]] const ProjectPageRules::Figures &figures() const { return m_figures; }
    [[nodiscard]] int chatCount() const { return int(m_figures.chats); }
    [[nodiscard]] int activeCount() const { return int(m_figures.active); }
    [[nodiscard]] int needsYouCount() const { return int(m_figures.needsYou); }
    [[nodiscard]] qint64 changedFiles() const { return m_figures.changedFiles; }

    [[nodiscard]] ProjectChatRows *attention() const { return m_attention; }
    [[nodiscard]] ProjectChatRows *recent() const { return m_recent; }
    [[nodiscard]] bool hasAttention() const { return m_attention->rowCount() > 0; }
    [[nodiscard]] bool recentEmpty() const { return m_recent->rowCount() == 0; }
    [[nodiscard]] BuildRunControlsModel *buildRun() const { return m_buildRun; }

    // Where the shown project's page was scrolled to, kept for each project: the page is made
    // only while shown and comes back there.
    [[nodiscard]] qreal scrollY() const { return m_scrollY.value(projectID()); }
    void setScrollY(qreal y);

    Q_INVOKABLE void newChat();
    Q_INVOKABLE void openChat(const QString &sessionID);
    Q_INVOKABLE void openSettings();

    // The load of the shown project's chats, awaited by tests; a stale one changes nothing.
    QCoro::Task<void> reload();

signals:
    void shownChanged();
    void projectChanged();
    void lockedChanged();
    void figuresChanged();
    void listsChanged();
    void scrollYChanged();
    // The page's "Settings": the window presents the project's settings sheet.
    void settingsRequested(const QString &projectID);

private:
    static QCoro::Task<void> load(QPointer<ProjectPageModel> self, std::shared_ptr<ProjectPageActions> actions,
                                  ProjectID projectID, quint64 generation);
    void setSessions(QList<Session> sessions);

    std::shared_ptr<ProjectPageActions> m_actions;
    Clock m_now = &Timestamp::now;
    std::optional<Project> m_project;
    bool m_controlled = false;
    QString m_lockedHint;
    QList<Session> m_sessions;
    ProjectPageRules::Figures m_figures;
    ProjectChatRows *m_attention = nullptr;
    ProjectChatRows *m_recent = nullptr;
    BuildRunControlsModel *m_buildRun = nullptr;
    quint64 m_generation = 0;
    QHash<QString, qreal> m_scrollY;
};

} // namespace kelvane
