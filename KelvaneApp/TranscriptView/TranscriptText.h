#pragma once

// The texts of the transcript's one-line rows and the helpers every card shares: a tool
// result's display text, the usage and thinking-token lines, raw event lines, the sign-in
// failure test and the file-lock lines.

#include "Domain/AgentEvent.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// The colour an event line is drawn in: the secondary text colour or a palette colour.
enum class LineColor { secondary, tertiary, accent, attention, success, paused, danger };
[[nodiscard]] QString rawValue(LineColor color);

struct EventLine final
{
    QString icon; // symbol name
    QString text;
    LineColor color = LineColor::secondary;
    friend bool operator==(const EventLine &, const EventLine &) = default;
};

namespace TranscriptText {

inline constexpr qsizetype kRawJsonLimit = 160; // grapheme clusters

// A string as itself; the "text" strings of an array's objects joined by line feeds; else the
// compact JSON ("" for null).
[[nodiscard]] QString resultText(const JSONValue &content);
// "in 1200 · cache-read 300 · out 45 · $0.0123"; zero cache counts are left out, zero input
// and output counts are not.
[[nodiscard]] QString usageText(const Usage &usage);
// "Thinking · 12.3k tokens (+1.2k) · 2m 05s"
[[nodiscard]] QString thinkingTokensText(qint64 total, qint64 delta, double elapsed);
// The first `limit` user-perceived characters, so that no emoji or accented letter is split.
[[nodiscard]] QString graphemePrefix(const QString &text, qsizetype limit);
// Compact JSON with a space after each comma and colon between tokens (none inside strings), so
// that a line wraps between members instead of in the middle of a word.
[[nodiscard]] QString spacedJson(const QString &compactJson);
// "[type] json": nothing after "] " for an empty object or null, the JSON spaced and cut at 160
// characters.
[[nodiscard]] QString rawLine(const std::optional<QString> &nativeType, const QString &canonicalJson);

// The event line of an event drawn as one; absent for events drawn otherwise (user text,
// assistant text, tool events, results, sign-in failures).
[[nodiscard]] std::optional<EventLine> eventLine(const AgentEvent &event);
// A request the agent retries, in plain words: "Cannot reach the model server — retry 7 of 10".
[[nodiscard]] QString requestRetryText(const AgentError &error);

// The error reads as a failed sign-in (a plain substring test on the lower-cased message).
[[nodiscard]] bool isAuthError(const QString &message);
// The message of a failed sign-in: an error event's, or the final text of a run that ended in
// error (the tool, not logged in, ends its run so and sends no error event). None otherwise.
[[nodiscard]] std::optional<QString> authErrorMessage(const AgentEvent::Kind &kind);

// "a, b +2 more"; "no files" without paths.
[[nodiscard]] QString lockPathList(const QStringList &paths);
// "Waiting for lock · ", "Locked · " or "Lock released · " and the path list.
[[nodiscard]] QString lockText(const NoteLock &lock);
[[nodiscard]] QString lockIcon(NoteLock::State state);

} // namespace TranscriptText
} // namespace kelvane
