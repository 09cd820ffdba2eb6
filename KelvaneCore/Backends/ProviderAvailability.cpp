/*
 * Finds out which agent command-line tools are present and signed in by running each executable
 * and looking for its credentials. A static table drives the work: probeAll starts one probe per
 * row, and each probe first launches the tool through the process host, then runs the row's
 * credential check on the blocking pool. The host is handed down by reference, so it must outlive
 * the probes.
 */
#include "ProviderAvailability.h"

#include "Async/BlockingPool.h"
#include "Platform/SupportPaths.h"
#include "Process/ProcessHost.h"
#include "ProviderStatus/SubscriptionUsageFetcher.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <QCoro/QCoroFuture>

#include <functional>

namespace kelvane {

namespace {

// One table row. isAuthenticated is called on a pool thread, so it must not depend on the caller's
// thread.
struct Probe
{
    BackendID backend;
    QString name;
    QString executable;
    std::function<bool()> isAuthenticated;
};

bool envKeyPresent(const char *name)
{
    return !qEnvironmentVariable(name).trimmed().isEmpty();
}

// Anything there counts, a folder too; the file is not opened.
bool credentialFileExists(const QString &relativePath)
{
    return QFileInfo::exists(SupportPaths::homeDirectory() + u'/' + relativePath);
}

const QList<Probe> &probes()
{
    // Static storage matters: a probe holds a reference to its row across its suspensions.
    static const QList<Probe> table{
        {BackendID::claudeCode, QStringLiteral("Claude Code"), QStringLiteral("claude"),
         [] { return envKeyPresent("ANTHROPIC_API_KEY") || SubscriptionUsageFetcher::oauthToken().has_value(); }},
        {BackendID::codex, QStringLiteral("Codex"), QStringLiteral("codex"),
         [] { return envKeyPresent("OPENAI_API_KEY") || credentialFileExists(QStringLiteral(".codex/auth.json")); }},
        {BackendID::grok, QStringLiteral("Grok Build"), QStringLiteral("grok"),
         [] { return envKeyPresent("XAI_API_KEY") || credentialFileExists(QStringLiteral(".grok/config.toml")); }},
    };
    return table;
}

// Reads one stream to its end and discards it. The handle is taken by value so that the stream
// outlives every suspension, and a stream error merely ends the reading.
QCoro::Task<void> drain(std::shared_ptr<ProcessHandle> handle, bool fromStderr)
{
    ProcessHandle::LineStream &stream = fromStderr ? handle->stderrLines() : handle->stdoutLines();
    try {
        while (true) {
            const std::optional<QByteArray> line = co_await stream.next();
            if (!line)
                break;
        }
    } catch (...) {
    }
}

ProcessSpec versionRun(const QString &executable)
{
    return ProcessSpec(executable, {QStringLiteral("--version")}, QDir::tempPath(), {}, StdinMode::closed);
}

QCoro::Task<bool> isInstalled(QString executable, ProcessHost &processHost)
{
    std::shared_ptr<ProcessHandle> handle;
    try {
        handle = co_await processHost.launch(versionRun(executable));
    } catch (...) {
        co_return false;
    }
    // Both drains are started before the wait, so that output is being consumed while the tool
    // still runs.
    auto out = drain(handle, false);
    auto err = drain(handle, true);
    const qint32 status = co_await handle->wait();
    co_await out;
    co_await err;
    // /usr/bin/env: 127 when there is no such command, 126 when it cannot be run.
    co_return status != 126 && status != 127;
}

QCoro::Task<ProviderStatus> probe(const Probe &row, ProcessHost &processHost)
{
    // The two answers are independent: credentials are checked even for a tool that is not
    // installed.
    const bool installed = co_await isInstalled(row.executable, processHost);
    // The stored login is read from disk: on the pool, not on the caller's thread.
    const bool authenticated = co_await QtConcurrent::run(blockingPool(), row.isAuthenticated);
    co_return ProviderStatus{row.backend, row.name, row.executable, installed, authenticated};
}

} // namespace

QString ProviderStatus::detail() const
{
    if (!installed)
        return QStringLiteral("Not installed");
    return authenticated ? QStringLiteral("Installed and authenticated") : QStringLiteral("Installed, but not signed in");
}

QCoro::Task<QList<ProviderStatus>> ProviderAvailability::probeAll(ProcessHost &processHost)
{
    // All three run at once; awaiting them in table order keeps the result in that order.
    std::vector<QCoro::Task<ProviderStatus>> running;
    // A QCoro task starts running when it is created, so this loop gets every probe going before
    // the first await.
    for (const Probe &row : probes())
        running.push_back(probe(row, processHost));
    QList<ProviderStatus> statuses;
    for (auto &task : running) {
        ProviderStatus status = co_await task;
        statuses.append(std::move(status));
    }
    co_return statuses;
}

ProviderProbe ProviderAvailability::newHostProbe()
{
    return []() -> QCoro::Task<QList<ProviderStatus>> {
        ProcessHost host; // a fresh host for every probe
        // The task borrows host; awaiting it here keeps host alive in this coroutine's frame until
        // the probes are done.
        auto probing = probeAll(host);
        QList<ProviderStatus> statuses = co_await probing;
        co_return statuses;
    };
}

} // namespace kelvane
