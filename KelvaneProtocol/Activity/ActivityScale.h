#pragma once

#include "Base/Timestamp.h"

#include <map>

namespace kelvane {

// How strongly the activity grid shades a day: counts up to an outlier fence spread between
// the floor and full intensity; every day above the fence is full.
struct ActivityScale final
{
    static constexpr double kDefaultFloor = 0.4;

    qint64 upperBound = 1; // at least 1: the count shown at full intensity
    double floor = kDefaultFloor;

    // An upper bound below 2 becomes 1.
    [[nodiscard]] static ActivityScale withUpperBound(qint64 upperBound, double floor);
    // The largest count not above Q3 + 1.5 × (Q3 − Q1) of the positive counts; 1 for none.
    [[nodiscard]] static ActivityScale fromCounts(const std::map<Timestamp, qint64> &countsByDay, double floor);

    // 0 for no activity, else between the floor (exclusive) and 1.
    [[nodiscard]] double intensity(qint64 count) const;

    friend bool operator==(const ActivityScale &, const ActivityScale &) = default;
};

// A day is shaded by its tokens when it has any, else by its messages.
struct ActivityShading final
{
    ActivityScale tokenScale;
    ActivityScale messageScale;

    [[nodiscard]] static ActivityShading from(const std::map<Timestamp, qint64> &tokensByDay,
                                              const std::map<Timestamp, qint64> &messagesByDay, double floor);
    [[nodiscard]] double intensity(qint64 tokens, qint64 messages) const;

    friend bool operator==(const ActivityShading &, const ActivityShading &) = default;
};

} // namespace kelvane
