#include "BackendFakes.h"

#include "Await.h"
#include "Base/Error.h"
#include "Process/BackendError.h"
#include "Process/ProcessHost.h"
#include "TestEnvironment.h"

#include <QtCore/QFile>
#include <QtTest/QTest>

#include <csignal>

namespace kelvane::test {

// ---- FakeProcessHandle ----

FakeProcessHandle::FakeProcessHandle()
{
    auto [out, outLines] = AsyncChannel<QByteArray>::create();
    auto [err, errLines] = AsyncChannel<QByteArray>::create();
    m_stdout = out;
    m_stderr = err;
    m_stdoutLines = std::move(outLines);
    m_stderrLines = std::move(errLines);
}

void FakeProcessHandle::writeLine(QByteArrayView bytes)
{
    if (!stdinClosed)
        writtenLines.append(bytes.toByteArray());
}

void FakeProcessHandle::sendSignal(int signal)
{
    signalsReceived.append(signal);
    if (!m_exit.isSet() && fatalSignals.contains(signal))
        exit(128 + signal);
}

QCoro::Task<qint32> FakeProcessHandle::wait()
{
    const AsyncLatch<qint32> exitLatch = m_exit;
    const qint32 status = co_await exitLatch.wait();
    co_return status;
}

void FakeProcessHandle::forceCloseStreams()
{
    ++forceCloseCount;
    m_stdout.finish();
    m_stderr.finish();
}

void FakeProcessHandle::exit(qint32 status)
{
    m_stdout.finish();
    m_stderr.finish();
    m_exit.set(status);
}

// ---- FakeContainerManager ----

QCoro::Task<RunningContainer> FakeContainerManager::ensureRunning(ContainerSpec spec)
{
    log.append(QStringLiteral("ensureRunning ") + spec.name());
    ensured.append(spec);
    if (holdEnsure) {
        const AsyncLatch<bool> hold = *holdEnsure;
        co_await hold.wait();
    }
    if (failEnsure)
        throw ContainerError::notRunning(physicalPrefix + spec.name());
    running.insert(spec.name());
    co_return RunningContainer{physicalPrefix + spec.name(), hostGateway};
}

QCoro::Task<std::shared_ptr<ProcessHandle>> FakeContainerManager::exec(QString name, QString workdir, Environment env,
                                                                       QStringList argv, std::optional<qint64> uid,
                                                                       std::optional<qint64> gid, qsizetype)
{
    log.append(QStringLiteral("exec ") + name);
    const ExecCall call{name, workdir, env, argv, uid, gid};
    execs.append(call);
    if (failExec)
        throw ContainerError::notRunning(name);
    if (execHook)
        co_return execHook(call);
    ProcessHost host;
    const std::shared_ptr<ProcessHandle> handle =
        co_await host.launch(ProcessSpec(argv.value(0), argv.mid(1), workdir, env, StdinMode::pipe));
    co_return handle;
}

void FakeContainerManager::finished(const QString &name)
{
    log.append(QStringLiteral("finished ") + name);
}

void FakeContainerManager::hold(const QString &name)
{
    log.append(QStringLiteral("hold ") + name);
}

QCoro::Task<ContainerKillDiagnosis> FakeContainerManager::diagnoseContainerKill(QString name)
{
    log.append(QStringLiteral("diagnose ") + name);
    co_return diagnosis;
}

QCoro::Task<ProcessEnding> FakeContainerManager::endProcesses(QString name, std::optional<qint64> uid)
{
    log.append(QStringLiteral("endProcesses %1 %2").arg(name, uid ? QString::number(*uid) : QStringLiteral("-")));
    if (holdEnd) {
        const AsyncLatch<bool> held = *holdEnd;
        co_await held.wait();
    }
    co_return leftovers;
}

QCoro::Task<LiveMountsAdded> FakeContainerManager::addMounts(QString name, QList<ContainerSpec::Mount> mounts)
{
    log.append(QStringLiteral("addMounts %1").arg(name));
    added << mounts;
    co_return LiveMountsAdded{true, {}, std::nullopt};
}

// ---- FakeArbiter ----

QCoro::Task<ArbitrationOutcome> FakeArbiter::arbitrate(QString sessionID, QString task, QStringList files,
                                                       std::optional<QString> toolCallID)
{
    QString line = QStringLiteral("arbitrate %1 [%2] %3").arg(sessionID, task, files.join(QLatin1Char(',')));
    if (toolCallID)
        line += QStringLiteral(" call=") + *toolCallID;
    log.append(line);
    co_return outcome;
}

QCoro::Task<void> FakeArbiter::observeGitOp(QString sessionID, QStringList argv, qint64 exitCode)
{
    log.append(QStringLiteral("git %1 %2 %3").arg(sessionID, argv.join(QLatin1Char(' '))).arg(exitCode));
    co_return;
}

QCoro::Task<void> FakeArbiter::observeGhOp(QString sessionID, QStringList argv, qint64 exitCode)
{
    log.append(QStringLiteral("gh %1 %2 %3").arg(sessionID, argv.join(QLatin1Char(' '))).arg(exitCode));
    co_return;
}

QCoro::Task<void> FakeArbiter::observeCommand(QString sessionID, MCPApprovalServer::CommandReportCall call)
{
    log.append(QStringLiteral("command %1 %2").arg(sessionID, call.commandLine.value_or(QString())));
    commands.append(call);
    co_return;
}

QCoro::Task<HostCommandClearance> FakeArbiter::beginHostCommand(QString sessionID, QString command, bool override)
{
    log.append(QStringLiteral("begin %1 %2 %3").arg(sessionID, command, override ? QStringLiteral("override") : QStringLiteral("plain")));
    if (override || clearances.empty())
        co_return HostCommandClearance::clear();
    HostCommandClearance next = clearances.front();
    clearances.pop_front();
    co_return next;
}

QCoro::Task<void> FakeArbiter::endHostCommand(QString sessionID, quint64)
{
    log.append(QStringLiteral("end ") + sessionID);
    co_return;
}

// ---- FakeGitHubCredentials ----

QCoro::Task<GitHubCredentialConfig> FakeGitHubCredentials::current()
{
    // A copy: GCC 12 moves from a member named in co_return.
    GitHubCredentialConfig copy = config;
    co_return copy;
}

GitHubCredentialProvisioner::HostCredentials FakeGitHubCredentials::provisionHost(const GitHubCredentialConfig &given)
{
    ++provisions;
    if (!(given == config))
        return {Environment(), [] {}};
    return {environment, [this] { ++cleanUps; }};
}

// ---- FakeClaudeScenario ----

namespace {

QString unescape(const QString &field)
{
    QString out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == QLatin1Char('\\') && i + 1 < field.size()) {
            const QChar next = field[++i];
            out += next == QLatin1Char('n') ? QChar(u'\n') : next == QLatin1Char('t') ? QChar(u'\t') : next;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

FakeClaudeScenario::FakeClaudeScenario(const QString &folder, const QStringList &steps)
    : m_path(folder + QStringLiteral("/scenario-") + QString::number(quintptr(this), 16))
{
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTest::qFail(qPrintable(QStringLiteral("cannot write %1").arg(m_path)), __FILE__, __LINE__);
        return;
    }
    for (const QString &step : steps)
        file.write(step.toUtf8() + '\n');
    QFile::remove(recordPath());
}

Environment FakeClaudeScenario::environment() const
{
    return Environment{{QStringLiteral("FAKE_CLAUDE_SCENARIO"), m_path}};
}

QList<QStringList> FakeClaudeScenario::record() const
{
    QFile file(recordPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QStringList> rows;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        QStringList fields;
        for (const QByteArray &field : line.split('\t'))
            fields.append(unescape(QString::fromUtf8(field)));
        rows.append(fields);
    }
    return rows;
}

QStringList FakeClaudeScenario::values(const QString &kind) const
{
    QStringList found;
    for (const QStringList &row : record()) {
        if (row.value(0) == kind)
            found.append(row.value(1));
    }
    return found;
}

std::optional<QString> FakeClaudeScenario::env(const QString &name) const
{
    const QString prefix = name + QLatin1Char('=');
    for (const QString &entry : values(QStringLiteral("env"))) {
        if (entry.startsWith(prefix))
            return entry.mid(prefix.size());
    }
    return std::nullopt;
}

std::optional<QString> FakeClaudeScenario::reply(const QString &label) const
{
    for (const QStringList &row : record()) {
        if (row.value(0) == QLatin1String("reply") && row.value(1) == label)
            return row.value(2);
    }
    return std::nullopt;
}

// ---- Reading a run ----

QList<AgentEvent::Kind::Case> CollectedRun::cases() const
{
    QList<AgentEvent::Kind::Case> all;
    for (const AgentEvent &event : events)
        all.append(event.kind().kindCase());
    return all;
}

QList<AgentEvent> CollectedRun::ofCase(AgentEvent::Kind::Case c) const
{
    QList<AgentEvent> found;
    for (const AgentEvent &event : events) {
        if (event.kind().is(c))
            found.append(event);
    }
    return found;
}

QString CollectedRun::errorText() const
{
    if (!error)
        return QString();
    return describe(error);
}

std::optional<RunFinished::Outcome> CollectedRun::outcome() const
{
    if (events.isEmpty())
        return std::nullopt;
    const auto *finished = events.last().kind().as<RunFinished>();
    if (!finished)
        return std::nullopt;
    return finished->outcome;
}

std::optional<RunFinished::Outcome> CollectedRun::soleOutcome() const
{
    const QList<AgentEvent> finished = ofCase(AgentEvent::Kind::Case::runFinished);
    if (finished.size() != 1)
        return std::nullopt;
    return finished.first().kind().as<RunFinished>()->outcome;
}

QStringList eventShapes(const QList<AgentEvent> &events)
{
    QStringList lines;
    for (const AgentEvent &event : events)
        lines.append(AgentEvent::Kind::tagOf(event.kind().kindCase()) + u' '
                     + event.nativeType().value_or(QStringLiteral("-")));
    return lines;
}

QCoro::Task<CollectedRun> collect(AgentEventStream stream)
{
    CollectedRun run;
    try {
        while (true) {
            std::optional<AgentEvent> event = co_await stream.next();
            if (!event)
                break;
            run.events.append(std::move(*event));
        }
    } catch (...) {
        run.error = std::current_exception();
    }
    co_return run;
}

QCoro::Task<QList<AgentEvent>> eventsUntil(AgentEventStream &stream, AgentEvent::Kind::Case c)
{
    QList<AgentEvent> events;
    while (true) {
        std::optional<AgentEvent> event = co_await stream.next();
        if (!event)
            break;
        const bool last = event->kind().is(c);
        events.append(std::move(*event));
        if (last)
            break;
    }
    co_return events;
}

QCoro::Task<QString> callTool(MCPApprovalServer &server, QString token, QString tool, JSONValue arguments)
{
    HTTPRequest request;
    request.method = QStringLiteral("POST");
    request.path = QStringLiteral("/mcp");
    request.headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer ") + token);
    request.body = JSONValue::object({
                                         {QStringLiteral("jsonrpc"), "2.0"},
                                         {QStringLiteral("id"), 1},
                                         {QStringLiteral("method"), "tools/call"},
                                         {QStringLiteral("params"), JSONValue::object({{QStringLiteral("name"), tool}, {QStringLiteral("arguments"), arguments}})},
                                     })
                       .canonicalString()
                       .toUtf8();
    const HTTPResponse response = co_await server.handle(std::move(request));
    const auto body = JSONValue::tryParse(response.body);
    const auto result = body ? (*body)["result"] : std::nullopt;
    const auto content = result ? result->operator[]("content") : std::nullopt;
    const auto first = content ? content->at(0) : std::nullopt;
    const auto text = first ? first->operator[]("text") : std::nullopt;
    if (!text)
        co_return QStringLiteral("HTTP %1 %2").arg(response.status).arg(response.statusText);
    co_return text->stringValue().value_or(QString());
}

std::optional<MCPEndpoint> parseMCPConfig(const QByteArray &config)
{
    const auto value = JSONValue::tryParse(config);
    const auto servers = value ? (*value)["mcpServers"] : std::nullopt;
    const auto kelvane = servers ? servers->operator[]("kelvane") : std::nullopt;
    if (!kelvane)
        return std::nullopt;
    const auto url = (*kelvane)["url"];
    const auto headers = (*kelvane)["headers"];
    const auto auth = headers ? headers->operator[]("Authorization") : std::nullopt;
    const QString bearer = auth ? auth->stringValue().value_or(QString()) : QString();
    if (!url || !bearer.startsWith(QLatin1String("Bearer ")))
        return std::nullopt;
    return MCPEndpoint{url->stringValue().value_or(QString()), bearer.mid(7)};
}

std::optional<CollectedRun> collectRun(AgentEventStream stream, int limitMs)
{
    auto outcome = awaitWithin(collect(std::move(stream)), limitMs);
    if (!outcome.finished)
        return std::nullopt;
    return std::move(*outcome.value);
}

std::optional<QList<AgentEvent>> until(AgentEventStream &stream, AgentEvent::Kind::Case c, int limitMs)
{
    auto outcome = awaitWithin(eventsUntil(stream, c), limitMs);
    if (!outcome.finished)
        return std::nullopt;
    return std::move(*outcome.value);
}

} // namespace kelvane::test
