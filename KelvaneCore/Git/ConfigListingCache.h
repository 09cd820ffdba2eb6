#pragma once

#include "Git/GitLocation.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// One entry of "git config --list --show-scope --show-origin -z", as git's bytes: a subsection
// name may hold any byte but a newline and NUL, and a value any but NUL.
struct ConfigListingEntry final
{
    QByteArray scope;  // "system", "global", "local", "worktree" or "command"
    QByteArray origin; // "file:<path>" (relative ones from where git ran), "command line:", ...
    QByteArray key;    // section and variable in lower case, the subsection as written
    QByteArray value;

    // The repository's config or config.worktree, or a file they include.
    [[nodiscard]] bool fromRepository() const;
    friend bool operator==(const ConfigListingEntry &, const ConfigListingEntry &) = default;
};

// The configuration listings of earlier git calls, so that a call need not start a git process
// only to learn what the repository configures. A listing is kept with the identity (device,
// inode, size, mode, modification and change times) of every file it may have come from: the
// system and global files, the repository's config and config.worktree, every file they
// include (also one missing or not included now), the checkout's HEAD (includes that depend on
// the branch) and, where git finds the repository from the folder, its .git and commondir. It is
// reused only while all of them are as they were and the environment is the same. A listing is
// not kept when one of its files may have changed in the moment it was read, when an include
// cannot be named (or its name is not UTF-8), or when git did not read the repository the
// folder names. Thread-safe.
class ConfigListingCache final
{
public:
    // A file changed this long before the listing began may still carry the same times.
    static constexpr qint64 kRacyNs = 50'000'000;
    static constexpr qsizetype kMostListings = 512;

    [[nodiscard]] static ConfigListingCache &shared();
    [[nodiscard]] static QList<ConfigListingEntry> parse(const QByteArray &listing);
    [[nodiscard]] static qint64 wallClockNs();

    // What git is asked, where: the key of a listing.
    [[nodiscard]] static QString keyOf(const QString &executable, const std::optional<GitLocation> &at,
                                       const QString &cwd);

    [[nodiscard]] std::optional<QList<ConfigListingEntry>> find(const QString &key,
                                                                const QMap<QString, QString> &environment);
    // systemFile: where this git keeps its system file, when the environment does not say.
    void store(const QString &key, const QMap<QString, QString> &environment, const std::optional<GitLocation> &at,
               const QString &cwd, const QList<ConfigListingEntry> &entries, qint64 readStartNs,
               const std::optional<QString> &systemFile);

    // Where an executable (on a PATH) keeps its system file, once asked.
    [[nodiscard]] std::optional<std::optional<QString>> systemFile(const QString &executable, const QString &path) const;
    void setSystemFile(const QString &executable, const QString &path, std::optional<QString> file);

    struct Stamp
    {
        QByteArray path;
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        quint32 mode = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        friend bool operator==(const Stamp &, const Stamp &) = default;
    };
    [[nodiscard]] static Stamp stampOf(const QByteArray &path);

private:
    struct Listing
    {
        QMap<QString, QString> environment;
        QList<Stamp> stamps;
        QList<ConfigListingEntry> entries;
    };

    mutable QMutex m_mutex;
    QHash<QString, Listing> m_listings;
    QHash<QString, std::optional<QString>> m_systemFiles;
};

} // namespace kelvane
