#pragma once

#include <QtCore/QString>

namespace kelvane {

// What the kernel must offer for Kelvane to start any program: every spawn (agents, git, the
// terminal, runc) waits on its child through a process descriptor (pidfd_open, Linux 5.3).
class KernelRequirements final
{
public:
    // What the user is told when pidfd_open failed with that errno on that kernel release;
    // empty when the failure says nothing about the kernel (out of descriptors, say).
    [[nodiscard]] static QString missingText(int pidfdOpenError, const QString &kernelRelease);
    // The same, for this process on this kernel: empty when it has what it needs.
    [[nodiscard]] static QString missing();
};

} // namespace kelvane
