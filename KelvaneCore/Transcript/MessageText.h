#pragma once

#include "Domain/AgentEvent.h"

#include <QtCore/QString>

#include <vector>

namespace kelvane {

// How the chunks of one message build its text. A partial chunk is streamed text and is appended.
// A complete chunk is one whole block of the message: it takes the place of what partial chunks
// streamed since the message's last complete block, after the blocks before it. A reply can come
// as many text blocks under one message id (one per output line), and each is only its own part.
struct MessageText final
{
    QString text;
    qsizetype settled = 0; // the length made of complete blocks
    bool partial = false;

    void add(const TextChunk &chunk);
};

// The text of each recent message made of its complete blocks only, for readers that skip
// partial chunks and take a complete chunk as the message's whole text (the phone's feed).
// Keeps the last few messages of each kind: the blocks of one message arrive close together.
class MessageTextJoiner final
{
public:
    // The event itself, or for a complete assistant or thinking chunk the same event with the
    // message's blocks so far as its text.
    [[nodiscard]] AgentEvent joined(const AgentEvent &event);

private:
    struct Entry
    {
        bool thinking = false;
        QString messageID;
        QString text;
    };
    static constexpr size_t kKept = 16;
    std::vector<Entry> m_recent; // oldest first
};

} // namespace kelvane
