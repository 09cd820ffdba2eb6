#pragma once

#include "Sandbox/ContainerManager.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The user-facing explanation of an agent process's abnormal exit or kill, with the sandbox
// memory diagnosis and the standard-error tail. Pure functions; none can fail.
namespace BackendDiagnostics {

// 137 (128 + SIGKILL, as the process layer reports it) or -9.
[[nodiscard]] bool isSIGKILL(qint32 exitCode);

// joiner + the tail trimmed at both ends, or emptyEnd when nothing is left.
[[nodiscard]] QString stderrSuffix(const QString &stderrTail, const QString &joiner, const QString &emptyEnd);

// prefix + "3.4/4.0 GB, 85%" + suffix; empty without a sample or with a zero total.
[[nodiscard]] QString memNote(const std::optional<ContainerResourceSample> &sample, const QString &prefix,
                              const QString &suffix);

// The plain cause, with what to do, of an agent tool that could not run because it is not
// there: on this machine ("Claude Code (`claude`) is not installed or not on PATH: ...") or in
// the sandbox image ("The sandbox image has no `claude`: ..."). Nothing when the exit status and
// standard error say something else. tool is the command's name: claude, codex or grok.
[[nodiscard]] std::optional<QString> missingToolCause(const QString &tool, qint32 exitCode, const QString &stderrTail,
                                                      bool containerized);
// The same for a launch that failed (spawnFailed's text: "claude: No such file or directory").
[[nodiscard]] std::optional<QString> missingToolCause(const QString &tool, const QString &spawnFailure);

// The plain cause first when it is known, then the tool's own words; the exit status otherwise.
[[nodiscard]] QString abnormalExitMessage(const QString &tool, qint32 exitCode, const QString &stderrTail,
                                          bool containerized);

[[nodiscard]] QString containerKillMessage(const QString &tool, const ContainerKillDiagnosis &diagnosis,
                                           const QString &stderrTail);

} // namespace BackendDiagnostics
} // namespace kelvane
