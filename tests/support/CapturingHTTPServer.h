#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtNetwork/QTcpServer>

namespace kelvane::test {

// A loopback HTTP/1.1 listener that keeps every request it receives, to see exactly what a
// client sent. It answers each request "202 Accepted" and closes the connection, or, made
// silent, reads the request and never answers.
class CapturingHTTPServer final
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    explicit CapturingHTTPServer(bool answers = true);
    // The status line every request is answered with, "202 Accepted" unless set.
    void setStatusLine(QByteArray statusLine) { m_statusLine = std::move(statusLine); }
    CapturingHTTPServer(const CapturingHTTPServer &) = delete;
    CapturingHTTPServer &operator=(const CapturingHTTPServer &) = delete;

    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    [[nodiscard]] const QList<Request> &requests() const { return m_requests; }

private:
    void accept();

    bool m_answers;
    QByteArray m_statusLine = "202 Accepted";
    QTcpServer m_server;
    QList<Request> m_requests;
};

} // namespace kelvane::test
