#pragma once

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// What a running move has done so far, kept on disk beside the move log so that a launch after
// a crash can finish the move or undo it. Whether the move was committed is not recorded here:
// the project record in the database says so (its root is the destination or still the old
// root), so the journal never disagrees with it.
struct MoveJournal final
{
    enum class Step {
        copying, // the copy goes to the staging folder; anything there is ours
        placing, // the staging folder is being renamed to the destination
        placed,  // the destination is our copy
    };
    // A chat's paths as they were before the move, for finishing it.
    struct Chat
    {
        QString id;
        std::optional<QString> worktreePath;
        std::optional<QString> backendSessionID;
        QString transcriptPath;

        friend bool operator==(const Chat &, const Chat &) = default;
    };

    ProjectID projectID;
    QString oldRoot;     // resolved
    QString destination; // as chosen, unresolved
    QString staging;     // beside the destination
    Step step = Step::copying;
    bool repaired = false; // the copy's worktree repair ran: it re-points the original's worktrees
    QList<Chat> chats;

    friend bool operator==(const MoveJournal &, const MoveJournal &) = default;

    // <data folder>/move-journals
    [[nodiscard]] static QString directory();
    [[nodiscard]] static QString pathFor(const ProjectID &id);
    // Every journal on disk, by file; a file that does not parse is left out.
    [[nodiscard]] static QList<std::pair<QString, MoveJournal>> all();
    [[nodiscard]] static std::optional<MoveJournal> read(const QString &path);

    // Written atomically and synced; false when it could not be written.
    [[nodiscard]] bool save() const;
    void remove() const;
};

} // namespace kelvane
