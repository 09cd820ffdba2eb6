#pragma once

// The facts of the chat header's status line and of the composer's branch row, as plain
// functions over values: title, status word, diff summary, autoship and lock-wait pills, the
// branch and trunk labels, and whether the provider status indicator shows in the chat.

#include "Domain/SessionStatus.h"
#include "ProviderStatus/StatusIndicatorSettings.h"
#include "ProviderStatus/StatusProvider.h"
#include "Records/Session.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace kelvane {

// Where a chat stands in the autoship merge queue, as far as the header shows it: the queue
// position, commit, paths and reasons are not shown.
enum class ShipStage { queued, merging, merged, conflicted, failed, skipped, waiting };

namespace StatusLine {

inline constexpr auto kRenameHint = "Rename chat";
inline constexpr auto kShipPillHint = "Autoship status";
inline constexpr auto kWaitingTitle = "Waiting for access";
inline constexpr auto kWaitingIcon = "hourglass";
inline constexpr auto kWaitingHint = "Queued until the conflicting work merges, then resumes automatically.";
inline constexpr auto kBranchIcon = "arrow.triangle.branch";
inline constexpr auto kTovrixIcon = "infinity";
inline constexpr auto kTovrixText = "tovrix";
inline constexpr auto kTovrixHint = "tovrix is on for this project \u2014 edits version continuously in a shared workspace.";

// The open chat's title, "Session" without one.
[[nodiscard]] QString title(const std::optional<Session> &session);
// "Done" for a chat awaiting input after a completed turn, else the status's own word.
[[nodiscard]] QString statusWord(SessionStatus status, std::optional<TurnDisposition> disposition);

// "· 3 files +10 −2" (U+2212) when at least one file changed; empty otherwise.
[[nodiscard]] QString diffSummary(const std::optional<DiffStat> &diff);

struct ShipPill final
{
    QString title;
    QString icon;
    bool attention = false; // conflicted or failed ships are drawn in the attention colour

    friend bool operator==(const ShipPill &, const ShipPill &) = default;
};
// None for a skipped ship.
[[nodiscard]] std::optional<ShipPill> shipPill(ShipStage stage);

struct BranchLabel final
{
    QString text; // the branch, or an em dash
    QString hint;

    friend bool operator==(const BranchLabel &, const BranchLabel &) = default;
};
[[nodiscard]] BranchLabel branchLabel(const std::optional<Session> &session);

// Where the open chat works, under its title: the project, and the worktree's folder with the
// whole path as its hint. Empty texts for what the chat does not have.
struct WorkPlace final
{
    QString project;
    QString worktree;
    QString worktreeHint;

    friend bool operator==(const WorkPlace &, const WorkPlace &) = default;
};
[[nodiscard]] WorkPlace workPlace(const std::optional<Session> &session, const QString &projectName);

// Whether any incident of the provider's last status feed is unresolved; none when the store
// holds no feed of that provider.
using IncidentLookup = std::function<std::optional<bool>(StatusProvider)>;

// Shown everywhere unless the visibility is homeOnly; then only while the override is on and
// the provider behind the chat's model has an unresolved incident.
[[nodiscard]] bool showsStatusIndicator(StatusIndicatorVisibility visibility, bool chatIncidentOverride,
                                        const QString &effectiveModel, const IncidentLookup &activeIncident);

} // namespace StatusLine
} // namespace kelvane
