#pragma once

#include "Commands/HostCommandSummary.h"
#include "TranscriptView/HostCommandBreakdown.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

namespace kelvane {

// What the transcript's card of a host-execution call shows: the "HOST" badge with the inferred
// purpose as title, the command line, a spinner until the call finishes, and, once expanded,
// the breakdown (no purpose panel, no banner) and the output.
struct HostExecToolCard final
{
    QString command;
    std::optional<QString> output; // absent while there is no result and when it is empty
    bool finished = false;
    bool isError = false;
    std::optional<HostCommandSummary::Summary> summary; // absent for a blank command

    // Worth expanding for: a working folder, two or more invocations, or one with a flag, an
    // argument or an environment assignment (a bare one is already shown whole).
    [[nodiscard]] bool hasBreakdown() const;
    [[nodiscard]] bool canExpand() const { return (output && !output->isEmpty()) || hasBreakdown(); }
    [[nodiscard]] QString title() const { return summary ? summary->purpose : QStringLiteral("Host"); }
    [[nodiscard]] QString outputSymbol() const
    {
        return isError ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("arrow.turn.down.right");
    }

    [[nodiscard]] static HostExecToolCard of(const QString &command, const std::optional<QString> &resultText,
                                             bool finished, bool isError);
    [[nodiscard]] QVariantMap toVariant() const;
};

} // namespace kelvane
