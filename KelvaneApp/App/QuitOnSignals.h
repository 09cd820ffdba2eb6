#pragma once

#include <QtCore/QObject>

class QSocketNotifier;

namespace kelvane {

// Turns SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C in a terminal) into quitRequested()
// on the event loop; connected to the application's quit, its own quit runs: its runs stop and
// its containers with them, instead of outliving it until the next launch. One per process; the
// default handlers come back when it goes.
class QuitOnSignals final : public QObject
{
    Q_OBJECT

public:
    explicit QuitOnSignals(QObject *parent = nullptr);
    ~QuitOnSignals() override;
    QuitOnSignals(const QuitOnSignals &) = delete;
    QuitOnSignals &operator=(const QuitOnSignals &) = delete;

signals:
    void quitRequested();

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace kelvane
