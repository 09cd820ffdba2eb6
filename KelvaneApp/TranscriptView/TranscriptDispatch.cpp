/*
 * Decides which kind of row draws a transcript item, from the item alone and without any state.
 * rowKind visits the item's variant and hands events to eventRowKind, single calls to toolRowKind
 * and groups to isOrchestration. The row presenter calls those three directly and builds its map
 * from the answer, so a kind returned here also promises that its data is there: a gitBlock call
 * has a command that parses as a commit, an answerCard call has a result that holds answers.
 */
#include "TranscriptDispatch.h"

#include "Approvals/AskUserQuestion.h"
#include "Commands/GitCommandSummary.h"
#include "TranscriptView/ToolRowFacts.h"
#include "TranscriptView/TranscriptText.h"

namespace kelvane {

// These strings travel in the row maps under "kind", and TranscriptRowItem compares some of them
// as literals ("nothing", "userBubble", "markdown"), so a changed spelling here must be changed
// there too.
QString rawValue(RowKind kind)
{
    switch (kind) {
    case RowKind::nothing: return QStringLiteral("nothing");
    case RowKind::markdown: return QStringLiteral("markdown");
    case RowKind::thinking: return QStringLiteral("thinking");
    case RowKind::eventLine: return QStringLiteral("eventLine");
    case RowKind::userBubble: return QStringLiteral("userBubble");
    case RowKind::toolResult: return QStringLiteral("toolResult");
    case RowKind::authError: return QStringLiteral("authError");
    case RowKind::toolCall: return QStringLiteral("toolCall");
    case RowKind::toolGroup: return QStringLiteral("toolGroup");
    case RowKind::orchestration: return QStringLiteral("orchestration");
    case RowKind::subagent: return QStringLiteral("subagent");
    case RowKind::answerCard: return QStringLiteral("answerCard");
    case RowKind::gitBlock: return QStringLiteral("gitBlock");
    case RowKind::hostExecTool: return QStringLiteral("hostExecTool");
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets the
    // compiler warn when a new kind has no string.
    return QStringLiteral("nothing");
}

namespace TranscriptDispatch {

std::optional<QString> command(const ToolCall &call)
{
    // A missing member and one that is not a string both give nullopt; an empty string comes back
    // as an empty string, which toolRowKind rules out itself for the host tool.
    const std::optional<JSONValue> member = call.input["command"];
    return member ? member->stringValue() : std::nullopt;
}

RowKind eventRowKind(const AgentEvent &event)
{
    using Case = AgentEvent::Kind::Case;
    const AgentEvent::Kind &kind = event.kind();
    switch (kind.kindCase()) {
    case Case::userText: return RowKind::userBubble;
    case Case::assistantText: return kind.as<TextChunk>()->isPartial ? RowKind::nothing : RowKind::markdown;
    case Case::thinking:
    case Case::toolCallStarted:
    case Case::toolCallInputDelta:
    case Case::toolCallCompleted: return RowKind::nothing;
    case Case::toolResult: return RowKind::toolResult;
    case Case::error:
    case Case::runFinished:
        return TranscriptText::authErrorMessage(kind) ? RowKind::authError : RowKind::eventLine;
    default: return RowKind::eventLine;
    }
}

RowKind toolRowKind(const ToolCall &call, const std::optional<ToolResult> &result)
{
    // A question still waiting, answered with an error or without readable answers falls through
    // to the tests below and can end as a plain toolCall row.
    if (call.name == AskUserQuestion::kToolName && result && !result->isError) {
        const std::vector<AskUserQuestion::Question> questions = AskUserQuestion::questions(call.input);
        if (!questions.empty() &&
            !AskUserQuestion::answers(TranscriptText::resultText(result->content), questions).isEmpty())
            return RowKind::answerCard;
    }
    if (call.name == QLatin1String("Bash")) {
        // Only a commit takes the block view. A command that gives no block, or a block that is no
        // commit, goes on to the later tests.
        if (const std::optional<QString> line = command(call)) {
            const std::optional<GitCommandSummary::Block> block = GitCommandSummary::block(*line);
            if (block && block->isCommit())
                return RowKind::gitBlock;
        }
    }
    if (call.name == ToolRowFacts::kHostExecToolName) {
        const std::optional<QString> line = command(call);
        if (line && !line->isEmpty())
            return RowKind::hostExecTool;
    }
    if (TranscriptProjection::isSubagentSpawn(call))
        return RowKind::subagent;
    return RowKind::toolCall;
}

bool isOrchestration(const std::vector<TranscriptToolEntry> &calls)
{
    // One other call is enough to make the group a plain one: two spawns and a "Bash" call give
    // false.
    for (const TranscriptToolEntry &entry : calls) {
        if (!TranscriptProjection::isSubagentSpawn(entry.call))
            return false;
    }
    return true;
}

RowKind rowKind(const TranscriptItem &item)
{
    return std::visit(
        [](const auto &value) -> RowKind {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, TranscriptItem::Event>) {
                return eventRowKind(value.event);
            } else if constexpr (std::is_same_v<T, TranscriptItem::Assistant>) {
                return RowKind::markdown;
            } else if constexpr (std::is_same_v<T, TranscriptItem::Thinking>) {
                return value.text.trimmed().isEmpty() ? RowKind::nothing : RowKind::thinking;
            } else if constexpr (std::is_same_v<T, TranscriptItem::Tool>) {
                return toolRowKind(value.call, value.result);
            } else if constexpr (std::is_same_v<T, TranscriptItem::ToolGroup>) {
                return isOrchestration(value.calls) ? RowKind::orchestration : RowKind::toolGroup;
            } else {
                return RowKind::eventLine; // thinking-token counter
            }
        },
        item.value());
}

} // namespace TranscriptDispatch
} // namespace kelvane
