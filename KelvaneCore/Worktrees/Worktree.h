#pragma once

#include "Base/Timestamp.h"
#include "Coding/Coding.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/SessionStatus.h"
#include "Records/Project.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// One chat's checkout: its own branch in a folder of its own, made from a base commit. The
// manager keeps no table of these; the chat record stores the value and hands it back.
struct Worktree final
{
    SessionID sessionID;
    QString path;     // absolute; every git command on the worktree runs here
    QString branch;   // "kelvane/" + the worktree's name
    QString baseSHA;  // the commit the branch started from: the reference of diffs and counts
    Timestamp createdAt;
    // The project's own checkout, from which git's folders for the worktree are found; never
    // stored, set by whoever holds the project. Without it the worktree's ".git" file is
    // believed as long as the folders it names agree with each other.
    QString projectRoot;

    friend bool operator==(const Worktree &, const Worktree &) = default;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Worktree decode(const Decoder &decoder);
};

struct WorktreeStatus final
{
    bool isDirty = false;
    qint64 ahead = 0;  // commits on the branch not reachable from baseSHA
    qint64 behind = 0; // commits reachable from baseSHA but not from the branch's head
    DiffStat diffStat; // against baseSHA, untracked files included
    QStringList conflicts;

    friend bool operator==(const WorktreeStatus &, const WorktreeStatus &) = default;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static WorktreeStatus decode(const Decoder &decoder);
};

// No default on purpose: every caller says whether untracked files count.
struct DiffOptions final
{
    explicit DiffOptions(bool includeUntracked) : includeUntracked(includeUntracked) {}
    bool includeUntracked;
};

struct FileDiff final
{
    enum class Status { added, modified, deleted, renamed, copied, untracked };

    QString path;                  // for a rename or copy, the new path
    std::optional<QString> oldPath; // only for a rename or copy
    Status status = Status::modified;
    qint64 added = 0;
    qint64 removed = 0;

    friend bool operator==(const FileDiff &, const FileDiff &) = default;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static FileDiff decode(const Decoder &decoder);
};

template<>
struct EnumTraits<FileDiff::Status>
{
    static constexpr std::pair<FileDiff::Status, const char *> values[] = {
        {FileDiff::Status::added, "added"},         {FileDiff::Status::modified, "modified"},
        {FileDiff::Status::deleted, "deleted"},     {FileDiff::Status::renamed, "renamed"},
        {FileDiff::Status::copied, "copied"},       {FileDiff::Status::untracked, "untracked"},
    };
};

inline size_t qHash(FileDiff::Status s, size_t seed = 0) { return ::qHash(static_cast<int>(s), seed); }

struct Diff final
{
    DiffStat stat;
    QList<FileDiff> files; // sorted by path (code points)
    QString patch;

    friend bool operator==(const Diff &, const Diff &) = default;
};

// What finalizing does with uncommitted work. "auto" is a C++ keyword, hence autoCommit.
class CommitOption final
{
public:
    enum class Kind { autoCommit, manual, none };

    [[nodiscard]] static CommitOption autoCommit(QString message) { return CommitOption(Kind::autoCommit, std::move(message)); }
    // The chat's leftover work, committed before it lands: "Kelvane: <title>".
    [[nodiscard]] static CommitOption chatWork(const QString &title)
    {
        return autoCommit(QLatin1String(kChatWorkPrefix) + title);
    }
    static constexpr const char *kChatWorkPrefix = "Kelvane: ";
    [[nodiscard]] static CommitOption manual() { return CommitOption(Kind::manual, {}); }
    [[nodiscard]] static CommitOption none() { return CommitOption(Kind::none, {}); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The commit message; empty unless autoCommit.
    [[nodiscard]] const QString &message() const { return m_message; }

    friend bool operator==(const CommitOption &, const CommitOption &) = default;

private:
    CommitOption(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    QString m_message;
};

// What a commit of a sandboxed chat's work left out, by path relative to the worktree.
struct FinalizeOutcome final
{
    QStringList submodules;   // submodules added or pointed elsewhere
    QStringList gitmodules;   // the .gitmodules sections the chat added for them, by name
    QStringList repositories; // in or holding a repository the host cannot vouch for

    [[nodiscard]] bool isEmpty() const
    {
        return submodules.isEmpty() && gitmodules.isEmpty() && repositories.isEmpty();
    }
    friend bool operator==(const FinalizeOutcome &, const FinalizeOutcome &) = default;
};

enum class IntegrationStrategy { merge, rebase, squash };

inline size_t qHash(IntegrationStrategy s, size_t seed = 0) { return ::qHash(static_cast<int>(s), seed); }

struct ConflictedPath final
{
    QString path;

    friend bool operator==(const ConflictedPath &, const ConflictedPath &) = default;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static ConflictedPath decode(const Decoder &decoder);
};

class IntegrationResult final
{
public:
    // nothingToMerge: the target already had every file of the chat; nothing was committed or merged.
    enum class Kind { clean, conflicted, nothingToMerge };

    [[nodiscard]] static IntegrationResult clean(GitRef mergedInto, QString commit)
    {
        return IntegrationResult(Kind::clean, std::move(mergedInto), std::move(commit), {});
    }
    [[nodiscard]] static IntegrationResult conflicted(QList<ConflictedPath> paths)
    {
        return IntegrationResult(Kind::conflicted, {}, {}, std::move(paths));
    }

    [[nodiscard]] static IntegrationResult nothingToMerge(GitRef target)
    {
        return IntegrationResult(Kind::nothingToMerge, std::move(target), {}, {});
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool isClean() const { return m_kind == Kind::clean; }
    // Meaningful for clean only (for nothingToMerge, the target).
    [[nodiscard]] const GitRef &mergedInto() const { return m_mergedInto; }
    [[nodiscard]] const QString &commit() const { return m_commit; }
    // Meaningful for conflicted only, in git's order.
    [[nodiscard]] const QList<ConflictedPath> &conflicts() const { return m_conflicts; }
    // The stash that still holds the user's set-aside changes because they could not all be
    // put back ("stash@{0} (“On main: …”)"); none when they are back.
    [[nodiscard]] const std::optional<QString> &keptStash() const { return m_keptStash; }
    void setKeptStash(QString stash) { m_keptStash = std::move(stash); }

    friend bool operator==(const IntegrationResult &, const IntegrationResult &) = default;

private:
    IntegrationResult(Kind kind, GitRef mergedInto, QString commit, QList<ConflictedPath> conflicts)
        : m_kind(kind), m_mergedInto(std::move(mergedInto)), m_commit(std::move(commit)),
          m_conflicts(std::move(conflicts))
    {
    }
    Kind m_kind;
    GitRef m_mergedInto;
    QString m_commit;
    QList<ConflictedPath> m_conflicts;
    std::optional<QString> m_keptStash;
};

// The outcome of merging a parent branch into a chat's worktree for some requested files.
struct ParentUpdate final
{
    QList<ConflictedPath> conflicts;
    QStringList changedFiles;
    QString diff;

    [[nodiscard]] static ParentUpdate clean() { return {}; }

    friend bool operator==(const ParentUpdate &, const ParentUpdate &) = default;
};

// One half of a worktree without the other, found by reconciliation.
struct Orphan final
{
    enum class Kind { inGitNotDB, inDBNotGit };

    Kind kind = Kind::inGitNotDB;
    std::optional<QString> path;
    std::optional<QString> branch;

    friend bool operator==(const Orphan &, const Orphan &) = default;
};

inline size_t qHash(Orphan::Kind k, size_t seed = 0) { return ::qHash(static_cast<int>(k), seed); }

} // namespace kelvane
