#pragma once

#include "Sandbox/BoundsNotes.h"
#include "Sandbox/ContainerAvailability.h"
#include "SettingsWindow/ControlMaintenance.h"
#include "SettingsWindow/SettingControls.h"

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace kelvane {

// The Sandbox tab: the container service's master switch, the sandbox of new projects (usable
// only while the service is on; its stored value stays either way) and the per-chat container's
// resources, shown but never editable here. It only writes keys; their readers act on them.
// While containers cannot run on this computer it says why the service cannot start, and while the
// sandboxes' shared folders have no size bound, what bounds a guest's writes instead.
class SandboxTabModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")

    Q_PROPERTY(kelvane::SettingToggle *serviceEnabled READ serviceEnabled CONSTANT)
    Q_PROPERTY(QString serviceUnavailableText READ serviceUnavailableText CONSTANT)
    Q_PROPERTY(QString identityNote READ identityNote CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *sandboxByDefault READ sandboxByDefault CONSTANT)
    Q_PROPERTY(QString perSessionTitle READ perSessionTitle CONSTANT)
    Q_PROPERTY(kelvane::SettingStepper *sessionCPUs READ sessionCPUs CONSTANT)
    Q_PROPERTY(kelvane::SettingStepper *sessionMemory READ sessionMemory CONSTANT)
    Q_PROPERTY(QString perSessionCaption READ perSessionCaption CONSTANT)
    Q_PROPERTY(bool perSessionEnabled READ perSessionEnabled CONSTANT)
    Q_PROPERTY(QString folderNote READ folderNote NOTIFY folderNoteChanged)

public:
    // Without containers: none can run (as the store assumes).
    // Without maintenance: the folders' bound is never in question.
    explicit SandboxTabModel(SettingsStore &settings, std::shared_ptr<const ContainerAvailability> containers = nullptr,
                             std::shared_ptr<const ControlMaintenance> maintenance = nullptr, QObject *parent = nullptr);

    [[nodiscard]] SettingToggle *serviceEnabled() const { return m_serviceEnabled; }
    // Empty while containers can run.
    [[nodiscard]] const QString &serviceUnavailableText() const { return m_serviceUnavailableText; }
    // Run as a desktop user without subordinate ids: that agents run as the user, and what that
    // leaves open (RootlessNotes::identity); empty otherwise.
    [[nodiscard]] static QString identityNote();
    [[nodiscard]] SettingToggle *sandboxByDefault() const { return m_sandboxByDefault; }
    [[nodiscard]] static QString perSessionTitle();
    [[nodiscard]] SettingStepper *sessionCPUs() const { return m_sessionCPUs; }
    [[nodiscard]] SettingStepper *sessionMemory() const { return m_sessionMemory; }
    [[nodiscard]] static QString perSessionCaption();
    // Not yet: the section shows its values dimmed.
    [[nodiscard]] static bool perSessionEnabled() { return false; }
    // Empty while the shared folders are bounded (or no sandbox has started yet).
    [[nodiscard]] QString folderNote() const { return BoundsNotes::folders(m_foldersUnbounded); }
    // Shown: looks again at what the last sandbox's start found.
    void setShown(bool shown);

signals:
    void folderNoteChanged();

private:
    std::shared_ptr<const ControlMaintenance> m_maintenance;
    std::optional<QString> m_foldersUnbounded;
    SettingToggle *m_serviceEnabled;
    QString m_serviceUnavailableText;
    SettingToggle *m_sandboxByDefault;
    SettingStepper *m_sessionCPUs;
    SettingStepper *m_sessionMemory;
};

} // namespace kelvane
