/*
 * Turns the state of a manual update check into the button and status texts of the update row.
 * Both functions depend only on the state passed in.
 */
#include "UpdateStatus.h"

#include <cmath>

namespace kelvane::UpdateStatus {

QString buttonText(const ManualUpdateState &state)
{
    if (state.kind == ManualUpdateState::Kind::found)
        return QStringLiteral("Update Now \u2014 version ") + state.text;
    return QStringLiteral("Check for Updates\u2026");
}

QString statusText(const ManualUpdateState &state)
{
    switch (state.kind) {
    case ManualUpdateState::Kind::idle:
    case ManualUpdateState::Kind::found:
    case ManualUpdateState::Kind::checking:
        return QString();
    case ManualUpdateState::Kind::downloading:
        // Without progress the percentage is left out; a fraction of 0.125 gives 12.5, rounded to
        // 13%.
        if (state.fraction > 0)
            return QStringLiteral("Updating\u2026 %1%").arg(static_cast<qint64>(std::round(state.fraction * 100)));
        return QStringLiteral("Updating\u2026");
    case ManualUpdateState::Kind::upToDate:
        return QStringLiteral("You're up to date");
    case ManualUpdateState::Kind::error:
        return state.text;
    }
    // Reached only for a value outside the enum, as each kind returns above.
    return QString();
}

} // namespace kelvane::UpdateStatus
