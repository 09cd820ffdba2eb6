#pragma once

// Small values the central store publishes to the views.

#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"
#include "Records/Project.h"
#include "Records/Todo.h"
#include "Sync/Dashboard.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The home page totals, the same figures the phones get.
using DashboardStats = DashboardCounts;

// Progress of moving or converting one project.
struct MoveProgress final
{
    double fraction = 0; // 0 to 1
    QString phase;       // the text shown for the current step
    Timestamp updatedAt;
    bool canceling = false;

    friend bool operator==(const MoveProgress &, const MoveProgress &) = default;
};

// Why a project could not be added: the text under the field of the sheet it concerns, and
// the text the window's banner shows when no sheet is there to say it.
struct AddProjectRefusal final
{
    enum class Field { gitURL, path, name, none };
    Field field = Field::none;
    QString text;
    QString banner;
    // What the tool that failed said itself (git's words for a clone), shown smaller; may be empty.
    QString detail;

    friend bool operator==(const AddProjectRefusal &, const AddProjectRefusal &) = default;
};

// The end of adding a project: the project, a refusal, or neither when a clone was canceled
// (or another was running).
struct AddProjectOutcome final
{
    std::optional<Project> project;
    std::optional<AddProjectRefusal> refusal;
    bool canceled = false;
};

// Which tool-summary lines of the open chat changed: shell blocks by their first call's id,
// other families by their signature; `all` when every line may have.
struct ToolSummaryLineChanges final
{
    QSet<QString> blockIDs;
    QSet<quint64> familySignatures;
    bool all = false;

    [[nodiscard]] bool isEmpty() const { return !all && blockIDs.isEmpty() && familySignatures.isEmpty(); }
};

// The sound cue of a chat: it finished its work, or it needs the user.
enum class ChatStatusSound { done, blocked };

inline size_t qHash(ChatStatusSound sound, size_t seed = 0)
{
    return ::qHash(static_cast<int>(sound), seed);
}

} // namespace kelvane
