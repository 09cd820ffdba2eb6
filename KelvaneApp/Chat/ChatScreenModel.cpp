#include "ChatScreenModel.h"

#include "AppStore/AppStore.h"
#include "Catalog/ModelCatalog.h"
#include "Records/OrchestrationMode.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QVariantMap>

namespace kelvane {

namespace {

bool settingOr(const SettingsStore &settings, QLatin1StringView key, bool fallback)
{
    return settings.boolValue(QString(key)).value_or(fallback);
}

} // namespace

ChatScreenModel::ChatScreenModel(AppStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_transcript(new TranscriptListModel(this))
{
    connect(&store, &AppStore::openSessionIDChanged, this, &ChatScreenModel::openChatChanged);
    for (auto signal : {&AppStore::openSessionChanged, &AppStore::projectsByIDChanged, &AppStore::defaultModelChanged,
                        &AppStore::defaultEffortChanged})
        connect(&store, signal, this, &ChatScreenModel::refreshDerived);
    connect(&store, &AppStore::openSessionChanged, this, &ChatScreenModel::refreshWorktree);
    connect(&store, &AppStore::openTranscriptVersionChanged, this, &ChatScreenModel::transcriptReplaced);
    connect(&store, &AppStore::openTranscriptAppended, this, &ChatScreenModel::transcriptAppended);
    connect(&store.settings(), &SettingsStore::valueChanged, this, [this](const QString &key) {
        if (key == SettingsKeys::kShowDebugLines || key == SettingsKeys::kShowLockEvents)
            refreshFilters();
    });
    m_openSessionID = store.openSessionID();
    m_draft = m_drafts.take(m_openSessionID);
    refreshFilters();
    refreshDerived();
    transcriptReplaced();
}

ChatScreenModel::~ChatScreenModel() = default;

// ---- The rules ----

bool ChatScreenModel::isBusy(const std::optional<Session> &session)
{
    if (!session)
        return false;
    switch (session->status) {
    case SessionStatus::provisioning:
    case SessionStatus::running:
    case SessionStatus::awaitingApproval:
        return true;
    default:
        return false;
    }
}

QString ChatScreenModel::effectiveModel(const std::optional<Session> &session, const std::optional<QString> &defaultModel)
{
    if (session && session->model)
        return *session->model;
    if (defaultModel)
        return *defaultModel;
    return QString(kFallbackModel);
}

QString ChatScreenModel::effectiveEffort(const std::optional<Session> &session,
                                         const std::optional<QString> &defaultEffort, const QString &model,
                                         bool controlProject)
{
    QString effort = QString(kFallbackEffort);
    if (session && session->effort)
        effort = *session->effort;
    else if (defaultEffort)
        effort = *defaultEffort;
    const QString clamped = ModelCatalog::clampedEffort(effort, model);
    if (!OrchestrationMode::isOrchestra(clamped))
        return clamped;
    if (controlProject)
        return clamped;
    return OrchestrationMode::resolvedEffort(clamped).value_or(QString(kFallbackEffort));
}

std::optional<qint64> ChatScreenModel::contextSize(const AgentEvent &event)
{
    const AgentEvent::Kind &kind = event.kind();
    if (kind.is(AgentEvent::Kind::Case::usage))
        return kind.as<Usage>()->contextInputTokens;
    if (kind.is(AgentEvent::Kind::Case::turnCompleted)) {
        const std::optional<Usage> &usage = kind.as<TurnCompleted>()->usage;
        return usage ? usage->contextInputTokens : std::nullopt;
    }
    return std::nullopt;
}

std::optional<ContextWindowUsage> ChatScreenModel::contextUsage(std::span<const AgentEvent> events, const QString &model)
{
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const std::optional<qint64> size = contextSize(*it);
        if (!size)
            continue;
        if (*size <= 0)
            return std::nullopt;
        return ContextWindowUsage{*size, ModelCatalog::contextWindow(model)};
    }
    return std::nullopt;
}

// ---- State ----

QVariant ChatScreenModel::contextUsageValue() const
{
    if (!m_contextUsage)
        return {};
    return QVariantMap{{QStringLiteral("usedTokens"), m_contextUsage->usedTokens},
                       {QStringLiteral("windowTokens"), m_contextUsage->windowTokens}};
}

void ChatScreenModel::setDraft(const QString &text)
{
    if (m_draft.text == text)
        return;
    m_draft.text = text;
    emit draftChanged();
}

void ChatScreenModel::setAttachments(QList<ComposerAttachment> attachments)
{
    if (m_draft.attachments == attachments)
        return;
    m_draft.attachments = std::move(attachments);
    emit attachmentsChanged();
}

void ChatScreenModel::openChatChanged()
{
    if (m_store.openSessionID() == m_openSessionID)
        return;
    const ChatDraft before = m_draft;
    m_drafts.store(m_openSessionID, std::move(m_draft));
    m_openSessionID = m_store.openSessionID();
    m_draft = m_drafts.take(m_openSessionID);

    // A new list per chat: the view builds its rows and its scroll position afresh.
    TranscriptListModel *old = m_transcript;
    m_transcript = new TranscriptListModel(this);
    refreshFilters();
    emit openSessionIDChanged();
    if (m_draft.text != before.text)
        emit draftChanged();
    if (m_draft.attachments != before.attachments)
        emit attachmentsChanged();
    transcriptReplaced();
    emit transcriptChanged();
    old->deleteLater();
    refreshDerived();
}

void ChatScreenModel::refreshDerived()
{
    const std::optional<Session> &session = m_store.openSession();
    std::optional<Project> project;
    if (session)
        project = m_store.project(session->projectID());

    const bool busy = isBusy(session);
    const bool control = project && project->isKelvaneControlled();
    const QString model = effectiveModel(session, m_store.defaultModel());
    const QString effort = effectiveEffort(session, m_store.defaultEffort(), model, control);
    const bool modelChanged = model != m_effectiveModel;
    if (busy != m_isBusy) {
        m_isBusy = busy;
        emit isBusyChanged();
    }
    if (control != m_isControlProject) {
        m_isControlProject = control;
        emit isControlProjectChanged();
    }
    if (modelChanged) {
        m_effectiveModel = model;
        emit effectiveModelChanged();
    }
    if (effort != m_effectiveEffort) {
        m_effectiveEffort = effort;
        emit effectiveEffortChanged();
    }
    if (modelChanged)
        refreshContextUsage(0);
}

void ChatScreenModel::setContextUsage(std::optional<ContextWindowUsage> usage)
{
    if (usage == m_contextUsage)
        return;
    m_contextUsage = usage;
    emit contextUsageChanged();
}

void ChatScreenModel::refreshContextUsage(qsizetype newFrom)
{
    const QList<AgentEvent> &events = m_store.openTranscript();
    if (newFrom <= 0) {
        setContextUsage(contextUsage(std::span<const AgentEvent>(events.cbegin(), events.cend()), m_effectiveModel));
        return;
    }
    // Only the new events can decide anew; without a context size among them the value stands.
    for (qsizetype i = events.size() - 1; i >= newFrom; --i) {
        if (const std::optional<qint64> size = contextSize(events.at(i))) {
            setContextUsage(*size > 0 ? std::optional(ContextWindowUsage{*size, ModelCatalog::contextWindow(m_effectiveModel)})
                                      : std::nullopt);
            return;
        }
    }
}

void ChatScreenModel::transcriptReplaced()
{
    const QList<AgentEvent> &events = m_store.openTranscript();
    const std::optional<Session> &session = m_store.openSession();
    m_transcript->reproject(std::span<const AgentEvent>(events.cbegin(), events.cend()),
                            session ? session->worktreePath : std::nullopt);
    refreshContextUsage(0);
}

void ChatScreenModel::transcriptAppended(int first)
{
    const QList<AgentEvent> &events = m_store.openTranscript();
    if (first < 0 || size_t(first) != m_transcript->eventCount()) {
        transcriptReplaced();
        return;
    }
    m_transcript->extend(std::span<const AgentEvent>(events.cbegin(), events.cend()));
    refreshContextUsage(first);
}

void ChatScreenModel::refreshWorktree()
{
    const std::optional<Session> &session = m_store.openSession();
    const std::optional<QString> root = session ? session->worktreePath : std::nullopt;
    // The record of a newly opened chat arrives after its transcript: project again only when
    // the worktree root it folds with really changed.
    if (root != m_transcript->worktreeRoot())
        transcriptReplaced();
}

void ChatScreenModel::refreshFilters()
{
    const SettingsStore &settings = m_store.settings();
    m_transcript->setFilters({settingOr(settings, SettingsKeys::kShowDebugLines, SettingsKeys::kShowDebugLinesDefault),
                              settingOr(settings, SettingsKeys::kShowLockEvents, SettingsKeys::kShowLockEventsDefault)});
}

} // namespace kelvane
