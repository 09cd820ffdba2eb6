#include "GrokACPDecoder.h"

#include "Backends/Grok/GrokACPFields.h"

#include <cmath>

namespace kelvane {

namespace {

const QString kSessionUpdate = QStringLiteral("session/update");
const QString kNativeToolCall = QStringLiteral("session/update:tool_call");
const QString kNativeToolCallUpdate = QStringLiteral("session/update:tool_call_update");
const QString kUnknownCall = QStringLiteral("call-unknown");

using GrokACPFields::stringField;

bool isCompleting(const std::optional<QString> &status)
{
    return status == QLatin1String("completed") || status == QLatin1String("failed");
}

bool isEditingKind(const QString &kind)
{
    return kind == QLatin1String("edit") || kind == QLatin1String("delete") || kind == QLatin1String("move");
}

FileChange::ChangeKind changeKind(const QString &kind)
{
    if (kind == QLatin1String("delete"))
        return FileChange::ChangeKind::delete_;
    if (kind == QLatin1String("move"))
        return FileChange::ChangeKind::rename;
    return FileChange::ChangeKind::update;
}

} // namespace

GrokACPDecoder::GrokACPDecoder(QString fallbackMessageID)
    : m_fallbackMessageID(std::move(fallbackMessageID))
{
}

std::vector<GrokACPDecoder::Decoded> GrokACPDecoder::finishTurn()
{
    std::vector<Decoded> out;
    for (const auto &[id, text] : std::as_const(m_replies)) {
        if (text.isEmpty())
            continue;
        TextChunk whole;
        whole.messageID = id;
        whole.text = text;
        whole.isPartial = false;
        out.push_back({QStringLiteral("session/prompt"), AgentEvent::Kind::assistantText(std::move(whole))});
    }
    m_replies.clear();
    m_unnamedOpen = Unnamed::none;
    return out;
}

std::vector<GrokACPDecoder::Decoded> GrokACPDecoder::decode(const QString &method, const JSONValue &params)
{
    std::vector<Decoded> out;
    if (method != kSessionUpdate) {
        out.push_back({method, AgentEvent::Kind::raw(Raw{params})});
        return out;
    }
    const JSONValue update = params["update"].value_or(params);
    const std::optional<QString> sessionUpdate = stringField(update, "sessionUpdate");
    if (!sessionUpdate) {
        out.push_back({kSessionUpdate, AgentEvent::Kind::raw(Raw{update})});
        return out;
    }
    const QString &name = *sessionUpdate;
    if (name == QLatin1String("agent_message_chunk")) {
        out.push_back(textChunk(update, name, false));
    } else if (name == QLatin1String("agent_thought_chunk")) {
        out.push_back(textChunk(update, name, true));
    } else if (name == QLatin1String("tool_call")) {
        m_unnamedOpen = Unnamed::none;
        decodeToolCall(update, out);
    } else if (name == QLatin1String("tool_call_update")) {
        m_unnamedOpen = Unnamed::none;
        decodeToolCallUpdate(update, out);
    } else if (name == QLatin1String("usage_update")) {
        if (std::optional<AgentEvent::Kind> usage = usageUpdate(update))
            out.push_back({QStringLiteral("session/update:usage_update"), std::move(*usage)});
        else
            out.push_back({kSessionUpdate, AgentEvent::Kind::raw(Raw{update})});
    } else if (name == QLatin1String("plan") || name == QLatin1String("available_commands_update")
               || name == QLatin1String("current_mode_update") || name == QLatin1String("config_option_update")
               || name == QLatin1String("user_message_chunk")) {
        // Nothing the chat shows.
    } else {
        out.push_back({kSessionUpdate, AgentEvent::Kind::raw(Raw{update})});
    }
    return out;
}

std::optional<AgentEvent::Kind> GrokACPDecoder::usageUpdate(const JSONValue &update)
{
    // "used": the tokens now in the context; "cost": the session's cost so far.
    const std::optional<JSONValue> used = update["used"];
    const std::optional<qint64> tokens = used ? used->intValue() : std::nullopt;
    if (!tokens || *tokens < 0)
        return std::nullopt;
    Usage usage;
    usage.contextInputTokens = *tokens;
    if (const std::optional<JSONValue> cost = update["cost"]) {
        const std::optional<JSONValue> amount = (*cost)["amount"];
        const std::optional<double> value = amount ? amount->numberValue() : std::nullopt;
        const std::optional<QString> currency = stringField(*cost, "currency");
        if (value && std::isfinite(*value) && *value >= 0 && currency
            && currency->compare(QLatin1String("USD"), Qt::CaseInsensitive) == 0)
            usage.costUSD = *value;
    }
    return AgentEvent::Kind::usage(usage);
}

std::optional<GrokACPDecoder::AnnouncedToolCall> GrokACPDecoder::announcedToolCall(const QString &id) const
{
    const auto it = m_announced.constFind(id);
    if (it == m_announced.constEnd())
        return std::nullopt;
    return *it;
}

GrokACPDecoder::Decoded GrokACPDecoder::textChunk(const JSONValue &update, const QString &sessionUpdate,
                                                  bool thinking)
{
    TextChunk chunk;
    if (const std::optional<QString> named = stringField(update, "messageId")) {
        chunk.messageID = *named;
    } else {
        const Unnamed kind = thinking ? Unnamed::thought : Unnamed::message;
        if (m_unnamedOpen != kind)
            ++m_unnamedMessages;
        chunk.messageID = m_unnamedMessages == 1
                              ? m_fallbackMessageID
                              : m_fallbackMessageID + QLatin1Char('-') + QString::number(m_unnamedMessages);
        m_unnamedOpen = kind;
    }
    chunk.text = contentText(update["content"]);
    chunk.isPartial = true;
    if (!thinking) {
        const auto it = std::find_if(m_replies.begin(), m_replies.end(),
                                     [&](const auto &reply) { return reply.first == chunk.messageID; });
        if (it == m_replies.end())
            m_replies.append({chunk.messageID, chunk.text});
        else
            it->second += chunk.text;
    }
    AgentEvent::Kind kind = thinking ? AgentEvent::Kind::thinking(chunk) : AgentEvent::Kind::assistantText(chunk);
    return {QStringLiteral("session/update:") + sessionUpdate, std::move(kind)};
}

void GrokACPDecoder::store(const QString &id, const AnnouncedToolCall &announced, bool updatesFileChanges)
{
    m_announced.insert(id, announced);
    m_toolCalls.insert(id, ToolCall{id, toolName(announced.kind),
                                    normalizedInput(announced.kind, announced.rawInput, announced.locations),
                                    std::nullopt});
    if (!updatesFileChanges || !isEditingKind(announced.kind))
        return;
    const QStringList paths = editPaths(announced.kind, announced.rawInput, announced.locations);
    // A later description without paths keeps what an earlier one named.
    if (paths.isEmpty())
        return;
    QList<FileChange> changes;
    for (const QString &path : paths)
        changes.append(FileChange{path, changeKind(announced.kind), id, std::nullopt});
    m_pendingFileChanges.insert(id, changes);
}

void GrokACPDecoder::decodeToolCall(const JSONValue &update, std::vector<Decoded> &out)
{
    const QString id = stringField(update, "toolCallId").value_or(kUnknownCall);
    AnnouncedToolCall announced{stringField(update, "kind").value_or(QStringLiteral("other")),
                                update["rawInput"].value_or(JSONValue(JSONValue::Object{})),
                                locationPaths(update["locations"])};
    store(id, announced, true);
    m_completedIDs.remove(id);
    if (!m_startedToolCallIDs.contains(id)) {
        m_startedToolCallIDs.insert(id);
        out.push_back({kNativeToolCall, AgentEvent::Kind::toolCallStarted(m_toolCalls.value(id))});
    }
    if (isCompleting(stringField(update, "status")))
        complete(id, update, out);
}

void GrokACPDecoder::decodeToolCallUpdate(const JSONValue &update, std::vector<Decoded> &out)
{
    const QString id = stringField(update, "toolCallId").value_or(kUnknownCall);
    if (const auto it = m_announced.constFind(id); it != m_announced.constEnd()) {
        const AnnouncedToolCall &before = *it;
        const QStringList locations = locationPaths(update["locations"]);
        const AnnouncedToolCall merged{stringField(update, "kind").value_or(before.kind),
                                       mergedObject(before.rawInput, update["rawInput"]),
                                       locations.isEmpty() ? before.locations : locations};
        // The changes of a completed call were reported or dropped with it; a later update
        // must not bring them back.
        const ToolCall shown = m_toolCalls.value(id);
        const bool completed = m_completedIDs.contains(id);
        store(id, merged, !completed);
        // A running call announced with little input is shown again once an update refines it;
        // a completing update shows the refined call by completing it.
        const ToolCall refined = m_toolCalls.value(id);
        if (!completed && !isCompleting(stringField(update, "status")) && !(refined == shown))
            out.push_back({kNativeToolCallUpdate, AgentEvent::Kind::toolCallStarted(refined)});
    }
    if (isCompleting(stringField(update, "status")))
        complete(id, update, out);
}

void GrokACPDecoder::complete(const QString &id, const JSONValue &update, std::vector<Decoded> &out)
{
    if (const auto it = m_toolCalls.constFind(id); it != m_toolCalls.constEnd())
        out.push_back({kNativeToolCallUpdate, AgentEvent::Kind::toolCallCompleted(*it)});
    const bool failed = stringField(update, "status") == QLatin1String("failed");
    out.push_back({kNativeToolCallUpdate,
                   AgentEvent::Kind::toolResult(ToolResult{id, toolOutput(update["content"]), failed})});
    const QList<FileChange> changes = m_pendingFileChanges.take(id);
    m_completedIDs.insert(id);
    if (failed)
        return;
    for (const FileChange &change : changes)
        out.push_back({kNativeToolCallUpdate, AgentEvent::Kind::fileChange(change)});
}

QString GrokACPDecoder::toolName(const QString &kind)
{
    if (kind == QLatin1String("execute"))
        return QStringLiteral("Bash");
    if (kind == QLatin1String("read"))
        return QStringLiteral("Read");
    if (isEditingKind(kind))
        return QStringLiteral("Edit");
    if (kind == QLatin1String("search"))
        return QStringLiteral("Grep");
    if (kind == QLatin1String("fetch"))
        return QStringLiteral("WebFetch");
    if (kind == QLatin1String("think"))
        return QStringLiteral("Think");
    return QStringLiteral("Tool");
}

JSONValue GrokACPDecoder::normalizedInput(const QString &kind, const JSONValue &rawInput, const QStringList &locations)
{
    JSONValue::Object input;
    if (const JSONValue::Object *object = rawInput.objectValue())
        input = *object;
    const auto addMissing = [&input](const QString &key, const JSONValue &value) {
        if (input.find(key) == input.end())
            input.emplace(key, value);
    };
    if (kind == QLatin1String("execute")) {
        QString command;
        if (const std::optional<QString> cmd = stringField(rawInput, "cmd"))
            command = *cmd;
        else if (const std::optional<QString> text = rawInput.stringValue())
            command = *text;
        addMissing(QStringLiteral("command"), command);
    } else if (isEditingKind(kind) || kind == QLatin1String("read")) {
        if (const std::optional<QString> path = canonicalPath(rawInput, locations))
            addMissing(QStringLiteral("file_path"), *path);
    } else if (kind == QLatin1String("fetch")) {
        addMissing(QStringLiteral("url"), stringField(rawInput, "uri").value_or(QString()));
    } else if (kind == QLatin1String("search")) {
        addMissing(QStringLiteral("query"), stringField(rawInput, "pattern").value_or(QString()));
    }
    return JSONValue(std::move(input));
}

QStringList GrokACPDecoder::editPaths(const QString &kind, const JSONValue &rawInput, const QStringList &locations)
{
    if (kind == QLatin1String("edit") || kind == QLatin1String("delete")) {
        if (!locations.isEmpty())
            return locations;
        if (const std::optional<QString> path = canonicalPath(rawInput, {}))
            return {*path};
        return {};
    }
    if (kind == QLatin1String("move")) {
        QStringList paths = locations;
        for (const char *key : {"source", "destination", "old_path", "new_path", "from", "to", "file_path", "path"}) {
            const std::optional<QString> path = stringField(rawInput, key);
            if (path && !paths.contains(*path))
                paths.append(*path);
        }
        return paths;
    }
    return {};
}

QStringList GrokACPDecoder::locationPaths(const std::optional<JSONValue> &locations)
{
    QStringList paths;
    const JSONValue::Array *array = locations ? locations->arrayValue() : nullptr;
    if (!array)
        return paths;
    for (const JSONValue &location : *array) {
        if (const std::optional<QString> path = stringField(location, "path"))
            paths.append(*path);
    }
    return paths;
}

std::optional<QString> GrokACPDecoder::canonicalPath(const JSONValue &rawInput, const QStringList &locations)
{
    for (const char *key : {"file_path", "path", "filePath", "notebook_path"}) {
        if (std::optional<QString> path = stringField(rawInput, key))
            return path;
    }
    if (!locations.isEmpty())
        return locations.first();
    return std::nullopt;
}

QString GrokACPDecoder::contentText(const std::optional<JSONValue> &content)
{
    if (!content)
        return QString();
    if (const JSONValue::Array *array = content->arrayValue()) {
        QString text;
        for (const JSONValue &element : *array)
            text += stringField(element, "text").value_or(QString());
        return text;
    }
    if (std::optional<QString> text = stringField(*content, "text"))
        return *text;
    return content->stringValue().value_or(QString());
}

JSONValue GrokACPDecoder::toolOutput(const std::optional<JSONValue> &content)
{
    if (!content)
        return JSONValue();
    const JSONValue::Array *array = content->arrayValue();
    if (!array)
        return *content;
    QStringList texts;
    for (const JSONValue &element : *array) {
        const std::optional<JSONValue> inner = element["content"];
        std::optional<QString> text = inner ? stringField(*inner, "text") : std::nullopt;
        if (!text)
            text = stringField(element, "text");
        if (text)
            texts.append(*text);
    }
    const QString joined = texts.join(QLatin1Char('\n'));
    if (joined.isEmpty())
        return *content;
    return JSONValue(joined);
}

JSONValue GrokACPDecoder::mergedObject(const JSONValue &base, const std::optional<JSONValue> &update)
{
    if (!update)
        return base;
    const JSONValue::Object *baseObject = base.objectValue();
    const JSONValue::Object *updateObject = update->objectValue();
    if (!baseObject || !updateObject)
        return *update;
    JSONValue::Object merged = *baseObject;
    for (const auto &[key, value] : *updateObject)
        merged.insert_or_assign(key, value);
    return JSONValue(std::move(merged));
}

} // namespace kelvane
