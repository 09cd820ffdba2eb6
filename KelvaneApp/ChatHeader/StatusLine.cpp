/*
 * Turns a chat's record and status into the texts, icons and hints of its header, and decides
 * whether the provider's status indicator appears. The functions share no state and work from
 * their arguments alone. A missing chat or field gives a placeholder or an empty value, so callers
 * need no checks of their own.
 */
#include "StatusLine.h"

#include "Sidebar/SidebarRules.h"

namespace kelvane::StatusLine {

QString title(const std::optional<Session> &session)
{
    return session ? session->title : QStringLiteral("Session");
}

QString statusWord(SessionStatus status, std::optional<TurnDisposition> disposition)
{
    return SidebarRules::statusWords(status, disposition);
}

QString diffSummary(const std::optional<DiffStat> &diff)
{
    // Line counts without a changed file show nothing. One file with 10 lines added and 2 removed
    // gives "· 1 file +10 −2".
    if (!diff || diff->filesChanged <= 0)
        return {};
    const QString noun = diff->filesChanged == 1 ? QStringLiteral("file") : QStringLiteral("files");
    return QStringLiteral("\u00B7 %1 %2 +%3 \u2212%4").arg(diff->filesChanged).arg(noun).arg(diff->added).arg(diff->removed);
}

std::optional<ShipPill> shipPill(ShipStage stage)
{
    switch (stage) {
    case ShipStage::queued: return ShipPill{QStringLiteral("Queued to ship"), QStringLiteral("clock"), false};
    case ShipStage::merging: return ShipPill{QStringLiteral("Shipping\u2026"), QStringLiteral("shippingbox"), false};
    case ShipStage::merged: return ShipPill{QStringLiteral("Shipped"), QStringLiteral("checkmark.seal"), false};
    case ShipStage::conflicted:
        return ShipPill{QStringLiteral("Ship conflict"), QStringLiteral("exclamationmark.triangle"), true};
    case ShipStage::failed:
        return ShipPill{QStringLiteral("Ship failed"), QStringLiteral("exclamationmark.triangle"), true};
    case ShipStage::skipped: return std::nullopt;
    case ShipStage::waiting:
        return ShipPill{QStringLiteral("Ship waits"), QStringLiteral("exclamationmark.triangle"), true};
    }
    // Each ShipStage returns inside the switch, so only a value outside the enum gets here.
    return std::nullopt;
}

BranchLabel branchLabel(const std::optional<Session> &session)
{
    BranchLabel label{QStringLiteral("\u2014"), QStringLiteral("Branch for this chat")};
    if (!session)
        return label;
    // Text and hint fall back separately: a chat with a worktree but no branch keeps the dash and
    // still names the worktree.
    if (session->branch && !session->branch->isEmpty())
        label.text = *session->branch;
    if (session->worktreePath && !session->worktreePath->isEmpty())
        label.hint = QStringLiteral("Worktree: ") + *session->worktreePath;
    return label;
}

WorkPlace workPlace(const std::optional<Session> &session, const QString &projectName)
{
    WorkPlace place;
    if (!session)
        return place;
    place.project = projectName;
    if (session->worktreePath && !session->worktreePath->isEmpty()) {
        QString path = *session->worktreePath;
        // A trailing slash would make the last section empty. "/work/fix-1//" is cut to
        // "/work/fix-1" and gives "fix-1", while the hint keeps the path as recorded.
        while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
            path.chop(1);
        place.worktree = path.section(QLatin1Char('/'), -1);
        place.worktreeHint = QStringLiteral("Worktree: ") + *session->worktreePath;
    }
    return place;
}

bool showsStatusIndicator(StatusIndicatorVisibility visibility, bool chatIncidentOverride,
                          const QString &effectiveModel, const IncidentLookup &activeIncident)
{
    if (visibility == StatusIndicatorVisibility::everywhere)
        return true;
    if (!chatIncidentOverride)
        return false;
    const std::optional<StatusProvider> provider = StatusProviders::forModel(effectiveModel);
    // Calling an empty std::function throws, so the lookup is tested along with the provider.
    if (!provider || !activeIncident)
        return false;
    // A provider without a feed counts as having no incident.
    return activeIncident(*provider).value_or(false);
}

} // namespace kelvane::StatusLine
