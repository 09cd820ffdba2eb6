#pragma once

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

namespace kelvane {

// The holdings and the queue of one lock domain.
struct DomainLockState final
{
    struct Holder
    {
        SessionID session;
        QStringList paths; // sorted ascending
        friend bool operator==(const Holder &, const Holder &) = default;
    };
    struct Waiter
    {
        SessionID session;
        QStringList delta; // sorted ascending
        friend bool operator==(const Waiter &, const Waiter &) = default;
    };

    QList<Holder> holders; // by chat identifier, ascending
    QList<Waiter> waiters; // queue order

    friend bool operator==(const DomainLockState &, const DomainLockState &) = default;
};

} // namespace kelvane
