#pragma once

#include "Backends/ProviderAvailability.h"
#include "Platform/DeviceFacts.h"
#include "SettingsWindow/GeneralTabModel.h"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace kelvane {

class AgentsTabModel;
class AppStore;
class ChatsTabModel;
class ContainerAvailability;
class DesktopIntegration;
class GitTabModel;
class IntelligenceTabModel;
class LanguageModelClient;
class RemoteAccessControl;
class RemoteTabModel;
class ControlMaintenance;
class ControlTabModel;
class SandboxTabModel;
class SecretStore;
class SettingsActions;
class SettingsStore;

// The settings window: "Kelvane Settings", 520 wide and at least 560 tall, its eight tabs in
// their order and the tab shown. Tabs are known by fixed tags that are not their positions. A
// tab counts as shown while the window is visible and the tab is selected; the tabs push into
// the store and probe the agent tools only then.
class SettingsWindowModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window state")

    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int contentWidth READ contentWidth CONSTANT)
    Q_PROPERTY(int minimumHeight READ minimumHeight CONSTANT)
    // Each tab: {tag, label, symbol, pending}; pending says what a tab not built yet will hold.
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    Q_PROPERTY(int selection READ selection NOTIFY selectionChanged)
    Q_PROPERTY(int currentPosition READ currentPosition NOTIFY selectionChanged)
    Q_PROPERTY(kelvane::GeneralTabModel *general READ general CONSTANT)
    Q_PROPERTY(kelvane::ChatsTabModel *chats READ chats CONSTANT)
    Q_PROPERTY(kelvane::AgentsTabModel *agents READ agents CONSTANT)
    Q_PROPERTY(kelvane::SandboxTabModel *sandbox READ sandbox CONSTANT)
    Q_PROPERTY(kelvane::ControlTabModel *control READ control CONSTANT)
    Q_PROPERTY(kelvane::GitTabModel *git READ git CONSTANT)
    Q_PROPERTY(kelvane::IntelligenceTabModel *intelligence READ intelligence CONSTANT)
    Q_PROPERTY(kelvane::RemoteTabModel *remote READ remote CONSTANT)

public:
    struct Tab
    {
        int tag;
        QString label;
        QString symbol;
        QString pending; // empty for a built tab
    };

    static constexpr int kGeneralTag = 0;
    static constexpr int kChatsTag = 2;
    static constexpr int kAgentsTag = 3;
    static constexpr int kIntelligenceTag = 4;
    static constexpr int kRemoteTag = 5;
    static constexpr int kSandboxTag = 6;
    static constexpr int kControlTag = 7;
    static constexpr int kGitTag = 8;

    struct Services
    {
        SettingsStore *settings = nullptr;
        std::shared_ptr<SettingsActions> actions;
        std::shared_ptr<DesktopIntegration> desktop;
        ProviderProbe probe;
        BuildInfo build;
        // The Git tab's secret store and the project folders it checks for Control.
        std::shared_ptr<SecretStore> secrets;
        std::function<QStringList()> projectRoots;
        // The Intelligence tab's model client (none: no model counts as available) and the
        // machine's power supplies.
        std::shared_ptr<LanguageModelClient> models;
        DeviceFacts device;
        // The store's remote access; without it the Remote tab shows it off and does nothing.
        std::shared_ptr<RemoteAccessControl> remote;
        // Whether containers can run here; none: they cannot.
        std::shared_ptr<const ContainerAvailability> containers;
        // The Control tab's maintenance of the shared containers; none: it returns at once.
        std::shared_ptr<ControlMaintenance> maintenance;
    };

    explicit SettingsWindowModel(Services services, QObject *parent = nullptr);
    // On the application's store and desktop, with the real agent-tool probe.
    explicit SettingsWindowModel(AppStore &store, QObject *parent = nullptr);
    ~SettingsWindowModel() override;

    [[nodiscard]] static QString title() { return QStringLiteral("Kelvane Settings"); }
    [[nodiscard]] static int contentWidth() { return 520; }
    [[nodiscard]] static int minimumHeight() { return 560; }
    [[nodiscard]] static const QList<Tab> &tabList(); // in the tab bar's order
    [[nodiscard]] QVariantList tabs() const;

    // The selected tag; -1 before the window first appears.
    [[nodiscard]] int selection() const { return m_selection; }
    [[nodiscard]] int currentPosition() const;

    [[nodiscard]] GeneralTabModel *general() const { return m_general; }
    [[nodiscard]] ChatsTabModel *chats() const { return m_chats; }
    [[nodiscard]] AgentsTabModel *agents() const { return m_agents; }
    [[nodiscard]] SandboxTabModel *sandbox() const { return m_sandbox; }
    [[nodiscard]] ControlTabModel *control() const { return m_control; }
    [[nodiscard]] GitTabModel *git() const { return m_git; }
    [[nodiscard]] IntelligenceTabModel *intelligence() const { return m_intelligence; }
    [[nodiscard]] RemoteTabModel *remote() const { return m_remote; }

    // The window became visible or hidden; the first showing selects General.
    Q_INVOKABLE void setWindowVisible(bool visible);
    // Unknown tags are ignored.
    Q_INVOKABLE void select(int tag);

    void setProbe(ProviderProbe probe);
    // The user's keyring for the application; until set, the Git and Control tabs find no
    // secret store.
    void setSecretStore(std::shared_ptr<SecretStore> secrets);

signals:
    void selectionChanged();

private:
    void updateShownTab();

    std::shared_ptr<SettingsActions> m_actions;
    GeneralTabModel *m_general;
    ChatsTabModel *m_chats;
    AgentsTabModel *m_agents;
    SandboxTabModel *m_sandbox;
    ControlTabModel *m_control;
    GitTabModel *m_git;
    IntelligenceTabModel *m_intelligence;
    std::shared_ptr<RemoteAccessControl> m_remoteControl;
    RemoteTabModel *m_remote;
    int m_selection = -1;
    bool m_windowVisible = false;
    int m_shownTag = -1;
};

} // namespace kelvane
