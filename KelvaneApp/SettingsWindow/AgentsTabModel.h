#pragma once

#include "AppStore/KeyedListModel.h"
#include "Backends/ProviderAvailability.h"
#include "ProviderStatus/StatusProvider.h"
#include "SettingsWindow/SettingControls.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <memory>

namespace kelvane {

class SettingsActions;

// The "Backend" rows: one per agent tool as the probe found it, keyed by the backend.
class ProviderRowsModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Agents tab")

public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, ConnectedRole, StatusTextRole, ToolTipRole, ReasonRole };

    explicit ProviderRowsModel(QObject *parent) : KeyedListModel(parent) {}

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    void setRows(const QList<ProviderStatus> &rows);
    [[nodiscard]] const QList<ProviderStatus> &rows() const { return m_rows; }

    // "Connected" for an installed and signed-in tool, else "Not Connected".
    [[nodiscard]] static QString statusText(const ProviderStatus &status);
    // Why a tool is not connected, shown beside it; empty when it is.
    [[nodiscard]] static QString reason(const ProviderStatus &status);

private:
    QList<ProviderStatus> m_rows;
};

// The Agents tab: what new chats start with, the agent tools found on this machine and the
// service-status indicator. The four new-chat defaults are pushed into the store when the tab
// comes on screen (the effort clamped to the model's ladder first) and after each change made
// while it is shown; the tools are probed each time the tab comes on screen.
class AgentsTabModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")

    Q_PROPERTY(kelvane::SettingChoice *model READ model CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *effort READ effort CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *autoMode READ autoMode CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *autoShip READ autoShip CONSTANT)
    Q_PROPERTY(kelvane::ProviderRowsModel *providers READ providers CONSTANT)
    Q_PROPERTY(QString backendCaption READ backendCaption CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *statusVisibility READ statusVisibility CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *incidentOverride READ incidentOverride CONSTANT)
    Q_PROPERTY(QList<QObject *> monitors READ monitors CONSTANT)
    Q_PROPERTY(QString monitorsCaption READ monitorsCaption CONSTANT)

public:
    AgentsTabModel(SettingsStore &settings, std::shared_ptr<SettingsActions> actions, ProviderProbe probe,
                   QObject *parent = nullptr);
    ~AgentsTabModel() override;

    [[nodiscard]] SettingChoice *model() const { return m_model; }
    [[nodiscard]] SettingChoice *effort() const { return m_effort; }
    [[nodiscard]] SettingToggle *autoMode() const { return m_autoMode; }
    [[nodiscard]] SettingToggle *autoShip() const { return m_autoShip; }
    [[nodiscard]] ProviderRowsModel *providers() const { return m_providers; }
    [[nodiscard]] static QString backendCaption();
    [[nodiscard]] SettingChoice *statusVisibility() const { return m_statusVisibility; }
    [[nodiscard]] SettingToggle *incidentOverride() const { return m_incidentOverride; }
    [[nodiscard]] QList<QObject *> monitors() const;
    [[nodiscard]] SettingToggle *monitor(StatusProvider provider) const;
    [[nodiscard]] static QString monitorsCaption();

    // "Default effort" or "Default reasoning", after the model's backend.
    [[nodiscard]] static QString effortTitle(const QString &model);

    void setShown(bool shown);
    [[nodiscard]] bool shown() const { return m_shown; }
    void setProbe(ProviderProbe probe) { m_probe = std::move(probe); }

private:
    void modelChanged();
    void autoShipChanged();
    void refreshEffortOptions();
    void refreshIncidentOverride();
    void clampEffort();
    void pushDefaults();
    static QCoro::Task<void> runProbe(QPointer<AgentsTabModel> self, ProviderProbe probe, quint64 generation);

    SettingsStore &m_settings;
    std::shared_ptr<SettingsActions> m_actions;
    ProviderProbe m_probe;
    SettingChoice *m_model;
    SettingChoice *m_effort;
    SettingToggle *m_autoMode;
    SettingToggle *m_autoShip;
    ProviderRowsModel *m_providers;
    SettingChoice *m_statusVisibility;
    SettingToggle *m_incidentOverride;
    QList<SettingToggle *> m_monitors; // in the order of StatusProviders::all()
    bool m_shown = false;
    quint64 m_probeGeneration = 0;
};

} // namespace kelvane
