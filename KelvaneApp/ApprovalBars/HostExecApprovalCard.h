#pragma once

#include "Commands/HostCommandSummary.h"
#include "TranscriptView/HostCommandBreakdown.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

namespace kelvane {

// The approval bar's card for a command that would run on the host outside the sandbox: the
// header with the tool's name, the breakdown with its purpose panel and risk banner (for every
// command that is not blank), and the exact command text.
struct HostExecApprovalCard final
{
    QString command;
    QString toolName;
    std::optional<HostCommandSummary::Summary> summary;

    [[nodiscard]] static HostExecApprovalCard of(const QString &command, const QString &toolName);
    [[nodiscard]] QVariantMap toVariant() const;
};

} // namespace kelvane
