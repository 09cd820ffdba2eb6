#pragma once

// The conflict question the main window puts to the user, and its answer. A choice is taken
// only for the prompt it was given for: a late press meant for an earlier prompt is ignored
// instead of answering the next one. Taking a choice clears the prompt, which closes the sheet.

#include "Conflicts/ConflictPrompt.h"

#include <QtCore/QObject>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class PendingConflict final : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] const std::optional<ConflictPrompt> &pendingConflict() const { return m_prompt; }
    // Replaces the prompt shown.
    void present(ConflictPrompt prompt);
    // True when the choice was taken for the prompt shown; false for a stale or unknown id.
    QCoro::Task<bool> resolveConflict(QString promptID, ConflictChoice choice);

signals:
    void pendingConflictChanged();
    // A choice was taken; what it does to the waiting agent is up to whoever listens.
    void resolved(const kelvane::ConflictPrompt &prompt, kelvane::ConflictChoice choice);

private:
    std::optional<ConflictPrompt> m_prompt;
};

} // namespace kelvane
