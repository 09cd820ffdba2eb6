#pragma once

#include "Platform/SecretStore.h"
#include "SettingsWindow/ControlMaintenance.h"
#include "SettingsWindow/SettingControls.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// One maintenance button of the Control tab: while its work runs the label says so and the
// button is disabled; the work goes on when the window closes.
class ControlAction final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Control tab")

    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QString caption READ caption CONSTANT)
    Q_PROPERTY(bool destructive READ destructive CONSTANT)

public:
    using Work = std::function<QCoro::Task<void>()>;

    ControlAction(QString idleLabel, QString busyLabel, QString caption, bool destructive, Work work,
                  QObject *parent = nullptr);

    [[nodiscard]] QString label() const { return m_busy ? m_busyLabel : m_idleLabel; }
    [[nodiscard]] bool busy() const { return m_busy; }
    [[nodiscard]] bool enabled() const { return m_allowed && !m_busy && !(m_excluding && m_excluding->busy()); }
    [[nodiscard]] const QString &caption() const { return m_caption; }
    [[nodiscard]] bool destructive() const { return m_destructive; }

    void setAllowed(bool allowed);
    // The two never run at once: each is disabled while the other runs.
    static void exclude(ControlAction &a, ControlAction &b);

    Q_INVOKABLE void run();

signals:
    void changed();
    void busyChanged();

private:
    void setBusy(bool busy);

    QString m_idleLabel;
    QString m_busyLabel;
    QString m_caption;
    bool m_destructive;
    Work m_work;
    bool m_allowed = true;
    bool m_busy = false;
    QPointer<ControlAction> m_excluding;
};

// The Control tab: Kelvane Control's defaults, how agents in the shared container sign in to
// Claude (the API key lives only in the secret store), the shared container's policies, and
// its maintenance. Every control but "Clear" waits for the container service, which the
// Sandbox tab switches; the stored values keep showing while it is off.
class ControlTabModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")

    Q_PROPERTY(bool serviceOn READ serviceOn NOTIFY changed)
    Q_PROPERTY(QString controlCaption READ controlCaption CONSTANT)
    Q_PROPERTY(QString controlWarning READ controlWarning NOTIFY changed)
    Q_PROPERTY(kelvane::SettingToggle *controlByDefault READ controlByDefault CONSTANT)
    Q_PROPERTY(QString tovrixCaption READ tovrixCaption CONSTANT)
    Q_PROPERTY(QString tovrixWarning READ tovrixWarning NOTIFY changed)
    Q_PROPERTY(kelvane::SettingToggle *tovrixByDefault READ tovrixByDefault CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *authMode READ authMode CONSTANT)
    Q_PROPERTY(bool keyRowsShown READ keyRowsShown NOTIFY changed)
    Q_PROPERTY(QString keyFieldTitle READ keyFieldTitle CONSTANT)
    Q_PROPERTY(bool keySaved READ keySaved NOTIFY changed)
    Q_PROPERTY(QString keyCaption READ keyCaption NOTIFY changed)
    Q_PROPERTY(QString resourcesCaption READ resourcesCaption CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *memoryManagement READ memoryManagement CONSTANT)
    Q_PROPERTY(QString memoryNote READ memoryNote NOTIFY changed)
    Q_PROPERTY(QString folderNote READ folderNote NOTIFY changed)
    Q_PROPERTY(QString boundsNote READ boundsNote CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *splitByBackend READ splitByBackend CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *vsockControlPlane READ vsockControlPlane CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *commandTracing READ commandTracing CONSTANT)
    Q_PROPERTY(kelvane::ControlAction *reclaim READ reclaim CONSTANT)
    Q_PROPERTY(kelvane::ControlAction *restart READ restart CONSTANT)
    Q_PROPERTY(kelvane::ControlAction *recreate READ recreate CONSTANT)

public:
    struct Services
    {
        std::shared_ptr<SecretStore> secrets;            // none: no key can be stored
        std::shared_ptr<ControlMaintenance> maintenance; // none: the actions return at once
    };

    ControlTabModel(SettingsStore &settings, Services services, QObject *parent = nullptr);

    // The user's keyring, once known; whether a key is stored is read from it again.
    void setSecretStore(std::shared_ptr<SecretStore> secrets);
    // Each time the tab comes into view, what the containers learnt of this system is read again.
    void setShown(bool shown);

    [[nodiscard]] bool serviceOn() const { return m_serviceOn; }
    [[nodiscard]] static QString controlCaption();
    [[nodiscard]] QString controlWarning() const;
    [[nodiscard]] SettingToggle *controlByDefault() const { return m_controlByDefault; }
    [[nodiscard]] static QString tovrixCaption();
    [[nodiscard]] QString tovrixWarning() const;
    [[nodiscard]] SettingToggle *tovrixByDefault() const { return m_tovrixByDefault; }
    [[nodiscard]] SettingChoice *authMode() const { return m_authMode; }
    [[nodiscard]] static QString authCaption();
    // Only while the stored mode is exactly "apiKey".
    [[nodiscard]] bool keyRowsShown() const;
    [[nodiscard]] static QString keyFieldTitle() { return QStringLiteral("sk-ant-\u2026"); }
    [[nodiscard]] bool keySaved() const { return m_keySaved; }
    [[nodiscard]] QString keyCaption() const;
    [[nodiscard]] static QString resourcesCaption();
    [[nodiscard]] SettingChoice *memoryManagement() const { return m_memoryManagement; }
    // Under the picker where the kernel keeps no soft limit; empty otherwise.
    [[nodiscard]] QString memoryNote() const;
    // Where the folders a sandbox shares with this computer have no size bound; empty otherwise.
    [[nodiscard]] QString folderNote() const;
    // Run as a desktop user: what is not bounded (RootlessNotes::bounds); empty as root.
    [[nodiscard]] static QString boundsNote();
    [[nodiscard]] SettingToggle *splitByBackend() const { return m_splitByBackend; }
    [[nodiscard]] SettingToggle *vsockControlPlane() const { return m_vsockControlPlane; }
    [[nodiscard]] SettingToggle *commandTracing() const { return m_commandTracing; }
    [[nodiscard]] ControlAction *reclaim() const { return m_reclaim; }
    [[nodiscard]] ControlAction *restart() const { return m_restart; }
    [[nodiscard]] ControlAction *recreate() const { return m_recreate; }

    // While the service is on, for a draft that is not only white space.
    Q_INVOKABLE [[nodiscard]] bool canSaveKey(const QString &draft) const;
    // Stores the draft (the store trims it); the field is emptied in every case.
    Q_INVOKABLE void saveKey(const QString &draft);
    // Never disabled: also with the service off a stored key can be removed.
    Q_INVOKABLE void clearKey();

signals:
    void changed();
    // The key is known again after a save or at the start.
    void keyChecked();

private:
    void refreshService();
    void refreshMemoryReclaim();
    static QCoro::Task<void> loadKeySaved(QPointer<ControlTabModel> self, std::shared_ptr<SecretStore> secrets);
    static QCoro::Task<void> runSave(QPointer<ControlTabModel> self, std::shared_ptr<SecretStore> secrets, QString key);

    SettingsStore &m_settings;
    Services m_services;
    bool m_serviceOn = false;
    bool m_keySaved = false;
    MemoryReclaim m_memoryReclaim = MemoryReclaim::unknown;
    std::optional<QString> m_foldersUnbounded; // why the last container's shared folders have no size limit
    SettingToggle *m_controlByDefault;
    SettingToggle *m_tovrixByDefault;
    SettingChoice *m_authMode;
    SettingChoice *m_memoryManagement;
    SettingToggle *m_splitByBackend;
    SettingToggle *m_vsockControlPlane;
    SettingToggle *m_commandTracing;
    ControlAction *m_reclaim;
    ControlAction *m_restart;
    ControlAction *m_recreate;
};

} // namespace kelvane
