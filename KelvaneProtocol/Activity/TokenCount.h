#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// Token totals in a short form with a K, M or B suffix, with a full stop as the decimal mark
// whatever the locale. Negative counts are shown as 0.
namespace TokenCount {

// At most one decimal, without carrying into the next unit: 999,999 is "1000K".
[[nodiscard]] QString abbreviated(qint64 count);
// `digits` significant digits, trailing zeros dropped; a rounding that reaches 1000 moves to
// the next unit ("1M" for 999,999).
[[nodiscard]] QString compact(qint64 count, int digits);
// For a label that shows the widest text that fits: three digits, then two, without repeats.
[[nodiscard]] QStringList adaptiveCandidates(qint64 count);

} // namespace TokenCount
} // namespace kelvane
