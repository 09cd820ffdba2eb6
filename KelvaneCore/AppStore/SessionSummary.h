#pragma once

#include "Base/Timestamp.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/SessionStatus.h"
#include "Records/Session.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The light row of one chat that the sidebar and every chat list show. Identified by id;
// id and projectID are fixed, the rest is copied from the chat record and may be changed.
class SessionSummary final
{
public:
    SessionSummary(const Session &session, qint64 pendingApprovalCount, std::optional<qint64> pendingQuestionCount);
    // The question count is present only while the first pending approval is an
    // "AskUserQuestion" call with at least one question.
    SessionSummary(const Session &session, const QList<ApprovalRequest> &pendingApprovals);

    [[nodiscard]] const SessionID &id() const { return m_id; }
    [[nodiscard]] const ProjectID &projectID() const { return m_projectID; }

    QString title;
    SessionStatus status = SessionStatus::idle;
    std::optional<TurnDisposition> disposition;
    std::optional<DiffStat> diffStat;
    qint64 pendingApprovalCount = 0;
    std::optional<qint64> pendingQuestionCount;
    bool autoMode = false;
    std::optional<QString> effort;
    bool favorite = false;
    bool archived = false;
    bool unseenCompletion = false;
    bool lastEventWasAutoship = false;
    bool autoShipFailed = false;
    bool autoShipConflict = false;
    Timestamp createdAt;
    Timestamp updatedAt;
    std::optional<Timestamp> lastUserMessageAt;
    // Why the chat's transcript could not be read at launch; the chat then stays unloaded.
    std::optional<QString> loadError;

    // The row's status text; a pending question wins over the status.
    [[nodiscard]] QString statusLabel() const;
    [[nodiscard]] bool isOrchestra() const;
    // Finished, or waiting after a turn classified as completed.
    [[nodiscard]] bool isCompleted() const;
    // Pending approvals, autoship trouble, awaiting approval, or awaiting input after a turn
    // not classified as completed.
    [[nodiscard]] bool needsAttention() const;

    friend bool operator==(const SessionSummary &, const SessionSummary &) = default;

private:
    SessionID m_id;
    ProjectID m_projectID;
};

// Every project's chats in one pass over the rows, active and archived, each in its list's
// order; a project without chats has no entry.
struct ChatsByProject final
{
    QHash<ProjectID, QList<SessionSummary>> chats;
    QHash<ProjectID, QList<SessionSummary>> archived;
};

} // namespace kelvane
