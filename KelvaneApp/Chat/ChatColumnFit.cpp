#include "ChatColumnFit.h"

#include <algorithm>

namespace kelvane {

ChatColumnFit::Fit ChatColumnFit::fit(double columnHeight, double fixedHeight, double barNatural, double detailNatural)
{
    const double bar = std::max(0.0, barNatural);
    const double detail = std::clamp(detailNatural, 0.0, bar);
    // The bar with its detail cut to the fewest lines that still read.
    const double barMinimum = bar - (detail - std::min(detail, kDetailMinimum));
    Fit f;
    f.needed = std::max(0.0, fixedHeight) + kTranscriptMinimum + barMinimum;
    f.wanted = std::max(0.0, fixedHeight) + kTranscriptMinimum + bar;
    // Beyond the others' minimums the detail takes what the transcript leaves, up to its whole.
    f.barHeight = std::clamp(columnHeight - std::max(0.0, fixedHeight) - kTranscriptMinimum, barMinimum, bar);
    return f;
}

void ChatColumnFit::set(double &field, double value)
{
    if (field == value)
        return;
    field = value;
    emit inputsChanged();
    const Fit next = fit(m_column, m_fixed, m_bar, m_detail);
    if (next.barHeight == m_fit.barHeight && next.needed == m_fit.needed && next.wanted == m_fit.wanted)
        return;
    m_fit = next;
    emit fitChanged();
}

} // namespace kelvane
