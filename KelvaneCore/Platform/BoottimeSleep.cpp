#include "Platform/BoottimeSleep.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <QCoro/QCoroTimer>

#include <sys/timerfd.h>
#include <unistd.h>

#include <coroutine>
#include <memory>

namespace kelvane {

namespace {

// Waits for the notifier's first activation. QCoro's signal awaiter takes every argument of the
// signal by reference, the private tag included, which Qt passes as a null pointer: undefined
// behaviour that the sanitizer build stops at. This slot takes none.
class Activation final
{
public:
    explicit Activation(QSocketNotifier &notifier)
        : m_notifier(notifier)
    {
    }

    [[nodiscard]] bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        m_connection = QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier, [this, awaiting] {
            QObject::disconnect(m_connection);
            m_notifier.setEnabled(false);
            // Resumed from the event loop, not inside the notifier's own signal: the coroutine
            // then ends and destroys the notifier. A destroyed notifier drops the call.
            QMetaObject::invokeMethod(&m_notifier, [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
        });
    }
    void await_resume() const noexcept {}

private:
    QSocketNotifier &m_notifier;
    QMetaObject::Connection m_connection;
};

} // namespace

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
    co_await Activation(notifier);
    quint64 expirations = 0;
    std::ignore = ::read(fd, &expirations, sizeof expirations);
}

} // namespace kelvane
