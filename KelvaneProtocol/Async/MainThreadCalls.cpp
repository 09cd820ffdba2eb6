#include "Async/MainThreadCalls.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <utility>

namespace kelvane::MainThreadCalls {

namespace {

const QEvent::Type kCallEvent = QEvent::Type(QEvent::registerEventType());

class CallEvent final : public QEvent
{
public:
    explicit CallEvent(std::function<void()> call) : QEvent(kCallEvent), m_call(std::move(call)) {}
    void run() { std::exchange(m_call, nullptr)(); }

private:
    std::function<void()> m_call;
};

class Receiver final : public QObject
{
public:
    using QObject::QObject;
    int pending = 0;
    int ran = 0;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != kCallEvent)
            return QObject::event(e);
        --pending;
        ++ran;
        static_cast<CallEvent *>(e)->run();
        return true;
    }
};

// One per application, in its thread; gone with the application.
Receiver *receiver()
{
    static QPointer<Receiver> instance;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return nullptr;
    if (!instance)
        instance = new Receiver(app);
    return instance;
}

} // namespace

void post(std::function<void()> call)
{
    if (Receiver *r = receiver()) {
        ++r->pending;
        QCoreApplication::postEvent(r, new CallEvent(std::move(call)));
        return;
    }
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    else
        call();
}

int runPending(int rounds)
{
    Receiver *r = receiver();
    if (!r)
        return 0;
    const int before = r->ran;
    // A pass runs what was posted before it; what those post waits for the next pass.
    for (int round = 0; round < rounds && r->pending > 0; ++round)
        QCoreApplication::sendPostedEvents(r, kCallEvent);
    return r->ran - before;
}

int pendingCount()
{
    Receiver *r = receiver();
    return r ? r->pending : 0;
}

} // namespace kelvane::MainThreadCalls
