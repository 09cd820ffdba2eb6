#pragma once

#include "ApprovalBars/HostCommandConflict.h"
#include "Commands/GitCommandSummary.h"
#include "Commands/ShellCommandSummary.h"
#include "Domain/Approval.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// One button of the approval bar and the decision it sends. No button is the window's default
// action: Return typed anywhere (the composer above all) must never answer a request.
struct ApprovalButton final
{
    QString label;
    Decision decision;
    bool prominent = false; // drawn in the emphasised style only

    friend bool operator==(const ApprovalButton &, const ApprovalButton &) = default;
};

// Everything the approval bar shows for one pending request, recomputed from the request alone.
struct ApprovalBarContent final
{
    enum class Card { none, gitBlock, shellSteps, hostCommandConflict, hostExec, detailBox };

    static constexpr QLatin1StringView kDenyReason{"Denied from Kelvane"};
    static constexpr QLatin1StringView kConflictCancelReason{"Skipped to avoid a concurrent host command"};
    static constexpr QLatin1StringView kCardTitle{"Permission requested"};

    std::optional<GitCommandSummary::Block> gitBlock;     // a Bash git commit
    std::optional<ShellCommandSummary::Block> shellBlock; // a Bash command with notable steps
    std::optional<HostCommandConflictInfo> hostCommandConflict;
    std::optional<QString> hostExecCommand; // a host command without a conflict, not empty

    QString title;
    std::optional<QString> subtitle; // "<tool> · <risk>"
    QString detail;                  // the detail text; also the raw command of the command cards
    Card card = Card::none;
    QList<ApprovalButton> buttons; // leading to trailing

    [[nodiscard]] bool showsCard() const
    {
        return gitBlock || shellBlock || hostCommandConflict || hostExecCommand;
    }

    // scopes: the allow-always scopes the chat's backend keeps.
    [[nodiscard]] static ApprovalBarContent of(const ApprovalRequest &request,
                                               const QSet<AlwaysScope> &scopes = allScopes());
    [[nodiscard]] static QSet<AlwaysScope> allScopes();
    [[nodiscard]] static QString cardName(Card card);
};

} // namespace kelvane
