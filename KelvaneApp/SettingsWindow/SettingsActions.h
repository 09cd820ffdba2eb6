#pragma once

#include "Intelligence/ToolSummaryScope.h"
#include "ProviderStatus/StatusProvider.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

class AppStore;

// What the settings tabs hand to the central store besides the settings they write: the values
// the store keeps in memory, and the alarm the General tab silences.
class SettingsActions
{
public:
    virtual ~SettingsActions() = default;

    // The Chats tab: none for "Never".
    virtual void setAutoArchiveIdleInterval(std::optional<double> seconds) = 0;
    virtual void setArchivedWorktreeCleanupInterval(std::optional<double> seconds) = 0;

    // The Agents tab.
    virtual void setDefaultModel(const QString &model) = 0;
    virtual void setDefaultEffort(const QString &effort) = 0;
    virtual void setDefaultAuto(bool on) = 0;
    virtual void setDefaultAutoShip(bool on) = 0;
    [[nodiscard]] virtual QSet<StatusProvider> enabledStatusProviders() const = 0;
    virtual void setEnabledStatusProviders(const QSet<StatusProvider> &providers) = 0;

    // The General tab: silences a ringing alarm; harmless when none rings.
    virtual void stopAlarm() = 0;

    // The Intelligence tab: the switch first, then the scope.
    virtual void setToolCallSummaries(bool on, ToolSummaryScope scope) = 0;
};

// The same on the application's store.
class StoreSettingsActions final : public SettingsActions
{
public:
    explicit StoreSettingsActions(AppStore &store);

    void setAutoArchiveIdleInterval(std::optional<double> seconds) override;
    void setArchivedWorktreeCleanupInterval(std::optional<double> seconds) override;
    void setDefaultModel(const QString &model) override;
    void setDefaultEffort(const QString &effort) override;
    void setDefaultAuto(bool on) override;
    void setDefaultAutoShip(bool on) override;
    [[nodiscard]] QSet<StatusProvider> enabledStatusProviders() const override;
    void setEnabledStatusProviders(const QSet<StatusProvider> &providers) override;
    void stopAlarm() override;
    void setToolCallSummaries(bool on, ToolSummaryScope scope) override;

private:
    QPointer<AppStore> m_store;
};

} // namespace kelvane
