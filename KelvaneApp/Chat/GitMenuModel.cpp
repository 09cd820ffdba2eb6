/*
 * Derives the Git menu's titles and enabled flags from the store, and runs merges, trunk
 * promotions and lock releases as coroutines that end in a chat note. The functions in
 * GitMenuRules are pure: one maps Inputs to State, the others turn results into note texts. The
 * model collects the inputs, compares the new state with the one it holds and signals the
 * properties that differ. Store signals and the model's own two progress flags lead into the same
 * refresh(). The coroutines fix the chat before their first suspension and check their guarded
 * pointers again after it.
 */
#include "Chat/GitMenuModel.h"

#include "AppStore/AppStore.h"
#include "Chat/ChatScreenModel.h"

namespace kelvane {

namespace GitMenuRules {

namespace {

// An absent status counts as not working, so it does not block integration by itself.
bool working(const std::optional<SessionStatus> &status)
{
    return status
           && (*status == SessionStatus::provisioning || *status == SessionStatus::running
               || *status == SessionStatus::awaitingApproval);
}

const QString kArrow = QStringLiteral(" → ");
const QString kDot = QStringLiteral(" · ");
const QString kSeal = QStringLiteral("checkmark.seal");
const QString kWarning = QStringLiteral("exclamationmark.triangle");
const QString kInfo = QStringLiteral("info.circle");
// The most conflicted files a note names.
constexpr qsizetype kNamedConflicts = 3;

} // namespace

State state(const Inputs &in)
{
    State s;
    // A running merge disables the whole menu, while a running promotion turns off just the two
    // integrate items below.
    s.menuEnabled = !in.integrating;
    s.tovrixShown = in.tovrixActive;
    s.integrateChatTitle = QStringLiteral("Integrate this chat") + kArrow + in.promoteTarget;
    // An open chat whose status is running gives false; once the turn ends and nothing is being
    // promoted, the same chat gives true.
    s.integrateChatEnabled = in.chatOpen && !working(in.status) && !in.promoting;
    s.integrateTrunkTitle = QStringLiteral("Integrate trunk") + kArrow + in.promoteTarget;
    // Stricter than the item above: with a chat open, work in any chat of its project blocks this
    // one, because the whole trunk is promoted and not one chat's part.
    s.integrateTrunkEnabled = !(in.chatOpen && in.projectRunning) && !in.promoting;
    s.mergeHeader = QStringLiteral("Merge into ") + in.targetBranch;
    // A trunk chat's work already sits on the trunk: it leaves by integration, and a merge
    // would take the trunk into itself.
    s.mergeShown = !in.onTrunk;
    return s;
}

QString strategyTitle(IntegrationStrategy strategy)
{
    switch (strategy) {
    case IntegrationStrategy::merge:
        return QStringLiteral("Merge commit");
    case IntegrationStrategy::rebase:
        return QStringLiteral("Rebase & fast-forward");
    case IntegrationStrategy::squash:
        return QStringLiteral("Squash & merge");
    }
    // Reached by a value outside the enumerators. The switch has no default, so a compiler can
    // warn when a new strategy lacks a title.
    return {};
}

// The cases run from least to most known: no result with a reason, no result without one, nothing
// to merge, a clean merge, and last the conflicts. Success texts name the branch the result
// reports; failure and conflict texts use targetBranch, since there the merge did not land.
std::pair<QString, QString> integrateNote(IntegrationStrategy strategy, const std::optional<IntegrationResult> &result,
                                          const QString &targetBranch, const QString &failure)
{
    const QString title = strategyTitle(strategy);
    if (!result && !failure.isEmpty())
        return {title + kArrow + targetBranch + QStringLiteral(" failed: ") + failure, kWarning};
    if (!result)
        return {title + kArrow + targetBranch + QStringLiteral(": failed"), kWarning};
    // Decided before isClean(), so this kind gets its own wording and no commit is read for it.
    if (result->kind() == IntegrationResult::Kind::nothingToMerge)
        return {QStringLiteral("Nothing to merge: ") + result->mergedInto().value()
                    + QStringLiteral(" already has this chat's changes"),
                kInfo};
    if (result->isClean())
        return {title + kArrow + result->mergedInto().value() + kDot + result->commit().left(7), kSeal};
    // The files by name, a few of them, and what to do next: the merge was undone, so the chat
    // resolves them on its own branch first.
    QStringList names;
    for (const ConflictedPath &conflicted : result->conflicts())
        names << conflicted.path;
    // When names are cut, one slot fewer than the limit is used, so the rest is at least two and
    // the plural "more files" holds. Three conflicts give more = 0 and all three names; four give
    // more = 4 - 2 = 2 and read "a, b and 2 more files".
    const qsizetype more = names.size() > kNamedConflicts ? names.size() - (kNamedConflicts - 1) : 0;
    if (more > 0)
        names.resize(kNamedConflicts - 1);
    QString files;
    // A result without paths still gives a whole sentence. Two names read "a and b", three read
    // "a, b and c".
    if (names.isEmpty())
        files = QStringLiteral("its files");
    else if (more > 0)
        files = names.join(QStringLiteral(", ")) + QStringLiteral(" and %1 more files").arg(more);
    else if (names.size() == 1)
        files = names.first();
    else
        files = names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
    return {title + kArrow + targetBranch + QStringLiteral(": conflicts in ") + files
                + QStringLiteral(". Nothing was merged: ask the agent to merge ") + targetBranch
                + QStringLiteral(" into this chat and resolve them (or merge it in the terminal and open them in the "
                                 "editor), then merge again."),
            kWarning};
}

// The banner matters on failure alone, so a leftover error text cannot spoil a success note.
std::pair<QString, QString> promoteNote(bool wholeTrunk, bool promoted, const std::optional<QString> &banner,
                                        const QString &target)
{
    if (promoted)
        return {(wholeTrunk ? QStringLiteral("Integrated trunk") : QStringLiteral("Integrated this chat")) + kArrow + target,
                kSeal};
    // The banner replaces the whole text, so this note does not add the target itself.
    if (banner && !banner->isEmpty())
        return {*banner, kWarning};
    return {(wholeTrunk ? QStringLiteral("Integrate") : QStringLiteral("Integrate this chat")) + kArrow + target
                + QStringLiteral(": failed"),
            kWarning};
}

} // namespace GitMenuRules

GitMenuModel::GitMenuModel(QObject *parent) : QObject(parent)
{
    // No store is set yet, so this fills the titles from the defaults in Inputs, such as
    // "Integrate this chat → main", and bindings do not start out with empty strings.
    refresh();
}

GitMenuModel::~GitMenuModel() = default;

// A store set directly wins over the screen's. Both pointers are guarded, so a destroyed object
// reads as null; callers must handle a null result.
AppStore *GitMenuModel::store() const
{
    if (m_store)
        return m_store;
    return m_screen ? &m_screen->store() : nullptr;
}

void GitMenuModel::setScreen(ChatScreenModel *screen)
{
    if (screen == m_screen)
        return;
    m_screen = screen;
    // m_screen has to be assigned first, because store() reads it.
    connectStore(store());
    emit screenChanged();
}

void GitMenuModel::setStore(AppStore *store)
{
    m_store = store;
    connectStore(store);
}

void GitMenuModel::connectStore(AppStore *store)
{
    // Without this the former store would go on triggering refresh(), and reconnecting the same
    // store would trigger it twice per signal.
    for (const QMetaObject::Connection &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    if (store) {
        // The braced list compiles because these signals share one signature; a signal with other
        // parameters needs its own connect.
        for (auto signal : {&AppStore::openSessionChanged, &AppStore::openSessionIDChanged, &AppStore::summariesChanged,
                            &AppStore::projectsByIDChanged, &AppStore::tovrixStateChanged})
            m_connections << connect(store, signal, this, &GitMenuModel::refresh);
    }
    // Runs for a null store too, which takes the menu back to its default state.
    refresh();
}

// Fills in as much as is known and leaves the defaults for the rest: without a store just the two
// flags are set, and without a project both branch names stay "main".
GitMenuRules::Inputs GitMenuModel::inputs() const
{
    GitMenuRules::Inputs in;
    in.integrating = m_integrating;
    in.promoting = m_promoting;
    const AppStore *s = store();
    if (!s)
        return in;
    const std::optional<Session> open = s->openSession();
    // The ID and the session must both be there; an ID whose session the store cannot give does
    // not count as open.
    in.chatOpen = s->openSessionID().has_value() && open.has_value();
    if (!open)
        return in;
    in.status = open->status;
    if (const std::optional<Project> project = s->project(open->projectID())) {
        in.tovrixActive = project->tovrixActive();
        in.projectRunning = s->isAnySessionRunning(project->id());
        in.targetBranch = open->shipDestination(*project).value();
        in.promoteTarget = project->defaultBranch.value();
        // Paths are compared only for a project that uses the trunk, and a chat without a worktree
        // is not on it.
        in.onTrunk = in.tovrixActive && open->worktreePath && *open->worktreePath == project->resolvedTrunkPath();
    }
    return in;
}

// Store signals arrive far more often than the menu changes, so an equal state ends here without a
// signal. A field added to State needs its own comparison below, or its bindings go stale.
void GitMenuModel::refresh()
{
    GitMenuRules::State next = GitMenuRules::state(inputs());
    if (next == m_state)
        return;
    // The new state is stored before the first signal, so a handler that reads any getter sees the
    // complete new state.
    const GitMenuRules::State was = std::exchange(m_state, std::move(next));
    if (was.menuEnabled != m_state.menuEnabled)
        emit menuEnabledChanged();
    if (was.tovrixShown != m_state.tovrixShown)
        emit tovrixShownChanged();
    if (was.integrateChatTitle != m_state.integrateChatTitle)
        emit integrateChatTitleChanged();
    if (was.integrateChatEnabled != m_state.integrateChatEnabled)
        emit integrateChatEnabledChanged();
    if (was.integrateTrunkTitle != m_state.integrateTrunkTitle)
        emit integrateTrunkTitleChanged();
    if (was.integrateTrunkEnabled != m_state.integrateTrunkEnabled)
        emit integrateTrunkEnabledChanged();
    if (was.mergeHeader != m_state.mergeHeader)
        emit mergeHeaderChanged();
    if (was.mergeShown != m_state.mergeShown)
        emit mergeShownChanged();
}

void GitMenuModel::setIntegrating(bool on)
{
    // std::exchange returns the old value, so setting the same value twice emits once. refresh()
    // follows because menuEnabled derives from this flag.
    if (std::exchange(m_integrating, on) != on)
        emit integratingChanged();
    refresh();
}

void GitMenuModel::setPromoting(bool on)
{
    // Both integrate items derive from this flag, so refresh() must follow the change.
    if (std::exchange(m_promoting, on) != on)
        emit promotingChanged();
    refresh();
}

void GitMenuModel::integrate(const QString &strategy)
{
    // An unknown string falls back to squash.
    IntegrationStrategy chosen = IntegrationStrategy::squash;
    if (strategy == QLatin1String("merge"))
        chosen = IntegrationStrategy::merge;
    else if (strategy == QLatin1String("rebase"))
        chosen = IntegrationStrategy::rebase;
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on to its end
    // without an owner.
    runIntegrate(chosen);
}

void GitMenuModel::promoteSession()
{
    runPromote(false);
}

void GitMenuModel::promoteTrunk()
{
    runPromote(true);
}

void GitMenuModel::releaseLocks()
{
    runReleaseLocks();
}

QCoro::Task<void> GitMenuModel::runIntegrate(IntegrationStrategy strategy)
{
    // The model and the store can both be destroyed while the coroutine is suspended, so after a
    // co_await they are reached through these guards and not through this.
    QPointer<GitMenuModel> self(this);
    QPointer<AppStore> s(store());
    if (!s)
        co_return;
    // Taken before the first suspension, since the user may open another chat while the merge
    // runs.
    const std::optional<SessionID> chat = s->openSessionID();
    setIntegrating(true);
    const AppStore::IntegrateOutcome outcome = co_await s->tryIntegrateOpenSession(strategy);
    // Needs the store but not the model: the note is written even when the menu is gone.
    if (s && chat) {
        // The target as it is now, of the chat the integration started on.
        QString target = QStringLiteral("main");
        // If the chat's controller or project is no longer available, the note falls back to
        // "main".
        if (const std::shared_ptr<SessionController> controller = s->controller(*chat)) {
            const Session session = controller->session();
            if (const std::optional<Project> project = s->project(session.projectID()))
                target = session.shipDestination(*project).value();
        }
        const auto [text, icon] = GitMenuRules::integrateNote(strategy, outcome.result, target, outcome.failure);
        co_await s->noteToSession(*chat, text, icon);
    }
    // Cleared after the note is written, so the menu stays disabled until then.
    if (self)
        self->setIntegrating(false);
}

QCoro::Task<void> GitMenuModel::runPromote(bool wholeTrunk)
{
    QPointer<GitMenuModel> self(this);
    QPointer<AppStore> s(store());
    if (!s)
        co_return;
    const std::optional<SessionID> chat = s->openSessionID();
    const std::optional<Session> open = s->openSession();
    const std::optional<Project> project = open ? s->project(open->projectID()) : std::nullopt;
    // Leaves before the flag is set, so no early return can leave the model promoting.
    if (!chat || !project)
        co_return;
    // Copied before the wait: the note names the default branch as it was at the start, where a
    // merge note reads its target afterwards.
    const QString target = project->defaultBranch.value();
    setPromoting(true);
    const bool promoted = wholeTrunk ? co_await s->promoteTovrixTrunk(project->id()) : co_await s->promoteTovrixSession(*chat);
    if (s) {
        const auto [text, icon] = GitMenuRules::promoteNote(wholeTrunk, promoted, s->lastError(), target);
        co_await s->noteToSession(*chat, text, icon);
    }
    if (self)
        self->setPromoting(false);
}

QCoro::Task<void> GitMenuModel::runReleaseLocks()
{
    // No guard for the model is needed, because it is not touched after the first suspension.
    QPointer<AppStore> s(store());
    if (!s)
        co_return;
    const std::optional<SessionID> chat = s->openSessionID();
    if (!chat)
        co_return;
    co_await s->forceReleaseLocks(*chat);
    if (s)
        co_await s->noteToSession(*chat, GitMenuRules::kReleasedNote.toString(), QStringLiteral("lock.open"));
}

} // namespace kelvane
