/*
 * Drives MCPApprovalServer::handle() directly with hand-built HTTP requests, so no socket is
 * opened, and checks the HTTP answer together with what the registered handlers received. Each
 * test creates its own server, registers handlers under a bearer token, posts a JSON body and
 * waits for the returned coroutine with QCoro::waitFor. Table-driven tests take their rows from
 * the slot of the same name ending in _data. Recording handlers append to lists local to the test,
 * so those lists must stay alive while requests are running. JSON answers are compared as exact
 * text, which makes member order and escaping part of what is tested.
 */
#include "ApprovalServerFakes.h"
#include "Approvals/MCPApprovalServer.h"
#include "Async/AsyncChannel.h"

#include <QtTest/QtTest>

#include <QCoro/QCoroTask>

#include <memory>

using namespace kelvane;

using Server = MCPApprovalServer;
using test::PendingApprovals;
using test::readyReply;
using CommandReports = QList<Server::CommandReportCall>;

// These types serve as columns in the data tables below, and QTest::addColumn and QFETCH move
// their values through Qt's metatype system.
Q_DECLARE_METATYPE(Server::CommandReportCall)
Q_DECLARE_METATYPE(Server::GitReportCall)
Q_DECLARE_METATYPE(ConflictResolution)

namespace {

// The upper-case letters matter: the "token in other case" row lower-cases this value and needs a
// different string as the result.
const QString kToken = QStringLiteral("4C0B2C5E-93C3-4E0B-9A26-1D2F3E4A5B6C");

// Builds a POST request with the shared token unless the caller overrides it. Passing std::nullopt
// leaves the authorization header out altogether, which is a different case from sending "Bearer "
// with nothing after it.
HTTPRequest post(const QByteArray &body, const QString &path = QStringLiteral("/mcp"),
                 const std::optional<QString> &authorization = QStringLiteral("Bearer ") + kToken)
{
    HTTPRequest request;
    request.method = QStringLiteral("POST");
    request.path = path;
    // The header name is inserted in lower case, the form in which these tests hand headers to the
    // server.
    if (authorization)
        request.headers.insert(QStringLiteral("authorization"), *authorization);
    request.body = body;
    return request;
}


// Allows every call with its input and records it.
Server::ApprovalHandler allowingHandler(QList<Server::ApprovalCall> *calls)
{
    // The lambda copies only the pointer, so the list it points to must outlive every call made
    // through the handler. Echoing the input back lets a test read from the answer what the server
    // parsed.
    return [calls](Server::ApprovalCall call) {
        calls->append(call);
        return readyReply(Server::Reply::allow(call.input));
    };
}

// Builds the request by joining text, with nothing escaped. The id is raw JSON, so a string id
// must bring its own quotes: R"("d-1")" gives "id":"d-1", while the default gives the number 1.
// Empty params leave the member out rather than sending an empty object.
QByteArray rpc(const QByteArray &method, const QByteArray &params = {}, const QByteArray &id = "1")
{
    QByteArray body = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + method + "\"";
    if (!params.isEmpty())
        body += ",\"params\":" + params;
    return body + '}';
}

// The arguments are raw JSON too, so a caller can send wrongly typed members. With name approve
// and arguments {} the params become {"name":"approve","arguments":{}}.
QByteArray toolCall(const QByteArray &name, const QByteArray &arguments)
{
    return rpc("tools/call", "{\"name\":\"" + name + "\",\"arguments\":" + arguments + '}');
}

// The text of a tool result, checking the envelope on the way.
QString toolText(const HTTPResponse &response)
{
    // Problems come back as marker text instead of through QVERIFY, because the QTest macros
    // return from the enclosing function without a value and this one must return a QString. The
    // caller's QCOMPARE then fails and shows the unexpected body.
    const JSONValue body = JSONValue::parse(response.body);
    const auto result = body["result"];
    // A JSON-RPC error also arrives with status 200, so the status alone does not prove success.
    // The result member must exist and its isError must be exactly false.
    if (response.status != 200 || !result || (*result)["isError"] != JSONValue(false))
        return QStringLiteral("<not a tool result: %1>").arg(QString::fromUtf8(response.body));
    const auto content = (*result)["content"];
    // Demanding exactly one content item is also what makes the at(0) access below valid.
    if (!content || !content->arrayValue() || content->arrayValue()->size() != 1)
        return QStringLiteral("<bad content>");
    return (*content->at(0))["text"]->stringValue().value_or(QString());
}

} // namespace

// Qt Test finds the tests through these private slots and runs them in declaration order. A slot
// ending in _data is not a test itself: it fills the table for the slot of the same name, which
// then runs once per row.
class TestMCPServerHandling final : public QObject
{
    Q_OBJECT

private slots:
    void bearerToken_data();
    void bearerToken();
    void nonPostIsRefusedBeforeTheToken_data();
    void nonPostIsRefusedBeforeTheToken();
    void routesNeedTheirOwnTable();
    void callsReachTheirRunsHandler();
    void envelope_data();
    void envelope();
    void toolsListShowsHostExecOnlyWithAHandler();
    void approveArguments_data();
    void approveArguments();
    void replyWireTexts_data();
    void replyWireTexts();
    void conflictCheck_data();
    void conflictCheck();
    void hostExec();
    void unregisteredWhileWaitingStillAnswers();
    void parallelCallsOfOneToken();
    void commandReports_data();
    void commandReports();
    void gitAndGhReports_data();
    void gitAndGhReports();
    void reportBodyThatIsNotJSONCallsNothing();
    void mcpConfigJSON();
};

// The scheme word, the single space and the token must all match exactly, so one row gives 200 and
// the others change one thing each.
void TestMCPServerHandling::bearerToken_data()
{
    QTest::addColumn<std::optional<QString>>("authorization");
    QTest::addColumn<int>("status");
    QTest::newRow("exact") << std::optional(QStringLiteral("Bearer ") + kToken) << 200;
    QTest::newRow("missing") << std::optional<QString>() << 401;
    QTest::newRow("lower-case bearer") << std::optional(QStringLiteral("bearer ") + kToken) << 401;
    QTest::newRow("two spaces") << std::optional(QStringLiteral("Bearer  ") + kToken) << 401;
    QTest::newRow("nothing after Bearer") << std::optional(QStringLiteral("Bearer ")) << 401;
    QTest::newRow("token alone") << std::optional(kToken) << 401;
    QTest::newRow("token in other case") << std::optional(QStringLiteral("Bearer ") + kToken.toLower()) << 401;
    // This token does exist on the server in the test, but only for git reports. The row therefore
    // shows that being known to another table is not enough for /mcp.
    QTest::newRow("another run's token") << std::optional(QStringLiteral("Bearer OTHER-RUN")) << 401;
}

// Uses ping as the probe because it needs no arguments and calls no handler, which leaves the
// token check as the only thing that can change the status.
void TestMCPServerHandling::bearerToken()
{
    QFETCH(std::optional<QString>, authorization);
    QFETCH(int, status);
    Server server;
    QList<Server::ApprovalCall> calls;
    server.registerApproval(kToken, allowingHandler(&calls));
    server.registerGitReport(QStringLiteral("OTHER-RUN"), [](const Server::GitReportCall &) {});

    const HTTPResponse response = QCoro::waitFor(server.handle(post(rpc("ping"), QStringLiteral("/mcp"), authorization)));
    QCOMPARE(response.status, status);
    // The refusal is compared in full, down to its byte count, while the accepted row checks just
    // the status, since envelope() covers the body of a ping.
    if (status == 401) {
        QCOMPARE(response.statusText, QStringLiteral("Unauthorized"));
        QCOMPARE(response.contentType, std::optional(QStringLiteral("application/json")));
        QCOMPARE(response.body, QByteArray(R"({"error":"invalid bearer token"})"));
        QCOMPARE(response.body.size(), 32);
    }
}

// Methods are compared with case, so "post" is refused just like GET. The paths cover a report
// route and the MCP endpoint, as the method check comes before routing.
void TestMCPServerHandling::nonPostIsRefusedBeforeTheToken_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::newRow("GET /mcp (event stream)") << "GET" << "/mcp";
    QTest::newRow("GET /git-event") << "GET" << "/git-event";
    QTest::newRow("lower-case post") << "post" << "/mcp";
    QTest::newRow("DELETE /") << "DELETE" << "/";
}

void TestMCPServerHandling::nonPostIsRefusedBeforeTheToken()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    Server server; // nothing registered: a token check would give 401
    // The helper sets POST, so the method is overwritten afterwards. The body is a valid ping,
    // leaving the method as the reason for the refusal.
    HTTPRequest request = post(rpc("ping"), path, std::nullopt);
    request.method = method;
    const HTTPResponse response = QCoro::waitFor(server.handle(request));
    // Comparing the whole response also pins down that a 405 has no content type and an empty
    // body.
    QCOMPARE(response, (HTTPResponse{405, QStringLiteral("Method Not Allowed"), std::nullopt, {}}));
}

// Each route looks in its own table: a token known only for git reports is a stranger
// everywhere else, and a conflict or host-exec handler alone does not open the MCP endpoint.
void TestMCPServerHandling::routesNeedTheirOwnTable()
{
    // One token is registered only for git reports and the other only for conflict checks, so each
    // later status shows which table a path consults.
    Server server;
    int gitReports = 0;
    server.registerGitReport(QStringLiteral("git-only"), [&](const Server::GitReportCall &) { ++gitReports; });
    server.registerConflict(QStringLiteral("tools-only"), [](Server::ConflictCall) -> QCoro::Task<Server::ConflictReply> {
        co_return Server::ConflictReply{ConflictResolution::proceed};
    });

    // The body {} is valid JSON without members, so on a report route it still counts as one
    // report with default values. That is why the accepted request raises gitReports to 1.
    const auto status = [&](const QString &token, const QString &path) {
        return QCoro::waitFor(server.handle(post("{}", path, QStringLiteral("Bearer ") + token))).status;
    };
    QCOMPARE(status(QStringLiteral("git-only"), QStringLiteral("/git-event")), 202);
    QCOMPARE(gitReports, 1);
    QCOMPARE(status(QStringLiteral("git-only"), QStringLiteral("/gh-event")), 401);
    QCOMPARE(status(QStringLiteral("git-only"), QStringLiteral("/command-event")), 401);
    QCOMPARE(status(QStringLiteral("git-only"), QStringLiteral("/mcp")), 401);
    QCOMPARE(status(QStringLiteral("tools-only"), QStringLiteral("/mcp")), 401);
    // Report paths match exactly; anything else is the MCP endpoint.
    QCOMPARE(status(QStringLiteral("git-only"), QStringLiteral("/git-event/")), 401);
    // The query string is not cut off before the comparison. "/git-event?x=1" therefore falls
    // through to the MCP endpoint, where this token has no approval handler.
    QCOMPARE(status(QStringLiteral("git-only"), QStringLiteral("/git-event?x=1")), 401);
    // The count is still 1 after the refused requests, so a 401 also means that the report handler
    // was not run.
    QCOMPARE(gitReports, 1);

    // Unregistering takes the token out of the git table as well, and the request that gave 202
    // above now gives 401.
    server.unregister(QStringLiteral("git-only"));
    QCOMPARE(status(QStringLiteral("git-only"), QStringLiteral("/git-event")), 401);
}

void TestMCPServerHandling::callsReachTheirRunsHandler()
{
    // Each handler denies with its own name as the message, so the answer identifies which handler
    // produced it, while the shared log shows which tool name it was given.
    Server server;
    QStringList log;
    for (const QString &run : {QStringLiteral("run-a"), QStringLiteral("run-b")}) {
        // The run name is captured by value because the loop variable is gone by the time the
        // handler is called. The log is captured by reference and outlives the requests.
        server.registerApproval(run, [&log, run](Server::ApprovalCall call) {
            log << run + QLatin1Char(':') + call.toolName;
            return readyReply(Server::Reply::deny(run));
        });
    }
    // A later registration replaces the earlier one of the same token.
    server.registerApproval(QStringLiteral("run-b"), [&log](Server::ApprovalCall call) {
        log << QStringLiteral("run-b2:") + call.toolName;
        return readyReply(Server::Reply::deny(QStringLiteral("run-b2")));
    });
    // Posts to "/" rather than "/mcp" to show that a path which is not a report route also reaches
    // the MCP endpoint.
    const auto ask = [&](const QString &token, const QByteArray &tool) {
        return toolText(QCoro::waitFor(server.handle(
            post(toolCall("approve", "{\"tool_name\":\"" + tool + "\",\"input\":{}}"), QStringLiteral("/"), QStringLiteral("Bearer ") + token))));
    };
    QCOMPARE(ask(QStringLiteral("run-a"), "Bash"), QStringLiteral(R"({"behavior":"deny","message":"run-a"})"));
    QCOMPARE(ask(QStringLiteral("run-b"), "Edit"), QStringLiteral(R"({"behavior":"deny","message":"run-b2"})"));
    // The log has exactly two entries, so the replaced run-b handler was not called in addition to
    // its successor.
    QCOMPARE(log, (QStringList{"run-a:Bash", "run-b2:Edit"}));
}

// Rows give the raw request body, the HTTP status and the exact answer. The dividing rule is the
// id member: with an id the answer is 200 with a JSON-RPC result or error, without one it is 202
// with an empty body. Text that fails to parse is the exception, giving 200 and an error whose id
// is null.
void TestMCPServerHandling::envelope_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
    QTest::newRow("empty body") << QByteArray() << 200 << parseError;
    QTest::newRow("not JSON") << QByteArray("{\"id\":1,") << 200 << parseError;
    QTest::newRow("notification") << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") << 202 << QByteArray();
    // The method and tool exist here, but without an id the call is only acknowledged. envelope()
    // also checks that the approval handler did not run.
    QTest::newRow("notification of a real method") << QByteArray(R"({"method":"tools/call","params":{"name":"approve"}})")
                                                   << 202 << QByteArray();
    // A top-level array has no id member of its own, so it is acknowledged like a notification and
    // the ping inside it is not answered.
    QTest::newRow("batch") << QByteArray(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])") << 202 << QByteArray();
    QTest::newRow("scalar") << QByteArray("5") << 202 << QByteArray();
    // The id decides, not the method's name: the same kind of method that gave 202 above gets an
    // error once an id is present.
    QTest::newRow("notification with an id") << rpc("notifications/initialized") << 200
                                             << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":1,"jsonrpc":"2.0"})");
    QTest::newRow("discovery with a string id") << rpc("server/discover", {}, R"("d-1")") << 200
                                                << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":"d-1","jsonrpc":"2.0"})");
    // A missing method and one of the wrong type both end up as an empty name, which is why
    // nothing follows the colon in the message.
    QTest::newRow("method missing") << QByteArray(R"({"id":7})") << 200
                                    << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: "},"id":7,"jsonrpc":"2.0"})");
    QTest::newRow("method not a string") << QByteArray(R"({"id":7,"method":["ping"]})") << 200
                                         << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: "},"id":7,"jsonrpc":"2.0"})");
    QTest::newRow("method case matters") << rpc("Ping") << 200
                                         << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":1,"jsonrpc":"2.0"})");
    QTest::newRow("ping, string id") << rpc("ping", {}, R"("a/b")") << 200 << QByteArray(R"({"id":"a/b","jsonrpc":"2.0","result":{}})");
    // An id that is present but null still counts as an id, so this is answered and not treated as
    // a notification.
    QTest::newRow("ping, null id") << rpc("ping", {}, "null") << 200 << QByteArray(R"({"id":null,"jsonrpc":"2.0","result":{}})");
    // The id is returned as the same JSON value whatever its type, here an object. The request
    // also leaves out jsonrpc, yet the answer carries it.
    QTest::newRow("ping, object id, no jsonrpc member") << QByteArray(R"({"id":{"k":[0]},"method":"ping"})") << 200
                                                       << QByteArray(R"({"id":{"k":[0]},"jsonrpc":"2.0","result":{}})");
    // The %1 is a plain marker replaced in a copy for each row. A requested version that is text
    // is echoed, so "2024-11-05" comes back unchanged; a missing or non-text one yields
    // "2025-06-18".
    const QByteArray initialized = R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"%1","serverInfo":{"name":"kelvane-approval","version":"0.1.0"}}})";
    QTest::newRow("initialize, older version echoed") << rpc("initialize", R"({"protocolVersion":"2024-11-05","capabilities":{}})", "0")
                                                      << 200 << QByteArray(initialized).replace("%1", "2024-11-05");
    QTest::newRow("initialize, no params") << rpc("initialize", {}, "0") << 200 << QByteArray(initialized).replace("%1", "2025-06-18");
    QTest::newRow("initialize, version not text") << rpc("initialize", R"({"protocolVersion":20250618})", "0") << 200
                                                  << QByteArray(initialized).replace("%1", "2025-06-18");
    // A missing name, a name of the wrong type, a different case and a prefixed name all give this
    // same error. Tool names are matched exactly and in their short form.
    const QByteArray unknownTool = R"({"error":{"code":-32602,"message":"Unknown tool"},"id":1,"jsonrpc":"2.0"})";
    QTest::newRow("tools/call without params") << rpc("tools/call") << 200 << unknownTool;
    QTest::newRow("tools/call, name not text") << rpc("tools/call", R"({"name":1})") << 200 << unknownTool;
    QTest::newRow("tools/call, unknown name") << rpc("tools/call", R"({"name":"Approve"})") << 200 << unknownTool;
    QTest::newRow("tools/call, qualified name") << rpc("tools/call", R"({"name":"mcp__kelvane__approve"})") << 200 << unknownTool;
    // Without a handler the check reports no conflict, so the agent can go on. The tool's text is
    // itself JSON inside a JSON string, hence the second level of escaping in the expected body.
    QTest::newRow("check_conflict without a handler") << toolCall("check_conflict", R"({"task":"x"})") << 200
                                                      << QByteArray("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"conflict\\\":false}\",\"type\":\"text\"}],\"isError\":false}}");
    // Here the missing handler leads to a refusal, the opposite of check_conflict. It is sent as a
    // normal tool result with isError false, not as a JSON-RPC error.
    QTest::newRow("host_exec without a handler") << toolCall("host_exec", R"({"command":"make"})") << 200
                                                 << QByteArray("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"denied\\\":true,\\\"message\\\":\\\"Host execution is not enabled.\\\"}\",\"type\":\"text\"}],\"isError\":false}}");
}

// Registers only an approval handler. That opens the endpoint for the token and leaves the
// conflict and host-exec rows to exercise the server's answers for absent handlers.
void TestMCPServerHandling::envelope()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    Server server;
    QList<Server::ApprovalCall> calls;
    server.registerApproval(kToken, allowingHandler(&calls));

    const HTTPResponse response = QCoro::waitFor(server.handle(post(body)));
    QCOMPARE(response.status, status);
    // The table holds only 200 and 202, so the status text and content type can be derived from
    // the status: 200 comes with "OK" and JSON, 202 with "Accepted" and no content type.
    QCOMPARE(response.statusText, status == 200 ? QStringLiteral("OK") : QStringLiteral("Accepted"));
    QCOMPARE(response.contentType, status == 200 ? std::optional(QStringLiteral("application/json")) : std::nullopt);
    QCOMPARE(response.body, answer);
    // No row is a complete approve request with an id, so the approval handler must stay untouched
    // in all of them.
    QVERIFY(calls.isEmpty());
}

// The tool list depends on the token asking. The second token never gets a host-exec handler and
// acts as the control.
void TestMCPServerHandling::toolsListShowsHostExecOnlyWithAHandler()
{
    Server server;
    QList<Server::ApprovalCall> calls;
    server.registerApproval(kToken, allowingHandler(&calls));
    server.registerApproval(QStringLiteral("other"), allowingHandler(&calls));

    // Condenses each listed tool to its name and required arguments, for example
    // "approve(tool_name,input)", so that one list comparison covers order, names and required
    // members.
    const auto listed = [&](const QString &token) {
        const HTTPResponse response = QCoro::waitFor(server.handle(post(rpc("tools/list"), QStringLiteral("/mcp"), QStringLiteral("Bearer ") + token)));
        QStringList names;
        const JSONValue tools = *(*JSONValue::parse(response.body)["result"])["tools"];
        for (const JSONValue &tool : *tools.arrayValue()) {
            const JSONValue required = *(*tool["inputSchema"])["required"];
            QStringList requiredNames;
            for (const JSONValue &r : *required.arrayValue())
                requiredNames << *r.stringValue();
            names << *tool["name"]->stringValue() + QLatin1Char('(') + requiredNames.join(QLatin1Char(',')) + QLatin1Char(')');
        }
        return names;
    };
    QCOMPARE(listed(kToken), (QStringList{"approve(tool_name,input)", "check_conflict(task)"}));

    server.registerHostExec(kToken, [](Server::HostExecCall) -> QCoro::Task<Server::HostExecReply> {
        co_return Server::HostExecReply::ran(0, {}, {});
    });
    QCOMPARE(listed(kToken), (QStringList{"approve(tool_name,input)", "check_conflict(task)", "host_exec(command)"}));
    // Registering host exec for one token must not change what another token sees: this one still
    // lists two tools.
    QCOMPARE(listed(QStringLiteral("other")).size(), 2);

    // The agent picks its commands from this text: it must describe the host this runs on.
    const HTTPResponse response = QCoro::waitFor(server.handle(post(rpc("tools/list"), QStringLiteral("/mcp"), QStringLiteral("Bearer ") + kToken)));
    // Index 2 is host_exec because the comparison above has already fixed the list to three tools
    // in that order.
    const JSONValue hostExec = (*(*JSONValue::parse(response.body)["result"])["tools"]->arrayValue())[2];
    const QString description = *hostExec["description"]->stringValue();
    QVERIFY2(description.contains(QLatin1String("Linux desktop")), qPrintable(description));
    for (const char *foreign : {"macOS", "swift", "Swift", "xcode"})
        QVERIFY2(!description.contains(QLatin1String(foreign)), foreign);
}

// The input column holds canonical JSON text. Absent or wrongly typed members do not reject the
// call; they are replaced by "unknown" for the tool name, {} for the input and no value for the
// tool use id.
void TestMCPServerHandling::approveArguments_data()
{
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<QString>("toolName");
    QTest::addColumn<QString>("input");
    QTest::addColumn<std::optional<QString>>("toolUseID");

    QTest::newRow("as Claude Code sends it") << QByteArray(R"({"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"rm -rf build"},"tool_use_id":"toolu_01"}})")
                                             << "Bash" << R"({"command":"rm -rf build"})" << std::optional<QString>("toolu_01");
    QTest::newRow("no arguments") << QByteArray(R"({"name":"approve"})") << "unknown" << "{}" << std::optional<QString>();
    QTest::newRow("arguments not an object") << QByteArray(R"({"name":"approve","arguments":[1]})") << "unknown" << "{}" << std::optional<QString>();
    // The input member is absent in this row, so its {} comes from the default and not from a type
    // check.
    QTest::newRow("mistyped members") << QByteArray(R"({"name":"approve","arguments":{"tool_name":3,"tool_use_id":false}})")
                                      << "unknown" << "{}" << std::optional<QString>();
    // Input is not checked for type, so null reaches the handler as null. Only a missing member
    // turns into {}.
    QTest::newRow("null input passed on") << QByteArray(R"({"name":"approve","arguments":{"tool_name":"Read","input":null}})")
                                          << "Read" << "null" << std::optional<QString>();
    QTest::newRow("text input passed on") << QByteArray(R"({"name":"approve","arguments":{"input":"ls"}})")
                                          << "unknown" << R"("ls")" << std::optional<QString>();
}

void TestMCPServerHandling::approveArguments()
{
    QFETCH(QByteArray, params);
    QFETCH(QString, toolName);
    QFETCH(QString, input);
    QFETCH(std::optional<QString>, toolUseID);
    Server server;
    QList<Server::ApprovalCall> calls;
    server.registerApproval(kToken, allowingHandler(&calls));

    const HTTPResponse response = QCoro::waitFor(server.handle(post(rpc("tools/call", params))));
    // Checked before calls[0] is read, since QCOMPARE leaves the test on failure and the index
    // would otherwise be out of range.
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].toolName, toolName);
    QCOMPARE(calls[0].input.canonicalString(), input);
    QCOMPARE(calls[0].toolUseID, toolUseID);
    // allowingHandler returns the input it was given, so the expected text can be built from the
    // same column. For the null row it is {"behavior":"allow","updatedInput":null}.
    QCOMPARE(toolText(response), QStringLiteral(R"({"behavior":"allow","updatedInput":)") + input + QLatin1Char('}'));
}

// The wire texts are produced while the table is being filled, so the test slot only has to
// compare two strings. No server is involved.
void TestMCPServerHandling::replyWireTexts_data()
{
    QTest::addColumn<QString>("wire");
    QTest::addColumn<QString>("expected");
    // The path must keep plain slashes instead of the \/ form some JSON writers use, and behavior
    // must come before updatedInput.
    QTest::newRow("allow keeps slashes, behavior first")
        << Server::Reply::allow(JSONValue::object({{"file_path", "/src/a b/c.cpp"}, {"old", 1}})).wireJSON()
        << R"({"behavior":"allow","updatedInput":{"file_path":"/src/a b/c.cpp","old":1}})";
    QTest::newRow("deny") << Server::Reply::deny(QStringLiteral("Denied by \"user\"")).wireJSON()
                          << "{\"behavior\":\"deny\",\"message\":\"Denied by \\\"user\\\"\"}";
    // The input holds a real newline, while the \n in the raw string is a backslash and an n, the
    // escaped form expected on the wire. A negative exit code passes through unchanged.
    QTest::newRow("host command ran") << Server::HostExecReply::ran(-2, QStringLiteral("out\n"), QStringLiteral("err")).wireJSON()
                                      << R"({"exit_code":-2,"stderr":"err","stdout":"out\n"})";
    QTest::newRow("host command denied") << Server::HostExecReply::denied(QStringLiteral("No.")).wireJSON()
                                         << R"({"denied":true,"message":"No."})";
}

void TestMCPServerHandling::replyWireTexts()
{
    QFETCH(QString, wire);
    QFETCH(QString, expected);
    QCOMPARE(wire, expected);
}

// With no conflict the text is a single member. The other three outcomes all report conflict as
// true and differ in action and message, and for proceed the message tells the agent to continue.
void TestMCPServerHandling::conflictCheck_data()
{
    QTest::addColumn<ConflictResolution>("resolution");
    QTest::addColumn<QString>("text");
    QTest::newRow("no conflict") << ConflictResolution::noConflict << R"({"conflict":false})";
    QTest::newRow("deferred") << ConflictResolution::deferred
                              << R"({"action":"deferred","conflict":true,"message":"This task was added to the Kelvane to-do list because it conflicts with another active agent. Stop now and do NOT work on it."})";
    QTest::newRow("cancelled") << ConflictResolution::cancelled
                               << R"({"action":"cancelled","conflict":true,"message":"The user cancelled this task because it conflicts with another active agent. Stop now and do NOT work on it."})";
    QTest::newRow("proceed") << ConflictResolution::proceed
                             << R"({"action":"proceed","conflict":true,"message":"This task conflicts with another active agent, but the user chose to proceed. You may continue."})";
}

void TestMCPServerHandling::conflictCheck()
{
    QFETCH(ConflictResolution, resolution);
    QFETCH(QString, text);
    Server server;
    QList<Server::ApprovalCall> approvals;
    QList<Server::ConflictCall> checks;
    server.registerApproval(kToken, allowingHandler(&approvals));
    // The outer lambda is an ordinary function, so the call is recorded as soon as the server
    // invokes it, whether or not the returned task has run.
    server.registerConflict(kToken, [&checks, resolution](Server::ConflictCall call) {
        checks.append(call);
        // The resolution is passed as a parameter rather than captured. A coroutine copies its
        // parameters into its own frame, but captures stay in the lambda object, and this
        // temporary one is destroyed at the end of the return statement.
        return [](ConflictResolution r) -> QCoro::Task<Server::ConflictReply> { co_return Server::ConflictReply{r}; }(resolution);
    });

    const HTTPResponse response = QCoro::waitFor(server.handle(post(toolCall("check_conflict", R"({"task":"Add login","files":[1,"src/login.cpp",null]})"))));
    QCOMPARE(toolText(response), text);
    // Entries of files that are not text are dropped: [1,"src/login.cpp",null] arrives as a list
    // with just the path.
    QCOMPARE(checks, (QList<Server::ConflictCall>{{QStringLiteral("Add login"), {QStringLiteral("src/login.cpp")}}}));

    // A task that is not text becomes an empty string and files that is not a list becomes an
    // empty list. The handler is still called.
    QCoro::waitFor(server.handle(post(toolCall("check_conflict", R"({"task":7,"files":"src"})"))));
    QCOMPARE(checks.last(), (Server::ConflictCall{QString(), {}}));
    // Both tools share the token, so this shows that a conflict check does not also go through the
    // approval handler.
    QVERIFY(approvals.isEmpty());
}

// Checks that the command reaches the handler unchanged and that its reply returns as the tool's
// text. The approval handler is there because host exec alone does not open the endpoint.
void TestMCPServerHandling::hostExec()
{
    Server server;
    QList<Server::ApprovalCall> approvals;
    QList<Server::HostExecCall> commands;
    server.registerApproval(kToken, allowingHandler(&approvals));
    server.registerHostExec(kToken, [&commands](Server::HostExecCall call) -> QCoro::Task<Server::HostExecReply> {
        commands.append(call);
        // The command is again a coroutine parameter, so the frame holds its own copy after the
        // outer handler has returned. Returning it as stdout makes the answer show what arrived,
        // including the &&.
        return [](QString command) -> QCoro::Task<Server::HostExecReply> {
            co_return Server::HostExecReply::ran(3, command, QStringLiteral("warning: x"));
        }(call.command);
    });

    const HTTPResponse ran = QCoro::waitFor(server.handle(post(toolCall("host_exec", R"({"command":"swift build && swift run"})"))));
    QCOMPARE(toolText(ran), QStringLiteral(R"({"exit_code":3,"stderr":"warning: x","stdout":"swift build && swift run"})"));
    // The member is called cmd here, so command is missing. The handler still runs and receives an
    // empty string, which is the second entry expected below.
    QCoro::waitFor(server.handle(post(toolCall("host_exec", R"({"cmd":"make"})"))));
    QCOMPARE(commands, (QList<Server::HostExecCall>{{QStringLiteral("swift build && swift run")}, {QString()}}));
}

// The handler is taken when the call arrives; the run ending meanwhile does not lose the answer,
// but the next call of that token is refused.
void TestMCPServerHandling::unregisteredWhileWaitingStillAnswers()
{
    Server server;
    PendingApprovals pending;
    server.registerApproval(kToken, pending.handler());

    // The task is kept and not waited for, because the handler will not answer until the test
    // sends a reply. Waiting here would block for good.
    auto waiting = server.handle(post(toolCall("approve", R"({"tool_name":"Write","input":{"path":"a"}})")));
    // Runs the event loop until the handler has been entered. Unregistering before that point
    // would test a refused call instead of one already waiting.
    QTRY_COMPARE(pending.calls.size(), 1);
    server.unregister(kToken);
    pending.answers[0].send(Server::Reply::deny(QStringLiteral("Run ended")));
    const HTTPResponse response = QCoro::waitFor(waiting);
    QCOMPARE(toolText(response), QStringLiteral(R"({"behavior":"deny","message":"Run ended"})"));
    QCOMPARE(QCoro::waitFor(server.handle(post(rpc("ping")))).status, 401);
}

// Two approvals of one token are open together and answered in reverse order, which shows that
// neither waits for the other and that each reply goes back to its own request.
void TestMCPServerHandling::parallelCallsOfOneToken()
{
    Server server;
    PendingApprovals pending;
    server.registerApproval(kToken, pending.handler());

    auto first = server.handle(post(toolCall("approve", R"({"tool_name":"A","input":{}})")));
    auto second = server.handle(post(toolCall("approve", R"({"tool_name":"B","input":{}})")));
    // Both handlers must have been entered before answers[1] may be used. Calls and answers share
    // an index: 0 belongs to tool A and 1 to tool B.
    QTRY_COMPARE(pending.calls.size(), 2);
    QVERIFY(!first.isReady() && !second.isReady());
    pending.answers[1].send(Server::Reply::deny(QStringLiteral("no B")));
    QCOMPARE(toolText(QCoro::waitFor(second)), QStringLiteral(R"({"behavior":"deny","message":"no B"})"));
    // Answering B must leave A waiting; a server that handled one call at a time, or mixed up the
    // replies, would fail around here.
    QVERIFY(!first.isReady());
    pending.answers[0].send(Server::Reply::allow(JSONValue::object({{"x", 1}})));
    QCOMPARE(toolText(QCoro::waitFor(first)), QStringLiteral(R"({"behavior":"allow","updatedInput":{"x":1}})"));
}

// One body can lead to several reports. Only the type "command-batch" makes the server read the
// events list; any other JSON body becomes exactly one report built from the top-level members.
void TestMCPServerHandling::commandReports_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<CommandReports>("reports");

    using Call = Server::CommandReportCall;
    using Source = Call::Source;
    // Builds the report expected from one batch event. Members not set here, such as command, argv
    // and stdout, keep the defaults of the type. The session comes from the batch, not from the
    // event.
    const auto tracer = [](QString line, QString cwd, qint64 exitCode, std::optional<qint64> durationMs, std::optional<QString> session) {
        Call c;
        c.commandLine = line;
        c.cwd = cwd;
        c.exitCode = exitCode;
        c.durationMs = durationMs;
        c.source = Source::tracer;
        c.sessionID = session;
        return c;
    };
    Call shimDefaults;
    shimDefaults.source = Source::shim;

    // Three events give three reports in the same order. The text entry is not skipped but becomes
    // a report of defaults that still carries session S1. In the last event 1.5 and 12.7 are not
    // whole numbers, so the exit code falls back to 0 and the duration to no value.
    QTest::newRow("tracer batch in event order")
        << QByteArray(R"({"type":"command-batch","sessionId":"S1","source":"tracer","events":[)"
                      R"({"line":"make -j4","cwd":"/w","exitCode":2,"durationMs":1500},)"
                      R"("not an event",)"
                      R"({"line":"ls","exitCode":1.5,"durationMs":12.7,"cwd":null}]})")
        << CommandReports{tracer("make -j4", "/w", 2, 1500, QStringLiteral("S1")), tracer(QString(), QString(), 0, std::nullopt, QStringLiteral("S1")),
                          tracer("ls", QString(), 0, std::nullopt, QStringLiteral("S1"))};
    // A batch with no usable events produces no report at all, unlike a single body with missing
    // members, which still produces one.
    QTest::newRow("batch without events") << QByteArray(R"({"type":"command-batch","sessionId":"S1"})") << CommandReports{};
    QTest::newRow("batch, events not a list") << QByteArray(R"({"type":"command-batch","events":{"line":"ls"}})") << CommandReports{};
    QTest::newRow("batch, empty events") << QByteArray(R"({"type":"command-batch","events":[]})") << CommandReports{};

    // The number 7 is missing from argv because only text entries are kept, while commandLine is a
    // member of its own and keeps it. The source is left at the type's default although the body
    // names one.
    Call full;
    full.command = QStringLiteral("npm");
    full.argv = {QStringLiteral("install"), QStringLiteral("--save")};
    full.commandLine = QStringLiteral("npm install 7 --save");
    full.cwd = QStringLiteral("/work");
    full.exitCode = -1;
    full.durationMs = 40;
    full.stdout = QStringLiteral("added 1 package");
    full.stderr = QStringLiteral("warn");
    full.truncated = true;
    full.sessionID = QStringLiteral("S2");
    QTest::newRow("single report, every member")
        << QByteArray(R"({"command":"npm","argv":["install",7,"--save"],"commandLine":"npm install 7 --save","cwd":"/work",)"
                      R"("exitCode":-1,"durationMs":40,"stdout":"added 1 package","stderr":"warn","truncated":true,)"
                      R"("sessionId":"S2","source":"tracer"})")
        << CommandReports{full};
    // An events list without the batch type is ignored, so this gives one report of defaults and
    // none for ls.
    QTest::newRow("events without type: one shim report") << QByteArray(R"({"events":[{"line":"ls"}],"sessionId":null})")
                                                          << CommandReports{shimDefaults};
    QTest::newRow("other type: one shim report") << QByteArray(R"({"type":"command","cwd":"/a"})") << [] {
        Call c;
        c.cwd = QStringLiteral("/a");
        return CommandReports{c};
    }();
    // Values are not converted: the text "1" does not become exit code 1, and the text "true" does
    // not set truncated.
    QTest::newRow("mistyped members take defaults")
        << QByteArray(R"({"exitCode":"1","durationMs":12.7,"truncated":"true","stdout":5,"argv":"ls"})") << CommandReports{shimDefaults};
    QTest::newRow("a JSON array: one record of defaults") << QByteArray(R"([{"command":"ls"}])") << CommandReports{shimDefaults};
}

void TestMCPServerHandling::commandReports()
{
    QFETCH(QByteArray, body);
    QFETCH(CommandReports, reports);
    Server server;
    CommandReports received;
    server.registerCommandReport(kToken, [&received](const Server::CommandReportCall &call) { received.append(call); });

    const HTTPResponse response = QCoro::waitFor(server.handle(post(body, QStringLiteral("/command-event"))));
    // The answer is the same for each row, including those that yield no report, so the sender
    // cannot tell from it how many were taken.
    QCOMPARE(response, (HTTPResponse{202, QStringLiteral("Accepted"), std::nullopt, {}}));
    // The sizes must agree before the loop indexes both lists. Comparing member by member then
    // lets a failure name the one that differs.
    QCOMPARE(received.size(), reports.size());
    for (qsizetype i = 0; i < reports.size(); ++i) {
        QCOMPARE(received[i].command, reports[i].command);
        QCOMPARE(received[i].argv, reports[i].argv);
        QCOMPARE(received[i].commandLine, reports[i].commandLine);
        QCOMPARE(received[i].cwd, reports[i].cwd);
        QCOMPARE(received[i].exitCode, reports[i].exitCode);
        QCOMPARE(received[i].durationMs, reports[i].durationMs);
        QCOMPARE(received[i].stdout, reports[i].stdout);
        QCOMPARE(received[i].stderr, reports[i].stderr);
        QCOMPARE(received[i].truncated, reports[i].truncated);
        QCOMPARE(received[i].source, reports[i].source);
        QCOMPARE(received[i].sessionID, reports[i].sessionID);
    }
}

// Both routes read the same members, so a single column type describes the expected report for git
// and gh. The initializers are in the order argv, cwd, exitCode, subcommand, sessionID.
void TestMCPServerHandling::gitAndGhReports_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Server::GitReportCall>("report");

    QTest::newRow("git, as the wrapper posts it")
        << "/git-event"
        << QByteArray(R"({"argv":["-C","/w","commit","-m","x"],"cwd":"/w","exitCode":0,"subcommand":"commit","sessionId":"S"})")
        << Server::GitReportCall{{"-C", "/w", "commit", "-m", "x"}, "/w", 0, QStringLiteral("commit"), QStringLiteral("S")};
    QTest::newRow("git, number among the arguments dropped")
        << "/git-event" << QByteArray(R"({"argv":["push",1,"origin"],"exitCode":128,"sessionId":null,"subcommand":null})")
        << Server::GitReportCall{{"push", "origin"}, QString(), 128, std::nullopt, std::nullopt};
    // 1.5 is not rounded or cut to 1, and a list is not accepted as cwd, so the report equals one
    // with nothing set.
    QTest::newRow("git, fractional exit code") << "/git-event" << QByteArray(R"({"exitCode":1.5,"cwd":["x"]})")
                                               << Server::GitReportCall{};
    // A bare string is valid JSON, so it still counts as one report of defaults. Only text that
    // cannot be parsed calls no handler.
    QTest::newRow("git, not an object") << "/git-event" << QByteArray(R"("commit")") << Server::GitReportCall{};
    QTest::newRow("gh") << "/gh-event" << QByteArray(R"({"argv":["pr","create"],"cwd":"/w","exitCode":127,"subcommand":"pr"})")
                        << Server::GitReportCall{{"pr", "create"}, "/w", 127, QStringLiteral("pr"), std::nullopt};
}

// Handlers for both routes are registered under the same token, so a report delivered to the wrong
// one would show up in the other list.
void TestMCPServerHandling::gitAndGhReports()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(Server::GitReportCall, report);
    Server server;
    QList<Server::GitReportCall> git;
    QList<Server::GhReportCall> gh;
    server.registerGitReport(kToken, [&git](const Server::GitReportCall &call) { git.append(call); });
    server.registerGhReport(kToken, [&gh](const Server::GhReportCall &call) { gh.append(call); });

    QCOMPARE(QCoro::waitFor(server.handle(post(body, path))).status, 202);
    if (path == QLatin1String("/git-event")) {
        QCOMPARE(git, QList<Server::GitReportCall>{report});
        QVERIFY(gh.isEmpty());
    } else {
        QVERIFY(git.isEmpty());
        // The expected value has the git type, so its members are copied into a gh report for the
        // comparison.
        QCOMPARE(gh, (QList<Server::GhReportCall>{{report.argv, report.cwd, report.exitCode, report.subcommand, report.sessionID}}));
    }
}

// All three handlers share one counter, which must still be 0 after nine requests: three paths,
// each with three unreadable bodies.
void TestMCPServerHandling::reportBodyThatIsNotJSONCallsNothing()
{
    Server server;
    int calls = 0;
    server.registerGitReport(kToken, [&calls](const Server::GitReportCall &) { ++calls; });
    server.registerGhReport(kToken, [&calls](const Server::GhReportCall &) { ++calls; });
    server.registerCommandReport(kToken, [&calls](const Server::CommandReportCall &) { ++calls; });
    for (const QString &path : {QStringLiteral("/git-event"), QStringLiteral("/gh-event"), QStringLiteral("/command-event")}) {
        // The bodies are empty, cut off in the middle of an object, and a byte that cannot occur
        // in UTF-8. Each is still acknowledged with 202, so a sender sees no error.
        for (const QByteArray &body : {QByteArray(), QByteArray("{\"argv\":"), QByteArray("\xff")})
            QCOMPARE(QCoro::waitFor(server.handle(post(body, path))).status, 202);
    }
    QCOMPARE(calls, 0);
}

void TestMCPServerHandling::mcpConfigJSON()
{
    // The expected text fixes the member order as well. Host, port and token from the arguments
    // appear in the URL and the Authorization header.
    const QString loopback = QString::fromUtf8(R"({"mcpServers":{"kelvane":{"headers":{"Authorization":"Bearer T"},"type":"http","url":"http://127.0.0.1:9099/mcp"}}})");
    QCOMPARE(Server::mcpConfigJSON(QStringLiteral("127.0.0.1"), 9099, QStringLiteral("T")), loopback);
    // The host goes in as given, without brackets; the token is JSON-escaped.
    const QString v6 = QString::fromUtf8("{\"mcpServers\":{\"kelvane\":{\"headers\":{\"Authorization\":\"Bearer a\\\"b\"},\"type\":\"http\",\"url\":\"http://::1:65535/mcp\"}}}");
    // The token a"b must appear as a\"b to keep the JSON valid, and 65535 is the highest possible
    // port number.
    QCOMPARE(Server::mcpConfigJSON(QStringLiteral("::1"), 65535, QStringLiteral("a\"b")), v6);
}

// Starts the tests with a QCoreApplication, which provides the event loop that waitFor and
// QTRY_COMPARE rely on without needing a display. The moc include below is required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMCPServerHandling)
#include "tst_mcpserverhandling.moc"
