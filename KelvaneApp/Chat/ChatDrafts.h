#pragma once

#include "Session/ComposerAttachment.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// What the composer holds for one chat: its text and its attachments.
struct ChatDraft final
{
    QString text;
    QList<ComposerAttachment> attachments;

    [[nodiscard]] bool isEmpty() const { return text.isEmpty() && attachments.isEmpty(); }
    friend bool operator==(const ChatDraft &, const ChatDraft &) = default;
};

// One draft per chat, so that text written for one chat never goes to another: the screen
// stores the draft of the chat it leaves and takes out the one of the chat it opens. A draft of
// no chat (no chat open) is kept under its own key. Empty drafts are not kept.
class ChatDrafts final
{
public:
    void store(const std::optional<SessionID> &chat, ChatDraft draft);
    [[nodiscard]] ChatDraft take(const std::optional<SessionID> &chat);
    [[nodiscard]] ChatDraft peek(const std::optional<SessionID> &chat) const;
    [[nodiscard]] qsizetype size() const { return m_drafts.size(); }

private:
    [[nodiscard]] static QString key(const std::optional<SessionID> &chat);

    QHash<QString, ChatDraft> m_drafts;
};

} // namespace kelvane
