#include "ChatDrafts.h"

namespace kelvane {

QString ChatDrafts::key(const std::optional<SessionID> &chat)
{
    // Prefixed, so that no chat id, not even an empty one, shares the key of "no chat".
    return chat ? QLatin1Char('c') + chat->rawValue() : QStringLiteral("none");
}

void ChatDrafts::store(const std::optional<SessionID> &chat, ChatDraft draft)
{
    if (draft.isEmpty())
        m_drafts.remove(key(chat));
    else
        m_drafts.insert(key(chat), std::move(draft));
}

ChatDraft ChatDrafts::take(const std::optional<SessionID> &chat)
{
    return m_drafts.take(key(chat));
}

ChatDraft ChatDrafts::peek(const std::optional<SessionID> &chat) const
{
    return m_drafts.value(key(chat));
}

} // namespace kelvane
