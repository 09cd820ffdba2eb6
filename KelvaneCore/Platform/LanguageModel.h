#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace kelvane {

// Where a language-model request goes: a server the user runs on this machine (llama.cpp's
// server, Ollama, …), reached on loopback only, or a remote endpoint reached over https.
enum class ModelRoute { local, remote };

// One route as the user configured it. The API key lives only in memory and in the secret
// store; it is never logged and never written to the settings file.
struct ModelEndpoint final
{
    ModelRoute route = ModelRoute::local;
    // The base of an OpenAI-compatible API, "http://127.0.0.1:8080/v1" for example; the paths
    // "models" and "chat/completions" are added to it.
    QString url;
    // Empty: the first model the endpoint lists.
    QString model;
    // Sent as a bearer token on the remote route only.
    QString apiKey;

    friend bool operator==(const ModelEndpoint &, const ModelEndpoint &) = default;
};

// What an endpoint answered to its model list.
struct ModelAvailability final
{
    bool available = false;
    // The ids the endpoint listed, in its order.
    QStringList models;
    // The model requests will name: the configured one, else the first listed.
    QString model;
    // One sentence for the settings window when not available; empty when available.
    QString problem;

    friend bool operator==(const ModelAvailability &, const ModelAvailability &) = default;
};

namespace LanguageModel {

// Why the text cannot be the address of the route, in one sentence for the settings window, or
// nothing when it can. The local route takes http or https to a loopback address only
// (127.0.0.0/8, ::1 or "localhost"); the remote route takes https only. Neither takes a user
// name or password in the address, a query or a fragment. A blank text is "no address set".
[[nodiscard]] std::optional<QString> endpointError(ModelRoute route, const QString &url);

// The base URL requests go to, or nothing when endpointError() names a fault. "localhost"
// becomes 127.0.0.1 (so no resolver can send a local request elsewhere), an address without a
// path gets "/v1", and a trailing slash goes.
[[nodiscard]] std::optional<QUrl> apiBase(ModelRoute route, const QString &url);

// Drops every <think>…</think> block some local models emit before their answer; an opened
// block that never closes drops the rest of the text. The result is trimmed.
[[nodiscard]] QString withoutReasoning(const QString &answer);

} // namespace LanguageModel

// The chat-completions calls the intelligence jobs and the settings window make. Every call
// runs on the event loop and is awaited; none blocks the calling thread and none throws: a
// failure of any kind (no address, refused, timed out, an HTTP error, an answer that is not
// what was asked) gives the unavailable result or no answer.
class LanguageModelClient
{
public:
    virtual ~LanguageModelClient() = default;

    // Asks the endpoint for its model list (GET <base>/models).
    [[nodiscard]] virtual QCoro::Task<ModelAvailability> availability(ModelEndpoint endpoint) = 0;
    // A plain-text answer to the instructions (the system message) and the prompt, with any
    // reasoning block removed; nothing on failure.
    [[nodiscard]] virtual QCoro::Task<std::optional<QString>> respond(ModelEndpoint endpoint, QString instructions,
                                                                      QString prompt) = 0;
    // An answer constrained to the JSON schema (sent as the request's structured-output format
    // and described in the instructions): the JSON object the model wrote, nothing on failure.
    // The caller still checks that the object fits the schema.
    [[nodiscard]] virtual QCoro::Task<std::optional<QJsonObject>> respondGuided(ModelEndpoint endpoint,
                                                                                QString instructions, QString prompt,
                                                                                QString schemaName,
                                                                                QJsonObject schema) = 0;

protected:
    LanguageModelClient() = default;
    LanguageModelClient(const LanguageModelClient &) = delete;
    LanguageModelClient &operator=(const LanguageModelClient &) = delete;
};

// How long a request may take, from its start to the end of its answer.
struct LanguageModelLimits
{
    std::chrono::milliseconds availability{5'000};
    std::chrono::milliseconds response{90'000};
};

// An OpenAI-compatible server over HTTP. Local requests bypass any proxy; no request follows a
// redirect. An answer that does not finish within its limit, or grows past kMaxAnswerBytes, is
// aborted.
class OpenAICompatibleClient final : public LanguageModelClient
{
public:
    using Limits = LanguageModelLimits;
    static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

    // The network manager must outlive the client.
    explicit OpenAICompatibleClient(QNetworkAccessManager *network, Limits limits = {});
    ~OpenAICompatibleClient() override;

    QCoro::Task<ModelAvailability> availability(ModelEndpoint endpoint) override;
    QCoro::Task<std::optional<QString>> respond(ModelEndpoint endpoint, QString instructions, QString prompt) override;
    QCoro::Task<std::optional<QJsonObject>> respondGuided(ModelEndpoint endpoint, QString instructions, QString prompt,
                                                          QString schemaName, QJsonObject schema) override;

private:
    [[nodiscard]] QNetworkAccessManager *networkFor(ModelRoute route);

    QNetworkAccessManager *m_network;
    Limits m_limits;
    std::unique_ptr<QNetworkAccessManager> m_localNetwork; // without any proxy
};

} // namespace kelvane
