/*
 * Talks to an OpenAI-compatible server: checks the configured address, sends one HTTP request per
 * call and picks the wanted part out of the JSON answer. The three client calls share one path:
 * apiBase() turns the user's text into a base URL, networkFor() picks the network manager of the
 * route, and exchange() runs the request under a deadline and a size limit. exchange() reports
 * transport trouble in words and leaves judging the HTTP status to its caller. availability()
 * passes such a sentence on, while the two respond calls turn any failure into an empty optional.
 * Model text goes through withoutReasoning() before it is returned or parsed as JSON.
 */
#include "LanguageModel.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <QCoro/QCoroNetworkReply>

#include <memory>

namespace kelvane {

namespace {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// Expects a base without a trailing slash, which apiBase() ensures: "/v1" and "models" give
// "/v1/models".
QUrl withPath(QUrl base, const QString &tail)
{
    base.setPath(base.path() + QLatin1Char('/') + tail);
    return base;
}

struct Exchange
{
    // Stays 0 when problem is set, so callers look at problem first.
    int status = 0;
    QByteArray body;
    // Empty when the server answered (whatever its status).
    QString problem;
};

// One request with its deadline and size limit. The key goes only into the header.
QCoro::Task<Exchange> exchange(QNetworkAccessManager *network, ModelEndpoint endpoint, QUrl url,
                               std::optional<QByteArray> postBody, std::chrono::milliseconds limit)
{
    // The arguments were taken by value, so they live in the coroutine frame and stay valid while
    // the request is under way, whatever the caller does with its own copies.
    QNetworkRequest request(url);
    // A redirect comes back as a plain 3xx answer, which callers reject as outside 200 to 299.
    // Following it would carry the prompt to an address that endpointError() never checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    // A key left over in a local endpoint is not sent, and a key of blanks gives no header at all.
    if (endpoint.route == ModelRoute::remote && !endpoint.apiKey.trimmed().isEmpty())
        request.setRawHeader("Authorization", "Bearer " + endpoint.apiKey.trimmed().toUtf8());
    if (postBody)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    // The reply goes with the wait on it and our handlers, never with the link Qt keeps from the
    // reply to its connection: an abort() that finishes the reply lands here inside its finished()
    // signal and only afterwards tells the connection to close, so cutting every link here would
    // leave the server's socket open for good.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        postBody ? network->post(request, *postBody) : network->get(request), [](QNetworkReply *r) {
            // Both handlers go before abort(), which emits finished() at once. By then the flags
            // the progress handler writes to are already destroyed, as they are declared after the
            // reply.
            QObject::disconnect(r, &QNetworkReply::finished, nullptr, nullptr);
            QObject::disconnect(r, &QNetworkReply::downloadProgress, nullptr, nullptr);
            r->abort();
            // The deleter can run inside one of the reply's own signals, where deleting it
            // directly would pull the object from under its caller.
            r->deleteLater();
        });
    // Both limits end in the same abort(), so these flags are what tells a timeout from an
    // oversized answer after the wait.
    bool timedOut = false;
    bool tooLarge = false;
    // Declared after the reply, so it stops before the reply goes.
    const auto deadline = std::make_unique<QTimer>();
    deadline->setSingleShot(true);
    // The handler refers to a local variable; that holds across the suspension because locals live
    // in the coroutine frame.
    QObject::connect(deadline.get(), &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
        timedOut = true;
        r->abort();
    });
    // Started once and not restarted by progress, so a server that trickles its answer still has
    // to finish within the limit.
    deadline->start(limit);
    // Counts bytes as they arrive, so the limit also holds for an answer that announces no length.
    // Exactly 4194304 bytes pass; one more aborts.
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                     [&tooLarge, r = reply.get()](qint64 received, qint64) {
                         if (received > OpenAICompatibleClient::kMaxAnswerBytes) {
                             tooLarge = true;
                             r->abort();
                         }
                     });
    // Resumes on finished(), which an ordinary end, a network error and both aborts all lead to.
    co_await reply.get();
    deadline->stop();

    Exchange out;
    // The flags come before the status: a reply aborted after its headers already has a valid
    // status, and its partial body would otherwise pass for an answer.
    if (timedOut) {
        // Three significant digits without trailing zeros: 5000 ms reads "5", 1500 ms reads "1.5".
        out.problem = QStringLiteral("The server did not answer within %1 seconds.")
                          .arg(QString::number(double(limit.count()) / 1000.0, 'g', 3));
        co_return out;
    }
    if (tooLarge) {
        out.problem = QStringLiteral("The server's answer is too large.");
        co_return out;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The status attribute decides here, not the reply's error code, because Qt also sets an error
    // for answers such as 404, which did come from the server.
    if (!status.isValid()) {
        out.problem = QStringLiteral("The server could not be reached: %1").arg(reply->errorString());
        co_return out;
    }
    out.status = status.toInt();
    out.body = reply->readAll();
    co_return out;
}

// Meant for a status outside 200 to 299; 401 and 403 get their own sentence because the user can
// act on them in the settings.
QString statusProblem(const Exchange &answer)
{
    if (answer.status == 401 || answer.status == 403)
        return QStringLiteral("The server refused the request (HTTP %1): check the API key.").arg(answer.status);
    return QStringLiteral("The server answered HTTP %1.").arg(answer.status);
}

QByteArray chatBody(const ModelEndpoint &endpoint, const QString &instructions, const QString &prompt,
                    const std::optional<std::pair<QString, QJsonObject>> &schema)
{
    QJsonObject body;
    // With no model configured the field is left out, so the choice falls to the server.
    if (!endpoint.model.isEmpty())
        body.insert(QStringLiteral("model"), endpoint.model);
    body.insert(QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                                                   {QStringLiteral("content"), instructions}},
                                                       QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                                   {QStringLiteral("content"), prompt}}});
    // answerContent() parses the body as one JSON document, which a streamed answer, sent as a
    // series of events, would not be.
    body.insert(QStringLiteral("stream"), false);
    // The pair holds the schema's name and the schema itself; respond() passes none and so asks
    // for free text.
    if (schema) {
        body.insert(
            QStringLiteral("response_format"),
            QJsonObject{{QStringLiteral("type"), QStringLiteral("json_schema")},
                        {QStringLiteral("json_schema"), QJsonObject{{QStringLiteral("name"), schema->first},
                                                                    {QStringLiteral("strict"), true},
                                                                    {QStringLiteral("schema"), schema->second}}}});
    }
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// choices[0].message.content of a chat-completions answer.
std::optional<QString> answerContent(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    // A missing or mistyped "choices" becomes an empty array, so the one emptiness test covers all
    // these cases.
    const QJsonArray choices = document.object().value(QLatin1String("choices")).toArray();
    if (choices.isEmpty())
        return std::nullopt;
    // Each step of the chain yields an empty object when its key is absent or of another type, so
    // a malformed answer ends as a non-string value and is caught below.
    const QJsonValue content =
        choices.first().toObject().value(QLatin1String("message")).toObject().value(QLatin1String("content"));
    // A null content counts as no answer; an empty string is still an answer.
    if (!content.isString())
        return std::nullopt;
    return content.toString();
}

// Some servers wrap a structured answer in a Markdown code fence.
QString withoutCodeFence(QString text)
{
    text = text.trimmed();
    if (!text.startsWith(QLatin1String("```")))
        return text;
    // The opening line goes as a whole because it may name a language: "```json", a line break,
    // {"a":1}, a line break and "```" leave {"a":1}.
    const qsizetype firstBreak = text.indexOf(QLatin1Char('\n'));
    if (firstBreak < 0)
        return text;
    text = text.mid(firstBreak + 1);
    // The closing fence is optional, so an answer that lacks it keeps its whole text.
    if (text.endsWith(QLatin1String("```")))
        text.chop(3);
    return text.trimmed();
}

} // namespace

namespace LanguageModel {

// The tests run from the general to the particular and the first fault found is the one reported.
// Every request passes through here, directly or by way of apiBase(), so a rule added here holds
// for all calls.
std::optional<QString> endpointError(ModelRoute route, const QString &url)
{
    const QString text = url.trimmed();
    if (text.isEmpty())
        return QStringLiteral("No address set.");
    // Strict mode reports a malformed address where the tolerant mode would repair it and so
    // accept something other than what was typed.
    const QUrl parsed(text, QUrl::StrictMode);
    const QString example = route == ModelRoute::local ? QStringLiteral("http://127.0.0.1:8080/v1")
                                                       : QStringLiteral("https://models.example.com/v1");
    // Catches a forgotten scheme too: "localhost:8080" parses with "localhost" as its scheme and
    // has no host.
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty())
        return QStringLiteral("“%1” is not an address such as %2.").arg(text, example);
    const QString scheme = parsed.scheme().toLower();
    // The bearer key and the prompt travel on this route, so plain http is refused.
    if (route == ModelRoute::remote && scheme != QLatin1String("https"))
        return QStringLiteral("A remote model is reached over https only.");
    if (route == ModelRoute::local && scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("A local model is reached over http or https.");
    if (!parsed.userInfo().isEmpty())
        return QStringLiteral("The address may not hold a user name or password.");
    // withPath() changes only the path, so a query or fragment would stay behind the added
    // "models" or "chat/completions".
    if (parsed.hasQuery() || parsed.hasFragment())
        return QStringLiteral("The address may not hold a query or a fragment.");
    if (route == ModelRoute::local && !isLoopbackHost(parsed.host()))
        return QStringLiteral("A local model must run on this computer: use a loopback address such as 127.0.0.1 or "
                              "localhost.");
    return std::nullopt;
}

std::optional<QUrl> apiBase(ModelRoute route, const QString &url)
{
    if (endpointError(route, url))
        return std::nullopt;
    QUrl base(url.trimmed(), QUrl::StrictMode);
    base.setScheme(base.scheme().toLower());
    if (base.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        base.setHost(QStringLiteral("127.0.0.1"));
    QString path = base.path();
    // Removes every trailing slash, as withPath() puts in its own. A path of slashes alone becomes
    // empty and so gets the default below.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    base.setPath(path.isEmpty() ? QStringLiteral("/v1") : path);
    return base;
}

QString withoutReasoning(const QString &answer)
{
    static const QLatin1String open("<think>");
    static const QLatin1String close("</think>");
    QString text = answer;
    // A template that opens the block in the prompt leaves only its end in the answer.
    const qsizetype firstClose = text.indexOf(close, 0, Qt::CaseInsensitive);
    const qsizetype firstOpen = text.indexOf(open, 0, Qt::CaseInsensitive);
    // The lone end tag is handled before the loop, which looks only for start tags:
    // "plan</think>Yes" becomes "Yes".
    if (firstClose >= 0 && (firstOpen < 0 || firstClose < firstOpen))
        text.remove(0, firstClose + close.size());
    // Each pass removes one block or ends the loop, so it always finishes.
    // "<think>a</think>X<think>b" loses the first block, then is cut at the second start tag,
    // leaving "X".
    for (;;) {
        const qsizetype start = text.indexOf(open, 0, Qt::CaseInsensitive);
        if (start < 0)
            break;
        const qsizetype end = text.indexOf(close, start + open.size(), Qt::CaseInsensitive);
        if (end < 0) {
            text.truncate(start);
            break;
        }
        text.remove(start, end + close.size() - start);
    }
    return text.trimmed();
}

} // namespace LanguageModel

OpenAICompatibleClient::OpenAICompatibleClient(QNetworkAccessManager *network, Limits limits)
    : m_network(network)
    , m_limits(limits)
{
}

// Defined here, where QNetworkAccessManager is a complete type; the header only declares it, and
// the unique_ptr member needs the full type to delete it.
OpenAICompatibleClient::~OpenAICompatibleClient() = default;

// Fills problem on each early return and leaves available false; only the end of the method sets
// it to true.
QCoro::Task<ModelAvailability> OpenAICompatibleClient::availability(ModelEndpoint endpoint)
{
    ModelAvailability out;
    if (const std::optional<QString> fault = LanguageModel::endpointError(endpoint.route, endpoint.url)) {
        out.problem = *fault;
        co_return out;
    }
    // Dereferenced without a test because apiBase() is empty only when endpointError() names a
    // fault, which was ruled out above.
    const QUrl base = *LanguageModel::apiBase(endpoint.route, endpoint.url);
    QNetworkAccessManager *network = networkFor(endpoint.route);
    auto asking =
        exchange(network, endpoint, withPath(base, QStringLiteral("models")), std::nullopt, m_limits.availability);
    const Exchange answer = co_await asking;
    if (!answer.problem.isEmpty()) {
        out.problem = answer.problem;
        co_return out;
    }
    if (answer.status < 200 || answer.status > 299) {
        out.problem = statusProblem(answer);
        co_return out;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
    // Looking up the key before the parse error is tested does no harm: a failed parse gives an
    // empty document and so an undefined value.
    const QJsonValue data = document.object().value(QLatin1String("data"));
    if (error.error != QJsonParseError::NoError || !document.isObject() || !data.isArray()) {
        out.problem = QStringLiteral("The server's answer is not a model list.");
        co_return out;
    }
    for (const QJsonValue &entry : data.toArray()) {
        const QString id = entry.toObject().value(QLatin1String("id")).toString();
        // Entries without a string id are skipped and do not spoil the rest of the list.
        if (!id.isEmpty())
            out.models << id;
    }
    const QString wanted = endpoint.model.trimmed();
    if (wanted.isEmpty()) {
        // value(0) gives an empty string for an empty list, so a server that lists nothing counts
        // as available with no model name.
        out.model = out.models.value(0);
    } else if (out.models.contains(wanted)) {
        out.model = wanted;
    } else if (out.models.contains(wanted + QLatin1String(":latest"))) {
        // Ollama lists a model by its name and tag; the bare name means the latest tag.
        out.model = wanted + QLatin1String(":latest");
    } else {
        // The list stays filled in this case, so the caller still has the names the server does
        // offer.
        out.problem = QStringLiteral("The server does not list the model “%1”.").arg(wanted);
        co_return out;
    }
    out.available = true;
    co_return out;
}

// Gives no reason for a failure; availability() is the call that explains one. A model that wrote
// nothing but reasoning yields an empty string, not an empty optional.
QCoro::Task<std::optional<QString>> OpenAICompatibleClient::respond(ModelEndpoint endpoint, QString instructions,
                                                                    QString prompt)
{
    const std::optional<QUrl> base = LanguageModel::apiBase(endpoint.route, endpoint.url);
    if (!base)
        co_return std::nullopt;
    auto asking = exchange(networkFor(endpoint.route), endpoint, withPath(*base, QStringLiteral("chat/completions")),
                           chatBody(endpoint, instructions, prompt, std::nullopt), m_limits.response);
    const Exchange answer = co_await asking;
    if (!answer.problem.isEmpty() || answer.status < 200 || answer.status > 299)
        co_return std::nullopt;
    const std::optional<QString> content = answerContent(answer.body);
    if (!content)
        co_return std::nullopt;
    co_return LanguageModel::withoutReasoning(*content);
}

// Asks for the schema twice, as response_format and in the system message, then parses whatever
// text comes back. Only the JSON syntax and the outer object are checked here.
QCoro::Task<std::optional<QJsonObject>> OpenAICompatibleClient::respondGuided(ModelEndpoint endpoint,
                                                                              QString instructions, QString prompt,
                                                                              QString schemaName, QJsonObject schema)
{
    const std::optional<QUrl> base = LanguageModel::apiBase(endpoint.route, endpoint.url);
    if (!base)
        co_return std::nullopt;
    // Servers that ignore the structured-output format still see the schema.
    const QString described = instructions + QStringLiteral("\n\nAnswer with one JSON object that fits this schema:\n")
                              + QString::fromUtf8(QJsonDocument(schema).toJson(QJsonDocument::Compact));
    auto asking = exchange(networkFor(endpoint.route), endpoint, withPath(*base, QStringLiteral("chat/completions")),
                           chatBody(endpoint, described, prompt, std::pair{schemaName, schema}), m_limits.response);
    const Exchange answer = co_await asking;
    if (!answer.problem.isEmpty() || answer.status < 200 || answer.status > 299)
        co_return std::nullopt;
    const std::optional<QString> content = answerContent(answer.body);
    if (!content)
        co_return std::nullopt;
    QJsonParseError error;
    // The reasoning must go first: withoutCodeFence() looks for the fence at the very start of the
    // text, where a reasoning block would hide it.
    const QJsonDocument document =
        QJsonDocument::fromJson(withoutCodeFence(LanguageModel::withoutReasoning(*content)).toUtf8(), &error);
    // A bare array, like broken JSON, counts as no answer.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        co_return std::nullopt;
    co_return document.object();
}

QNetworkAccessManager *OpenAICompatibleClient::networkFor(ModelRoute route)
{
    if (route == ModelRoute::remote)
        return m_network;
    // A proxy of the user's environment must never see, or redirect, a loopback request.
    if (!m_localNetwork) {
        // Made on the first local request and kept for later ones, so a client used only for
        // remote models never creates it.
        m_localNetwork = std::make_unique<QNetworkAccessManager>();
        m_localNetwork->setProxy(QNetworkProxy::NoProxy);
    }
    return m_localNetwork.get();
}

} // namespace kelvane
