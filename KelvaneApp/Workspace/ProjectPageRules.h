#pragma once

// The decisions of the project page, as plain functions over the project and its chat records:
// which chats it counts, lists and marks, and the texts of its header, tiles, rows and recent
// work entries. Tested without a window.

#include "Base/Timestamp.h"
#include "Domain/SessionStatus.h"
#include "Records/Project.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

namespace ProjectPageRules {

inline constexpr qsizetype kRecentShown = 8;
inline constexpr qsizetype kDigestLinesShown = 6;

// The chats the page knows: unarchived ones, in the order given.
[[nodiscard]] QList<Session> active(const QList<Session> &sessions);
// Awaiting approval, or awaiting input without a completed last turn.
[[nodiscard]] bool needsAttention(const Session &session);
[[nodiscard]] QList<Session> needsAttention(const QList<Session> &active);
[[nodiscard]] QList<Session> recent(const QList<Session> &active);
// Idle through awaiting input; finished, interrupted and error are not active.
[[nodiscard]] bool countsAsActive(SessionStatus status);

struct Figures final
{
    qsizetype chats = 0;
    qsizetype active = 0;
    qsizetype needsYou = 0;
    qint64 changedFiles = 0;

    friend bool operator==(const Figures &, const Figures &) = default;
};
// Over every stored chat of the project; archived ones count nowhere.
[[nodiscard]] Figures figures(const QList<Session> &sessions);

enum class Badge { none, control, sandbox };
// A Control project shows only its own badge; else an enabled sandbox shows the shield.
[[nodiscard]] Badge badge(const Project &project, bool controlled);
[[nodiscard]] QString badgeHelp(Badge badge);

// "Done" for a chat awaiting input whose last turn completed, else the status's name.
[[nodiscard]] QString statusLabel(SessionStatus status, std::optional<TurnDisposition> disposition);
// "+12 −3" (U+2212) when at least one file changed, else empty.
[[nodiscard]] QString diffText(const std::optional<DiffStat> &diff);
// "5 min. ago", "2 hr. ago", "3 days ago"; "in 10 sec." for a time ahead of now.
[[nodiscard]] QString relativeTime(Timestamp then, Timestamp now);
// The palette role of a chat's dot in the attention list: by status and last-turn disposition.
[[nodiscard]] QString attentionDotRole(SessionStatus status, std::optional<TurnDisposition> disposition);
// The palette role of a recent work entry's dot: by status alone.
[[nodiscard]] QString recentDotRole(SessionStatus status);

// One line of a recent work entry's digest.
struct DigestLine final
{
    QString text;        // without its bullet
    bool isNext = false; // under a heading that begins with "next"

    friend bool operator==(const DigestLine &, const DigestLine &) = default;
};
// The summary as at most kDigestLinesShown lines: headings ("**…:**") steer the next-step mark
// and give no line, one bullet prefix ("- ", "* ", "+ ") is removed, blank lines are skipped.
[[nodiscard]] QList<DigestLine> digestLines(const std::optional<QString> &summary);

} // namespace ProjectPageRules
} // namespace kelvane
