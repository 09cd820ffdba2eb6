#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// The look of the breathing ring around a field in the maximum-effort mode, at rest and at the
// top of its pulse; the view animates between the two.
struct OrchestraGlowPose final
{
    double intensity = 0;
    double startOpacity = 0; // gradient, top-left
    double endOpacity = 0;   // gradient, bottom-right
    double lineWidth = 0;
    double innerGlowRadius = 0;
    double innerGlowOpacity = 0;
    double outerGlowRadius = 0;
    double outerGlowOpacity = 0;

    friend bool operator==(const OrchestraGlowPose &, const OrchestraGlowPose &) = default;
};

class OrchestraGlowStyle final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The peak pose only while pulsing with motion allowed; peakBrightness is not clamped.
    [[nodiscard]] static OrchestraGlowPose pose(bool peak, double peakBrightness);
    Q_INVOKABLE QVariantMap poseFor(bool peak, double peakBrightness) const;
};

} // namespace kelvane
