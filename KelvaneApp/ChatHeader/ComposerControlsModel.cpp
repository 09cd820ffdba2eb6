/*
 * Turns the open chat's settings into controls ready to draw, and sends clicks on them back as
 * operations. Signals of the store, the screen and the branch list lead to refresh(), which reads
 * everything afresh, recomputes the controls and announces the groups that differ. A click takes
 * its value from the fields the last refresh left and hands it to send(). It changes no field
 * itself, so a control moves only once a later refresh reads the new value. Clicks do nothing
 * until actions are set, which setScreen() sees to.
 */
#include "ComposerControlsModel.h"

#include "AppStore/AppStore.h"
#include "Catalog/ModelCatalog.h"
#include "Chat/ChatScreenModel.h"
#include "ChatHeader/StoreChatHeaderActions.h"

#include <QtCore/QVariantMap>

namespace kelvane {

ComposerControlsModel::ComposerControlsModel(QObject *parent)
    : QObject(parent)
{
    // Branches can arrive after loadBranches() has suspended and refresh() has long returned; this
    // connection brings the late list into the destination menu.
    connect(&m_branches, &ShipBranchList::branchesChanged, this, &ComposerControlsModel::refresh);
    refresh();
}

ComposerControlsModel::~ComposerControlsModel() = default;

void ComposerControlsModel::setActions(std::shared_ptr<ChatHeaderActions> actions)
{
    m_actions = std::move(actions);
    // Passes the member, because the move above has emptied the parameter. The branch list and the
    // clicks thus share one object.
    m_branches.setActions(m_actions);
}

void ComposerControlsModel::setScreen(ChatScreenModel *screen)
{
    if (screen == m_screen)
        return;
    // The list holds connections to both the old store and the old screen; left in place, they
    // would go on triggering refreshes for a screen no longer shown.
    for (const QMetaObject::Connection &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_screen = screen;
    // Makes the refresh below load the branches for the new screen's chat even if its project is
    // the one loaded last.
    m_branchesKey.reset();
    if (screen) {
        AppStore *store = &screen->store();
        // Comes before refresh(), so that the branch list has its actions when a load starts.
        // Actions already present stay, whether set by a caller or installed for an earlier
        // screen.
        if (!m_actions)
            setActions(std::make_shared<StoreChatHeaderActions>(*store));
        // The braced list compiles only while its signals all have the same pointer type, so a
        // signal with other parameters needs a connect of its own.
        for (auto signal : {&AppStore::openSessionChanged, &AppStore::projectsByIDChanged, &AppStore::defaultModelChanged,
                            &AppStore::defaultEffortChanged})
            m_connections << connect(store, signal, this, &ComposerControlsModel::refresh);
        for (auto signal : {&ChatScreenModel::effectiveModelChanged, &ChatScreenModel::effectiveEffortChanged,
                            &ChatScreenModel::isControlProjectChanged})
            m_connections << connect(screen, signal, this, &ComposerControlsModel::refresh);
    }
    refresh();
    emit screenChanged();
}

void ComposerControlsModel::refresh()
{
    const AppStore *store = m_screen ? &m_screen->store() : nullptr;
    const std::optional<Session> session = store ? store->openSession() : std::nullopt;
    const std::optional<Project> project = session ? store->project(session->projectID()) : std::nullopt;
    const bool control = m_screen && m_screen->isControlProject();
    const bool tovrix = project && project->tovrixActive();
    // Without a screen the catalog's fallbacks stand in, so the labels and menus are filled from
    // construction on.
    const QString model = m_screen ? m_screen->effectiveModel() : QString(ModelCatalog::kFallbackModel);
    const QString effort = m_screen ? m_screen->effectiveEffort() : QString(ModelCatalog::kFallbackEffort);
    const std::optional<QString> defaultModel = store ? store->defaultModel() : std::nullopt;
    const std::optional<QString> defaultEffort = store ? store->defaultEffort() : std::nullopt;

    // The branch list follows the open chat's project.
    const std::optional<ProjectID> key = session ? std::optional(session->projectID()) : std::nullopt;
    if (m_screen && m_branchesKey != std::optional(key)) {
        // Stored before the load starts: should the list announce a change at once, the nested
        // refresh finds the open chat's project already noted and does not load it again.
        m_branchesKey = key;
        loadBranches(QPointer<ComposerControlsModel>(this), project);
    }

    // One flag per group, so that a change of one control does not rebuild another's open menu.
    const auto assign = [](bool &changed, auto &field, auto value) {
        if (field == value)
            return;
        field = std::move(value);
        changed = true;
    };
    bool modelChanged = false;
    assign(modelChanged, m_modelLabel, ModelMenus::modelLabel(model));
    assign(modelChanged, m_modelMenu,
           ModelMenus::modelItems(session ? std::optional(session->backend()) : std::nullopt, model, defaultModel));
    // The effort label and menu depend on the model too, so a change of model alone can announce
    // both groups.
    bool effortChanged = false;
    assign(effortChanged, m_effortLabel, ModelMenus::effortLabel(model, effort));
    assign(effortChanged, m_effortMenu, ModelMenus::effortItems(model, effort, defaultEffort, control));
    bool shipChanged = false;
    assign(shipChanged, m_auto, AutoShipControls::autoToggle(control, session));
    assign(shipChanged, m_shipShown, AutoShipControls::shipControlShown(control, session, tovrix));
    // Must precede the Ship button and the destination menu, which read m_destination; placed
    // after them, they would show the previous destination until the next refresh.
    assign(shipChanged, m_destination, AutoShipControls::destination(session, project));
    assign(shipChanged, m_ship,
           AutoShipControls::shipButton(control, session && session->autoShip, m_destination.current));
    assign(shipChanged, m_destinationShown, AutoShipControls::destinationMenuShown(session, tovrix));
    assign(shipChanged, m_destinationMenu, AutoShipControls::destinationMenu(m_destination, m_branches.branches()));
    // Signals go out only after every field is assigned, so a slot that reads several controls
    // never sees a mix of old and new.
    if (modelChanged)
        emit modelMenuChanged();
    if (effortChanged)
        emit effortMenuChanged();
    if (shipChanged)
        emit autoShipChanged();
}

// Started without being awaited; a QCoro task runs at once up to its first suspension and goes on
// after its handle is dropped. The pointer is used only before the wait, so the model may be gone
// when it resumes.
QCoro::Task<void> ComposerControlsModel::loadBranches(QPointer<ComposerControlsModel> self,
                                                      std::optional<Project> project)
{
    auto loading = self->m_branches.load(std::move(project));
    co_await loading;
}

QVariantList ComposerControlsModel::modelItems() const
{
    return ModelMenus::menuMaps(m_modelMenu);
}

QVariantList ComposerControlsModel::effortItems() const
{
    return ModelMenus::menuMaps(m_effortMenu);
}

QVariantList ComposerControlsModel::destinationItems() const
{
    QVariantList maps;
    // The value to send is left out of the map: QML hands back the row's index, and
    // chooseDestination() looks the value up.
    for (const AutoShipControls::DestinationItem &item : m_destinationMenu)
        maps << QVariantMap{{QStringLiteral("divider"), item.divider},
                            {QStringLiteral("title"), item.title},
                            {QStringLiteral("checked"), item.checked}};
    return maps;
}

void ComposerControlsModel::chooseModel(int index)
{
    // Dividers count as rows, so the index must be the one from the full list, not a count of the
    // selectable items.
    if (!m_actions || index < 0 || index >= m_modelMenu.size())
        return;
    const ModelMenus::MenuItem &item = m_modelMenu.at(index);
    if (item.isDivider() || !item.enabled)
        return;
    send(m_actions, Operation::model, item.value, false);
}

void ComposerControlsModel::chooseEffort(int index)
{
    if (!m_actions || index < 0 || index >= m_effortMenu.size())
        return;
    const ModelMenus::MenuItem &item = m_effortMenu.at(index);
    if (item.isDivider() || !item.enabled)
        return;
    send(m_actions, Operation::effort, item.value, false);
}

void ComposerControlsModel::chooseDestination(int index)
{
    if (!m_actions || index < 0 || index >= m_destinationMenu.size())
        return;
    const AutoShipControls::DestinationItem &item = m_destinationMenu.at(index);
    if (item.divider)
        return;
    send(m_actions, Operation::shipBranch, item.sends, false);
}

void ComposerControlsModel::toggleAuto()
{
    if (!m_actions || !m_auto.enabled)
        return;
    // The value was fixed by the last refresh and is not the negation of the current state: two
    // quick clicks before a refresh send the same value twice instead of switching back.
    send(m_actions, Operation::autoApprove, std::nullopt, m_auto.sends);
}

void ComposerControlsModel::toggleShip()
{
    // refresh() computes the button even while it is hidden, so its enabled flag alone does not
    // rule out a click.
    if (!m_actions || !m_shipShown || !m_ship.enabled)
        return;
    send(m_actions, Operation::autoShip, std::nullopt, m_ship.sends);
}

// Static, with all arguments held by value in the coroutine: the operation can outlast the model,
// and a refresh may replace the menu the text came from. The model, effort and branch operations
// use only the text, the two toggles only the flag.
QCoro::Task<void> ComposerControlsModel::send(std::shared_ptr<ChatHeaderActions> actions, Operation operation,
                                              std::optional<QString> text, bool flag)
{
    switch (operation) {
    case Operation::model: {
        auto task = actions->setOpenSessionModel(std::move(text));
        co_await task;
        break;
    }
    case Operation::effort: {
        auto task = actions->setOpenSessionEffort(std::move(text));
        co_await task;
        break;
    }
    case Operation::autoApprove: {
        auto task = actions->setOpenSessionAuto(flag);
        co_await task;
        break;
    }
    case Operation::autoShip: {
        auto task = actions->setOpenSessionAutoShip(flag);
        co_await task;
        break;
    }
    case Operation::shipBranch: {
        auto task = actions->setOpenSessionShipBranch(std::move(text));
        co_await task;
        break;
    }
    }
}

} // namespace kelvane
