// What the approval server answers: routing, bearer tokens, the MCP methods and tools, the
// report routes and the wire texts of the replies.

#include "Approvals/MCPApprovalServer.h"

namespace kelvane {

namespace {

using Server = MCPApprovalServer;

constexpr auto kDefaultProtocolVersion = "2025-06-18";

HTTPResponse emptyResponse(int status, const QString &statusText)
{
    return HTTPResponse{status, statusText, std::nullopt, {}};
}

HTTPResponse accepted()
{
    return emptyResponse(202, QStringLiteral("Accepted"));
}

HTTPResponse unauthorized()
{
    return HTTPResponse{401, QStringLiteral("Unauthorized"), QStringLiteral("application/json"),
                        QByteArrayLiteral(R"({"error":"invalid bearer token"})")};
}

HTTPResponse jsonResponse(const JSONValue &value)
{
    QByteArray body;
    try {
        body = value.encodedData();
    } catch (const EncodingError &) {
    }
    return HTTPResponse{200, QStringLiteral("OK"), QStringLiteral("application/json"), body};
}

HTTPResponse rpcResult(const JSONValue &id, const JSONValue &result)
{
    return jsonResponse(JSONValue::object({{QStringLiteral("jsonrpc"), "2.0"}, {QStringLiteral("id"), id}, {QStringLiteral("result"), result}}));
}

HTTPResponse rpcError(const JSONValue &id, int code, const QString &message)
{
    return jsonResponse(JSONValue::object({
        {QStringLiteral("jsonrpc"), "2.0"},
        {QStringLiteral("id"), id},
        {QStringLiteral("error"), JSONValue::object({{QStringLiteral("code"), code}, {QStringLiteral("message"), message}})},
    }));
}

HTTPResponse toolResult(const JSONValue &id, const QString &text)
{
    const JSONValue content = JSONValue::object({{QStringLiteral("type"), "text"}, {QStringLiteral("text"), text}});
    return rpcResult(id, JSONValue::object({{QStringLiteral("content"), JSONValue::array({content})}, {QStringLiteral("isError"), false}}));
}

// "Bearer " exactly, one space; anything else is no token.
QString bearerToken(const HTTPRequest &request)
{
    const QString value = request.header(QStringLiteral("authorization"));
    const QLatin1StringView prefix("Bearer ");
    return value.startsWith(prefix) ? value.mid(prefix.size()) : QString();
}

// A member of an object (JSON null included); nothing for any other value. The typed readers
// below count a member only with the expected JSON type, so null reads as missing.
std::optional<JSONValue> member(const JSONValue &value, const char *name)
{
    if (!value.objectValue())
        return std::nullopt;
    return value[name];
}

std::optional<QString> textMember(const JSONValue &value, const char *name)
{
    const auto m = member(value, name);
    return m ? m->stringValue() : std::nullopt;
}

std::optional<qint64> intMember(const JSONValue &value, const char *name)
{
    const auto m = member(value, name);
    return m ? m->intValue() : std::nullopt;
}

QStringList textListMember(const JSONValue &value, const char *name)
{
    QStringList texts;
    const auto m = member(value, name);
    if (const JSONValue::Array *array = m ? m->arrayValue() : nullptr) {
        for (const JSONValue &element : *array) {
            if (auto text = element.stringValue())
                texts.append(*text);
        }
    }
    return texts;
}

template<class Report>
Report parseToolReport(const JSONValue &body)
{
    Report report;
    report.argv = textListMember(body, "argv");
    report.cwd = textMember(body, "cwd").value_or(QString());
    report.exitCode = intMember(body, "exitCode").value_or(0);
    report.subcommand = textMember(body, "subcommand");
    report.sessionID = textMember(body, "sessionId");
    return report;
}

// The git and gh routes carry one report per request.
template<class Report>
QList<Report> oneReport(const JSONValue &body)
{
    return {parseToolReport<Report>(body)};
}

JSONValue stringType()
{
    return JSONValue::object({{QStringLiteral("type"), "string"}});
}

JSONValue toolDefinition(QLatin1StringView name, const QString &description, JSONValue properties, JSONValue required)
{
    return JSONValue::object({
        {QStringLiteral("name"), QString(name)},
        {QStringLiteral("description"), description},
        {QStringLiteral("inputSchema"), JSONValue::object({
             {QStringLiteral("type"), "object"},
             {QStringLiteral("properties"), std::move(properties)},
             {QStringLiteral("required"), std::move(required)},
         })},
    });
}

JSONValue approveDefinition()
{
    return toolDefinition(Server::kToolName, QStringLiteral("Ask the Kelvane user to approve or deny a gated tool call."),
                          JSONValue::object({
                              {QStringLiteral("tool_name"), stringType()},
                              {QStringLiteral("input"), JSONValue::object({{QStringLiteral("type"), "object"}})},
                              {QStringLiteral("tool_use_id"), stringType()},
                          }),
                          JSONValue::array({"tool_name", "input"}));
}

JSONValue checkConflictDefinition()
{
    return toolDefinition(
        Server::kConflictToolName,
        QStringLiteral("Before starting a distinct task that edits files, check whether it conflicts with another "
                       "currently-active Kelvane agent. Pass a one-line task description and the repo-relative "
                       "files/areas you expect to change. If the result says the task was deferred or cancelled, "
                       "STOP and do not edit; if it says proceed (or there is no conflict), continue."),
        JSONValue::object({
            {QStringLiteral("task"), stringType()},
            {QStringLiteral("files"), JSONValue::object({{QStringLiteral("type"), "array"}, {QStringLiteral("items"), stringType()}})},
        }),
        JSONValue::array({"task"}));
}

JSONValue hostExecDefinition()
{
    return toolDefinition(
        Server::kHostExecToolName,
        QStringLiteral("Build and/or run a command on the HOST machine (the user's Linux desktop), OUTSIDE this sandbox "
                       "container. Use ONLY when you must compile or run something the sandbox cannot \u2014 e.g. a "
                       "program that needs the host's display, devices, toolchains or services. Pass a single shell "
                       "`command`; it runs in this session's worktree on the host (combine build + run into one "
                       "command, e.g. \"cmake --build build && ./build/app\"). "
                       "Returns {exit_code, stdout, stderr}. Every call needs explicit user approval and is NEVER "
                       "auto-approved, so only call it when host execution is genuinely required."),
        JSONValue::object({{QStringLiteral("command"), stringType()}}), JSONValue::array({"command"}));
}

} // namespace

// ---- Wire texts ----

QString MCPApprovalServer::Reply::wireJSON() const
{
    if (const auto *allow = as<Allow>())
        return JSONValue::object({{QStringLiteral("behavior"), "allow"}, {QStringLiteral("updatedInput"), allow->updatedInput}}).canonicalString();
    const auto &deny = std::get<Deny>(m_value);
    return JSONValue::object({{QStringLiteral("behavior"), "deny"}, {QStringLiteral("message"), deny.message}}).canonicalString();
}

QString MCPApprovalServer::ConflictReply::wireJSON() const
{
    const auto conflict = [](const char *action, const char *message) {
        return JSONValue::object({{QStringLiteral("action"), action}, {QStringLiteral("conflict"), true}, {QStringLiteral("message"), message}})
            .canonicalString();
    };
    switch (resolution) {
    case ConflictResolution::noConflict:
        break;
    case ConflictResolution::deferred:
        return conflict("deferred", "This task was added to the Kelvane to-do list because it conflicts with another "
                                    "active agent. Stop now and do NOT work on it.");
    case ConflictResolution::cancelled:
        return conflict("cancelled", "The user cancelled this task because it conflicts with another active agent. "
                                     "Stop now and do NOT work on it.");
    case ConflictResolution::proceed:
        return conflict("proceed", "This task conflicts with another active agent, but the user chose to proceed. "
                                   "You may continue.");
    }
    return JSONValue::object({{QStringLiteral("conflict"), false}}).canonicalString();
}

QString MCPApprovalServer::HostExecReply::wireJSON() const
{
    if (const auto *denied = std::get_if<Denied>(&m_value))
        return JSONValue::object({{QStringLiteral("denied"), true}, {QStringLiteral("message"), denied->message}}).canonicalString();
    const auto &ran = std::get<Ran>(m_value);
    return JSONValue::object({
                                 {QStringLiteral("exit_code"), ran.exitCode},
                                 {QStringLiteral("stderr"), ran.stderr},
                                 {QStringLiteral("stdout"), ran.stdout},
                             })
        .canonicalString();
}

QString MCPApprovalServer::mcpConfigJSON(const QString &host, quint16 port, const QString &token)
{
    const JSONValue kelvane = JSONValue::object({
        {QStringLiteral("headers"), JSONValue::object({{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}})},
        {QStringLiteral("type"), "http"},
        {QStringLiteral("url"), QStringLiteral("http://%1:%2/mcp").arg(host).arg(port)},
    });
    return JSONValue::object({{QStringLiteral("mcpServers"), JSONValue::object({{QStringLiteral("kelvane"), kelvane}})}}).canonicalString();
}

// ---- Registration ----

void MCPApprovalServer::registerApproval(const QString &token, ApprovalHandler handler)
{
    m_handlers[token].approval = std::move(handler);
}

void MCPApprovalServer::registerConflict(const QString &token, ConflictHandler handler)
{
    m_handlers[token].conflict = std::move(handler);
}

void MCPApprovalServer::registerHostExec(const QString &token, HostExecHandler handler)
{
    m_handlers[token].hostExec = std::move(handler);
}

void MCPApprovalServer::registerGitReport(const QString &token, GitReportHandler handler)
{
    m_handlers[token].gitReport = std::move(handler);
}

void MCPApprovalServer::registerGhReport(const QString &token, GhReportHandler handler)
{
    m_handlers[token].ghReport = std::move(handler);
}

void MCPApprovalServer::registerCommandReport(const QString &token, CommandReportHandler handler)
{
    m_handlers[token].commandReport = std::move(handler);
}

void MCPApprovalServer::unregister(const QString &token)
{
    m_handlers.remove(token);
}

template<class Handler>
Handler MCPApprovalServer::handlerFor(const QString &token, Handler TokenHandlers::*slot) const
{
    const auto it = m_handlers.constFind(token);
    return it == m_handlers.constEnd() ? Handler() : (*it).*slot;
}

// ---- Routing ----

QCoro::Task<HTTPResponse> MCPApprovalServer::handle(HTTPRequest request)
{
    if (request.method != QLatin1String("POST"))
        co_return emptyResponse(405, QStringLiteral("Method Not Allowed"));
    if (request.path == kGitEventPath)
        co_return handleReport<GitReportCall>(request, &TokenHandlers::gitReport, &oneReport<GitReportCall>);
    if (request.path == kGhEventPath)
        co_return handleReport<GhReportCall>(request, &TokenHandlers::ghReport, &oneReport<GhReportCall>);
    if (request.path == kCommandEventPath)
        co_return handleReport<CommandReportCall>(request, &TokenHandlers::commandReport, &parseCommandReports);
    co_return co_await handleMCP(std::move(request));
}

// Nothing of `this` is touched after a handler has been awaited: the server may be gone by then.
QCoro::Task<HTTPResponse> MCPApprovalServer::handleMCP(HTTPRequest request)
{
    const QString token = bearerToken(request);
    const ApprovalHandler approvalHandler = handlerFor(token, &TokenHandlers::approval);
    if (!approvalHandler)
        co_return unauthorized();

    const std::optional<JSONValue> body = JSONValue::tryParse(request.body);
    if (!body)
        co_return rpcError(JSONValue(), -32700, QStringLiteral("Parse error"));
    const std::optional<JSONValue> id = member(*body, "id");
    if (!id)
        co_return accepted(); // a notification (or a batch): nothing runs
    const QString method = textMember(*body, "method").value_or(QString());

    if (method == QLatin1String("initialize")) {
        const auto params = member(*body, "params");
        const QString version = params ? textMember(*params, "protocolVersion").value_or(QString::fromLatin1(kDefaultProtocolVersion))
                                       : QString::fromLatin1(kDefaultProtocolVersion);
        co_return rpcResult(*id, JSONValue::object({
                                     {QStringLiteral("protocolVersion"), version},
                                     {QStringLiteral("capabilities"), JSONValue::object({{QStringLiteral("tools"), JSONValue::object({{QStringLiteral("listChanged"), false}})}})},
                                     {QStringLiteral("serverInfo"), JSONValue::object({{QStringLiteral("name"), "kelvane-approval"}, {QStringLiteral("version"), "0.1.0"}})},
                                 }));
    }
    if (method == QLatin1String("ping"))
        co_return rpcResult(*id, JSONValue(JSONValue::Object()));
    if (method == QLatin1String("tools/list")) {
        JSONValue::Array tools{approveDefinition(), checkConflictDefinition()};
        if (handlerFor(token, &TokenHandlers::hostExec))
            tools.push_back(hostExecDefinition());
        co_return rpcResult(*id, JSONValue::object({{QStringLiteral("tools"), JSONValue(std::move(tools))}}));
    }
    if (method != QLatin1String("tools/call"))
        co_return rpcError(*id, -32601, QStringLiteral("Method not found: ") + method);

    const std::optional<JSONValue> params = member(*body, "params");
    const std::optional<QString> name = params ? textMember(*params, "name") : std::nullopt;
    const JSONValue arguments = params ? member(*params, "arguments").value_or(JSONValue()) : JSONValue();

    if (name == kToolName) {
        ApprovalCall call;
        call.toolName = textMember(arguments, "tool_name").value_or(QStringLiteral("unknown"));
        // Any JSON type is passed on as it came, null included; only a missing input is {}.
        const auto input = arguments.objectValue() ? arguments["input"] : std::nullopt;
        call.input = input.value_or(JSONValue(JSONValue::Object()));
        call.toolUseID = textMember(arguments, "tool_use_id");
        const ApprovalHandler handler = approvalHandler;
        const JSONValue requestID = *id;
        const Reply reply = co_await handler(std::move(call));
        co_return toolResult(requestID, reply.wireJSON());
    }
    if (name == kConflictToolName) {
        ConflictCall call;
        call.files = textListMember(arguments, "files");
        call.task = textMember(arguments, "task").value_or(QString());
        const ConflictHandler handler = handlerFor(token, &TokenHandlers::conflict);
        const JSONValue requestID = *id;
        if (!handler)
            co_return toolResult(requestID, ConflictReply{ConflictResolution::noConflict}.wireJSON());
        const ConflictReply reply = co_await handler(std::move(call));
        co_return toolResult(requestID, reply.wireJSON());
    }
    if (name == kHostExecToolName) {
        HostExecCall call{textMember(arguments, "command").value_or(QString())};
        const HostExecHandler handler = handlerFor(token, &TokenHandlers::hostExec);
        const JSONValue requestID = *id;
        if (!handler)
            co_return toolResult(requestID, HostExecReply::denied(QStringLiteral("Host execution is not enabled.")).wireJSON());
        const HostExecReply reply = co_await handler(std::move(call));
        co_return toolResult(requestID, reply.wireJSON());
    }
    co_return rpcError(*id, -32602, QStringLiteral("Unknown tool"));
}

// ---- Report routes ----

template<class Call>
HTTPResponse MCPApprovalServer::handleReport(const HTTPRequest &request,
                                             std::function<void(const Call &)> TokenHandlers::*slot,
                                             QList<Call> (*parse)(const JSONValue &))
{
    const std::function<void(const Call &)> handler = handlerFor(bearerToken(request), slot);
    if (!handler)
        return unauthorized();
    if (const auto body = JSONValue::tryParse(request.body)) {
        for (const Call &report : parse(*body))
            handler(report);
    }
    return accepted();
}

QList<MCPApprovalServer::CommandReportCall> MCPApprovalServer::parseCommandReports(const JSONValue &body)
{
    const std::optional<QString> sessionID = textMember(body, "sessionId");
    QList<CommandReportCall> reports;
    if (textMember(body, "type") == QLatin1String("command-batch")) {
        const auto events = member(body, "events");
        if (const JSONValue::Array *array = events ? events->arrayValue() : nullptr) {
            for (const JSONValue &event : *array) {
                CommandReportCall report;
                report.commandLine = textMember(event, "line").value_or(QString());
                report.cwd = textMember(event, "cwd").value_or(QString());
                report.exitCode = intMember(event, "exitCode").value_or(0);
                report.durationMs = intMember(event, "durationMs");
                report.source = CommandReportCall::Source::tracer;
                report.sessionID = sessionID;
                reports.append(std::move(report));
            }
        }
        return reports;
    }
    CommandReportCall report;
    report.argv = textListMember(body, "argv");
    report.command = textMember(body, "command");
    report.commandLine = textMember(body, "commandLine");
    report.cwd = textMember(body, "cwd").value_or(QString());
    report.exitCode = intMember(body, "exitCode").value_or(0);
    report.durationMs = intMember(body, "durationMs");
    report.stdout = textMember(body, "stdout").value_or(QString());
    report.stderr = textMember(body, "stderr").value_or(QString());
    const auto truncated = member(body, "truncated");
    report.truncated = truncated ? truncated->boolValue().value_or(false) : false;
    report.source = CommandReportCall::Source::shim;
    report.sessionID = sessionID;
    reports.append(std::move(report));
    return reports;
}

} // namespace kelvane
