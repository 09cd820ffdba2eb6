#include "Intelligence.h"

#include "Intelligence/HeuristicSummary.h"
#include "Intelligence/SummaryTexts.h"
#include "Intelligence/ToolFamily.h"
#include "Intelligence/HeuristicTurnClassifier.h"

namespace kelvane {

QCoro::Task<std::optional<QString>> IntelligenceProviding::sessionName(QString, QString)
{
    co_return std::nullopt;
}

QCoro::Task<QString> IntelligenceProviding::summarizeTodos(QStringList texts, QString)
{
    co_return SummaryTexts::todoGist(texts);
}

QCoro::Task<QString> IntelligenceProviding::summarizeTodo(QString text)
{
    co_return SummaryTexts::todoLine(text);
}

QCoro::Task<TurnDisposition> IntelligenceProviding::classifyTurn(QString lastReply)
{
    co_return HeuristicTurnClassifier::classify(lastReply);
}

QCoro::Task<QList<TriageItem>> IntelligenceProviding::triageTodos(QList<TriageInput> todos, QString)
{
    co_return HeuristicTriage::triage(todos);
}

QCoro::Task<QString> IntelligenceProviding::summarizeBashCommand(QString command)
{
    co_return command;
}

QCoro::Task<QString> IntelligenceProviding::mergeBashSummaries(QStringList summaries)
{
    co_return SummaryTexts::joinBashSummaries(summaries);
}

QCoro::Task<QStringList> IntelligenceProviding::summarizeToolFamily(QList<ToolCall> calls,
                                                                    std::optional<QString> worktreeRoot)
{
    QStringList lines;
    for (const ToolFamily &family : ToolFamilies::families(calls))
        lines.append(ToolFamilies::line(family, worktreeRoot));
    co_return lines;
}

QCoro::Task<QString> IntelligenceProviding::updateTrunkSummary(QString previous, QString digest)
{
    co_return SummaryTexts::foldTrunkSummary(previous, digest);
}

QCoro::Task<QString> HeuristicIntelligence::summarize(Session session, QList<AgentEvent> events)
{
    co_return HeuristicSummary::text(session, events);
}

QCoro::Task<std::optional<QString>> HeuristicIntelligence::sessionName(QString)
{
    co_return std::nullopt;
}

} // namespace kelvane
