#pragma once

// Output lines shaped like a recorded Claude Code run with partial messages: an init line, then
// turns of streamed thinking and text, streamed tool calls with their whole assistant message,
// tool results carrying file contents, and a result line closing each turn. Deterministic.

#include <QtCore/QByteArray>
#include <QtCore/QList>

namespace kelvane::test {

// count lines, each without its line feed.
[[nodiscard]] QList<QByteArray> recordedClaudeLines(qsizetype count);

} // namespace kelvane::test
