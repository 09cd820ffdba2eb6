#pragma once

// What a chat has cost and how long its turn runs: the token counter and the turn timer of the
// header's status line. The rules are plain functions over the open chat's history; the
// TurnReadouts object holds their texts and re-draws the clock once a second while the chat
// is busy.

#include "Base/Timestamp.h"
#include "Domain/AgentEvent.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <functional>
#include <optional>

namespace kelvane {

namespace TurnReadoutRules {

inline constexpr auto kTokensHint = "Total tokens (input + output) used this session";
inline constexpr auto kRunningHint = "Elapsed time for the running turn";
inline constexpr auto kLastRunHint = "Duration of the last completed run";
inline constexpr auto kClockIcon = "clock";

// Input plus output tokens over the completed turns that report usage; none when no turn does.
// The total saturates at the 64-bit limit.
[[nodiscard]] std::optional<qint64> sessionTokens(const QList<AgentEvent> &events);
// The newest user message's time, else the chat's lastUserMessageAt.
[[nodiscard]] std::optional<Timestamp> currentTurnStart(const QList<AgentEvent> &events,
                                                        const std::optional<Session> &session);
// The newest finished run's duration: its own, else from its turn's message to its end.
[[nodiscard]] std::optional<qint64> lastRunDurationMs(const QList<AgentEvent> &events);

// "999", "1.2k", "1000.0k", "2.5M": k or M chosen by the raw count, printf rounding.
[[nodiscard]] QString formatTokens(qint64 count);
// The header's token counter: the compact count and "token" or "tokens" ("1 token", "1.2K tokens").
[[nodiscard]] QString tokenCounterText(qint64 count);
// "0:59", "59:59", "1:00:00"; a negative number of seconds reads 0.
[[nodiscard]] QString formatDuration(qint64 seconds);
// Whole seconds from the turn start to now, the fraction dropped.
[[nodiscard]] qint64 elapsedSeconds(Timestamp start, Timestamp now);

enum class TimerMode { none, running, lastRun };

[[nodiscard]] TimerMode timerMode(bool busy, const std::optional<Timestamp> &turnStart,
                                  const std::optional<qint64> &lastRunMs);

} // namespace TurnReadoutRules

class TurnReadouts final : public QObject
{
    Q_OBJECT

    Q_PROPERTY(QString tokensText READ tokensText NOTIFY changed)
    Q_PROPERTY(QString timerText READ timerText NOTIFY changed)
    Q_PROPERTY(QString timerHint READ timerHint NOTIFY changed)

public:
    using Clock = std::function<Timestamp()>;

    explicit TurnReadouts(QObject *parent = nullptr);

    void setClock(Clock now);
    // Recomputes everything from the open chat; the clock runs only while the chat is busy with
    // a known turn start. Events appended since the last call are all that is read: a history
    // that is not the last one grown at its end (shorter, or its last read event changed) is read
    // again from its start.
    void update(const QList<AgentEvent> &events, const std::optional<Session> &session, bool busy);
    // The next update reads its history from the start (a replaced one may keep its length and
    // its last event).
    void forgetHistory() { m_read = {}; }

    // Empty while there is nothing to show.
    [[nodiscard]] const QString &tokensText() const { return m_tokensText; }
    [[nodiscard]] const QString &timerText() const { return m_timerText; }
    [[nodiscard]] const QString &timerHint() const { return m_timerHint; }
    [[nodiscard]] TurnReadoutRules::TimerMode timerMode() const { return m_mode; }
    [[nodiscard]] bool ticking() const { return m_ticker.isActive(); }

    // One tick of the running clock (the timer calls it every second).
    void tick();

signals:
    void changed();

private:
    void setTexts(QString tokens, QString timer, QString hint);

    // What the history's events read so far give.
    struct Read
    {
        qsizetype count = 0;
        std::optional<AgentEvent> last;
        std::optional<qint64> tokens;
        std::optional<Timestamp> lastUserText;
        std::optional<qint64> lastRunMs;
    };
    void readOn(const QList<AgentEvent> &events);

    Clock m_now = &Timestamp::now;
    Read m_read;
    QTimer m_ticker;
    TurnReadoutRules::TimerMode m_mode = TurnReadoutRules::TimerMode::none;
    std::optional<Timestamp> m_turnStart;
    QString m_tokensText;
    QString m_timerText;
    QString m_timerHint;
};

} // namespace kelvane
