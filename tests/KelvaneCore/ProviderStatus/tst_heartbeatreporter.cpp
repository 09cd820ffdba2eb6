// The daily usage heartbeat: when it is sent, what it holds, and that only a 2xx answer marks
// the day; posted to a loopback server.

#include "CapturingHTTPServer.h"
#include "Await.h"
#include "Coding/JSONCoding.h"
#include "Platform/InMemorySecretStore.h"
#include "ProviderStatus/HeartbeatReporter.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QNetworkAccessManager>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

// Each test builds a Reporting object that joins a settings store, an in-memory secret store, a
// movable clock and a loopback HTTP server, lets a HeartbeatReporter run against it, and reads
// back the captured requests and the stored last day. A new reporter is built for each report, so
// what carries over from one report to the next within a test comes through the settings or the
// secrets. Other tests call the day key, the endpoint check and the version and language readers
// directly, and the last one takes the record through JSON and back. The declaration here lets an
// optional settings value serve as a column of a test table.
Q_DECLARE_METATYPE(std::optional<kelvane::SettingsStore::Value>)

namespace {

// 2025-03-07T23:59:00Z
const Timestamp kLateOnTheSeventh = Timestamp::fromUnixSeconds(1741391940);

// The clock given to a reporter captures this object by pointer, so the object has to stay in
// place and alive while a report runs. Changing `now` between two reports is how a test moves to
// another day.
struct Reporting
{
    // Declared first, so it is constructed before the settings store and destroyed after it.
    TestEnvironment environment;
    SettingsStore settings;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    CapturingHTTPServer server;
    QNetworkAccessManager network;
    Timestamp now = kLateOnTheSeventh;

    [[nodiscard]] QUrl endpoint() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/v1/heartbeat").arg(server.port()));
    }
    // An absent `at` stands for the loopback server, while an optional that holds an empty QUrl is
    // passed on as it is; unsetEndpointSendsNothing depends on that difference. The empty string
    // at the end is the build, which theRecordSent expects to arrive as "unknown".
    HeartbeatReporter reporter(QString channel = QStringLiteral("beta"), std::optional<QUrl> at = std::nullopt)
    {
        return HeartbeatReporter({at.value_or(endpoint()), std::move(channel), QStringLiteral("1.4"), QString()},
                                 settings, secrets, [this] { return now; });
    }
    // Takes the reporter by value, which keeps it alive in the parameter until the awaited task is
    // done.
    void report(HeartbeatReporter reporter) { await(reporter.reportIfDue(network)); }
    // Gives nullopt both when the key is unset and when it holds something other than text, so a
    // comparison with nullopt does not tell the two apart.
    [[nodiscard]] std::optional<QString> lastDay() const
    {
        const std::optional<SettingsStore::Value> v = settings.value(SettingsKeys::kHeartbeatLastDay);
        const QString *s = v ? std::get_if<QString>(&*v) : nullptr;
        return s ? std::optional(*s) : std::nullopt;
    }
};

} // namespace

class TestHeartbeatReporter final : public QObject
{
    Q_OBJECT

private slots:
    // UTC midnight falls at 1741392000. The first two rows lie 60 s to either side of it, and the
    // third lies 3600 s before it, at 23:00 on the 7th.
    void dayKeys_data()
    {
        QTest::addColumn<double>("unix");
        QTest::addColumn<QString>("day");
        QTest::newRow("a minute before midnight UTC") << 1741391940.0 << QStringLiteral("2025-03-07");
        QTest::newRow("a minute after") << 1741392060.0 << QStringLiteral("2025-03-08");
        // 01:00 on 8 March at UTC+2 is still the 7th in UTC.
        QTest::newRow("early morning east of UTC") << 1741388400.0 << QStringLiteral("2025-03-07");
    }
    void dayKeys()
    {
        QFETCH(double, unix);
        QFETCH(QString, day);
        QCOMPARE(HeartbeatSchedule::dayKey(Timestamp::fromUnixSeconds(unix)), day);
    }

    // The clock stands at 2025-03-07 in every row. Only a stored boolean false switches sending
    // off: the text "no" does not count as a refusal. A last day in an unknown form simply differs
    // from today's key, so the report is due.
    void whenItIsSent_data()
    {
        QTest::addColumn<std::optional<SettingsStore::Value>>("share");
        QTest::addColumn<std::optional<QString>>("lastDay");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<bool>("sent");
        const std::optional<SettingsStore::Value> absent;
        const std::optional<QString> never;
        const QString beta = QStringLiteral("beta");
        QTest::newRow("switch absent") << absent << never << beta << true;
        QTest::newRow("switched off") << std::optional<SettingsStore::Value>(false) << never << beta << false;
        QTest::newRow("switch holds text") << std::optional<SettingsStore::Value>(QStringLiteral("no")) << never << beta
                                           << true;
        QTest::newRow("sent today already") << absent << std::optional(QStringLiteral("2025-03-07")) << beta << false;
        QTest::newRow("sent yesterday") << absent << std::optional(QStringLiteral("2025-03-06")) << beta << true;
        QTest::newRow("day of another form") << absent << std::optional(QStringLiteral("7 March")) << beta << true;
        QTest::newRow("development build") << absent << never << QStringLiteral("dev") << false;
    }
    // A row that sends nothing must also write nothing, so the stored day is compared with the one
    // put in beforehand, or with nullopt where the row set none.
    void whenItIsSent()
    {
        QFETCH(std::optional<SettingsStore::Value>, share);
        QFETCH(std::optional<QString>, lastDay);
        QFETCH(QString, channel);
        QFETCH(bool, sent);
        Reporting r;
        if (share)
            QVERIFY(r.settings.setValue(SettingsKeys::kShareAnonymousUsage, *share));
        if (lastDay)
            QVERIFY(r.settings.setString(SettingsKeys::kHeartbeatLastDay, *lastDay));
        r.report(r.reporter(channel));
        QCOMPARE(r.server.requests().size(), sent ? 1 : 0);
        QCOMPARE(r.lastDay(), sent ? std::optional(QStringLiteral("2025-03-07")) : lastDay);
    }

    void theRecordSent()
    {
        Reporting r;
        r.report(r.reporter());
        QCOMPARE(r.server.requests().size(), 1);
        const CapturingHTTPServer::Request &request = r.server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/v1/heartbeat"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical. The
        // comparison is exact: a member added to the record fails here until it is listed.
        QCOMPARE(body.keys(), (QStringList{"appVersion", "arch", "build", "channel", "installId", "locale", "osVersion",
                                           "platform"}));
        // toString() turns a value of another type into an empty string, so the type is checked by
        // itself first.
        for (const QString &key : body.keys())
            QVERIFY2(body.value(key).isString(), qPrintable(key));
        QCOMPARE(body.value("platform").toString(), QStringLiteral("linux"));
        QCOMPARE(body.value("channel").toString(), QStringLiteral("beta"));
        QCOMPARE(body.value("appVersion").toString(), QStringLiteral("1.4"));
        QCOMPARE(body.value("build").toString(), QStringLiteral("unknown"));
        QCOMPARE(body.value("arch").toString(), QSysInfo::currentCpuArchitecture());
        QVERIFY(!body.value("osVersion").toString().isEmpty());
        // Only upper-case hexadecimal digits match; an identifier written in lower case would
        // fail.
        static const QRegularExpression uuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        const QString id = body.value("installId").toString();
        QVERIFY2(uuid.match(id).hasMatch(), qPrintable(id));
        // Kept for the next day's report.
        QCOMPARE(r.secrets->value(QStringLiteral("Kelvane"), HeartbeatReporter::kInstallIDAccount), std::optional(id.toUtf8()));
        // From 23:59 this moves the clock to 00:01 on 8 March, which makes a second report due.
        // That report comes from a new reporter, so an equal identifier must have been read back
        // from the secret store.
        r.now = r.now.addingSeconds(120);
        r.report(r.reporter());
        QCOMPARE(r.server.requests().size(), 2);
        QCOMPARE(QJsonDocument::fromJson(r.server.requests().at(1).body).object().value("installId").toString(), id);
    }

    // A secret store that reports an error must not hold the heartbeat back: the request still
    // goes out and the day is marked as usual. What the record holds as its identifier is left
    // open here.
    void aKeyringThatFailsStillSends()
    {
        Reporting r;
        r.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Unavailable, QStringLiteral("no bus")));
        r.report(r.reporter());
        QCOMPARE(r.server.requests().size(), 1);
        QCOMPARE(r.lastDay(), std::optional(QStringLiteral("2025-03-07")));
    }

    void failuresLeaveTheDayUnmarked_data()
    {
        QTest::addColumn<QByteArray>("status"); // empty: nothing listens
        QTest::newRow("service unavailable") << QByteArray("503 Service Unavailable");
        // The line break inside the value carries a Location header along behind the status line.
        QTest::newRow("redirected elsewhere") << QByteArray("302 Found\r\nLocation: http://127.0.0.1:1/");
        QTest::newRow("connection refused") << QByteArray();
    }
    // Each row makes two reports at the same clock time. The second can only be sent if the failed
    // first one left the day unmarked, so the test covers both the missing mark and the retry.
    void failuresLeaveTheDayUnmarked()
    {
        QFETCH(QByteArray, status);
        Reporting r;
        QUrl endpoint = r.endpoint();
        if (status.isEmpty()) {
            // A port that was free a moment ago.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            // The probe closes its port when this block ends, before the report is made, so the
            // connection finds no listener.
            endpoint.setPort(probe.serverPort());
        } else {
            r.server.setStatusLine(status);
        }
        r.report(r.reporter(QStringLiteral("beta"), endpoint));
        QCOMPARE(r.lastDay(), std::optional<QString>());
        // The next launch tries again, and a good answer marks the day.
        r.server.setStatusLine("200 OK");
        // Without an explicit endpoint this goes to the loopback server, in the refused row too.
        r.report(r.reporter());
        QCOMPARE(r.lastDay(), std::optional(QStringLiteral("2025-03-07")));
    }

    // Clear-text http is accepted for the loopback address only, which is what allows the other
    // tests to post to their local server; https is accepted for a remote host.
    void endpoints_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("usable");
        QTest::newRow("none built in") << QString() << false;
        QTest::newRow("https") << QStringLiteral("https://usage.example/v1/heartbeat") << true;
        QTest::newRow("clear text to another host") << QStringLiteral("http://usage.example/v1/heartbeat") << false;
        QTest::newRow("clear text to this machine") << QStringLiteral("http://127.0.0.1:8080/v1/heartbeat") << true;
        QTest::newRow("a file") << QStringLiteral("file:///tmp/heartbeat") << false;
    }
    void endpoints()
    {
        QFETCH(QString, url);
        QFETCH(bool, usable);
        QCOMPARE(HeartbeatReporter::isUsableEndpoint(QUrl(url)), usable);
    }

    // The empty QUrl arrives as a set optional, so it is not replaced by the loopback endpoint.
    // Since nothing is sent, the day must stay unmarked as well.
    void unsetEndpointSendsNothing()
    {
        Reporting r;
        r.report(r.reporter(QStringLiteral("beta"), QUrl()));
        QVERIFY(r.server.requests().isEmpty());
        QCOMPARE(r.lastDay(), std::optional<QString>());
    }

    // One table serves two functions: an empty version or language means that the row does not
    // check that function. "24.04.1" is cut after its second part, "12" stays whole, and the C
    // locale, which names no language, gives "und".
    void readers_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("language");
        QTest::newRow("Debian") << QStringLiteral("12") << QStringLiteral("12") << QString();
        QTest::newRow("point release") << QStringLiteral("24.04.1") << QStringLiteral("24.04") << QString();
        QTest::newRow("German in Switzerland") << QStringLiteral("de_CH") << QString() << QStringLiteral("de");
        QTest::newRow("the C locale") << QStringLiteral("C") << QString() << QStringLiteral("und");
    }
    void readers()
    {
        QFETCH(QString, input);
        QFETCH(QString, version);
        QFETCH(QString, language);
        if (!version.isEmpty())
            QCOMPARE(HeartbeatReporter::majorMinor(input), version);
        if (!language.isEmpty())
            QCOMPARE(HeartbeatReporter::languageCode(input), language);
    }

    void recordRoundTrip()
    {
        // The eight strings are given by position and share one type, so the compiler will not
        // notice a changed member order.
        const Heartbeat h{QStringLiteral("ID"), QStringLiteral("linux"), QStringLiteral("12"), QStringLiteral("beta"),
                          QStringLiteral("1.4"), QStringLiteral("77"), QStringLiteral("x86_64"), QStringLiteral("en")};
        QCOMPARE(JSON::decode<Heartbeat>(JSON::encode(h)), h);
        // A missing member is refused; members beyond the eight are ignored.
        QVERIFY_THROWS_EXCEPTION(DecodingError, JSON::decode<Heartbeat>(QByteArrayLiteral(R"({"installId":"x"})")));
        QByteArray extra = JSON::encode(h);
        // Index 1 is just behind the opening brace. The trailing comma keeps the JSON valid
        // because other members follow.
        extra.insert(1, R"("extra":1,)");
        QCOMPARE(JSON::decode<Heartbeat>(extra), h);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The class is declared in a
// .cpp file, which is why its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestHeartbeatReporter)
#include "tst_heartbeatreporter.moc"
