/*
 * Picks the look of the composer's row for the width it has. The setters go through set, which
 * stores a width, announces it and queues one refit. That refit measures the looks through fit and
 * width, and signals only when the choice differs from the one in force. Until the event loop runs
 * it, readers still see the old look.
 */
#include "ComposerRowFit.h"

#include <algorithm>
#include <array>

namespace kelvane {

namespace {

// From the fullest look to the smallest.
using Controls = ComposerRowFit::ControlsFace;
// The order is the rule: fit takes the first entry narrow enough, so a fuller look must stand
// before a smaller one.
constexpr std::array<ComposerRowFit::Fit, 6> kLooks{{
    {false, ComposerRowFit::QuotaFace::full, Controls::whole},
    {true, ComposerRowFit::QuotaFace::full, Controls::whole},
    {true, ComposerRowFit::QuotaFace::compact, Controls::whole},
    {true, ComposerRowFit::QuotaFace::hidden, Controls::whole},
    {true, ComposerRowFit::QuotaFace::hidden, Controls::shortLabels},
    {true, ComposerRowFit::QuotaFace::hidden, Controls::wrapped},
}};

} // namespace

qreal ComposerRowFit::width(const Needs &needs, const Fit &fit)
{
    // A read-out that is there keeps its gap in the row also while it draws nothing.
    const qreal shortened = needs.controlsShort > 0 ? std::min(needs.controlsShort, needs.controls) : needs.controls;
    // Without shorter labels both widths are equal, so shortLabels gains nothing over the look
    // before it and fit falls through to wrapped.
    qreal total = fit.controls == Controls::whole ? needs.controls : shortened;
    if (needs.quota > 0) {
        total += needs.spacing;
        total += fit.quota == QuotaFace::full ? needs.quota : fit.quota == QuotaFace::compact ? needs.quotaCompact : 0;
    }
    if (needs.status > 0)
        total += needs.spacing + (fit.statusIconOnly ? needs.statusCompact : needs.status);
    return total;
}

ComposerRowFit::Fit ComposerRowFit::fit(const Needs &needs)
{
    // With 500 available, spacing 10, controls 300, quota 120, status 100 and statusCompact 30,
    // the first look needs 540 and the second 470, so the second is taken.
    for (const Fit &look : kLooks) {
        if (width(needs, look) <= needs.available)
            return look;
    }
    // Returned even when it is wider than the space available.
    return kLooks.back();
}

QString ComposerRowFit::quotaFaceName() const
{
    switch (m_fit.quota) {
    case QuotaFace::full:
        return QStringLiteral("full");
    case QuotaFace::compact:
        return QStringLiteral("compact");
    case QuotaFace::hidden:
        return QStringLiteral("hidden");
    }
    return {};
}

QString ComposerRowFit::controlsFaceName() const
{
    switch (m_fit.controls) {
    case ControlsFace::whole:
        return QStringLiteral("whole");
    case ControlsFace::shortLabels:
        return QStringLiteral("short");
    case ControlsFace::wrapped:
        return QStringLiteral("wrapped");
    }
    return {};
}

void ComposerRowFit::set(qreal &field, qreal value)
{
    // The comparison is relative and useless against 0, a common width here; adding 1 to both
    // sides avoids that.
    if (qFuzzyCompare(field + 1, value + 1))
        return;
    field = value;
    emit inputsChanged();
    if (m_refitQueued)
        return;
    m_refitQueued = true;
    QMetaObject::invokeMethod(this, &ComposerRowFit::refit, Qt::QueuedConnection);
}

void ComposerRowFit::refit()
{
    m_refitQueued = false;
    const Fit next = fit(m_needs);
    if (next == m_fit)
        return;
    m_fit = next;
    emit fitChanged();
}

} // namespace kelvane
