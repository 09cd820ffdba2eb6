#include "BuildRunRunner.h"

#include "Async/BlockingPool.h"
#include "Async/WithTimeout.h"
#include "Base/Error.h"
#include "Credentials/GitHubCredentialProvisioner.h"
#include "Process/BackendError.h"
#include "Process/LoginShellPATH.h"
#include "Process/ProcessHost.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>

#include <QCoro/QCoroFuture>

#include <csignal>

namespace kelvane {

namespace {

// The provisioner writes its files synchronously; that stays off the main thread.
QCoro::Task<GitHubCredentialProvisioner::HostCredentials> provisionRunCredentials(GitHubCredentialConfig config)
{
    QFuture<GitHubCredentialProvisioner::HostCredentials> provisioning =
        QtConcurrent::run(blockingPool(), [config] { return GitHubCredentialProvisioner::provisionHost(config); });
    co_return co_await provisioning;
}

QString launchFailureReason(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackendError &backend) {
        if (backend.kind() == BackendError::Kind::spawnFailed)
            return backend.text();
        return backend.userText();
    } catch (...) {
        return describe(std::current_exception());
    }
}

} // namespace

BuildRunRunner::BuildRunRunner(CredentialReader credentials, Launcher launcher, QObject *parent)
    : QObject(parent)
    , m_credentials(std::move(credentials))
    , m_launcher(std::move(launcher))
{
    if (!m_launcher) {
        m_launcher = [](ProcessSpec spec) -> QCoro::Task<std::shared_ptr<ProcessHandle>> {
            ProcessHost host;
            auto launching = host.launch(std::move(spec));
            co_return co_await launching;
        };
    }
}

BuildRunRunner::~BuildRunRunner() = default;

ProcessSpec BuildRunRunner::specFor(const QString &shell, const QString &command, const QString &cwd,
                                    Environment credentials)
{
    // git's own configuration folder for gh would point at our temporary files; a user's build
    // should see their own gh setup.
    credentials.remove(QStringLiteral("GH_CONFIG_DIR"));
    ProcessSpec spec(shell, {QStringLiteral("-lc"), command}, cwd, std::move(credentials), StdinMode::closed);
    spec.ownProcessGroup = true;
    // A build's output is shown, not parsed: one endless line must not grow without bound.
    spec.maxLineBytes = kMaxLineBytes;
    return spec;
}

void BuildRunRunner::start(const QString &command, const QString &cwd)
{
    if (m_started)
        return;
    m_started = true;
    setPhase(Phase::running);
    run(QPointer<BuildRunRunner>(this), m_credentials, m_launcher, command, cwd);
}

void BuildRunRunner::stop()
{
    if (!m_handle || m_phase != Phase::running || m_stopRequested)
        return;
    m_stopRequested = true;
    if (m_exited) // the shell is gone; what it left holds the output open
        m_handle->stopLeftovers();
    else
        m_handle->interruptThenKill(kStopGrace);
}

QCoro::Task<void> BuildRunRunner::run(QPointer<BuildRunRunner> self, CredentialReader credentials,
                                      Launcher launcher, QString command, QString cwd)
{
    GitHubCredentialProvisioner::HostCredentials provisioned;
    if (credentials) {
        auto reading = credentials();
        GitHubCredentialConfig config = co_await reading;
        auto provisioning = provisionRunCredentials(std::move(config));
        provisioned = co_await provisioning;
    }
    // Runs exactly once, whichever way the run ends, also when the runner is gone by then.
    const auto cleanup = [&provisioned] {
        if (provisioned.cleanup)
            provisioned.cleanup();
    };

    std::shared_ptr<ProcessHandle> handle;
    std::exception_ptr failure;
    if (!QFileInfo(cwd).isDir()) {
        failure = std::make_exception_ptr(
            BackendError::spawnFailed(QStringLiteral("the folder ") + cwd + QStringLiteral(" does not exist")));
    } else {
        try {
            auto launching =
                launcher(specFor(LoginShellPATH::userShell(), command, cwd, std::move(provisioned.env)));
            handle = co_await launching;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!handle) {
        if (self) {
            self->m_failureText = QStringLiteral("Failed to launch: ") + launchFailureReason(failure);
            self->setPhase(Phase::failed);
        }
        cleanup();
        co_return;
    }
    if (self)
        self->m_handle = handle;
    // A descendant that outlives the shell and keeps the output open must not hold the run.
    handle->closeStreamsAfterExit(kStreamGrace);

    auto out = drain(self, handle, false);
    auto err = drain(self, handle, true);
    auto waiting = handle->wait();
    const qint32 status = co_await waiting;
    if (self)
        self->m_exited = true;
    // After a stop nothing the command started may keep running; that also ends the streams.
    if (!self || self->m_stopRequested)
        handle->stopLeftovers();
    co_await out;
    co_await err;
    if (self) {
        self->m_exitStatus = status;
        self->setPhase(Phase::finished);
    }
    cleanup();
}

QCoro::Task<void> BuildRunRunner::drain(QPointer<BuildRunRunner> self, std::shared_ptr<ProcessHandle> handle,
                                        bool isError)
{
    ProcessHandle::LineStream &stream = isError ? handle->stderrLines() : handle->stdoutLines();
    while (true) {
        std::optional<QByteArray> line;
        try {
            line = co_await stream.next();
        } catch (...) {
            co_return; // a failed stream ends quietly
        }
        if (!line)
            co_return;
        if (self)
            self->append(QString::fromUtf8(*line), isError);
    }
}

void BuildRunRunner::append(QString text, bool isError)
{
    m_lines.append(ConsoleLine{m_nextID++, std::move(text), isError});
    qsizetype dropped = 0;
    if (m_lines.size() > kMaxLines) {
        dropped = m_lines.size() - kMaxLines;
        m_lines.remove(0, dropped);
    }
    emit lineAdded(dropped);
}

void BuildRunRunner::setPhase(Phase phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
    emit phaseChanged();
}

} // namespace kelvane
