/*
 * Writes and reads the report as keyed strings and decides by UTC day whether one is due. Encoding
 * and decoding use the same keys, so a key changed on one side must change on the other. The
 * schedule holds no state: the caller passes in the day stored last, in the form dayKey gives.
 */
#include "Heartbeat.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

namespace kelvane {

CodingValue Heartbeat::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("installId"), installId);
    k.encode(QStringLiteral("platform"), platform);
    k.encode(QStringLiteral("osVersion"), osVersion);
    k.encode(QStringLiteral("channel"), channel);
    k.encode(QStringLiteral("appVersion"), appVersion);
    k.encode(QStringLiteral("build"), build);
    k.encode(QStringLiteral("arch"), arch);
    k.encode(QStringLiteral("locale"), locale);
    return k.finish();
}

Heartbeat Heartbeat::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    Heartbeat h;
    h.installId = k.decode<QString>(QStringLiteral("installId"));
    h.platform = k.decode<QString>(QStringLiteral("platform"));
    h.osVersion = k.decode<QString>(QStringLiteral("osVersion"));
    h.channel = k.decode<QString>(QStringLiteral("channel"));
    h.appVersion = k.decode<QString>(QStringLiteral("appVersion"));
    h.build = k.decode<QString>(QStringLiteral("build"));
    h.arch = k.decode<QString>(QStringLiteral("arch"));
    h.locale = k.decode<QString>(QStringLiteral("locale"));
    return h;
}

namespace HeartbeatSchedule {

QString dayKey(Timestamp at)
{
    // The date is taken after the change to UTC, so 23:30 on 7 March at UTC−5 belongs to 8 March.
    const QDate day = at.toDateTime().toTimeZone(QTimeZone::utc()).date();
    return QString::asprintf("%04d-%02d-%02d", day.year(), day.month(), day.day());
}

bool isDue(const std::optional<QString> &lastDay, Timestamp now)
{
    // Tests equality, not order: a stored day later than today, as after a clock is set back, is
    // also due.
    return !lastDay || *lastDay != dayKey(now);
}

} // namespace HeartbeatSchedule
} // namespace kelvane
