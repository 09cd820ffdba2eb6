#pragma once

// What the sync host needs of its transport: a source of frame channels, one per accepted
// connection. Authentication happens later, in the handshake over the channel.

#include "Async/AsyncChannel.h"
#include "Base/Error.h"
#include "Transport/FrameChannel.h"

#include <QtCore/QString>

#include <memory>

namespace kelvane {

class SyncTransportError final : public Error
{
public:
    enum class Kind { listenerFailed, connectionClosed };

    [[nodiscard]] static SyncTransportError listenerFailed(QString detail)
    {
        return SyncTransportError(Kind::listenerFailed, std::move(detail));
    }
    [[nodiscard]] static SyncTransportError connectionClosed() { return SyncTransportError(Kind::connectionClosed, {}); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The platform's description of a listener failure; empty otherwise.
    [[nodiscard]] const QString &detail() const { return m_detail; }
    [[nodiscard]] QString description() const override
    {
        return m_kind == Kind::listenerFailed ? m_detail : QStringLiteral("connection closed");
    }
    friend bool operator==(const SyncTransportError &a, const SyncTransportError &b)
    {
        return a.m_kind == b.m_kind && a.m_detail == b.m_detail;
    }

private:
    SyncTransportError(Kind kind, QString detail) : m_kind(kind), m_detail(std::move(detail)) { settleWhat(); }
    Kind m_kind;
    QString m_detail;
};

class SyncListener
{
public:
    using Channels = AsyncChannel<std::shared_ptr<FrameChannel>>::Receiver;

    virtual ~SyncListener() = default;

    // Starts accepting; throws SyncTransportError::listenerFailed. Called once per listener.
    [[nodiscard]] virtual Channels start() = 0;
    // Stops accepting and ends the stream; channels already handed out keep running.
    virtual void stop() = 0;

protected:
    SyncListener() = default;
    SyncListener(const SyncListener &) = delete;
    SyncListener &operator=(const SyncListener &) = delete;
};

} // namespace kelvane
