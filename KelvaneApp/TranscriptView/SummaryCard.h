#pragma once

#include <QtCore/QString>

namespace kelvane {

// What the conversation summary card shows for its inputs; the card keeps no state of its own.
struct SummaryCardFacts final
{
    static constexpr qreal kCollapsedWidth = 150;
    static constexpr qreal kExpandedWidth = 240;

    qreal width = kCollapsedWidth;
    QString icon;      // a symbol name
    QString iconTint;  // "accent" or "success"
    QString title;
    bool spinner = false;
    bool clickable = false;
    bool refreshShown = false;
    QString chevron; // empty while working
    bool bodyShown = false;
    // The body: Markdown of the summary (its recap once the turn completed), or a plain line.
    QString bodyMarkdown;
    QString bodyPlaceholder;

    // text: the summary; working: a turn is in flight; expanded: as the chat screen holds it.
    [[nodiscard]] static SummaryCardFacts of(const QString &text, bool summarizing, bool completed, bool working,
                                             bool expanded);
    // The next facts, keeping the Markdown that `shown` had while the body is hidden (the card
    // collapsed, a turn at work): shown again unchanged, the body builds nothing anew.
    [[nodiscard]] static SummaryCardFacts keepingHiddenBody(SummaryCardFacts next, const SummaryCardFacts &shown);
    friend bool operator==(const SummaryCardFacts &, const SummaryCardFacts &) = default;
};

} // namespace kelvane
