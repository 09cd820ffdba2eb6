/*
 * Backs the settings tab for agents: default model, effort, Auto and Autoship, the status
 * indicator's options and the list of providers. The choices and toggles write to the settings
 * store, and observers on its keys react to the change, wherever it came from. While the tab is
 * shown, the reactions also hand the current defaults to the actions object, which may be absent.
 * Showing the tab brings everything up to date at once and starts a probe whose result fills the
 * provider rows later.
 */
#include "AgentsTabModel.h"

#include "Catalog/ModelCatalog.h"
#include "ProviderStatus/StatusIndicatorSettings.h"
#include "Settings/SettingsKeys.h"
#include "SettingsWindow/SettingsActions.h"

#include <QtCore/QPointer>

namespace kelvane {

namespace K = SettingsKeys;

int ProviderRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant ProviderRowsModel::data(const QModelIndex &index, int role) const
{
    // Guards the access below against an invalid index or one past the end, as from a view that
    // still holds an old row.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const ProviderStatus &row = m_rows.at(index.row());
    switch (role) {
    case IdRole: return row.id();
    case NameRole:
    case Qt::DisplayRole: return row.name;
    case ConnectedRole: return row.isConnected();
    case StatusTextRole: return statusText(row);
    case ToolTipRole: return row.detail();
    case ReasonRole: return reason(row);
    default: return {};
    }
}

QHash<int, QByteArray> ProviderRowsModel::roleNames() const
{
    return {{IdRole, "providerId"},
            {NameRole, "name"},
            {ConnectedRole, "connected"},
            {StatusTextRole, "statusText"},
            {ToolTipRole, "toolTip"},
            {ReasonRole, "reason"}};
}

// Passes id() as the key that tells applyRows which old and new rows belong together.
void ProviderRowsModel::setRows(const QList<ProviderStatus> &rows)
{
    applyRows(m_rows, rows, [](const ProviderStatus &row) { return row.id(); });
}

QString ProviderRowsModel::statusText(const ProviderStatus &status)
{
    return status.isConnected() ? QStringLiteral("Connected") : QStringLiteral("Not Connected");
}

QString ProviderRowsModel::reason(const ProviderStatus &status)
{
    // Installation is tested before sign-in, so a provider that fails both is reported as not
    // installed. Empty when neither is the problem.
    if (!status.installed)
        return QStringLiteral("`%1` is not installed or not on PATH").arg(status.executable);
    if (!status.authenticated)
        return QStringLiteral("not signed in");
    return {};
}

AgentsTabModel::AgentsTabModel(SettingsStore &settings, std::shared_ptr<SettingsActions> actions, ProviderProbe probe,
                               QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_actions(std::move(actions))
    , m_probe(std::move(probe))
    , m_model(new SettingChoice(settings, K::kDefaultModel, QStringLiteral("Default model"), this))
    , m_effort(new SettingChoice(settings, K::kDefaultEffort, QString(), this))
    , m_autoMode(new SettingToggle(settings, K::kDefaultAuto, QStringLiteral("Start new chats in Auto mode"),
                                   QStringLiteral("Auto mode lets the agent auto-approve safe actions; destructive ones "
                                                  "still ask."),
                                   this))
    , m_autoShip(new SettingToggle(settings, K::kDefaultAutoShip, QStringLiteral("Autoship new chats"),
                                   QStringLiteral("Autoship merges a finished chat's branch back into the project "
                                                  "automatically. It implies Auto mode, and only takes effect in Kelvane "
                                                  "Control projects."),
                                   this))
    , m_providers(new ProviderRowsModel(this))
    , m_statusVisibility(new SettingChoice(settings, K::kStatusVisibility, QStringLiteral("Show status indicator"), this))
    , m_incidentOverride(new SettingToggle(settings, K::kStatusChatIncidentOverride,
                                           QStringLiteral("Show in chat during an incident on the current model's provider"),
                                           QStringLiteral("Surfaces the indicator beside a chat's composer when that "
                                                          "chat's model's provider has an active incident, even when the "
                                                          "indicator is set to \u201COnly on home view.\u201D"),
                                           this))
{
    QList<SettingChoice::Option> models;
    for (const QString &id : ModelCatalog::models())
        models.append({SettingsStore::Value(id), ModelCatalog::displayName(id), ModelCatalog::contextBadge(id).value_or(QString())});
    // The options and the effort's title, which was created empty, are filled in before the
    // observers are registered, so the controls are complete from the start.
    m_model->setOptions(models);
    refreshEffortOptions();
    refreshIncidentOverride();

    for (StatusProvider provider : StatusProviders::all()) {
        // Unlike the other toggles, these read their state from the actions object and not from
        // the store; without one they read as off. A change goes to both: the provider's own key
        // is stored, then the whole set of enabled providers is sent back with this one added or
        // taken out.
        auto *toggle = new SettingToggle(
            [this, provider] { return m_actions && m_actions->enabledStatusProviders().contains(provider); },
            [this, provider](bool on) {
                (void)m_settings.setBool(StatusIndicatorSettings::providerKey(provider), on);
                // The setting is stored even when there is no actions object to tell.
                if (!m_actions)
                    return;
                QSet<StatusProvider> enabled = m_actions->enabledStatusProviders();
                if (on)
                    enabled.insert(provider);
                else
                    enabled.remove(provider);
                m_actions->setEnabledStatusProviders(enabled);
            },
            QStringLiteral("Monitor ") + StatusProviders::displayName(provider), this);
        // Appended in the order of StatusProviders::all(), which monitor() relies on to find a
        // toggle by index.
        m_monitors.append(toggle);
    }

    settings.observe(K::kDefaultModel, this, [this] { modelChanged(); });
    // A hidden tab pushes nothing here; the next showing sends whatever is stored by then.
    settings.observe(K::kDefaultEffort, this, [this] {
        if (m_shown)
            pushDefaults();
    });
    settings.observe(K::kDefaultAuto, this, [this] {
        if (m_shown)
            pushDefaults();
    });
    settings.observe(K::kDefaultAutoShip, this, [this] { autoShipChanged(); });
    settings.observe(K::kStatusVisibility, this, [this] { refreshIncidentOverride(); });
}

AgentsTabModel::~AgentsTabModel() = default;

QString AgentsTabModel::backendCaption()
{
    return QStringLiteral("The chosen model selects the agent: Claude models run on Claude Code, GPT models on Codex "
                          "(codex app-server), and Grok models on Grok over ACP (grok agent stdio). Pick any from the "
                          "composer's model menu. Grok runs host-only and authenticates via the grok login or "
                          "XAI_API_KEY.");
}

QString AgentsTabModel::monitorsCaption()
{
    return QStringLiteral("Watch each provider's status page for incidents on the components you rely on. Turn off "
                          "providers you don't use so their incidents aren't polled or shown.");
}

QList<QObject *> AgentsTabModel::monitors() const
{
    QList<QObject *> list;
    for (SettingToggle *toggle : m_monitors)
        list.append(toggle);
    return list;
}

SettingToggle *AgentsTabModel::monitor(StatusProvider provider) const
{
    // The position among all providers is also the position in m_monitors. An unknown provider
    // gives -1 and so a null pointer.
    const qsizetype at = StatusProviders::all().indexOf(provider);
    return at < 0 ? nullptr : m_monitors.at(at);
}

// The noun depends on the model and is lowercased to follow "Default", so "Effort" would give
// "Default effort".
QString AgentsTabModel::effortTitle(const QString &model)
{
    return QStringLiteral("Default ") + ModelCatalog::effortNoun(model).toLower();
}

void AgentsTabModel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    // Set before the steps below, since clampEffort may write the effort and its observer pushes
    // only while m_shown is true.
    m_shown = shown;
    // A probe still running belongs to the earlier showing; its result is dropped.
    const quint64 generation = ++m_probeGeneration;
    if (!shown)
        return;
    // The enabled providers live in the actions object, which is not observed here, so the toggles
    // are read again at each showing.
    for (SettingToggle *toggle : std::as_const(m_monitors))
        toggle->refresh();
    // Has to come before the push, so that the effort sent fits the model.
    clampEffort();
    pushDefaults();
    // The coroutine isn't awaited: it goes on by itself, and the rows of the last completed probe
    // stay visible until it finishes.
    if (m_probe)
        runProbe(QPointer(this), m_probe, generation);
}

void AgentsTabModel::modelChanged()
{
    // The options follow the model even while hidden, so the list is right when the tab opens;
    // correcting the stored effort waits until then.
    refreshEffortOptions();
    if (!m_shown)
        return;
    clampEffort();
    pushDefaults();
}

void AgentsTabModel::autoShipChanged()
{
    if (!m_shown)
        return;
    // Autoship implies Auto; turning Auto off later leaves Autoship alone.
    if (SettingsRegistry::readBool(m_settings, K::kDefaultAutoShip) && !SettingsRegistry::readBool(m_settings, K::kDefaultAuto))
        (void)m_settings.setBool(K::kDefaultAuto, true);
    pushDefaults();
}

// The title and the list of efforts both depend on the stored model, so they are replaced
// together.
void AgentsTabModel::refreshEffortOptions()
{
    const QString model = SettingsRegistry::readString(m_settings, K::kDefaultModel);
    QList<SettingChoice::Option> efforts;
    for (const QString &effort : ModelCatalog::efforts(model))
        efforts.append({SettingsStore::Value(effort), ModelCatalog::effortLabel(effort), QString()});
    m_effort->setTitle(effortTitle(model));
    m_effort->setOptions(efforts);
}

// With the indicator shown everywhere the override would add nothing, so it is disabled; its
// stored value is left alone.
void AgentsTabModel::refreshIncidentOverride()
{
    m_incidentOverride->setEnabled(SettingsRegistry::readString(m_settings, K::kStatusVisibility)
                                   != QLatin1String("everywhere"));
}

void AgentsTabModel::clampEffort()
{
    const QString model = SettingsRegistry::readString(m_settings, K::kDefaultModel);
    const QString effort = SettingsRegistry::readString(m_settings, K::kDefaultEffort);
    const QString clamped = ModelCatalog::clampedEffort(effort, model);
    // Only a change is written: an effort that already suits the model stays as stored (or absent).
    if (clamped != effort)
        (void)m_settings.setString(K::kDefaultEffort, clamped);
}

// Sends all four defaults, read afresh from the store, whichever one changed. Callers therefore
// needn't pass anything, but must finish their own writes first.
void AgentsTabModel::pushDefaults()
{
    if (!m_actions)
        return;
    m_actions->setDefaultModel(SettingsRegistry::readString(m_settings, K::kDefaultModel));
    m_actions->setDefaultEffort(SettingsRegistry::readString(m_settings, K::kDefaultEffort));
    m_actions->setDefaultAuto(SettingsRegistry::readBool(m_settings, K::kDefaultAuto));
    m_actions->setDefaultAutoShip(SettingsRegistry::readBool(m_settings, K::kDefaultAutoShip));
}

// Everything it needs is passed by value and so lives in the coroutine's frame while it is
// suspended. The tab model may be destroyed in the meantime, which is why it is reached through a
// QPointer and not through this.
QCoro::Task<void> AgentsTabModel::runProbe(QPointer<AgentsTabModel> self, ProviderProbe probe, quint64 generation)
{
    // The probe is kept here: its captures must outlive its task.
    auto probing = probe();
    const QList<ProviderStatus> statuses = co_await probing;
    // The pointer is tested first, as a destroyed model has no generation to read. Showing, hiding
    // and showing again raises the counter from 0 to 3, so the first probe, started with 1, no
    // longer matches and its result is dropped.
    if (!self || generation != self->m_probeGeneration)
        co_return;
    self->m_providers->setRows(statuses);
}

} // namespace kelvane
