#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>

#include <utility>

namespace kelvane::test {

// A loopback HTTP/1.1 listener that answers each path with the reply set for it, and keeps
// every request with its header lines in the order sent. An unknown path gets 404.
class ScriptedHTTPServer final
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers; // beyond Content-Length
        int delayMs = 0;     // before the answer is written
        bool silent = false; // never answers
        // A Content-Length other than the body's: a cut-off answer.
        qint64 declaredLength = -1;
    };
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QList<std::pair<QByteArray, QByteArray>> headers; // as sent, names as written
        [[nodiscard]] QByteArray header(const QByteArray &name) const;
    };

    ScriptedHTTPServer();
    ScriptedHTTPServer(const ScriptedHTTPServer &) = delete;
    ScriptedHTTPServer &operator=(const ScriptedHTTPServer &) = delete;

    void setReply(const QByteArray &path, Reply reply) { m_replies.insert(path, std::move(reply)); }
    [[nodiscard]] QUrl url(const QString &path = QString()) const;
    [[nodiscard]] const QList<Request> &requests() const { return m_requests; }

private:
    void accept();

    QTcpServer m_server;
    QHash<QByteArray, Reply> m_replies;
    QList<Request> m_requests;
};

} // namespace kelvane::test
