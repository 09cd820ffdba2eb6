/*
 * Builds the controls of the Sandbox tab on the settings store and puts together the texts shown
 * around them. Each control reads and writes its own key. The one link between them is made in the
 * constructor, where the service switch decides whether the new-project switch can be used.
 */
#include "SandboxTabModel.h"

#include "Sandbox/NoContainerEngine.h"
#include "Sandbox/RootlessNotes.h"
#include "Sandbox/SubordinateIds.h"
#include "Settings/SettingsKeys.h"

#include <unistd.h>

namespace kelvane {

namespace K = SettingsKeys;

namespace {

// A null pointer counts as having no engine, so the reason then comes from NoContainerEngine. No
// reason gives an empty text.
QString unavailableText(const std::shared_ptr<const ContainerAvailability> &containers)
{
    const std::optional<QString> reason = containers ? containers->unavailableReason() : NoContainerEngine::reason();
    if (!reason)
        return QString();
    // The reason lands in mid-sentence and the stop is added here: "runc is missing" would read
    // "The container service can't start: runc is missing. Until it can, ...".
    return QStringLiteral("The container service can't start: ") + *reason
           + QStringLiteral(". Until it can, sandboxed and Control chats stop with this error; they never run on "
                            "this computer instead.");
}

} // namespace

// The controls are children of this model and are deleted with it. They keep referring to the
// settings store, which must outlive them. The unavailable text is worked out once here, so a
// later change in availability does not reach it.
SandboxTabModel::SandboxTabModel(SettingsStore &settings, std::shared_ptr<const ContainerAvailability> containers,
                                 QObject *parent)
    : QObject(parent)
    , m_serviceEnabled(new SettingToggle(
          settings, K::kServiceEnabled, QStringLiteral("Enable container service"),
          QStringLiteral("Lets sessions run inside an isolated Linux container (runc containers) instead of on the "
                         "host. This doesn't sandbox anything by itself \u2014 it makes the option available, and is "
                         "required for Kelvane Control (Control tab). The sandbox image downloads automatically the "
                         "first time it's used (no setup). Note: sandbox containers are torn down when Kelvane quits."),
          this))
    , m_serviceUnavailableText(unavailableText(containers))
    , m_sandboxByDefault(new SettingToggle(settings, K::kSandboxByDefault, QStringLiteral("Sandbox new projects by default"),
                                           QStringLiteral("New non-control projects start with their own per-session "
                                                          "sandbox container enabled. Requires the container service "
                                                          "above."),
                                           this))
    , m_sessionCPUs(new SettingStepper(settings, K::kSessionContainerCPUs, QStringLiteral("CPUs: "), QString(), this))
    , m_sessionMemory(new SettingStepper(settings, K::kSessionContainerMemoryGiB, QStringLiteral("Memory: "),
                                         QStringLiteral(" GB"), this))
{
    // Run once by hand because the signal reports only later changes. It disables the control
    // without touching the stored value, so the earlier choice is back when the service is
    // switched on again.
    const auto gate = [this] { m_sandboxByDefault->setEnabled(m_serviceEnabled->checked()); };
    gate();
    connect(m_serviceEnabled, &SettingToggle::changed, this, gate);
}

QString SandboxTabModel::identityNote()
{
    // An effective user id of 0 is root, so the first argument is true for an ordinary user.
    return RootlessNotes::identity(::geteuid() != 0, SubordinateIds::missingReason());
}

QString SandboxTabModel::perSessionTitle()
{
    return QStringLiteral("Per-Session sandbox (coming soon)");
}

QString SandboxTabModel::perSessionCaption()
{
    return QStringLiteral("Resources for a container dedicated to one session (non-control sandboxed projects). "
                          "Resource changes take effect for containers created after the change; a running container "
                          "keeps its resources until recreated. Containers are torn down when Kelvane quits and rebuilt "
                          "on demand next launch. Requires the container service.");
}

} // namespace kelvane
