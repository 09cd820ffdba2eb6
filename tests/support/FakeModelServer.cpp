#include "FakeModelServer.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <memory>

namespace kelvane::test {

namespace {

QByteArray response(int status, const QByteArray &body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Failed")
           + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray chatAnswer(const QString &content)
{
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                              {QStringLiteral("content"), content}};
    const QJsonObject choice{{QStringLiteral("index"), 0},
                             {QStringLiteral("message"), message},
                             {QStringLiteral("finish_reason"), QStringLiteral("stop")}};
    return QJsonDocument(QJsonObject{{QStringLiteral("object"), QStringLiteral("chat.completion")},
                                     {QStringLiteral("choices"), QJsonArray{choice}}})
        .toJson(QJsonDocument::Compact);
}

// Writes the head of an answer that never ends, then a byte now and then until the client goes.
void startEndless(QTcpSocket *socket)
{
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{\"choices\":");
    auto *drip = new QTimer(socket);
    QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
    drip->start(50);
}

// An answer longer than the client takes, written at once, whose end never comes.
void startOversized(QTcpSocket *socket)
{
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n");
    socket->write(QByteArray(5 * 1024 * 1024, ' '));
}

} // namespace

FakeModelServer::FakeModelServer()
{
    setAnswer(QStringLiteral("fake answer"));
    if (!m_server.listen(QHostAddress::LocalHost))
        QTest::qFail(qPrintable(QStringLiteral("cannot listen on loopback: %1").arg(m_server.errorString())), __FILE__,
                     __LINE__);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
}

QString FakeModelServer::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(m_server.serverPort());
}

void FakeModelServer::setAnswer(QString content)
{
    m_answer = [content = std::move(content)](const Chat &) { return content; };
}

int FakeModelServer::openConnections() const
{
    int open = 0;
    for (const QTcpSocket *socket : m_server.findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly)) {
        if (socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

int FakeModelServer::chatCalls(const QString &instructions) const
{
    int count = 0;
    for (const Chat &chat : m_chats) {
        if (chat.instructions.startsWith(instructions))
            ++count;
    }
    return count;
}

void FakeModelServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(&m_server);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            qsizetype length = 0;
            QByteArray authorization;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines.at(i).indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
                const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
                if (name == "content-length")
                    length = value.toLongLong();
                else if (name == "authorization")
                    authorization = value;
            }
            if (buffer->size() < headEnd + 4 + length)
                return;
            const QByteArray body = buffer->mid(headEnd + 4, length);
            buffer->clear();
            const QByteArray method = requestLine.value(0);
            const QByteArray path = requestLine.value(1);

            Failure failure = Failure::none;
            QByteArray answer;
            if (method == "GET" && path == "/v1/models") {
                ++m_modelListCalls;
                failure = m_modelListFailure;
                QJsonArray data;
                for (const QString &id : std::as_const(m_models))
                    data.append(
                        QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("object"), QStringLiteral("model")}});
                answer = response(200, QJsonDocument(QJsonObject{{QStringLiteral("object"), QStringLiteral("list")},
                                                                 {QStringLiteral("data"), data}})
                                           .toJson(QJsonDocument::Compact));
            } else if (method == "POST" && path == "/v1/chat/completions") {
                Chat chat;
                chat.body = QJsonDocument::fromJson(body).object();
                chat.authorization = authorization;
                for (const QJsonValue &message : chat.body.value(QLatin1String("messages")).toArray()) {
                    const QString role = message.toObject().value(QLatin1String("role")).toString();
                    const QString content = message.toObject().value(QLatin1String("content")).toString();
                    if (role == QLatin1String("system"))
                        chat.instructions = content;
                    else if (role == QLatin1String("user"))
                        chat.prompt = content;
                }
                m_chats << chat;
                if (m_failingChats < 0 || m_chats.size() <= m_failingChats)
                    failure = m_chatFailure;
                answer = response(200, chatAnswer(m_answer(chat)));
            } else {
                answer = response(404, "{}");
            }
            switch (failure) {
            case Failure::none:
                break;
            case Failure::serverError:
                answer = response(500, "{\"error\":{\"message\":\"model crashed\"}}");
                break;
            case Failure::malformedJSON:
                answer = response(200, "{\"choices\": [ {\"message\": ");
                break;
            case Failure::noContent:
                answer = response(200, "{\"object\":\"something else\",\"data\":7}");
                break;
            case Failure::silent:
                return;
            case Failure::endless:
                startEndless(socket);
                return;
            case Failure::oversized:
                startOversized(socket);
                return;
            }
            const int delay = method == "POST" ? m_chatDelayMs : 0;
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(delay, socket, [guard, answer] {
                if (!guard)
                    return;
                guard->write(answer);
                guard->disconnectFromHost();
            });
        });
    }
}

} // namespace kelvane::test
