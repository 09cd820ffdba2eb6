/*
 * Keeps the chat header's displayed values in step with the screen's store, settings and theme.
 * Setting a screen wires the store's signals to refresh, which recomputes the fields from the open
 * session and its project and emits a signal only for the groups that changed. Turn readouts have
 * a lighter path of their own, refreshReadouts, so that appended transcript events do not
 * recompute the rest. Ship stages and waiting chats are cached here, keyed by session, and looked
 * up for the open chat at each refresh.
 */
#include "ChatHeaderModel.h"

#include "AppStore/AppStore.h"
#include "Chat/ChatScreenModel.h"
#include "ProviderStatus/StatusIndicatorSettings.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"

namespace kelvane {

ChatHeaderModel::ChatHeaderModel(QObject *parent)
    : QObject(parent)
{
    // Gives the branch field its no-chat label before a screen is set.
    m_branch = StatusLine::branchLabel(std::nullopt);
    connect(&m_readouts, &TurnReadouts::changed, this, &ChatHeaderModel::readoutsChanged);
}

ChatHeaderModel::~ChatHeaderModel() = default;

void ChatHeaderModel::setScreen(ChatScreenModel *screen)
{
    if (screen == m_screen)
        return;
    // The connections are kept one by one because the old store may outlive its screen here; left
    // in place, its signals would go on refreshing this model.
    for (const QMetaObject::Connection &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_screen = screen;
    if (screen) {
        AppStore *store = &screen->store();
        // A theme set beforehand is kept; the shared instance only fills the gap.
        if (!m_theme)
            setTheme(Theme::instance());
        for (auto signal : {&AppStore::openSessionChanged, &AppStore::projectsByIDChanged})
            m_connections << connect(store, signal, this, &ChatHeaderModel::refresh);
        // A new transcript version makes the readouts drop what they remember before they are
        // computed again, while a plain append keeps it.
        m_connections << connect(store, &AppStore::openTranscriptVersionChanged, this, [this] {
            m_readouts.forgetHistory();
            refreshReadouts();
        });
        m_connections << connect(store, &AppStore::openTranscriptAppended, this, &ChatHeaderModel::refreshReadouts);
        m_connections << connect(store, &AppStore::sessionsWaitingForAccessChanged, this,
                                 [this, store] { setWaitingForAccess(store->sessionsWaitingForAccess()); });
        // Signals tell only of later changes, so the present set is read now. The refresh at the
        // end of this method applies it.
        m_waitingForAccess = store->sessionsWaitingForAccess();
        m_connections << connect(screen, &ChatScreenModel::isBusyChanged, this, &ChatHeaderModel::refreshReadouts);
        m_connections << connect(screen, &ChatScreenModel::effectiveModelChanged, this, &ChatHeaderModel::refresh);
        // The merge queue's stages, as the store has them; the two enumerations share their order.
        static_assert(int(ShipStage::skipped) == int(ShipStatus::Kind::skipped)
                      && int(ShipStage::queued) == int(ShipStatus::Kind::queued)
                      && int(ShipStage::waiting) == int(ShipStatus::Kind::waiting));
        // Converts by number, which holds only while both enumerations keep the same order; a
        // stage inserted in one must go into the other at the same place.
        const auto feedShipStages = [this, store] {
            QHash<SessionID, ShipStage> stages;
            const QHash<SessionID, ShipStatus> statuses = store->shipStatuses();
            for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
                stages.insert(it.key(), ShipStage(int(it->kind())));
            setShipStages(std::move(stages));
        };
        m_connections << connect(store, &AppStore::tovrixStateChanged, this, feedShipStages);
        if (!store->shipStatuses().isEmpty())
            feedShipStages();
        // Of the settings, only these two keys feed the indicator, so changes to others cost no
        // refresh.
        m_connections << connect(&store->settings(), &SettingsStore::valueChanged, this, [this](const QString &key) {
            if (key == SettingsKeys::kStatusVisibility || key == SettingsKeys::kStatusChatIncidentOverride)
                refresh();
        });
    }
    refresh();
    emit screenChanged();
}

void ChatHeaderModel::setTheme(Theme *theme)
{
    // Cuts all of the old theme's connections to this model at once, including any added
    // elsewhere.
    if (m_theme)
        disconnect(m_theme, nullptr, this, nullptr);
    m_theme = theme;
    if (theme)
    {
        // The status colour is computed when read, so a theme change alters it without any field
        // changing; both signals are needed to make bindings read again.
        connect(theme, &Theme::changed, this, &ChatHeaderModel::changed);
        connect(theme, &Theme::changed, this, &ChatHeaderModel::statusChanged);
    }
    emit changed();
    emit statusChanged();
}

void ChatHeaderModel::setShipStages(QHash<SessionID, ShipStage> stages)
{
    m_shipStages = std::move(stages);
    refresh();
}

void ChatHeaderModel::setWaitingForAccess(QSet<SessionID> waiting)
{
    m_waitingForAccess = std::move(waiting);
    refresh();
}

void ChatHeaderModel::setIncidentLookup(StatusLine::IncidentLookup lookup)
{
    m_incidents = std::move(lookup);
    refresh();
}

QColor ChatHeaderModel::statusColor() const
{
    // Without a theme the colour comes from the standard palette in its light form.
    const bool dark = m_theme ? m_theme->dark() : false;
    const AppPalette &palette = m_theme ? m_theme->appPalette() : AppPalette::standard();
    return palette.status(m_status, m_disposition).resolved(dark);
}

void ChatHeaderModel::refresh()
{
    AppStore *store = m_screen ? &m_screen->store() : nullptr;
    // Each step depends on the one before: no screen gives no store, then no session, then no
    // project, and the fields below fall back to their no-chat values.
    std::optional<Session> session = store ? store->openSession() : std::nullopt;
    std::optional<Project> project = session ? store->project(session->projectID()) : std::nullopt;

    bool statusAny = false;
    // Status fields have a flag apart from the others, so a change of status alone does not
    // announce the whole header, nor the reverse.
    const auto assignStatus = [&statusAny](auto &field, auto value) {
        if (field == value)
            return;
        field = std::move(value);
        statusAny = true;
    };
    assignStatus(m_status, session ? session->status : SessionStatus::idle);
    assignStatus(m_disposition, session ? session->lastTurnDisposition : std::nullopt);
    assignStatus(m_statusWord, session ? StatusLine::statusWord(session->status, session->lastTurnDisposition) : QString());

    bool changedAny = false;
    const auto assign = [&changedAny](auto &field, auto value) {
        if (field == value)
            return;
        field = std::move(value);
        changedAny = true;
    };
    assign(m_hasChat, session.has_value());
    assign(m_title, StatusLine::title(session));
    assign(m_diffText, session ? StatusLine::diffSummary(session->diffStat) : QString());
    std::optional<StatusLine::ShipPill> pill;
    if (session) {
        // A chat without an entry in the map leaves the pill empty, which also clears one shown
        // for the chat open before.
        const auto stage = m_shipStages.constFind(session->id());
        if (stage != m_shipStages.cend())
            pill = StatusLine::shipPill(*stage);
    }
    assign(m_shipPill, pill);
    assign(m_waitingShown, session && m_waitingForAccess.contains(session->id()));
    assign(m_branch, StatusLine::branchLabel(session));
    assign(m_place, StatusLine::workPlace(session, project ? project->name : QString()));
    assign(m_tovrixActive, project && project->tovrixActive());
    // Without a screen there are no settings to ask, and the indicator counts as shown.
    bool indicator = true;
    if (store) {
        const SettingsStore &settings = store->settings();
        indicator = StatusLine::showsStatusIndicator(StatusIndicatorSettings::storedVisibility(settings),
                                                     StatusIndicatorSettings::storedChatIncidentOverride(settings),
                                                     m_screen->effectiveModel(), m_incidents);
    }
    assign(m_showsStatusIndicator, indicator);
    refreshReadouts();
    // Emitted only after the fields are all assigned, so a listener never reads a mix of the old
    // chat and the new. Several changed fields still give one signal.
    if (changedAny)
        emit changed();
    if (statusAny)
        emit statusChanged();
}

void ChatHeaderModel::refreshReadouts()
{
    // Without a screen the readouts are fed an empty transcript, no session and not busy, which
    // replaces what the last chat left.
    if (!m_screen) {
        m_readouts.update({}, std::nullopt, false);
        return;
    }
    const AppStore &store = m_screen->store();
    m_readouts.update(store.openTranscript(), store.openSession(), ChatScreenModel::isBusy(store.openSession()));
}

} // namespace kelvane
