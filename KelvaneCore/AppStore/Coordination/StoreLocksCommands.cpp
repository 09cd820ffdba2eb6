// The host command gate and the interceptor reports of the store's lock side.

#include "AppStore/Coordination/StoreLocks.h"

#include "Base/KelvaneLog.h"
#include "Commands/CommandSummary.h"
#include "Commands/GhCommandSummary.h"
#include "Commands/GitCommandSummary.h"
#include "Commands/ShellLexer.h"
#include "Domain/SessionStatus.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTextBoundaryFinder>

namespace kelvane {

namespace {

// Decides whether a chat may run a command on the host while other chats' commands run, and turns
// observed git, gh and shell commands into capped event lists. A host command enters through
// beginHostCommand, which drops stale entries, compares the rest through commandSimilarity and
// registers the command under a token that endHostCommand must give back. The observers classify
// first, then ask controlChat for the chat's record, and record nothing when either yields none. A
// successful git operation that can change which work is unmerged also runs a reconcile pass.
QString normalizedHostCommand(const QString &command)
{
    return command.toLower().split(QRegularExpression(QStringLiteral("[ \\t\\n\\r]+")), Qt::SkipEmptyParts).join(u' ');
}

// Classifies by the first segment alone, so commands chained after it play no part. Here-documents
// are taken out before the split, so that their text is not read as commands.
std::optional<CommandSummary::ObservedCommand> classifyFirstSegment(const QString &commandLine)
{
    const QStringList segments = ShellLexer::splitSegments(ShellLexer::stripHeredocs(commandLine).flattened);
    if (segments.isEmpty())
        return std::nullopt;
    return CommandSummary::classify(ShellLexer::tokenize(segments.first()));
}

// Shared words divided by all distinct words, between 0 and 1. An empty side gives 0, which also
// keeps two empty sets from dividing 0 by 0.
double wordJaccard(const QSet<QString> &a, const QSet<QString> &b)
{
    if (a.isEmpty() || b.isEmpty())
        return 0;
    // intersect and unite change the set they are called on, so each works on a copy.
    const qsizetype both = QSet<QString>(a).intersect(b).size();
    const qsizetype either = QSet<QString>(a).unite(b).size();
    return double(both) / double(either);
}

} // namespace

// The tests run from exact to loose, and the first that matches supplies the reason. A blank
// command matches nothing, not even another blank one.
std::optional<QString> StoreLocks::commandSimilarity(const QString &first, const QString &second)
{
    // Case and runs of blanks do not count: "Make  -j8" and "make -j8" compare as equal.
    const QString a = normalizedHostCommand(first);
    const QString b = normalizedHostCommand(second);
    if (a.isEmpty() || b.isEmpty())
        return std::nullopt;
    if (a == b)
        return QStringLiteral("it's the same command");
    // Only the category is compared, so two different build tools still count as the same work.
    // Both commands must be recognised; an unknown one falls through to the word comparison.
    const auto one = classifyFirstSegment(first);
    const auto two = classifyFirstSegment(second);
    if (one && two && one->recognized && two->recognized && one->category == QStringLiteral("build")
        && two->category == QStringLiteral("build"))
        return QStringLiteral("both are build/compile commands");
    const QStringList wordsA = a.split(u' ');
    const QStringList wordsB = b.split(u' ');
    // Word order and repeats are ignored. "npm run test a" and "npm run test b" share 3 of 5
    // distinct words, which is 0.6 and just matches; "npm run a" and "npm run b" share 2 of 4,
    // which is 0.5 and does not.
    if (wordJaccard(QSet<QString>(wordsA.cbegin(), wordsA.cend()), QSet<QString>(wordsB.cbegin(), wordsB.cend())) >= 0.6)
        return QStringLiteral("the commands are nearly identical");
    return std::nullopt;
}

// Stale entries go first, then the comparison, then the registration, with no suspension between
// them, so two requests on the main thread cannot both pass before either is listed. A blank
// command or an unknown chat is cleared without a token, as nothing was registered that would have
// to end.
QCoro::Task<HostCommandClearance> StoreLocks::beginHostCommand(QString sessionID, QString command, bool override)
{
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        co_return HostCommandClearance::clear();
    const SessionID id(sessionID);
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr;
    if (!controller)
        co_return HostCommandClearance::clear();
    const Session chat = controller->session();

    // A command whose end never came (its chat stopped, was archived or is gone) must not
    // conflict with anyone from then on.
    const QList<RunningHostCommand> before = m_hostCommands;
    // The host's controller function can be called without a test here, because the chat above was
    // found through it. The asking chat's own entries are dropped by the same rule.
    m_hostCommands.removeIf([&](const RunningHostCommand &running) {
        const std::shared_ptr<SessionController> other = m_host.controller(running.sessionID);
        if (!other)
            return true;
        const Session &session = other->session();
        return session.archived || !hasTurnInFlight(session.status);
    });

    // An override skips only the comparison. The command is still registered below, so later
    // commands of other chats are compared with it.
    if (!override) {
        QList<HostCommandConflict> conflicts;
        QSet<SessionID> named;
        for (const RunningHostCommand &running : std::as_const(m_hostCommands)) {
            // A chat does not conflict with itself, and commands of different projects are not
            // compared.
            if (running.sessionID == id || running.projectID != chat.projectID())
                continue;
            if (const std::optional<QString> reason = commandSimilarity(trimmed, running.command))
                conflicts.append(HostCommandConflict{running.sessionID.rawValue(), running.title, running.command, *reason});
        }
        if (!conflicts.isEmpty()) {
            // The refused command is not registered, but dropping stale entries may have changed
            // the list, and the signal is due for that alone.
            if (before != m_hostCommands)
                emit runningHostCommandsChanged();
            co_return HostCommandClearance::conflict(std::move(conflicts));
        }
    }
    const quint64 token = m_nextHostToken++;
    m_hostCommands.append(RunningHostCommand{token, id, chat.projectID(), chat.title, trimmed, m_now()});
    emit runningHostCommandsChanged();
    co_return HostCommandClearance::clear(token);
}

QCoro::Task<void> StoreLocks::endHostCommand(QString sessionID, quint64 token)
{
    const SessionID id(sessionID);
    // Token and chat must both match, so one chat cannot end another's command. An end that comes
    // twice, or after the entry was dropped as stale, removes nothing and sends no signal.
    const qsizetype removed = m_hostCommands.removeIf(
        [&](const RunningHostCommand &running) { return running.sessionID == id && running.token == token; });
    if (removed > 0)
        emit runningHostCommandsChanged();
    co_return;
}

// Yields a record only when the chat has a controller, its project is known and the project's root
// passes the host's Control test. A host function that is not installed counts as a refusal.
std::optional<Session> StoreLocks::controlChat(const SessionID &id) const
{
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr;
    if (!controller)
        return std::nullopt;
    Session session = controller->snapshot().session;
    const QHash<ProjectID, Project> projects = m_host.projects ? m_host.projects() : QHash<ProjectID, Project>{};
    const auto project = projects.constFind(session.projectID());
    if (project == projects.cend() || !m_host.isControlled || !m_host.isControlled(project->rootPath))
        return std::nullopt;
    return session;
}

void StoreLocks::appendInterceptorEvent(GitInterceptorEvent event)
{
    // New events go in front, so cutting the list to its limit drops the oldest.
    m_gitEvents.prepend(std::move(event));
    if (m_gitEvents.size() > kMaxInterceptorEvents)
        m_gitEvents.resize(kMaxInterceptorEvents);
    emit gitInterceptorEventsChanged();
}

// Has two separate effects: a mutating operation is listed whatever its exit code, while locks are
// looked at again only after a success.
QCoro::Task<void> StoreLocks::observeGitOp(QString sessionID, QStringList argv, qint64 exitCode)
{
    const auto keep = shared_from_this();
    const std::optional<GitCommandSummary::ObservedGitOp> op = GitCommandSummary::classify(argv);
    if (!op)
        co_return;
    const SessionID id(sessionID);
    const std::optional<Session> chat = controlChat(id);
    if (!chat)
        co_return;
    if (op->isMutating)
        appendInterceptorEvent(GitInterceptorEvent{QUuid::createUuid(), id, chat->title, InterceptorTool::git, op->kind,
                                                   op->label, op->symbol, op->isMerge, exitCode, m_now()});
    // These kinds can change which of a chat's files are still unmerged, so a pass may find locks
    // to release. Other operations end here without one.
    static const QSet<QString> kHistoryKinds{QStringLiteral("merge"),  QStringLiteral("commit"),
                                             QStringLiteral("rebase"), QStringLiteral("reset"),
                                             QStringLiteral("cherryPick"), QStringLiteral("revert"),
                                             QStringLiteral("restore")};
    if (exitCode != 0 || !kHistoryKinds.contains(op->kind))
        co_return;
    qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE observed-git session=%1 op=%2").arg(sessionID, op->kind);
    co_await reconcile();
    // Comes after the pass, so the shipped check sees the locks as the merge left them.
    if (op->isMerge && m_shippedCheck)
        co_await m_shippedCheck(id);
}

// Unlike git operations, classified gh operations are listed whether or not they mutate, and none
// starts a reconcile pass.
QCoro::Task<void> StoreLocks::observeGhOp(QString sessionID, QStringList argv, qint64 exitCode)
{
    const std::optional<GhCommandSummary::ObservedGhOp> op = GhCommandSummary::classify(argv);
    if (!op)
        co_return;
    const SessionID id(sessionID);
    const std::optional<Session> chat = controlChat(id);
    if (!chat)
        co_return;
    appendInterceptorEvent(GitInterceptorEvent{QUuid::createUuid(), id, chat->title, InterceptorTool::gh, op->kind,
                                               op->label, op->symbol, op->isMerge, exitCode, m_now()});
}

QString StoreLocks::outputPreview(const QString &stdout, const QString &stderr, qsizetype max)
{
    // Trims spaces and tabs at both ends of each line and takes the first line with something
    // left. stderr is read only when stdout has no such line.
    auto firstLine = [](const QString &text) -> QString {
        for (const QString &piece : text.split(u'\n')) {
            qsizetype from = 0;
            qsizetype to = piece.size();
            while (from < to && (piece.at(from) == u' ' || piece.at(from) == u'\t'))
                ++from;
            while (to > from && (piece.at(to - 1) == u' ' || piece.at(to - 1) == u'\t'))
                --to;
            if (to > from)
                return piece.mid(from, to - from);
        }
        return QString();
    };
    QString line = firstLine(stdout);
    if (line.isEmpty())
        line = firstLine(stderr);
    if (max <= 0)
        return QString();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, line);
    qsizetype count = 0;
    qsizetype cut = -1;
    // Counts whole graphemes, so a combined character is not split. With max 5, "abcdefg" sets the
    // cut after the 4th and, on reaching the 6th, returns "abcd…"; "abcde" never exceeds 5 and
    // comes back whole.
    while (graphemes.toNextBoundary() >= 0) {
        ++count;
        if (count == max - 1)
            cut = graphemes.position();
        if (count > max)
            return line.left(cut) + QStringLiteral("\u2026");
    }
    return line;
}

QCoro::Task<void> StoreLocks::observeCommand(QString sessionID, CommandReportCall call)
{
    // The argument vector wins over the command line because it needs no lexing. A report with
    // neither, or one that cannot be classified, is dropped.
    std::optional<CommandSummary::ObservedCommand> observed;
    if (!call.argv.isEmpty())
        observed = CommandSummary::classify(call.argv);
    else if (call.commandLine && !call.commandLine->isEmpty())
        observed = classifyFirstSegment(*call.commandLine);
    if (!observed)
        co_return;
    const SessionID id(sessionID);
    const std::optional<Session> chat = controlChat(id);
    if (!chat)
        co_return;
    m_commandEvents.prepend(CommandInterceptorEvent{QUuid::createUuid(), id, chat->title, observed->command,
                                                    observed->category, observed->label, observed->symbol,
                                                    observed->isMutating, call.exitCode, call.durationMs,
                                                    outputPreview(call.stdout, call.stderr, 120),
                                                    call.source == CommandReportCall::Source::tracer
                                                        ? CommandInterceptorEvent::Source::tracer
                                                        : CommandInterceptorEvent::Source::shim,
                                                    m_now()});
    if (m_commandEvents.size() > kMaxCommandEvents)
        m_commandEvents.resize(kMaxCommandEvents);
    emit commandInterceptorEventsChanged();
    // A report without a duration is logged as -1, which keeps it apart from a command that took 0
    // ms.
    qCInfo(lcCommands).noquote()
        << QStringLiteral("CMDTRACE session=%1 src=%2 cmd=%3 exit=%4 dur=%5ms label=%6")
               .arg(sessionID,
                    call.source == CommandReportCall::Source::tracer ? QStringLiteral("tracer") : QStringLiteral("shim"),
                    observed->command)
               .arg(call.exitCode)
               .arg(call.durationMs.value_or(-1))
               .arg(observed->label);
}

} // namespace kelvane
