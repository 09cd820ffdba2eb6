/*
 * Works out what the Auto toggle, the Ship button and the destination menu show and send, as plain
 * values computed from the session and project passed in. Nothing is stored here, so callers
 * compute again after a change. The current destination is meant to feed the Ship button's hint,
 * and the whole destination the menu.
 */
#include "AutoShipControls.h"

#include "Base/TextRules.h"

namespace kelvane::AutoShipControls {

namespace {

// Makes a blank choice count as none: " dev " gives "dev", while "  " gives no value. The
// override, the current destination and the menu's check mark all go through here, so they agree
// on what a choice is.
std::optional<QString> trimmedChoice(const std::optional<QString> &choice)
{
    if (!choice)
        return std::nullopt;
    QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(*choice);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace

AutoToggle autoToggle(bool isControlProject, const std::optional<Session> &session)
{
    AutoToggle toggle;
    toggle.isOn = isControlProject || (session && session->autoMode);
    toggle.icon = toggle.isOn ? QStringLiteral("bolt.fill") : QStringLiteral("bolt.slash");
    toggle.enabled = !isControlProject;
    if (isControlProject) {
        toggle.hint = QString::fromUtf8(kAutoControlHint);
        toggle.overlayHint = toggle.hint;
    } else {
        toggle.hint = QString::fromUtf8(toggle.isOn ? kAutoOnHint : kAutoOffHint);
    }
    // A click asks for the opposite of what is shown: a toggle that is on sends false.
    toggle.sends = !toggle.isOn;
    return toggle;
}

bool Destination::hasOverride() const
{
    return trimmedChoice(override).has_value();
}

Destination destination(const std::optional<Session> &session, const std::optional<Project> &project)
{
    Destination result;
    result.inherited = QStringLiteral("main");
    if (session) {
        result.override = session->shipBranch;
        if (project) {
            // The merge queue's own rule, with the chat's choice taken out.
            Session inheriting = *session;
            // Cleared on a copy, so the caller's session keeps its choice.
            inheriting.shipBranch.reset();
            result.inherited = inheriting.shipDestination(*project).value();
        }
    }
    // With an inherited "main", a stored " dev " makes this "dev" and a stored "  " leaves it
    // "main".
    result.current = trimmedChoice(result.override).value_or(result.inherited);
    return result;
}

ShipButton shipButton(bool isControlProject, bool autoShip, const QString &current)
{
    ShipButton button;
    button.on = autoShip;
    button.icon = autoShip ? QStringLiteral("shippingbox.fill") : QStringLiteral("shippingbox");
    // Outside Control this is true only while autoship is on, and then the click sends false, so
    // the button can only switch it off.
    button.enabled = autoShip || isControlProject;
    if (!isControlProject)
        button.hint = QString::fromUtf8(kShipNotControlHint);
    else if (autoShip)
        button.hint = QStringLiteral("Autoship on: when the agent finishes, squash-merge this branch into ") + current
            + QStringLiteral(" via the merge queue (keeps Auto on).");
    else
        button.hint = QString::fromUtf8(kShipOffHint);
    if (!button.enabled)
        button.overlayHint = QString::fromUtf8(kShipDisabledOverlayHint);
    button.sends = !autoShip;
    return button;
}

bool shipControlShown(bool isControlProject, const std::optional<Session> &session, bool tovrixActive)
{
    return (isControlProject || (session && session->autoMode)) && !tovrixActive;
}

bool destinationMenuShown(const std::optional<Session> &session, bool tovrixActive)
{
    return session && session->autoShip && !tovrixActive;
}

QList<DestinationItem> destinationMenu(const Destination &destination, const QStringList &branches)
{
    // A choice that is not among the branches leaves every item unchecked, the default included,
    // since the default is checked only when there is no choice.
    const std::optional<QString> chosen = trimmedChoice(destination.override);
    QList<DestinationItem> items;
    items << DestinationItem{QStringLiteral("Project default (") + destination.inherited + QLatin1Char(')'),
                             !chosen.has_value(), std::nullopt, false};
    if (branches.isEmpty())
        return items;
    items << DestinationItem{QString(), false, std::nullopt, true};
    for (const QString &name : branches)
        items << DestinationItem{name, chosen == name, name, false};
    return items;
}

} // namespace kelvane::AutoShipControls
