#pragma once

#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The open chat as the views show it: its transcript, approvals, record and summary. Each
// setter announces only a real change; the store decides what is open and loads it.
class StoreOpenChat final : public QObject
{
    Q_OBJECT

public:
    explicit StoreOpenChat(QObject *parent = nullptr);
    ~StoreOpenChat() override;

    [[nodiscard]] const QList<AgentEvent> &transcript() const { return m_transcript; }
    [[nodiscard]] qint64 transcriptVersion() const { return m_transcriptVersion; }
    [[nodiscard]] const QList<ApprovalRequest> &approvals() const { return m_approvals; }
    [[nodiscard]] const std::optional<Session> &session() const { return m_session; }
    [[nodiscard]] const QString &summary() const { return m_summary; }
    [[nodiscard]] bool summarizing() const { return m_summarizing; }
    [[nodiscard]] qint64 summaryToken() const { return m_summaryToken; }

    // Drops an append not yet announced.
    void setTranscript(QList<AgentEvent> events);
    // The chat's whole history as its controller holds it: a history that only grew at the end
    // is appended and announced once with the others of this turn of the event loop; any other
    // one replaces the transcript. A shorter one than shown is ignored.
    void applyHistory(QList<AgentEvent> history);
    // A replacement, announced at once with a new version.
    void replaceTranscript(QList<AgentEvent> events);
    void bumpTranscriptVersion();
    void setApprovals(QList<ApprovalRequest> approvals);
    void setSession(std::optional<Session> session);
    // A streamed change of the record: stored now, announced by announceSession(). False when
    // the record already held it.
    bool setSessionUnannounced(const Session &session);
    void announceSession();
    void setSummary(QString text);
    void setSummarizing(bool on);
    void bumpSummaryToken();

signals:
    void transcriptChanged();
    void transcriptAppended(int first);
    void transcriptVersionChanged();
    void approvalsChanged();
    void sessionChanged();
    void summaryChanged();
    void summarizingChanged();
    void summaryTokenChanged();

private:
    void flushAppend();

    QList<AgentEvent> m_transcript;
    qint64 m_transcriptVersion = 0;
    QList<ApprovalRequest> m_approvals;
    std::optional<Session> m_session;
    QString m_summary;
    bool m_summarizing = false;
    qint64 m_summaryToken = 0;
    bool m_flushPosted = false; // one announcement of events appended together
    qsizetype m_appendedFrom = -1; // the posted flush finds nothing to announce while -1
    bool m_sessionUnannounced = false;
};

} // namespace kelvane
