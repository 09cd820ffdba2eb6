#pragma once

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <chrono>

namespace kelvane {

class ModelRequestQueue;

// The cheap, always-on view of both language-model queues: how many requests run and wait in
// the two together, and the frozen flag through which the user pauses both at once. While
// started it reads the queues' snapshots every 0.4 s when anything runs or waits or the queues
// are frozen, every 1.5 s otherwise. Each count notifies only when it changes, so an idle loop
// redraws nothing.
//
// `frozen` is this monitor's own flag, never read back from the queues: the monitor is the only
// component that freezes them.
class ModelQueueMonitor final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qint64 running READ running NOTIFY runningChanged)
    Q_PROPERTY(qint64 waiting READ waiting NOTIFY waitingChanged)
    Q_PROPERTY(bool frozen READ frozen NOTIFY frozenChanged)
    Q_PROPERTY(bool hasActivity READ hasActivity NOTIFY activityChanged)

public:
    static constexpr std::chrono::milliseconds kActiveInterval{400};
    static constexpr std::chrono::milliseconds kIdleInterval{1500};

    // Both queues must outlive the monitor.
    ModelQueueMonitor(ModelRequestQueue &local, ModelRequestQueue &remote, QObject *parent = nullptr);
    ~ModelQueueMonitor() override;

    [[nodiscard]] qint64 running() const { return m_running; }
    [[nodiscard]] qint64 waiting() const { return m_waiting; }
    [[nodiscard]] bool frozen() const { return m_frozen; }
    [[nodiscard]] bool hasActivity() const { return m_running > 0 || m_waiting > 0 || m_frozen; }

    [[nodiscard]] ModelRequestQueue &localQueue() const { return m_local; }
    [[nodiscard]] ModelRequestQueue &remoteQueue() const { return m_remote; }

    // Sends the flag to both queues, the local one first, also when it did not change here.
    Q_INVOKABLE void setFrozen(bool frozen);

    // Starts the loop with a pass at once; stop() ends it before its next pass.
    void start();
    void stop();
    [[nodiscard]] bool isRunning() const { return m_started; }

    // One pass: reads both snapshots and stores the counts. The loop calls it; tests may too.
    void poll();
    // The pause before the next pass, from the values now stored.
    [[nodiscard]] std::chrono::milliseconds nextInterval() const
    {
        return hasActivity() ? kActiveInterval : kIdleInterval;
    }

signals:
    void runningChanged();
    void waitingChanged();
    void frozenChanged();
    void activityChanged();

private:
    void schedule();

    ModelRequestQueue &m_local;
    ModelRequestQueue &m_remote;
    qint64 m_running = 0;
    qint64 m_waiting = 0;
    bool m_frozen = false;
    bool m_started = false;
    QTimer m_timer;
};

} // namespace kelvane
