#pragma once

// Two frame channels joined in memory: what one sends, the other receives, in order. Closing
// either end ends both streams. Main thread only.

#include "Transport/FrameChannel.h"

#include <QtCore/QList>

#include <memory>
#include <utility>

namespace kelvane::test {

class MemoryFrameChannel final : public FrameChannel
{
public:
    using Pair = std::pair<std::shared_ptr<MemoryFrameChannel>, std::shared_ptr<MemoryFrameChannel>>;

    [[nodiscard]] static Pair pair()
    {
        auto a = std::shared_ptr<MemoryFrameChannel>(new MemoryFrameChannel(QStringLiteral("memory:a")));
        auto b = std::shared_ptr<MemoryFrameChannel>(new MemoryFrameChannel(QStringLiteral("memory:b")));
        a->m_peer = b;
        b->m_peer = a;
        return {a, b};
    }

    [[nodiscard]] QString peerDescription() const override { return m_description; }
    [[nodiscard]] Frames &frames() override { return m_frames; }
    void send(QByteArray payload) override
    {
        if (m_closed)
            return;
        m_sent.append(payload);
        if (auto peer = m_peer.lock())
            peer->m_sender.send(std::move(payload));
    }
    void close() override
    {
        if (m_closed)
            return;
        m_closed = true;
        m_sender.finish();
        if (auto peer = m_peer.lock())
            peer->finishFromPeer();
    }
    void markEstablished() override { m_established = true; }

    // The peer stops sending: this end's stream ends, the connection stays.
    void finishFromPeer() { m_sender.finish(); }

    [[nodiscard]] bool isClosed() const { return m_closed; }
    [[nodiscard]] bool isEstablished() const { return m_established; }
    [[nodiscard]] const QList<QByteArray> &sent() const { return m_sent; }

private:
    explicit MemoryFrameChannel(QString description) : m_description(std::move(description))
    {
        auto [sender, receiver] = AsyncChannel<QByteArray>::create();
        m_sender = std::move(sender);
        m_frames = std::move(receiver);
    }

    QString m_description;
    std::weak_ptr<MemoryFrameChannel> m_peer;
    AsyncChannel<QByteArray>::Sender m_sender;
    Frames m_frames;
    QList<QByteArray> m_sent;
    bool m_closed = false;
    bool m_established = false;
};

} // namespace kelvane::test
