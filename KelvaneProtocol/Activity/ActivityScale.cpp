/*
 * Turns daily counts into shading strengths from 0 to 1. Building a scale drops the counts below
 * 1, sorts the rest and picks an upper bound from their quartiles; shading a day then divides its
 * count by that bound. The paired form builds separate token and message scales with one floor and
 * chooses between them for each day.
 */
#include "ActivityScale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvane {

namespace {

double quantile(const std::vector<qint64> &sorted, double q)
{
    // Interpolates between the two nearest ranks; sorted must be ascending and not empty. For {1,
    // 2, 3, 100} and q = 0.75, p is 2.25, giving 0.75 × 3 + 0.25 × 100 = 27.25.
    const double p = q * double(sorted.size() - 1);
    const double lo = std::floor(p);
    const double hi = std::ceil(p);
    const double t = p - lo;
    return (1 - t) * double(sorted[size_t(lo)]) + t * double(sorted[size_t(hi)]);
}

} // namespace

ActivityScale ActivityScale::withUpperBound(qint64 upperBound, double floor)
{
    return {upperBound < 2 ? 1 : upperBound, floor};
}

ActivityScale ActivityScale::fromCounts(const std::map<Timestamp, qint64> &countsByDay, double floor)
{
    std::vector<qint64> counts;
    for (const auto &[day, count] : countsByDay) {
        if (count >= 1)
            counts.push_back(count);
    }
    if (counts.empty())
        return {1, floor};
    std::sort(counts.begin(), counts.end());
    const double q1 = quantile(counts, 0.25);
    const double q3 = quantile(counts, 0.75);
    // With {1, 2, 3, 100} the quartiles are 1.75 and 27.25, so the fence is 65.5 and the bound
    // becomes 3.
    const double fence = q3 + 1.5 * (q3 - q1);
    qint64 bound = counts.back();
    for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
        if (double(*it) <= fence) {
            bound = *it;
            break;
        }
    }
    return {std::max<qint64>(1, bound), floor};
}

double ActivityScale::intensity(qint64 count) const
{
    if (count <= 0)
        return 0;
    // With floor 0.4 and bound 3, a count of 2 gives 0.4 + 0.6 × 2/3 = 0.8.
    return floor + (1 - floor) * std::min(double(count) / double(upperBound), 1.0);
}

ActivityShading ActivityShading::from(const std::map<Timestamp, qint64> &tokensByDay,
                                      const std::map<Timestamp, qint64> &messagesByDay, double floor)
{
    return {ActivityScale::fromCounts(tokensByDay, floor), ActivityScale::fromCounts(messagesByDay, floor)};
}

double ActivityShading::intensity(qint64 tokens, qint64 messages) const
{
    if (tokens >= 1)
        return tokenScale.intensity(tokens);
    if (messages >= 1)
        return messageScale.intensity(messages);
    return 0;
}

} // namespace kelvane
