/*
 * Turns parsed git and shell command summaries into plain card facts, and those into variant maps
 * for QML. Both cards bring their steps into the same CardStep form, so a single converter serves
 * the two toVariant() methods. Optional inputs end up as empty strings, which is how the facts say
 * that a part is not there.
 */
#include "CommandCards.h"

namespace kelvane {

QVariantMap GitBlockFacts::toVariant() const
{
    return QVariantMap{
        {QStringLiteral("hasCommit"), hasCommit},
        {QStringLiteral("commitIcon"), commitIcon},
        {QStringLiteral("commitTitle"), commitTitle},
        {QStringLiteral("subject"), subject},
        {QStringLiteral("body"), body},
        {QStringLiteral("steps"), CommandCards::stepsVariant(steps)},
        {QStringLiteral("output"), output},
        {QStringLiteral("rawCommand"), rawCommand},
    };
}

QVariantMap CommandStepsFacts::toVariant() const
{
    return QVariantMap{
        {QStringLiteral("steps"), CommandCards::stepsVariant(steps)},
        {QStringLiteral("rawCommand"), rawCommand},
    };
}

namespace CommandCards {

// The keys written here are shared by both cards, so renaming one affects the git card and the
// shell card alike.
QVariantList stepsVariant(const QList<CardStep> &steps)
{
    QVariantList list;
    list.reserve(steps.size());
    for (const CardStep &step : steps) {
        list.append(QVariantMap{
            {QStringLiteral("id"), step.id},
            {QStringLiteral("symbol"), step.symbol},
            {QStringLiteral("label"), step.label},
            {QStringLiteral("destructive"), step.destructive},
        });
    }
    return list;
}

GitBlockFacts gitBlock(const GitCommandSummary::Block &block, const std::optional<QString> &rawCommand,
                       const std::optional<QString> &output)
{
    GitBlockFacts facts;
    // Without a commit the flag stays false and the commit texts stay empty.
    if (block.commit) {
        facts.hasCommit = true;
        facts.commitIcon = block.commit->amend ? QStringLiteral("pencil.circle") : QStringLiteral("checkmark.seal");
        facts.commitTitle = block.commit->amend ? QStringLiteral("Amend commit") : QStringLiteral("Commit");
        facts.subject = block.commit->subject;
        facts.body = block.commit->body;
    }
    // A single step is the commit itself, which the commit section already says.
    if (block.steps.size() >= 2) {
        // Git steps are never marked destructive on this card; the flag is fixed to false, whereas
        // the shell card takes it from the summary.
        for (const GitCommandSummary::Block::Step &step : block.steps)
            facts.steps.append(CardStep{step.id, step.symbol, step.label, false});
    }
    // An absent output and an empty one become the same here: neither leaves a row to show.
    facts.output = output.value_or(QString());
    facts.rawCommand = rawCommand.value_or(QString());
    return facts;
}

CommandStepsFacts commandSteps(const ShellCommandSummary::Block &block, const std::optional<QString> &rawCommand)
{
    CommandStepsFacts facts;
    // Unlike the git card, a single step is kept: one parsed step gives a list of one, as there is
    // no commit section here to say it instead.
    for (const ShellCommandSummary::Block::Step &step : block.steps)
        facts.steps.append(CardStep{step.id, step.symbol, step.label, step.destructive});
    facts.rawCommand = rawCommand.value_or(QString());
    return facts;
}

} // namespace CommandCards
} // namespace kelvane
