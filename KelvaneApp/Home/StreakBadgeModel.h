#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// How the streak badge looks for a streak of `days` with `freezes` banked: a bolt that grows,
// deepens and pulses faster up to 21 days, the freeze pill, and the tooltip.
namespace StreakBadgeFace {

inline constexpr int kFreezeCadence = 5; // the same cadence the streak is computed with

// 0 for 0 or 1 day, rising evenly to 1 at 21 days.
[[nodiscard]] double intensity(qint64 days);

struct Pose final
{
    double brightness = 0; // added
    double scale = 1;
    double rotation = 0;   // degrees
    QColor shadow;         // transparent for none
    double shadowRadius = 0;

    friend bool operator==(const Pose &, const Pose &) = default;
};

struct Face final
{
    bool live = false;          // days >= 1: the coloured, pulsing bolt
    double boltPointSize = 22;
    QList<QColor> gradient;     // top to bottom; empty: the secondary colour
    Pose resting;
    Pose charged;               // equals resting for a dead streak
    int halfCycleMs = 0;        // 0: no pulse
    bool freezePill = false;
    double opacity = 1;
    QString help;

    friend bool operator==(const Face &, const Face &) = default;
};

[[nodiscard]] Face face(qint64 days, qint64 freezes);
[[nodiscard]] QString helpText(qint64 days, qint64 freezes);

} // namespace StreakBadgeFace

// The badge's face for QML: set days and freezes, draw the rest.
// Not final: QML derives from types it can make.
class StreakBadgeModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(qint64 days READ days WRITE setDays NOTIFY changed)
    Q_PROPERTY(qint64 freezes READ freezes WRITE setFreezes NOTIFY changed)
    Q_PROPERTY(bool live READ live NOTIFY changed)
    Q_PROPERTY(qreal boltPointSize READ boltPointSize NOTIFY changed)
    Q_PROPERTY(QVariantList gradient READ gradient NOTIFY changed)
    Q_PROPERTY(QVariantMap resting READ resting NOTIFY changed)
    Q_PROPERTY(QVariantMap charged READ charged NOTIFY changed)
    Q_PROPERTY(int halfCycleMs READ halfCycleMs NOTIFY changed)
    Q_PROPERTY(bool freezePill READ freezePill NOTIFY changed)
    Q_PROPERTY(qreal opacity READ opacity NOTIFY changed)
    Q_PROPERTY(QString help READ help NOTIFY changed)

public:
    explicit StreakBadgeModel(QObject *parent = nullptr);

    [[nodiscard]] qint64 days() const { return m_days; }
    void setDays(qint64 days);
    [[nodiscard]] qint64 freezes() const { return m_freezes; }
    void setFreezes(qint64 freezes);

    [[nodiscard]] const StreakBadgeFace::Face &face() const { return m_face; }
    [[nodiscard]] bool live() const { return m_face.live; }
    [[nodiscard]] qreal boltPointSize() const { return m_face.boltPointSize; }
    [[nodiscard]] QVariantList gradient() const;
    [[nodiscard]] QVariantMap resting() const;
    [[nodiscard]] QVariantMap charged() const;
    [[nodiscard]] int halfCycleMs() const { return m_face.halfCycleMs; }
    [[nodiscard]] bool freezePill() const { return m_face.freezePill; }
    [[nodiscard]] qreal opacity() const { return m_face.opacity; }
    [[nodiscard]] const QString &help() const { return m_face.help; }

signals:
    void changed();

private:
    void refresh();

    qint64 m_days = 0;
    qint64 m_freezes = 0;
    StreakBadgeFace::Face m_face;
};

} // namespace kelvane
