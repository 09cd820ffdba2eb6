#pragma once

// The Auto toggle and the Ship control of the composer's controls row: their states, icons,
// hints and the values a click sends, and the autoship destination menu.

#include "Records/Project.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane::AutoShipControls {

inline constexpr auto kAutoControlHint = "Auto-approve is always on for Kelvane Control chats \u2014 they run autonomously.";
inline constexpr auto kAutoOnHint = "Auto-approve mode on: Claude auto-approves safe actions; destructive ones still ask.";
inline constexpr auto kAutoOffHint = "Manual approvals: every gated tool asks first.";
inline constexpr auto kShipOffHint = "Autoship off: finished work waits for a manual merge.";
inline constexpr auto kShipNotControlHint =
    "Autoship requires Kelvane Control \u2014 clone or move this project under Kelvane Control to enable it.";
inline constexpr auto kShipDisabledOverlayHint = "Autoship/automerge is only available for Kelvane Control projects "
                                                 "\u2014 clone or move this project under Kelvane Control to enable it.";
inline constexpr auto kDestinationHint = "Destination branch autoship merges this chat into. Defaults to the "
                                         "project's autoship branch (the project root repo).";

struct AutoToggle final
{
    bool isOn = false;
    QString icon;
    bool enabled = true;
    QString hint;
    QString overlayHint; // carried by an overlay while the toggle is disabled; empty otherwise
    bool sends = false;  // what a click asks the store for

    friend bool operator==(const AutoToggle &, const AutoToggle &) = default;
};
// Control chats always run with auto-approve: shown on and locked.
[[nodiscard]] AutoToggle autoToggle(bool isControlProject, const std::optional<Session> &session);

// The destination autoship uses: the chat's own choice (trimmed), else what it inherits. What
// it inherits is where the merge queue lands a chat without a choice of its own: the project's
// autoship branch, else the ref the chat was started from, else the project's default branch.
struct Destination final
{
    QString inherited;               // the "Project default" item names it
    std::optional<QString> override; // the chat's own choice as stored
    QString current;                // shown on the menu's label and in the hint

    [[nodiscard]] bool hasOverride() const;
    friend bool operator==(const Destination &, const Destination &) = default;
};
// Without a loaded project the inherited destination is "main".
[[nodiscard]] Destination destination(const std::optional<Session> &session, const std::optional<Project> &project);

struct ShipButton final
{
    bool on = false;
    QString icon;
    bool enabled = false;
    QString hint;
    QString overlayHint; // while disabled
    bool sends = false;

    friend bool operator==(const ShipButton &, const ShipButton &) = default;
};
// Autoship can be switched on only in Control; a chat that kept it after leaving Control can
// still switch it off.
[[nodiscard]] ShipButton shipButton(bool isControlProject, bool autoShip, const QString &current);

// The composer shows the Ship control in Control projects and for chats with Auto on, never
// while the project's trunk is in use.
[[nodiscard]] bool shipControlShown(bool isControlProject, const std::optional<Session> &session, bool tovrixActive);
[[nodiscard]] bool destinationMenuShown(const std::optional<Session> &session, bool tovrixActive);

struct DestinationItem final
{
    QString title;
    bool checked = false;
    std::optional<QString> sends; // none: clear the chat's own choice
    bool divider = false;

    friend bool operator==(const DestinationItem &, const DestinationItem &) = default;
};
// "Project default (<inherited>)", then, when there are any, a divider and the local branches.
[[nodiscard]] QList<DestinationItem> destinationMenu(const Destination &destination, const QStringList &branches);

} // namespace kelvane::AutoShipControls
