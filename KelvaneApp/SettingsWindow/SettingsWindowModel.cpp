/*
 * Builds one model per settings tab from a bundle of services and tells each which of them is on
 * screen. The constructor taking an AppStore fills that bundle with storeServices() and delegates
 * to the one taking Services, which creates the tab models as children of this object. Window
 * visibility and the selected tag are kept apart; setWindowVisible() and select() change them and
 * then call updateShownTab(), which derives the shown tab from both. The secret store comes later,
 * through setSecretStore(), since storeServices() does not fill it in.
 */
#include "SettingsWindowModel.h"

#include "AppStore/AppStore.h"
#include "Desktop/DesktopIntegration.h"
#include "SettingsWindow/AgentsTabModel.h"
#include "SettingsWindow/ChatsTabModel.h"
#include "SettingsWindow/ControlMaintenance.h"
#include "SettingsWindow/ControlTabModel.h"
#include "SettingsWindow/GitTabModel.h"
#include "SettingsWindow/IntelligenceTabModel.h"
#include "SettingsWindow/RemoteAccessControl.h"
#include "SettingsWindow/RemoteTabModel.h"
#include "SettingsWindow/SandboxTabModel.h"
#include "SettingsWindow/SettingsActions.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QVariantMap>
#include <QtNetwork/QNetworkAccessManager>

#include <algorithm>

namespace kelvane {

namespace {

// Gathers what the tabs need from the store. The fields secrets and device are left at their
// defaults here.
SettingsWindowModel::Services storeServices(AppStore &store)
{
    SettingsWindowModel::Services services;
    services.settings = &store.settings();
    services.actions = std::make_shared<StoreSettingsActions>(store);
    services.desktop = std::make_shared<SystemDesktopIntegration>();
    services.probe = ProviderAvailability::newHostProbe();
    services.build = BuildInfo::current();
    // The function may be called after the store is destroyed; the QPointer is null by then and
    // the list comes back empty. The projects are read at each call, so the roots are current
    // rather than those at construction.
    services.projectRoots = [guard = QPointer<AppStore>(&store)] {
        QStringList roots;
        if (guard) {
            for (const Project &project : guard->projects())
                roots << project.rootPath;
        }
        return roots;
    };
    // The client's network manager lives as long as the client.
    auto network = std::make_shared<QNetworkAccessManager>();
    // The client gets only a raw pointer to the manager, so the deleter's capture is what keeps
    // the manager alive: the client is deleted first and the manager's last reference here goes
    // afterwards.
    services.models = std::shared_ptr<LanguageModelClient>(new OpenAICompatibleClient(network.get()),
                                                           [network](LanguageModelClient *client) { delete client; });
    services.remote = std::make_shared<StoreRemoteAccessControl>(store);
    services.containers = store.services().containerAvailability;
    services.maintenance = std::make_shared<StoreControlMaintenance>(store);
    return services;
}

} // namespace

// The list order is the order of the tab bar, while the tags are independent of it: Sandbox has
// tag 6 but stands at position 3. Reordering entries moves tabs without changing what a stored tag
// means.
const QList<SettingsWindowModel::Tab> &SettingsWindowModel::tabList()
{
    static const QList<Tab> tabs{
        {kGeneralTag, QStringLiteral("General"), QStringLiteral("gearshape"), QString()},
        {kChatsTag, QStringLiteral("Chats"), QStringLiteral("bubble.left.and.bubble.right"), QString()},
        {kAgentsTag, QStringLiteral("Agents"), QStringLiteral("cpu"), QString()},
        {kSandboxTag, QStringLiteral("Sandbox"), QStringLiteral("shippingbox"), QString()},
        {kControlTag, QStringLiteral("Control"), QStringLiteral("lock.shield"), QString()},
        {kGitTag, QStringLiteral("Git"), QStringLiteral("arrow.triangle.branch"), QString()},
        {kIntelligenceTag, QStringLiteral("Intelligence"), QStringLiteral("sparkles"), QString()},
        {kRemoteTag, QStringLiteral("Remote"), QStringLiteral("iphone"), QString()},
    };
    return tabs;
}

// services.settings is dereferenced for nearly every tab and must not be null. Members are
// initialized in the order the class declares them, so m_remoteControl has to stay declared before
// m_remote, which takes its raw pointer. Shared services are copied to each tab that uses them;
// those with a single user are moved.
SettingsWindowModel::SettingsWindowModel(Services services, QObject *parent)
    : QObject(parent)
    , m_actions(services.actions)
    , m_general(new GeneralTabModel(*services.settings, services.actions, services.desktop, services.build, this))
    , m_chats(new ChatsTabModel(*services.settings, services.actions, this))
    , m_agents(new AgentsTabModel(*services.settings, services.actions, std::move(services.probe), this))
    , m_sandbox(new SandboxTabModel(*services.settings, services.containers, services.maintenance, this))
    , m_control(new ControlTabModel(*services.settings, {services.secrets, services.maintenance}, this))
    , m_git(new GitTabModel(*services.settings, {services.secrets, std::move(services.projectRoots), {}}, this))
    , m_intelligence(new IntelligenceTabModel(
          *services.settings, {services.actions, std::move(services.models), services.secrets, services.device}, this))
    , m_remoteControl(std::move(services.remote))
    , m_remote(new RemoteTabModel(m_remoteControl.get(), this))
{
}

SettingsWindowModel::SettingsWindowModel(AppStore &store, QObject *parent)
    : SettingsWindowModel(storeServices(store), parent)
{
    // Only this constructor knows a store to listen to. With the other one, the owner has to call
    // the Git tab's projectsChanged() itself.
    connect(&store, &AppStore::projectsChanged, m_git, &GitTabModel::projectsChanged);
}

SettingsWindowModel::~SettingsWindowModel() = default;

QVariantList SettingsWindowModel::tabs() const
{
    QVariantList list;
    for (const Tab &tab : tabList()) {
        list.append(QVariantMap{{QStringLiteral("tag"), tab.tag},
                                {QStringLiteral("label"), tab.label},
                                {QStringLiteral("symbol"), tab.symbol},
                                {QStringLiteral("pending"), tab.pending}});
    }
    return list;
}

// Translates the selected tag into an index of tabList(): with Intelligence selected, tag 4 gives
// position 6. Before the first selection the tag is -1, which matches no entry, so the result is
// -1 too.
int SettingsWindowModel::currentPosition() const
{
    for (qsizetype i = 0; i < tabList().size(); ++i) {
        if (tabList().at(i).tag == m_selection)
            return static_cast<int>(i);
    }
    return -1;
}

void SettingsWindowModel::setWindowVisible(bool visible)
{
    m_windowVisible = visible;
    // Hiding leaves the selection in place, so a window shown again returns to its last tab. A tab
    // selected before the first showing is kept as well, because General is chosen only while the
    // selection is negative.
    if (visible && m_selection < 0) {
        m_selection = kGeneralTag;
        emit selectionChanged();
    }
    updateShownTab();
}

void SettingsWindowModel::select(int tag)
{
    const bool known = std::any_of(tabList().cbegin(), tabList().cend(), [tag](const Tab &tab) { return tab.tag == tag; });
    // The tags have gaps, so a range check would not do: 1 lies between General and Chats but
    // names no tab. Selecting the current tab again emits nothing.
    if (!known || tag == m_selection)
        return;
    m_selection = tag;
    emit selectionChanged();
    updateShownTab();
}

void SettingsWindowModel::setProbe(ProviderProbe probe)
{
    m_agents->setProbe(std::move(probe));
}

void SettingsWindowModel::setSecretStore(std::shared_ptr<SecretStore> secrets)
{
    m_intelligence->setSecretStore(secrets);
    m_control->setSecretStore(secrets);
    // The store is shared by three tabs; the move has to stay in the last call, or a later tab
    // would receive a null pointer.
    m_git->setSecretStore(std::move(secrets));
}

void SettingsWindowModel::updateShownTab()
{
    // A hidden window shows no tab, written as -1. Going from General to Git turns tag 0 off and
    // tag 8 on; hiding the window then turns 8 off and passes -1 to show(), which does nothing.
    const int shown = m_windowVisible ? m_selection : -1;
    if (shown == m_shownTag)
        return;
    const auto show = [this](int tag, bool on) {
        switch (tag) {
        case kGeneralTag: m_general->setShown(on); break;
        case kChatsTag: m_chats->setShown(on); break;
        case kAgentsTag: m_agents->setShown(on); break;
        case kGitTag: m_git->setShown(on); break;
        case kIntelligenceTag: m_intelligence->setShown(on); break;
        case kSandboxTag: m_sandbox->setShown(on); break;
        case kControlTag: m_control->setShown(on); break;
        default: break;
        }
    };
    // The old tab is turned off before the new one is turned on, so two tabs do not count as shown
    // together. Remote has no case in the switch, so its tag only turns the previous tab off.
    show(m_shownTag, false);
    m_shownTag = shown;
    show(m_shownTag, true);
}

} // namespace kelvane
