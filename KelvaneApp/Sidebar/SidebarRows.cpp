/*
 * Flattens a snapshot of the store, the view state and a time into the ordered list of rows the
 * sidebar draws. buildSidebarRows first indexes the projects by id, which the chat rows rely on,
 * then appends the switcher, the recents or a panel, the project sections and the archived
 * projects. Folding is done by leaving rows out, so the view state decides which rows exist and
 * not just how they look. A separate comparison tells whether two rows differ in more than their
 * chat's times.
 */
#include "SidebarRows.h"

namespace kelvane {

QString rawValue(SidebarRowKind kind)
{
    switch (kind) {
    case SidebarRowKind::switcher: return QStringLiteral("switcher");
    case SidebarRowKind::recentsHeader: return QStringLiteral("recentsHeader");
    case SidebarRowKind::panel: return QStringLiteral("panel");
    case SidebarRowKind::addProjectHint: return QStringLiteral("addProjectHint");
    case SidebarRowKind::projectHeader: return QStringLiteral("projectHeader");
    case SidebarRowKind::noChats: return QStringLiteral("noChats");
    case SidebarRowKind::chat: return QStringLiteral("chat");
    case SidebarRowKind::collapseToggle: return QStringLiteral("collapseToggle");
    case SidebarRowKind::archivedHeader: return QStringLiteral("archivedHeader");
    case SidebarRowKind::archivedProjectsHeader: return QStringLiteral("archivedProjectsHeader");
    case SidebarRowKind::archivedProject: return QStringLiteral("archivedProject");
    }
    return {};
}

namespace {

using namespace SidebarRules;

// Lives for one build. It refers to the caller's snapshot and view without copying them, so it
// must not outlast the call.
struct Builder
{
    const SidebarSnapshot &snapshot;
    const SidebarViewState &view;
    Timestamp now;
    // Points into the snapshot's project lists, active and archived; the entries hold as long as
    // those lists are unchanged.
    QHash<ProjectID, const Project *> byID;
    QList<SidebarRow> rows;

    void add(SidebarRowKind kind, QString key, QString text = {})
    {
        SidebarRow row;
        row.kind = kind;
        row.key = std::move(key);
        row.text = std::move(text);
        rows.append(std::move(row));
    }

    // The caller chooses the key because one chat can appear twice: the recents use "recents-"
    // plus the id, the project sections the bare id, and so the two rows stay distinct.
    SidebarRow chatRow(const SessionSummary &s, QString key, std::optional<QString> projectName)
    {
        SidebarRow row;
        row.kind = SidebarRowKind::chat;
        row.key = std::move(key);
        row.text = s.title;
        row.projectID = s.projectID();
        row.chat = s;
        const Project *project = byID.value(s.projectID());
        // Three answers are possible: controlled, not controlled, or unknown when the chat's
        // project isn't in the snapshot. orchestraActive gets all three, while the row itself
        // shows unknown as not controlled.
        const std::optional<bool> controlled =
            project ? std::optional(snapshot.controlledProjects.contains(s.projectID())) : std::nullopt;
        row.controlled = controlled.value_or(false);
        row.facts.selected = snapshot.openSessionID == s.id();
        row.facts.waitingForLock = snapshot.waitingForAccess.contains(s.id());
        row.facts.projectName = std::move(projectName);
        row.facts.orchestraActive = orchestraActive(s, controlled);
        return row;
    }

    void topSection()
    {
        // Outside the recents mode one panel row takes the place of the header and the recent
        // chats. Its key contains the mode, so switching panels yields a different row, not a
        // changed one.
        if (view.mode != SidebarMode::recents) {
            SidebarRow panel;
            panel.kind = SidebarRowKind::panel;
            panel.key = QStringLiteral("panel-") + rawValue(view.mode);
            panel.text = rawValue(view.mode);
            rows.append(std::move(panel));
            return;
        }
        SidebarRow header;
        header.kind = SidebarRowKind::recentsHeader;
        header.key = QStringLiteral("recentsHeader");
        header.text = recentsSummary(snapshot.recents, snapshot.recentCount);
        rows.append(std::move(header));
        for (const SessionSummary &s : snapshot.recents) {
            const Project *project = byID.value(s.projectID());
            // The project's name goes along because these chats stand outside their project's
            // section; a chat whose project is unknown gets none.
            rows << chatRow(s, QStringLiteral("recents-") + s.id().rawValue(),
                            project ? std::optional(project->name) : std::nullopt);
        }
    }

    // Appends the header, then the chats or the "No chats yet" row, the collapse toggle, and the
    // archive fold with its chats. A move disables the header and the chat rows; the toggle and
    // the fold are left as they are, so folding still works meanwhile.
    void projectSection(const Project &p)
    {
        const std::optional<MoveProgress> move = snapshot.moves.contains(p.id())
            ? std::optional(snapshot.moves.value(p.id()))
            : std::nullopt;
        const bool moving = move.has_value();
        const bool controlled = snapshot.controlledProjects.contains(p.id());
        const QList<SessionSummary> chats = snapshot.chats.value(p.id());
        const QList<SessionSummary> archived = snapshot.archivedChats.value(p.id());
        const QString pid = p.id().rawValue();

        SidebarRow header;
        header.kind = SidebarRowKind::projectHeader;
        header.key = QStringLiteral("project-") + pid;
        header.text = p.name;
        header.detailText = snapshot.namesakePlaces.value(p.id());
        header.projectID = p.id();
        header.controlled = controlled;
        header.header.controlled = controlled;
        header.header.badge = projectBadge(controlled, p.sandbox && p.sandbox->enabled);
        header.header.tovrixActive = p.tovrixActive();
        if (move) {
            MoveProgress shown = *move;
            // Clamps just the copy that is drawn; moveStalled below judges the move as the store
            // reported it.
            shown.fraction = clampedFraction(shown.fraction);
            header.header.move = shown;
            header.header.stalled = moveStalled(*move, now);
        }
        // Other projects keep the header's default, without integrate data.
        if (header.header.tovrixActive) {
            IntegrateInputs in;
            in.name = p.name;
            in.defaultBranch = p.defaultBranch.value();
            in.moving = moving;
            in.promoting = view.promotingProjects.contains(p.id());
            // Looks at all unarchived chats, including those a collapsed section hides; archived
            // ones aren't considered.
            in.running = anyRunning(chats);
            in.pending = snapshot.pendingIntegration.contains(p.id());
            if (snapshot.integrationFailures.contains(p.id()))
                in.failure = snapshot.integrationFailures.value(p.id());
            header.header.integrate = integrateButton(in);
        }
        header.enabled = !moving;
        rows.append(std::move(header));

        // Archived chats don't count here, so this row can stand right above an archive fold.
        if (chats.isEmpty()) {
            SidebarRow none;
            none.kind = SidebarRowKind::noChats;
            none.key = QStringLiteral("noChats-") + pid;
            none.text = QStringLiteral("No chats yet");
            none.projectID = p.id();
            rows.append(std::move(none));
        }
        const bool collapsed = view.collapsedProjects.contains(p.id());
        // Collapsing shortens the list and doesn't hide it. With a limit of 5, say, 8 chats show 5
        // when collapsed and 8 when open, while 3 chats show 3 either way.
        const qsizetype shown = collapsed ? std::min(kCollapsedSessionLimit, chats.size()) : chats.size();
        for (qsizetype i = 0; i < shown; ++i) {
            SidebarRow row = chatRow(chats[i], chats[i].id().rawValue(), std::nullopt);
            row.opacity = moving ? kMovingOpacity : 1.0;
            row.enabled = !moving;
            rows.append(std::move(row));
        }
        // Strictly greater: at exactly the limit collapsing hides nothing, so no toggle is needed.
        // The test ignores the collapsed state, so the toggle remains in an open section to close
        // it again.
        if (chats.size() > kCollapsedSessionLimit) {
            SidebarRow toggle;
            toggle.kind = SidebarRowKind::collapseToggle;
            toggle.key = QStringLiteral("collapse-") + pid;
            toggle.text = collapseToggleText(chats.size(), collapsed);
            toggle.projectID = p.id();
            toggle.expanded = !collapsed;
            toggle.count = chats.size();
            rows.append(std::move(toggle));
        }
        // The fold row carries the full count even when closed; the chats follow only when the
        // project is in expandedArchive.
        if (!archived.isEmpty()) {
            const bool open = view.expandedArchive.contains(p.id());
            SidebarRow fold;
            fold.kind = SidebarRowKind::archivedHeader;
            fold.key = QStringLiteral("archived-") + pid;
            fold.text = archivedHeaderText(archived.size());
            fold.projectID = p.id();
            fold.expanded = open;
            fold.count = archived.size();
            rows.append(std::move(fold));
            if (open) {
                for (const SessionSummary &s : archived) {
                    SidebarRow row = chatRow(s, s.id().rawValue(), std::nullopt);
                    // The two opacities aren't multiplied: during a move archived chats take the
                    // same one as the others.
                    row.opacity = moving ? kMovingOpacity : kArchivedChatOpacity;
                    row.enabled = !moving;
                    rows.append(std::move(row));
                }
            }
        }
    }

    // Adds nothing at all without archived projects. An open fold lists one row per project and
    // none for its chats.
    void archivedProjects()
    {
        if (snapshot.archivedProjects.isEmpty())
            return;
        SidebarRow fold;
        fold.kind = SidebarRowKind::archivedProjectsHeader;
        fold.key = QStringLiteral("archivedProjects");
        fold.text = archivedProjectsHeaderText(snapshot.archivedProjects.size());
        fold.expanded = view.archivedProjectsExpanded;
        fold.count = snapshot.archivedProjects.size();
        rows.append(std::move(fold));
        if (!view.archivedProjectsExpanded)
            return;
        for (const Project &p : snapshot.archivedProjects) {
            SidebarRow row;
            row.kind = SidebarRowKind::archivedProject;
            row.key = QStringLiteral("archivedProject-") + p.id().rawValue();
            row.text = p.name;
            row.projectID = p.id();
            row.controlled = snapshot.controlledProjects.contains(p.id());
            row.opacity = 0.8;
            rows.append(std::move(row));
        }
    }
};

} // namespace

// Gives b's copy the three times of a and compares everything else. Rows that differ only in
// updatedAt are alike; a changed title makes them differ. If either row has no chat, the plain
// comparison decides.
bool sidebarRowsDrawnAlike(const SidebarRow &a, const SidebarRow &b)
{
    if (!a.chat || !b.chat)
        return a == b;
    SidebarRow timed = b;
    timed.chat->createdAt = a.chat->createdAt;
    timed.chat->updatedAt = a.chat->updatedAt;
    timed.chat->lastUserMessageAt = a.chat->lastUserMessageAt;
    return timed == a;
}

QList<SidebarRow> buildSidebarRows(const SidebarSnapshot &snapshot, const SidebarViewState &view, Timestamp now)
{
    // The values follow the order of Builder's members, so moving a member means changing this
    // line too.
    Builder b{snapshot, view, now, {}, {}};
    // A long history makes thousands of rows, rebuilt at every change: grown once, not copied.
    qsizetype expected = 4 + snapshot.recents.size() + 4 * snapshot.projects.size() + snapshot.archivedProjects.size();
    // Completes an estimate: 3 recents, 2 projects, no archived projects and 10 chats give 4 + 3 +
    // 8 + 0 + 10 = 25. Archived chats aren't counted; a low estimate costs another growth of the
    // list, not a wrong result.
    for (const QList<SessionSummary> &chats : snapshot.chats)
        expected += chats.size();
    b.rows.reserve(expected);
    // The loop variable must be a reference, since its address is kept; with a copy, byID would
    // point at a dead object. This has to be done before topSection, whose chat rows look projects
    // up.
    for (const Project &p : snapshot.projects)
        b.byID.insert(p.id(), &p);
    // Archived projects are indexed too, so a recent chat belonging to one still finds its name.
    for (const Project &p : snapshot.archivedProjects)
        b.byID.insert(p.id(), &p);

    b.add(SidebarRowKind::switcher, QStringLiteral("switcher"));
    b.topSection();
    // Depends on the active projects alone, so the hint also appears when all projects are
    // archived.
    if (snapshot.projects.isEmpty())
        b.add(SidebarRowKind::addProjectHint, QStringLiteral("addProjectHint"), QStringLiteral("Add a project to begin"));
    for (const Project &p : snapshot.projects)
        b.projectSection(p);
    b.archivedProjects();
    return b.rows;
}

} // namespace kelvane
