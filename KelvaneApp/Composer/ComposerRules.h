#pragma once

#include "Domain/CoreIdentifiers.h"
#include "Records/QueuedMessage.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// What the composer needs to know of the open chat.
struct ComposerFacts
{
    std::optional<SessionID> chat;
    bool loaded = false; // the facts below are the chat's own record, not defaults
    bool archived = false;
    bool busy = false;           // provisioning, running or waiting for an approval
    bool orchestraEffort = false; // the effort in force is the maximum-effort mode
    bool controlProject = false;
    bool autoForced = false; // a Control chat the sandbox contains: it approves on its own
    bool autoMode = false;
    bool tovrixActive = false;
    std::optional<QString> worktreePath;
    QList<QueuedMessage> queued;
    // Why nothing may be sent now (the chat's project is being moved); empty: sending is open.
    QString lockedHint;

    friend bool operator==(const ComposerFacts &, const ComposerFacts &) = default;
};

enum class ComposerFace {
    archived,  // Unarchive button; field and controls disabled; no glow
    send,      // send button, disabled while there is nothing to send
    interrupt, // busy with nothing to send: the stop button
};

namespace ComposerRules {

[[nodiscard]] bool canSend(const QString &draft, qsizetype attachmentCount);
[[nodiscard]] ComposerFace face(const ComposerFacts &facts, bool canSend);
[[nodiscard]] bool fieldEnabled(const ComposerFacts &facts);
[[nodiscard]] QString placeholder(const ComposerFacts &facts);
[[nodiscard]] bool glowActive(const ComposerFacts &facts);
[[nodiscard]] bool autoshipVisible(const ComposerFacts &facts);
// The message's text as it is when there is one (spaces count), else its files' names.
[[nodiscard]] QString queuedDisplayText(const QueuedMessage &message);
[[nodiscard]] QString faceName(ComposerFace face);

} // namespace ComposerRules
} // namespace kelvane
