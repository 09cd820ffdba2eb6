#pragma once

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QString>

namespace kelvane {

// One lock handed to LockManager::restore at launch; path is already normalised by whoever
// builds the row.
struct PersistedLock final
{
    ProjectID project;
    QString domain; // the ref of the lock's domain
    QString path;
    SessionID holder;

    friend bool operator==(const PersistedLock &, const PersistedLock &) = default;
};

} // namespace kelvane
