#include "HeaderPlaces.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

HeaderPlaces::Widths HeaderPlaces::allot(double room, const Widths &natural)
{
    const Widths caps{kProjectCap, kBranchCap, kWorktreeCap};
    Widths widths{};
    double total = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        // Whole pixels up: a layout rounds a width of 75.75 down to 75, and the text would elide.
        widths[i] = std::clamp(std::ceil(natural[i]), 0.0, caps[i]);
        total += widths[i];
    }
    // What does not fit comes off the worktree, then the branch, then the project.
    double excess = total - std::max(0.0, room);
    for (size_t i : {size_t(2), size_t(1), size_t(0)}) {
        if (excess <= 0)
            break;
        const double floor = std::min(widths[i], kStub);
        const double cut = std::min(excess, widths[i] - floor);
        widths[i] -= cut;
        excess -= cut;
    }
    return widths;
}

void HeaderPlaces::set(double &field, double value)
{
    if (field == value)
        return;
    field = value;
    emit inputsChanged();
    const Widths next = allot(m_room, m_natural);
    if (next == m_widths)
        return;
    m_widths = next;
    emit widthsChanged();
}

} // namespace kelvane
