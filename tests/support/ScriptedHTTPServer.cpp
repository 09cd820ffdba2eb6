/*
 * Plays an HTTP server from a table of prepared replies, one request per connection. A new
 * connection gets its own buffer, which fills until the request head is complete; the request is
 * then recorded, its reply looked up by path, and the answer written from a timer before the
 * connection closes. All of it runs in signal handlers, so the thread's event loop must turn while
 * a client waits.
 */
#include "ScriptedHTTPServer.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <memory>

namespace kelvane::test {

// Names compare without regard to case, and the first of several equal headers wins; a missing one
// gives an empty array.
QByteArray ScriptedHTTPServer::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

ScriptedHTTPServer::ScriptedHTTPServer()
{
    // No port is named, so the system picks a free one, which url() reads back.
    if (!m_server.listen(QHostAddress::LocalHost))
        QTest::qFail(qPrintable(QStringLiteral("cannot listen on loopback: %1").arg(m_server.errorString())), __FILE__,
                     __LINE__);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
}

QUrl ScriptedHTTPServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void ScriptedHTTPServer::accept()
{
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(&m_server);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            // A head may arrive in pieces; the buffer keeps them until the blank line comes.
            if (headEnd < 0)
                return;
            Request request;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            buffer->clear();
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            request.method = requestLine.value(0);
            request.target = requestLine.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines.at(i).indexOf(':');
                // Splits at the first colon, so "Host: a:80" keeps "a:80" as its value. The trim
                // also removes the carriage return left by splitting at newlines.
                if (colon > 0)
                    request.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
            }
            m_requests << request;
            // The query is cut for the lookup alone: "/tags?n=1" finds the reply set for "/tags",
            // while the recorded target keeps it.
            const QByteArray path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size()
                                                                                        : request.target.indexOf('?'));
            const Reply reply = m_replies.value(path, Reply{404, "not here", {}, 0, false});
            // The request is already recorded here, and the connection stays open until the client
            // gives up.
            if (reply.silent)
                return;
            QByteArray answer = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
            for (const auto &[key, value] : reply.headers)
                answer += key + ": " + value + "\r\n";
            // 204 and 304 carry no body by definition.
            const bool bodyless = reply.status == 204 || reply.status == 304;
            // A declared length of 100 over a 10-byte body makes the client see the connection end
            // early; a negative one means the body's real size.
            if (!bodyless)
                answer += "Content-Length: "
                          + QByteArray::number(reply.declaredLength >= 0 ? reply.declaredLength : reply.body.size())
                          + "\r\n";
            answer += "Connection: close\r\n\r\n";
            if (!bodyless)
                answer += reply.body;
            QPointer<QTcpSocket> guard(socket);
            // The reply was copied at arrival, so a setReply() during the delay affects later
            // requests only. With the socket as context, the timer is dropped if the socket is
            // deleted first.
            QTimer::singleShot(reply.delayMs, socket, [guard, answer] {
                if (!guard)
                    return;
                guard->write(answer);
                // Closes only after the pending bytes are written.
                guard->disconnectFromHost();
            });
        });
    }
}

} // namespace kelvane::test
