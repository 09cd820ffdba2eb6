#include "Timestamp.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTimeZone>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kelvane {

namespace {

// Milliseconds since the Unix epoch, rounded down so the date part never moves forward.
qint64 floorUnixMillis(double unixSeconds)
{
    return static_cast<qint64>(std::floor(unixSeconds * 1000.0 + 1e-6));
}

// UTC seconds of a matched date (groups 1–3), time (4–6) and optional fraction (7).
std::optional<double> unixSecondsOfMatch(const QRegularExpressionMatch &match)
{
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    double unix = static_cast<double>(QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch());
    const QString fraction = match.captured(7);
    if (!fraction.isEmpty())
        unix += fraction.toDouble() / std::pow(10.0, fraction.size());
    return unix;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (year >= 1).
qint64 daysSinceUnixEpoch(int year, int month, int day)
{
    const int y = month <= 2 ? year - 1 : year;
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return qint64(era) * 146097 + dayOfEra - 719468;
}

// The form this application writes, "2026-03-01T09:15:00Z", read without the pattern: a
// transcript is mostly such times, and matching the pattern cost as much as decoding the rest
// of an event. Absent for anything else, which the pattern then decides on.
std::optional<double> unixSecondsOfWrittenForm(const QString &text)
{
    if (text.size() != 20)
        return std::nullopt;
    const QChar *const c = text.constData();
    if (c[4] != u'-' || c[7] != u'-' || c[10] != u'T' || c[13] != u':' || c[16] != u':' || c[19] != u'Z')
        return std::nullopt;
    bool digits = true;
    const auto number = [&](int at, int count) {
        int value = 0;
        for (int i = at; i < at + count; ++i) {
            const char16_t d = c[i].unicode();
            digits = digits && d >= u'0' && d <= u'9';
            value = value * 10 + int(d - u'0');
        }
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!digits || year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return std::nullopt;
    return double(daysSinceUnixEpoch(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
}

// The instant in Unix milliseconds, within the years 1...9999 (NaN is the reference date). The
// clamp also keeps the conversion to milliseconds inside qint64.
qint64 writtenUnixMillis(double unix)
{
    if (std::isnan(unix))
        unix = Timestamp::kReferenceUnixSeconds;
    return floorUnixMillis(std::clamp(unix, Timestamp::kEarliestUnixSeconds, Timestamp::kLatestUnixSeconds));
}

// The date of the proleptic Gregorian calendar that many days after 1970-01-01 (the inverse of
// daysSinceUnixEpoch).
void civilDateOf(qint64 days, int &year, int &month, int &day)
{
    const qint64 z = days + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 dayOfEra = z - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 shiftedMonth = (5 * dayOfYear + 2) / 153; // from March
    day = int(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    month = int(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

void putDigits(char *at, int value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        at[i] = char('0' + value % 10);
        value /= 10;
    }
}

} // namespace

Timestamp Timestamp::now()
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return fromUnixSeconds(static_cast<double>(micros) / 1e6);
}

Timestamp Timestamp::fromDateTime(const QDateTime &dateTime)
{
    return fromUnixSeconds(static_cast<double>(dateTime.toMSecsSinceEpoch()) / 1000.0);
}

bool Timestamp::isWritable() const
{
    const double unix = unixSeconds();
    return std::isfinite(unix) && unix >= kEarliestUnixSeconds && unix <= kLatestUnixSeconds;
}

std::optional<Timestamp> Timestamp::fromOutsideUnixSeconds(double unix)
{
    const Timestamp t = fromUnixSeconds(unix);
    if (!t.isWritable())
        return std::nullopt;
    return t;
}

QDateTime Timestamp::toDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(writtenUnixMillis(unixSeconds()), QTimeZone::utc());
}

// Every event line carries one: written by hand, as QDateTime's locale-aware formatting costs
// many times the rest of the line. The year stays within 1...9999, four digits.
QString Timestamp::toIso8601(bool fractionalSeconds) const
{
    constexpr qint64 kDayMillis = 86'400'000;
    const qint64 millis = writtenUnixMillis(unixSeconds());
    qint64 days = millis / kDayMillis;
    qint64 ofDay = millis % kDayMillis;
    if (ofDay < 0) {
        ofDay += kDayMillis;
        --days;
    }
    int year = 0, month = 0, day = 0;
    civilDateOf(days, year, month, day);
    char text[24] = "0000-00-00T00:00:00.000";
    putDigits(text, year, 4);
    putDigits(text + 5, month, 2);
    putDigits(text + 8, day, 2);
    putDigits(text + 11, int(ofDay / 3'600'000), 2);
    putDigits(text + 14, int(ofDay / 60'000 % 60), 2);
    putDigits(text + 17, int(ofDay / 1000 % 60), 2);
    qsizetype length = 19;
    if (fractionalSeconds) {
        putDigits(text + 20, int(ofDay % 1000), 3);
        length = 23;
    }
    QString result = QString::fromLatin1(text, length);
    result.append(QLatin1Char('Z'));
    return result;
}

std::optional<Timestamp> Timestamp::fromIso8601(const QString &text)
{
    if (const std::optional<double> unix = unixSecondsOfWrittenForm(text))
        return fromUnixSeconds(*unix);
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:?\d{2})$)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const std::optional<double> unix = unixSecondsOfMatch(match);
    if (!unix)
        return std::nullopt;
    int offsetSeconds = 0;
    const QString zone = match.captured(8);
    if (zone != QLatin1String("Z")) {
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.mid(2, 2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return fromUnixSeconds(*unix - offsetSeconds);
}

QString Timestamp::toDatabaseText() const
{
    return toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

std::optional<Timestamp> Timestamp::fromDatabaseText(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?$)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    if (const std::optional<double> unix = unixSecondsOfMatch(match))
        return fromUnixSeconds(*unix);
    return std::nullopt;
}

} // namespace kelvane
