#pragma once

#include "Base/Timestamp.h"
#include "Intelligence/ModelRequestQueue.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// What the model queue panel and its request rows say and in which order they list requests:
// the merge of the two queues' snapshots, the header's summary, the freeze button's texts and
// every text of a row.
namespace ModelQueueRules {

using Request = ModelRequestQueue::Request;
using Snapshot = ModelRequestQueue::Snapshot;
using Priority = ModelRequestQueue::Priority;

// The section a row is shown in.
enum class Kind { running, waiting, history };

inline constexpr qsizetype kMaxHistory = 50;
inline constexpr qsizetype kMaxShownText = 1500; // user-perceived characters

// One picture of both queues. The sorts are stable and the local list goes first, so equal keys
// keep local requests ahead of remote ones and each queue's own order. Running: by start time (a
// missing one first). Waiting: higher priority first, then earlier arrival. History: most
// recently finished first (a missing finish time last), cut to 50. Frozen when either is.
[[nodiscard]] Snapshot merged(const Snapshot &local, const Snapshot &remote);

// "Idle", "2 running", "1 running · 3 waiting" (the history never counts).
[[nodiscard]] QString footerSummary(const Snapshot &snapshot);

[[nodiscard]] QString freezeLabel(bool frozen);
[[nodiscard]] QString freezeHelp(bool frozen);

// Whole seconds: "59s", "1m 00s", "62m 05s" (no hours unit).
[[nodiscard]] QString elapsed(double seconds);

// "AI request" for a label without characters.
[[nodiscard]] QString displayLabel(const QString &label);
// "Completed · ran for 3s", "Waiting 1m 15s · position 2", "Running for 59s", …
[[nodiscard]] QString statusText(const Request &request, Kind kind, std::optional<int> position, Timestamp now);
// The prompt, trimmed and cut; a text saying so when there is none.
[[nodiscard]] QString detailText(const QString &detail);
// The output, trimmed and cut; nothing when there is none or it is blank.
[[nodiscard]] std::optional<QString> outputText(const std::optional<QString> &result);
[[nodiscard]] QString priorityMeaning(Priority priority);
// The name QML picks the badge's tint by: "background", "completion", "bashSummary", "interactive".
[[nodiscard]] QString priorityKey(Priority priority);
[[nodiscard]] QString kindKey(Kind kind);

inline constexpr auto kRemoteHelp = "Ran on the remote model";
inline constexpr auto kRemoteNote = "Remote model — runs on the configured https endpoint, off this machine.";
inline constexpr auto kIdleTitle = "Queue is idle";
inline constexpr auto kIdleText = "Soft-AI work — chat names, summaries, backlog triage — runs through the on-device or "
                                  "remote model. Nothing is running right now.";

} // namespace ModelQueueRules

} // namespace kelvane
