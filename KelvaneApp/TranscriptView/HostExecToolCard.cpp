/*
 * Builds the transcript card of one host command and flattens it into a variant map. of() stores
 * the inputs and the summary derived from the command, and the title, symbol and expandability are
 * worked out from those fields whenever they are asked for.
 */
#include "HostExecToolCard.h"

namespace kelvane {

HostExecToolCard HostExecToolCard::of(const QString &command, const std::optional<QString> &resultText, bool finished,
                                      bool isError)
{
    HostExecToolCard card;
    card.command = command;
    if (resultText && !resultText->isEmpty())
        card.output = resultText;
    card.finished = finished;
    card.isError = isError;
    card.summary = HostCommandSummary::summary(command);
    return card;
}

bool HostExecToolCard::hasBreakdown() const
{
    if (!summary)
        return false;
    if (summary->workingDirectory || summary->invocations.size() >= 2)
        return true;
    if (summary->invocations.size() == 1) {
        const HostCommandSummary::Invocation &only = summary->invocations.first();
        return !only.flags.isEmpty() || !only.arguments.isEmpty() || !only.env.isEmpty();
    }
    // Reached by a summary with neither a folder nor an invocation.
    return false;
}

QVariantMap HostExecToolCard::toVariant() const
{
    // This also guards the dereference of summary below, because hasBreakdown() is false without
    // one. Passing false to of() there leaves out the purpose panel and the banner.
    const bool breakdown = hasBreakdown();
    return {
        {QStringLiteral("command"), command},
        {QStringLiteral("title"), title()},
        {QStringLiteral("titleIsPurpose"), summary.has_value()},
        {QStringLiteral("hasOutput"), output.has_value()},
        {QStringLiteral("output"), output.value_or(QString())},
        {QStringLiteral("outputSymbol"), outputSymbol()},
        {QStringLiteral("finished"), finished},
        {QStringLiteral("isError"), isError},
        {QStringLiteral("hasBreakdown"), breakdown},
        {QStringLiteral("canExpand"), canExpand()},
        {QStringLiteral("breakdown"), breakdown ? HostCommandBreakdown::of(*summary, false).toVariant() : QVariantMap()},
    };
}

} // namespace kelvane
