#pragma once

// The conflict question put to the user, and its answer. The lock side asks and waits; the
// main window's sheet shows the prompt and answers it. Questions asked while one is shown wait
// their turn. A choice is taken only for the prompt it was given for: a late press meant for an
// earlier prompt is ignored instead of answering the next one. Taking a choice clears the
// prompt (or shows the next), which closes the sheet.

#include "Async/AsyncLatch.h"
#include "Conflicts/ConflictPrompt.h"

#include <QtCore/QList>
#include <QtCore/QObject>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class PendingConflict final : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    // Every question still open is answered with none.
    ~PendingConflict() override;

    [[nodiscard]] const std::optional<ConflictPrompt> &pendingConflict() const { return m_prompt; }
    // Shows the prompt at once in place of the one shown; nobody waits for its answer.
    void present(ConflictPrompt prompt);
    // Puts the question to the user after those asked before it: the choice taken for it, or
    // none once it is withdrawn or the queue is gone.
    [[nodiscard]] QCoro::Task<std::optional<ConflictChoice>> ask(ConflictPrompt prompt);
    // The chat's questions, shown or waiting, are answered with none and leave the queue.
    void withdraw(const SessionID &sessionID);
    // True when the choice was taken for the prompt shown; false for a stale or unknown id.
    QCoro::Task<bool> resolveConflict(QString promptID, ConflictChoice choice);
    [[nodiscard]] qsizetype waitingCount() const { return m_asked.size(); }

signals:
    void pendingConflictChanged();
    // A choice was taken; what it does to the waiting agent is up to whoever asked.
    void resolved(const kelvane::ConflictPrompt &prompt, kelvane::ConflictChoice choice);

private:
    struct Asked
    {
        ConflictPrompt prompt;
        AsyncLatch<std::optional<ConflictChoice>> answer;
    };

    // The oldest question, or nothing.
    void showNext();

    std::optional<ConflictPrompt> m_prompt;
    QList<Asked> m_asked; // in the order asked
};

} // namespace kelvane
