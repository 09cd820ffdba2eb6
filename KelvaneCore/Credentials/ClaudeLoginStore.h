#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

// The Claude Code tool's own login on Linux: the file ~/.claude/.credentials.json, a JSON
// object that holds claudeAiOauth.accessToken. The tool writes it; we read it, and carry a
// login that the tool refreshed inside a sandbox back into it.
namespace ClaudeLoginStore {

[[nodiscard]] QString credentialsPath();
// The file's bytes; nothing when it is missing, is not a regular file, or cannot be read.
[[nodiscard]] std::optional<QByteArray> readData();

// A refresh the sandbox's agent made of this machine's login is taken in: the login here gets
// the sandbox's access token and expiry, everything else of it stays as it is. The sandbox's
// file is hostile input, so only a refresh of the very login handed in counts: a valid login
// whose refresh token is the one here, whose access token is new, and whose expiry is later
// than the one here but at most kLongestLoginAhead from now. Anything else (another account's
// tokens, a rotated refresh token this machine cannot tie to its own, a far expiry) is ignored
// with a warning. The login here is copied to credentialsPath() + ".previous" before it is
// rewritten. Never creates the login here, never fails. Write-backs of the whole process take
// turns, and the rewrite happens under an advisory lock of the login file (flock), as a
// whole-file replacement with mode 0600. Blocks on that lock and on the disk.
void writeBackIfNewer(const QString &containerFile);
// The same on the thread pool, so the event loop never waits for a lock.
[[nodiscard]] QCoro::Task<void> writeBackIfNewerInBackground(QString containerFile);

// How far ahead of now a refreshed access token may say it expires (the tool's tokens last
// hours): a later expiry would keep a planted token in use on this machine for longer.
inline constexpr qint64 kLongestLoginAheadSeconds = 24 * 3600;

// What a write-back of candidate (the sandbox's text) over current (this machine's, absent when
// there is none) does at nowSeconds (seconds since the epoch).
struct WriteBack
{
    enum class Verdict {
        take,      // a refresh of the login here
        routine,   // nothing to take: not newer, the same, no login here, no valid login there
        refused,   // a login that is not a refresh of this machine's: `reason` says why
    };
    Verdict verdict = Verdict::routine;
    QString reason;
    QByteArray merged; // with take: the login here with the sandbox's access token and expiry
};
[[nodiscard]] WriteBack decideWriteBack(const QString &candidate, const std::optional<QString> &current,
                                        double nowSeconds);
// decideWriteBack(...).verdict == take, now.
[[nodiscard]] bool shouldWriteBack(const QString &candidate, const std::optional<QString> &current);
[[nodiscard]] bool shouldWriteBack(const QString &candidate, const std::optional<QString> &current, double nowSeconds);
// A claudeAiOauth object whose accessToken and refreshToken are non-empty strings.
[[nodiscard]] bool isValidLogin(const QString &text);
// claudeAiOauth.expiresAt, a number or a string holding one; only ever compared.
[[nodiscard]] std::optional<double> expiresAt(const QString &text);
// The same in seconds: the tool writes milliseconds, a value below 1e11 is taken as seconds.
[[nodiscard]] std::optional<double> expiresAtSeconds(const QString &text);

} // namespace ClaudeLoginStore
} // namespace kelvane
