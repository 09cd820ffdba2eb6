/*
 * Shortens counts by dividing by a thousand, a million or a billion and formatting the result. The
 * compact form reads its own rounded text back to see whether it needs the next unit, and the
 * candidate list is built from two compact forms.
 */
#include "TokenCount.h"

#include <algorithm>
#include <array>

namespace kelvane::TokenCount {

namespace {

struct Unit
{
    double divisor;
    char suffix;
};

constexpr std::array<Unit, 3> kUnits{{{1e3, 'K'}, {1e6, 'M'}, {1e9, 'B'}}};

QString withDecimals(double value, int decimals)
{
    return QString::asprintf("%.*f", decimals, value);
}

struct Rendered
{
    QString text;
    double value;
};

Rendered render(qint64 count, size_t unit, int digits)
{
    const double v = double(count) / kUnits[unit].divisor;
    const int integerDigits = v >= 100 ? 3 : v >= 10 ? 2 : 1;
    // Only decimals are cut to fit digits, never the integer part: 123,456 at two digits is still
    // "123".
    const QString text = withDecimals(v, std::max(0, digits - integerDigits));
    bool ok = false;
    const double back = text.toDouble(&ok);
    return {text, ok ? back : v};
}

} // namespace

QString abbreviated(qint64 count)
{
    const qint64 n = std::max<qint64>(0, count);
    if (n <= 999)
        return QString::number(n);
    const size_t unit = n < 1'000'000 ? 0 : n > 999'999'999 ? 2 : 1;
    QString text = withDecimals(double(n) / kUnits[unit].divisor, 1);
    if (text.endsWith(QLatin1String(".0")))
        text.chop(2);
    return text + QLatin1Char(kUnits[unit].suffix);
}

QString compact(qint64 count, int digits)
{
    const qint64 n = std::max<qint64>(0, count);
    if (n < 1000)
        return QString::number(n);
    size_t unit = n <= 999'999 ? 0 : n < 1'000'000'000 ? 1 : 2;
    Rendered rendered = render(n, unit, digits);
    // 999,999 at three digits renders as "1000", so it is rendered again in millions as "1.00".
    // The limit on n keeps the unit index from passing the last entry.
    if (n <= 999'999'999 && rendered.value >= 1000) {
        ++unit;
        rendered = render(n, unit, digits);
    }
    QString text = rendered.text;
    // Zeros are dropped only after a decimal point; otherwise "100" would shrink to "1".
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text + QLatin1Char(kUnits[unit].suffix);
}

QStringList adaptiveCandidates(qint64 count)
{
    const qint64 n = std::max<qint64>(0, count);
    QStringList candidates{compact(n, 3)};
    const QString shorter = compact(n, 2);
    // 1,234 gives "1.23K" and "1.2K", while 123,456 gives "123K" both times and so a single entry.
    if (shorter != candidates.first())
        candidates.append(shorter);
    return candidates;
}

} // namespace kelvane::TokenCount
