#pragma once

// The texts of the home page: the greeting, the one-line summary, the stat tiles, and the
// chat bar's base branch and hints. Pure functions; numbers for people follow the given locale,
// token counts never do.

#include "AppStore/StoreValues.h"
#include "Composer/SubmitKey.h"

#include "Records/Project.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QLocale>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane::HomeRules {

inline constexpr auto kPlaceholder = "Start a new chat\u2026";
inline constexpr auto kBranchHint = "Base branch the new chat starts from";
inline constexpr auto kNoProject = "Select a project";

// The first word of the full name, else the login name, else "there".
[[nodiscard]] QString firstName(const QString &fullName, const QString &loginName);
[[nodiscard]] QString greeting(const QString &firstName);
[[nodiscard]] QString subtitle(const DashboardStats &stats);

struct StatTile final
{
    QStringList values; // widest first; the tile shows the first that fits
    QString label;
    QString icon;
    QString help; // empty: no tooltip

    friend bool operator==(const StatTile &, const StatTile &) = default;
};
// Projects, chats, active chats, messages and tokens, in that order.
[[nodiscard]] QList<StatTile> statTiles(const DashboardStats &stats, const QLocale &locale);

// The picked branch, else the project's default, else "main".
[[nodiscard]] QString shownBaseBranch(const std::optional<QString> &picked, const std::optional<QString> &projectDefault);
[[nodiscard]] QString worktreeHint(bool useWorktree, const QString &baseBranch);
[[nodiscard]] QString sendHint(SubmitKeyMode mode);

} // namespace kelvane::HomeRules
