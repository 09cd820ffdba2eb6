/*
 * Works out what the tovrix card shows and runs its promotion. The sheet's inputs arrive through
 * update(), refresh() adds the store's state and the promotion flag, and card() turns them all
 * into a Card. changed() is emitted when that Card differs from the one held, and a promotion can
 * start just while the held Card allows it.
 */
#include "Sheets/TrunkCardModel.h"

#include "AppStore/AppStore.h"

namespace kelvane {

namespace TrunkCardRules {

Card card(const Inputs &in)
{
    Card c;
    c.shown = in.controlled;
    if (!c.shown)
        return c;
    const bool available = in.serviceEnabled && !in.perSessionContainers;
    c.toggleEnabled = available;
    if (!available)
        c.unavailableNote = (in.perSessionContainers ? kPerSessionNote : kServiceOffNote).toString();
    c.showsOptions = in.enabled && available;
    // Work left on a switched-off trunk can still be promoted.
    c.showsPromote = c.showsOptions || in.trunkPending;
    c.promoteEnabled = c.showsPromote && !in.running && !in.promoting;
    // The promotion goes into the saved default branch, whatever the field shows meanwhile.
    c.promoteTitle = QStringLiteral("Promote trunk → ") + in.savedDefaultBranch;
    // A running chat outranks the switched-off text because it is what blocks the button: with
    // running and trunkPending true and enabled false, the card shows a disabled promote button
    // under kRunningCaption.
    if (in.running)
        c.promoteCaption = QString(kRunningCaption);
    else if (!c.showsOptions)
        c.promoteCaption = QString(kSwitchedOffCaption);
    else
        c.promoteCaption = QString(kPromoteCaption);
    return c;
}

} // namespace TrunkCardRules

TrunkCardModel::TrunkCardModel(AppStore &store, QObject *parent) : QObject(parent), m_store(&store)
{
    connect(&store, &AppStore::summariesChanged, this, &TrunkCardModel::refresh);
    connect(&store, &AppStore::tovrixStateChanged, this, &TrunkCardModel::refresh);
}

void TrunkCardModel::update(std::optional<ProjectID> project, TrunkCardRules::Inputs inputs)
{
    if (project != m_project)
        m_promoting = false;
    m_project = std::move(project);
    m_inputs = std::move(inputs);
    refresh();
}

void TrunkCardModel::refresh()
{
    // A copy, so the store's values and m_promoting can be filled in without touching m_inputs.
    TrunkCardRules::Inputs in = m_inputs;
    in.promoting = m_promoting;
    if (m_store && m_project) {
        in.running = m_store->isAnySessionRunning(*m_project);
        in.trunkPending = m_store->tovrixHasPendingIntegration(*m_project);
    } else {
        in = TrunkCardRules::Inputs{};
    }
    TrunkCardRules::Card next = TrunkCardRules::card(in);
    if (next == m_card)
        return;
    m_card = std::move(next);
    emit changed();
}

void TrunkCardModel::promote()
{
    runPromote();
}

QCoro::Task<void> TrunkCardModel::runPromote()
{
    if (!m_store || !m_project || !m_card.promoteEnabled)
        co_return;
    // The model or the store may be destroyed while the coroutine is suspended, and m_project may
    // change, hence the guarded pointers and the copied ID.
    QPointer<TrunkCardModel> self(this);
    QPointer<AppStore> store = m_store;
    const ProjectID project = *m_project;
    m_promoting = true;
    refresh();
    // The store reports the outcome in its banner.
    std::ignore = co_await store->promoteTovrixTrunk(project);
    if (self && self->m_project == project) {
        self->m_promoting = false;
        self->refresh();
    }
}

} // namespace kelvane
