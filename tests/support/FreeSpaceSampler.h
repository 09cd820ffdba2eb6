#pragma once

#include <QtCore/QFile>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <limits>
#include <sys/statvfs.h>
#include <thread>

namespace kelvane::test {

// The lowest free space a file system had while it ran, looked at every 50 ms on a thread of
// its own (the test's thread waits in the calls that write), and once more at the stop.
class FreeSpaceSampler final
{
public:
    explicit FreeSpaceSampler(QString path)
        : m_path(std::move(path))
        , m_thread([this] {
            while (!m_done) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        })
    {
    }
    FreeSpaceSampler(const FreeSpaceSampler &) = delete;
    FreeSpaceSampler &operator=(const FreeSpaceSampler &) = delete;
    ~FreeSpaceSampler() { stop(); }
    void stop()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        sample();
    }
    void sample()
    {
        struct statvfs info {};
        if (::statvfs(QFile::encodeName(m_path).constData(), &info) != 0)
            return;
        const quint64 free = quint64(info.f_bavail) * info.f_frsize;
        for (quint64 low = m_lowest; free < low && !m_lowest.compare_exchange_weak(low, free);) {
        }
    }
    [[nodiscard]] quint64 lowest() const { return m_lowest; }

private:
    QString m_path;
    std::atomic<quint64> m_lowest{std::numeric_limits<quint64>::max()};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

} // namespace kelvane::test
