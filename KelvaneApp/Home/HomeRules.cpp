/*
 * Turns figures, names and choices passed in as arguments into the texts of the home page. A
 * missing name or branch falls back step by step to a fixed word. Counts are formatted in the
 * given locale for the tiles, while the summary line inserts them as plain digits.
 */
#include "HomeRules.h"

#include "Activity/TokenCount.h"

namespace kelvane::HomeRules {

QString firstName(const QString &fullName, const QString &loginName)
{
    // Skipping empty parts makes a name of nothing but spaces count as missing, and leading spaces
    // do no harm.
    const QStringList words = fullName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!words.isEmpty())
        return words.first();
    if (!loginName.isEmpty())
        return loginName;
    return QStringLiteral("there");
}

QString greeting(const QString &firstName)
{
    return QStringLiteral("Hi, ") + firstName;
}

QString subtitle(const DashboardStats &stats)
{
    // Handled first, so the sentence below never has to speak of zero chats.
    if (stats.chats == 0)
        return QStringLiteral("No chats yet \u2014 pick a project in the chat bar below and start one.");
    // Each arg() fills the lowest marker left, so the calls must keep this order: 1 active, 1 chat
    // and 3 projects give "1 active of 1 chat across 3 projects."
    return QStringLiteral("%1 active of %2 %3 across %4 %5.")
        .arg(stats.activeChats)
        .arg(stats.chats)
        .arg(stats.chats == 1 ? QStringLiteral("chat") : QStringLiteral("chats"))
        .arg(stats.projects)
        .arg(stats.projects == 1 ? QStringLiteral("project") : QStringLiteral("projects"));
}

QList<StatTile> statTiles(const DashboardStats &stats, const QLocale &locale)
{
    const auto plain = [&](qint64 value, const char *label, const char *icon) {
        return StatTile{{locale.toString(value)}, QString::fromLatin1(label), QString::fromLatin1(icon), {}};
    };
    QStringList tokens = TokenCount::adaptiveCandidates(stats.tokens);
    // Keeps one empty candidate, so the tile still has a value to choose.
    if (tokens.isEmpty())
        tokens = QStringList{QString()};
    return {plain(stats.projects, "Projects", "folder"),
            plain(stats.chats, "Chats", "bubble.left.and.bubble.right"),
            plain(stats.activeChats, "Active", "bolt"),
            plain(stats.messages, "Messages", "paperplane"),
            StatTile{tokens, QStringLiteral("Tokens"), QStringLiteral("text.word.spacing"),
                     locale.toString(stats.tokens) + QStringLiteral(" tokens used across all chats")}};
}

QString shownBaseBranch(const std::optional<QString> &picked, const std::optional<QString> &projectDefault)
{
    // Only an absent pick falls through; a picked empty name is returned as it is.
    if (picked)
        return *picked;
    return projectDefault.value_or(QStringLiteral("main"));
}

QString worktreeHint(bool useWorktree, const QString &baseBranch)
{
    if (useWorktree)
        return QStringLiteral("Run on an isolated worktree branched from ") + baseBranch + QLatin1Char('.');
    return QStringLiteral("Run directly in the main checkout on ") + baseBranch + QStringLiteral(" \u2014 no isolation.");
}

QString sendHint(SubmitKeyMode mode)
{
    return SubmitKey::sendHint(mode, false);
}

} // namespace kelvane::HomeRules
