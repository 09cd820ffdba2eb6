/*
 * Names, renames and classifies chats in coroutines that nobody awaits. The public methods check
 * and mark their sets before they start a task, so a repeated call is dropped, or queued in the
 * case of classify(). Each task watches this object through a QPointer and, before it writes a
 * result, asks the host whether the chat still belongs to the same controller. A rename builds on
 * naming: it needs the first message and the automatic title that naming stored.
 */
#include "AppStore/Chats/StoreNaming.h"

#include "Base/TextRules.h"
#include "Intelligence/HeuristicSummary.h"
#include "Intelligence/HeuristicTitle.h"
#include "Intelligence/HeuristicTurnClassifier.h"
#include "Intelligence/Intelligence.h"
#include "Intelligence/RandomName.h"

namespace kelvane {

StoreNaming::StoreNaming(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
{
}

StoreNaming::~StoreNaming() = default;

// ---- The end of a run ----

void StoreNaming::classify(const SessionID &id, std::shared_ptr<SessionController> controller,
                           RunFinished::Outcome outcome)
{
    // A stopped turn did not end by itself: whatever its last words, it is not a completed one.
    if (outcome == RunFinished::Outcome::interrupted)
        return;
    // Only the newest outcome waits: if two more runs end during one classification, the second
    // replaces the first and a single further pass covers both.
    if (m_classifying.contains(id)) {
        m_classifyAgain.insert(id, outcome);
        return;
    }
    m_classifying.insert(id);
    classifyTask(QPointer<StoreNaming>(this), id, std::move(controller), m_host.intelligence(), outcome);
}

QCoro::Task<void> StoreNaming::classifyTask(QPointer<StoreNaming> naming, SessionID id,
                                            std::shared_ptr<SessionController> controller,
                                            std::shared_ptr<IntelligenceProviding> provider,
                                            RunFinished::Outcome outcome)
{
    // Each pass loads the history afresh, so a repeated pass judges the newest last turn and not
    // the one the first pass saw.
    for (;;) {
        auto loading = controller->history();
        const QList<AgentEvent> history = co_await loading;
        // The object may have been destroyed while the task was suspended, so no member is touched
        // before this check.
        if (!naming)
            co_return;
        const std::optional<QString> reply = HeuristicSummary::lastTurn(history).reply;
        std::optional<TurnDisposition> verdict;
        // Only a reply with visible text goes to the provider; without one the heuristic judges
        // from the history and from whether the run completed.
        if (reply && !TextRules::isBlank(*reply)) {
            auto classifying = provider->classifyTurn(*reply);
            verdict = co_await classifying;
            if (!naming)
                co_return;
        } else {
            verdict = HeuristicTurnClassifier::withoutReply(history, outcome == RunFinished::Outcome::completed);
        }
        if (verdict) {
            const TurnDisposition disposition = *verdict;
            // The chat may have gone or changed controller during the wait. Leaving by break still
            // reaches the removal from m_classifying; a plain return would keep the mark, and
            // later runs of this chat would only be queued.
            if (!naming->stillHolds(id, controller))
                break;
            auto storing = controller->setDisposition(disposition);
            co_await storing;
            if (!naming)
                co_return;
            if (!naming->stillHolds(id, controller))
                break;
            // Taken after the disposition was stored, so the host reconciles against the new
            // state.
            const SessionController::Snapshot snapshot = controller->snapshot();
            naming->publish(id, *controller);
            auto reconciling = naming->m_host.reconcileUnseen(id, snapshot);
            co_await reconciling;
            if (!naming)
                co_return;
            if (!naming->stillHolds(id, controller))
                break;
            // Both must hold: a run that did not complete is not settled, even when its last reply
            // reads as a completed turn.
            if (disposition == TurnDisposition::completed && outcome == RunFinished::Outcome::completed) {
                auto settling = naming->m_host.settleCompleted(id);
                co_await settling;
                if (!naming)
                    co_return;
            }
        }
        // Nothing is awaited between this lookup and the removal of the mark below, so no outcome
        // can be queued in between and then forgotten.
        const auto again = naming->m_classifyAgain.constFind(id);
        if (again == naming->m_classifyAgain.cend())
            break;
        if (!naming->stillHolds(id, controller)) {
            naming->m_classifyAgain.erase(again);
            break;
        }
        // Copied before the erase, which invalidates the iterator.
        outcome = *again;
        naming->m_classifyAgain.erase(again);
        provider = naming->m_host.intelligence();
    }
    naming->m_classifying.remove(id);
}

// ---- Naming ----

void StoreNaming::maybeName(const SessionID &id, const QString &firstMessage)
{
    if (m_namedSessions.contains(id))
        return;
    // Marked before the task starts and left in place when the task gives up, so a chat gets one
    // attempt.
    m_namedSessions.insert(id);
    emit namedSessionsChanged();
    m_firstMessages.insert(id, firstMessage);
    emit firstMessagesChanged();
    nameTask(QPointer<StoreNaming>(this), id, firstMessage, m_host.intelligence());
}

QCoro::Task<void> StoreNaming::nameTask(QPointer<StoreNaming> naming, SessionID id, QString message,
                                        std::shared_ptr<IntelligenceProviding> provider)
{
    // A QCoro task runs at once up to its first suspension, so the object is still alive here
    // without a check.
    const std::shared_ptr<SessionController> controller = naming->m_host.controller(id);
    if (!controller)
        co_return;
    const QString placeholder = controller->session().title;
    // Only a generated placeholder is replaced; a chat that already has another title keeps it.
    if (!RandomName::isGenerated(placeholder))
        co_return;
    auto asking = provider->sessionName(message);
    const std::optional<QString> answer = co_await asking;
    if (!naming || !naming->stillHolds(id, controller))
        co_return;
    // The user may have renamed the chat while the provider was thinking: that title stays.
    if (controller->session().title != placeholder)
        co_return;
    // A missing or empty answer falls back to the heuristic title, which maybeRename() recognises
    // by computing it again from the same message.
    const QString title = answer && !answer->isEmpty() ? *answer : HeuristicTitle::fromMessage(message);
    auto renaming = controller->rename(title);
    co_await renaming;
    if (!naming || !naming->stillHolds(id, controller))
        co_return;
    // Until this entry exists, maybeRename() returns without marking the chat, so a run that ends
    // earlier does not use up the one rename.
    naming->m_autoTitles.insert(id, title);
    emit naming->autoTitlesChanged();
    naming->publish(id, *controller);
}

void StoreNaming::maybeRename(const SessionID &id, std::shared_ptr<SessionController> controller)
{
    if (m_renamedSessions.contains(id) || !m_namedSessions.contains(id))
        return;
    // A chat that was only marked as named has neither entry and stops here.
    const auto first = m_firstMessages.constFind(id);
    const auto autoTitle = m_autoTitles.constFind(id);
    if (first == m_firstMessages.cend() || autoTitle == m_autoTitles.cend())
        return;
    // A model title from a telling first message is kept.
    if (*autoTitle != HeuristicTitle::fromMessage(*first) && !HeuristicTitle::isWeakFirstMessage(*first))
        return;
    m_renamedSessions.insert(id);
    emit renamedSessionsChanged();
    renameTask(QPointer<StoreNaming>(this), id, std::move(controller), *autoTitle, *first, m_host.intelligence());
}

QCoro::Task<void> StoreNaming::renameTask(QPointer<StoreNaming> naming, SessionID id,
                                          std::shared_ptr<SessionController> controller, QString autoTitle,
                                          QString firstMessage, std::shared_ptr<IntelligenceProviding> provider)
{
    // A title other than the automatic one was set by someone else and stays. It is checked again
    // after the provider's answer, because it can change during the wait.
    if (controller->session().title != autoTitle)
        co_return;
    auto loading = controller->history();
    const QList<AgentEvent> history = co_await loading;
    const QString digest = HeuristicSummary::sessionDigest(history);
    auto asking = provider->sessionName(firstMessage, digest);
    const std::optional<QString> answer = co_await asking;
    if (!naming || !naming->stillHolds(id, controller) || !answer || answer->isEmpty() || *answer == autoTitle)
        co_return;
    if (controller->session().title != autoTitle)
        co_return;
    auto renaming = controller->rename(*answer);
    co_await renaming;
    if (!naming || !naming->stillHolds(id, controller))
        co_return;
    naming->m_autoTitles.insert(id, *answer);
    emit naming->autoTitlesChanged();
    naming->publish(id, *controller);
}

} // namespace kelvane
