#pragma once

// What the Control panel's activity view lists of the commands agents ran: git and gh
// operations, and shell commands.

#include "Base/Timestamp.h"
#include "Conflicts/CommandReports.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kelvane {

enum class InterceptorTool { git, gh };

struct GitInterceptorEvent final
{
    QUuid id;
    SessionID sessionID;
    QString sessionTitle;
    InterceptorTool tool = InterceptorTool::git;
    QString kind;
    QString label;
    QString symbol;
    bool isMerge = false;
    qint64 exitCode = 0;
    Timestamp at;
    friend bool operator==(const GitInterceptorEvent &, const GitInterceptorEvent &) = default;
};

struct CommandInterceptorEvent final
{
    QUuid id;
    SessionID sessionID;
    QString sessionTitle;
    QString command;
    QString category;
    QString label;
    QString symbol;
    bool isMutating = false;
    qint64 exitCode = 0;
    std::optional<qint64> durationMs;
    QString outputPreview;
    CommandReportCall::Source source = CommandReportCall::Source::shim;
    Timestamp at;
    friend bool operator==(const CommandInterceptorEvent &, const CommandInterceptorEvent &) = default;
};

} // namespace kelvane
