/*
 * Queues conflict questions and shows the oldest one open. ask appends a question with a latch and
 * waits on it; resolveConflict sets the latch to the choice, while withdraw and the destructor set
 * it to none. showNext then moves m_prompt to the front of the queue. present replaces the shown
 * prompt without queueing anything.
 */
#include "AppStore/Coordination/PendingConflict.h"

namespace kelvane {

PendingConflict::~PendingConflict()
{
    for (const Asked &asked : std::as_const(m_asked))
        asked.answer.set(std::nullopt);
}

void PendingConflict::present(ConflictPrompt prompt)
{
    if (m_prompt == prompt)
        return;
    m_prompt = std::move(prompt);
    emit pendingConflictChanged();
}

QCoro::Task<std::optional<ConflictChoice>> PendingConflict::ask(ConflictPrompt prompt)
{
    const AsyncLatch<std::optional<ConflictChoice>> answer;
    m_asked.append(Asked{std::move(prompt), answer});
    if (!m_prompt)
        showNext();
    // Only the latch is read after the wait: the queue may be gone by then.
    co_return co_await answer.wait();
}

void PendingConflict::withdraw(const SessionID &sessionID)
{
    bool shownGone = false;
    // Runs backwards so that removeAt does not shift entries still to be visited.
    for (qsizetype i = m_asked.size() - 1; i >= 0; --i) {
        const Asked &asked = m_asked.at(i);
        if (asked.prompt.sessionID != sessionID)
            continue;
        if (m_prompt && m_prompt->id == asked.prompt.id)
            shownGone = true;
        asked.answer.set(std::nullopt);
        m_asked.removeAt(i);
    }
    if (shownGone)
        showNext();
}

QCoro::Task<bool> PendingConflict::resolveConflict(QString promptID, ConflictChoice choice)
{
    if (!m_prompt || m_prompt->id != promptID)
        co_return false;
    // Copied because showNext replaces m_prompt before resolved is emitted.
    const ConflictPrompt prompt = *m_prompt;
    // A prompt shown by present has no entry here; no latch is set, but resolved is still emitted.
    for (qsizetype i = 0; i < m_asked.size(); ++i) {
        if (m_asked.at(i).prompt.id == promptID) {
            m_asked.at(i).answer.set(choice);
            m_asked.removeAt(i);
            break;
        }
    }
    showNext();
    emit resolved(prompt, choice);
    co_return true;
}

void PendingConflict::showNext()
{
    std::optional<ConflictPrompt> next;
    if (!m_asked.isEmpty())
        next = m_asked.front().prompt;
    if (m_prompt == next)
        return;
    m_prompt = std::move(next);
    emit pendingConflictChanged();
}

} // namespace kelvane
