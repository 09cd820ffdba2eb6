#pragma once

#include "Intelligence/Intelligence.h"
#include "Intelligence/IntelligenceChoice.h"
#include "Intelligence/ModelAnswerBounds.h"
#include "Intelligence/ModelEndpoints.h"
#include "Intelligence/ModelRequestQueue.h"
#include "Platform/LanguageModel.h"

#include <QtCore/QHash>
#include <QtCore/QJsonObject>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// The intelligence jobs written by a language model: the local server or the remote endpoint
// the user chose, through the two request queues, with every answer checked and the model-free
// answer whenever the model is off, unavailable, failing, slow or answering badly (only the
// rename with context may then give nothing).
//
// It keeps no state between requests: every request reads the choice, the power source when
// the choice depends on it, the route's endpoint and its availability afresh, before anything
// is queued; a request that is queued keeps the route it was queued for. Nothing it sends or
// receives is logged.
class ModelIntelligenceProvider final : public IntelligenceProviding
{
public:
    struct Services
    {
        std::shared_ptr<LanguageModelClient> client;
        std::shared_ptr<ModelEndpointSource> endpoints;
        std::function<IntelligenceChoice()> choice;
        std::function<bool()> onACPower;
        // The application-wide queues unless set.
        ModelRequestQueue *localQueue = nullptr;
        ModelRequestQueue *remoteQueue = nullptr;
    };

    explicit ModelIntelligenceProvider(Services services);

    QCoro::Task<QString> summarize(Session session, QList<AgentEvent> events) override;
    QCoro::Task<std::optional<QString>> sessionName(QString firstMessage) override;
    QCoro::Task<std::optional<QString>> sessionName(QString firstMessage, QString context) override;
    QCoro::Task<QString> summarizeTodos(QStringList texts, QString group) override;
    QCoro::Task<QString> summarizeTodo(QString text) override;
    QCoro::Task<TurnDisposition> classifyTurn(QString lastReply) override;
    QCoro::Task<QList<TriageItem>> triageTodos(QList<TriageInput> todos, QString group) override;
    QCoro::Task<QString> summarizeBashCommand(QString command) override;
    QCoro::Task<QString> mergeBashSummaries(QStringList summaries) override;
    QCoro::Task<QStringList> summarizeToolFamily(QList<ToolCall> calls, std::optional<QString> worktreeRoot) override;
    QCoro::Task<QString> updateTrunkSummary(QString previous, QString digest) override;

    // The first line that is not empty once trimmed of " -•*\t" at both ends; "" when none.
    [[nodiscard]] static QString firstLine(const QString &text);
    // A model's title cleaned: first line, cut before "Request:", without a leading "Title:",
    // quotes and backticks, spaces collapsed, clipped to 48 characters at a word. Nothing when
    // that leaves nothing.
    [[nodiscard]] static std::optional<QString> sanitizeName(const QString &answer);
    // The schema of the triage answer sent as the structured-output format.
    [[nodiscard]] static QJsonObject triageRankingSchema();
    // The verdicts of a triage answer; nothing when any property is missing or of the wrong kind,
    // or a reason runs far past the few words asked for.
    [[nodiscard]] static std::optional<QList<HeuristicTriage::ModelVerdict>>
    decodeTriageRanking(const QJsonObject &answer);

private:
    struct Route
    {
        ModelRequestQueue *queue = nullptr;
        ModelEndpoint endpoint;
    };

    QCoro::Task<std::optional<Route>> chooseRoute();
    QCoro::Task<std::optional<QString>> generate(ModelRequestQueue::Priority priority,
                                                 std::optional<QString> coalesceKey, QString label,
                                                 QString instructions, QString prompt, ModelAnswerBounds bounds);
    // The same, with the answer as the model gave it (trimmed), whatever its length.
    QCoro::Task<std::optional<QString>> generateUnbounded(ModelRequestQueue::Priority priority,
                                                          std::optional<QString> coalesceKey, QString label,
                                                          QString instructions, QString prompt);
    QCoro::Task<std::optional<QJsonObject>> rankTriage(QString coalesceKey, QString instructions, QString prompt);
    // Counts a request of the group when it is made; a later one supersedes the ticket.
    [[nodiscard]] quint64 takeTicket(const QString &coalesceKey) { return ++m_coalesceTickets[coalesceKey]; }
    [[nodiscard]] bool isSuperseded(const QString &coalesceKey, quint64 ticket) const
    {
        return m_coalesceTickets.value(coalesceKey) != ticket;
    }

    Services m_services;
    // The latest request of each coalescing group, counted when it is made.
    QHash<QString, quint64> m_coalesceTickets;
};

} // namespace kelvane
