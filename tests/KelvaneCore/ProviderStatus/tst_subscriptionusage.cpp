#include "ProviderStatus/SubscriptionUsageFetcher.h"

#include "Await.h"
#include "ScriptedHTTPServer.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtTest/QtTest>

using namespace kelvane;
using Server = test::ScriptedHTTPServer;

Q_DECLARE_METATYPE(std::optional<UsageWindow>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

Timestamp usageUtc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return Timestamp::fromDateTime(QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC));
}

void writeLogin(const QString &path, const QByteArray &data)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

const QByteArray kGoodLogin = R"({"claudeAiOauth":{"accessToken":"sk-ant-oat-secret-1","refreshToken":"r"}})";

SubscriptionUsageError thrown(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SubscriptionUsageError &usage) {
        return usage;
    } catch (...) {
    }
    return SubscriptionUsageError(SubscriptionUsageError::Kind::badResponse, -1);
}

} // namespace

class TestSubscriptionUsage final : public QObject
{
    Q_OBJECT

private slots:
    void windows_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<UsageWindow>>("fiveHour");
        QTest::addColumn<std::optional<UsageWindow>>("sevenDay");
        QTest::addColumn<std::optional<UsageWindow>>("opus");
        QTest::addColumn<std::optional<UsageWindow>>("sonnet");
        const auto none = std::optional<UsageWindow>();
        QTest::newRow("all four") << QByteArray(R"({"five_hour":{"utilization":38.5,"resets_at":"2025-06-03T14:05:00.123Z"},
            "seven_day":{"utilization":45,"resets_at":"2025-06-07T00:00:00Z"},
            "seven_day_opus":{"utilization":0},"seven_day_sonnet":{"utilization":104.2,"resets_at":"2025-06-07T02:00:00+02:00"}})")
                                  << std::optional(UsageWindow{38.5, usageUtc(2025, 6, 3, 14, 5, 0, 123)})
                                  << std::optional(UsageWindow{45, usageUtc(2025, 6, 7, 0, 0, 0)})
                                  << std::optional(UsageWindow{0, std::nullopt})
                                  << std::optional(UsageWindow{104.2, usageUtc(2025, 6, 7, 0, 0, 0)});
        QTest::newRow("null string and array windows are absent")
            << QByteArray(R"({"five_hour":null,"seven_day":"45","seven_day_opus":[{"utilization":3}],"seven_day_sonnet":{"utilization":7}})")
            << none << none << none << std::optional(UsageWindow{7, std::nullopt});
        QTest::newRow("utilization as text or missing")
            << QByteArray(R"({"five_hour":{"utilization":"45"},"seven_day":{"resets_at":"2025-06-07T00:00:00Z"}})")
            << none << none << none << none;
        QTest::newRow("unreadable reset time keeps the window")
            << QByteArray(R"({"five_hour":{"utilization":12,"resets_at":"tomorrow"},"seven_day":{"utilization":1,"resets_at":17}})")
            << std::optional(UsageWindow{12, std::nullopt}) << std::optional(UsageWindow{1, std::nullopt}) << none
            << none;
        QTest::newRow("no members") << QByteArray(R"({"other":1})") << none << none << none << none;
    }
    void windows()
    {
        QFETCH(QByteArray, body);
        QFETCH(std::optional<UsageWindow>, fiveHour);
        QFETCH(std::optional<UsageWindow>, sevenDay);
        QFETCH(std::optional<UsageWindow>, opus);
        QFETCH(std::optional<UsageWindow>, sonnet);
        const SubscriptionUsage usage = SubscriptionUsageFetcher::parse(body);
        QCOMPARE(usage.fiveHour, fiveHour);
        QCOMPARE(usage.sevenDay, sevenDay);
        QCOMPARE(usage.sevenDayOpus, opus);
        QCOMPARE(usage.sevenDaySonnet, sonnet);
    }

    void badBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind");
        QTest::newRow("array") << QByteArray("[1,2]") << int(SubscriptionUsageError::Kind::badResponse);
        QTest::newRow("not json") << QByteArray("<html>") << int(SubscriptionUsageError::Kind::invalidJSON);
        QTest::newRow("empty") << QByteArray() << int(SubscriptionUsageError::Kind::invalidJSON);
    }
    void badBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        try {
            (void)SubscriptionUsageFetcher::parse(body);
            QFAIL("parsed");
        } catch (const SubscriptionUsageError &error) {
            QCOMPARE(int(error.kind()), kind);
        }
    }

    void figures()
    {
        const Timestamp reset = usageUtc(2025, 6, 3, 14, 0, 0);
        const UsageWindow window{62, reset};
        QCOMPARE(window.utilizationAt(reset.addingSeconds(-0.001)), 62.0);
        QCOMPARE(window.utilizationAt(reset), 0.0);
        QCOMPARE(window.utilizationAt(reset.addingSeconds(3600)), 0.0);
        QCOMPARE((UsageWindow{62, std::nullopt}).utilizationAt(reset.addingSeconds(1e9)), 62.0);

        QCOMPARE(SubscriptionUsage{}.peakUtilization(), std::optional<double>());
        const SubscriptionUsage usage{UsageWindow{20, std::nullopt}, std::nullopt, UsageWindow{55, reset},
                                      UsageWindow{10, std::nullopt}};
        // A passed reset still counts with its stored figure.
        QCOMPARE(usage.peakUtilization(), std::optional<double>(55));
    }

    void tokens_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("file"); // absent: no file
        QTest::addColumn<std::optional<QString>>("token");
        QTest::newRow("no file") << std::optional<QByteArray>() << std::optional<QString>();
        QTest::newRow("not json") << std::optional<QByteArray>("token=abc") << std::optional<QString>();
        QTest::newRow("no login object") << std::optional<QByteArray>(R"({"accessToken":"x"})")
                                         << std::optional<QString>();
        QTest::newRow("token not a string") << std::optional<QByteArray>(R"({"claudeAiOauth":{"accessToken":5}})")
                                            << std::optional<QString>();
        QTest::newRow("empty token is returned") << std::optional<QByteArray>(R"({"claudeAiOauth":{"accessToken":""}})")
                                                 << std::optional<QString>(QString(""));
        QTest::newRow("good") << std::optional(kGoodLogin) << std::optional<QString>("sk-ant-oat-secret-1");
    }
    void tokens()
    {
        QFETCH(std::optional<QByteArray>, file);
        QFETCH(std::optional<QString>, token);
        test::TestEnvironment env;
        if (file)
            writeLogin(env.home() + QStringLiteral("/.claude/.credentials.json"), *file);
        QCOMPARE(SubscriptionUsageFetcher::oauthToken(), token);
    }

    void tokenUnderConfigDir()
    {
        test::TestEnvironment env;
        writeLogin(env.home() + QStringLiteral("/.claude/.credentials.json"), R"({"claudeAiOauth":{"accessToken":"home"}})");
        writeLogin(env.path(QStringLiteral("config/.credentials.json")), R"({"claudeAiOauth":{"accessToken":"cfg"}})");
        env.setVariable("CLAUDE_CONFIG_DIR", env.path(QStringLiteral("config")).toLocal8Bit());
        QCOMPARE(SubscriptionUsageFetcher::oauthToken(), std::optional<QString>("cfg"));
    }

    void fetch_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind"); // -1: success
        QTest::addColumn<int>("errorStatus");
        QTest::newRow("200") << 200 << QByteArray(R"({"five_hour":{"utilization":38}})") << -1 << 0;
        QTest::newRow("200 array") << 200 << QByteArray("[]") << int(SubscriptionUsageError::Kind::badResponse) << 0;
        QTest::newRow("200 not json") << 200 << QByteArray("oops") << int(SubscriptionUsageError::Kind::invalidJSON)
                                      << 0;
        QTest::newRow("401") << 401 << QByteArray("{}") << int(SubscriptionUsageError::Kind::http) << 401;
        QTest::newRow("429") << 429 << QByteArray("{}") << int(SubscriptionUsageError::Kind::http) << 429;
        QTest::newRow("503") << 503 << QByteArray() << int(SubscriptionUsageError::Kind::http) << 503;
        QTest::newRow("204") << 204 << QByteArray() << int(SubscriptionUsageError::Kind::http) << 204;
    }
    void fetch()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        QFETCH(int, errorStatus);
        test::TestEnvironment env;
        writeLogin(env.home() + QStringLiteral("/.claude/.credentials.json"), kGoodLogin);
        Server server;
        server.setReply("/api/oauth/usage", Server::Reply{status, body, {}, 0, false});
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        const auto outcome = test::awaitWithin(
            SubscriptionUsageFetcher::fetch(network, server.url(QStringLiteral("/api/oauth/usage"))), 10'000);
        QVERIFY(outcome.finished);
        if (kind < 0) {
            QVERIFY(outcome.value);
            QCOMPARE(outcome.value->fiveHour, std::optional(UsageWindow{38, std::nullopt}));
        } else {
            QVERIFY(outcome.error);
            const SubscriptionUsageError error = thrown(outcome.error);
            QCOMPARE(int(error.kind()), kind);
            QCOMPARE(error.status(), errorStatus);
            QVERIFY(!QByteArray(error.what()).contains("secret"));
        }
        QCOMPARE(server.requests().size(), 1);
        const Server::Request &request = server.requests()[0];
        QCOMPARE(request.method, QByteArray("GET"));
        QList<std::pair<QByteArray, QByteArray>> ours;
        for (const auto &header : request.headers) {
            if (header.first == "Authorization" || header.first == "Content-Type" || header.first == "anthropic-beta"
                || header.first == "anthropic-version")
                ours << header;
        }
        const QList<std::pair<QByteArray, QByteArray>> expected{{"Authorization", "Bearer sk-ant-oat-secret-1"},
                                                               {"Content-Type", "application/json"},
                                                               {"anthropic-beta", "oauth-2025-04-20"},
                                                               {"anthropic-version", "2023-06-01"}};
        QCOMPARE(ours, expected);
    }

    // The token goes to the endpoint only: no redirect is followed.
    void redirectNotFollowed()
    {
        test::TestEnvironment env;
        writeLogin(env.home() + QStringLiteral("/.claude/.credentials.json"), kGoodLogin);
        Server server;
        server.setReply("/api/oauth/usage",
                        Server::Reply{302, {}, {{"Location", server.url(QStringLiteral("/elsewhere")).toEncoded()}}, 0, false});
        server.setReply("/elsewhere", Server::Reply{200, "{}", {}, 0, false});
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        const auto outcome = test::awaitWithin(
            SubscriptionUsageFetcher::fetch(network, server.url(QStringLiteral("/api/oauth/usage"))), 10'000);
        QVERIFY(outcome.error);
        QCOMPARE(thrown(outcome.error).kind(), SubscriptionUsageError::Kind::http);
        QCOMPARE(thrown(outcome.error).status(), 302);
        QCOMPARE(server.requests().size(), 1);
    }

    // Nothing is sent without a usable token or to an endpoint that is not private.
    void refusedBeforeSending_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("login");
        QTest::addColumn<QString>("endpoint"); // "" : the server's
        QTest::addColumn<int>("kind");
        QTest::newRow("no login") << std::optional<QByteArray>() << QString() << int(SubscriptionUsageError::Kind::noToken);
        QTest::newRow("malformed login") << std::optional<QByteArray>("{\"claudeAiOauth\":") << QString()
                                         << int(SubscriptionUsageError::Kind::noToken);
        QTest::newRow("token with a line break")
            << std::optional<QByteArray>(R"({"claudeAiOauth":{"accessToken":"a\r\nX-Injected: 1"}})") << QString()
            << int(SubscriptionUsageError::Kind::noToken);
        QTest::newRow("plain http off this machine") << std::optional(kGoodLogin)
                                                     << QStringLiteral("http://usage.example/api/oauth/usage")
                                                     << int(SubscriptionUsageError::Kind::unsafeEndpoint);
        QTest::newRow("other scheme") << std::optional(kGoodLogin) << QStringLiteral("ftp://127.0.0.1/api/oauth/usage")
                                      << int(SubscriptionUsageError::Kind::unsafeEndpoint);
    }
    void refusedBeforeSending()
    {
        QFETCH(std::optional<QByteArray>, login);
        QFETCH(QString, endpoint);
        QFETCH(int, kind);
        test::TestEnvironment env;
        if (login)
            writeLogin(env.home() + QStringLiteral("/.claude/.credentials.json"), *login);
        Server server;
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        const QUrl url = endpoint.isEmpty() ? server.url(QStringLiteral("/api/oauth/usage")) : QUrl(endpoint);
        const auto outcome = test::awaitWithin(SubscriptionUsageFetcher::fetch(network, url), 10'000);
        QVERIFY(outcome.error);
        QCOMPARE(int(thrown(outcome.error).kind()), kind);
        QTest::qWait(20);
        QVERIFY(server.requests().isEmpty());
    }

    void endpoints()
    {
        QVERIFY(SubscriptionUsageFetcher::isAllowedEndpoint(SubscriptionUsageFetcher::defaultEndpoint()));
        QCOMPARE(SubscriptionUsageFetcher::defaultEndpoint().path(), QStringLiteral("/api/oauth/usage"));
        QVERIFY(SubscriptionUsageFetcher::isAllowedEndpoint(QUrl(QStringLiteral("http://[::1]:8/x"))));
        QVERIFY(!SubscriptionUsageFetcher::isAllowedEndpoint(QUrl(QStringLiteral("http://localhost.example/x"))));
    }
};

QTEST_GUILESS_MAIN(TestSubscriptionUsage)
#include "tst_subscriptionusage.moc"
