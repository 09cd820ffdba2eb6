#pragma once

#include "Async/AsyncChannel.h"
#include "Async/AsyncLatch.h"
#include "Base/Error.h"
#include "Domain/JSONValue.h"
#include "Process/ProcessHandle.h"

#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kelvane {

// JSON-RPC 2.0 over a process's standard streams, one compact JSON object per line: requests
// matched to their responses by id, notifications both ways, and the peer's own requests
// handed to a handler. It reads the handle's stdout and writes with writeLine(); it never
// starts, signals or stops the process.
//
// Main-thread object; create it with create(). Request ids start at 1 and are never reused.
// Id 0 and string ids are valid ids of the peer's requests and are echoed unchanged.
class JSONRPCConnection final : public std::enable_shared_from_this<JSONRPCConnection>
{
    struct Token
    {
    };

public:
    struct Notification
    {
        QString method;
        JSONValue params; // an empty object when the message had none
        friend bool operator==(const Notification &, const Notification &) = default;
    };

    struct InboundRequest
    {
        JSONValue id; // exactly as received
        QString method;
        JSONValue params;
        friend bool operator==(const InboundRequest &, const InboundRequest &) = default;
    };

    class RPCError final : public Error
    {
    public:
        enum class Kind { server, connectionClosed };
        [[nodiscard]] static RPCError server(qint64 code, QString message) { return {Kind::server, code, std::move(message)}; }
        [[nodiscard]] static RPCError connectionClosed() { return {Kind::connectionClosed, 0, QString()}; }

        [[nodiscard]] Kind kind() const { return m_kind; }
        [[nodiscard]] qint64 code() const { return m_code; }
        [[nodiscard]] const QString &message() const { return m_message; }
        [[nodiscard]] QString description() const override;
        [[nodiscard]] QString userText() const override;
        friend bool operator==(const RPCError &a, const RPCError &b)
        {
            return a.m_kind == b.m_kind && a.m_code == b.m_code && a.m_message == b.m_message;
        }

    private:
        RPCError(Kind kind, qint64 code, QString message);
        Kind m_kind;
        qint64 m_code;
        QString m_message;
    };

    // Runs in a task of its own for each request of the peer; answers with reply() or
    // replyError().
    using RequestHandler = std::function<QCoro::Task<void>(InboundRequest)>;

    [[nodiscard]] static std::shared_ptr<JSONRPCConnection> create(std::shared_ptr<ProcessHandle> handle,
                                                                   bool includeVersionHeader);
    JSONRPCConnection(Token, std::shared_ptr<ProcessHandle> handle, bool includeVersionHeader);
    ~JSONRPCConnection();

    // The peer's notifications in arrival order; ends at endNotifications() or when the
    // connection closes. One consumer.
    [[nodiscard]] AsyncChannel<Notification>::Receiver &notifications() { return m_notifications; }

    // Installs (or replaces) the handler; the first call also starts reading.
    void start(RequestHandler onRequest);
    // Sees each notification as it is read, before any later message is handled: what a
    // request refers to is known by the time its handler runs. Must return at once.
    void setNotificationObserver(std::function<void(const Notification &)> observer)
    {
        m_notificationObserver = std::move(observer);
    }
    // The response's result. Throws RPCError (server, connectionClosed), the write error, or
    // the error that ended the peer's output. No time limit: close() ends every wait.
    [[nodiscard]] QCoro::Task<JSONValue> request(QString method, std::optional<JSONValue> params = std::nullopt);
    // These throw encoding and write errors.
    void notify(const QString &method, const std::optional<JSONValue> &params = std::nullopt);
    void reply(const JSONValue &id, const JSONValue &result);
    void replyError(const JSONValue &id, qint64 code, const QString &message);
    // Ends the notification stream only; requests and replies keep working.
    void endNotifications();
    // Stops reading and fails every waiting request with connectionClosed. Leaves the process
    // and its standard input alone.
    void close();

private:
    struct Outcome
    {
        std::optional<JSONValue> result;
        std::exception_ptr error;
    };
    static QCoro::Task<void> readLoop(std::shared_ptr<ProcessHandle> handle, std::weak_ptr<JSONRPCConnection> weak);

    void ingest(const QByteArray &line);
    void terminate(std::exception_ptr reason);
    void write(JSONValue::Object message);

    std::shared_ptr<ProcessHandle> m_handle;
    bool m_includeVersionHeader;
    qint64 m_nextID = 0;
    std::map<qint64, AsyncLatch<Outcome>> m_pending;
    std::optional<AsyncChannel<Notification>::Sender> m_notificationSender;
    AsyncChannel<Notification>::Receiver m_notifications;
    RequestHandler m_requestHandler;
    std::function<void(const Notification &)> m_notificationObserver;
    bool m_reading = false;
    bool m_readCancelled = false;
    bool m_closed = false;
};

} // namespace kelvane
