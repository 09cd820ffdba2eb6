#pragma once

#include "Sandbox/ContainerSpec.h"
#include "Sandbox/RuncConfig.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// The one-time preparation of a guest, written as files into its root filesystem before the
// guest runs, so that no process has to run in it first: git's system-wide safe.directory "*",
// a passwd entry for the agent's user id, and with interceptors the git and gh interceptors in
// /usr/local/bin and the command tracer's scripts.
//
// The root is the guest's, so every path is resolved as the guest would resolve it: links are
// followed inside the root, never out of it ("/" and ".." stop at the root).
class GuestSeed final
{
public:
    struct Outcome
    {
        bool complete = false; // everything is in place: the guest counts as seeded
        QString missing;       // when not complete: what the guest lacks, e.g. " node"
    };

    // Blocking; run it on a worker thread. Writing it again over a seeded root changes nothing
    // (no second passwd line, no second safe.directory: whether git already trusts every folder
    // is git's answer on the image's file). A guest without /usr/bin/env or node on the image's
    // search path gets no interceptors and is not complete. Throws FileError naming the guest
    // path when a file cannot be read or written, is larger than 4 MiB (passwd, group,
    // gitconfig), or is a git configuration git cannot read.
    [[nodiscard]] static Outcome write(const QString &root, const ContainerSpec &spec, const QStringList &imageEnv);

    // Appends line (with its newline) to the account file at guestPath (passwd or group) unless
    // a line there already has id as its third field. True when it appended.
    static bool addAccount(const QString &root, const QByteArray &guestPath, qint64 id, const QByteArray &line);

    // The passwd and group entries of an agent user (GuestUsers) and the agents' group's own,
    // each added unless its id is there. Written from this side also into a live guest, whose
    // root may not write the image's /etc: links there are followed inside the root only.
    static void addAgentUser(const QString &root, qint64 uid, qint64 gid);

    // Every mount point that is missing made: a folder, or an empty file for a bound file.
    // Something else standing there is left for runc to refuse.
    static void makeMountPoints(const QString &root, const QList<MountPoint> &points);
};

} // namespace kelvane
