/*
 * Computes the numbers that draw the glowing ring in its resting or peak look, and packs them into
 * a map for QML. The arithmetic sits in the static pose(); poseFor() only converts its result.
 */
#include "OrchestraGlowStyle.h"

namespace kelvane {

OrchestraGlowPose OrchestraGlowStyle::pose(bool peak, double peakBrightness)
{
    // At rest peakBrightness has no effect: intensity 0.5 gives opacities 0.825 and 0.54. At the
    // peak, brightness 1 gives 1.0 and 0.70, while brightness 0 gives the resting opacities but
    // keeps the wider line and radii.
    OrchestraGlowPose p;
    p.intensity = peak ? 0.5 * peakBrightness + 0.5 : 0.5;
    p.startOpacity = 0.65 + 0.35 * p.intensity;
    p.endOpacity = 0.38 + 0.32 * p.intensity;
    p.lineWidth = peak ? 2.4 : 1.4;
    p.innerGlowRadius = peak ? 14 : 5;
    p.innerGlowOpacity = peak ? 0.28 + 0.52 * peakBrightness : 0.28;
    p.outerGlowRadius = peak ? 26 : 6;
    p.outerGlowOpacity = peak ? 0.08 + 0.42 * peakBrightness : 0.08;
    return p;
}

QVariantMap OrchestraGlowStyle::poseFor(bool peak, double peakBrightness) const
{
    const OrchestraGlowPose p = pose(peak, peakBrightness);
    return {{QStringLiteral("intensity"), p.intensity},
            {QStringLiteral("startOpacity"), p.startOpacity},
            {QStringLiteral("endOpacity"), p.endOpacity},
            {QStringLiteral("lineWidth"), p.lineWidth},
            {QStringLiteral("innerGlowRadius"), p.innerGlowRadius},
            {QStringLiteral("innerGlowOpacity"), p.innerGlowOpacity},
            {QStringLiteral("outerGlowRadius"), p.outerGlowRadius},
            {QStringLiteral("outerGlowOpacity"), p.outerGlowOpacity}};
}

} // namespace kelvane
