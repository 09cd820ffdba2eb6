/*
 * Drives a container's process through its client: waiting goes to the client, while signals go to
 * the guest's host process id, read from a file on demand and then cached. Once wait has seen the
 * client end, sendSignal does nothing, since the id may by then belong to another process.
 */
#include "Sandbox/ContainerizedProcessHandle.h"

#include <QtCore/QFile>

#include <csignal>
#include <unistd.h>

namespace kelvane {

ContainerizedProcessHandle::ContainerizedProcessHandle(std::shared_ptr<ProcessHandle> client, QString pidFile,
                                                       QString processFile)
    : m_client(std::move(client))
    , m_pidFile(std::move(pidFile))
    , m_processFile(std::move(processFile))
{
}

ContainerizedProcessHandle::~ContainerizedProcessHandle()
{
    QFile::remove(m_processFile);
    QFile::remove(m_pidFile);
}

qint32 ContainerizedProcessHandle::guestPID() const
{
    // An absent or non-numeric file leaves 0, so the next call reads it again.
    if (m_guestPID <= 0) {
        QFile file(m_pidFile);
        if (file.open(QIODevice::ReadOnly))
            m_guestPID = file.readAll().trimmed().toInt();
    }
    return m_guestPID;
}

qint32 ContainerizedProcessHandle::processID() const
{
    const qint32 pid = guestPID();
    return pid > 0 ? pid : m_client->processID();
}

void ContainerizedProcessHandle::sendSignal(int signal)
{
    if (m_exited)
        return;
    const qint32 pid = guestPID();
    if (pid <= 1) {
        // Not started yet: the client passes signals on to its process.
        m_client->sendSignal(signal);
        return;
    }
    ::kill(-pid, signal);
    ::kill(pid, signal);
}

QCoro::Task<qint32> ContainerizedProcessHandle::wait()
{
    // Keeps this object alive across the suspension, so m_exited can still be written afterwards.
    auto self = shared_from_this();
    const qint32 status = co_await m_client->wait();
    m_exited = true;
    co_return status;
}

} // namespace kelvane
