#include "KeyHintPlace.h"

#include <cmath>

namespace kelvane {

bool KeyHintPlace::fitsBeside(double rowWidth, double buttonsWidth, double hintWidth, double spacing)
{
    // Whole pixels up: a layout rounds a fractional width down, and the text would elide.
    return hintWidth <= 0 || std::ceil(hintWidth) + spacing + buttonsWidth <= rowWidth;
}

void KeyHintPlace::set(double &field, double value)
{
    if (field == value)
        return;
    field = value;
    emit inputsChanged();
    // Before the row is laid out the hint stays beside, where it shows once there is room.
    const bool next = m_row <= 0 || fitsBeside(m_row, m_buttons, m_hint, m_spacing);
    if (next == m_beside)
        return;
    m_beside = next;
    emit besideChanged();
}

} // namespace kelvane
