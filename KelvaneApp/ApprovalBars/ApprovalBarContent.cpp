#include "ApprovalBarContent.h"

#include "Approvals/MCPApprovalServer.h"
#include "Approvals/RiskClassifier.h"
#include "Coding/Coding.h"

namespace kelvane {

namespace {

const QString kBash = QStringLiteral("Bash");

std::optional<QString> bashCommand(const ApprovalRequest &request)
{
    if (request.toolName != kBash)
        return std::nullopt;
    const auto command = request.input["command"];
    return command ? command->stringValue() : std::nullopt;
}

// Worth a card: two or more steps, or one that destroys data.
bool notable(const ShellCommandSummary::Block &block)
{
    return block.steps.size() >= 2 || (block.steps.size() == 1 && block.steps.first().destructive);
}

} // namespace

ApprovalBarContent ApprovalBarContent::of(const ApprovalRequest &request)
{
    ApprovalBarContent content;
    const std::optional<QString> command = bashCommand(request);
    if (command) {
        std::optional<GitCommandSummary::Block> git = GitCommandSummary::block(*command);
        if (git && git->isCommit())
            content.gitBlock = std::move(git);
        if (!content.gitBlock) {
            std::optional<ShellCommandSummary::Block> shell = ShellCommandSummary::block(*command);
            if (shell && notable(*shell))
                content.shellBlock = std::move(shell);
        }
    }
    content.hostCommandConflict = HostCommandConflictInfo::from(request.toolName, request.input);
    if (request.toolName == MCPApprovalServer::kQualifiedHostExecToolName && !content.hostCommandConflict) {
        const auto hostCommand = request.input["command"];
        const std::optional<QString> text = hostCommand ? hostCommand->stringValue() : std::nullopt;
        if (text && !text->isEmpty())
            content.hostExecCommand = *text;
    }

    content.title = content.showsCard() ? QString(kCardTitle) : request.title;
    if (!content.hostExecCommand && !content.hostCommandConflict)
        content.subtitle = request.toolName + QStringLiteral(" \u00B7 ") + toRawValue(request.risk);
    content.detail = RiskClassifier::detail(request.toolName, request.input);

    if (content.gitBlock)
        content.card = Card::gitBlock;
    else if (content.shellBlock)
        content.card = Card::shellSteps;
    else if (content.hostCommandConflict)
        content.card = Card::hostCommandConflict;
    else if (content.hostExecCommand)
        content.card = Card::hostExec;
    else if (!content.detail.isEmpty() && !request.title.contains(content.detail))
        content.card = Card::detailBox;

    if (content.hostCommandConflict) {
        content.buttons = {
            {QStringLiteral("Cancel"), Decision::deny(QString(kConflictCancelReason)), false},
            {QStringLiteral("Run anyway"), Decision::allow(), true},
        };
    } else {
        const bool hostExec = request.risk == Risk::hostExec;
        content.buttons = {
            {QStringLiteral("Deny"), Decision::deny(QString(kDenyReason)), false},
            hostExec ? ApprovalButton{QStringLiteral("Allow for Session"), Decision::allowAlways(AlwaysScope::session), false}
                     : ApprovalButton{QStringLiteral("Allow Always"), Decision::allowAlways(AlwaysScope::toolName), false},
            {QStringLiteral("Allow"), Decision::allow(), true},
        };
    }
    return content;
}

QString ApprovalBarContent::cardName(Card card)
{
    switch (card) {
    case Card::none: return QStringLiteral("none");
    case Card::gitBlock: return QStringLiteral("gitBlock");
    case Card::shellSteps: return QStringLiteral("shellSteps");
    case Card::hostCommandConflict: return QStringLiteral("hostCommandConflict");
    case Card::hostExec: return QStringLiteral("hostExec");
    case Card::detailBox: return QStringLiteral("detailBox");
    }
    return QStringLiteral("none");
}

} // namespace kelvane
