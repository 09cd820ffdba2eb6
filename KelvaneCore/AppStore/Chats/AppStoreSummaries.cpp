// The open chat's summary card, and the store's side of the digests of its tool rows and groups
// (StoreToolSummaries).

#include "AppStore/AppStore.h"
#include "AppStore/Chats/StoreToolSummaries.h"

namespace kelvane {

// ---- The summary card ----

void AppStore::regenerateSummary()
{
    // Without an open chat or its controller nothing is marked as summarizing, so no indicator is
    // left waiting for a task that never starts.
    if (!m_openSessionID)
        return;
    const std::shared_ptr<SessionController> controller = m_controllers.value(*m_openSessionID);
    if (!controller)
        return;
    // Must come before the task is given the token. If a first request gets 5 and a second 6, the
    // first finds 6 when it ends, shows nothing and leaves the indicator on for the second.
    m_openChat->bumpSummaryToken();
    m_openChat->setSummarizing(true);
    summaryTask(QPointer<AppStore>(this), controller, m_intelligence, *m_openSessionID, m_openChat->summaryToken());
}

// Holds the store only as a QPointer and everything else by value. It can therefore finish and
// save the summary on the controller even after the store is gone.
QCoro::Task<void> AppStore::summaryTask(QPointer<AppStore> store, std::shared_ptr<SessionController> controller,
                                        std::shared_ptr<IntelligenceProviding> provider, SessionID id, qint64 token)
{
    auto loading = controller->history();
    QList<AgentEvent> events = co_await loading;
    // Read after the history has loaded, so the record is no older than the events it is
    // summarized with.
    Session session = controller->snapshot().session;
    auto summarizing = provider->summarize(std::move(session), std::move(events));
    const QString text = co_await summarizing;
    // The chat keeps its summary even when another chat is open by now.
    auto saving = controller->setSummary(text);
    co_await saving;
    // Only the latest request of the chat still open is shown.
    if (!store || store->m_openChat->summaryToken() != token || store->m_openSessionID != id)
        co_return;
    store->m_openChat->setSummary(text);
    store->m_openChat->setSummarizing(false);
    // A new snapshot, because the one taken above was made before the summary was saved.
    store->m_openChat->setSession(controller->snapshot().session);
}

// ---- Tool-call summaries ----

const QHash<quint64, QString> &AppStore::bashCallSummaries() const { return m_toolSummaries->bashCallSummaries(); }
// The getters that return references hand through the helper's own containers without copying. A
// caller that needs the content beyond the next change has to copy it.
const QHash<QString, QString> &AppStore::bashBlockLines() const { return m_toolSummaries->bashBlockLines(); }
const QHash<QString, quint64> &AppStore::bashBlockInputs() const { return m_toolSummaries->bashBlockInputs(); }
const QSet<QString> &AppStore::bashBlocksInFlight() const { return m_toolSummaries->bashBlocksInFlight(); }
const QHash<quint64, QStringList> &AppStore::familySummaryLines() const { return m_toolSummaries->familySummaryLines(); }
const QSet<quint64> &AppStore::familyLinesInFlight() const { return m_toolSummaries->familyLinesInFlight(); }
std::optional<QString> AppStore::bashBlockLine(const QString &firstCallID) const { return m_toolSummaries->bashBlockLine(firstCallID); }
std::optional<QStringList> AppStore::toolFamilyLines(quint64 signature) const { return m_toolSummaries->toolFamilyLines(signature); }

const QSet<quint64> &AppStore::historicalToolGroupSignatures() const
{
    return m_toolSummaries->historicalToolGroupSignatures();
}

bool AppStore::summarizeToolCalls() const { return m_toolSummaries->summarizeToolCalls(); }
// The store keeps no copy of this setting or of the scope; both are read from and written to the
// helper, so the two cannot differ.
void AppStore::setSummarizeToolCalls(bool on) { m_toolSummaries->setSummarizeToolCalls(on); }
ToolSummaryScope AppStore::toolSummaryScope() const { return m_toolSummaries->toolSummaryScope(); }
void AppStore::setToolSummaryScope(ToolSummaryScope scope) { m_toolSummaries->setToolSummaryScope(scope); }
QString AppStore::toolSummaryScopeText() const { return toRawValue(m_toolSummaries->toolSummaryScope()); }

} // namespace kelvane
