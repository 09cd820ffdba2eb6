#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QTcpServer>

#include <functional>

namespace kelvane::test {

// An OpenAI-compatible server on loopback: GET /v1/models lists its models and POST
// /v1/chat/completions answers with the text the test chooses, or fails in the way it chooses.
// It keeps every chat request (the body as JSON, split into instructions and prompt) so a test
// can see what was sent and count the calls per job. Every answer closes its connection.
// ScriptedHTTPServer keeps no bodies and answers a path with one fixed reply, hence this one.
class FakeModelServer final
{
public:
    enum class Failure {
        none,
        serverError,   // 500
        malformedJSON, // 200 with a body that is not JSON
        noContent,     // 200 with JSON of another shape
        silent,        // reads the request and never answers
        endless,       // starts the answer and never finishes it
        oversized,     // writes an answer past the client's size cap at once, then never finishes it
    };

    struct Chat
    {
        QJsonObject body;
        QString instructions; // the system message
        QString prompt;       // the user message
        QByteArray authorization;
        [[nodiscard]] bool guided() const { return body.contains(QLatin1String("response_format")); }
    };

    FakeModelServer();
    FakeModelServer(const FakeModelServer &) = delete;
    FakeModelServer &operator=(const FakeModelServer &) = delete;

    // "http://127.0.0.1:<port>/v1"
    [[nodiscard]] QString baseURL() const;

    void setModels(QStringList ids) { m_models = std::move(ids); }
    void setModelListFailure(Failure failure) { m_modelListFailure = failure; }
    // The message content of every chat answer; by default "fake answer".
    void setAnswer(QString content);
    void setAnswer(std::function<QString(const Chat &)> answer) { m_answer = std::move(answer); }
    void setChatFailure(Failure failure) { m_chatFailure = failure; }
    // Only the first count chat requests fail so; the later ones are answered.
    void setChatFailure(Failure failure, int count)
    {
        m_chatFailure = failure;
        m_failingChats = count;
    }
    // Connections the server holds open now.
    [[nodiscard]] int openConnections() const;
    // Milliseconds before a chat answer is written.
    void setChatDelay(int ms) { m_chatDelayMs = ms; }

    [[nodiscard]] const QList<Chat> &chats() const { return m_chats; }
    [[nodiscard]] int modelListCalls() const { return m_modelListCalls; }
    // The chat requests whose instructions begin with the text (a guided request adds the schema).
    [[nodiscard]] int chatCalls(const QString &instructions) const;
    [[nodiscard]] int chatCalls() const { return int(m_chats.size()); }

private:
    void accept();

    QTcpServer m_server;
    QStringList m_models{QStringLiteral("fake-model")};
    Failure m_modelListFailure = Failure::none;
    Failure m_chatFailure = Failure::none;
    int m_failingChats = -1; // every chat
    int m_chatDelayMs = 0;
    std::function<QString(const Chat &)> m_answer;
    QList<Chat> m_chats;
    int m_modelListCalls = 0;
};

} // namespace kelvane::test
