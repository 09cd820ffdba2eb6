#include "HostExec.h"

#include "Async/WithTimeout.h"
#include "Base/TextRules.h"
#include "Domain/JSONValue.h"
#include "Process/BackendError.h"
#include "Process/LoginShellPATH.h"

#include <QtCore/QScopeGuard>

namespace kelvane {

HostExec::HostExec(Hooks hooks, std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                   std::shared_ptr<GitHubHostCredentials> gitHubCredentials)
    : m_hooks(std::move(hooks))
    , m_conflictCoordinator(std::move(conflictCoordinator))
    , m_gitHubCredentials(std::move(gitHubCredentials))
{
}

QCoro::Task<HostExec::Reply> HostExec::handleCall(Call call, QString workdir)
{
    const QString command = call.command;

    // Neither remembered rules nor auto mode answer for the host: only the user, or the
    // standing grant of an earlier allow-always.
    if (!m_sessionGranted) {
        const ApprovalRequest request{
            ApprovalID::generate(),
            SessionID(m_hooks.sessionText()),
            std::nullopt,
            QString(MCPApprovalServer::kQualifiedHostExecToolName),
            JSONValue::object({{QStringLiteral("command"), command}}),
            QStringLiteral("Run on host: ") + commandLine(command),
            Risk::hostExec,
            std::nullopt,
            m_hooks.now(),
        };
        const ApprovalResolved resolved = co_await m_hooks.askUser(request);
        const Decision &decision = resolved.decision;
        if (const auto *deny = decision.as<Decision::Deny>())
            co_return Reply::denied(deny->reason.value_or(QStringLiteral("The user denied host execution.")));
        if (decision.is<Decision::CancelRun>()) {
            m_hooks.cancelRun();
            co_return Reply::denied(QStringLiteral("The user cancelled the run."));
        }
        if (decision.is<Decision::AllowAlways>())
            m_sessionGranted = true;
    }

    std::optional<QString> trackedSession;
    quint64 token = 0;
    const std::optional<QString> sessionID = m_hooks.sessionID();
    if (m_conflictCoordinator && sessionID) {
        const QString session = *sessionID;
        const HostCommandClearance clearance = co_await m_conflictCoordinator->beginHostCommand(session, command, false);
        if (!clearance.isClear()) {
            const QList<HostCommandConflict> conflicts = clearance.conflicts();
            const bool runAnyway = co_await surfaceConflict(command, conflicts);
            if (!runAnyway)
                co_return Reply::denied(conflictDenial(conflicts));
            const HostCommandClearance forced = co_await m_conflictCoordinator->beginHostCommand(session, command, true);
            token = forced.token();
        } else {
            token = clearance.token();
        }
        trackedSession = session;
    }

    // A command started after shutdown would outlive the chat it belongs to.
    Reply reply = Reply::denied(QStringLiteral("Session terminated"));
    if (!m_hooks.terminating()) {
        const Reply ran = co_await run(command, workdir);
        reply = ran;
    }
    if (trackedSession)
        co_await m_conflictCoordinator->endHostCommand(*trackedSession, token);
    co_return reply;
}

QCoro::Task<bool> HostExec::surfaceConflict(QString command, QList<HostCommandConflict> conflicts)
{
    JSONValue::Array with;
    for (const HostCommandConflict &conflict : conflicts) {
        with.push_back(JSONValue::object({{QStringLiteral("session"), conflict.sessionTitle},
                                          {QStringLiteral("command"), conflict.command},
                                          {QStringLiteral("reason"), conflict.reason}}));
    }
    const ApprovalRequest request{
        ApprovalID::generate(),
        SessionID(m_hooks.sessionText()),
        std::nullopt,
        QString(MCPApprovalServer::kQualifiedHostExecToolName),
        JSONValue::object({{QStringLiteral("command"), command},
                           {QStringLiteral("host_command_conflict"), JSONValue::object({{QStringLiteral("with"), JSONValue(std::move(with))}})}}),
        QStringLiteral("Possible conflict with ") + conflictSessionNames(conflicts)
            + QStringLiteral(": a similar host command is already running"),
        Risk::hostExec,
        std::nullopt,
        m_hooks.now(),
    };
    const ApprovalResolved resolved = co_await m_hooks.askUser(request);
    const Decision &decision = resolved.decision;
    if (decision.is<Decision::CancelRun>()) {
        m_hooks.cancelRun();
        co_return false;
    }
    // An allow-always here grants nothing for later commands.
    co_return decision.is<Decision::Allow>() || decision.is<Decision::AllowAlways>();
}

QCoro::Task<HostExec::Reply> HostExec::run(QString command, QString workdir)
{
    // The command's output goes back into the sandbox, so the credentials go with it only where
    // the user lets them into the sandbox.
    GitHubCredentialProvisioner::HostCredentials credentials;
    if (m_gitHubCredentials && m_hooks.gitHubInSandbox()) {
        auto reading = m_gitHubCredentials->current();
        const GitHubCredentialConfig config = co_await reading;
        credentials = m_gitHubCredentials->provisionHost(config);
        credentials.env.remove(QStringLiteral("GH_CONFIG_DIR"));
    }
    // The files go when this call ends, whichever way: also when it is destroyed while the
    // command runs.
    const auto cleanUp = qScopeGuard([cleanup = credentials.cleanup] {
        if (cleanup)
            cleanup();
    });

    ProcessSpec spec(LoginShellPATH::userShell(), {QStringLiteral("-lc"), command}, workdir, credentials.env,
                     StdinMode::closed);
    spec.ownProcessGroup = true; // so that shutdown reaches what the command started
    std::shared_ptr<ProcessHandle> handle;
    QString launchError;
    try {
        handle = co_await m_processHost.launch(spec);
    } catch (const BackendError &error) {
        launchError = error.userText();
    } catch (const std::exception &error) {
        launchError = QString::fromUtf8(error.what());
    }
    if (!handle) {
        co_return Reply::ran(-1, QString(), QStringLiteral("Failed to launch host command: ") + launchError);
    }

    m_running.push_back(handle);
    const auto captured = std::make_shared<Captured>();
    collectBoth(handle, captured);
    const qint32 status = co_await handle->wait();
    // A job the command left in the background (`npm run dev &`) holds its output open; the
    // agent's turn must not wait for it.
    auto inTime = withTimeout(captured->ended, kBackgroundGrace);
    const std::optional<bool> endedInTime = co_await inTime;
    if (!endedInTime) {
        handle->stopLeftovers();
        const bool ended = co_await captured->ended.wait();
        (void)ended;
        captured->stderrText += QStringLiteral("\n[Kelvane stopped the background jobs this command left running: they held its output open.]");
    }
    std::erase(m_running, handle);
    co_return Reply::ran(status, captured->stdoutText, captured->stderrText);
}

QCoro::Task<void> HostExec::collectBoth(std::shared_ptr<ProcessHandle> handle, std::shared_ptr<Captured> captured)
{
    QCoro::Task<QString> out = collect(handle->stdoutLines(), kOutputCap);
    QCoro::Task<QString> err = collect(handle->stderrLines(), kOutputCap);
    captured->stdoutText = co_await out;
    captured->stderrText = co_await err;
    captured->ended.set(true);
}

std::vector<QCoro::Task<void>> HostExec::terminateAll(std::chrono::nanoseconds grace)
{
    std::vector<QCoro::Task<void>> stops;
    for (const std::shared_ptr<ProcessHandle> &command : m_running)
        stops.push_back(command->terminate(grace));
    return stops;
}

QCoro::Task<QString> HostExec::collect(ProcessHandle::LineStream &lines, qsizetype cap)
{
    QByteArray gathered;
    bool truncated = false;
    while (true) {
        std::optional<QByteArray> line;
        try {
            line = co_await lines.next();
        } catch (...) {
            break;
        }
        if (!line)
            break;
        if (gathered.size() < cap) {
            gathered.append(*line);
            gathered.append('\n');
        } else {
            truncated = true;
        }
    }
    QString text = QString::fromUtf8(gathered);
    if (truncated)
        text += QStringLiteral("\n…(output truncated)");
    co_return text;
}

QString HostExec::conflictSessionNames(const QList<HostCommandConflict> &conflicts)
{
    const auto quoted = [&](qsizetype i) { return QLatin1Char('\'') + conflicts[i].sessionTitle + QLatin1Char('\''); };
    switch (conflicts.size()) {
    case 0:
        return QStringLiteral("another session");
    case 1:
        return QStringLiteral("session ") + quoted(0);
    case 2:
        return QStringLiteral("sessions ") + quoted(0) + QStringLiteral(" and ") + quoted(1);
    default:
        return QStringLiteral("sessions ") + quoted(0) + QStringLiteral(", ") + quoted(1) + QStringLiteral(", and ")
               + QString::number(conflicts.size() - 2) + QStringLiteral(" more");
    }
}

QString HostExec::conflictDenial(const QList<HostCommandConflict> &conflicts)
{
    QString detail;
    if (!conflicts.isEmpty()) {
        const HostCommandConflict &first = conflicts.first();
        detail = QStringLiteral(" (") + first.sessionTitle + QStringLiteral(" is running `") + commandLine(first.command)
                 + QStringLiteral("`)");
    }
    return QStringLiteral("Not run: a similar host command is already in progress in ") + conflictSessionNames(conflicts)
           + detail
           + QStringLiteral(". To avoid two host commands colliding (e.g. simultaneous builds sharing the host, or a shared "
                            "trunk's build directory), the user chose not to run both at once. Wait for the other to finish "
                            "and retry, or run a non-overlapping command.");
}

QString HostExec::commandLine(const QString &command)
{
    QString line = command;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return TextRules::truncatedWithEllipsis(TextRules::trimmedWhiteSpace(line), 80);
}

} // namespace kelvane
