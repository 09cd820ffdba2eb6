#pragma once

#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Sandbox/ContainerDownloadProgress.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <span>

namespace kelvane {

// The text of the working line at the end of a busy chat's transcript: what the agent does now.
// Every text ends in "…", which the line draws as animated dots.
namespace ProgressLine {

inline constexpr QChar kEllipsis{0x2026};

// The first pending request decides, then the newest decisive event, then the download.
[[nodiscard]] QString progressText(const QList<ApprovalRequest> &approvals, std::span<const AgentEvent> events,
                                   const std::optional<ContainerDownloadProgress> &download);
// By exact, case-sensitive tool name; "Running <name>…" for any other.
[[nodiscard]] QString gerund(const QString &toolName);
[[nodiscard]] QString downloadText(const ContainerDownloadProgress &download);

// The line's label and whether animated dots follow: only a single trailing "…" is drawn as dots.
struct Label
{
    QString text;
    bool dots = false;
    friend bool operator==(const Label &, const Label &) = default;
};
[[nodiscard]] Label label(const QString &text);

// The dots' phase at a moment (seconds since 2001-01-01 00:00 UTC): 0, 1, 2, 3, one step each
// 0.4 s; dot i is bright while i < phase.
inline constexpr double kEllipsisStep = 0.4;
[[nodiscard]] int ellipsisPhase(double secondsSinceReference);
// The same phase from a Unix time in milliseconds.
[[nodiscard]] int ellipsisPhaseAt(qint64 unixMilliseconds);

} // namespace ProgressLine
} // namespace kelvane
