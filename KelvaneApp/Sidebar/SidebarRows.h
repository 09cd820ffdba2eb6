#pragma once

// The sidebar as one flat list of rows, built from a snapshot of the store and the window's
// sidebar state: switcher, top section, the projects with their chats and archives, then the
// archived projects. Each row has a stable key so the list model can move rows instead of
// rebuilding them.

#include "AppStore/SessionSummary.h"
#include "AppStore/StoreValues.h"
#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"
#include "Records/Project.h"
#include "Sidebar/SidebarRules.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

enum class SidebarRowKind {
    switcher,
    recentsHeader,
    panel, // the queue or Control panel of the top section
    addProjectHint,
    projectHeader,
    noChats,
    chat,
    collapseToggle,
    archivedHeader,
    archivedProjectsHeader,
    archivedProject,
};

[[nodiscard]] QString rawValue(SidebarRowKind kind);

// What one chat row shows besides its summary.
struct ChatRowFacts final
{
    bool selected = false;
    bool waitingForLock = false;
    std::optional<QString> projectName; // recents only
    bool orchestraActive = false;

    friend bool operator==(const ChatRowFacts &, const ChatRowFacts &) = default;
};

// One project's header facts.
struct ProjectHeaderFacts final
{
    bool controlled = false;
    SidebarRules::ProjectBadge badge = SidebarRules::ProjectBadge::none;
    bool tovrixActive = false;
    std::optional<MoveProgress> move;
    bool stalled = false;
    SidebarRules::IntegrateButton integrate;

    friend bool operator==(const ProjectHeaderFacts &, const ProjectHeaderFacts &) = default;
};

struct SidebarRow final
{
    QString key;
    SidebarRowKind kind = SidebarRowKind::chat;
    QString text;       // title, name or label
    QString detailText; // summary line, toggle text
    std::optional<ProjectID> projectID;
    std::optional<SessionSummary> chat;
    ChatRowFacts facts;
    ProjectHeaderFacts header;
    bool controlled = false; // the palette of the row's project
    bool expanded = false;   // toggles and fold-out headers
    double opacity = 1;
    bool enabled = true;
    qsizetype count = 0;

    friend bool operator==(const SidebarRow &, const SidebarRow &) = default;
};

// Whether the sidebar draws two rows the same. It shows none of a chat's timestamps, and a
// streaming chat's summary changes its update time at every event.
[[nodiscard]] bool sidebarRowsDrawnAlike(const SidebarRow &a, const SidebarRow &b);

// What the rows are built from. The chat lists come from the store, already in its orders.
struct SidebarSnapshot final
{
    QList<Project> projects;         // unarchived, in the store's order
    QList<Project> archivedProjects; // most recently archived first
    QHash<ProjectID, QList<SessionSummary>> chats;         // unarchived, favourites first
    QHash<ProjectID, QList<SessionSummary>> archivedChats; // newest update first
    QList<SessionSummary> recents;                         // at most 8
    qsizetype recentCount = 0;
    QHash<ProjectID, MoveProgress> moves;
    std::optional<SessionID> openSessionID;
    QSet<SessionID> waitingForAccess;
    // Trunk state per project, when known.
    QSet<ProjectID> pendingIntegration;
    QHash<ProjectID, QString> integrationFailures;
    // Whether a project's root lies in the Control folder; projects not listed are not.
    QSet<ProjectID> controlledProjects;
    // Where the projects lie that share their name with another: shown beside the name.
    QHash<ProjectID, QString> namesakePlaces;
};

// The window's sidebar state.
struct SidebarViewState final
{
    SidebarMode mode = SidebarMode::recents;
    QSet<ProjectID> collapsedProjects;
    QSet<ProjectID> expandedArchive;
    bool archivedProjectsExpanded = false;
    QSet<ProjectID> promotingProjects;
};

[[nodiscard]] QList<SidebarRow> buildSidebarRows(const SidebarSnapshot &snapshot, const SidebarViewState &view,
                                                 Timestamp now);

} // namespace kelvane
