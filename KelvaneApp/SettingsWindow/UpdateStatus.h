#pragma once

#include <QtCore/QString>

namespace kelvane {

// Where a check for updates that the user started stands, and what the General tab's update row
// says about it. Linux has no update framework (distribution packages update the application),
// so the row is shown only when an updater is configured.
struct ManualUpdateState final
{
    enum class Kind { idle, checking, found, downloading, upToDate, error };

    Kind kind = Kind::idle;
    QString text;         // the version found, or the error message
    double fraction = 0;  // of the download, 0 to 1

    [[nodiscard]] static ManualUpdateState downloading(double fraction) { return {Kind::downloading, {}, fraction}; }
};

namespace UpdateStatus {

// "Update Now — version 1.2" while an update is found, else "Check for Updates…".
[[nodiscard]] QString buttonText(const ManualUpdateState &state);
// Empty for idle and found (checking shows a spinner instead); "Updating… 13%" rounds half
// away from zero.
[[nodiscard]] QString statusText(const ManualUpdateState &state);

} // namespace UpdateStatus
} // namespace kelvane
