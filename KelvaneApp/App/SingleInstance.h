#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

class QLocalServer;
class QLockFile;

namespace kelvane {

// One application per user and data folder: a second one would end the first one's containers
// and delete their disks in its launch clean-up. The first start holds a lock file in the data
// folder for its whole life (a lock whose process died is taken over) and listens on a socket in
// the private socket folder; a later start asks it there to bring its window to the front, and
// exits.
class SingleInstance final : public QObject
{
    Q_OBJECT

public:
    enum class Claim {
        first,         // this process is the application; a later start's request is raiseRequested()
        heldElsewhere, // another live process holds the lock: holderPID()
        failed,        // no lock can be made there: problem()
    };

    SingleInstance(QString dataFolder, QString socketFolder, QObject *parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    [[nodiscard]] Claim claim();
    [[nodiscard]] qint64 holderPID() const { return m_holder; }
    [[nodiscard]] const QString &problem() const { return m_problem; }
    [[nodiscard]] QString lockPath() const;
    // One name per data folder, in the socket folder.
    [[nodiscard]] QString serverPath() const;

    // After heldElsewhere: asks the holder to bring its window to the front; whether it answered
    // that it did before the limit.
    [[nodiscard]] QCoro::Task<bool> askHolderToRaise(std::chrono::milliseconds limit);

    // What a second start prints on its standard error before it exits.
    [[nodiscard]] QString secondStartMessage(bool raised) const;

signals:
    void raiseRequested();

private:
    void listen();

    QString m_dataFolder;
    QString m_socketFolder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
    qint64 m_holder = 0;
    QString m_problem;
};

} // namespace kelvane
