#pragma once

#include "SettingsWindow/SettingControls.h"
#include "SettingsWindow/UpdateStatus.h"

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace kelvane {

class DesktopIntegration;
class SettingsActions;

// The running build as the version line names it.
struct BuildInfo final
{
    std::optional<QString> version; // absent: none known
    QString buildLabel;

    // The application's version and the label fixed at build time ("local" without one).
    [[nodiscard]] static BuildInfo current();
};

// The General tab: look, home, sounds, to-dos, diagnostics, privacy, the politeness suffix, the
// update row (only with an updater; Linux has none) and the version line. Every control writes
// its key at once; turning the alarm off while the tab is shown silences a ringing alarm.
class GeneralTabModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")

    Q_PROPERTY(kelvane::SettingChoice *appearance READ appearance CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *textSize READ textSize CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *colorVision READ colorVision CONSTANT)
    Q_PROPERTY(QString colorVisionCaption READ colorVisionCaption CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *showStreak READ showStreak CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *doneSound READ doneSound CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *blockedSound READ blockedSound CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *alarm READ alarm CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *encouragingLabels READ encouragingLabels CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *moveLogging READ moveLogging CONSTANT)
    Q_PROPERTY(QString revealLogTitle READ revealLogTitle CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *shareUsage READ shareUsage CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *singularity READ singularity CONSTANT)
    Q_PROPERTY(bool updatesShown READ updatesShown CONSTANT)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    GeneralTabModel(SettingsStore &settings, std::shared_ptr<SettingsActions> actions,
                    std::shared_ptr<DesktopIntegration> desktop, BuildInfo build, QObject *parent = nullptr);
    ~GeneralTabModel() override;

    [[nodiscard]] SettingChoice *appearance() const { return m_appearance; }
    [[nodiscard]] SettingChoice *textSize() const { return m_textSize; }
    [[nodiscard]] SettingChoice *colorVision() const { return m_colorVision; }
    [[nodiscard]] static QString colorVisionCaption();
    [[nodiscard]] SettingToggle *showStreak() const { return m_showStreak; }
    [[nodiscard]] SettingToggle *doneSound() const { return m_doneSound; }
    [[nodiscard]] SettingToggle *blockedSound() const { return m_blockedSound; }
    [[nodiscard]] SettingToggle *alarm() const { return m_alarm; }
    [[nodiscard]] SettingToggle *encouragingLabels() const { return m_encouragingLabels; }
    [[nodiscard]] SettingToggle *moveLogging() const { return m_moveLogging; }
    [[nodiscard]] static QString revealLogTitle();
    [[nodiscard]] SettingToggle *shareUsage() const { return m_shareUsage; }
    [[nodiscard]] SettingToggle *singularity() const { return m_singularity; }
    [[nodiscard]] static bool updatesShown() { return false; }
    [[nodiscard]] const QString &versionText() const { return m_versionText; }

    [[nodiscard]] static QString versionLine(const BuildInfo &build);
    [[nodiscard]] static QString triageCaption(bool encouraging);
    // The move trace log and the folder it lives in.
    [[nodiscard]] static QString moveLogFolder();
    [[nodiscard]] static QString moveLogPath();

    // While the tab is on screen; the alarm's change watch runs only then.
    void setShown(bool shown);
    [[nodiscard]] bool shown() const { return m_shown; }

    // Shows the move log in the file manager, else its folder, made first when missing.
    Q_INVOKABLE void revealLog();

private:
    void alarmChanged();

    SettingsStore &m_settings;
    std::shared_ptr<SettingsActions> m_actions;
    std::shared_ptr<DesktopIntegration> m_desktop;
    SettingChoice *m_appearance;
    SettingChoice *m_textSize;
    SettingChoice *m_colorVision;
    SettingToggle *m_showStreak;
    SettingToggle *m_doneSound;
    SettingToggle *m_blockedSound;
    SettingToggle *m_alarm;
    SettingToggle *m_encouragingLabels;
    SettingToggle *m_moveLogging;
    SettingToggle *m_shareUsage;
    SettingToggle *m_singularity;
    QString m_versionText;
    bool m_shown = false;
    bool m_alarmOn = false;
};

} // namespace kelvane
