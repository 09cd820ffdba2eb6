/*
 * Turns one server notification, a method name with its JSON parameters, into zero or more chat
 * events, each paired with the native name it came from. The method picks the branch first; for
 * started and completed items the item's type then picks a second one. Little is remembered
 * between notifications: which tool calls were already announced, the denial texts by call id and
 * the turn id that usage reports are checked against. Because of the first of these, the
 * notifications of a run have to pass through the same decoder in the order they arrive. Absent
 * fields get fallback values, and a method unknown here is passed on as a raw event.
 */
#include "CodexAppServerDecoder.h"

#include "Backends/Codex/CodexFields.h"

namespace kelvane {

namespace F = CodexFields;

namespace {

// Notifications that carry nothing the chat shows.
const QSet<QString> &silentMethods()
{
    // Matched exactly, before any other branch of decode(). A method neither listed here nor
    // handled there reaches the chat as a raw event, so a new notification without display value
    // belongs in this set. Dropping the command output deltas leaves the tool result intact:
    // decodeCommandExecution() reads aggregatedOutput from the completed item.
    static const QSet<QString> methods{
        QStringLiteral("thread/started"),
        QStringLiteral("turn/started"),
        QStringLiteral("item/reasoning/summaryPartAdded"),
        QStringLiteral("item/commandExecution/outputDelta"),
        QStringLiteral("item/commandExecution/terminalInteraction"),
        QStringLiteral("item/fileChange/outputDelta"),
        QStringLiteral("item/fileChange/patchUpdated"),
        QStringLiteral("item/mcpToolCall/progress"),
        QStringLiteral("item/plan/delta"),
        QStringLiteral("item/autoApprovalReview/started"),
        QStringLiteral("item/autoApprovalReview/completed"),
        QStringLiteral("thread/status/changed"),
        QStringLiteral("mcpServer/startupStatus/updated"),
        QStringLiteral("account/rateLimits/updated"),
        QStringLiteral("remoteControl/status/changed"),
    };
    return methods;
}

} // namespace

// An empty result is normal: silent methods, text items that have only started and usage of
// another turn all give one. Where several events come back, their order matters, such as a tool
// call's start before its completion and its result.
std::vector<CodexAppServerDecoder::Decoded> CodexAppServerDecoder::decode(const QString &method,
                                                                          const JSONValue &params)
{
    std::vector<Decoded> out;
    if (silentMethods().contains(method))
        return out;
    if (method == QLatin1String("turn/completed")) {
        decodeTurnCompleted(params, method, out);
    } else if (method == QLatin1String("item/started")) {
        decodeItem(params["item"], Phase::started, method, out);
    } else if (method == QLatin1String("item/completed")) {
        decodeItem(params["item"], Phase::completed, method, out);
    } else if (method == QLatin1String("item/agentMessage/delta") || method == QLatin1String("item/reasoning/textDelta")
               || method == QLatin1String("item/reasoning/summaryTextDelta")) {
        // The true marks a piece of streamed text; decodeItem() passes false with the full text
        // once the item completes. The piece comes from "delta", else from "text", else it is
        // empty.
        TextChunk chunk{F::stringOr(params, "itemId", QStringLiteral("msg-unknown")),
                        F::string(params, "delta").value_or(F::stringOr(params, "text", QString())), true,
                        std::nullopt};
        out.push_back({method, method == QLatin1String("item/agentMessage/delta")
                                   ? AgentEvent::Kind::assistantText(chunk)
                                   : AgentEvent::Kind::thinking(chunk)});
    } else if (method == QLatin1String("thread/tokenUsage/updated")) {
        decodeTokenUsage(params, method, out);
    } else if (method == QLatin1String("error")) {
        decodeError(params, method, out);
    } else {
        out.push_back({method, AgentEvent::Kind::raw(Raw{params})});
    }
    return out;
}

// Uses no decoder state and makes no events; it only ties a file change item's id to the paths it
// touches. It also accepts item/updated, which decode() has no branch for. A result never has an
// empty path list: without an id or a single readable path there is none.
std::optional<CodexAppServerDecoder::ItemPaths> CodexAppServerDecoder::fileChangeItemPaths(const QString &method,
                                                                                           const JSONValue &params)
{
    if (method != QLatin1String("item/started") && method != QLatin1String("item/updated")
        && method != QLatin1String("item/completed"))
        return std::nullopt;
    const std::optional<JSONValue> item = params["item"];
    const std::optional<QString> id = F::string(item, "id");
    // An empty optional is unequal to any string, so an item without a type is turned away here
    // just like one of another type.
    if (F::string(item, "type") != QStringLiteral("fileChange") || !id)
        return std::nullopt;
    QStringList paths;
    if (const JSONValue::Array *changes = F::array(F::field(item, "changes"))) {
        for (const JSONValue &change : *changes)
            if (const std::optional<QString> path = F::string(change, "path"))
                paths.append(*path);
    }
    if (paths.isEmpty())
        return std::nullopt;
    return ItemPaths{*id, paths};
}

// Tool items are decoded in both phases, so that a running call can be shown. Messages and
// reasoning wait for completion, since their text arrives as deltas until then.
void CodexAppServerDecoder::decodeItem(const std::optional<JSONValue> &item, Phase phase, const QString &method,
                                       std::vector<Decoded> &out)
{
    const std::optional<QString> type = F::string(item, "type");
    if (!type) {
        // Without a type there is nothing to choose by, so the item goes out raw in either phase;
        // if the item itself is absent, the method name stands in for it.
        out.push_back({method, AgentEvent::Kind::raw(Raw{item.value_or(JSONValue(method))})});
        return;
    }
    // The dereferences of item below rely on the check above: a type can only have been read from
    // an item that is present.
    const QString native = QStringLiteral("item/") + *type;
    const bool completed = phase == Phase::completed;
    if (*type == QLatin1String("agentMessage")) {
        if (completed)
            out.push_back({native, AgentEvent::Kind::assistantText(
                                       TextChunk{F::stringOr(item, "id", QStringLiteral("msg-unknown")),
                                                 F::stringOr(item, "text", QString()), false, std::nullopt})});
    } else if (*type == QLatin1String("reasoning")) {
        if (completed)
            out.push_back(
                {native, AgentEvent::Kind::thinking(TextChunk{F::stringOr(item, "id", QStringLiteral("msg-unknown")),
                                                              joinedReasoning(*item), false, std::nullopt})});
    } else if (*type == QLatin1String("commandExecution")) {
        decodeCommandExecution(*item, phase, out);
    } else if (*type == QLatin1String("fileChange")) {
        decodeFileChange(*item, phase, out);
    } else if (*type == QLatin1String("mcpToolCall")) {
        decodeMCPToolCall(*item, phase, out);
    } else if (*type == QLatin1String("webSearch")) {
        decodeWebSearch(*item, phase, out);
    } else if (*type == QLatin1String("userMessage")) {
        // the chat shows the user's own message already
    } else if (completed) {
        // Only on completion, so an item of an unknown type shows once and not twice. The
        // userMessage branch has to stay ahead of this one, or the user's text would come out raw.
        out.push_back({native, AgentEvent::Kind::raw(Raw{*item})});
    }
}

// Called in both phases. The first call for an id emits the start and later ones do nothing, so a
// call whose item/started never came still gets its start event just before its completion.
void CodexAppServerDecoder::announce(const ToolCall &call, const QString &native, std::vector<Decoded> &out)
{
    if (m_startedToolCallIDs.contains(call.toolCallID))
        return;
    m_startedToolCallIDs.insert(call.toolCallID);
    out.push_back({native, AgentEvent::Kind::toolCallStarted(call)});
}

// A finished command gives up to three events in a fixed order: the start if not yet announced,
// the completion, then the result. All carry the same call id, which ties them together.
void CodexAppServerDecoder::decodeCommandExecution(const JSONValue &item, Phase phase, std::vector<Decoded> &out)
{
    const QString native = QStringLiteral("item/commandExecution");
    JSONValue::Object input{{QStringLiteral("command"), JSONValue(F::stringOr(item, "command", QString()))}};
    if (const std::optional<QString> cwd = F::string(item, "cwd"))
        input.emplace(QStringLiteral("cwd"), JSONValue(*cwd));
    const ToolCall call{F::stringOr(item, "id", QStringLiteral("cmd-unknown")), QStringLiteral("Bash"),
                        JSONValue(std::move(input)), std::nullopt};
    announce(call, native, out);
    if (phase != Phase::completed)
        return;
    out.push_back({native, AgentEvent::Kind::toolCallCompleted(call)});
    const std::optional<QString> status = F::string(item, "status");
    if (status == QStringLiteral("declined")) {
        // Never run: what the chat shows is the denial, as an error.
        const QString denial = m_denials.value(call.toolCallID, QString(kDeniedText));
        out.push_back({native, AgentEvent::Kind::toolResult(ToolResult{call.toolCallID, JSONValue(denial), true})});
        return;
    }
    const std::optional<qint64> exitCode = F::integer(item, "exitCode");
    // Either sign is enough: exit code 2 fails whatever the status says, and status "failed" fails
    // even with exit code 0 or none. No exit code with any other status counts as success.
    const bool failed = (exitCode && *exitCode != 0) || status == QStringLiteral("failed");
    out.push_back({native, AgentEvent::Kind::toolResult(ToolResult{
                               call.toolCallID, item["aggregatedOutput"].value_or(JSONValue(QString())), failed})});
}

void CodexAppServerDecoder::decodeMCPToolCall(const JSONValue &item, Phase phase, std::vector<Decoded> &out)
{
    const QString native = QStringLiteral("item/mcpToolCall");
    // Server "files" with tool "read" becomes "mcp__files__read".
    const QString name = QStringLiteral("mcp__") + F::stringOr(item, "server", QStringLiteral("server"))
                         + QStringLiteral("__") + F::stringOr(item, "tool", QStringLiteral("tool"));
    const ToolCall call{F::stringOr(item, "id", QStringLiteral("mcp-unknown")), name,
                        item["arguments"].value_or(JSONValue(JSONValue::Object{})), std::nullopt};
    announce(call, native, out);
    if (phase != Phase::completed)
        return;
    out.push_back({native, AgentEvent::Kind::toolCallCompleted(call)});
    // Unlike a command there is no exit code to consult, so the status alone decides.
    const bool failed = F::string(item, "status") == QStringLiteral("failed");
    out.push_back({native, AgentEvent::Kind::toolResult(
                               ToolResult{call.toolCallID, item["result"].value_or(JSONValue()), failed})});
}

// Ends with the completion event and has no tool result. The call is built anew in each phase, so
// the completion carries the query as the finished item gives it, even if it was empty at the
// start.
void CodexAppServerDecoder::decodeWebSearch(const JSONValue &item, Phase phase, std::vector<Decoded> &out)
{
    const QString native = QStringLiteral("item/webSearch");
    const ToolCall call{F::stringOr(item, "id", QStringLiteral("web-unknown")), QStringLiteral("WebSearch"),
                        JSONValue::object({{QStringLiteral("query"), F::stringOr(item, "query", QString())}}),
                        std::nullopt};
    announce(call, native, out);
    if (phase == Phase::completed)
        out.push_back({native, AgentEvent::Kind::toolCallCompleted(call)});
}

void CodexAppServerDecoder::decodeFileChange(const JSONValue &item, Phase phase, std::vector<Decoded> &out)
{
    // Only changes that were really applied are reported: a started, failed or declined item gives
    // no event.
    if (phase != Phase::completed || F::string(item, "status") != QStringLiteral("completed"))
        return;
    const QString id = F::stringOr(item, "id", QString());
    const JSONValue::Array *changes = F::array(item["changes"]);
    if (!changes)
        return;
    for (const JSONValue &change : *changes) {
        const std::optional<QString> path = F::string(change, "path");
        if (!path)
            continue;
        const std::optional<JSONValue> kind = change["kind"];
        const std::optional<QString> kindType = F::string(kind, "type");
        // Also the value for a missing or unfamiliar kind, so such a change is still reported, as
        // an update.
        FileChange::ChangeKind changeKind = FileChange::ChangeKind::update;
        std::optional<QString> destination;
        if (kindType == QStringLiteral("add")) {
            changeKind = FileChange::ChangeKind::add;
        } else if (kindType == QStringLiteral("delete")) {
            changeKind = FileChange::ChangeKind::delete_;
        } else if (kindType == QStringLiteral("update")) {
            // Kept: a trunk lands both ends of a move, or the new file never lands.
            destination = F::string(kind, "move_path");
            // A move arrives as an update with a move_path. With path "a.txt" and move_path
            // "b.txt" the event is a rename from a.txt to b.txt; without move_path it stays an
            // update.
            if (destination)
                changeKind = FileChange::ChangeKind::rename;
        }
        out.push_back({QStringLiteral("item/fileChange"),
                       AgentEvent::Kind::fileChange(FileChange{*path, changeKind, id, std::nullopt, destination})});
    }
}

// A failed turn gives two events, the error first and then the completion, so the end of the turn
// is reported whatever its status. The fields may sit under "turn" or directly in the parameters.
void CodexAppServerDecoder::decodeTurnCompleted(const JSONValue &params, const QString &method,
                                                std::vector<Decoded> &out)
{
    const JSONValue turn = params["turn"].value_or(params);
    const std::optional<QString> status = F::string(turn, "status");
    if (status == QStringLiteral("failed")) {
        const std::optional<JSONValue> error = turn["error"];
        // Tries the error's "message", then the error itself if it is a plain string, then the
        // fixed text.
        QString message = F::string(error, "message")
                              .value_or(error ? error->stringValue().value_or(QStringLiteral("Turn failed"))
                                              : QStringLiteral("Turn failed"));
        out.push_back({method, AgentEvent::Kind::error(AgentError{false, std::move(message), error})});
    }
    out.push_back({method, AgentEvent::Kind::turnCompleted(TurnCompleted{status, std::nullopt})});
}

// Summary parts come before content parts, one per line: summary ["A"] and content ["B", "C"] give
// "A\nB\nC". The item's "text" counts only when both lists are empty.
QString CodexAppServerDecoder::joinedReasoning(const JSONValue &item)
{
    QStringList parts = F::strings(item, "summary");
    parts += F::strings(item, "content");
    if (!parts.isEmpty())
        return parts.join(QLatin1Char('\n'));
    return F::stringOr(item, "text", QString());
}

void CodexAppServerDecoder::decodeTokenUsage(const JSONValue &params, const QString &method,
                                             std::vector<Decoded> &out) const
{
    const std::optional<QString> turn = F::string(params, "turnId");
    // Drops a report only when both ids are known and differ; if either is missing, the usage is
    // let through.
    if (turn && m_turnID && *turn != *m_turnID)
        return;
    const JSONValue usage = params["tokenUsage"].value_or(params);
    // Prefers the "last" figures, else takes the counts from the usage object itself, which in
    // turn may be the parameters. A count that is absent stays empty rather than becoming zero.
    const JSONValue source = usage["last"].value_or(usage);
    Usage u;
    u.inputTokens = F::integer(source, "inputTokens");
    u.cachedInputTokens = F::integer(source, "cachedInputTokens");
    u.outputTokens = F::integer(source, "outputTokens");
    u.reasoningTokens = F::integer(source, "reasoningOutputTokens");
    u.contextInputTokens = F::contextInput(u.inputTokens, u.cachedInputTokens);
    out.push_back({method, AgentEvent::Kind::usage(u)});
}

void CodexAppServerDecoder::decodeError(const JSONValue &params, const QString &method, std::vector<Decoded> &out)
{
    const std::optional<JSONValue> error = params["error"];
    // The order is the error's "message", the error as a plain string, the "message" beside it,
    // then "Error".
    QString message = F::string(error, "message")
                          .value_or((error ? error->stringValue() : std::nullopt)
                                        .value_or(F::stringOr(params, "message", QStringLiteral("Error"))));
    const std::optional<JSONValue> willRetry = params["willRetry"];
    // Recoverable only if willRetry is a boolean true; a missing or non-boolean value counts as
    // final.
    const bool recoverable = willRetry ? willRetry->boolValue().value_or(false) : false;
    out.push_back({method, AgentEvent::Kind::error(AgentError{recoverable, std::move(message), params})});
}

} // namespace kelvane
