#pragma once

// What the git block card and the shell steps card show of a summarised command line, and
// the command behind their "Show command" disclosure.

#include "Commands/GitCommandSummary.h"
#include "Commands/ShellCommandSummary.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

namespace kelvane {

struct CardStep final
{
    int id = 0;
    QString symbol;
    QString label;
    bool destructive = false;
    friend bool operator==(const CardStep &, const CardStep &) = default;
};

struct GitBlockFacts final
{
    bool hasCommit = false;
    QString commitIcon;  // "checkmark.seal", or "pencil.circle" for an amend
    QString commitTitle; // "Commit" or "Amend commit"
    QString subject;     // empty: no subject line
    QString body;        // Markdown; empty: no body
    QList<CardStep> steps; // listed only with two steps or more
    QString output;        // empty: no output row
    QString rawCommand;    // empty: no disclosure

    [[nodiscard]] QVariantMap toVariant() const;
    friend bool operator==(const GitBlockFacts &, const GitBlockFacts &) = default;
};

struct CommandStepsFacts final
{
    QList<CardStep> steps;
    QString rawCommand; // empty: no disclosure

    [[nodiscard]] QVariantMap toVariant() const;
    friend bool operator==(const CommandStepsFacts &, const CommandStepsFacts &) = default;
};

namespace CommandCards {

[[nodiscard]] GitBlockFacts gitBlock(const GitCommandSummary::Block &block, const std::optional<QString> &rawCommand,
                                     const std::optional<QString> &output);
[[nodiscard]] CommandStepsFacts commandSteps(const ShellCommandSummary::Block &block,
                                             const std::optional<QString> &rawCommand);
[[nodiscard]] QVariantList stepsVariant(const QList<CardStep> &steps);

} // namespace CommandCards
} // namespace kelvane
