#pragma once

#include "Git/GitRunner.h"
#include "Records/Project.h"
#include "TestEnvironment.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane::test {

// Git repositories for tests, below a temporary HOME with its own ~/.gitconfig and no system
// configuration:
//   origin.git   a bare repository, the clone's "origin"
//   repo         a clone on "main" with one commit holding README ("hello\n"), pushed
class GitFixture final
{
public:
    // identity: whether ~/.gitconfig names a user (a folder that is no repository then gets the
    // product's identity for its first commit).
    explicit GitFixture(bool identity = true);

    [[nodiscard]] TestEnvironment &env() { return m_env; }
    [[nodiscard]] QString path(const QString &relative) const { return m_env.path(relative); }
    [[nodiscard]] QString repo() const { return path(QStringLiteral("repo")); }
    [[nodiscard]] QString origin() const { return path(QStringLiteral("origin.git")); }

    // Makes origin.git and repo as described above.
    void makeRepository();
    // A bare repository at name with one commit on branch, pushed from a scratch clone; returns
    // its path.
    QString makeBareWithBranch(const QString &name, const QString &branch, const QString &file, const QByteArray &content);

    // The helpers below given an empty folder throw std::invalid_argument and run nothing.

    // Runs git and returns its trimmed standard output; fails the test (throws) on a non-zero
    // status.
    QString git(const QStringList &args, const QString &directory) const;
    [[nodiscard]] GitCommandResult gitResult(const QStringList &args, const QString &directory) const;
    // Writes a file (folders made as needed) and returns its path.
    QString write(const QString &directory, const QString &relative, const QByteArray &content) const;
    [[nodiscard]] static QByteArray read(const QString &file);
    // Stages everything and commits it.
    QString commitAll(const QString &directory, const QString &message) const;
    // Runs a shell script in directory and returns its standard output as bytes; fails the test
    // (throws) on a non-zero status. For names that are not UTF-8, which an argument cannot
    // carry: the script spells them with printf's escapes ("$(printf 'caf\\351')").
    QByteArray sh(const QString &script, const QString &directory) const;
    // Makes a repository "library" with one file, lib.txt, and commits it in repo() as the
    // submodule at path.
    void addSubmodule(const QString &path);

    [[nodiscard]] Project project(const QString &root, std::optional<QString> worktreeBase = std::nullopt,
                                  GitRef defaultBranch = "main") const;

private:
    void makeRepositoryAt(const QString &originPath, const QString &repoPath) const;

    bool m_identity;
    TestEnvironment m_env;
    GitRunner m_git{QStringLiteral("git")};
};

} // namespace kelvane::test
