/*
 * Turns one approval request, with the allow-always scopes its chat keeps, into what the
 * permission bar draws. The four card optionals are filled first, because the title, subtitle,
 * card kind and buttons are derived from which of them are set. The Bash cards and the host cards
 * depend on different tool names, and within each pair the code fills one at most. The buttons
 * carry complete decisions, so a press later needs no further look at the request's content.
 */
#include "ApprovalBarContent.h"

#include "Approvals/MCPApprovalServer.h"
#include "Approvals/RiskClassifier.h"
#include "Coding/Coding.h"

namespace kelvane {

namespace {

const QString kBash = QStringLiteral("Bash");

// Empty for a tool other than Bash and for a "command" that is missing or not a string; the caller
// then skips both Bash cards.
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

QSet<AlwaysScope> ApprovalBarContent::allScopes()
{
    return {AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern};
}

ApprovalBarContent ApprovalBarContent::of(const ApprovalRequest &request, const QSet<AlwaysScope> &scopes)
{
    ApprovalBarContent content;
    const std::optional<QString> command = bashCommand(request);
    if (command) {
        // The commit card wins: the shell summary is tried only when no git block was kept, so the
        // two blocks are never both set.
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
    // An empty or missing command sets nothing here, so the bar falls back to the detail box or to
    // no card.
    if (request.toolName == MCPApprovalServer::kQualifiedHostExecToolName && !content.hostCommandConflict) {
        const auto hostCommand = request.input["command"];
        const std::optional<QString> text = hostCommand ? hostCommand->stringValue() : std::nullopt;
        if (text && !text->isEmpty())
            content.hostExecCommand = *text;
    }

    // showsCard() reads the optionals, so this must stay below the code that fills them. The
    // detail box does not count as a card here: such a request keeps its own title.
    content.title = content.showsCard() ? QString(kCardTitle) : request.title;
    if (!content.hostExecCommand && !content.hostCommandConflict)
        content.subtitle = request.toolName + QStringLiteral(" \u00B7 ") + toRawValue(request.risk);
    content.detail = RiskClassifier::detail(request.toolName, request.input);

    // The detail box comes last and is dropped when the title already says the same: title "Read
    // notes.txt" with detail "notes.txt" shows no box.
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
        // Host execution keeps its own session grant; any other allow-always is only what the chat's
        // backend can keep: the whole tool, else this very call, else nothing beyond one allow.
        const bool hostExec = request.risk == Risk::hostExec;
        // Scopes {session, toolName} give Deny, Allow Always, Allow; {session} alone gives Deny,
        // Allow for Session, Allow; an empty set gives Deny, Allow. With a hostExec risk the
        // session button appears whatever the scopes are.
        const ApprovalButton forSession{QStringLiteral("Allow for Session"), Decision::allowAlways(AlwaysScope::session),
                                        false};
        content.buttons = {ApprovalButton{QStringLiteral("Deny"), Decision::deny(QString(kDenyReason)), false}};
        if (hostExec || (!scopes.contains(AlwaysScope::toolName) && scopes.contains(AlwaysScope::session)))
            content.buttons.append(forSession);
        else if (scopes.contains(AlwaysScope::toolName))
            content.buttons.append(
                ApprovalButton{QStringLiteral("Allow Always"), Decision::allowAlways(AlwaysScope::toolName), false});
        content.buttons.append(ApprovalButton{QStringLiteral("Allow"), Decision::allow(), true});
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
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new card lacks a case.
    return QStringLiteral("none");
}

} // namespace kelvane
