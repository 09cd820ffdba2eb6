#pragma once

// The values the Control panel shows: the sandbox's shared containers, the autoship queue, the
// file locks, and the git, gh and shell commands agents ran inside the sandbox. Data only; they
// never leave the process.

#include "Base/Timestamp.h"
#include "Conflicts/LockQueueSnapshot.h"
#include "Domain/CoreIdentifiers.h"
#include "Records/ShipStatus.h"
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
inline size_t qHash(InterceptorTool tool, size_t seed = 0)
{
    return ::qHash(static_cast<int>(tool), seed);
}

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

inline size_t qHash(CommandInterceptorEvent::Source source, size_t seed = 0)
{
    return ::qHash(static_cast<int>(source), seed);
}

// One chat in the autoship queue.
struct AutoshipEntry final
{
    SessionID id;
    QString title;
    QString target;                   // the branch it ships into, as shown
    std::optional<ShipStatus> status; // absent while the merge queue has none for it

    friend bool operator==(const AutoshipEntry &, const AutoshipEntry &) = default;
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

// Everything the Control panel shows at one poll.
struct ControlSnapshot final
{
    ControlContainerInfo container;
    QList<AutoshipEntry> autoship;
    LockQueueSnapshot locks;
    QList<GitInterceptorEvent> activity;     // newest first
    QList<CommandInterceptorEvent> commands; // newest first

    friend bool operator==(const ControlSnapshot &, const ControlSnapshot &) = default;
};

} // namespace kelvane
