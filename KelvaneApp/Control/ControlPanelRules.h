#pragma once

// What the Control panel says and how it orders and tints things, from a snapshot alone. Colours
// are palette roles: "accent", "attention", "success", "danger", "secondary".

#include "Records/ContainerServiceSettings.h"
#include "Sandbox/ContainerDownloadProgress.h"
#include "Sandbox/ControlRecords.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kelvane::ControlPanelRules {

inline constexpr char kLoading[] = "Loading\u2026";
inline constexpr char kServiceOff[] = "Container service off";
inline constexpr char kQuietNote[] = "No autoship, file locks, or command activity yet.";
inline constexpr auto &kServiceNote = ContainerServiceSettings::kControlNeedsService;
inline constexpr char kReleaseAll[] = "Release All";
inline constexpr char kReleaseAllHelp[] = "Force-release every session's file locks so all queued agents can proceed";
inline constexpr char kReleaseAllTitle[] = "Release all file locks?";
inline constexpr char kReleaseAllMessage[] =
    "Clears every session's hold on its changed files so all queued agents can proceed. Each lock re-arms once that "
    "session merges or edits again.";
inline constexpr char kReleaseAllConfirm[] = "Release All Locks";
inline constexpr char kRelease[] = "Release";
inline constexpr char kReleaseHelp[] =
    "Force-release this session's lock so queued agents can proceed. It re-arms once the session merges or edits again.";
inline constexpr char kDownloadHelp[] =
    "The sandbox container is downloading \u2014 the first session waits for this to finish.";
inline constexpr char kOpenChat[] = "Open Chat";
inline constexpr char kNotANumber[] = "\u2014";

// "Loading…" without a snapshot.
[[nodiscard]] QString summary(const std::optional<ControlSnapshot> &snapshot);
// The holders of every file, each once, in the order of first appearance.
[[nodiscard]] QList<SessionID> holderIDs(const ControlSnapshot &snapshot);
[[nodiscard]] bool isQuiet(const ControlSnapshot &snapshot, const QSet<SessionID> &deadlocked);

[[nodiscard]] QString containerColorRole(const ControlContainerInfo &container);
[[nodiscard]] QString containerStatusText(const ControlContainerInfo &container);
// One shared container's line; every running one shows the container-wide count.
[[nodiscard]] QString entryStatusText(const ControlContainerEntry &entry, qint64 activeSessions);

struct AutoshipVisual final
{
    QString symbol;
    QString tint;
    QString line;
    friend bool operator==(const AutoshipVisual &, const AutoshipVisual &) = default;
};
[[nodiscard]] AutoshipVisual autoshipVisual(const AutoshipEntry &entry);

// "3.2 / 8.0 GB", binary gigabytes.
[[nodiscard]] QString memoryDetail(const ContainerResourceSample &sample);
// "999ms", "1.5s".
[[nodiscard]] QString durationText(qint64 milliseconds);
[[nodiscard]] QString commandSubtitle(const CommandInterceptorEvent &event);
// An agent's command output on one line: escape sequences and control characters dropped,
// runs of white space folded into one space.
[[nodiscard]] QString plainPreview(const QString &output);
[[nodiscard]] QString deadlockText(qsizetype sessions);
// "Chat B stopped waiting for a.txt, held by Chat A, which waits for b.txt".
[[nodiscard]] QString brokenDeadlockText(const BrokenDeadlock &broken);
[[nodiscard]] std::optional<QString> waiterSubtitle(const WaitingSession &waiter);

// Nearest whole number, halves away from zero; none for a value that is not finite or that
// no qint64 holds.
[[nodiscard]] std::optional<qint64> roundedPercent(double percent);
// "37%", or "—" for a value roundedPercent() gives no number.
[[nodiscard]] QString percentText(double percent);
[[nodiscard]] QString meterTint(double percent);
// "RAM: 3.2 / 8.0 GB" with a detail, else "CPU: 37%".
[[nodiscard]] QString meterTooltip(const QString &label, double percent, const std::optional<QString> &detail);
[[nodiscard]] double memoryPercent(const ContainerResourceSample &sample);
// The RAM meter's figure: "—" without a known limit, "<1%" for a use that rounds to nothing.
[[nodiscard]] QString memoryText(const ContainerResourceSample &sample);
// "Shared Control container", "Claude Control container".
[[nodiscard]] QString entryTitle(const ControlContainerEntry &entry);

// received / total within 0 and 1; none while the total is unknown.
[[nodiscard]] std::optional<double> downloadFraction(const ContainerDownloadProgress &progress);
// "4%"; none while the total is unknown.
[[nodiscard]] std::optional<QString> downloadPercentText(const ContainerDownloadProgress &progress);

} // namespace kelvane::ControlPanelRules
