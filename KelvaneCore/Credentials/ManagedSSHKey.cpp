/*
 * Makes, finds and removes the SSH key pair that the application manages for the user. ssh-keygen
 * writes the pair into a private temporary folder; from there the private half goes to the secret
 * store and the public half to the settings. The two places can't change in one step, so the
 * secret store is always changed first and a key counts as present only when both hold their half.
 */
#include "ManagedSSHKey.h"

#include "Async/AsyncLatch.h"
#include "Base/KelvaneLog.h"
#include "Base/TextRules.h"
#include "Credentials/GitHubCredentialSettings.h"
#include "Domain/CoreIdentifiers.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Util/FileError.h"
#include "Util/FilePaths.h"
#include "Util/TreeRemoval.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>

#include <memory>
#include <sys/stat.h>

namespace kelvane {

ManagedSSHKeyError::ManagedSSHKeyError(Kind kind, QString detail)
    : m_kind(kind)
    , m_detail(std::move(detail))
{
    settleWhat();
}

QString ManagedSSHKeyError::description() const
{
    if (m_kind == Kind::launchFailed)
        return QStringLiteral("ssh-keygen could not be started: ") + m_detail;
    return m_detail.isEmpty() ? QStringLiteral("ssh-keygen failed.") : QStringLiteral("ssh-keygen failed: ") + m_detail;
}

namespace {

// What one ssh-keygen run came to. The status means something only when started is true, and -1
// then stands for a process that ended abnormally.
struct KeygenRun
{
    bool started = false;
    int status = -1;
    QString startError;
    QByteArray output;
};

// ssh-keygen with its output and errors in one channel, awaited on the event loop.
QCoro::Task<KeygenRun> runKeygen(QString program, QStringList args)
{
    // The coroutine's own reference keeps the process alive across the await. The handlers capture
    // a bare pointer, since a shared one held by the process's own connections would keep it from
    // ever being freed.
    auto process = std::make_shared<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Nobody can answer a question here: a read from standard input ends at once instead of
    // leaving the run waiting.
    process->setStandardInputFile(QProcess::nullDevice());
    AsyncLatch<KeygenRun> done;
    // Both handlers are connected before start(), so a failure signalled from within it still sets
    // the latch.
    QObject::connect(process.get(), &QProcess::finished, process.get(),
                     [done, p = process.get()](int code, QProcess::ExitStatus exit) {
                         done.set(KeygenRun{true, exit == QProcess::NormalExit ? code : -1, {}, p->readAll()});
                     });
    // QProcess sends no finished() after FailedToStart, so without this handler the await would
    // never end. Other errors are left out: a crash also brings finished(), which reports it as
    // -1.
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [done, p = process.get()](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart)
                             done.set(KeygenRun{false, -1, p->errorString(), {}});
                     });
    process->start(program, args);
    auto waiting = done.wait();
    KeygenRun run = co_await waiting;
    co_return run;
}

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(FileError::Kind::System, path,
                        QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray data = file.readAll();
    const std::optional<QString> text = decodedUTF8(data);
    if (!text)
        throw FileError(FileError::Kind::CorruptFile, path, QStringLiteral("%1 is not UTF-8 text").arg(path));
    return *text;
}

} // namespace

std::optional<QString> ManagedSSHKey::publicKey() const
{
    return GitHubCredentialSettings::managedPublicKey(m_settings);
}

// Asks the settings first, so the secret store isn't touched when there is no public key. A store
// error or an undecodable item counts as no key.
QCoro::Task<bool> ManagedSSHKey::exists()
{
    if (!publicKey())
        co_return false;
    auto loading = m_store.load(GitHubSecret::managedSSHPrivateKey);
    const GitHubSecretLoad loaded = co_await loading;
    co_return loaded.value && !loaded.value->isEmpty();
}

QCoro::Task<QString> ManagedSSHKey::generate()
{
    const QString folder =
        FilePaths::appendingComponent(QDir::tempPath(), QStringLiteral("kelvane-keygen-") + generateUUIDString());
    QDir().mkpath(QDir::tempPath());
    // mkdir fails if the name is already taken, so the folder is new and has mode 0700 before the
    // private key is written into it.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        throw FileError::fromErrno(QStringLiteral("cannot create"), folder);
    // The folder goes whichever way this ends.
    const auto removal = qScopeGuard([folder] { std::ignore = TreeRemoval::remove(folder); });

    const QString keyPath = FilePaths::appendingComponent(folder, QStringLiteral("id_ed25519"));
    // The passphrase and the comment are given as arguments, so ssh-keygen doesn't ask for them.
    const QStringList args{QStringLiteral("-t"), QStringLiteral("ed25519"),     QStringLiteral("-N"), QString(),
                           QStringLiteral("-C"), QString::fromLatin1(kComment), QStringLiteral("-f"), keyPath};
    auto running = runKeygen(m_sshKeygen, args);
    const KeygenRun run = co_await running;
    if (!run.started)
        throw ManagedSSHKeyError(ManagedSSHKeyError::Kind::launchFailed, run.startError);
    if (run.status != 0) {
        // Output that isn't UTF-8 becomes an empty detail, and the error then reads just
        // "ssh-keygen failed."
        const QString output = TextRules::trimmedWhiteSpaceAndNewlines(decodedUTF8(run.output).value_or(QString()));
        throw ManagedSSHKeyError(ManagedSSHKeyError::Kind::keygenFailed, output);
    }

    // The private key is stored exactly as written, final newline included; the public line is
    // trimmed because it is kept and shown as a single line of text.
    const QString privateKey = readText(keyPath);
    const QString publicKeyLine = TextRules::trimmedWhiteSpaceAndNewlines(readText(keyPath + QStringLiteral(".pub")));
    // The private key is saved before the public one is recorded. If this fails, the exception
    // leaves the settings as they were, so they never name a key whose private half was not
    // stored.
    auto saving = m_store.save(GitHubSecret::managedSSHPrivateKey, privateKey);
    const std::optional<SecretStoreError> saveError = co_await saving;
    if (saveError)
        throw *saveError;
    // A failure to write the settings file leaves the key in force until the application ends.
    if (const Result<> stored = m_settings.setString(QString(SettingsKeys::kGitHubManagedPublicKey), publicKeyLine);
        !stored)
        qCWarning(lcKelvane).noquote() << "managed SSH public key not saved:" << stored.error();
    co_return publicKeyLine;
}

// The secret goes first: if that fails, the public key stays in the settings and the caller gets
// the error with the pair still recorded.
QCoro::Task<std::optional<SecretStoreError>> ManagedSSHKey::remove()
{
    auto removing = m_store.remove(GitHubSecret::managedSSHPrivateKey);
    const std::optional<SecretStoreError> error = co_await removing;
    if (error)
        co_return error;
    // Only logged, because the private key is already gone by now: exists() finds no secret and
    // answers false even if the public line is still there.
    if (const Result<> removed = m_settings.remove(QString(SettingsKeys::kGitHubManagedPublicKey)); !removed)
        qCWarning(lcKelvane).noquote() << "managed SSH public key not removed:" << removed.error();
    co_return std::nullopt;
}

} // namespace kelvane
