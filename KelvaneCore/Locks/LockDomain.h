#pragma once

// The namespace of file locks: chats of one domain compete for paths, chats of different
// domains never do. A domain is a project's ref: two projects whose chats branch from refs of
// the same name are still two domains.

#include "Domain/CoreIdentifiers.h"
#include "Records/Project.h"
#include "Records/Session.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace kelvane {

struct LockDomain final
{
    ProjectID project;
    QString ref; // opaque to the lock manager; a git ref name in the store

    friend bool operator==(const LockDomain &, const LockDomain &) = default;
    friend size_t qHash(const LockDomain &d, size_t seed = 0) { return qHashMulti(seed, d.project, d.ref); }
};

// The domain a chat locks in: only chats of projects in the managed Control folder have one.
// Its ref is the chat's rootRef, else its parentRef, else the project's default branch; an
// empty ref counts as present. isControlled is the Control folder test of a project root.
[[nodiscard]] std::optional<LockDomain> lockDomain(const Session &session,
                                                   const QHash<ProjectID, Project> &projectsByID,
                                                   const std::function<bool(const QString &)> &isControlled);

// A short text form of paths for notes and banners: "a, b, c +2 more", or "no files".
[[nodiscard]] QString lockPathList(const QStringList &paths);

} // namespace kelvane
