#include "HeaderPlaces.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

// The captions of the pieces shown in `room`, cut as far as their stubs.
HeaderPlaces::Widths cut(double room, const HeaderPlaces::Widths &natural)
{
    const HeaderPlaces::Widths caps{HeaderPlaces::kProjectCap, HeaderPlaces::kBranchCap, HeaderPlaces::kWorktreeCap};
    HeaderPlaces::Widths widths{};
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
        const double floor = std::min(widths[i], HeaderPlaces::kStub);
        const double cut = std::min(excess, widths[i] - floor);
        widths[i] -= cut;
        excess -= cut;
    }
    return widths;
}

} // namespace

HeaderPlaces::Allotment HeaderPlaces::allot(double room, const Widths &natural, const Widths &chrome)
{
    // The worktree goes first, then the project, as long as the stubs would still run past the row.
    static constexpr std::array<std::array<bool, 3>, 3> kDrops{{{false, false, false}, {false, false, true}, {true, false, true}}};
    Allotment a;
    for (const auto &dropped : kDrops) {
        double left = room;
        Widths shownNatural{};
        for (size_t i = 0; i < natural.size(); ++i) {
            // The branch is always there, also before its caption is measured.
            a.shown[i] = (i == 1 || natural[i] > 0) && !dropped[i];
            if (a.shown[i]) {
                shownNatural[i] = natural[i];
                left -= chrome[i];
            }
        }
        a.widths = cut(left, shownNatural);
        if (a.widths[0] + a.widths[1] + a.widths[2] <= std::max(0.0, left))
            break;
    }
    return a;
}

void HeaderPlaces::set(double &field, double value)
{
    if (field == value)
        return;
    field = value;
    emit inputsChanged();
    const Allotment next = allot(m_room, m_natural, m_chrome);
    if (next == m_allotted)
        return;
    m_allotted = next;
    emit widthsChanged();
}

} // namespace kelvane
