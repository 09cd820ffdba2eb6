#include "Platform/BoottimeSleep.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <sys/timerfd.h>
#include <unistd.h>

#include <memory>

namespace kelvane {

QCoro::Task<void> boottimeSleep(std::chrono::milliseconds duration)
{
    if (duration.count() <= 0)
        co_return;
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(duration);
        co_await timer;
        co_return;
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    itimerspec spec{};
    spec.it_value.tv_sec = duration.count() / 1000;
    spec.it_value.tv_nsec = (duration.count() % 1000) * 1000000;
    if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(duration);
        co_await timer;
        co_return;
    }
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    co_await qCoro(&notifier, &QSocketNotifier::activated);
    quint64 expirations = 0;
    std::ignore = ::read(fd, &expirations, sizeof expirations);
}

} // namespace kelvane
