#pragma once

#include "Credentials/GitHubCredentialConfig.h"
#include "Process/ProcessHandle.h"

#include <QtCore/QStringList>

#include <functional>

namespace kelvane {

// Turns GitHub credentials into files and environment with which git, ssh and gh authenticate
// without prompting, and into the git options that sign commits with the user's SSH key. None
// of these fail: a file or folder that cannot be written is passed over, and the tool that
// later misses it reports its own error.
namespace GitHubCredentialProvisioner {

inline constexpr const char *kSSHKeygen = "/usr/bin/ssh-keygen";
// The public host's published SSH host keys, the known-hosts lines every SSH run starts with.
inline constexpr const char *kPublicHostKeys =
    "github.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"
    "github.com ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEmKSENjQEezOmxkZMy7opKgwFB9nkt5YRrYM"
    "jNuG5N87uRgg6CLrbo5wAdT/y6v0mKV0U2w0WZ2YB/++Tpockg=\n"
    "github.com ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQCj7ndNxQowgcQnjshcLrqPEiiphnt+VTTvDP6mHBL9j1aNUkY4Ue1gvwnGLVlOhGeYrnZa"
    "MgRK6+PKCUXaDbC7qtbW8gIkhL7aGCsOr/C56SJMy/BCZfxd1nWzAOxSDPgVsmerOBYfNqltV9/hWCqBywINIR+5dIg6JTJ72pcEpEjcYgXkE2YEFXV1JH"
    "nsKgbLWNlhScqb2UmyRkQyytRLtL+38TGxkxCflmO+5Z8CSSNY7GidjMIZ7Q4zMjA2n1nGrlTDkzwDCsw+wqFPGQA179cnfGWOWRVruj16z6XyvxvjJwbz"
    "0wQZ75XK5tKSb7FNyeIEs4TT4jk+S4dhPeAUC5y+bDYirYgM4GC7uEnztnZyaVWQ7B381AK4Qdrwt51ZqExKbQpTUNn+EjqoTwvqNj4kqx5QUCI0ThS/Yk"
    "OxJCXmPUWZbhjpCg56i+2aB6CmK2JGhn57K5mj0MNdBXA4/WnwH6XoPWJzK5Nyu2zB3nAZp+S5hpQs+p1vN1/wsjk=\n";

// An environment for one process and the removal of the files it points at. The clean-up may
// be called from any thread; calling it more than once does no harm.
struct HostCredentials
{
    Environment env;
    std::function<void()> cleanup;
};

// Options to put before one git subcommand (merge, rebase, commit), with their environment.
struct CommitSigning
{
    QStringList flags;
    Environment env;
    std::function<void()> cleanup;
};

// Writes the mode's credential files into hostHomeDir (which must exist) and returns the
// variables that point at them, with paths as the process will see them under containerHomeDir.
// Files are written as fresh 0600 files renamed into place, so a link planted in an
// agent-writable home is replaced, not followed. What an earlier call left in hostHomeDir and
// this one does not write is removed (all of it for inactive credentials).
[[nodiscard]] Environment provision(const GitHubCredentialConfig &config, const QString &hostHomeDir,
                                    const QString &containerHomeDir);
// provision() into a fresh private folder "kelvane-githost-<pid>-<UUID>" of the temporary folder.
[[nodiscard]] HostCredentials provisionHost(const GitHubCredentialConfig &config);
// With signing on, an SSH mode and a key: the key in a fresh private folder
// "kelvane-gitsign-<pid>-<UUID>" and the ten "-c" options that make git sign with it.
[[nodiscard]] CommitSigning commitSigning(const GitHubCredentialConfig &config);
// At launch: removes the credential folders of ours that a process which has ended left in
// the temporary folder (it died or was killed mid-clone); those of a running one stay. The
// number removed.
int removeStaleFolders(const QString &temporaryFolder);

} // namespace GitHubCredentialProvisioner
} // namespace kelvane
