/*
 * Decides what the project page counts, lists and says, using functions that keep no state between
 * calls. Raw sessions are first narrowed by active(), whose result feeds needsAttention() and
 * recent(); figures() takes the unfiltered list and skips archived chats itself. The remaining
 * functions map statuses, diffs, times and summaries to the texts and palette roles that the rows
 * display.
 */
#include "ProjectPageRules.h"

#include "Base/TextRules.h"

#include <cmath>

namespace kelvane::ProjectPageRules {

QList<Session> active(const QList<Session> &sessions)
{
    QList<Session> kept;
    for (const Session &session : sessions) {
        if (!session.archived)
            kept << session;
    }
    return kept;
}

bool needsAttention(const Session &session)
{
    if (session.status == SessionStatus::awaitingApproval)
        return true;
    // A missing disposition differs from completed, so a chat awaiting input with no recorded turn
    // outcome also needs attention.
    return session.status == SessionStatus::awaitingInput
           && session.lastTurnDisposition != TurnDisposition::completed;
}

QList<Session> needsAttention(const QList<Session> &active)
{
    QList<Session> kept;
    for (const Session &session : active) {
        if (needsAttention(session))
            kept << session;
    }
    return kept;
}

QList<Session> recent(const QList<Session> &active)
{
    // Takes the front of the list without sorting, so the caller must supply the newest chats
    // first. A shorter list is returned whole.
    return active.mid(0, kRecentShown);
}

bool countsAsActive(SessionStatus status)
{
    switch (status) {
    case SessionStatus::idle:
    case SessionStatus::provisioning:
    case SessionStatus::running:
    case SessionStatus::awaitingApproval:
    case SessionStatus::awaitingInput: return true;
    case SessionStatus::finished:
    case SessionStatus::interrupted:
    case SessionStatus::error: return false;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new status is left out.
    return false;
}

// For a running chat with 4 changed files, a finished one with 2 and an archived one with 9, the
// result is chats 2, active 1, needsYou 0, changedFiles 6.
Figures figures(const QList<Session> &sessions)
{
    Figures result;
    for (const Session &session : sessions) {
        if (session.archived)
            continue;
        ++result.chats;
        if (countsAsActive(session.status))
            ++result.active;
        if (needsAttention(session))
            ++result.needsYou;
        // Sums per chat: a file changed in two chats counts twice, and a chat without a diff adds
        // nothing.
        if (session.diffStat)
            result.changedFiles += session.diffStat->filesChanged;
    }
    return result;
}

Badge badge(const Project &project, bool controlled)
{
    if (controlled)
        return Badge::control;
    if (project.sandbox && project.sandbox->enabled)
        return Badge::sandbox;
    return Badge::none;
}

QString badgeHelp(Badge badge)
{
    switch (badge) {
    case Badge::control: return QStringLiteral("Kelvane Control project");
    case Badge::sandbox: return QStringLiteral("Sessions run in a sandbox container");
    case Badge::none: break;
    }
    return {};
}

QString statusLabel(SessionStatus status, std::optional<TurnDisposition> disposition)
{
    if (status == SessionStatus::awaitingInput && disposition == TurnDisposition::completed)
        return QStringLiteral("Done");
    return displayName(status);
}

QString diffText(const std::optional<DiffStat> &diff)
{
    if (!diff || diff->filesChanged < 1)
        return {};
    return QStringLiteral("+%1 \u2212%2").arg(diff->added).arg(diff->removed);
}

QString relativeTime(Timestamp then, Timestamp now)
{
    const double delta = now.secondsSince(then);
    const bool ahead = delta < 0;
    // The sign is kept apart in ahead, so past and future times round alike: 59.9 seconds either
    // way becomes 59.
    const qint64 seconds = qint64(std::floor(std::abs(delta)));
    struct Unit
    {
        qint64 seconds;
        const char *one;
        const char *many;
    };
    // Must stay in descending order, since the first unit that fits wins; with minutes first, 3
    // days would read as 4320 minutes. Months count 30 days and years 365, so 364 days gives 364 /
    // 30 = "12 mo.".
    static constexpr Unit kUnits[] = {
        {365 * 86400, "yr.", "yr."}, {30 * 86400, "mo.", "mo."}, {7 * 86400, "wk.", "wk."},
        {86400, "day", "days"},      {3600, "hr.", "hr."},       {60, "min.", "min."},
    };
    QString amount;
    for (const Unit &unit : kUnits) {
        if (seconds >= unit.seconds) {
            // Integer division drops the remainder: 90000 seconds is 90000 / 86400 = "1 day".
            const qint64 count = seconds / unit.seconds;
            amount = QString::number(count) + QLatin1Char(' ')
                     + QString::fromLatin1(count == 1 ? unit.one : unit.many);
            break;
        }
    }
    // No unit fitted, so the span is under a minute; zero gives "0 sec.".
    if (amount.isEmpty())
        amount = QString::number(seconds) + QStringLiteral(" sec.");
    return ahead ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
}

QString attentionDotRole(SessionStatus status, std::optional<TurnDisposition> disposition)
{
    // Awaiting input is the one status where the last turn matters; the others share the recent
    // entries' mapping.
    if (status == SessionStatus::awaitingInput)
        return disposition == TurnDisposition::completed ? QStringLiteral("success") : QStringLiteral("accent");
    return recentDotRole(status);
}

QString recentDotRole(SessionStatus status)
{
    switch (status) {
    case SessionStatus::idle:
    case SessionStatus::provisioning: return QStringLiteral("neutral");
    case SessionStatus::running: return QStringLiteral("active");
    case SessionStatus::awaitingApproval: return QStringLiteral("attention");
    case SessionStatus::awaitingInput: return QStringLiteral("accent");
    case SessionStatus::finished: return QStringLiteral("success");
    case SessionStatus::interrupted: return QStringLiteral("paused");
    case SessionStatus::error: return QStringLiteral("danger");
    }
    return QStringLiteral("neutral");
}

// For the lines "**Done:**", "- Parser", "**Next steps:**", "- Tests", the result is "Parser"
// unmarked and "Tests" with isNext set.
QList<DigestLine> digestLines(const std::optional<QString> &summary)
{
    QList<DigestLine> lines;
    if (!summary || summary->isEmpty())
        return lines;
    bool underNext = false;
    for (const QString &raw : summary->split(QLatin1Char('\n'))) {
        const QString line = TextRules::trimmedWhiteSpace(raw);
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("**")) && line.endsWith(QLatin1String(":**"))) {
            QString heading = line;
            heading.remove(QLatin1Char('*'));
            qsizetype begin = 0;
            qsizetype end = heading.size();
            const auto trims = [](QChar c) { return c == QLatin1Char(':') || c == QLatin1Char(' '); };
            // Colons and spaces are trimmed from both ends, so a heading such as "** Next:**" is
            // still recognised.
            while (begin < end && trims(heading[begin]))
                ++begin;
            while (end > begin && trims(heading[end - 1]))
                --end;
            // Assigned at every heading, so a later one that does not begin with "next" ends the
            // marked section.
            underNext = heading.mid(begin, end - begin).toLower().startsWith(QLatin1String("next"));
            continue;
        }
        QString text = line;
        for (const char *bullet : {"- ", "* ", "+ "}) {
            if (text.startsWith(QLatin1String(bullet))) {
                // Each prefix is two characters long, and the break limits removal to one: "- - x"
                // becomes "- x".
                text.remove(0, 2);
                break;
            }
        }
        lines << DigestLine{text, underNext};
    }
    // Cut only after parsing, so headings and blank lines do not use up the limit.
    if (lines.size() > kDigestLinesShown)
        lines.resize(kDigestLinesShown);
    return lines;
}

} // namespace kelvane::ProjectPageRules
