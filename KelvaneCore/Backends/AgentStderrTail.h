#pragma once

#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <deque>

namespace kelvane {

// The last lines an agent process wrote to standard error, for the error texts of its run.
// Bounded, so a chatty agent costs constant memory. Thread-safe: a reader task fills it while
// the run loop reads it.
class AgentStderrTail final
{
public:
    static constexpr qsizetype kKeptLines = 50;
    static constexpr qsizetype kQuotedLines = 10;
    // A longer line is kept as its start: a sandboxed agent's lines come as long as the
    // container's exec lets them, and fifty of those would be gigabytes.
    static constexpr qsizetype kLongestLine = 4096;

    void append(QString line);
    // The last ten lines (fewer when fewer are held) joined with line feeds.
    [[nodiscard]] QString joined() const;
    [[nodiscard]] QStringList lines() const;

private:
    mutable QMutex m_mutex;
    std::deque<QString> m_lines;
};

} // namespace kelvane
