#include "GitHubCredentialProvisioner.h"

#include "Base/TextRules.h"
#include "Domain/CoreIdentifiers.h"
#include "Util/AtomicFile.h"
#include "Util/ContainedFile.h"
#include "Util/FilePaths.h"
#include "Util/TreeRemoval.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace kelvane::GitHubCredentialProvisioner {

namespace {

const QString kCredentialsFile = QStringLiteral(".kelvane-git-credentials");
const QString kSSHKeyFile = QStringLiteral(".kelvane-github-id");
const QString kKnownHostsFile = QStringLiteral(".kelvane-known-hosts");
const QString kGhConfigDir = QStringLiteral(".kelvane-gh");
const QString kPassphraseFile = QStringLiteral(".kelvane-ssh-passphrase");
const QString kAskpassFile = QStringLiteral(".kelvane-ssh-askpass");
const QString kSSHConfigFile = QStringLiteral(".kelvane-ssh-config");

QString shellQuoted(const QString &path)
{
    QString inner = path;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

// A path as the value of an ssh "-o" option: ssh splits such values at blanks and reads quotes
// and "%" tokens in them, so the path goes in double quotes with those characters escaped.
QString sshOptionPath(const QString &path)
{
    QString inner = path;
    inner.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    inner.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    inner.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

QString withFinalNewline(const QString &text)
{
    return text.endsWith(QLatin1Char('\n')) ? text : text + QLatin1Char('\n');
}

// A temporary file created with the mode, renamed over the path: a secret is never readable by
// others, not even for a moment, and a link or a second hard link that someone with access to
// the folder left at the path is replaced, never written through.
void writeSecret(const QString &text, const QString &path, mode_t mode = 0600)
{
    std::ignore = AtomicFile::write(path, text.toUtf8(), mode);
}

// A folder of ours at path: anything else there (a planted link, a file) is removed first. One
// swapped in after the look is not written through: the writes below it do not follow links.
void makeOwnFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::lstat(name.constData(), &info) == 0 && (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()))
        std::ignore = TreeRemoval::remove(path);
    ::mkdir(name.constData(), 0700);
}

bool hasText(const std::optional<QString> &value) { return value && !value->isEmpty(); }

// The extra configuration without the lines that would offer ssh another key or an agent: a
// keyword is matched without regard to case, before blanks or "=".
QString withoutIdentities(const QString &text)
{
    static const QStringList dropped{QStringLiteral("identityfile"), QStringLiteral("certificatefile"),
                                     QStringLiteral("identityagent")};
    QStringList kept;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString body = line.trimmed();
        qsizetype end = 0;
        while (end < body.size() && !body.at(end).isSpace() && body.at(end) != QLatin1Char('='))
            ++end;
        if (!dropped.contains(body.left(end).toLower()))
            kept.append(line);
    }
    return kept.join(QLatin1Char('\n'));
}

// Every name provision() may leave in a home.
const QStringList &provisionedNames()
{
    static const QStringList names{kCredentialsFile, kSSHKeyFile,  kKnownHostsFile, kGhConfigDir,
                                   kPassphraseFile,  kAskpassFile, kSSHConfigFile};
    return names;
}

// A home is provisioned again for every run: what an earlier run's credentials left there and
// this run's do not write goes, so a credential the user cleared or kept from the sandbox is not
// still readable inside it.
void removeAllBut(const QString &hostHomeDir, const QSet<QString> &kept)
{
    for (const QString &name : provisionedNames()) {
        if (!kept.contains(name))
            std::ignore = TreeRemoval::remove(FilePaths::appendingComponent(hostHomeDir, name));
    }
}

const QStringList kFolderPrefixes{QStringLiteral("kelvane-githost-"), QStringLiteral("kelvane-gitsign-")};

// Named after the process that made it, so a later launch can tell a stale one.
QString privateFolder(const QString &prefix)
{
    const QString folder = FilePaths::appendingComponent(
        QDir::tempPath(), prefix + QString::number(::getpid()) + QLatin1Char('-') + generateUUIDString());
    const QByteArray name = QFile::encodeName(folder);
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(name.constData(), 0700);
    ::chmod(name.constData(), 0700);
    return folder;
}

std::function<void()> removal(const QString &folder)
{
    return [folder] { std::ignore = TreeRemoval::remove(folder); };
}

// The passphrase file and the script ssh asks for it.
void writeAskpass(const QString &passphrase, const QString &hostDir, const QString &visibleDir, Environment &env)
{
    writeSecret(withFinalNewline(passphrase), FilePaths::appendingComponent(hostDir, kPassphraseFile));
    const QString script = QStringLiteral("#!/bin/sh\nexec cat ")
                           + shellQuoted(FilePaths::appendingComponent(visibleDir, kPassphraseFile)) + QLatin1Char('\n');
    writeSecret(script, FilePaths::appendingComponent(hostDir, kAskpassFile), 0700);
    env.insert(QStringLiteral("SSH_ASKPASS"), FilePaths::appendingComponent(visibleDir, kAskpassFile));
    env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
}

} // namespace

Environment provision(const GitHubCredentialConfig &config, const QString &hostHomeDir, const QString &containerHomeDir)
{
    Environment env;
    if (!config.isActive()) {
        removeAllBut(hostHomeDir, {});
        return env;
    }
    const auto hostPath = [&](const QString &name) { return FilePaths::appendingComponent(hostHomeDir, name); };
    const auto seenPath = [&](const QString &name) { return FilePaths::appendingComponent(containerHomeDir, name); };
    const QString host = config.host.isEmpty() ? QString(SettingsRegistry::kGitHubHostDefault) : config.host;
    QList<std::pair<QString, QString>> pairs;
    QSet<QString> written;

    if (config.mode == GitHubAuthMode::token) {
        // The store reads the line as a URL: a token with ":", "@" or "/" must be escaped.
        const QString password = QString::fromLatin1(QUrl::toPercentEncoding(*config.token));
        writeSecret(QStringLiteral("https://x-access-token:") + password + QLatin1Char('@') + host + QLatin1Char('\n'),
                    hostPath(kCredentialsFile));
        written << kCredentialsFile;
        // An empty helper first clears the user's own helpers, so none of them answers before
        // ours; git runs the helper through the shell, so the path is quoted.
        pairs.append({QStringLiteral("credential.helper"), QString()});
        pairs.append({QStringLiteral("credential.helper"),
                      QStringLiteral("store --file=") + shellQuoted(seenPath(kCredentialsFile))});
        env.insert(QStringLiteral("GITHUB_TOKEN"), *config.token);
        env.insert(QStringLiteral("GH_TOKEN"), *config.token);
    } else {
        writeSecret(withFinalNewline(*config.sshPrivateKey), hostPath(kSSHKeyFile));
        // The host's key is checked against keys we ship (or the user configured), never
        // accepted on first sight.
        QString knownHosts = QString::fromLatin1(kPublicHostKeys);
        if (config.knownHosts && !TextRules::trimmedWhiteSpaceAndNewlines(*config.knownHosts).isEmpty())
            knownHosts += TextRules::trimmedWhiteSpaceAndNewlines(*config.knownHosts) + QLatin1Char('\n');
        writeSecret(knownHosts, hostPath(kKnownHostsFile));
        written << kSSHKeyFile << kKnownHostsFile;
        QString command = QStringLiteral("ssh -i ") + shellQuoted(seenPath(kSSHKeyFile))
                          + QStringLiteral(" -o IdentitiesOnly=yes -o IdentityAgent=none")
                          + QStringLiteral(" -o StrictHostKeyChecking=yes -o ")
                          + shellQuoted(QStringLiteral("UserKnownHostsFile=") + sshOptionPath(seenPath(kKnownHostsFile)));
        const QString extra = config.sshConfig
                                  ? TextRules::trimmedWhiteSpaceAndNewlines(withoutIdentities(*config.sshConfig))
                                  : QString();
        if (!extra.isEmpty()) {
            writeSecret(extra + QLatin1Char('\n'), hostPath(kSSHConfigFile));
            written << kSSHConfigFile;
            command += QStringLiteral(" -F ") + shellQuoted(seenPath(kSSHConfigFile));
        } else {
            command += QStringLiteral(" -F /dev/null");
        }
        env.insert(QStringLiteral("GIT_SSH_COMMAND"), command);
        if (hasText(config.sshPassphrase)) {
            writeAskpass(*config.sshPassphrase, hostHomeDir, containerHomeDir, env);
            written << kPassphraseFile << kAskpassFile;
        }
        if (config.signCommits) {
            pairs.append({QStringLiteral("gpg.format"), QStringLiteral("ssh")});
            pairs.append({QStringLiteral("gpg.ssh.program"), QString::fromLatin1(kSSHKeygen)});
            pairs.append({QStringLiteral("user.signingkey"), seenPath(kSSHKeyFile)});
            pairs.append({QStringLiteral("commit.gpgsign"), QStringLiteral("true")});
            pairs.append({QStringLiteral("tag.gpgsign"), QStringLiteral("true")});
        }
        if (config.gitForceSSH)
            pairs.append({QStringLiteral("url.git@") + host + QStringLiteral(":.insteadOf"), QStringLiteral("https://") + host + QLatin1Char('/')});
        if (config.ghForceSSH) {
            makeOwnFolder(hostPath(kGhConfigDir));
            // Below the home's top: a link the guest put there since is not followed.
            std::ignore = ContainedFile::write(
                hostHomeDir, FilePaths::appendingComponent(hostPath(kGhConfigDir), QStringLiteral("config.yml")),
                "git_protocol: ssh\n", 0600);
            env.insert(QStringLiteral("GH_CONFIG_DIR"), seenPath(kGhConfigDir));
            written << kGhConfigDir;
        }
        if (hasText(config.token)) {
            env.insert(QStringLiteral("GH_TOKEN"), *config.token);
            env.insert(QStringLiteral("GITHUB_TOKEN"), *config.token);
        }
    }
    removeAllBut(hostHomeDir, written);
    if (!pairs.isEmpty()) {
        env.insert(QStringLiteral("GIT_CONFIG_COUNT"), QString::number(pairs.size()));
        for (qsizetype i = 0; i < pairs.size(); ++i) {
            env.insert(QStringLiteral("GIT_CONFIG_KEY_") + QString::number(i), pairs[i].first);
            env.insert(QStringLiteral("GIT_CONFIG_VALUE_") + QString::number(i), pairs[i].second);
        }
    }
    return env;
}

int removeStaleFolders(const QString &temporaryFolder)
{
    int removed = 0;
    const QDir temp(temporaryFolder);
    for (const QString &prefix : kFolderPrefixes) {
        for (const QString &name : temp.entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QString path = temp.filePath(name);
            struct stat info;
            if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
                || info.st_uid != ::geteuid())
                continue;
            // A folder without a process id is from before they carried one: no clone of this
            // run made it.
            bool numbered = false;
            const qint64 pid = name.mid(prefix.size()).section(QLatin1Char('-'), 0, 0).toLongLong(&numbered);
            const bool running = numbered && pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
            if (running)
                continue;
            if (TreeRemoval::remove(path))
                ++removed;
        }
    }
    return removed;
}

HostCredentials provisionHost(const GitHubCredentialConfig &config)
{
    if (!config.isActive())
        return {{}, [] {}};
    const QString folder = privateFolder(QStringLiteral("kelvane-githost-"));
    return {provision(config, folder, folder), removal(folder)};
}

CommitSigning commitSigning(const GitHubCredentialConfig &config)
{
    const bool sshMode = config.mode == GitHubAuthMode::ssh || config.mode == GitHubAuthMode::managed;
    if (!config.signCommits || !sshMode || !hasText(config.sshPrivateKey))
        return {{}, {}, [] {}};
    const QString folder = privateFolder(QStringLiteral("kelvane-gitsign-"));
    const QString keyFile = FilePaths::appendingComponent(folder, kSSHKeyFile);
    writeSecret(withFinalNewline(*config.sshPrivateKey), keyFile);
    Environment env;
    if (hasText(config.sshPassphrase))
        writeAskpass(*config.sshPassphrase, folder, folder, env);
    const QStringList flags{QStringLiteral("-c"), QStringLiteral("gpg.format=ssh"),
                            QStringLiteral("-c"), QStringLiteral("gpg.ssh.program=") + QString::fromLatin1(kSSHKeygen),
                            QStringLiteral("-c"), QStringLiteral("user.signingkey=") + keyFile,
                            QStringLiteral("-c"), QStringLiteral("commit.gpgsign=true"),
                            QStringLiteral("-c"), QStringLiteral("tag.gpgsign=true")};
    return {flags, env, removal(folder)};
}

} // namespace kelvane::GitHubCredentialProvisioner
