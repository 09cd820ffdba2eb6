#pragma once

// The options a chat started from the home page gets: the model, the effort, auto-approve and
// autoship, as the user's picks, the store's defaults and the selected project decide them; and
// the four controls that show and change them. Pure functions of the inputs.

#include "ChatHeader/ModelMenus.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane::NewChatOptions {

inline constexpr auto kModelHint = "Model for the new chat";
inline constexpr auto kEffortHint = "Reasoning effort for the new chat";
inline constexpr auto kAutoControlHint = "Auto-approve is always on for Kelvane Control chats \u2014 they run autonomously.";
inline constexpr auto kAutoOnHint =
    "Auto-approve mode on: the new chat auto-approves safe actions; destructive ones still ask.";
inline constexpr auto kAutoOffHint = "Manual approvals: every gated tool in the new chat asks first.";
inline constexpr auto kShipOnHint = "Autoship on: when the new chat's agent finishes, squash-merge its branch into the "
                                    "destination branch via the merge queue (keeps Auto on).";
inline constexpr auto kShipOffHint = "Autoship off: finished work waits for a manual merge.";
inline constexpr auto kShipNotControlHint =
    "Autoship requires Kelvane Control \u2014 clone or move this project under Kelvane Control to enable it.";
inline constexpr auto kShipOverlayHint = "Autoship/automerge is only available for Kelvane Control projects \u2014 "
                                         "clone or move this project under Kelvane Control to enable it.";

// What the options are decided from. Without a selected project both flags are false.
struct Inputs final
{
    std::optional<QString> modelOverride;
    std::optional<QString> effortOverride;
    std::optional<bool> autoOverride;
    std::optional<bool> shipOverride;
    std::optional<QString> defaultModel;
    std::optional<QString> defaultEffort;
    bool defaultAuto = false;
    bool defaultAutoShip = false;
    bool controlProject = false; // the selected project lies in the Control folder
    bool tovrixActive = false;   // ... and works on its shared trunk

    friend bool operator==(const Inputs &, const Inputs &) = default;
};

[[nodiscard]] QString effectiveModel(const Inputs &in);
// Clamped to the effective model's ladder each time it is asked, so a pick survives a change of
// model and comes back with a model that takes it. Zezariruv outside Control runs as xhigh.
[[nodiscard]] QString effectiveEffort(const Inputs &in);
[[nodiscard]] bool effectiveAuto(const Inputs &in);
// Autoship only for Control projects.
[[nodiscard]] bool effectiveShip(const Inputs &in);
// The ship toggle is offered while Auto is on, never on a trunk.
[[nodiscard]] bool shipShown(const Inputs &in);

// Every model of the catalogue, a divider between the backends' groups.
[[nodiscard]] QList<ModelMenus::MenuItem> modelItems(const Inputs &in);
[[nodiscard]] ModelMenus::MenuLabel modelLabel(const Inputs &in);
// The model's ladder, a divider, then the Zezariruv entry (only Control projects can pick it).
[[nodiscard]] QList<ModelMenus::MenuItem> effortItems(const Inputs &in);
[[nodiscard]] ModelMenus::MenuLabel effortLabel(const Inputs &in);

struct Toggle final
{
    bool on = false;
    QString icon;
    bool enabled = true;
    QString hint;
    QString overlayHint; // carried by an overlay over the disabled toggle; empty for none

    friend bool operator==(const Toggle &, const Toggle &) = default;
};
[[nodiscard]] Toggle autoToggle(const Inputs &in);
[[nodiscard]] Toggle shipToggle(const Inputs &in);

// What a click sets the override to; a click on the ship toggle outside Control sets nothing.
[[nodiscard]] bool autoAfterClick(const Inputs &in);
[[nodiscard]] std::optional<bool> shipAfterClick(const Inputs &in);

} // namespace kelvane::NewChatOptions
