#pragma once

// The agent's "session/update" notifications (Agent Client Protocol) as agent events.

#include "Domain/AgentEvent.h"
#include "Domain/JSONValue.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <vector>

namespace kelvane {

// One decoder per run, called only from its backend. It remembers every tool call it has seen
// (as the agent announced it, and normalised) so that updates merge into the call and its
// completion reports the call, its result and the files an editing call changed. It never
// fails and never waits: what it cannot read becomes raw events.
class GrokACPDecoder final
{
public:
    struct Decoded final
    {
        std::optional<QString> nativeType; // always set by this decoder
        AgentEvent::Kind kind;

        friend bool operator==(const Decoded &, const Decoded &) = default;
    };

    // A tool call as the agent described it, with the updates merged in.
    struct AnnouncedToolCall final
    {
        QString kind; // the ACP tool kind; "other" when none was given
        JSONValue rawInput;
        QStringList locations;

        friend bool operator==(const AnnouncedToolCall &, const AnnouncedToolCall &) = default;
    };

    // Chunks without a "messageId" belong to one message until something else comes between
    // them; such messages are named fallbackMessageID, then fallbackMessageID-2 and so on. A
    // backend gives each run its own name, so that messages of different turns stay apart.
    explicit GrokACPDecoder(QString fallbackMessageID = QStringLiteral("msg-unknown"));

    [[nodiscard]] std::vector<Decoded> decode(const QString &method, const JSONValue &params);
    // The end of the prompt turn: the agent's messages of the turn, each whole (isPartial false)
    // under the id its chunks had, in the order they began; none for a message without text.
    // Their text is forgotten then.
    [[nodiscard]] std::vector<Decoded> finishTurn();
    [[nodiscard]] std::optional<AnnouncedToolCall> announcedToolCall(const QString &id) const;

    // What the permission handling derives for the call it is asked about, too.
    [[nodiscard]] static QString toolName(const QString &kind);
    // Always a JSON object.
    [[nodiscard]] static JSONValue normalizedInput(const QString &kind, const JSONValue &rawInput,
                                                   const QStringList &locations);
    [[nodiscard]] static QStringList editPaths(const QString &kind, const JSONValue &rawInput,
                                               const QStringList &locations);
    // The string "path" of each element of an array, in order.
    [[nodiscard]] static QStringList locationPaths(const std::optional<JSONValue> &locations);

private:
    [[nodiscard]] Decoded textChunk(const JSONValue &update, const QString &sessionUpdate, bool thinking);
    void decodeToolCall(const JSONValue &update, std::vector<Decoded> &out);
    void decodeToolCallUpdate(const JSONValue &update, std::vector<Decoded> &out);
    void complete(const QString &id, const JSONValue &update, std::vector<Decoded> &out);
    void store(const QString &id, const AnnouncedToolCall &announced, bool updatesFileChanges);

    // A usage_update as the usage event; nothing when it holds no token count.
    [[nodiscard]] static std::optional<AgentEvent::Kind> usageUpdate(const JSONValue &update);
    [[nodiscard]] static std::optional<QString> canonicalPath(const JSONValue &rawInput, const QStringList &locations);
    [[nodiscard]] static QString contentText(const std::optional<JSONValue> &content);
    [[nodiscard]] static JSONValue toolOutput(const std::optional<JSONValue> &content);
    [[nodiscard]] static JSONValue mergedObject(const JSONValue &base, const std::optional<JSONValue> &update);

    QSet<QString> m_startedToolCallIDs;
    QHash<QString, ToolCall> m_toolCalls;
    QHash<QString, AnnouncedToolCall> m_announced;
    QHash<QString, QList<FileChange>> m_pendingFileChanges;
    QSet<QString> m_completedIDs; // until announced again
    // Chunks without an id: which kind of message the last update continued, if any.
    enum class Unnamed { none, message, thought };
    QString m_fallbackMessageID;
    int m_unnamedMessages = 0;
    Unnamed m_unnamedOpen = Unnamed::none;
    QList<std::pair<QString, QString>> m_replies; // message id, its text so far
};

} // namespace kelvane
