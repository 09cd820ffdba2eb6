/*
 * Translates between a stored project record and the plain values a settings sheet can edit.
 * Reading flattens absent optional parts to empty text or to the form's own defaults, and saving
 * turns blank text back into absent values. The text is trimmed on the way out, so the sheet keeps
 * exactly what was typed. No state is held between the two directions: the caller passes the
 * record and the controlled flag each time.
 */
#include "ProjectSettingsForm.h"

#include "Base/TextRules.h"

#include <algorithm>

namespace kelvane {

ProjectSettingsForm ProjectSettingsForm::from(const Project &stored, bool controlled)
{
    ProjectSettingsForm form;
    form.defaultBranch = stored.defaultBranch.value();
    form.autoShipBranch = stored.autoShipBranch ? stored.autoShipBranch->value() : QString();
    if (const std::optional<ProjectSandbox> &sandbox = stored.sandbox) {
        form.sandboxEnabled = sandbox->enabled;
        form.image = sandbox->image.value_or(QString());
        // Whole minutes, at least 1: 3600 s gives 60, while 30 s divides to 0 and is raised to 1.
        form.idleMinutes = std::max<qint64>(1, sandbox->idleTimeoutSeconds / 60);
        form.allowHostExec = sandbox->allowHostExec;
    }
    if (controlled)
        form.sandboxEnabled = true;
    if (const std::optional<ProjectTovrix> &tovrix = stored.tovrix) {
        form.tovrixEnabled = tovrix->enabled;
        form.tovrixKeepWarm = tovrix->keepWarmIdleSeconds;
        form.tovrixPrelandHook = tovrix->prelandHook.value_or(QString());
    }
    return form;
}

Project ProjectSettingsForm::save(const Project &stored, bool controlled) const
{
    Project saved = stored;
    const QString branch = TextRules::trimmedWhiteSpaceAndNewlines(defaultBranch);
    if (!branch.isEmpty())
        saved.defaultBranch = GitRef(branch);
    const QString autoShip = TextRules::trimmedWhiteSpaceAndNewlines(autoShipBranch);
    // Compared with the default branch just written above, so that assignment has to come first:
    // with the default changed from main to dev, an autoship branch of dev is dropped and main is
    // kept.
    if (autoShip.isEmpty() || autoShip == saved.defaultBranch.value())
        saved.autoShipBranch.reset();
    else
        saved.autoShipBranch = GitRef(autoShip);

    ProjectSandbox sandbox;
    sandbox.enabled = controlled || sandboxEnabled;
    const QString trimmedImage = TextRules::trimmedWhiteSpaceAndNewlines(image);
    if (!controlled && !trimmedImage.isEmpty())
        sandbox.image = trimmedImage;
    sandbox.idleTimeoutSeconds = idleMinutes * 60;
    sandbox.allowHostExec = allowHostExec;
    sandbox.perSessionContainers = stored.sandbox ? stored.sandbox->perSessionContainers : false;
    saved.sandbox = sandbox;

    // Switched off, the record stays with its trunk: the store still promotes what the trunk holds.
    if (controlled && (tovrixEnabled || stored.tovrix)) {
        ProjectTovrix tovrix;
        tovrix.enabled = tovrixEnabled;
        // The form has no trunk field, so an existing trunk name is carried over and the default
        // name serves only a first-time record.
        tovrix.trunkBranch = stored.tovrix ? stored.tovrix->trunkBranch : ProjectTovrix::defaultTrunkBranch();
        const QString hook = TextRules::trimmedWhiteSpaceAndNewlines(tovrixPrelandHook);
        if (!hook.isEmpty())
            tovrix.prelandHook = hook;
        tovrix.keepWarmIdleSeconds = tovrixKeepWarm;
        saved.tovrix = tovrix;
    } else {
        // Reached for a project outside Control, or for one that has no record and leaves the
        // switch off.
        saved.tovrix.reset();
    }
    return saved;
}

QString ProjectSettingsForm::defaultBranchPlaceholder(const Project &stored) const
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(defaultBranch);
    return trimmed.isEmpty() ? stored.defaultBranch.value() : trimmed;
}

} // namespace kelvane
