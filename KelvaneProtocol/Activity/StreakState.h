#pragma once

#include "Base/Timestamp.h"

#include <QtCore/QTimeZone>

#include <map>
#include <set>

namespace kelvane {

// Days in a row with at least one message. Every freezeEveryDays active days of a streak earn
// a freeze, and a missed day is covered by an earned freeze instead of ending the streak.
// Today never breaks a streak: it is not over yet.
struct StreakState final
{
    static constexpr qint64 kFreezeEveryDays = 5;

    qint64 streak = 0;             // active days; covered days do not count
    std::set<Timestamp> frozenDays; // missed days covered within the current streak
    qint64 availableFreezes = 0;

    [[nodiscard]] static StreakState empty() { return {}; }
    // Days are the starts of local days in the zone; freezeEveryDays must be positive.
    [[nodiscard]] static StreakState compute(const std::map<Timestamp, qint64> &activityByDay, Timestamp today,
                                             const QTimeZone &zone, qint64 freezeEveryDays = kFreezeEveryDays);

    friend bool operator==(const StreakState &, const StreakState &) = default;
};

} // namespace kelvane
