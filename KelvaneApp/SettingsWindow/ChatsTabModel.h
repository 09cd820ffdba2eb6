#pragma once

#include "Catalog/ModelCatalog.h"
#include "SettingsWindow/SettingControls.h"

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace kelvane {

class SettingsActions;

// The Chats tab: what the transcript shows, the send key and the two archiving policies. The
// policies live in the store while the application runs, so the tab pushes both into it when it
// comes on screen and after every change of either while it is shown.
class ChatsTabModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")

    Q_PROPERTY(kelvane::SettingToggle *showDebugLines READ showDebugLines CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *showLockEvents READ showLockEvents CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *sendWith READ sendWith CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *autoArchive READ autoArchive CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *worktreeCleanup READ worktreeCleanup CONSTANT)

public:
    ChatsTabModel(SettingsStore &settings, std::shared_ptr<SettingsActions> actions, QObject *parent = nullptr);

    [[nodiscard]] SettingToggle *showDebugLines() const { return m_showDebugLines; }
    [[nodiscard]] SettingToggle *showLockEvents() const { return m_showLockEvents; }
    [[nodiscard]] SettingChoice *sendWith() const { return m_sendWith; }
    [[nodiscard]] SettingChoice *autoArchive() const { return m_autoArchive; }
    [[nodiscard]] SettingChoice *worktreeCleanup() const { return m_worktreeCleanup; }

    [[nodiscard]] static QString sendCaption(const QString &submitKeyRaw);
    [[nodiscard]] static QString autoArchiveCaption(AutoArchivePolicy policy);
    [[nodiscard]] static QString worktreeCleanupCaption(ArchivedWorktreeCleanupPolicy policy);

    void setShown(bool shown);
    [[nodiscard]] bool shown() const { return m_shown; }

private:
    void refreshCaptions();
    void pushDefaults();

    SettingsStore &m_settings;
    std::shared_ptr<SettingsActions> m_actions;
    SettingToggle *m_showDebugLines;
    SettingToggle *m_showLockEvents;
    SettingChoice *m_sendWith;
    SettingChoice *m_autoArchive;
    SettingChoice *m_worktreeCleanup;
    bool m_shown = false;
};

} // namespace kelvane
