#include "MessageText.h"

#include <algorithm>

namespace kelvane {

void MessageText::add(const TextChunk &chunk)
{
    if (chunk.isPartial) {
        text += chunk.text;
        partial = true;
        return;
    }
    text.truncate(settled);
    text += chunk.text;
    settled = text.size();
    partial = false;
}

AgentEvent MessageTextJoiner::joined(const AgentEvent &event)
{
    using Case = AgentEvent::Kind::Case;
    const AgentEvent::Kind &kind = event.kind();
    if (!kind.is(Case::assistantText) && !kind.is(Case::thinking))
        return event;
    const TextChunk *chunk = kind.as<TextChunk>();
    if (!chunk || chunk->isPartial)
        return event;
    const bool thinking = kind.is(Case::thinking);
    auto it = std::find_if(m_recent.begin(), m_recent.end(), [&](const Entry &entry) {
        return entry.thinking == thinking && entry.messageID == chunk->messageID;
    });
    if (it == m_recent.end()) {
        if (m_recent.size() >= kKept)
            m_recent.erase(m_recent.begin());
        m_recent.push_back(Entry{thinking, chunk->messageID, chunk->text});
        return event;
    }
    it->text += chunk->text;
    std::rotate(it, it + 1, m_recent.end());
    TextChunk whole = *chunk;
    whole.text = m_recent.back().text;
    return AgentEvent(event.sessionID(), event.seq(), event.at(), event.backend(), event.nativeType(),
                      thinking ? AgentEvent::Kind::thinking(std::move(whole))
                               : AgentEvent::Kind::assistantText(std::move(whole)));
}

} // namespace kelvane
