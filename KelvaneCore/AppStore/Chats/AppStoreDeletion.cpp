// Ending a chat or acting on its work as a whole: deletion with the re-basing of the chats
// started from it, discard, notes, integration and export.

#include "AppStore/AppStore.h"
#include "AppStore/BannerOnFailure.h"
#include "AppStore/Chats/StoreChatRows.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Async/BlockingPool.h"
#include "Transcript/ConversationExport.h"
#include "Util/TreeRemoval.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <QCoro/QCoroFuture>

namespace kelvane {

namespace {

const QString kAgentHomeName = QStringLiteral("claude-home");

} // namespace

QCoro::Task<void> AppStore::cascadeChildren(SessionID id)
{
    const std::shared_ptr<SessionController> deleted = m_controllers.value(id);
    if (!deleted)
        co_return;
    const Session parent = deleted->snapshot().session;
    const QString base = parent.parentRef ? *parent.parentRef : QStringLiteral("the project default");
    const QString text = QStringLiteral("Parent \u201C%1\u201D was removed \u2014 now based on %2.").arg(parent.title, base);

    QPointer<AppStore> self(this);
    // The chats as they stood when the walk began; each child is handled in turn.
    const QHash<SessionID, std::shared_ptr<SessionController>> walk = m_controllers;
    for (auto it = walk.cbegin(); it != walk.cend(); ++it) {
        if (it.key() == id)
            continue;
        const std::shared_ptr<SessionController> child = it.value();
        if (child->snapshot().session.parentSessionID != id)
            continue;
        SessionChange change = [ref = parent.parentRef, grandparent = parent.parentSessionID](SessionController &c) {
            return c.setParent(ref, grandparent);
        };
        auto rebasing = mutateSession(it.key(), std::move(change));
        co_await rebasing;
        if (!self)
            co_return;
        auto noting = child->note(text, QStringLiteral("arrow.triangle.branch"));
        co_await noting;
        if (!self)
            co_return;
    }
}

void AppStore::forgetController(const SessionID &id)
{
    const auto observer = m_observers.constFind(id);
    if (observer != m_observers.cend()) {
        observer->cancel();
        m_observers.erase(observer);
        emit observersChanged();
    }
    if (m_controllers.remove(id) > 0)
        emit controllersChanged();
}

QCoro::Task<void> AppStore::removeAgentHome(QString transcriptPath)
{
    if (transcriptPath.isEmpty())
        co_return;
    // The agent home holds a copy of the login; the transcript beside it is kept. A link in
    // its place is removed itself, never followed.
    const QString home = QDir(QFileInfo(transcriptPath).absolutePath()).filePath(kAgentHomeName);
    QFuture<void> removing = QtConcurrent::run(blockingPool(), [home] { std::ignore = TreeRemoval::remove(home); });
    co_await removing;
}

QCoro::Task<void> AppStore::deleteSession(SessionID id)
{
    if (const std::optional<SessionSummary> row = summary(id)) {
        if (const std::optional<QString> refusal = moveRefusal(row->projectID())) {
            setLastError(*refusal);
            co_return;
        }
    }
    QPointer<AppStore> self(this);
    auto cascading = cascadeChildren(id);
    co_await cascading;
    if (!self)
        co_return;

    // Where its agent home lies, read before the record goes. An id the store does not know
    // has no record and so no folder: nothing on disk is derived from the id itself.
    std::optional<QString> transcriptPath;
    if (const std::shared_ptr<SessionController> controller = m_controllers.value(id)) {
        transcriptPath = controller->session().transcriptPath;
        auto discarding = controller->discard(true);
        auto reporting = bannerOnFailure(self, QStringLiteral("Delete failed"), std::move(discarding));
        co_await reporting;
        if (!self)
            co_return;
    } else {
        try {
            auto loading = m_services.database->loadSession(id);
            const std::optional<Session> stored = co_await loading;
            if (stored)
                transcriptPath = stored->transcriptPath;
        } catch (...) {
        }
        if (!self)
            co_return;
    }

    const std::shared_ptr<ContainerHousekeeping> containers = m_services.containers;
    auto tearing = containers->teardown(id, false);
    const std::optional<QString> failed = co_await tearing;
    if (!self)
        co_return;
    if (failed)
        reportSandboxCleanupFailures({*failed});

    forgetController(id);
    forgetShipState(id);
    if (const std::shared_ptr<StoreTrunk> trunk = storeTrunk())
        trunk->forgetUnlanded(id);

    const std::shared_ptr<SessionMetadataStore> database = m_services.database;
    try {
        auto deleting = database->deleteSession(id);
        co_await deleting;
    } catch (...) {
    }
    if (!self)
        co_return;
    if (transcriptPath) {
        auto removing = removeAgentHome(*transcriptPath);
        co_await removing;
        if (!self)
            co_return;
    }

    m_rows->remove({id});
    clearChatAlarm(id);
    if (m_openSessionID == id)
        setOpenSessionID(std::nullopt);
    auto reaping = reapSharedControlContainerIfUnused();
    co_await reaping;
}

QCoro::Task<void> AppStore::discardOpenSession()
{
    if (!m_openSessionID)
        co_return;
    const SessionID id = *m_openSessionID;
    auto deleting = deleteSession(id);
    co_await deleting;
}

QCoro::Task<void> AppStore::noteToOpenSession(QString text, std::optional<QString> icon)
{
    if (!m_openSessionID)
        co_return;
    const std::shared_ptr<SessionController> controller = m_controllers.value(*m_openSessionID);
    if (!controller)
        co_return;
    // Numbered, written and fanned out by the controller like any event of the chat.
    auto noting = controller->note(std::move(text), std::move(icon));
    co_await noting;
}

QCoro::Task<std::optional<IntegrationResult>> AppStore::integrateOpenSession(IntegrationStrategy strategy)
{
    auto integrating = tryIntegrateOpenSession(strategy);
    IntegrateOutcome outcome = co_await integrating;
    co_return std::move(outcome.result);
}

QCoro::Task<AppStore::IntegrateOutcome> AppStore::tryIntegrateOpenSession(IntegrationStrategy strategy)
{
    if (!m_openSessionID)
        co_return IntegrateOutcome{};
    const SessionID id = *m_openSessionID;
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return IntegrateOutcome{};
    QPointer<AppStore> self(this);
    // A chat whose target already has all of its files, committed or not, has nothing to merge:
    // an integration would report the target's own commit as merged. When the files cannot be
    // listed, the integration runs and reports what went wrong.
    std::optional<QStringList> shippable;
    try {
        auto listing = controller->shippableFiles();
        shippable = co_await listing;
    } catch (...) {
    }
    if (!self)
        co_return IntegrateOutcome{};
    if (shippable && shippable->isEmpty() && controller->hasWorktree()) {
        if (const std::optional<Project> owner = project(controller->session().projectID()))
            co_return IntegrateOutcome{IntegrationResult::nothingToMerge(controller->session().shipDestination(*owner)), {}};
    }
    // The controller's integration: commit as "Kelvane: <title>", then into its ship target.
    std::optional<IntegrationResult> result;
    std::exception_ptr failure;
    try {
        auto integrating = controller->integrate(strategy);
        result = co_await integrating;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return IntegrateOutcome{};
    if (failure) {
        const QString why = describe(failure);
        setLastError(QStringLiteral("Integrate failed: ") + why);
        co_return IntegrateOutcome{std::nullopt, why};
    }
    if (const std::optional<QString> &kept = result->keptStash())
        setLastError(QStringLiteral("Integrate: your changes could not all be put back: your version of each file is "
                                    "in place, and all of them are kept in ")
                     + *kept + QStringLiteral("."));
    // A conflicted chat still works on its files: it keeps their locks.
    if (result->isClean()) {
        const std::shared_ptr<LockCoordination> locks = m_services.locks;
        auto releasing = locks->releaseAll(id);
        co_await releasing;
        // The landed work no longer counts as the chat's changes.
        if (self) {
            auto counting = refreshDiffStat(id, controller);
            co_await counting;
        }
        if (self && stillHolds(id, controller)) {
            const SessionController::Snapshot snapshot = controller->snapshot();
            m_rows->upsert(SessionSummary(snapshot.session, snapshot.pendingApprovals));
        }
    }
    co_return IntegrateOutcome{std::move(result), {}};
}

QCoro::Task<void> AppStore::recoverInterruptedIntegrations()
{
    QPointer<AppStore> self(this);
    const std::shared_ptr<WorktreeManaging> worktrees = m_services.worktrees;
    if (!worktrees)
        co_return;
    auto recovering = worktrees->recoverInterruptedIntegrations();
    const QStringList reports = co_await recovering;
    if (self && !reports.isEmpty())
        setLastError(reports.join(u' '));
}

QCoro::Task<std::optional<AppStore::ChatExport>> AppStore::exportOpenSession()
{
    if (!m_openSessionID)
        co_return std::nullopt;
    const std::shared_ptr<SessionController> controller = m_controllers.value(*m_openSessionID);
    if (!controller)
        co_return std::nullopt;
    QPointer<AppStore> self(this);
    auto loading = controller->history();
    const QList<AgentEvent> history = co_await loading;
    if (!self)
        co_return std::nullopt;
    const Session session = controller->snapshot().session;
    const std::optional<Project> owner = project(session.projectID());
    co_return ChatExport{ConversationExport::suggestedFileName(session),
                         ConversationExport::markdown(session, owner, history)};
}

} // namespace kelvane
