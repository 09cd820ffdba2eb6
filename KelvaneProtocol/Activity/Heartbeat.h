#pragma once

#include "Base/Timestamp.h"
#include "Coding/Coding.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The anonymous daily usage report: one installation is in use. Nothing about the user or the
// work goes in it.
struct Heartbeat final
{
    QString installId;
    QString platform;
    QString osVersion;
    QString channel;
    QString appVersion;
    QString build;
    QString arch;
    QString locale;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Heartbeat decode(const Decoder &decoder);
    friend bool operator==(const Heartbeat &, const Heartbeat &) = default;
};

// At most one report per UTC day; the day is marked only once a report went through.
namespace HeartbeatSchedule {

// The UTC calendar day of the time, "2025-03-07".
[[nodiscard]] QString dayKey(Timestamp at);
// Due unless the day stored last is exactly today's.
[[nodiscard]] bool isDue(const std::optional<QString> &lastDay, Timestamp now);

} // namespace HeartbeatSchedule
} // namespace kelvane
