/*
 * Turns the snapshot's records into the panel's texts, palette roles and percentages. The
 * functions keep no state between calls, so equal input gives equal output. Percentages share one
 * path: roundedPercent() decides whether a value can be shown, percentText() writes it, and the
 * memory, download and tooltip texts build on that. Missing data comes back as a dash, an empty
 * optional or a left-out part, so a caller has to handle an empty optional as a normal answer.
 */
#include "Control/ControlPanelRules.h"

#include <QtCore/QRegularExpression>

#include <algorithm>

#include <cmath>

namespace kelvane::ControlPanelRules {

namespace {

// Adds a plain "s" for every count but 1, so 0 gives "0 files" and 1 gives "1 file". Words with
// another plural don't fit here.
QString plural(qint64 n, const char *word)
{
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(word), n == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

QList<SessionID> holderIDs(const ControlSnapshot &snapshot)
{
    QList<SessionID> ids;
    // The set answers whether a chat was already taken, while the list keeps the order. With A and
    // B on the first file and B and C on the second, the result is A, B, C.
    QSet<SessionID> seen;
    for (const FileLock &file : snapshot.locks.files) {
        for (const LockParticipant &holder : file.holders) {
            if (!seen.contains(holder.sessionID)) {
                seen.insert(holder.sessionID);
                ids.append(holder.sessionID);
            }
        }
    }
    return ids;
}

QString summary(const std::optional<ControlSnapshot> &snapshot)
{
    if (!snapshot)
        return QString::fromUtf8(kLoading);
    const ControlContainerInfo &container = snapshot->container;
    // The service switch comes before all else: while it is off, neither a container nor held
    // locks are mentioned.
    if (!container.serviceEnabled)
        return QString::fromUtf8(kServiceOff);
    QStringList parts;
    parts << (container.running ? QStringLiteral("Container running")
              : container.exists ? QStringLiteral("Container stopped")
                                 : QStringLiteral("No container"));
    // Chats are counted once each, but files are counted as listed. Two chats that hold three
    // files between them give "2 holding 3 files".
    const qsizetype holders = holderIDs(*snapshot).size();
    if (holders > 0)
        parts << QStringLiteral("%1 holding %2").arg(holders).arg(plural(snapshot->locks.files.size(), "file"));
    qsizetype shipping = 0;
    for (const AutoshipEntry &entry : snapshot->autoship) {
        // Only queued and merging entries count as shipping. An armed entry without a status, or
        // one that conflicted, failed or waits, does not.
        if (entry.status && (entry.status->kind() == ShipStatus::Kind::queued ||
                             entry.status->kind() == ShipStatus::Kind::merging))
            ++shipping;
    }
    if (shipping > 0)
        parts << QStringLiteral("%1 shipping").arg(shipping);
    return parts.join(QStringLiteral(" \u00b7 "));
}

bool isQuiet(const ControlSnapshot &snapshot, const QSet<SessionID> &deadlocked)
{
    // The deadlock set is passed beside the snapshot, so it is tested too: a deadlock ends the
    // quiet state even when the snapshot's own lists are empty.
    return snapshot.autoship.isEmpty() && snapshot.locks.isEmpty() && snapshot.activity.isEmpty() &&
           snapshot.commands.isEmpty() && deadlocked.isEmpty();
}

QString containerColorRole(const ControlContainerInfo &container)
{
    if (!container.serviceEnabled)
        return QStringLiteral("secondary");
    if (container.running)
        return QStringLiteral("success");
    return container.exists ? QStringLiteral("attention") : QStringLiteral("secondary");
}

QString containerStatusText(const ControlContainerInfo &container)
{
    if (!container.serviceEnabled)
        return QStringLiteral("Service off");
    if (!container.running)
        return container.exists ? QStringLiteral("Stopped") : QStringLiteral("Not created");
    // A count below 1 falls back to the plain state, so "0 active" does not appear.
    return container.activeSessions < 1 ? QStringLiteral("Running")
                                        : QStringLiteral("%1 active").arg(container.activeSessions);
}

QString entryStatusText(const ControlContainerEntry &entry, qint64 activeSessions)
{
    // Tested first because the count covers all containers: a stopped one must not show sessions
    // that run elsewhere.
    if (!entry.running)
        return QStringLiteral("Stopped");
    return activeSessions < 1 ? QStringLiteral("Running") : QStringLiteral("%1 active").arg(activeSessions);
}

AutoshipVisual autoshipVisual(const AutoshipEntry &entry)
{
    const QString &target = entry.target;
    // Must stay ahead of the switch, which dereferences the status.
    if (!entry.status)
        return {QStringLiteral("shippingbox"), QStringLiteral("secondary"), QStringLiteral("Armed \u2192 ") + target};
    const ShipStatus &status = *entry.status;
    switch (status.kind()) {
    case ShipStatus::Kind::queued:
        // Positions count from zero: 0 reads "Next to ship" and 1 reads "Queued #2".
        if (status.position() <= 0)
            return {QStringLiteral("clock"), QStringLiteral("attention"), QStringLiteral("Next to ship \u2192 ") + target};
        return {QStringLiteral("clock"), QStringLiteral("attention"),
                QStringLiteral("Queued #%1 \u2192 ").arg(status.position() + 1) + target};
    case ShipStatus::Kind::merging:
        return {QStringLiteral("arrow.triangle.merge"), QStringLiteral("accent"),
                QStringLiteral("Merging \u2192 ") + target + QStringLiteral("\u2026")};
    case ShipStatus::Kind::merged: {
        QString line = QStringLiteral("Shipped \u2192 ") + target;
        // Shows the first seven characters of the commit, or all of a shorter one. Without a
        // commit the separator is left out as well.
        if (!status.commit().isEmpty())
            line += QStringLiteral(" \u00b7 ") + status.commit().left(7);
        return {QStringLiteral("checkmark.seal.fill"), QStringLiteral("success"), line};
    }
    case ShipStatus::Kind::conflicted: {
        // At most two paths are named. Three paths a, b and c give "Conflict in a, b…", while two
        // give no ellipsis.
        const QStringList &paths = status.paths();
        QString line = QStringLiteral("Conflict in ") + paths.mid(0, 2).join(QStringLiteral(", "));
        if (paths.size() > 2)
            line += QStringLiteral("\u2026");
        line += QStringLiteral(" \u2014 needs attention (still armed)");
        return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("attention"), line};
    }
    case ShipStatus::Kind::failed:
        return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("attention"),
                QStringLiteral("Failed \u2014 ") + status.reason()};
    case ShipStatus::Kind::skipped:
        return {QStringLiteral("minus.circle"), QStringLiteral("secondary"), QStringLiteral("Nothing to ship")};
    case ShipStatus::Kind::waiting:
        return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("attention"),
                QStringLiteral("Waits \u2014 ") + status.reason()};
    }
    // Reached only by a kind without a case above; it gives empty symbol, tint and line. The
    // switch has no default, so compiler warnings can point out a newly added kind.
    return {};
}

QString memoryDetail(const ContainerResourceSample &sample)
{
    constexpr double kGiB = 1073741824.0;
    return QString::asprintf("%.1f / %.1f GB", double(sample.memoryUsedBytes) / kGiB,
                             double(sample.memoryTotalBytes) / kGiB);
}

QString durationText(qint64 milliseconds)
{
    // Whole milliseconds up to 999, then seconds with one decimal: 1000 gives "1.0s" and 90000
    // gives "90.0s", as there is no minutes form.
    if (milliseconds <= 999)
        return QStringLiteral("%1ms").arg(milliseconds);
    return QString::asprintf("%.1fs", double(milliseconds) / 1000.0);
}

QString plainPreview(const QString &output)
{
    // CSI and OSC sequences first, then any other escape with its next character.
    static const QRegularExpression kEscapes(
        QStringLiteral("\\x1b\\[[0-?]*[ -/]*[@-~]|\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)?|\\x1b.?"));
    QString text = output;
    // Must run before the loop. The loop drops only the escape character itself, so a colour code
    // would leave its "[31m" behind as text.
    text.remove(kEscapes);
    QString out;
    out.reserve(text.size());
    bool space = false;
    for (const QChar c : std::as_const(text)) {
        const bool blank = c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
        if (blank) {
            // A blank is only remembered, and written once a visible character follows. Leading
            // and trailing blanks therefore vanish, and "  a\n\tb " becomes "a b". Control and
            // format characters count as blanks, so they separate words instead of joining them.
            space = !out.isEmpty();
            continue;
        }
        if (space)
            out += QLatin1Char(' ');
        space = false;
        out += c;
    }
    return out;
}

// Parts that say nothing are left out: an unknown duration, exit code 0 and a preview that is
// empty after cleaning. A known duration of 0 still shows as "0ms". A full line reads "Chat A ·
// 1.5s · exit 2 · no such file".
QString commandSubtitle(const CommandInterceptorEvent &event)
{
    QStringList parts{event.sessionTitle};
    if (event.durationMs)
        parts << durationText(*event.durationMs);
    if (event.exitCode != 0)
        parts << QStringLiteral("exit %1").arg(event.exitCode);
    const QString preview = plainPreview(event.outputPreview);
    if (!preview.isEmpty())
        parts << preview;
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString deadlockText(qsizetype sessions)
{
    return QStringLiteral("Deadlock: ") + plural(sessions, "session") +
           QStringLiteral(" are waiting on each other's locks. Release one holder below to break the cycle.");
}

QString brokenDeadlockText(const BrokenDeadlock &broken)
{
    QStringList others;
    // A chat without a title is named by its id, so the sentence has no gap where a name belongs.
    for (const LockParticipant &other : broken.others)
        others << (other.title.isEmpty() ? other.id() : other.title);
    const QString withdrawn = broken.withdrawn.title.isEmpty() ? broken.withdrawn.id() : broken.withdrawn.title;
    QString text = withdrawn + QStringLiteral(" stopped waiting for ") + broken.wanted.join(QStringLiteral(", "))
                   + QStringLiteral(", held by ") + others.join(QStringLiteral(", "));
    if (!broken.theyWaitFor.isEmpty())
        text += QStringLiteral(", which waits for ") + broken.theyWaitFor.join(QStringLiteral(", "));
    return text;
}

std::optional<QString> waiterSubtitle(const WaitingSession &waiter)
{
    // Blockers win over the task: a waiter that has both shows only who blocks it. With neither
    // there is no subtitle at all, rather than an empty one.
    if (!waiter.blockedBy.isEmpty()) {
        QStringList titles;
        for (const LockParticipant &blocker : waiter.blockedBy)
            titles << blocker.title;
        return QStringLiteral("Blocked by ") + titles.join(QStringLiteral(", "));
    }
    if (!waiter.task.isEmpty())
        return waiter.task;
    return std::nullopt;
}

std::optional<qint64> roundedPercent(double percent)
{
    // Rounds before the range test, so the value tested is the one converted. The upper bound is
    // exclusive because 2^63 is one more than the largest qint64; the lower is inclusive because
    // -2^63 is the smallest.
    const double rounded = std::round(percent); // halves away from zero
    // Outside qint64 the conversion is undefined; the test is false for NaN too.
    if (!(rounded >= -0x1p63 && rounded < 0x1p63))
        return std::nullopt;
    return qint64(rounded);
}

QString percentText(double percent)
{
    const std::optional<qint64> rounded = roundedPercent(percent);
    // The last percent sign has no digit after it, so arg() leaves it in the text: 37.5 gives
    // "38%".
    return rounded ? QStringLiteral("%1%").arg(*rounded) : QString::fromUtf8(kNotANumber);
}

QString meterTint(double percent)
{
    // Compares the unrounded value, so 89.6 is tinted "attention" although its text reads "90%".
    // The higher limit must be tested first.
    if (percent >= 90)
        return QStringLiteral("danger");
    if (percent >= 70)
        return QStringLiteral("attention");
    return QStringLiteral("success");
}

QString meterTooltip(const QString &label, double percent, const std::optional<QString> &detail)
{
    return label + QStringLiteral(": ") + (detail ? *detail : percentText(percent));
}

double memoryPercent(const ContainerResourceSample &sample)
{
    // Avoids a division by zero. The 0 returned here also means no use, so a caller that must tell
    // the two apart has to check the total itself, as memoryText() does.
    if (sample.memoryTotalBytes == 0)
        return 0;
    // Use above the limit is capped at 100, and the conversion to double keeps the fraction: 3 of
    // 4 bytes gives 75.
    return std::min(double(sample.memoryUsedBytes) / double(sample.memoryTotalBytes) * 100.0, 100.0);
}

QString memoryText(const ContainerResourceSample &sample)
{
    if (sample.memoryTotalBytes == 0)
        return QString::fromUtf8(kNotANumber);
    const double percent = memoryPercent(sample);
    // Keeps a small use apart from none: 20 MiB of 8 GiB is about 0.24 % and reads "<1%", while 0
    // bytes reads "0%". From 0.5 % on, rounding gives "1%".
    if (sample.memoryUsedBytes > 0 && roundedPercent(percent).value_or(0) == 0)
        return QStringLiteral("<1%");
    return percentText(percent);
}

QString entryTitle(const ControlContainerEntry &entry)
{
    return entry.typeLabel + QStringLiteral(" Control container");
}

std::optional<double> downloadFraction(const ContainerDownloadProgress &progress)
{
    if (progress.totalBytes() < 1)
        return std::nullopt;
    // More bytes received than announced still gives 1, so a download never reads above 100%.
    return std::clamp(double(progress.receivedBytes()) / double(progress.totalBytes()), 0.0, 1.0);
}

std::optional<QString> downloadPercentText(const ContainerDownloadProgress &progress)
{
    const std::optional<double> fraction = downloadFraction(progress);
    if (!fraction)
        return std::nullopt;
    // Rounding can reach "100%" before the end: 996 of 1000 bytes is 99.6 %.
    return percentText(*fraction * 100.0);
}

} // namespace kelvane::ControlPanelRules
