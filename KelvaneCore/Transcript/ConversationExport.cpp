#include "ConversationExport.h"

#include "Approvals/ApprovalCoordinator.h"
#include "Base/TextRules.h"
#include "Transcript/Transcript.h"

#include <QtCore/QHash>

namespace kelvane::ConversationExport {

namespace {

using Case = AgentEvent::Kind::Case;

constexpr qsizetype kResultLimit = 2000;
constexpr qsizetype kRawLimit = 500;
const QString kAbsent = QStringLiteral("\u2014");
const QString kBacktick = QStringLiteral("`");
const QString kFence = QStringLiteral("```");

// The first `count` characters, whole characters only, with no mark that anything was cut.
QString prefix(const QString &text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    return TextRules::graphemePrefix(text, count);
}

QString fact(const QString &label, const QString &value)
{
    return QStringLiteral("- **") + label + QStringLiteral(":** ") + value + QLatin1Char('\n');
}

QString orAbsent(const std::optional<QString> &value)
{
    return value.value_or(kAbsent);
}

QString chunkText(const AgentEvent::Kind &kind)
{
    return kind.as<TextChunk>()->text;
}

const TextChunk *completeReply(const AgentEvent &event)
{
    if (!event.kind().is(Case::assistantText))
        return nullptr;
    const TextChunk *chunk = event.kind().as<TextChunk>();
    return chunk && !chunk->isPartial ? chunk : nullptr;
}

QString verdict(const Decision &decision)
{
    if (decision.is<Decision::Allow>())
        return QStringLiteral("allowed");
    if (decision.is<Decision::AllowAlways>())
        return QStringLiteral("always allowed");
    if (decision.is<Decision::CancelRun>())
        return QStringLiteral("denied, run stopped");
    const Decision::Deny *deny = decision.as<Decision::Deny>();
    if (deny && deny->reason && !deny->reason->trimmed().isEmpty())
        return QStringLiteral("denied (") + deny->reason->trimmed() + QLatin1Char(')');
    return QStringLiteral("denied");
}

// Who decided, in words: the stored marks are codes, not names a reader knows.
QString decider(const QString &decidedBy)
{
    if (decidedBy.startsWith(ApprovalCoordinator::kDeviceDeciderPrefix))
        return QStringLiteral("from a paired device");
    if (decidedBy == ApprovalCoordinator::kDecidedByUser)
        return QStringLiteral("by you in Kelvane");
    if (decidedBy == ApprovalCoordinator::kDecidedByRule)
        return QStringLiteral("by an always-allow rule");
    if (decidedBy == ApprovalCoordinator::kDecidedBySystem)
        return QStringLiteral("by Kelvane");
    return QStringLiteral("from a paired device");
}

QString entryText(const AgentEvent &event)
{
    const AgentEvent::Kind &kind = event.kind();
    switch (kind.kindCase()) {
    case Case::sessionStarted:
        return QStringLiteral(" **session started** \u2014 model ") + kind.as<SessionStarted>()->model;
    case Case::userText:
        return QStringLiteral(" **User:** ") + chunkText(kind);
    case Case::assistantText:
        if (kind.as<TextChunk>()->isPartial)
            return QString();
        return QStringLiteral(" **Assistant:** ") + chunkText(kind);
    case Case::thinking:
    case Case::toolCallStarted:
    case Case::toolCallInputDelta:
        return QString();
    case Case::toolCallCompleted: {
        const ToolCall &call = *kind.as<ToolCall>();
        return QStringLiteral(" **Tool** ") + kBacktick + call.name + kBacktick + QStringLiteral(" \u2014 ")
               + call.input.canonicalString();
    }
    case Case::toolResult: {
        const ToolResult &result = *kind.as<ToolResult>();
        return QStringLiteral(" **Result**") + (result.isError ? QStringLiteral(" (error)") : QString())
               + QStringLiteral(": ") + prefix(result.content.canonicalString(), kResultLimit);
    }
    case Case::fileChange: {
        const FileChange &change = *kind.as<FileChange>();
        return QStringLiteral(" **File ") + toRawValue(change.kind) + QStringLiteral(":** ") + change.path;
    }
    case Case::approvalRequested: {
        const ApprovalRequest &request = *kind.as<ApprovalRequest>();
        return QStringLiteral(" **Approval requested:** ") + request.title + QStringLiteral(" [")
               + toRawValue(request.risk) + QLatin1Char(']');
    }
    case Case::approvalResolved: {
        const ApprovalResolved &resolved = *kind.as<ApprovalResolved>();
        return QStringLiteral(" **Approval ") + verdict(resolved.decision) + QStringLiteral(":** ")
               + decider(resolved.decidedBy);
    }
    case Case::usage: {
        const Usage &usage = *kind.as<Usage>();
        return QStringLiteral(" _usage in=") + QString::number(usage.inputTokens.value_or(0)) + QStringLiteral(" out=")
               + QString::number(usage.outputTokens.value_or(0)) + QLatin1Char('_');
    }
    case Case::rateLimit: {
        const RateLimit &limit = *kind.as<RateLimit>();
        return QStringLiteral(" _rate limit ") + limit.rateLimitType.value_or(QStringLiteral("?")) + QLatin1Char(' ')
               + limit.status.value_or(QString()) + QLatin1Char('_');
    }
    case Case::turnCompleted:
        return QStringLiteral(" _\u2014 turn completed \u2014_");
    case Case::runFinished:
        return QStringLiteral(" _\u2014 run ") + toRawValue(kind.as<RunFinished>()->outcome)
               + QStringLiteral(" \u2014_");
    case Case::error: {
        const AgentError &error = *kind.as<AgentError>();
        return QStringLiteral(" \u26A0\uFE0F **")
               + (error.recoverable ? QStringLiteral("recoverable") : QStringLiteral("fatal")) + QStringLiteral("**: ")
               + error.message;
    }
    case Case::note:
        return QStringLiteral(" _") + kind.as<NoteEvent>()->text + QLatin1Char('_');
    case Case::raw:
        return QLatin1Char(' ') + kBacktick + QStringLiteral("raw[") + event.nativeType().value_or(QStringLiteral("?"))
               + QLatin1Char(']') + kBacktick + QLatin1Char(' ')
               + prefix(kind.as<Raw>()->native.canonicalString(), kRawLimit);
    }
    return QString();
}

} // namespace

QString human(const AgentEvent &event)
{
    const QString text = entryText(event);
    if (text.isEmpty())
        return text;
    return kBacktick + QLatin1Char('#') + QString::number(event.seq()) + kBacktick + text + QStringLiteral("\n\n");
}

QString markdown(const Session &session, const std::optional<Project> &project, const QList<AgentEvent> &events)
{
    QString out = QStringLiteral("# Kelvane session export\n\n## Session\n");
    out += fact(QStringLiteral("Title"), session.title);
    out += fact(QStringLiteral("ID"), session.id().rawValue());
    out += fact(QStringLiteral("Status"), displayName(session.status));
    out += fact(QStringLiteral("Backend"), toRawValue(session.backend()));
    out += fact(QStringLiteral("Backend session id"), orAbsent(session.backendSessionID));
    out += fact(QStringLiteral("Model"), session.model.value_or(QStringLiteral("default")));
    out += fact(QStringLiteral("Effort"), session.effort.value_or(QStringLiteral("default")));
    out += fact(QStringLiteral("Branch"), orAbsent(session.branch));
    out += fact(QStringLiteral("Worktree"), orAbsent(session.worktreePath));
    out += fact(QStringLiteral("Base SHA"), orAbsent(session.baseSHA));
    if (const auto &diff = session.diffStat) {
        out += fact(QStringLiteral("Diff"), QString::number(diff->filesChanged) + QStringLiteral(" files +")
                                                + QString::number(diff->added) + QStringLiteral(" \u2212")
                                                + QString::number(diff->removed));
    }
    out += fact(QStringLiteral("Last seq"), QString::number(session.lastSeq));
    out += fact(QStringLiteral("Transcript path"), session.transcriptPath);
    out += fact(QStringLiteral("Created"), session.createdAt().toIso8601());
    out += fact(QStringLiteral("Updated"), session.updatedAt.toIso8601());

    if (project) {
        out += QStringLiteral("\n## Project\n");
        out += fact(QStringLiteral("Name"), project->name);
        out += fact(QStringLiteral("Root"), project->rootPath);
        out += fact(QStringLiteral("Default branch"), project->defaultBranch.value());
    }

    out += QStringLiteral("\n## Conversation\n\n");
    // A reply of several text blocks is one entry, where its first block stands.
    QHash<QString, QString> replies;
    for (const AgentEvent &event : events) {
        if (const TextChunk *chunk = completeReply(event))
            replies[chunk->messageID] += chunk->text;
    }
    for (const AgentEvent &event : events) {
        const TextChunk *chunk = completeReply(event);
        if (!chunk) {
            out += human(event);
            continue;
        }
        const auto reply = replies.find(chunk->messageID);
        if (reply == replies.end())
            continue;
        TextChunk whole = *chunk;
        whole.text = *reply;
        replies.erase(reply);
        out += human(AgentEvent(event.sessionID(), event.seq(), event.at(), event.backend(), event.nativeType(),
                                AgentEvent::Kind::assistantText(std::move(whole))));
    }

    out += QStringLiteral("\n## Raw events (JSONL)\n\nFull normalized event stream for debugging:\n\n");
    out += kFence + QStringLiteral("jsonl\n");
    for (const AgentEvent &event : events) {
        try {
            out += QString::fromUtf8(Transcript::encodeLine(event)) + QLatin1Char('\n');
        } catch (const EncodingError &) {
            // Left out: the document still holds everything else.
        }
    }
    out += kFence + QLatin1Char('\n');
    return out;
}

QString suggestedFileName(const Session &session)
{
    return QStringLiteral("kelvane-") + Slug::sanitize(session.title, QStringLiteral("session")) + QLatin1Char('-')
           + session.id().shortValue() + QStringLiteral(".md");
}

} // namespace kelvane::ConversationExport
