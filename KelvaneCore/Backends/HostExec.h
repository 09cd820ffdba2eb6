#pragma once

#include "Approvals/MCPApprovalServer.h"
#include "Async/AsyncLatch.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Credentials/GitHubHostCredentials.h"
#include "Domain/Approval.h"
#include "Process/ProcessHost.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane {

// The host commands of one sandboxed agent (the host_exec tool): the user's approval, the
// standing grant after an allow-always, the check against other chats' host commands, and the
// run with the user's login shell. Main thread only.
//
// The owner is a backend; it must stay alive while a call is under way, and it reaches this
// through the hooks below only.
class HostExec final
{
public:
    using Call = MCPApprovalServer::HostExecCall;
    using Reply = MCPApprovalServer::HostExecReply;

    struct Hooks
    {
        // Puts the request to the user, with the backend's events around it.
        std::function<QCoro::Task<ApprovalResolved>(ApprovalRequest)> askUser;
        // The user chose to cancel the whole run.
        std::function<void()> cancelRun;
        // The chat's id; absent before its first run.
        std::function<std::optional<QString>()> sessionID;
        // The id that the backend's approval requests carry.
        std::function<QString()> sessionText;
        // True once the backend shuts down.
        std::function<bool()> terminating;
        std::function<Timestamp()> now;
        // Whether the user lets the GitHub credentials into the sandbox.
        std::function<bool()> gitHubInSandbox;
    };

    static constexpr qsizetype kOutputCap = 65'536; // bytes per output stream
    // How long the output may stay open after the shell exited before its holders are stopped.
    static constexpr std::chrono::milliseconds kBackgroundGrace{1'500};

    HostExec(Hooks hooks, std::shared_ptr<ConflictCoordinator> conflictCoordinator,
             std::shared_ptr<GitHubHostCredentials> gitHubCredentials);
    HostExec(const HostExec &) = delete;
    HostExec &operator=(const HostExec &) = delete;

    // Asks the user (once, after an allow-always, for the owner's lifetime), checks the command
    // against other chats' running host commands, and runs it in workdir. An edited input is
    // ignored: the command as sent runs.
    [[nodiscard]] QCoro::Task<Reply> handleCall(Call call, QString workdir);
    // Puts a conflict with other chats' host commands to the user; true means run anyway.
    [[nodiscard]] QCoro::Task<bool> surfaceConflict(QString command, QList<HostCommandConflict> conflicts);
    // Runs the command to its end. A launch failure is a ran reply with status -1.
    [[nodiscard]] QCoro::Task<Reply> run(QString command, QString workdir);
    // Ends the commands under way (they have no time limit of their own); the tasks finish
    // when each has ended.
    [[nodiscard]] std::vector<QCoro::Task<void>> terminateAll(std::chrono::nanoseconds grace);

    // The lines of a stream up to cap bytes (the line that crosses it is kept whole), marked
    // "\n…(output truncated)" when lines were dropped. A failing stream ends the collection.
    [[nodiscard]] static QCoro::Task<QString> collect(ProcessHandle::LineStream &lines, qsizetype cap);
    // 'A'; 'A' and 'B'; 'A', 'B', and 3 more; "another session" for none.
    [[nodiscard]] static QString conflictSessionNames(const QList<HostCommandConflict> &conflicts);
    [[nodiscard]] static QString conflictDenial(const QList<HostCommandConflict> &conflicts);
    // One line: line feeds as spaces, trimmed, at most 80 characters (79 and "…").
    [[nodiscard]] static QString commandLine(const QString &command);

private:
    struct Captured
    {
        QString stdoutText;
        QString stderrText;
        AsyncLatch<bool> ended;
    };
    static QCoro::Task<void> collectBoth(std::shared_ptr<ProcessHandle> handle, std::shared_ptr<Captured> captured);

    const Hooks m_hooks;
    const std::shared_ptr<ConflictCoordinator> m_conflictCoordinator;
    const std::shared_ptr<GitHubHostCredentials> m_gitHubCredentials;
    ProcessHost m_processHost;
    bool m_sessionGranted = false;
    std::vector<std::shared_ptr<ProcessHandle>> m_running;
};

} // namespace kelvane
