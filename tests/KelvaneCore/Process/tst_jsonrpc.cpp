/*
 * Runs a JSONRPCConnection against a peer held in memory and checks the lines it writes, the
 * requests and notifications it delivers, and how waiting requests end. PeerHandle takes the place
 * of the child process: a test pushes lines into its sender, the connection reads them from
 * stdoutLines(), and what the connection writes collects in a list. settle() turns a result, a
 * failure or a timeout into one string, so that a single comparison covers them. Fixture joins
 * handle, connection and a recording handler; tests that need another handler build their own
 * connection. The last test repeats the exchange with a real shell.
 */
#include "Async/WithTimeout.h"
#include "Await.h"
#include "Process/BackendError.h"
#include "Process/JSONRPCConnection.h"
#include "Process/ProcessHost.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtTest/QtTest>

#include <stdexcept>

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

using RPCError = JSONRPCConnection::RPCError;

namespace {

// The peer's side of a connection: lines we push arrive on stdout, lines written are kept.
class PeerHandle final : public ProcessHandle
{
public:
    // The sender of the stdout channel stays with the test, the receiving end goes to the
    // connection. The stderr channel is finished at once, so a reader of it finds the end instead
    // of waiting.
    PeerHandle()
    {
        auto [out, outLines] = AsyncChannel<QByteArray>::create();
        auto [err, errLines] = AsyncChannel<QByteArray>::create();
        peer = out;
        m_out = std::move(outLines);
        m_err = std::move(errLines);
        err.finish();
    }

    // Public so that a test can also end the output with finish(), plainly or with an exception
    // that the reader then meets.
    AsyncChannel<QByteArray>::Sender peer;
    QByteArrayList written;
    // While set, writeLine throws and records nothing, so a failed write leaves no trace in
    // written.
    bool failWrites = false;

    void push(const QByteArrayList &lines)
    {
        for (const QByteArray &line : lines)
            peer.send(line);
    }

    LineStream &stdoutLines() override { return m_out; }
    LineStream &stderrLines() override { return m_err; }
    qint32 processID() const override { return 0; }
    void writeLine(QByteArrayView bytes) override
    {
        if (failWrites)
            throw BackendError::notRunning();
        // A view does not own its bytes, so a copy is kept for the comparison at the end of the
        // test.
        written << bytes.toByteArray();
    }
    void closeStdin() override {}
    void sendSignal(int) override {}
    // The latch lives in the coroutine's frame and nothing sets it, so this task does not
    // complete. The peer ends through its output here, not through an exit status.
    QCoro::Task<qint32> wait() override
    {
        const AsyncLatch<qint32> never;
        co_return co_await never.wait();
    }

private:
    LineStream m_out;
    LineStream m_err;
};

// The error must not be null, which settle() ensures by testing it first. The specific types come
// before std::exception so that their own description is used; an exception of an unrelated type
// passes through to the caller.
QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RPCError &e) {
        return e.description();
    } catch (const BackendError &e) {
        return e.description();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// The outcome of a request as text: the result's JSON, or the error's description.
QString settle(QCoro::Task<JSONValue> task, int ms = 2000)
{
    // A timeout is reported as text and not as a test failure, so the comparison in the test shows
    // "pending" beside the expected outcome.
    auto outcome = awaitWithin(std::move(task), ms);
    if (!outcome.finished)
        return QStringLiteral("pending");
    // The prefix keeps failures apart from results. A string result keeps its JSON quotes: the
    // answer "first" reads "\"first\"", so it cannot be mistaken for an error text.
    return outcome.error ? QStringLiteral("error ") + describe(outcome.error) : outcome.value->canonicalString();
}

// Runs until the notification stream ends, so a caller has to end it through endNotifications(),
// close() or the end of the peer's output. The connection is taken by value: the coroutine frame
// then keeps it alive while it is suspended. An entry is the method, a space and the params, such
// as "note {"k":"v"}".
QCoro::Task<QStringList> collectNotifications(std::shared_ptr<JSONRPCConnection> connection)
{
    QStringList log;
    while (true) {
        const auto notification = co_await connection->notifications().next();
        if (!notification)
            break;
        log << notification->method + u' ' + notification->params.canonicalString();
    }
    co_return log;
}

// The recording handler captures this, so a Fixture must stay where it was built for as long as
// its connection may deliver a request.
struct Fixture
{
    std::shared_ptr<PeerHandle> handle = std::make_shared<PeerHandle>();
    std::shared_ptr<JSONRPCConnection> connection;
    QStringList requests; // what the handler saw

    explicit Fixture(bool versionHeader = false, bool withHandler = true)
    {
        connection = JSONRPCConnection::create(handle, versionHeader);
        if (!withHandler) {
            // An empty handler still starts the reader: responses and notifications are handled,
            // requests are dropped.
            connection->start({});
            return;
        }
        // Records the request and sends no reply, so written holds just the lines the test caused
        // itself.
        connection->start([this](JSONRPCConnection::InboundRequest request) -> QCoro::Task<void> {
            requests << request.id.canonicalString() + u' ' + request.method + u' ' + request.params.canonicalString();
            co_return;
        });
    }
};

} // namespace

class TestJSONRPC final : public QObject
{
    Q_OBJECT

private slots:
    void responses_data();
    void responses();
    void outgoingLines_data();
    void outgoingLines();
    void idsAreNeverReused();
    void requestAfterClose();
    void inboundMessages();
    void requestsWithoutHandlerAreDropped();
    void handlersRunInTheirOwnTasks();
    void startTwiceReplacesTheHandler();
    void observerSeesNotificationsBeforeLaterRequests();
    void endOfOutput();
    void outputFailure();
    void endNotificationsKeepsTheConnection();
    void closeFailsWaitingRequests();
    void realChild();
};

void TestJSONRPC::responses_data()
{
    // Ids count up from 1, so the number of requests is also the id of the watched one: with 3
    // requests the answer has to carry id 3.
    QTest::addColumn<int>("requests"); // the last one is watched
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("empty object result") << 3 << QByteArrayList{R"({"id":3,"result":{}})"} << QStringLiteral("{}");
    QTest::newRow("no result is null") << 3 << QByteArrayList{R"({"id":3})"} << QStringLiteral("null");
    // Ids are matched by their numeric value, not by their spelling.
    QTest::newRow("id 3.0 matches 3") << 3 << QByteArrayList{R"({"id":3.0,"result":1})"} << QStringLiteral("1");
    QTest::newRow("white space around the line") << 1 << QByteArrayList{"  {\"id\":1,\"result\":[true]} \t"}
                                                 << QStringLiteral("[true]");
    // A message counts as a request or notification only if its method is a string. With the
    // number 3 there, the id decides, and the line answers request 5.
    QTest::newRow("method that is not a string: a response")
        << 5 << QByteArrayList{R"({"id":5,"method":3,"result":true})"} << QStringLiteral("true");
    QTest::newRow("server error") << 4 << QByteArrayList{R"({"id":4,"error":{"code":-32601,"message":"Method not found"}})"}
                                  << QStringLiteral("error server(code: -32601, message: \"Method not found\")");
    // The mere presence of an error member fails the request, even when it is null. A code that is
    // not a whole number becomes -1 and a message that is not a string becomes "RPC error"; the
    // next three rows take the same defaults.
    QTest::newRow("error null") << 4 << QByteArrayList{R"({"id":4,"error":null})"}
                                << QStringLiteral("error server(code: -1, message: \"RPC error\")");
    QTest::newRow("error true") << 4 << QByteArrayList{R"({"id":4,"error":true})"}
                                << QStringLiteral("error server(code: -1, message: \"RPC error\")");
    QTest::newRow("fractional code, number message") << 4 << QByteArrayList{R"({"id":4,"error":{"code":1.5,"message":7}})"}
                                                     << QStringLiteral("error server(code: -1, message: \"RPC error\")");
    QTest::newRow("error wins over result") << 4 << QByteArrayList{R"({"id":4,"result":1,"error":{}})"}
                                            << QStringLiteral("error server(code: -1, message: \"RPC error\")");
    // The first answer removes the request from those waiting, so the second finds nobody with id
    // 1.
    QTest::newRow("duplicate response ignored")
        << 1 << QByteArrayList{R"({"id":1,"result":"first"})", R"({"id":1,"result":"second"})"}
        << QStringLiteral("\"first\"");
    // Lines that must not match; the proper answer after them still finds the request.
    const QByteArray late = R"({"id":3,"result":"late"})";
    QTest::newRow("string id") << 3 << QByteArrayList{R"({"id":"3","result":1})", late} << QStringLiteral("\"late\"");
    QTest::newRow("fractional id") << 3 << QByteArrayList{R"({"id":3.5,"result":1})", late} << QStringLiteral("\"late\"");
    // 1e30 is a whole number but fits no 64-bit integer, so it has to be refused before a
    // conversion.
    QTest::newRow("id out of range") << 3 << QByteArrayList{R"({"id":1e30,"result":1})", late}
                                     << QStringLiteral("\"late\"");
    // Nothing here may stop the reader: an empty line, text, an array, an object without id, a
    // cut-off object that does name id 3, and bytes that are not UTF-8.
    QTest::newRow("garbage") << 3
                             << QByteArrayList{"", "not json", "[1,2]", R"({"result":1})", "{\"id\":3,", "\xff\xfe", late}
                             << QStringLiteral("\"late\"");
    QTest::newRow("unknown id") << 3 << QByteArrayList{R"({"id":99,"result":1})", late} << QStringLiteral("\"late\"");
}

void TestJSONRPC::responses()
{
    QFETCH(int, requests);
    QFETCH(QByteArrayList, lines);
    QFETCH(QString, outcome);

    Fixture f;
    // A request is sent when request() is called, not when its task is awaited, so the loop gives
    // out the ids 1 to requests. The vector keeps the earlier tasks alive while the last one is
    // awaited.
    std::vector<QCoro::Task<JSONValue>> tasks;
    for (int i = 0; i < requests; ++i)
        tasks.push_back(f.connection->request(QStringLiteral("m")));
    f.handle->push(lines);
    QCOMPARE(settle(std::move(tasks.back())), outcome);
    // None of the lines may be taken for an inbound request, not even the one that has a method
    // member.
    QVERIFY(f.requests.isEmpty());
}

void TestJSONRPC::outgoingLines_data()
{
    // Expected lines have their keys in sorted order, which is why "jsonrpc" stands between "id"
    // and "method", and "error" comes before "id". The slash in "a/b" is not escaped.
    QTest::addColumn<bool>("versionHeader");
    QTest::addColumn<QByteArrayList>("written");
    QTest::newRow("without the version member")
        << false
        << QByteArrayList{R"({"id":1,"method":"initialize","params":{}})", R"({"id":2,"method":"shutdown"})",
                          R"({"method":"initialized","params":{"a/b":1.5}})", R"({"method":"exit"})",
                          R"({"id":"7","result":{"ok":true}})", R"({"id":0,"result":null})",
                          R"({"error":{"code":-32000,"message":"Nope"},"id":9})"};
    QTest::newRow("with the version member")
        << true
        << QByteArrayList{R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})",
                          R"({"id":2,"jsonrpc":"2.0","method":"shutdown"})",
                          R"({"jsonrpc":"2.0","method":"initialized","params":{"a/b":1.5}})",
                          R"({"jsonrpc":"2.0","method":"exit"})", R"({"id":"7","jsonrpc":"2.0","result":{"ok":true}})",
                          R"({"id":0,"jsonrpc":"2.0","result":null})",
                          R"({"error":{"code":-32000,"message":"Nope"},"id":9,"jsonrpc":"2.0"})"};
}

void TestJSONRPC::outgoingLines()
{
    QFETCH(bool, versionHeader);
    QFETCH(QByteArrayList, written);

    Fixture f(versionHeader);
    // An empty object is written as "params":{}, while the next call passes no params and the
    // member is left out.
    auto first = f.connection->request(QStringLiteral("initialize"), JSONValue(JSONValue::Object{}));
    auto second = f.connection->request(QStringLiteral("shutdown"));
    f.connection->notify(QStringLiteral("initialized"), JSONValue::object({{"a/b", 1.5}}));
    f.connection->notify(QStringLiteral("exit"));
    // A reply repeats the id with its type: the string "7" stays a string. The null result below
    // is still written, since the line would otherwise hold neither result nor error.
    f.connection->reply(JSONValue("7"), JSONValue::object({{"ok", true}}));
    f.connection->reply(JSONValue(0), JSONValue());
    f.connection->replyError(JSONValue(9), -32000, QStringLiteral("Nope"));
    QCOMPARE(f.handle->written, written);
}

// A request whose line could not be written still used its id.
void TestJSONRPC::idsAreNeverReused()
{
    Fixture f;
    f.handle->failWrites = true;
    QCOMPARE(settle(f.connection->request(QStringLiteral("a"))), QStringLiteral("error notRunning"));
    f.handle->failWrites = false;
    auto second = f.connection->request(QStringLiteral("b"));
    // The failed request took id 1 although no line left, so the first line on record has id 2.
    QCOMPARE(f.handle->written, QByteArrayList{R"({"id":2,"method":"b"})"});
    // The answer to id 1 must not reach the second request; it has no waiting request and is
    // skipped.
    f.handle->push({R"({"id":1,"result":"stale"})", R"({"id":2,"result":"b"})"});
    QCOMPARE(settle(std::move(second)), QStringLiteral("\"b\""));
    try {
        // notify() returns no task that could carry the failure, so the exception comes straight
        // out of the call.
        f.handle->failWrites = true;
        f.connection->notify(QStringLiteral("n"));
        QFAIL("notify succeeded");
    } catch (const BackendError &error) {
        QCOMPARE(error, BackendError::notRunning());
    }
}

void TestJSONRPC::requestAfterClose()
{
    Fixture f;
    f.connection->close();
    QCOMPARE(settle(f.connection->request(QStringLiteral("a"))), QStringLiteral("error connectionClosed"));
    QVERIFY(f.handle->written.isEmpty());
}

void TestJSONRPC::inboundMessages()
{
    Fixture f;
    auto notifications = collectNotifications(f.connection);
    // An id that is missing or null makes a notification; a number or string, 0 included, makes a
    // request. Lines without a string method give neither, and "last" shows that the reader got
    // past them.
    f.handle->push({
        R"({"method":"initialize"})",
        R"({"id":null,"method":"initialize","params":[1]})",
        R"({"id":9,"method":"initialize"})",
        R"({"id":"7","method":"initialize","params":"p"})",
        R"({"id":0,"method":"session/request_permission","params":{"x":1}})",
        "",
        "plain text",
        "[1,2]",
        R"({"id":"3"})",
        R"({"params":{}})",
        R"({"jsonrpc":"2.0","method":"last"})",
    });
    // Missing params reach the handler as an empty object, and params that are no object, such as
    // "p", are passed on unchanged.
    QTRY_COMPARE(f.requests, (QStringList{R"(9 initialize {})", R"("7" initialize "p")",
                                          R"(0 session/request_permission {"x":1})"}));
    // Ends the stream so that the collector can return; what is already buffered is still
    // delivered first.
    f.connection->endNotifications();
    const auto log = awaitWithin(std::move(notifications), 2000);
    QCOMPARE(*log.value, (QStringList{"initialize {}", "initialize [1]", "last {}"}));
}

void TestJSONRPC::requestsWithoutHandlerAreDropped()
{
    Fixture f(false, false);
    auto notifications = collectNotifications(f.connection);
    // The notification behind the request proves that the reader went on after dropping it.
    f.handle->push({R"({"id":1,"method":"question"})", R"({"method":"after"})"});
    f.handle->peer.finish();
    QCOMPARE(*awaitWithin(std::move(notifications), 2000).value, QStringList{"after {}"});
    // Leaves time for a reply that should not come; checking at once could miss it.
    QTest::qWait(20);
    QVERIFY(f.handle->written.isEmpty());
}

// A slow handler holds up neither the reader nor the other handlers.
void TestJSONRPC::handlersRunInTheirOwnTasks()
{
    auto handle = std::make_shared<PeerHandle>();
    auto connection = JSONRPCConnection::create(handle, false);
    // The connection holds its handler, so a shared pointer captured in it would keep the
    // connection alive through itself.
    std::weak_ptr<JSONRPCConnection> weak = connection;
    connection->start([weak](JSONRPCConnection::InboundRequest request) -> QCoro::Task<void> {
        if (request.method == QStringLiteral("slow"))
            co_await sleepFor(150ms);
        if (const auto c = weak.lock())
            c->reply(request.id, JSONValue(request.method));
    });
    auto notifications = collectNotifications(connection);
    handle->push({R"({"id":1,"method":"slow"})", R"({"id":2,"method":"fast"})", R"({"method":"read"})"});
    // The slow request was read first, yet the fast one is answered first. Its reply would come
    // second if handlers ran one after the other.
    QTRY_COMPARE(handle->written.size(), 1);
    QCOMPARE(handle->written, QByteArrayList{R"({"id":2,"result":"fast"})"});
    connection->endNotifications();
    QCOMPARE(*awaitWithin(std::move(notifications), 100).value, QStringList{"read {}"});
    QTRY_COMPARE(handle->written, (QByteArrayList{R"({"id":2,"result":"fast"})", R"({"id":1,"result":"slow"})"}));
}

// A request read in the same batch as a notification before it finds the notification seen,
// although the notification stream's consumer has not run yet.
void TestJSONRPC::observerSeesNotificationsBeforeLaterRequests()
{
    auto handle = std::make_shared<PeerHandle>();
    auto connection = JSONRPCConnection::create(handle, false);
    QStringList log;
    // Set before start(), so that no notification can be read without it.
    connection->setNotificationObserver([&log](const JSONRPCConnection::Notification &n) { log << QStringLiteral("saw ") + n.method; });
    connection->start([&log](JSONRPCConnection::InboundRequest r) -> QCoro::Task<void> {
        log << QStringLiteral("request ") + r.method;
        co_return;
    });
    handle->push({R"({"method":"item/started","params":{}})", R"({"id":0,"method":"approve"})", R"({"method":"later"})"});
    QTRY_COMPARE(log.size(), 3);
    // "later" stands behind the request in the input but is seen before the handler runs: handler
    // tasks begin after the batch has been read.
    QCOMPARE(log, (QStringList{"saw item/started", "saw later", "request approve"}));
    // Observing does not consume: the stream still holds both notifications for a collector that
    // starts only now.
    auto notifications = collectNotifications(connection);
    connection->endNotifications();
    QCOMPARE(*awaitWithin(std::move(notifications), 100).value, (QStringList{"item/started {}", "later {}"}));
}

void TestJSONRPC::startTwiceReplacesTheHandler()
{
    auto handle = std::make_shared<PeerHandle>();
    auto connection = JSONRPCConnection::create(handle, false);
    QStringList log;
    connection->start([&log](JSONRPCConnection::InboundRequest) -> QCoro::Task<void> {
        log << QStringLiteral("first");
        co_return;
    });
    connection->start([&log](JSONRPCConnection::InboundRequest r) -> QCoro::Task<void> {
        log << QStringLiteral("second ") + r.method;
        co_return;
    });
    handle->push({R"({"id":1,"method":"a"})", R"({"id":2,"method":"b"})"});
    QTRY_COMPARE(log, (QStringList{"second a", "second b"}));
    // A second delivery, by a first handler or reader still at work, would show up in this time.
    QTest::qWait(20);
    QCOMPARE(log, (QStringList{"second a", "second b"}));
}

// The peer's output ends: waiting requests fail, buffered notifications are still delivered,
// and the connection stays closed.
void TestJSONRPC::endOfOutput()
{
    Fixture f;
    auto a = f.connection->request(QStringLiteral("a"));
    auto b = f.connection->request(QStringLiteral("b"));
    f.handle->push({R"({"method":"note","params":{"k":"v"}})"});
    f.handle->peer.finish();
    QCOMPARE(settle(std::move(a)), QStringLiteral("error connectionClosed"));
    QCOMPARE(settle(std::move(b)), QStringLiteral("error connectionClosed"));
    // The collector starts after the output has ended, so "note" can only come from the buffer.
    const auto log = awaitWithin(collectNotifications(f.connection), 2000);
    QVERIFY(log.finished);
    QCOMPARE(*log.value, QStringList{R"(note {"k":"v"})"});
    // Drops the lines of a and b, so that the check below speaks for request c alone.
    f.handle->written.clear();
    QCOMPARE(settle(f.connection->request(QStringLiteral("c"))), QStringLiteral("error connectionClosed"));
    QVERIFY(f.handle->written.isEmpty());
    f.connection->close(); // a second termination changes nothing
    f.connection->endNotifications();
}

void TestJSONRPC::outputFailure()
{
    Fixture f;
    auto a = f.connection->request(QStringLiteral("a"));
    // The request that was waiting gets the stream's own error; requests made afterwards get the
    // plain connectionClosed.
    f.handle->peer.finish(std::make_exception_ptr(std::runtime_error("pipe broke")));
    QCOMPARE(settle(std::move(a)), QStringLiteral("error pipe broke"));
    QCOMPARE(settle(f.connection->request(QStringLiteral("b"))), QStringLiteral("error connectionClosed"));
}

void TestJSONRPC::endNotificationsKeepsTheConnection()
{
    Fixture f;
    f.connection->endNotifications();
    f.connection->endNotifications();
    const auto log = awaitWithin(collectNotifications(f.connection), 1000);
    QVERIFY(log.finished && log.value->isEmpty());
    auto a = f.connection->request(QStringLiteral("a"));
    // A notification that nobody can receive any more must not keep the reader from the response
    // behind it.
    f.handle->push({R"({"method":"dropped"})", R"({"id":1,"result":2})"});
    QCOMPARE(settle(std::move(a)), QStringLiteral("2"));
}

void TestJSONRPC::closeFailsWaitingRequests()
{
    Fixture f;
    auto notifications = collectNotifications(f.connection);
    auto a = f.connection->request(QStringLiteral("a"));
    f.connection->close();
    QCOMPARE(settle(std::move(a)), QStringLiteral("error connectionClosed"));
    QVERIFY(awaitWithin(std::move(notifications), 1000).finished);
    f.handle->push({R"({"id":1,"result":1})", R"({"id":5,"method":"x"})"});
    // A reader that still ran would hand request 5 to the handler within this time.
    QTest::qWait(20);
    QVERIFY(f.requests.isEmpty()); // the reader stopped
}

// The same over a real child: a shell that announces itself and answers ping with pong.
void TestJSONRPC::realChild()
{
    TestEnvironment env;
    env.setVariable("SHELL", QByteArray("/bin/false")); // no login PATH to learn
    // sed swaps the method member for a result and leaves the rest, so the id comes back:
    // {"id":1,"jsonrpc":"2.0","method":"ping",...} turns into
    // {"id":1,"jsonrpc":"2.0","result":"pong",...}. A new sed runs for each line and flushes when
    // it exits; a single one could hold the answer back in its buffer.
    const QString script = QStringLiteral(
        "printf '%s\\n' '{\"method\":\"hello\",\"params\":{\"n\":1}}'\n"
        "while IFS= read -r line; do\n"
        "  printf '%s\\n' \"$line\" | sed 's/\"method\":\"ping\"/\"result\":\"pong\"/'\n"
        "done\n");
    ProcessHost host;
    const auto launched = awaitWithin(
        host.launch(ProcessSpec(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, QDir::tempPath(), {},
                                StdinMode::pipe)),
        10000);
    QVERIFY(launched.finished && !launched.error);
    std::shared_ptr<ProcessHandle> child = *launched.value;
    auto connection = JSONRPCConnection::create(child, true);
    auto notifications = collectNotifications(connection);
    connection->start({});
    QCOMPARE(settle(connection->request(QStringLiteral("ping"), JSONValue::object({{"seq", 1}})), 5000),
             QStringLiteral("\"pong\""));
    // The end of input makes read fail, which ends the loop and lets the shell exit with 0.
    // Without it the wait below would run into its limit.
    child->closeStdin();
    QCOMPARE(*awaitWithin(child->wait(), 5000).value, 0);
    // No endNotifications() is needed: the child's output has ended, and that ends the stream.
    QCOMPARE(*awaitWithin(std::move(notifications), 5000).value, QStringList{R"(hello {"n":1})"});
    QCOMPARE(settle(connection->request(QStringLiteral("ping"))), QStringLiteral("error connectionClosed"));
}

QTEST_GUILESS_MAIN(TestJSONRPC)
#include "tst_jsonrpc.moc"
