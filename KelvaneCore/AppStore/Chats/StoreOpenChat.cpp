#include "AppStore/Chats/StoreOpenChat.h"

#include "Async/MainThreadCalls.h"

#include <QtCore/QPointer>

#include <utility>

namespace kelvane {

StoreOpenChat::StoreOpenChat(QObject *parent)
    : QObject(parent)
{
}

StoreOpenChat::~StoreOpenChat() = default;

void StoreOpenChat::setTranscript(QList<AgentEvent> events)
{
    m_appendedFrom = -1;
    if (m_transcript == events)
        return;
    m_transcript = std::move(events);
    emit transcriptChanged();
}

void StoreOpenChat::applyHistory(QList<AgentEvent> history)
{
    if (history.size() < m_transcript.size())
        return;
    const qsizetype shown = m_transcript.size();
    // at(): the history is shared with the controller, and a writing access would copy it.
    // Nothing new (an earlier ingest already showed these events): not a replacement.
    if (shown > 0 && history.size() == shown && history.at(shown - 1) == m_transcript.constLast())
        return;
    if (shown > 0 && history.size() > shown && history.at(shown - 1) == m_transcript.constLast()) {
        // While a run streams the history only grows at its end: append, so that the cost of an
        // event does not grow with the length of the chat.
        for (qsizetype i = shown; i < history.size(); ++i)
            m_transcript.append(history.at(i));
        if (m_appendedFrom < 0)
            m_appendedFrom = shown;
        // Announced together with the others of this turn of the event loop, at the next turn,
        // or before the next frame when that comes first. Waiting a frame's 16 ms held an event
        // that came just after an announcement past the frame that could have shown it.
        if (!std::exchange(m_flushPosted, true))
            MainThreadCalls::post([self = QPointer<StoreOpenChat>(this)] {
                if (self) {
                    self->m_flushPosted = false;
                    self->flushAppend();
                }
            });
        return;
    }
    m_appendedFrom = -1;
    replaceTranscript(std::move(history));
}

void StoreOpenChat::replaceTranscript(QList<AgentEvent> events)
{
    m_transcript = std::move(events);
    emit transcriptChanged();
    bumpTranscriptVersion();
}

void StoreOpenChat::flushAppend()
{
    if (m_appendedFrom < 0)
        return;
    const qsizetype from = std::exchange(m_appendedFrom, -1);
    emit transcriptChanged();
    emit transcriptAppended(int(from));
}

void StoreOpenChat::bumpTranscriptVersion()
{
    ++m_transcriptVersion;
    emit transcriptVersionChanged();
}

void StoreOpenChat::setApprovals(QList<ApprovalRequest> approvals)
{
    if (m_approvals == approvals)
        return;
    m_approvals = std::move(approvals);
    emit approvalsChanged();
}

void StoreOpenChat::setSession(std::optional<Session> session)
{
    if (m_session == session && !m_sessionUnannounced)
        return;
    m_session = std::move(session);
    m_sessionUnannounced = false;
    emit sessionChanged();
}

bool StoreOpenChat::setSessionUnannounced(const Session &session)
{
    if (m_session == session)
        return false;
    m_session = session;
    m_sessionUnannounced = true;
    return true;
}

void StoreOpenChat::announceSession()
{
    if (std::exchange(m_sessionUnannounced, false))
        emit sessionChanged();
}

void StoreOpenChat::setSummary(QString text)
{
    if (m_summary == text)
        return;
    m_summary = std::move(text);
    emit summaryChanged();
}

void StoreOpenChat::setSummarizing(bool on)
{
    if (m_summarizing == on)
        return;
    m_summarizing = on;
    emit summarizingChanged();
}

void StoreOpenChat::bumpSummaryToken()
{
    ++m_summaryToken;
    emit summaryTokenChanged();
}

} // namespace kelvane
