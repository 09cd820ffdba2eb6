#pragma once

// The notifications of `codex app-server`, turned into agent events.

#include "Domain/AgentEvent.h"
#include "Domain/JSONValue.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <vector>

namespace kelvane {

// One decoder per run, fed every notification in order. It remembers the tool calls it has
// announced, the run's turn and the denials the user gave. Nothing makes it fail: unknown
// methods and items become raw events.
class CodexAppServerDecoder final
{
public:
    // What a declined command shows when the user gave no reason.
    static constexpr QLatin1StringView kDeniedText{"Denied by user"};

    struct Decoded final
    {
        std::optional<QString> nativeType;
        AgentEvent::Kind kind;

        friend bool operator==(const Decoded &, const Decoded &) = default;
    };

    struct ItemPaths final
    {
        QString id;
        QStringList paths;

        friend bool operator==(const ItemPaths &, const ItemPaths &) = default;
    };

    [[nodiscard]] std::vector<Decoded> decode(const QString &method, const JSONValue &params);

    // The turn this run started. A resumed thread repeats the usage of its previous turn
    // before the new one begins: usage naming another turn is dropped once this is known.
    void setTurnID(std::optional<QString> turnID) { m_turnID = std::move(turnID); }
    // The text a declined item of this id shows: the user's reason, or kDeniedText.
    void noteDenial(const QString &itemID, QString text) { m_denials.insert(itemID, std::move(text)); }

    // The paths a file-change item touches, from its start, update or completion; absent for
    // anything else and for an item without a path. Kept for the approval of that change.
    [[nodiscard]] static std::optional<ItemPaths> fileChangeItemPaths(const QString &method, const JSONValue &params);

private:
    enum class Phase { started, completed };

    void decodeItem(const std::optional<JSONValue> &item, Phase phase, const QString &method,
                    std::vector<Decoded> &out);
    void announce(const ToolCall &call, const QString &native, std::vector<Decoded> &out);
    void decodeCommandExecution(const JSONValue &item, Phase phase, std::vector<Decoded> &out);
    void decodeMCPToolCall(const JSONValue &item, Phase phase, std::vector<Decoded> &out);
    void decodeWebSearch(const JSONValue &item, Phase phase, std::vector<Decoded> &out);
    static void decodeFileChange(const JSONValue &item, Phase phase, std::vector<Decoded> &out);
    static void decodeTurnCompleted(const JSONValue &params, const QString &method, std::vector<Decoded> &out);
    [[nodiscard]] static QString joinedReasoning(const JSONValue &item);
    void decodeTokenUsage(const JSONValue &params, const QString &method, std::vector<Decoded> &out) const;
    static void decodeError(const JSONValue &params, const QString &method, std::vector<Decoded> &out);

    QSet<QString> m_startedToolCallIDs;
    std::optional<QString> m_turnID;
    QHash<QString, QString> m_denials;
};

} // namespace kelvane
