#include "Platform/KernelRequirements.h"

#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kelvane {

QString KernelRequirements::missingText(int pidfdOpenError, const QString &kernelRelease)
{
    // Short of descriptors or memory now: a kernel that has the call.
    if (pidfdOpenError == 0 || pidfdOpenError == EMFILE || pidfdOpenError == ENFILE || pidfdOpenError == ENOMEM)
        return {};
    const QString kernel = kernelRelease.isEmpty() ? QStringLiteral("This kernel")
                                                   : QStringLiteral("This kernel (Linux %1)").arg(kernelRelease);
    const QString why = pidfdOpenError == ENOSYS
                            ? QStringLiteral("has no process descriptors (pidfd_open)")
                            : QStringLiteral("refuses process descriptors (pidfd_open: %1)")
                                  .arg(QString::fromLocal8Bit(std::strerror(pidfdOpenError)));
    return QStringLiteral("%1 %2, which Kelvane needs to start any program: agents, git, terminals and sandboxes "
                          "will all fail to start. Kelvane needs Linux 5.3 or newer.")
        .arg(kernel, why);
}

QString KernelRequirements::missing()
{
    const int fd = int(::syscall(SYS_pidfd_open, ::getpid(), 0));
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0)
        ::close(fd);
    utsname names{};
    const QString release = ::uname(&names) == 0 ? QString::fromLocal8Bit(names.release) : QString();
    return missingText(error, release);
}

} // namespace kelvane
