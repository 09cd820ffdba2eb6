/*
 * Passes what the settings tabs ask for on to the application's store. The store is held by a
 * QPointer, which turns null when the store is destroyed, so a call made after that does nothing
 * instead of reaching a dead object.
 */
#include "SettingsActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreSettingsActions::StoreSettingsActions(AppStore &store) : m_store(&store) {}

void StoreSettingsActions::setAutoArchiveIdleInterval(std::optional<double> seconds)
{
    if (m_store)
        m_store->setAutoArchiveIdleInterval(seconds);
}

void StoreSettingsActions::setArchivedWorktreeCleanupInterval(std::optional<double> seconds)
{
    if (m_store)
        m_store->setArchivedWorktreeCleanupInterval(seconds);
}

void StoreSettingsActions::setDefaultModel(const QString &model)
{
    if (m_store)
        m_store->setDefaultModel(model);
}

void StoreSettingsActions::setDefaultEffort(const QString &effort)
{
    if (m_store)
        m_store->setDefaultEffort(effort);
}

void StoreSettingsActions::setDefaultAuto(bool on)
{
    if (m_store)
        m_store->setDefaultAuto(on);
}

void StoreSettingsActions::setDefaultAutoShip(bool on)
{
    if (m_store)
        m_store->setDefaultAutoShip(on);
}

QSet<StatusProvider> StoreSettingsActions::enabledStatusProviders() const
{
    // Once the store is gone the empty set looks the same as every provider being switched off.
    return m_store ? m_store->enabledStatusProviders() : QSet<StatusProvider>();
}

void StoreSettingsActions::setEnabledStatusProviders(const QSet<StatusProvider> &providers)
{
    if (m_store)
        m_store->setEnabledStatusProviders(providers);
}

// The hook may not be installed, so it is tested before it is called, and only after the store
// itself.
void StoreSettingsActions::stopAlarm()
{
    // The alarm plays through the hook installed at start-up; off silences it.
    if (m_store && m_store->chatAlarmHook())
        m_store->chatAlarmHook()(false);
}

// The scope is passed on even when the switch is off.
void StoreSettingsActions::setToolCallSummaries(bool on, ToolSummaryScope scope)
{
    if (!m_store)
        return;
    m_store->setSummarizeToolCalls(on);
    m_store->setToolSummaryScope(scope);
}

} // namespace kelvane
