#pragma once

#include "Records/Project.h"

#include <QtCore/QString>

namespace kelvane {

// The working values of the project settings sheet, and the record Save writes from them. Both
// directions are pure: what the sheet shows comes from the stored record, and the saved record
// is a function of these values and the stored record alone.
struct ProjectSettingsForm final
{
    static constexpr qint64 kDefaultIdleMinutes = 15;

    QString defaultBranch;
    QString autoShipBranch;
    bool sandboxEnabled = false;
    QString image;
    qint64 idleMinutes = kDefaultIdleMinutes;
    bool allowHostExec = true;
    bool tovrixEnabled = false;
    qint64 tovrixKeepWarm = ProjectTovrix::defaultKeepWarmIdleSeconds;
    QString tovrixPrelandHook;

    // controlled: the project's root lies in the managed Control folder.
    [[nodiscard]] static ProjectSettingsForm from(const Project &stored, bool controlled);
    // The new record: branches trimmed (a blank default branch keeps the stored one; an autoship
    // branch that is blank or equal to the default is dropped), a sandbox always written (a
    // Control project's enabled and without image), the per-chat container choice and every
    // field the sheet does not show kept as stored.
    [[nodiscard]] Project save(const Project &stored, bool controlled) const;
    // The trimmed default-branch value, else the stored default branch.
    [[nodiscard]] QString defaultBranchPlaceholder(const Project &stored) const;

    friend bool operator==(const ProjectSettingsForm &, const ProjectSettingsForm &) = default;
};

} // namespace kelvane
