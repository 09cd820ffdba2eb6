#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class SettingsStore;

// Where the trace of long project jobs goes, and whether it is written at all.
namespace MoveDiagnostics {

[[nodiscard]] QString loggingEnabledKey();
[[nodiscard]] bool loggingEnabled(const SettingsStore &settings);
// The application's data folder.
[[nodiscard]] QString supportDirectory();
[[nodiscard]] QString logFilePath();
[[nodiscard]] QString previousLogFilePath();

inline constexpr qint64 kRotateAboveBytes = 2000000;

} // namespace MoveDiagnostics

// The trace of one move or conversion: stamped lines appended to one file shared by every job.
// Writing never fails a job: a log whose file cannot be opened behaves like a disabled one.
// Lines may come from any thread; the file is opened for appending, so jobs of different
// projects writing at once keep their lines whole, and a line is one write.
class MoveLog final
{
public:
    using Clock = std::function<QDateTime()>;

    // The log of the application's folder, when the setting is on.
    [[nodiscard]] static std::shared_ptr<MoveLog> open(const QString &label, const SettingsStore &settings);

    // Without a clock, the local time.
    MoveLog(QString label, const QString &directory, bool enabled, Clock clock = {});
    ~MoveLog();
    MoveLog(const MoveLog &) = delete;
    MoveLog &operator=(const MoveLog &) = delete;

    [[nodiscard]] bool isEnabled() const { return m_filePath.has_value(); }
    [[nodiscard]] const std::optional<QString> &filePath() const { return m_filePath; }
    [[nodiscard]] const QString &label() const { return m_label; }

    // Credentials in URLs and access tokens are masked before the text reaches the file.
    void line(const QString &text);
    // The closing banner; later lines are dropped.
    void finish(const QString &summary);

    // The line as written, without its line feed.
    [[nodiscard]] static QString format(const QDateTime &at, double elapsedSeconds, const QString &label,
                                        const QString &text);
    [[nodiscard]] static QString redacting(const QString &text);

private:
    QString m_label;
    Clock m_clock;
    QDateTime m_start;
    QMutex m_lock;
    int m_fd = -1;
    std::optional<QString> m_filePath;
};

} // namespace kelvane
