#pragma once

#include "Process/ProcessHandle.h"

#include <QtCore/QString>

#include <memory>

namespace kelvane {

// A process inside a runc container, driven through its `runc exec` client: output, input and
// the exit status are the client's, which passes the guest's on. Signals go to the guest's
// host process (group first, then the process) once its id file exists: a killed client
// would leave the guest running.
class ContainerizedProcessHandle final : public ProcessHandle
{
public:
    // client: the running `runc exec`; pidFile: its --pid-file; processFile: deleted at the end.
    ContainerizedProcessHandle(std::shared_ptr<ProcessHandle> client, QString pidFile, QString processFile);
    ~ContainerizedProcessHandle() override;

    [[nodiscard]] LineStream &stdoutLines() override { return m_client->stdoutLines(); }
    [[nodiscard]] LineStream &stderrLines() override { return m_client->stderrLines(); }
    // The guest's process id on this machine, the client's until it is known.
    [[nodiscard]] qint32 processID() const override;
    void writeLine(QByteArrayView bytes) override { m_client->writeLine(bytes); }
    void closeStdin() override { m_client->closeStdin(); }
    void sendSignal(int signal) override;
    [[nodiscard]] QCoro::Task<qint32> wait() override;
    void forceCloseStreams() override { m_client->forceCloseStreams(); }
    void stopLeftovers() override { m_client->stopLeftovers(); }

private:
    [[nodiscard]] qint32 guestPID() const;

    std::shared_ptr<ProcessHandle> m_client;
    QString m_pidFile;
    QString m_processFile;
    mutable qint32 m_guestPID = 0;
    bool m_exited = false;
};

} // namespace kelvane
