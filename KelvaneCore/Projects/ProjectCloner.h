#pragma once

#include "Git/GitRunner.h"
#include "Records/Project.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace kelvane {

class GitHubHostCredentials;

// Clones repositories for new projects, and knows the managed Control folder they may go to.
// Holds no mutable state: a copy may run on any thread.
class ProjectCloner final
{
public:
    // Without credentials a clone runs with the application's own environment only.
    explicit ProjectCloner(GitRunner git, std::shared_ptr<GitHubHostCredentials> credentials = nullptr);

    // The managed Control folder, ~/.kelvane/control; computed on every call.
    [[nodiscard]] static QString controlBase();
    // Whether path is the Control folder or lies inside it, after symbolic links of both are
    // resolved; an exact, case-sensitive comparison. Consults the file system on every call.
    [[nodiscard]] static bool isControlled(const QString &path);

    // The folder a clone of the URL goes to: the last segment of the URL (after "/" or ":",
    // trailing "/" ignored) without one ".git" of exactly that case, as a slug without a
    // trailing "-bare"; never empty.
    [[nodiscard]] static QString repoFolderName(const QString &gitURL);
    // parent/folder, else parent/folder-2, -3, … : the first at which nothing exists now.
    [[nodiscard]] static QString uniqueDestination(const QString &parent, const QString &folder);
    // The name of a project copied into Control: the original's name marked as the Control
    // copy, numbered when a project has that name already, so two entries never read the same.
    [[nodiscard]] static QString controlCopyName(const QString &name, const QStringList &taken);
    // The same, but the folder is made there (empty, exclusively) before it is returned, so two
    // clones never pick one folder and a failed one removes only its own. Throws FileError.
    [[nodiscard]] static QString reserveUniqueDestination(const QString &parent, const QString &folder);
    // Makes the empty folder; refuses anything already there. Throws FileError.
    static void reserveDestination(const QString &path);
    // The text with the user and password of every "scheme://user:password@" URL in it
    // replaced by "***", for banners and logs: a URL may carry a token.
    [[nodiscard]] static QString redactingCredentials(const QString &text);
    // Why a clone of the URL failed, in plain words, from git's standard error: the host not
    // found, not reached, the login refused, no repository there; a general sentence for the
    // rest. Without the URL's login; git's own words are for the details.
    [[nodiscard]] static QString failureText(const QString &url, const QString &stderrText);

    // Creates the destination's parent folder and clones the URL into the destination with the
    // GitHub credentials in force. Their files exist only while git runs: they are removed on
    // every outcome. Throws FileError when the parent cannot be made, GitError when git cannot
    // start or fails (its text with credentials redacted). Leaves a failed checkout to the caller.
    // A transfer slower than the low-speed limit for lowSpeedSeconds fails, so a silent server
    // never holds a clone for ever; a cancel ends git's process group and fails the clone too.
    [[nodiscard]] QCoro::Task<void> clone(QString url, QString destination,
                                          CancellationToken cancelled = CancellationToken()) const;
    static constexpr int kLowSpeedBytesPerSecond = 1000;
    void setLowSpeedSeconds(int seconds) { m_lowSpeedSeconds = seconds; }
    // The branch HEAD names in the folder; "main" when detached, empty, or git fails.
    [[nodiscard]] QCoro::Task<GitRef> detectDefaultBranch(QString path) const;
    // Points the clone's origin where the local source's origin points, or removes it when the
    // source has none, so a clone never fetches from the folder it was copied from. Never fails.
    [[nodiscard]] QCoro::Task<void> adoptUpstreamRemote(QString source, QString clone) const;

    // isControlled remembered per path until cleared. A root only enters or leaves the folder
    // when its project changes (a conversion gives it a new root), so a view keeps one, clears it
    // when the projects change, and does not resolve links at every streamed event.
    class ControlledCache final
    {
    public:
        [[nodiscard]] bool isControlled(const QString &path);
        void clear() { m_known.clear(); }

    private:
        QHash<QString, bool> m_known;
    };

private:
    GitRunner m_git;
    std::shared_ptr<GitHubHostCredentials> m_credentials;
    int m_lowSpeedSeconds = 60;
};

} // namespace kelvane
