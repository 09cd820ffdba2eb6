#pragma once

// What became of the approvals a chat's tool calls asked for, read from its history: each
// request with its answer, found by tool-call id (for the call's row) and by request (for the
// request's own line), and the plain words a row says about them. The decider is kept as
// stored ("mac-ui", "always-rule", "system" or a device's name) and only mapped for display.

#include "Domain/AgentEvent.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

enum class ToolApprovalState { waiting, allowed, denied, automatic };
[[nodiscard]] QString rawValue(ToolApprovalState state);

struct ToolApproval final
{
    ApprovalID id;
    quint64 requestSeq = 0;
    std::optional<QString> toolCallID;
    std::optional<ApprovalResolved> resolution;

    [[nodiscard]] ToolApprovalState state() const;
    friend bool operator==(const ToolApproval &, const ToolApproval &) = default;
};

class ToolApprovals final
{
public:
    // Takes the approval events; every other event is passed over. A request seen a second
    // time keeps its first sequence number.
    void append(const AgentEvent &event);

    // The latest request of the call; absent when the call asked for none.
    [[nodiscard]] const ToolApproval *forCall(const QString &toolCallID) const;
    // The request whose line has this sequence number.
    [[nodiscard]] const ToolApproval *forRequestSeq(quint64 seq) const;

    // What differs between the two: the tool calls and the request lines whose drawing changed.
    struct Changes
    {
        QSet<QString> toolCalls;
        QSet<quint64> requestSeqs;
    };
    [[nodiscard]] static Changes changes(const ToolApprovals &before, const ToolApprovals &after);

    friend bool operator==(const ToolApprovals &, const ToolApprovals &) = default;

private:
    QHash<QString, ToolApproval> m_byID; // by approval id
    QHash<QString, QString> m_latestByCall; // tool-call id -> approval id
    QHash<quint64, QString> m_bySeq; // request seq -> approval id
};

namespace ToolApprovalText {

// The short words of the collapsed row: "Waiting for approval", "Allowed", "Denied",
// "Approved automatically".
[[nodiscard]] QString stateWord(ToolApprovalState state);
[[nodiscard]] QString stateIcon(ToolApprovalState state);
// The colour role of the state's mark: a waiting call asks for attention, a denied one reads as
// stopped, an answered one is quiet.
[[nodiscard]] QString stateColor(ToolApprovalState state);
// "you" for the window, the device's name for a paired device, absent for the application
// itself (a rule or the end of a run).
[[nodiscard]] std::optional<QString> deciderName(const QString &decidedBy,
                                                 const QHash<QString, QString> &deviceNames = {});
// "Allowed by you", "Always allowed by you", "Denied by you", "Stopped by you", "Allowed by
// Pixel", "Approved automatically", "Denied automatically: Run ended".
[[nodiscard]] QString resolutionText(const ApprovalResolved &resolution,
                                     const QHash<QString, QString> &deviceNames = {});

} // namespace ToolApprovalText
} // namespace kelvane
