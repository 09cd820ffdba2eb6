/*
 * Turns a command summary into plain display values, and those into a variant map for the cards.
 * The number of invocations picks the layout in of(): one gives chips and detail rows, two or more
 * give step rows with stepTail() filling the end of the row, and none leaves both layouts empty.
 * Icons, danger flags and wording are settled there. toVariant() then only copies and flattens, so
 * a new field has to be added in both places to reach the reader of the map.
 */
#include "HostCommandBreakdown.h"

#include <QtCore/QVariantList>

namespace kelvane {

// An invocation without env, flags and arguments gives an empty string, since joining an empty
// list does, and StepRow takes that to mean the headline alone.
QString HostCommandBreakdown::stepTail(const HostCommandSummary::Invocation &invocation)
{
    QStringList parts;
    for (const auto &assignment : invocation.env)
        parts.append(assignment.display());
    for (const auto &flag : invocation.flags)
        parts.append(flag.display());
    parts.append(invocation.arguments);
    return parts.join(QLatin1Char(' '));
}

HostCommandBreakdown HostCommandBreakdown::of(const HostCommandSummary::Summary &summary, bool showPurpose)
{
    HostCommandBreakdown view;
    // The purpose text is copied even when showPurpose is false, and the flag tells the reader
    // whether to draw it. The banner is different: without showPurpose it stays absent altogether.
    view.showsPurpose = showPurpose;
    view.purpose = summary.purpose;
    // Elevation wins in the banner.
    if (showPurpose && summary.isElevated())
        view.banner = Banner{QStringLiteral("lock.shield"), QStringLiteral("Runs with elevated privileges (sudo).")};
    else if (showPurpose && summary.isDestructive())
        view.banner = Banner{QStringLiteral("trash"), QStringLiteral("Deletes files on the host.")};
    if (summary.workingDirectory)
        view.workingDirectoryLine = QStringLiteral("in ") + *summary.workingDirectory;

    if (summary.invocations.size() == 1) {
        const HostCommandSummary::Invocation &only = summary.invocations.first();
        view.singleInvocation = true;
        // Chips are appended in drawing order. An elevated, destructive "rm" without actions gives
        // "sudo" (danger, filled), "rm" (filled) and "deletes" (danger, outlined).
        if (only.elevated)
            view.chips.append({QStringLiteral("sudo"), true, true});
        view.chips.append({only.program, false, true});
        for (const QString &action : only.actions)
            view.chips.append({action, false, false});
        if (only.destructive)
            view.chips.append({QStringLiteral("deletes"), true, false});
        // An empty group adds no row, so the number of detail rows varies from none to three and
        // readers must go by the symbol, not by the position.
        if (!only.env.isEmpty()) {
            QStringList lines;
            for (const auto &assignment : only.env)
                lines.append(assignment.display());
            view.details.append({QStringLiteral("leaf"), lines});
        }
        if (!only.flags.isEmpty()) {
            QStringList lines;
            for (const auto &flag : only.flags)
                lines.append(flag.display());
            view.details.append({QStringLiteral("slider.horizontal.3"), lines});
        }
        // Arguments share one joined line, where assignments and flags get a line for each entry.
        if (!only.arguments.isEmpty())
            view.details.append({QStringLiteral("chevron.right"), {only.arguments.join(QLatin1Char(' '))}});
    } else if (summary.invocations.size() > 1) {
        // Deletion wins in the step icons.
        for (const HostCommandSummary::Invocation &invocation : summary.invocations.mid(0, kMaxStepRows)) {
            const QString symbol = invocation.destructive ? QStringLiteral("trash")
                                   : invocation.elevated  ? QStringLiteral("lock.shield")
                                                          : QStringLiteral("terminal");
            // Danger is set for either risk, while the symbol can show just one: a step that is
            // both elevated and destructive gets the trash.
            view.steps.append({invocation.id, symbol, invocation.destructive || invocation.elevated,
                               invocation.headline(), stepTail(invocation)});
        }
        // The subtraction is signed and goes negative for short lists, hence the test for more
        // than zero. Nine invocations give seven rows and "+2 more steps", eight give "+1 more
        // step", and seven leave the overflow empty.
        const qsizetype hidden = summary.invocations.size() - kMaxStepRows;
        if (hidden > 0)
            view.overflow = QStringLiteral("+%1 more step%2").arg(hidden).arg(hidden == 1 ? QString() : QStringLiteral("s"));
    }
    return view;
}

QVariantMap HostCommandBreakdown::toVariant() const
{
    QVariantList chipList;
    for (const Chip &chip : chips)
        chipList.append(QVariantMap{{QStringLiteral("text"), chip.text},
                                    {QStringLiteral("danger"), chip.danger},
                                    {QStringLiteral("filled"), chip.filled}});
    QVariantList detailList;
    for (const DetailRow &row : details)
        detailList.append(QVariantMap{{QStringLiteral("symbol"), row.symbol}, {QStringLiteral("lines"), row.lines}});
    QVariantList stepList;
    for (const StepRow &row : steps)
        stepList.append(QVariantMap{{QStringLiteral("id"), row.id},
                                    {QStringLiteral("symbol"), row.symbol},
                                    {QStringLiteral("danger"), row.danger},
                                    {QStringLiteral("headline"), row.headline},
                                    {QStringLiteral("tail"), row.tail}});
    // Absent optionals become empty strings here, so hasBanner is what tells a missing banner
    // apart, and an empty workingDirectoryLine means no folder.
    return {
        {QStringLiteral("showsPurpose"), showsPurpose},
        {QStringLiteral("purpose"), purpose},
        {QStringLiteral("hasBanner"), banner.has_value()},
        {QStringLiteral("bannerSymbol"), banner ? banner->symbol : QString()},
        {QStringLiteral("bannerText"), banner ? banner->text : QString()},
        {QStringLiteral("workingDirectoryLine"), workingDirectoryLine.value_or(QString())},
        {QStringLiteral("singleInvocation"), singleInvocation},
        {QStringLiteral("chips"), chipList},
        {QStringLiteral("details"), detailList},
        {QStringLiteral("steps"), stepList},
        {QStringLiteral("overflow"), overflow},
    };
}

} // namespace kelvane
