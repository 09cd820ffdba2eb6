#pragma once

#include <QtCore/QHashFunctions>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// What the sandbox fetches for the first time, for the download bar. Byte counts are never
// negative; a total of 0 means the size is not known yet.
class ContainerDownloadProgress final
{
public:
    enum class Phase { kernel, initfs, image, unpack };

    ContainerDownloadProgress(Phase phase, qint64 receivedBytes, qint64 totalBytes);

    [[nodiscard]] Phase phase() const { return m_phase; }
    [[nodiscard]] qint64 receivedBytes() const { return m_receivedBytes; }
    [[nodiscard]] qint64 totalBytes() const { return m_totalBytes; }

    // received / total within 0 and 1; absent while the total is unknown.
    [[nodiscard]] std::optional<double> fraction() const;
    // "5 / 100 MB"; absent while the total is unknown.
    [[nodiscard]] std::optional<QString> byteDetail() const;
    // The phase's title: "Downloading sandbox image", ...
    [[nodiscard]] QString label() const { return label(m_phase); }

    [[nodiscard]] static QString label(Phase phase);
    [[nodiscard]] static QString rawValue(Phase phase);
    [[nodiscard]] static std::optional<Phase> phaseFromRawValue(const QString &raw);

    friend bool operator==(const ContainerDownloadProgress &, const ContainerDownloadProgress &) = default;

private:
    Phase m_phase;
    qint64 m_receivedBytes;
    qint64 m_totalBytes;
};

inline size_t qHash(ContainerDownloadProgress::Phase phase, size_t seed = 0)
{
    return ::qHash(static_cast<int>(phase), seed);
}

// The shared brackets of first-time downloads: every begin resets the counters to its phase,
// and the value disappears only when the last overlapping download has ended.
class DownloadBrackets final
{
public:
    void begin(ContainerDownloadProgress::Phase phase);
    // Byte events of the current phase: bytes received and bytes announced.
    void addReceived(qint64 bytes);
    void addTotal(qint64 bytes);
    // A new phase inside the same bracket, counters reset (the unpack after a pull).
    void enterPhase(ContainerDownloadProgress::Phase phase);
    void end();

    [[nodiscard]] const std::optional<ContainerDownloadProgress> &current() const { return m_progress; }
    [[nodiscard]] qint64 depth() const { return m_depth; }

private:
    void publish();

    ContainerDownloadProgress::Phase m_phase = ContainerDownloadProgress::Phase::image;
    std::optional<ContainerDownloadProgress> m_progress;
    qint64 m_depth = 0;
    qint64 m_received = 0;
    qint64 m_total = 0;
};

} // namespace kelvane
