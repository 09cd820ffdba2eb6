#include "Await.h"
#include "FakeModelServer.h"
#include "Platform/LanguageModel.h"

#include <QtCore/QJsonArray>
#include <QtNetwork/QNetworkAccessManager>
#include <QtTest/QtTest>

using namespace kelvane;
using test::FakeModelServer;

namespace {

using OptText = std::optional<QString>;

ModelEndpoint local(const QString &url, const QString &model = {})
{
    return ModelEndpoint{ModelRoute::local, url, model, {}};
}

LanguageModelLimits quick()
{
    return LanguageModelLimits{std::chrono::milliseconds(1'500), std::chrono::milliseconds(1'500)};
}

} // namespace

class TestLanguageModel final : public QObject
{
    Q_OBJECT

private slots:
    void endpoints_data();
    void endpoints();
    void reasoningRemoved_data();
    void reasoningRemoved();
    void availability_data();
    void availability();
    void answers_data();
    void answers();
    void abandonedRequestsCloseTheirConnections_data();
    void abandonedRequestsCloseTheirConnections();
    void requestCarriesBothMessagesAndNoKeyOnLoopback();
    void guidedRequestSendsTheSchema_data();
    void guidedRequestSendsTheSchema();
};

void TestLanguageModel::endpoints_data()
{
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("url");
    QTest::addColumn<OptText>("base"); // nothing when refused
    QTest::addColumn<QString>("error");

    const auto ok = [](const char *name, bool remote, const char *url, const char *base) {
        QTest::newRow(name) << remote << QString::fromUtf8(url) << OptText(QString::fromUtf8(base)) << QString();
    };
    const auto refused = [](const char *name, bool remote, const char *url, const char *error) {
        QTest::newRow(name) << remote << QString::fromUtf8(url) << OptText() << QString::fromUtf8(error);
    };
    ok("llama.cpp server", false, "http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1");
    ok("ollama by name, no path", false, "http://localhost:11434", "http://127.0.0.1:11434/v1");
    ok("trailing slash and spaces", false, "  http://LOCALHOST:11434/v1/  ", "http://127.0.0.1:11434/v1");
    ok("other loopback address", false, "http://127.3.2.1:9000/api/v1", "http://127.3.2.1:9000/api/v1");
    ok("ipv6 loopback", false, "http://[::1]:8080/v1", "http://[::1]:8080/v1");
    ok("local https", false, "https://127.0.0.1:8443/v1", "https://127.0.0.1:8443/v1");
    ok("remote https", true, "https://models.example.com/v1", "https://models.example.com/v1");
    refused("blank", false, "   ", "No address set.");
    refused("not an address", false, "llama", "“llama” is not an address such as http://127.0.0.1:8080/v1.");
    refused("lan address for local", false, "http://192.168.1.20:8080/v1",
            "A local model must run on this computer: use a loopback address such as 127.0.0.1 or localhost.");
    refused("name that only starts like loopback", false, "http://127.0.0.1.example.com/v1",
            "A local model must run on this computer: use a loopback address such as 127.0.0.1 or localhost.");
    refused("remote host for local", false, "https://models.example.com/v1",
            "A local model must run on this computer: use a loopback address such as 127.0.0.1 or localhost.");
    refused("other scheme for local", false, "ftp://127.0.0.1/v1", "A local model is reached over http or https.");
    refused("plain http for remote", true, "http://models.example.com/v1",
            "A remote model is reached over https only.");
    refused("password in the address", true, "https://me:secret@models.example.com/v1",
            "The address may not hold a user name or password.");
    refused("query", false, "http://127.0.0.1:8080/v1?key=1", "The address may not hold a query or a fragment.");
}

void TestLanguageModel::endpoints()
{
    QFETCH(bool, remote);
    QFETCH(QString, url);
    QFETCH(OptText, base);
    QFETCH(QString, error);
    const ModelRoute route = remote ? ModelRoute::remote : ModelRoute::local;
    QCOMPARE(LanguageModel::endpointError(route, url), error.isEmpty() ? OptText() : OptText(error));
    const std::optional<QUrl> found = LanguageModel::apiBase(route, url);
    QCOMPARE(found ? OptText(found->toString()) : OptText(), base);
}

void TestLanguageModel::reasoningRemoved_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << "  Fix Login Button  "
                          << "Fix Login Button";
    QTest::newRow("leading block") << "<think>the user wants a title\nso</think>\n\nFix Login Button"
                                   << "Fix Login Button";
    QTest::newRow("two blocks, any case") << "<THINK>a</THINK>Fix <think>b</think>Login"
                                          << "Fix Login";
    QTest::newRow("only its end, opened by the template") << "reasoning here</think>DONE"
                                                          << "DONE";
    QTest::newRow("never closed") << "AWAITING <think>but maybe"
                                  << "AWAITING";
    QTest::newRow("only reasoning") << "<think>hmm</think>"
                                    << "";
}

void TestLanguageModel::reasoningRemoved()
{
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    QCOMPARE(LanguageModel::withoutReasoning(answer), expected);
}

void TestLanguageModel::availability_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("configured");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("problem");
    using F = FakeModelServer::Failure;
    const QStringList two{QStringLiteral("qwen3:8b"), QStringLiteral("llama3.2:latest")};
    QTest::newRow("first listed") << two << int(F::none) << "" << true << "qwen3:8b"
                                  << "";
    QTest::newRow("configured and listed") << two << int(F::none) << "qwen3:8b" << true << "qwen3:8b"
                                           << "";
    QTest::newRow("bare name of the latest tag") << two << int(F::none) << "llama3.2" << true << "llama3.2:latest"
                                                 << "";
    QTest::newRow("not listed") << two << int(F::none) << "mistral" << false << ""
                                << "The server does not list the model “mistral”.";
    QTest::newRow("empty list") << QStringList() << int(F::none) << "" << true << ""
                                << "";
    QTest::newRow("500") << two << int(F::serverError) << "" << false << ""
                         << "The server answered HTTP 500.";
    QTest::newRow("not JSON") << two << int(F::malformedJSON) << "" << false << ""
                              << "The server's answer is not a model list.";
    QTest::newRow("not a list") << two << int(F::noContent) << "" << false << ""
                                << "The server's answer is not a model list.";
    QTest::newRow("never answers") << two << int(F::silent) << "" << false << ""
                                   << "The server did not answer within 1.5 seconds.";
}

void TestLanguageModel::availability()
{
    QFETCH(QStringList, listed);
    QFETCH(int, failure);
    QFETCH(QString, configured);
    QFETCH(bool, available);
    QFETCH(QString, model);
    QFETCH(QString, problem);
    FakeModelServer server;
    server.setModels(listed);
    server.setModelListFailure(FakeModelServer::Failure(failure));
    QNetworkAccessManager network;
    OpenAICompatibleClient client(&network, quick());
    const ModelAvailability found = test::await(client.availability(local(server.baseURL(), configured)));
    QCOMPARE(found.available, available);
    QCOMPARE(found.model, model);
    QCOMPARE(found.problem, problem);
    if (available)
        QCOMPARE(found.models, listed);
    QCOMPARE(server.modelListCalls(), 1);
}

void TestLanguageModel::answers_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("content");
    QTest::addColumn<OptText>("expected");
    using F = FakeModelServer::Failure;
    QTest::newRow("answer") << int(F::none) << "Listed the files" << OptText(QStringLiteral("Listed the files"));
    QTest::newRow("reasoning removed") << int(F::none) << "<think>ls lists</think>Listed the files"
                                       << OptText(QStringLiteral("Listed the files"));
    QTest::newRow("500") << int(F::serverError) << "x" << OptText();
    QTest::newRow("malformed JSON") << int(F::malformedJSON) << "x" << OptText();
    QTest::newRow("no choices") << int(F::noContent) << "x" << OptText();
    QTest::newRow("never-ending answer") << int(F::endless) << "x" << OptText();
    QTest::newRow("no answer at all") << int(F::silent) << "x" << OptText();
}

void TestLanguageModel::answers()
{
    QFETCH(int, failure);
    QFETCH(QString, content);
    QFETCH(OptText, expected);
    FakeModelServer server;
    server.setAnswer(content);
    server.setChatFailure(FakeModelServer::Failure(failure));
    QNetworkAccessManager network;
    OpenAICompatibleClient client(&network, quick());
    // Within the bound, also for an answer that never ends: the client's own limit ends it.
    const auto outcome = test::awaitWithin(client.respond(local(server.baseURL(), QStringLiteral("fake-model")),
                                                          QStringLiteral("Be brief."), QStringLiteral("ls -la")),
                                           5'000);
    QVERIFY(outcome.finished);
    QCOMPARE(*outcome.value, expected);
    QCOMPARE(server.chatCalls(), 1);
}

// A request given up (no answer in time, or one too large) closes its connection: held ones
// would fill the client's connections to the server, and after a few every later request would
// wait for one until it timed out, however well the server answered by then.
void TestLanguageModel::abandonedRequestsCloseTheirConnections_data()
{
    QTest::addColumn<int>("failure");
    QTest::newRow("no answer in time") << int(FakeModelServer::Failure::silent);
    QTest::newRow("answer too large") << int(FakeModelServer::Failure::oversized);
}

void TestLanguageModel::abandonedRequestsCloseTheirConnections()
{
    QFETCH(int, failure);
    constexpr int kHeld = 6; // as many connections as the client opens to one server
    FakeModelServer server;
    server.setChatFailure(FakeModelServer::Failure(failure), kHeld);
    QNetworkAccessManager network;
    OpenAICompatibleClient client(&network, quick());
    const ModelEndpoint endpoint = local(server.baseURL(), QStringLiteral("fake-model"));
    for (int i = 0; i < kHeld; ++i) {
        const auto outcome = test::awaitWithin(client.respond(endpoint, QStringLiteral("Be brief."), QStringLiteral("ls")),
                                               10'000);
        QVERIFY(outcome.finished);
        QCOMPARE(*outcome.value, OptText());
    }
    QCOMPARE(server.chatCalls(), kHeld);
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 10'000);
    const auto seventh =
        test::awaitWithin(client.respond(endpoint, QStringLiteral("Be brief."), QStringLiteral("ls")), 10'000);
    QVERIFY(seventh.finished);
    QCOMPARE(*seventh.value, OptText(QStringLiteral("fake answer")));
}

void TestLanguageModel::requestCarriesBothMessagesAndNoKeyOnLoopback()
{
    FakeModelServer server;
    QNetworkAccessManager network;
    OpenAICompatibleClient client(&network, quick());
    ModelEndpoint endpoint = local(server.baseURL(), QStringLiteral("fake-model"));
    endpoint.apiKey = QStringLiteral("sk-not-for-loopback");
    QCOMPARE(test::await(client.respond(endpoint, QStringLiteral("Be brief."), QStringLiteral("ls -la"))),
             OptText(QStringLiteral("fake answer")));
    QCOMPARE(server.chats().size(), 1);
    const FakeModelServer::Chat &chat = server.chats().first();
    QCOMPARE(chat.instructions, QStringLiteral("Be brief."));
    QCOMPARE(chat.prompt, QStringLiteral("ls -la"));
    QCOMPARE(chat.body.value(QLatin1String("model")).toString(), QStringLiteral("fake-model"));
    QCOMPARE(chat.body.value(QLatin1String("stream")).toBool(true), false);
    QVERIFY(!chat.guided());
    QVERIFY(chat.authorization.isEmpty());
}

void TestLanguageModel::guidedRequestSendsTheSchema_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("parsed");
    QTest::newRow("object") << R"({"items":[{"number":1,"level":"HIGH","reason":"x"}]})" << true;
    QTest::newRow("in a code fence") << "```json\n{\"items\":[]}\n```" << true;
    QTest::newRow("after reasoning") << "<think>rank</think>{\"items\":[]}" << true;
    QTest::newRow("not JSON") << "1. HIGH" << false;
    QTest::newRow("an array") << "[1,2]" << false;
}

void TestLanguageModel::guidedRequestSendsTheSchema()
{
    QFETCH(QString, content);
    QFETCH(bool, parsed);
    FakeModelServer server;
    server.setAnswer(content);
    QNetworkAccessManager network;
    OpenAICompatibleClient client(&network, quick());
    const QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")}};
    const std::optional<QJsonObject> answer =
        test::await(client.respondGuided(local(server.baseURL()), QStringLiteral("Rank."), QStringLiteral("1. a\n2. b"),
                                         QStringLiteral("Ranking"), schema));
    QCOMPARE(answer.has_value(), parsed);
    const FakeModelServer::Chat &chat = server.chats().first();
    QVERIFY(chat.guided());
    const QJsonObject format = chat.body.value(QLatin1String("response_format")).toObject();
    QCOMPARE(format.value(QLatin1String("type")).toString(), QStringLiteral("json_schema"));
    QCOMPARE(format.value(QLatin1String("json_schema")).toObject().value(QLatin1String("name")).toString(),
             QStringLiteral("Ranking"));
    QCOMPARE(format.value(QLatin1String("json_schema")).toObject().value(QLatin1String("schema")).toObject(), schema);
    // Servers without structured output still read the schema in the instructions.
    QVERIFY(chat.instructions.startsWith(QStringLiteral("Rank.\n\n")));
    QVERIFY(chat.instructions.endsWith(QStringLiteral("{\"type\":\"object\"}")));
    // With no model named the request names none, and the server uses the one it has.
    QVERIFY(!chat.body.contains(QLatin1String("model")));
}

QTEST_GUILESS_MAIN(TestLanguageModel)
#include "tst_languagemodel.moc"
