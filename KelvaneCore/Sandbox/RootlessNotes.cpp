/*
 * Turns the state of a rootless sandbox into fixed English notes, each computed from its arguments
 * alone with no state kept between calls.
 */
#include "Sandbox/RootlessNotes.h"

#include "Sandbox/RuncConfig.h"

namespace kelvane::RootlessNotes {

QString identity(bool rootless, const QString &missingReason)
{
    // An empty reason counts as subordinate ids being in place, so even a rootless run then gets
    // no note.
    if (!rootless || missingReason.isEmpty())
        return QString();
    // The reason lands after a colon and before a full stop, so it should read as a clause without
    // closing punctuation.
    return QStringLiteral("Sandboxed agents run as you: %1. What they write and the processes they start are yours, "
                          "and your own git would work in a repository an agent made inside a checkout. The "
                          "read-only mounts still keep your repositories' git folders from them. Give your user "
                          "subordinate ids (usermod --add-subuids and --add-subgids) and install uidmap so that "
                          "agents run as ids of their own.")
        .arg(missingReason);
}

QString bounds(bool rootless)
{
    if (!rootless)
        return QString();
    // The number is filled in from the constant, so the note follows when the limit changes.
    return QStringLiteral("Run as your user, containers get no cgroup of their own here: their memory, CPU time and "
                          "disk are not bounded, and no memory or CPU figures are shown for them. Only their "
                          "processes are, to %1 each.")
        .arg(kContainerPidsLimit);
}

} // namespace kelvane::RootlessNotes
