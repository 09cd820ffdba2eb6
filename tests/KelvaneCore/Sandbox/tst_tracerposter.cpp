// The batch poster run by node on hand-made buffer files, against a loopback listener that
// keeps the raw requests.

#include "CapturingHTTPServer.h"
#include "RunProcess.h"
#include "Sandbox/CommandTracer.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Goes into the poster's environment and into the expected Authorization header alike, so the two
// cannot drift apart.
const QString kToken = QStringLiteral("AB12CD34-0000-4000-8000-123456789ABC");

} // namespace

// Qt Test calls initTestCase first, then runs a slot once for each row of its _data function. A
// test writes a buffer file with writeBuffer, hands its path to post, and judges the ended process
// and, where there is a listener, the requests it kept. m_poster must be in place before any of
// that.
class TestTracerPoster final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void batchBody_data();
    void batchBody();
    void requestTarget_data();
    void requestTarget();
    void quietFailures_data();
    void quietFailures();
    void timesOutAfterTwoSeconds();

private:
    QString writeBuffer(const QByteArray &bytes);
    [[nodiscard]] ProcessRun post(const QString &file, const Environment &env, int withinMs = 15000) const;

    QTemporaryDir m_dir;
    QString m_poster;
    // Counts up over the whole run, because m_dir outlives the single tests. Each buffer gets a
    // new name, so a check that a file is gone cannot meet an older one.
    int m_files = 0;
};

// Writes the poster's source once, as a script node can load. The QFile closes when the function
// returns, so the whole text is on disk before the first test starts node.
void TestTracerPoster::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_poster = m_dir.filePath(QStringLiteral("post-batch.js"));
    QFile file(m_poster);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(CommandTracer::batchPosterSource().toUtf8());
}

QString TestTracerPoster::writeBuffer(const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QStringLiteral("kel-trace.%1").arg(++m_files));
    QFile file(path);
    // A short write counts as a failure too, since a cut record would change the expected events.
    // qFail records the failure but does not leave the function, so the path is returned either
    // way.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        QTest::qFail(qPrintable(QStringLiteral("cannot write %1").arg(path)), __FILE__, __LINE__);
    return path;
}

// The script gets the buffer's path as its argument; address, token and session reach it through
// env.
ProcessRun TestTracerPoster::post(const QString &file, const Environment &env, int withinMs) const
{
    return runProcess(ProcessSpec(QStringLiteral("node"), {m_poster, file}, m_dir.path(), env, StdinMode::closed),
                      withinMs);
}

void TestTracerPoster::batchBody_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<std::optional<QString>>("sessionID");
    QTest::addColumn<QByteArray>("body");

    // The byte 1f parts the fields and 1e ends a record. Of the eight pieces six become events:
    // "three" has one field too few and the next piece is empty. Numbers are read as far as they
    // go, so "+7ms" gives 7, "12abc" gives 12, "abc" and an empty field give 0. A fifth field is
    // ignored, and the last record counts without its end mark. Literals are split before digits
    // and letters that would otherwise be read as part of the hex escape.
    const QByteArray records = "ls -la\x1f/w\x1f" "0\x1f" "12\x1e"
                               "false\x1f/w/sub\x1f" "1\x1f" "abc\x1e"
                               "x\x1f/w\x1f-3\x1f+7ms\x1e"
                               "three\x1f" "fields\x1f" "0\x1e"
                               "\x1e"
                               "extra\x1f/w\x1f" "2\x1f" "5\x1fignored\x1e"
                               "gr\xc3\xbc\xc3\x9f \"q\"\x1f/w\x1f" "12abc\x1f\x1e"
                               "unterminated\x1f/\x1f" "0\x1f" "4";
    // The comparison is byte for byte, so key order matters. The line with the umlaut is an
    // ordinary literal because a raw string would not turn the hex escapes into bytes.
    const QByteArray events = R"([{"line":"ls -la","cwd":"/w","exitCode":0,"durationMs":12},)"
                              R"({"line":"false","cwd":"/w/sub","exitCode":1,"durationMs":0},)"
                              R"({"line":"x","cwd":"/w","exitCode":-3,"durationMs":7},)"
                              R"({"line":"extra","cwd":"/w","exitCode":2,"durationMs":5},)"
                              "{\"line\":\"gr\xc3\xbc\xc3\x9f \\\"q\\\"\",\"cwd\":\"/w\",\"exitCode\":12,\"durationMs\":0},"
                              R"({"line":"unterminated","cwd":"/","exitCode":0,"durationMs":4}])";
    QTest::newRow("fields read as integers, short pieces skipped")
        << records << std::optional<QString>(QStringLiteral("SESSION-1"))
        << R"({"type":"command-batch","source":"tracer","sessionId":"SESSION-1","events":)" + events + "}";
    // An empty optional leaves the variable out of the environment, while the next row sets it to
    // an empty string. Both must end as a JSON null, not as "".
    QTest::newRow("session unset gives null")
        << QByteArray("true\x1f/\x1f" "0\x1f" "0\x1e") << std::optional<QString>()
        << QByteArray(R"({"type":"command-batch","source":"tracer","sessionId":null,"events":[{"line":"true","cwd":"/","exitCode":0,"durationMs":0}]})");
    QTest::newRow("empty session gives null")
        << QByteArray("true\x1f/\x1f" "0\x1f" "0\x1e") << std::optional<QString>(QString())
        << QByteArray(R"({"type":"command-batch","source":"tracer","sessionId":null,"events":[{"line":"true","cwd":"/","exitCode":0,"durationMs":0}]})");
}

void TestTracerPoster::batchBody()
{
    QFETCH(QByteArray, buffer);
    QFETCH(std::optional<QString>, sessionID);
    QFETCH(QByteArray, body);

    CapturingHTTPServer server;
    Environment env{
        {QStringLiteral("KELVANE_CMD_HOOK_URL"), QStringLiteral("http://127.0.0.1:%1/command-event").arg(server.port())},
        {QStringLiteral("KELVANE_HOOK_TOKEN"), kToken},
    };
    // Inserted just when the row has a value, which keeps "unset" and "empty" two different cases.
    if (sessionID)
        env.insert(QStringLiteral("KELVANE_SESSION_ID"), *sessionID);
    const QString file = writeBuffer(buffer);

    const ProcessRun run = post(file, env);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.stderrLines, QByteArrayList());
    // The poster consumes its buffer: after a delivered batch the file must be gone.
    QVERIFY(!QFile::exists(file));
    QCOMPARE(server.requests().size(), 1);
    const CapturingHTTPServer::Request &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/command-event"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(request.headers.value("authorization"), "Bearer " + kToken.toLatin1());
    // The length is in bytes. The word with the umlaut has four characters but six bytes, so a
    // poster that counted characters would announce too little.
    QCOMPARE(request.headers.value("content-length"), QByteArray::number(body.size()));
    QCOMPARE(request.body, body);
}

void TestTracerPoster::requestTarget_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("route path") << QStringLiteral("/command-event") << QByteArray("/command-event");
    // With nothing after the port the poster falls back to the route's own path; the next row
    // shows that a path which is given is kept.
    QTest::newRow("no path") << QString() << QByteArray("/command-event");
    QTest::newRow("another path") << QStringLiteral("/elsewhere") << QByteArray("/elsewhere");
}

void TestTracerPoster::requestTarget()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, target);
    CapturingHTTPServer server;
    const ProcessRun run = post(writeBuffer("true\x1f/\x1f" "0\x1f" "1\x1e"),
                                {{QStringLiteral("KELVANE_CMD_HOOK_URL"),
                                  QStringLiteral("http://127.0.0.1:%1").arg(server.port()) + path},
                                 {QStringLiteral("KELVANE_HOOK_TOKEN"), kToken}});
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, target);
}

// The rows fall into two groups. When the address or token is missing, or the address does not
// parse, the buffer stays where it is; once the settings are usable, the file is gone afterwards
// even if nothing could be delivered.
void TestTracerPoster::quietFailures_data()
{
    QTest::addColumn<Environment>("env");
    QTest::addColumn<std::optional<QByteArray>>("buffer"); // none: no such file
    QTest::addColumn<bool>("fileKept");

    // A port that nothing listens on any more.
    quint16 closedPort = 0;
    {
        // The system picks a free port here, and the probe's destructor gives it up at the end of
        // the block, before a row uses the number.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    const QString refused = QStringLiteral("http://127.0.0.1:%1/command-event").arg(closedPort);
    const std::optional<QByteArray> record = QByteArray("true\x1f/\x1f" "0\x1f" "1\x1e");
    const Environment token{{QStringLiteral("KELVANE_HOOK_TOKEN"), kToken}};

    QTest::newRow("no address") << token << record << true;
    QTest::newRow("no token") << Environment{{QStringLiteral("KELVANE_CMD_HOOK_URL"), refused}} << record << true;
    QTest::newRow("address does not parse")
        << Environment{{QStringLiteral("KELVANE_CMD_HOOK_URL"), QStringLiteral("not an address")},
                       {QStringLiteral("KELVANE_HOOK_TOKEN"), kToken}}
        << record << true;
    const Environment complete{{QStringLiteral("KELVANE_CMD_HOOK_URL"), refused},
                               {QStringLiteral("KELVANE_HOOK_TOKEN"), kToken}};
    QTest::newRow("no such file") << complete << std::optional<QByteArray>() << false;
    // One piece with three fields and one empty piece: neither makes an event, yet the file is
    // still removed.
    QTest::newRow("no complete record") << complete << std::optional<QByteArray>("a\x1f" "b\x1f" "0\x1e\x1e") << false;
    QTest::newRow("connection refused") << complete << record << false;
}

// Every failure ends the poster with status 0 and without a word.
void TestTracerPoster::quietFailures()
{
    QFETCH(Environment, env);
    QFETCH(std::optional<QByteArray>, buffer);
    QFETCH(bool, fileKept);

    // The fixed name cannot clash with writeBuffer, which ends its names in a number.
    const QString file = buffer ? writeBuffer(*buffer) : m_dir.filePath(QStringLiteral("kel-trace.missing"));
    const ProcessRun run = post(file, env);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.stdoutLines, QByteArrayList());
    QCOMPARE(run.stderrLines, QByteArrayList());
    QCOMPARE(QFile::exists(file), fileKept);
}

// The listener keeps the request but sends no answer, so the poster has to give up by itself and
// still end with status 0.
void TestTracerPoster::timesOutAfterTwoSeconds()
{
    CapturingHTTPServer silent(false);
    QElapsedTimer timer;
    timer.start();
    const ProcessRun run = post(writeBuffer("sleep 9\x1f/\x1f" "0\x1f" "9000\x1e"),
                                {{QStringLiteral("KELVANE_CMD_HOOK_URL"),
                                  QStringLiteral("http://127.0.0.1:%1/command-event").arg(silent.port())},
                                 {QStringLiteral("KELVANE_HOOK_TOKEN"), kToken}},
                                8000);
    // Covers node's start as well as the wait, so the bounds below are wide: 1900 ms shows that
    // the poster did wait, and 7000 ms stays clear of the 8000 ms at which the test's limit would
    // step in.
    const qint64 elapsed = timer.elapsed();
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QCOMPARE(silent.requests().size(), 1);
    // Without the poster's own limit the run would last until the test's (eight seconds).
    QVERIFY2(elapsed >= 1900 && elapsed < 7000, qPrintable(QString::number(elapsed)));
}

QTEST_GUILESS_MAIN(TestTracerPoster)
#include "tst_tracerposter.moc"
