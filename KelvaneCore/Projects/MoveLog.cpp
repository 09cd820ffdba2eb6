/*
 * Appends stamped lines about one project job to a log file that several jobs may share. The
 * constructor settles whether there is a file: m_fd stays -1 when logging is off or the file
 * cannot be opened, and line() then drops its text. What is written passes through redacting() and
 * format() and leaves in line() under m_lock. finish() sends its banner the same way, then closes
 * the descriptor and sets it to -1, so the destructor does not close it again.
 */
#include "MoveLog.h"

#include "Platform/SupportPaths.h"
#include "Projects/ProjectCloner.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kelvane {

namespace MoveDiagnostics {

QString loggingEnabledKey()
{
    return QString(SettingsKeys::kMoveLoggingEnabled);
}

bool loggingEnabled(const SettingsStore &settings)
{
    return SettingsRegistry::readBool(settings, loggingEnabledKey());
}

QString supportDirectory()
{
    return SupportPaths::dataDirectory();
}

QString logFilePath()
{
    return FilePaths::appendingComponent(supportDirectory(), QStringLiteral("SmartMove.log"));
}

QString previousLogFilePath()
{
    return FilePaths::appendingComponent(supportDirectory(), QStringLiteral("SmartMove.previous.log"));
}

} // namespace MoveDiagnostics

namespace {

void writeLineBytes(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    // A write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // a lost line, never a failed job
        data += written;
        left -= written;
    }
}

} // namespace

std::shared_ptr<MoveLog> MoveLog::open(const QString &label, const SettingsStore &settings)
{
    return std::make_shared<MoveLog>(label, MoveDiagnostics::supportDirectory(), MoveDiagnostics::loggingEnabled(settings));
}

MoveLog::MoveLog(QString label, const QString &directory, bool enabled, Clock clock)
    : m_label(std::move(label))
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
    , m_start(m_clock())
{
    if (!enabled)
        return;
    const QString file = FilePaths::appendingComponent(directory, QStringLiteral("SmartMove.log"));
    QDir().mkpath(directory);
    const QFileInfo info(file);
    // Rotation happens only when a log is opened: a file of 2000000 bytes stays, one of 2000001 is
    // moved aside. A long job may therefore grow its file past the limit.
    if (info.exists() && info.size() > MoveDiagnostics::kRotateAboveBytes) {
        const QString previous = FilePaths::appendingComponent(directory, QStringLiteral("SmartMove.previous.log"));
        // QFile::rename() does not overwrite, so the older file has to go first.
        QFile::remove(previous);
        QFile::rename(file, previous);
    }
    // O_APPEND: every write lands at the end of the file as it is then, whoever else appends.
    m_fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return;
    m_filePath = file;
    line(QStringLiteral("\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550 move \u201C%1\u201D started "
                        "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550")
             .arg(m_label));
}

MoveLog::~MoveLog()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString MoveLog::format(const QDateTime &at, double elapsedSeconds, const QString &label, const QString &text)
{
    char elapsed[64];
    // Padded to seven characters so the columns line up: 12.34 seconds become three spaces and
    // "12.3".
    std::snprintf(elapsed, sizeof elapsed, "%7.1f", elapsedSeconds);
    return QLatin1Char('[') + at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("] [+")
           + QString::fromLatin1(elapsed) + QStringLiteral("s] [") + label + QStringLiteral("] ") + text;
}

QString MoveLog::redacting(const QString &text)
{
    // Tokens of the forge's kinds, wherever they stand (a remote URL, an error of git).
    static const QRegularExpression token(QStringLiteral(R"(\b(gh[pousr]_[A-Za-z0-9]{8,}|github_pat_[A-Za-z0-9_]{8,}))"));
    QString redacted = ProjectCloner::redactingCredentials(text);
    redacted.replace(token, QStringLiteral("***"));
    return redacted;
}

void MoveLog::line(const QString &text)
{
    const QDateTime now = m_clock();
    const double elapsed = double(m_start.msecsTo(now)) / 1000.0;
    // Formatted before the lock is taken, which keeps the lock to the check of m_fd and the write.
    // Two threads may thus land in the file in another order than their stamps.
    const QByteArray bytes = (format(now, elapsed, m_label, redacting(text)) + QLatin1Char('\n')).toUtf8();
    const QMutexLocker locker(&m_lock);
    if (m_fd >= 0)
        writeLineBytes(m_fd, bytes);
}

void MoveLog::finish(const QString &summary)
{
    line(QStringLiteral("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 move \u201C%1\u201D finished: %2 "
                        "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500")
             .arg(m_label, summary));
    // Taken only after line() has returned: QMutex is not recursive, and line() locks it too.
    const QMutexLocker locker(&m_lock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace kelvane
