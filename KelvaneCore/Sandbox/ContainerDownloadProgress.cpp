#include "ContainerDownloadProgress.h"

#include <algorithm>

namespace kelvane {

ContainerDownloadProgress::ContainerDownloadProgress(Phase phase, qint64 receivedBytes, qint64 totalBytes)
    : m_phase(phase)
    , m_receivedBytes(std::max<qint64>(receivedBytes, 0))
    , m_totalBytes(std::max<qint64>(totalBytes, 0))
{
}

std::optional<double> ContainerDownloadProgress::fraction() const
{
    if (m_totalBytes <= 0)
        return std::nullopt;
    return std::clamp(double(m_receivedBytes) / double(m_totalBytes), 0.0, 1.0);
}

std::optional<QString> ContainerDownloadProgress::byteDetail() const
{
    if (m_totalBytes < 1)
        return std::nullopt;
    constexpr double kMiB = 1048576.0;
    return QString::asprintf("%.0f / %.0f MB", double(m_receivedBytes) / kMiB, double(m_totalBytes) / kMiB);
}

QString ContainerDownloadProgress::label(Phase phase)
{
    switch (phase) {
    case Phase::kernel:
        return QStringLiteral("Downloading runtime kernel");
    case Phase::initfs:
        return QStringLiteral("Downloading container runtime");
    case Phase::image:
        return QStringLiteral("Downloading sandbox image");
    case Phase::unpack:
        return QStringLiteral("Unpacking sandbox image");
    }
    return {};
}

QString ContainerDownloadProgress::rawValue(Phase phase)
{
    switch (phase) {
    case Phase::kernel:
        return QStringLiteral("kernel");
    case Phase::initfs:
        return QStringLiteral("initfs");
    case Phase::image:
        return QStringLiteral("image");
    case Phase::unpack:
        return QStringLiteral("unpack");
    }
    return {};
}

std::optional<ContainerDownloadProgress::Phase> ContainerDownloadProgress::phaseFromRawValue(const QString &raw)
{
    for (Phase phase : {Phase::kernel, Phase::initfs, Phase::image, Phase::unpack}) {
        if (rawValue(phase) == raw)
            return phase;
    }
    return std::nullopt;
}

void DownloadBrackets::begin(ContainerDownloadProgress::Phase phase)
{
    ++m_depth;
    enterPhase(phase);
}

void DownloadBrackets::enterPhase(ContainerDownloadProgress::Phase phase)
{
    m_phase = phase;
    m_received = 0;
    m_total = 0;
    publish();
}

void DownloadBrackets::addReceived(qint64 bytes)
{
    if (m_depth == 0)
        return;
    m_received += bytes;
    publish();
}

void DownloadBrackets::addTotal(qint64 bytes)
{
    if (m_depth == 0)
        return;
    m_total += bytes;
    publish();
}

void DownloadBrackets::end()
{
    m_depth = std::max<qint64>(m_depth - 1, 0);
    if (m_depth == 0)
        m_progress.reset();
}

void DownloadBrackets::publish()
{
    m_progress = ContainerDownloadProgress(m_phase, m_received, m_total);
}

} // namespace kelvane
