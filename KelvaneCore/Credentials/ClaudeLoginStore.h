#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The Claude Code tool's own login on Linux: the file ~/.claude/.credentials.json, a JSON
// object that holds claudeAiOauth.accessToken. The tool writes it; we read it, and hand a
// sandboxed agent the part of it a run needs.
//
// Nothing a sandbox writes is ever taken back into it: every value in the sandbox's copy is the
// agent's to choose, and no check here could tell a refresh of this login from another account's
// live token. So the agent gets no refresh token either: it cannot renew the login, nor rotate
// the one here out of use, nor keep access past the expiry it was handed.
namespace ClaudeLoginStore {

[[nodiscard]] QString credentialsPath();
// The file's bytes; nothing when it is missing, is not a regular file, or cannot be read.
[[nodiscard]] std::optional<QByteArray> readData();

// What a sandboxed agent is handed of the login data here: a document of claudeAiOauth alone,
// without its refreshToken; every other member (the tool's logins to MCP servers) stays here,
// so in the sandbox those servers ask to be logged in to again. Nothing when the data holds no
// login (not a JSON object, no claudeAiOauth object, no access token) or cannot be written again.
[[nodiscard]] std::optional<QByteArray> guestLogin(const QByteArray &data);

// What a user is told as a sandboxed run starts with the login data here at nowSeconds (seconds
// since the epoch, to the millisecond): nothing while the login lasts over an hour more, or when
// it has no expiry that can be read; else that it has expired or in how many whole minutes it
// will, and how to renew it.
[[nodiscard]] std::optional<QString> handedLoginNote(const QByteArray &data, double nowSeconds);

// claudeAiOauth.expiresAt, a finite number or a string holding one; nothing otherwise.
[[nodiscard]] std::optional<double> expiresAt(const QString &text);
// The same in seconds: the tool writes milliseconds, a value below 1e11 is taken as seconds.
[[nodiscard]] std::optional<double> expiresAtSeconds(const QString &text);

} // namespace ClaudeLoginStore
} // namespace kelvane
