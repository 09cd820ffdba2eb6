#include "Credentials/ClaudeLoginStore.h"
#include "Domain/JSONValue.h"

#include <QtTest/QtTest>

#include <limits>

using namespace kelvane;

namespace {

// A login document as the Claude Code tool writes it; expiry is a JSON literal.
QByteArray login(const QByteArray &expiry, const QByteArray &access = "\"sk-ant-oat01-a\"",
                 const QByteArray &refresh = "\"sk-ant-ort01-r\"")
{
    return R"({"claudeAiOauth":{"accessToken":)" + access + R"(,"refreshToken":)" + refresh + R"(,"expiresAt":)" + expiry
           + R"(,"scopes":["user:inference"],"subscriptionType":"max"}})";
}

} // namespace

class TestClaudeLoginStore final : public QObject
{
    Q_OBJECT

private slots:
    // What an agent is handed: the Claude login without its refresh token, and nothing else.
    void guestLogin_data();
    void guestLogin();
    void expiry_data();
    void expiry();
    void handedLoginNote_data();
    void handedLoginNote();
};

void TestClaudeLoginStore::guestLogin_data()
{
    QTest::addColumn<QByteArray>("here");
    QTest::addColumn<std::optional<QByteArray>>("handed"); // none: nothing is handed

    QTest::newRow("the refresh token stays here")
        << login("1700000000000")
        << std::optional<QByteArray>(R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-a","expiresAt":1700000000000,)"
                                     R"("scopes":["user:inference"],"subscriptionType":"max"}})");
    // The tool's logins to other servers stay here, their refresh tokens with them.
    QTest::newRow("mcpOAuth")
        << QByteArray(R"({"claudeAiOauth":{"accessToken":"A","refreshToken":"R"},)"
                      R"("mcpOAuth":{"srv":{"accessToken":"a","refreshToken":"r"}}})")
        << std::optional<QByteArray>(R"({"claudeAiOauth":{"accessToken":"A"}})");
    QTest::newRow("other members") << QByteArray(R"({"claudeAiOauth":{"accessToken":"a"},"organization":{"s":1}})")
                                   << std::optional<QByteArray>(R"({"claudeAiOauth":{"accessToken":"a"}})");
    QTest::newRow("no refresh token to begin with")
        << QByteArray(R"({"claudeAiOauth":{"accessToken":"a","expiresAt":5}})")
        << std::optional<QByteArray>(R"({"claudeAiOauth":{"accessToken":"a","expiresAt":5}})");
    QTest::newRow("no access token") << QByteArray(R"({"claudeAiOauth":{"refreshToken":"r"}})") << std::optional<QByteArray>();
    QTest::newRow("empty access token") << login("5", "\"\"") << std::optional<QByteArray>();
    QTest::newRow("access token not a string") << login("5", "7") << std::optional<QByteArray>();
    QTest::newRow("login not an object") << QByteArray(R"({"claudeAiOauth":"sk"})") << std::optional<QByteArray>();
    QTest::newRow("no login") << QByteArray(R"({"refreshToken":"r"})") << std::optional<QByteArray>();
    QTest::newRow("not JSON") << QByteArray("refreshToken=r") << std::optional<QByteArray>();
    QTest::newRow("an array") << QByteArray(R"([{"claudeAiOauth":{"accessToken":"a"}}])") << std::optional<QByteArray>();
}

void TestClaudeLoginStore::guestLogin()
{
    QFETCH(QByteArray, here);
    QFETCH(std::optional<QByteArray>, handed);
    const std::optional<QByteArray> made = ClaudeLoginStore::guestLogin(here);
    QCOMPARE(made.has_value(), handed.has_value());
    if (!handed)
        return;
    QVERIFY2(!made->contains("sk-ant-ort01") && !made->contains("refreshToken"), made->constData());
    QCOMPARE(JSONValue::tryParse(*made), JSONValue::tryParse(*handed));
}

void TestClaudeLoginStore::expiry_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<std::optional<double>>("expiry");
    QTest::newRow("integer") << login("1735689600000") << std::optional<double>(1735689600000.0);
    QTest::newRow("fraction") << login("1735689600.25") << std::optional<double>(1735689600.25);
    QTest::newRow("digit string") << login("\"1735689600000\"") << std::optional<double>(1735689600000.0);
    QTest::newRow("large but finite") << login("1e308") << std::optional<double>(1e308);
    QTest::newRow("other string") << login("\"soon\"") << std::optional<double>();
    // Strings a number parser takes for numbers that are none.
    QTest::newRow("nan") << login("\"nan\"") << std::optional<double>();
    QTest::newRow("NaN") << login("\"NaN\"") << std::optional<double>();
    QTest::newRow("inf") << login("\"inf\"") << std::optional<double>();
    QTest::newRow("-inf") << login("\"-inf\"") << std::optional<double>();
    QTest::newRow("a string past any double") << login("\"1e999\"") << std::optional<double>();
    QTest::newRow("null") << login("null") << std::optional<double>();
    QTest::newRow("object") << login("{}") << std::optional<double>();
    QTest::newRow("no login") << QByteArray(R"({"expiresAt":5})") << std::optional<double>();
}

void TestClaudeLoginStore::expiry()
{
    QFETCH(QByteArray, document);
    QFETCH(std::optional<double>, expiry);
    QCOMPARE(ClaudeLoginStore::expiresAt(QString::fromUtf8(document)), expiry);
}

void TestClaudeLoginStore::handedLoginNote_data()
{
    QTest::addColumn<QByteArray>("here");
    QTest::addColumn<QString>("note"); // empty: none

    // Now is 1700000000 s; the tool writes milliseconds.
    const QString renew = QStringLiteral("An agent in the sandbox cannot renew it: run Claude Code once on this computer "
                                         "outside the sandbox (a chat without the sandbox, or claude in a terminal).");
    QTest::newRow("a day left") << login("1700086400000") << QString();
    QTest::newRow("just over an hour left") << login("1700003601000") << QString();
    QTest::newRow("an hour left") << login("1700003600000")
                                  << QStringLiteral("The Claude login on this computer expires in 60 minutes, and the run may "
                                                    "stop then. ") + renew;
    // The whole minutes left, rounded down.
    QTest::newRow("a few ms short of 20 minutes") << login("1700001199993")
                                                  << QStringLiteral("The Claude login on this computer expires in 19 "
                                                                    "minutes, and the run may stop then. ") + renew;
    QTest::newRow("a minute and a half left") << login("1700000090000")
                                              << QStringLiteral("The Claude login on this computer expires in 1 minute, "
                                                                "and the run may stop then. ") + renew;
    QTest::newRow("seconds left") << login("1700000030000")
                                  << QStringLiteral("The Claude login on this computer expires in less than a minute, and "
                                                    "the run may stop then. ") + renew;
    QTest::newRow("in seconds, expired") << login("1699999000")
                                         << QStringLiteral("The Claude login on this computer has expired. ") + renew
                                                + QStringLiteral(" Then send the message again.");
    QTest::newRow("expiring now") << login("1700000000000")
                                  << QStringLiteral("The Claude login on this computer has expired. ") + renew
                                         + QStringLiteral(" Then send the message again.");
    QTest::newRow("no expiry") << QByteArray(R"({"claudeAiOauth":{"accessToken":"a"}})") << QString();
    QTest::newRow("nan") << login("\"nan\"") << QString();
    QTest::newRow("not JSON") << QByteArray("x") << QString();
}

void TestClaudeLoginStore::handedLoginNote()
{
    QFETCH(QByteArray, here);
    QFETCH(QString, note);
    QCOMPARE(ClaudeLoginStore::handedLoginNote(here, 1700000000.0).value_or(QString()), note);
}

QTEST_GUILESS_MAIN(TestClaudeLoginStore)
#include "tst_claudeloginstore.moc"
