#pragma once

#include "Async/AsyncChannel.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace kelvane {

// One connection that carries whole frames, one message each. Lives on the thread that made
// it; send() and close() may be called from any thread.
class FrameChannel
{
public:
    using Frames = AsyncChannel<QByteArray>::Receiver;

    virtual ~FrameChannel() = default;

    [[nodiscard]] virtual QString peerDescription() const = 0;
    // The channel's one stream of received payloads, in arrival order; it ends when the peer
    // stops sending or the connection ends. One reader.
    [[nodiscard]] virtual Frames &frames() = 0;
    // Frames and sends one payload; failures are not reported (the stream ends instead).
    virtual void send(QByteArray payload) = 0;
    // Ends the connection and the stream; later calls do nothing.
    virtual void close() = 0;
    // The peer has authenticated: from now on frames up to the full maximum are accepted and
    // the deadline for getting here no longer applies.
    virtual void markEstablished() = 0;
    // The handshake has completed, the hello is still to come: frames a peer pipelines behind
    // it may already be as large as an authenticated peer's. markEstablished() implies it.
    virtual void markHandshakeComplete() {}

protected:
    FrameChannel() = default;
    FrameChannel(const FrameChannel &) = delete;
    FrameChannel &operator=(const FrameChannel &) = delete;
};

} // namespace kelvane
