/*
 * Holds the one open prompt and takes a choice only while the given id matches it.
 */
#include "AppStore/PendingConflict.h"

namespace kelvane {

void PendingConflict::present(ConflictPrompt prompt)
{
    if (m_prompt == prompt)
        return;
    m_prompt = std::move(prompt);
    emit pendingConflictChanged();
}

QCoro::Task<bool> PendingConflict::resolveConflict(QString promptID, ConflictChoice choice)
{
    if (!m_prompt || m_prompt->id != promptID)
        co_return false;
    const ConflictPrompt prompt = *m_prompt;
    // Cleared before the signals, so a listener may present the next prompt without losing it
    // here.
    m_prompt.reset();
    emit pendingConflictChanged();
    emit resolved(prompt, choice);
    co_return true;
}

} // namespace kelvane
