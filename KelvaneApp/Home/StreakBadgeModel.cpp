/*
 * Turns a day count and a freeze count into the badge's whole look. The pure function face()
 * computes size, colours, two poses and timing from one growth value t between 0 and 1. The model
 * keeps the two counts, recomputes the face when either changes and hands it to QML, with poses
 * and colours repacked as variant types.
 */
#include "StreakBadgeModel.h"

#include <QtCore/QVariantMap>

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace StreakBadgeFace {

namespace {

double mix(double from, double to, double t)
{
    return from + (to - from) * t;
}

QColor hsb(double hue, double saturation, double brightness, double alpha = 1.0)
{
    return QColor::fromHsvF(float(hue), float(saturation), float(brightness), float(alpha));
}

Pose pose(double t, bool charged)
{
    // Glow scales both the shadow's opacity and its radius. Charged at t = 1 it is 2.9, so the
    // radius is 8 * 2.9 = 23.2 and the opacity, 0.8 * 2.9 = 2.32, is capped at 1 to stay a valid
    // alpha.
    const double glow = charged ? 1.4 + 1.5 * t : 1.2 + 0.4 * t;
    Pose p;
    p.brightness = charged ? 0.22 + 0.45 * t : 0.08 + 0.10 * t;
    p.scale = charged ? 1.04 + 0.16 * t : 1;
    p.rotation = charged ? 1.5 + 6 * t : 0;
    p.shadow = hsb(0.56, 0.85, 1, std::min(1.0, (0.3 + 0.5 * t) * glow));
    p.shadowRadius = (1 + 7 * t) * glow;
    return p;
}

} // namespace

double intensity(qint64 days)
{
    // Day 11 gives 10 / 20 = 0.5. Zero and negative counts are held at 0, long streaks at 1.
    return std::min(double(std::max<qint64>(days - 1, 0)) / 20.0, 1.0);
}

QString helpText(qint64 days, qint64 freezes)
{
    if (days < 1)
        return QStringLiteral("No active streak \u2014 send a message today to start one.");
    QString text = QString::number(days)
        + QStringLiteral("-day activity streak \u2014 consecutive days with at least one message, with streak freezes "
                         "bridging any missed day.");
    if (freezes >= 1) {
        text += QStringLiteral(" %1 freeze%2 banked \u2014 each covers one missed day.")
                    .arg(freezes)
                    .arg(freezes == 1 ? QString() : QStringLiteral("s"));
    } else {
        // After 7 days 5 - 2 = 3 are left; on a multiple such as 10 the full 5 are. A remainder of
        // 4 leaves one, hence the singular below.
        const qint64 left = kFreezeCadence - days % kFreezeCadence;
        text += QStringLiteral(" Earn a freeze every %1 days \u2014 %2 %3 to the next.")
                    .arg(kFreezeCadence)
                    .arg(left)
                    .arg(days % kFreezeCadence == 4 ? QStringLiteral("day") : QStringLiteral("days"));
    }
    return text;
}

Face face(qint64 days, qint64 freezes)
{
    const double t = intensity(days);
    Face f;
    f.live = days >= 1;
    f.boltPointSize = 22 + 10 * t;
    f.freezePill = days >= 1 && freezes >= 1;
    f.opacity = days > 0 ? 1 : 0.55;
    f.help = helpText(days, freezes);
    if (!f.live) {
        f.resting.shadow = QColor(Qt::transparent);
        f.charged = f.resting;
        return f;
    }
    f.gradient = {hsb(mix(0.55, 0.50, t), mix(0.40, 0.70, t), 1), hsb(mix(0.58, 0.54, t), mix(0.70, 0.95, t), 1),
                  hsb(mix(0.62, 0.60, t), mix(0.85, 1.00, t), mix(0.85, 1.00, t))};
    f.resting = pose(t, false);
    f.charged = pose(t, true);
    // Runs from 1500 ms at t = 0 down to 350 ms at t = 1.
    f.halfCycleMs = int(std::lround((1.5 - 1.15 * t) * 1000));
    return f;
}

} // namespace StreakBadgeFace

namespace {

QVariantMap poseMap(const StreakBadgeFace::Pose &pose)
{
    return {{QStringLiteral("brightness"), pose.brightness},
            {QStringLiteral("scale"), pose.scale},
            {QStringLiteral("rotation"), pose.rotation},
            {QStringLiteral("shadow"), pose.shadow},
            {QStringLiteral("shadowRadius"), pose.shadowRadius}};
}

} // namespace

StreakBadgeModel::StreakBadgeModel(QObject *parent) : QObject(parent)
{
    refresh();
}

void StreakBadgeModel::setDays(qint64 days)
{
    if (days == m_days)
        return;
    m_days = days;
    refresh();
}

void StreakBadgeModel::setFreezes(qint64 freezes)
{
    if (freezes == m_freezes)
        return;
    m_freezes = freezes;
    refresh();
}

void StreakBadgeModel::refresh()
{
    // The face is replaced before the one shared signal goes out, so bindings that reread on it
    // see the new values.
    m_face = StreakBadgeFace::face(m_days, m_freezes);
    emit changed();
}

QVariantList StreakBadgeModel::gradient() const
{
    QVariantList colours;
    for (const QColor &c : m_face.gradient)
        colours << c;
    return colours;
}

QVariantMap StreakBadgeModel::resting() const
{
    return poseMap(m_face.resting);
}

QVariantMap StreakBadgeModel::charged() const
{
    return poseMap(m_face.charged);
}

} // namespace kelvane
