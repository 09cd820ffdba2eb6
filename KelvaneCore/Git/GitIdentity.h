#pragma once

#include "Git/GitRunner.h"

#include <QtCore/QString>

#include <QCoro/QCoroTask>

namespace kelvane {

// The name and email git commits under, kept in the user's global git configuration: the one
// every repository of the user reads, so commits made here and in a terminal agree.
struct GitIdentity final
{
    QString name;
    QString email;

    [[nodiscard]] bool isComplete() const { return !name.isEmpty() && !email.isEmpty(); }
    friend bool operator==(const GitIdentity &, const GitIdentity &) = default;

    // What git reads outside any repository (the global and system files); empty where neither
    // sets a value or git could not read them.
    [[nodiscard]] static QCoro::Task<GitIdentity> read(GitRunner git);
    // Writes both values, trimmed, to the global file; an empty one is removed from it. Throws
    // GitError when git cannot write the file.
    [[nodiscard]] static QCoro::Task<void> writeGlobal(GitRunner git, GitIdentity identity);
};

} // namespace kelvane
