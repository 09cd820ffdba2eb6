/*
 * Derives token totals and turn timing from a chat's events and keeps them as display texts. The
 * plain functions scan a whole history, while the object reads on from where its last update
 * stopped and carries the running totals in m_read. An update first absorbs new events, then picks
 * the timer mode, then sets the texts. Between updates the one-second ticker redraws only the
 * elapsed time, from the turn start the last update stored.
 */
#include "TurnReadouts.h"

#include "Activity/TokenCount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kelvane {

namespace TurnReadoutRules {

namespace {

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    // A sum can overflow only when both numbers have the same sign, so the sign of b tells which
    // limit was passed: the maximum plus 1 stays at the maximum.
    if (__builtin_add_overflow(a, b, &sum))
        return b < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return sum;
}

void addTurnTokens(std::optional<qint64> &total, const AgentEvent &event)
{
    if (!event.kind().is(AgentEvent::Kind::Case::turnCompleted))
        return;
    const auto *turn = event.kind().as<TurnCompleted>();
    if (!turn || !turn->usage)
        return;
    // The total leaves none only here, so a turn that reports usage of zero gives 0, which is
    // shown, while a chat without usage shows nothing.
    qint64 sum = total.value_or(0);
    sum = saturatingAdd(sum, turn->usage->inputTokens.value_or(0));
    sum = saturatingAdd(sum, turn->usage->outputTokens.value_or(0));
    total = sum;
}

// The turn starts at the chat's last message of the user: the newest in its history, else the
// one its record keeps (a history that begins after it).
std::optional<Timestamp> turnStart(const std::optional<Timestamp> &lastUserText, const std::optional<Session> &session)
{
    if (lastUserText)
        return lastUserText;
    return session ? session->lastUserMessageAt : std::nullopt;
}

// A run's own duration where it reports one, else the time from the message that started its
// turn to its end: an older run's duration would read as this one's (a successful Claude Code
// run reports none).
std::optional<qint64> runDurationMs(const AgentEvent &event, const std::optional<Timestamp> &turnStart)
{
    if (!event.kind().is(AgentEvent::Kind::Case::runFinished))
        return std::nullopt;
    const auto *run = event.kind().as<RunFinished>();
    if (run && run->durationMs)
        return run->durationMs;
    if (!turnStart)
        return std::nullopt;
    // Capped before the multiplication, so turning seconds into milliseconds cannot overflow. A
    // run ending 61.7 seconds after its message gives 61000.
    return std::min(elapsedSeconds(*turnStart, event.at()), std::numeric_limits<qint64>::max() / 1000) * 1000;
}

} // namespace

std::optional<qint64> sessionTokens(const QList<AgentEvent> &events)
{
    std::optional<qint64> total;
    for (const AgentEvent &event : events)
        addTurnTokens(total, event);
    return total;
}

std::optional<Timestamp> currentTurnStart(const QList<AgentEvent> &events, const std::optional<Session> &session)
{
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        if (it->kind().is(AgentEvent::Kind::Case::userText))
            return turnStart(it->at(), session);
    }
    return turnStart(std::nullopt, session);
}

std::optional<qint64> lastRunDurationMs(const QList<AgentEvent> &events)
{
    // Follows the loop, so each run is measured from the latest message before it and not from one
    // sent after it ended.
    std::optional<Timestamp> lastUserText;
    std::optional<qint64> last;
    for (const AgentEvent &event : events) {
        if (event.kind().is(AgentEvent::Kind::Case::userText))
            lastUserText = event.at();
        if (const std::optional<qint64> ms = runDurationMs(event, lastUserText))
            last = ms;
    }
    return last;
}

QString formatTokens(qint64 count)
{
    if (count < 1000)
        return QString::number(count);
    char text[64];
    if (count < 1'000'000)
        std::snprintf(text, sizeof text, "%.1fk", double(count) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.1fM", double(count) / 1'000'000.0);
    return QString::fromLatin1(text);
}

QString tokenCounterText(qint64 count)
{
    return TokenCount::abbreviated(count) + (count == 1 ? QStringLiteral(" token") : QStringLiteral(" tokens"));
}

QString formatDuration(qint64 seconds)
{
    // Clamped first, since a negative remainder would print a minus sign inside the text. 3661
    // seconds gives 1 hour, 61 / 60 = 1 minute and 1 second: "1:01:01".
    const long long s = seconds < 0 ? 0 : seconds;
    char text[64];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s % 3600 / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return QString::fromLatin1(text);
}

qint64 elapsedSeconds(Timestamp start, Timestamp now)
{
    const double seconds = std::trunc(now.secondsSince(start));
    // A clock that went back, or a time that is no number, reads as no time at all.
    if (!(seconds > 0))
        return 0;
    // The limit lies just under 2^63, about 9.22e18, because converting a double beyond the qint64
    // range is undefined.
    if (seconds >= 9.0e18)
        return std::numeric_limits<qint64>::max();
    return qint64(seconds);
}

TimerMode timerMode(bool busy, const std::optional<Timestamp> &turnStart, const std::optional<qint64> &lastRunMs)
{
    // A busy chat whose turn start is unknown falls through to the last run's duration, or to no
    // timer.
    if (busy && turnStart)
        return TimerMode::running;
    if (lastRunMs)
        return TimerMode::lastRun;
    return TimerMode::none;
}

} // namespace TurnReadoutRules

using namespace TurnReadoutRules;

TurnReadouts::TurnReadouts(QObject *parent)
    : QObject(parent)
{
    m_ticker.setInterval(1000);
    connect(&m_ticker, &QTimer::timeout, this, &TurnReadouts::tick);
}

void TurnReadouts::setClock(Clock now)
{
    m_now = std::move(now);
}

// The readouts follow a streaming chat at every event: the events read before are not read again.
void TurnReadouts::readOn(const QList<AgentEvent> &events)
{
    // The history counts as grown when the last event read is still at its old place. With 5
    // events read and 7 now present, index 4 is compared and only indexes 5 and 6 are read.
    const bool grown =
        m_read.count > 0 && events.size() >= m_read.count && m_read.last && events.at(m_read.count - 1) == *m_read.last;
    if (!grown)
        m_read = {};
    // After a reset the count is 0, so an empty history returns here too and constLast below
    // always has an event to return.
    if (m_read.count == events.size())
        return;
    for (qsizetype i = m_read.count; i < events.size(); ++i) {
        const AgentEvent &event = events.at(i);
        // Tokens are added on top of the stored total, so reading an event twice would count it
        // twice; the count kept below prevents that.
        addTurnTokens(m_read.tokens, event);
        if (event.kind().is(AgentEvent::Kind::Case::userText))
            m_read.lastUserText = event.at();
        if (event.kind().is(AgentEvent::Kind::Case::runFinished))
            m_read.lastRunMs = runDurationMs(event, m_read.lastUserText);
    }
    m_read.count = events.size();
    m_read.last = events.constLast();
}

void TurnReadouts::update(const QList<AgentEvent> &events, const std::optional<Session> &session, bool busy)
{
    readOn(events);
    const std::optional<qint64> &tokens = m_read.tokens;
    const QString tokensText = tokens ? tokenCounterText(*tokens) : QString();

    const std::optional<Timestamp> start = turnStart(m_read.lastUserText, session);
    const std::optional<qint64> lastRun = m_read.lastRunMs;
    m_mode = TurnReadoutRules::timerMode(busy, start, lastRun);
    m_turnStart = start;

    switch (m_mode) {
    case TimerMode::running:
        // Starting an active QTimer restarts its interval, so updates arriving faster than once a
        // second would keep putting off the tick.
        if (!m_ticker.isActive())
            m_ticker.start();
        // The running mode is chosen only when a start is known, so start holds a value here.
        setTexts(tokensText, formatDuration(elapsedSeconds(*start, m_now())), QString::fromUtf8(kRunningHint));
        return;
    case TimerMode::lastRun:
        m_ticker.stop();
        // Whole seconds, the rest dropped: 61999 ms reads "1:01".
        setTexts(tokensText, formatDuration(*lastRun / 1000), QString::fromUtf8(kLastRunHint));
        return;
    case TimerMode::none:
        m_ticker.stop();
        setTexts(tokensText, QString(), QString());
        return;
    }
}

void TurnReadouts::tick()
{
    // A direct call while no turn is running leaves the texts alone.
    if (m_mode != TimerMode::running || !m_turnStart)
        return;
    setTexts(m_tokensText, formatDuration(elapsedSeconds(*m_turnStart, m_now())), m_timerHint);
}

void TurnReadouts::setTexts(QString tokens, QString timer, QString hint)
{
    // One signal serves the three properties, so it is sent once for a change to one or more of
    // them, and a repeated update that alters nothing causes no redraw.
    if (tokens == m_tokensText && timer == m_timerText && hint == m_timerHint)
        return;
    m_tokensText = std::move(tokens);
    m_timerText = std::move(timer);
    m_timerHint = std::move(hint);
    emit changed();
}

} // namespace kelvane
