/*
 * Replays the calendar from the first active day up to yesterday, counting active days and
 * spending earned freezes on gaps, then adds today if it is active. Times become local dates for
 * the walk, and covered dates become day starts again for the result.
 */
#include "StreakState.h"

#include <QtCore/QDateTime>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvane {

namespace {

QDate localDate(Timestamp at, const QTimeZone &zone)
{
    // Rounding down, where a plain cast would go towards zero, keeps times before 1970 on their
    // own day.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(at.unixSeconds() * 1000.0)), zone).date();
}

Timestamp start(QDate date, const QTimeZone &zone)
{
    return Timestamp::fromDateTime(date.startOfDay(zone));
}

} // namespace

StreakState StreakState::compute(const std::map<Timestamp, qint64> &activityByDay, Timestamp today,
                                 const QTimeZone &zone, qint64 freezeEveryDays)
{
    const QDate todayDate = localDate(today, zone);
    std::set<QDate> active;
    for (const auto &[day, count] : activityByDay) {
        if (count >= 1)
            active.insert(localDate(day, zone));
    }
    if (active.empty())
        return empty();

    qint64 streak = 0;
    qint64 spent = 0;
    std::vector<QDate> frozen;
    // Walked by calendar date, so that days stay whole across clock changes.
    for (QDate cursor = *active.begin(); cursor < todayDate; cursor = cursor.addDays(1)) {
        if (active.contains(cursor)) {
            // With a freeze every 5 days, five active days allow one missed day (5 / 5 − 0 = 1); a
            // second miss right after finds 5 / 5 − 1 = 0 and resets everything.
            ++streak;
        } else if (streak / freezeEveryDays - spent >= 1) {
            ++spent;
            frozen.push_back(cursor);
        } else {
            streak = 0;
            spent = 0;
            frozen.clear();
        }
    }
    if (active.contains(todayDate))
        ++streak;
    if (streak < 1)
        return empty();

    StreakState result;
    result.streak = streak;
    for (const QDate &day : frozen)
        result.frozenDays.insert(start(day, zone));
    result.availableFreezes = std::max<qint64>(0, streak / freezeEveryDays - spent);
    return result;
}

} // namespace kelvane
