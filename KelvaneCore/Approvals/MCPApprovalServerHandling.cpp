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

// {"id":…,"jsonrpc":"2.0","result":{"content":[{"text":…,"type":"text"}],"isError":false}} in
// canonical key order, written straight rather than through a tree: it answers every tool call.
HTTPResponse toolResult(const JSONValue &id, const QString &text)
{
    QByteArray body;
    try {
        const QByteArray idBytes = id.encodedData();
        const QByteArray textBytes = JSONValue(text).encodedData();
        constexpr QByteArrayView kAfterID(R"(,"jsonrpc":"2.0","result":{"content":[{"text":)");
        constexpr QByteArrayView kEnd(R"(,"type":"text"}],"isError":false}})");
        body.reserve(8 + idBytes.size() + kAfterID.size() + textBytes.size() + kEnd.size());
        body.append(R"({"id":)").append(idBytes).append(kAfterID).append(textBytes).append(kEnd);
    } catch (const EncodingError &) {
        body.clear();
    }
    return HTTPResponse{200, QStringLiteral("OK"), QStringLiteral("application/json"), body};
}

constexpr QLatin1StringView kBearer("Bearer ");

// "Bearer " exactly, one space; anything else is no token.
QString bearerToken(const HTTPRequest &request)
{
    const QString value = request.header(QStringLiteral("authorization"));
    return value.startsWith(kBearer) ? value.mid(kBearer.size()) : QString();
}

// A member of an object (JSON null included); nothing for any other value. The typed readers
// below count a member only with the expected JSON type, so null reads as missing.
std::optional<JSONValue> member(const JSONValue &value, const QString &name)
{
    if (!value.objectValue())
        return std::nullopt;
    return value[name];
}

std::optional<QString> textMember(const JSONValue &value, const QString &name)
{
    const auto m = member(value, name);
    return m ? m->stringValue() : std::nullopt;
}

std::optional<qint64> intMember(const JSONValue &value, const QString &name)
{
    const auto m = member(value, name);
    return m ? m->intValue() : std::nullopt;
}

QStringList textListMember(const JSONValue &value, const QString &name)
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
    report.argv = textListMember(body, QStringLiteral("argv"));
    report.cwd = textMember(body, QStringLiteral("cwd")).value_or(QString());
    report.exitCode = intMember(body, QStringLiteral("exitCode")).value_or(0);
    report.subcommand = textMember(body, QStringLiteral("subcommand"));
    report.sessionID = textMember(body, QStringLiteral("sessionId"));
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

// Written straight in canonical key order: one of these answers every approval.
QString MCPApprovalServer::Reply::wireJSON() const
{
    try {
        if (const auto *allow = as<Allow>())
            return QString::fromUtf8(R"({"behavior":"allow","updatedInput":)" + allow->updatedInput.encodedData() + '}');
        const auto &deny = std::get<Deny>(m_value);
        return QString::fromUtf8(R"({"behavior":"deny","message":)" + JSONValue(deny.message).encodedData() + '}');
    } catch (const EncodingError &) {
        return QStringLiteral("null");
    }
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

const MCPApprovalServer::TokenHandlers *MCPApprovalServer::handlersFor(const QString &token) const
{
    const auto it = m_handlers.constFind(token);
    return it == m_handlers.constEnd() ? nullptr : &*it;
}

// ---- Routing ----

MCPApprovalServer::Incoming MCPApprovalServer::incomingOf(const HTTPRequest &request)
{
    Incoming incoming;
    incoming.post = request.method == QLatin1String("POST");
    if (request.path == kGitEventPath)
        incoming.route = Route::gitReport;
    else if (request.path == kGhEventPath)
        incoming.route = Route::ghReport;
    else if (request.path == kCommandEventPath)
        incoming.route = Route::commandReport;
    incoming.token = bearerToken(request);
    incoming.body = request.body;
    return incoming;
}

MCPApprovalServer::Incoming MCPApprovalServer::incomingOf(const HTTPRequestView &request)
{
    Incoming incoming;
    incoming.post = request.method == QByteArrayView("POST");
    if (request.path == QByteArrayView(kGitEventPath.data(), kGitEventPath.size()))
        incoming.route = Route::gitReport;
    else if (request.path == QByteArrayView(kGhEventPath.data(), kGhEventPath.size()))
        incoming.route = Route::ghReport;
    else if (request.path == QByteArrayView(kCommandEventPath.data(), kCommandEventPath.size()))
        incoming.route = Route::commandReport;
    // The view is cut only from ASCII heads.
    if (request.authorization.startsWith(QByteArrayView(kBearer.data(), kBearer.size())))
        incoming.token = QString::fromLatin1(request.authorization.sliced(kBearer.size()));
    incoming.body = request.body;
    return incoming;
}

QCoro::Task<HTTPResponse> MCPApprovalServer::handle(HTTPRequest request)
{
    Answer answer = answerAtOnce(incomingOf(request));
    if (answer.ready)
        co_return std::move(*answer.ready);
    auto finishing = finishTool(std::move(*answer.pending), std::move(answer.requestID));
    HTTPResponse response = co_await finishing;
    co_return response;
}

MCPApprovalServer::Answer MCPApprovalServer::answerAtOnce(const Incoming &request)
{
    if (!request.post)
        return {emptyResponse(405, QStringLiteral("Method Not Allowed")), std::nullopt, {}};
    switch (request.route) {
    case Route::gitReport:
        return {handleReport<GitReportCall>(request, &TokenHandlers::gitReport, &oneReport<GitReportCall>), std::nullopt, {}};
    case Route::ghReport:
        return {handleReport<GhReportCall>(request, &TokenHandlers::ghReport, &oneReport<GhReportCall>), std::nullopt, {}};
    case Route::commandReport:
        return {handleReport<CommandReportCall>(request, &TokenHandlers::commandReport, &parseCommandReports), std::nullopt, {}};
    case Route::mcp:
        break;
    }
    return answerMCP(request);
}

MCPApprovalServer::Answer MCPApprovalServer::answerMCP(const Incoming &request)
{
    const auto at = [](HTTPResponse response) { return Answer{std::move(response), std::nullopt, {}}; };
    const TokenHandlers *handlers = handlersFor(request.token);
    if (!handlers || !handlers->approval)
        return at(unauthorized());

    const std::optional<JSONValue> body = JSONValue::tryParse(request.body);
    if (!body)
        return at(rpcError(JSONValue(), -32700, QStringLiteral("Parse error")));
    const std::optional<JSONValue> id = member(*body, QStringLiteral("id"));
    if (!id)
        return at(accepted()); // a notification (or a batch): nothing runs
    const QString method = textMember(*body, QStringLiteral("method")).value_or(QString());

    if (method == QLatin1String("initialize")) {
        const auto params = member(*body, QStringLiteral("params"));
        const QString version = params ? textMember(*params, QStringLiteral("protocolVersion")).value_or(QString::fromLatin1(kDefaultProtocolVersion))
                                       : QString::fromLatin1(kDefaultProtocolVersion);
        return at(rpcResult(*id, JSONValue::object({
                                     {QStringLiteral("protocolVersion"), version},
                                     {QStringLiteral("capabilities"), JSONValue::object({{QStringLiteral("tools"), JSONValue::object({{QStringLiteral("listChanged"), false}})}})},
                                     {QStringLiteral("serverInfo"), JSONValue::object({{QStringLiteral("name"), "kelvane-approval"}, {QStringLiteral("version"), "0.1.0"}})},
                                 })));
    }
    if (method == QLatin1String("ping"))
        return at(rpcResult(*id, JSONValue(JSONValue::Object())));
    if (method == QLatin1String("tools/list")) {
        JSONValue::Array tools{approveDefinition(), checkConflictDefinition()};
        if (handlers->hostExec)
            tools.push_back(hostExecDefinition());
        return at(rpcResult(*id, JSONValue::object({{QStringLiteral("tools"), JSONValue(std::move(tools))}})));
    }
    if (method != QLatin1String("tools/call"))
        return at(rpcError(*id, -32601, QStringLiteral("Method not found: ") + method));

    const std::optional<JSONValue> params = member(*body, QStringLiteral("params"));
    const std::optional<QString> name = params ? textMember(*params, QStringLiteral("name")) : std::nullopt;
    const JSONValue arguments = params ? member(*params, QStringLiteral("arguments")).value_or(JSONValue()) : JSONValue();

    // Each handler is copied before it runs: it may register or unregister tokens.
    if (name == kToolName) {
        ApprovalCall call;
        call.toolName = textMember(arguments, QStringLiteral("tool_name")).value_or(QStringLiteral("unknown"));
        // Any JSON type is passed on as it came, null included; only a missing input is {}.
        const auto input = arguments.objectValue() ? arguments[QStringLiteral("input")] : std::nullopt;
        call.input = input.value_or(JSONValue(JSONValue::Object()));
        call.toolUseID = textMember(arguments, QStringLiteral("tool_use_id"));
        ApprovalHandler handler = handlers->approval;
        QCoro::Task<Reply> task = handler(std::move(call));
        return {std::nullopt, PendingTool{ToolWait<ApprovalHandler, Reply>{std::move(handler), std::move(task)}}, *id};
    }
    if (name == kConflictToolName) {
        ConflictCall call;
        call.files = textListMember(arguments, QStringLiteral("files"));
        call.task = textMember(arguments, QStringLiteral("task")).value_or(QString());
        if (!handlers->conflict)
            return at(toolResult(*id, ConflictReply{ConflictResolution::noConflict}.wireJSON()));
        ConflictHandler handler = handlers->conflict;
        QCoro::Task<ConflictReply> task = handler(std::move(call));
        return {std::nullopt, PendingTool{ToolWait<ConflictHandler, ConflictReply>{std::move(handler), std::move(task)}}, *id};
    }
    if (name == kHostExecToolName) {
        HostExecCall call{textMember(arguments, QStringLiteral("command")).value_or(QString())};
        if (!handlers->hostExec)
            return at(toolResult(*id, HostExecReply::denied(QStringLiteral("Host execution is not enabled.")).wireJSON()));
        HostExecHandler handler = handlers->hostExec;
        QCoro::Task<HostExecReply> task = handler(std::move(call));
        return {std::nullopt, PendingTool{ToolWait<HostExecHandler, HostExecReply>{std::move(handler), std::move(task)}}, *id};
    }
    return at(rpcError(*id, -32602, QStringLiteral("Unknown tool")));
}

QCoro::Task<HTTPResponse> MCPApprovalServer::finishTool(PendingTool pending, JSONValue requestID)
{
    QString text;
    if (auto *approval = std::get_if<ToolWait<ApprovalHandler, Reply>>(&pending)) {
        const Reply reply = co_await approval->task;
        text = reply.wireJSON();
    } else if (auto *conflict = std::get_if<ToolWait<ConflictHandler, ConflictReply>>(&pending)) {
        const ConflictReply reply = co_await conflict->task;
        text = reply.wireJSON();
    } else {
        auto &hostExec = std::get<ToolWait<HostExecHandler, HostExecReply>>(pending);
        const HostExecReply reply = co_await hostExec.task;
        text = reply.wireJSON();
    }
    co_return toolResult(requestID, text);
}

// ---- Report routes ----

template<class Call>
HTTPResponse MCPApprovalServer::handleReport(const Incoming &request,
                                             std::function<void(const Call &)> TokenHandlers::*slot,
                                             QList<Call> (*parse)(const JSONValue &))
{
    const TokenHandlers *handlers = handlersFor(request.token);
    // A copy: the handler may register or unregister tokens.
    const std::function<void(const Call &)> handler = handlers ? handlers->*slot : std::function<void(const Call &)>();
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
    const std::optional<QString> sessionID = textMember(body, QStringLiteral("sessionId"));
    QList<CommandReportCall> reports;
    if (textMember(body, QStringLiteral("type")) == QLatin1String("command-batch")) {
        const auto events = member(body, QStringLiteral("events"));
        if (const JSONValue::Array *array = events ? events->arrayValue() : nullptr) {
            for (const JSONValue &event : *array) {
                CommandReportCall report;
                report.commandLine = textMember(event, QStringLiteral("line")).value_or(QString());
                report.cwd = textMember(event, QStringLiteral("cwd")).value_or(QString());
                report.exitCode = intMember(event, QStringLiteral("exitCode")).value_or(0);
                report.durationMs = intMember(event, QStringLiteral("durationMs"));
                report.source = CommandReportCall::Source::tracer;
                report.sessionID = sessionID;
                reports.append(std::move(report));
            }
        }
        return reports;
    }
    CommandReportCall report;
    report.argv = textListMember(body, QStringLiteral("argv"));
    report.command = textMember(body, QStringLiteral("command"));
    report.commandLine = textMember(body, QStringLiteral("commandLine"));
    report.cwd = textMember(body, QStringLiteral("cwd")).value_or(QString());
    report.exitCode = intMember(body, QStringLiteral("exitCode")).value_or(0);
    report.durationMs = intMember(body, QStringLiteral("durationMs"));
    report.stdout = textMember(body, QStringLiteral("stdout")).value_or(QString());
    report.stderr = textMember(body, QStringLiteral("stderr")).value_or(QString());
    const auto truncated = member(body, QStringLiteral("truncated"));
    report.truncated = truncated ? truncated->boolValue().value_or(false) : false;
    report.source = CommandReportCall::Source::shim;
    report.sessionID = sessionID;
    reports.append(std::move(report));
    return reports;
}

} // namespace kelvane
