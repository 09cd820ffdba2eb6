#include "JSONRPCConnection.h"

#include "Util/ErrorText.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

namespace kelvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kMethod = QStringLiteral("method");
const QString kParams = QStringLiteral("params");
const QString kResult = QStringLiteral("result");
const QString kError = QStringLiteral("error");

QCoro::Task<void> runHandler(JSONRPCConnection::RequestHandler handler, JSONRPCConnection::InboundRequest request)
{
    try {
        co_await handler(std::move(request));
    } catch (...) {
        // A failing handler has nobody to report to; the peer gets no answer from it.
    }
}

} // namespace

JSONRPCConnection::RPCError::RPCError(Kind kind, qint64 code, QString message)
    : m_kind(kind)
    , m_code(code)
    , m_message(std::move(message))
{
    settleWhat();
}

QString JSONRPCConnection::RPCError::description() const
{
    if (m_kind == Kind::connectionClosed)
        return QStringLiteral("connectionClosed");
    return QStringLiteral("server(code: %1, message: %2)").arg(m_code).arg(ErrorText::quoted(m_message));
}

QString JSONRPCConnection::RPCError::userText() const
{
    if (m_kind == Kind::connectionClosed)
        return QStringLiteral("The connection to the agent closed");
    return QStringLiteral("The agent answered with error %1: %2").arg(m_code).arg(m_message);
}

std::shared_ptr<JSONRPCConnection> JSONRPCConnection::create(std::shared_ptr<ProcessHandle> handle,
                                                             bool includeVersionHeader)
{
    return std::make_shared<JSONRPCConnection>(Token{}, std::move(handle), includeVersionHeader);
}

JSONRPCConnection::JSONRPCConnection(Token, std::shared_ptr<ProcessHandle> handle, bool includeVersionHeader)
    : m_handle(std::move(handle)), m_includeVersionHeader(includeVersionHeader)
{
    auto [sender, receiver] = AsyncChannel<Notification>::create();
    m_notificationSender = sender;
    m_notifications = std::move(receiver);
}

JSONRPCConnection::~JSONRPCConnection() = default;

void JSONRPCConnection::start(RequestHandler onRequest)
{
    m_requestHandler = std::move(onRequest);
    if (m_reading)
        return;
    m_reading = true;
    readLoop(m_handle, weak_from_this());
}

QCoro::Task<void> JSONRPCConnection::readLoop(std::shared_ptr<ProcessHandle> handle,
                                              std::weak_ptr<JSONRPCConnection> weak)
{
    std::exception_ptr failure;
    try {
        while (true) {
            const std::optional<QByteArray> line = co_await handle->stdoutLines().next();
            // Held only between two reads, so the reader never keeps the connection alive.
            const std::shared_ptr<JSONRPCConnection> connection = weak.lock();
            if (connection && connection->m_readCancelled)
                co_return;
            if (!line) {
                if (connection)
                    connection->terminate(std::make_exception_ptr(RPCError::connectionClosed()));
                co_return;
            }
            if (connection)
                connection->ingest(*line);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto connection = weak.lock())
        connection->terminate(failure);
}

void JSONRPCConnection::write(JSONValue::Object message)
{
    if (m_includeVersionHeader)
        message.insert_or_assign(QStringLiteral("jsonrpc"), JSONValue("2.0"));
    m_handle->writeLine(JSONValue(std::move(message)).encodedData());
}

QCoro::Task<JSONValue> JSONRPCConnection::request(QString method, std::optional<JSONValue> params)
{
    const auto self = shared_from_this();
    if (m_closed)
        throw RPCError::connectionClosed();
    const qint64 id = ++m_nextID;
    JSONValue::Object message{{kId, JSONValue(id)}, {kMethod, JSONValue(method)}};
    if (params)
        message.insert_or_assign(kParams, *params);
    // Registered before the line is written, so even an immediate answer finds its caller.
    const AsyncLatch<Outcome> answer;
    m_pending.emplace(id, answer);
    std::exception_ptr writeError;
    try {
        write(std::move(message));
    } catch (...) {
        writeError = std::current_exception();
    }
    if (writeError) {
        m_pending.erase(id);
        std::rethrow_exception(writeError);
    }
    const Outcome outcome = co_await answer.wait();
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return *outcome.result;
}

void JSONRPCConnection::notify(const QString &method, const std::optional<JSONValue> &params)
{
    JSONValue::Object message{{kMethod, JSONValue(method)}};
    if (params)
        message.insert_or_assign(kParams, *params);
    write(std::move(message));
}

void JSONRPCConnection::reply(const JSONValue &id, const JSONValue &result)
{
    write({{kId, id}, {kResult, result}});
}

void JSONRPCConnection::replyError(const JSONValue &id, qint64 code, const QString &message)
{
    write({{kId, id},
           {kError, JSONValue::object({{QStringLiteral("code"), JSONValue(code)},
                                       {QStringLiteral("message"), JSONValue(message)}})}});
}

void JSONRPCConnection::endNotifications()
{
    if (auto sender = std::exchange(m_notificationSender, std::nullopt))
        sender->finish();
}

void JSONRPCConnection::close()
{
    m_readCancelled = true;
    terminate(std::make_exception_ptr(RPCError::connectionClosed()));
}

void JSONRPCConnection::terminate(std::exception_ptr reason)
{
    if (m_closed)
        return;
    m_closed = true;
    if (!reason)
        reason = std::make_exception_ptr(RPCError::connectionClosed());
    const auto pending = std::exchange(m_pending, {});
    for (const auto &[id, answer] : pending)
        answer.set(Outcome{std::nullopt, reason});
    endNotifications();
}

void JSONRPCConnection::ingest(const QByteArray &line)
{
    if (line.isEmpty())
        return;
    const std::optional<JSONValue> parsed = JSONValue::tryParse(line);
    const JSONValue::Object *object = parsed ? parsed->objectValue() : nullptr;
    if (!object)
        return;
    const auto member = [object](const QString &key) -> const JSONValue * {
        const auto it = object->find(key);
        return it == object->end() ? nullptr : &it->second;
    };
    const JSONValue *id = member(kId);
    const bool hasID = id && !id->isNull();

    if (const JSONValue *method = member(kMethod); method && method->stringValue()) {
        const JSONValue *params = member(kParams);
        const JSONValue paramsValue = params ? *params : JSONValue(JSONValue::Object{});
        if (hasID) {
            if (!m_requestHandler)
                return;
            // A task of its own, started from the event loop: the reader does not wait for it.
            auto startHandler = [handler = m_requestHandler,
                                 request = InboundRequest{*id, *method->stringValue(), paramsValue}]() {
                runHandler(handler, request);
            };
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(startHandler), Qt::QueuedConnection);
        } else {
            Notification notification{*method->stringValue(), paramsValue};
            if (m_notificationObserver)
                m_notificationObserver(notification);
            if (m_notificationSender)
                m_notificationSender->send(std::move(notification));
        }
        return;
    }
    if (!hasID)
        return;
    const std::optional<qint64> responseID = id->intValue();
    if (!responseID)
        return;
    const auto it = m_pending.find(*responseID);
    if (it == m_pending.end())
        return;
    const AsyncLatch<Outcome> answer = it->second;
    m_pending.erase(it);
    if (const JSONValue *error = member(kError)) {
        qint64 code = -1;
        QString message = QStringLiteral("RPC error");
        if (const JSONValue::Object *fields = error->objectValue()) {
            if (const auto c = fields->find(QStringLiteral("code")); c != fields->end() && c->second.intValue())
                code = *c->second.intValue();
            if (const auto m = fields->find(QStringLiteral("message")); m != fields->end() && m->second.stringValue())
                message = *m->second.stringValue();
        }
        answer.set(Outcome{std::nullopt, std::make_exception_ptr(RPCError::server(code, message))});
        return;
    }
    const JSONValue *result = member(kResult);
    answer.set(Outcome{result ? *result : JSONValue(), nullptr});
}

} // namespace kelvane
