#pragma once

// The values the Control panel shows of the sandbox: its shared containers, and the git, gh
// and shell commands agents ran inside it. Data only; they never leave the process.

#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"
#include "Sandbox/ContainerManager.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kelvane {

// Which interceptor reported a git activity record.
enum class InterceptorTool { git, gh };

[[nodiscard]] QString rawValue(InterceptorTool tool);
[[nodiscard]] std::optional<InterceptorTool> interceptorToolFromRawValue(const QString &raw);

struct GitInterceptorEvent final
{
    QUuid id;
    SessionID sessionID;
    QString sessionTitle;
    InterceptorTool tool = InterceptorTool::git;
    QString kind;   // from the command's classification
    QString label;  // one line for people
    QString symbol; // icon name
    bool isMerge = false;
    qint64 exitCode = 0;
    Timestamp at;

    [[nodiscard]] bool succeeded() const { return exitCode == 0; }
    friend bool operator==(const GitInterceptorEvent &, const GitInterceptorEvent &) = default;
};

struct CommandInterceptorEvent final
{
    // Who reported the command.
    enum class Source { shim, tracer };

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
    Source source = Source::tracer;
    Timestamp at;

    [[nodiscard]] bool succeeded() const { return exitCode == 0; }
    [[nodiscard]] static QString rawValue(Source source);
    [[nodiscard]] static std::optional<Source> sourceFromRawValue(const QString &raw);
    friend bool operator==(const CommandInterceptorEvent &, const CommandInterceptorEvent &) = default;
};

// One shared Control container that exists.
struct ControlContainerEntry final
{
    QString typeLabel;
    QString name;
    bool running = false;

    friend bool operator==(const ControlContainerEntry &, const ControlContainerEntry &) = default;
};

// The container block of the Control panel.
struct ControlContainerInfo final
{
    bool serviceEnabled = false;
    bool exists = false;
    bool running = false;
    QList<ControlContainerEntry> entries;
    qint64 cpus = 0;
    qint64 memoryGiB = 0;
    qint64 activeSessions = 0;
    qint64 controlProjects = 0;
    std::optional<ContainerResourceSample> usage;

    friend bool operator==(const ControlContainerInfo &, const ControlContainerInfo &) = default;
};

} // namespace kelvane
