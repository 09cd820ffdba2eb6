/*
 * Turns the summary card's inputs into values ready to draw: a running turn outranks a completed
 * one, which outranks the plain summary look. A second step merges new facts with those on screen,
 * so hidden body text survives a collapse; the caller keeps the shown facts and passes them in.
 */
#include "SummaryCard.h"

#include "Intelligence/HeuristicSummary.h"

namespace kelvane {

SummaryCardFacts SummaryCardFacts::of(const QString &text, bool summarizing, bool completed, bool working,
                                      bool expanded)
{
    SummaryCardFacts f;
    // A running turn closes the card even while expanded is true; width, refresh button and body
    // share this flag so they agree.
    const bool open = expanded && !working;
    f.width = open ? kExpandedWidth : kCollapsedWidth;
    if (working) {
        f.icon = QStringLiteral("gearshape");
        f.iconTint = QStringLiteral("accent");
        f.title = QStringLiteral("Working\u2026");
    } else if (completed) {
        f.icon = QStringLiteral("checkmark.circle.fill");
        f.iconTint = QStringLiteral("success");
        f.title = QStringLiteral("Done");
    } else {
        f.icon = QStringLiteral("sparkles");
        f.iconTint = QStringLiteral("accent");
        f.title = QStringLiteral("Summary");
    }
    f.spinner = working || summarizing;
    f.clickable = !working;
    f.refreshShown = open;
    f.chevron = working ? QString() : (expanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"));
    f.bodyShown = open;
    if (open) {
        if (!text.isEmpty())
            f.bodyMarkdown = completed ? HeuristicSummary::completedRecap(text) : text;
        else
            f.bodyPlaceholder = summarizing ? QStringLiteral("Summarizing\u2026") : QStringLiteral("No summary yet.");
    }
    return f;
}

SummaryCardFacts SummaryCardFacts::keepingHiddenBody(SummaryCardFacts next, const SummaryCardFacts &shown)
{
    // An open card keeps its own Markdown even when empty, so old text cannot stand beside the
    // placeholder.
    if (!next.bodyShown)
        next.bodyMarkdown = shown.bodyMarkdown;
    return next;
}

} // namespace kelvane
