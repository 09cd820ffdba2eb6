/*
 * Turns an exit status, the stderr tail and, for a sandbox, the container's state into the text a
 * user reads. abnormalExitMessage works from the status and the tail: a kill is settled first, and
 * other exits get a missing-tool cause in front when one is recognised. containerKillMessage
 * instead picks one explanation from a container diagnosis and backs it with memory figures. Both
 * share the kill wording and the stderr suffix. No function keeps state, so they can be called in
 * any order.
 */
#include "BackendDiagnostics.h"

#include <algorithm>
#include <cmath>

namespace kelvane::BackendDiagnostics {

namespace {

// Binary units under the label GB: 4294967296 bytes show as 4.0.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kNearlyFullPercent = 85.0;

// Starts with a space because it is appended straight to the tool name. The text says 137 even
// when the status was -9.
const QString kKilled = QStringLiteral(" was killed (SIGKILL, status 137)");

QString productName(const QString &tool)
{
    if (tool == QLatin1String("claude"))
        return QStringLiteral("Claude Code");
    if (tool == QLatin1String("codex"))
        return QStringLiteral("Codex");
    if (tool == QLatin1String("grok"))
        return QStringLiteral("Grok");
    // An unlisted name stands for itself, so notInstalled then shows it twice, once plain and once
    // in backticks.
    return tool;
}

QString notInstalled(const QString &tool)
{
    return QStringLiteral("%1 (`%2`) is not installed or not on PATH: install it with npm, or set its path in "
                          "Settings \u2192 Agents")
        .arg(productName(tool), tool);
}

QString notInImage(const QString &tool)
{
    return QStringLiteral("The sandbox image has no `%1`: use an image that has it, or install it in the image")
        .arg(tool);
}

// What a shell, env or the container runtime prints for a command it cannot find.
bool saysNotFound(const QString &text, const QString &tool)
{
    // Without the name in the text, a complaint about some other missing file would pass for a
    // missing agent.
    if (!text.contains(tool))
        return false;
    return text.contains(QLatin1String("No such file or directory")) || text.contains(QLatin1String("not found"))
           || text.contains(QLatin1String("executable file not found"));
}

} // namespace

// Two routes lead to a cause. The runtime's own message counts with any exit status but needs the
// tool's name in quotes; otherwise the status must be 127, and the looser match of saysNotFound is
// enough.
std::optional<QString> missingToolCause(const QString &tool, qint32 exitCode, const QString &stderrTail,
                                        bool containerized)
{
    // The runtime's exec of a missing program fails before the tool runs at all.
    // Its log line may quote the name with escaped quotes.
    if (containerized && stderrTail.contains(QLatin1String("executable file not found"))
        && (stderrTail.contains(QLatin1Char('"') + tool + QLatin1Char('"'))
            || stderrTail.contains(QStringLiteral("\\\"") + tool + QStringLiteral("\\\""))))
        return notInImage(tool);
    // 127 is what a shell returns for a command it cannot find, but a tool may exit with it too,
    // so the text has to agree.
    if (exitCode != 127 || !saysNotFound(stderrTail, tool))
        return std::nullopt;
    return containerized ? notInImage(tool) : notInstalled(tool);
}

std::optional<QString> missingToolCause(const QString &tool, const QString &spawnFailure)
{
    if (!spawnFailure.endsWith(QLatin1String(": No such file or directory")))
        return std::nullopt;
    const QString program = spawnFailure.chopped(int(qstrlen(": No such file or directory")));
    // "/usr/bin/codex: No such file or directory" leaves "/usr/bin/codex", which matches codex
    // through the slash; "/usr/bin/mycodex" does not match.
    if (program != tool && !program.endsWith(QLatin1Char('/') + tool))
        return std::nullopt;
    return notInstalled(tool);
}

bool isSIGKILL(qint32 exitCode)
{
    return exitCode == 137 || exitCode == -9;
}

QString stderrSuffix(const QString &stderrTail, const QString &joiner, const QString &emptyEnd)
{
    const QString trimmed = stderrTail.trimmed();
    return trimmed.isEmpty() ? emptyEnd : joiner + trimmed;
}

QString memNote(const std::optional<ContainerResourceSample> &sample, const QString &prefix, const QString &suffix)
{
    // The zero check also guards the division below.
    if (!sample || sample->memoryTotalBytes == 0)
        return QString();
    const double used = double(sample->memoryUsedBytes);
    const double total = double(sample->memoryTotalBytes);
    // Only the percentage is capped: 4.4 of 4.0 reads "4.4/4.0 GB, 100%".
    const double percent = std::round(std::min(100.0, used / total * 100.0)); // halves away from zero
    return prefix + QString::asprintf("%.1f/%.1f GB, ", used / kGiB, total / kGiB) + QString::number(qint64(percent))
           + QLatin1Char('%') + suffix;
}

QString abnormalExitMessage(const QString &tool, qint32 exitCode, const QString &stderrTail, bool containerized)
{
    // The colon belongs to the suffix, so an empty tail leaves none dangling.
    const QString tail = stderrSuffix(stderrTail, QStringLiteral(": "), QString());
    if (isSIGKILL(exitCode)) {
        const QString cause = containerized ? QStringLiteral(" — the sandbox may have run out of memory or been stopped")
                                            : QStringLiteral(" — possibly out of memory");
        return tool + kKilled + cause + (tail.isEmpty() ? QStringLiteral(".") : tail);
    }
    const QString exited = tool + QStringLiteral(" exited with status ") + QString::number(exitCode) + tail;
    // For claude on this machine with status 127 and the tail "env: claude: No such file or
    // directory", the not-installed sentence comes first, then on a new line "claude exited with
    // status 127: env: claude: No such file or directory".
    if (const std::optional<QString> cause = missingToolCause(tool, exitCode, stderrTail, containerized))
        return *cause + QStringLiteral(".\n") + exited;
    return exited;
}

// The order of the cases matters. A container that is down explains the kill whatever its memory
// figures say, and a counted OOM kill goes before the sample, which can read low once the kill has
// freed memory.
QString containerKillMessage(const QString &tool, const ContainerKillDiagnosis &diagnosis, const QString &stderrTail)
{
    QString explanation;
    const auto &sample = diagnosis.sample;
    if (!diagnosis.containerRunning && diagnosis.stopReason) {
        explanation = QStringLiteral(" — ") + *diagnosis.stopReason;
    } else if (!diagnosis.containerRunning) {
        explanation = QStringLiteral(" — the sandbox container is no longer running. It was stopped, restarted, "
                                     "or crashed, which takes down every session inside it at once. This usually isn't "
                                     "an out-of-memory problem — check the container runtime, not the memory limit.");
    } else if (diagnosis.oomKills && *diagnosis.oomKills >= 1) {
        // A count of 1 reads "a process", 3 reads "3 processes"; an absent or zero count falls
        // through to the memory sample.
        const QString processes = *diagnosis.oomKills == 1 ? QStringLiteral("a process")
                                                           : QString::number(*diagnosis.oomKills) + QStringLiteral(" processes");
        explanation = QStringLiteral(" — the sandbox container's kernel has OOM-killed ") + processes
                      + QStringLiteral(", so it did hit its memory limit")
                      + memNote(sample, QStringLiteral(" (memory reads "), QStringLiteral(" now — the kill already freed it)"))
                      + QStringLiteral(". Raise the container's memory in Settings → Sandbox, or run fewer sessions at once.");
    } else if (sample && sample->memoryTotalBytes != 0
               && double(sample->memoryUsedBytes) / double(sample->memoryTotalBytes) * 100.0 >= kNearlyFullPercent) {
        explanation = QStringLiteral(" — the sandbox container's memory is nearly full")
                      + memNote(sample, QStringLiteral(" ("), QStringLiteral(")"))
                      + QStringLiteral(", most likely out of memory. Raise the container's memory in Settings → "
                                       "Sandbox, or run fewer sessions at once.");
    } else {
        // Also reached without a usable sample, when the memory note is simply left out. The 85
        // percent test uses the unrounded figure, so 84.6 lands here although the note shows 85%.
        explanation = QStringLiteral(" — but the sandbox container is still running and healthy")
                      + memNote(sample, QStringLiteral(" (memory only "), QStringLiteral(")"))
                      + QStringLiteral(", so this is NOT an out-of-memory kill. Something inside the sandbox killed the "
                                       "process — e.g. a competing agent, or the OOM killer acting on a brief spike that "
                                       "has since cleared.");
    }
    // An empty tail adds nothing, not even a full stop, since the fixed explanations bring their
    // own.
    return tool + kKilled + explanation + stderrSuffix(stderrTail, QStringLiteral(" — "), QString());
}

} // namespace kelvane::BackendDiagnostics
