/*
 * Keeps a rolling window of stderr lines under one mutex: append cuts long lines and drops the
 * oldest, and both readers return copies made under the lock.
 */
#include "AgentStderrTail.h"

#include <QtCore/QMutexLocker>

namespace kelvane {

void AgentStderrTail::append(QString line)
{
    if (line.size() > kLongestLine)
        line.truncate(kLongestLine);
    const QMutexLocker locker(&m_mutex);
    m_lines.push_back(std::move(line));
    while (qsizetype(m_lines.size()) > kKeptLines)
        m_lines.pop_front();
}

QString AgentStderrTail::joined() const
{
    const QMutexLocker locker(&m_mutex);
    QStringList last;
    // With 50 lines held this starts at 40; with 7, max lifts -3 to 0 and all seven are joined.
    const qsizetype from = std::max<qsizetype>(0, qsizetype(m_lines.size()) - kQuotedLines);
    for (qsizetype i = from; i < qsizetype(m_lines.size()); ++i)
        last.append(m_lines[size_t(i)]);
    return last.join(QLatin1Char('\n'));
}

QStringList AgentStderrTail::lines() const
{
    const QMutexLocker locker(&m_mutex);
    return QStringList(m_lines.begin(), m_lines.end());
}

} // namespace kelvane
