/*
 * Turns a secret store error into the sentence shown to the user, from its kind and the detail
 * text the store reported.
 */
#include "SecretStore.h"

namespace kelvane {

namespace {

QString sentence(SecretStoreError::Kind kind)
{
    switch (kind) {
    case SecretStoreError::Kind::Locked:
        return QStringLiteral("The secret store is locked");
    case SecretStoreError::Kind::Unavailable:
        return QStringLiteral("No keyring is running (Secret Service)");
    case SecretStoreError::Kind::Denied:
        return QStringLiteral("The secret store refused access");
    case SecretStoreError::Kind::Failed:
        return QStringLiteral("The secret store failed");
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new kind lacks a case.
    return QStringLiteral("The secret store failed");
}

} // namespace

SecretStoreError::SecretStoreError(Kind kind, QString detail)
    : m_kind(kind)
    , m_detail(std::move(detail))
{
    // Called in the body, once both members that description() reads are set.
    settleWhat();
}

QString SecretStoreError::description() const
{
    // What the bus said of a service that is not there helps no one: the detail stays for the log.
    if (m_kind == Kind::Unavailable)
        return sentence(m_kind)
               + QStringLiteral(". Start your desktop's keyring, or install one such as GNOME Keyring "
                                "(gnome-keyring) and log in again.");
    // A detail "timeout" gives "The secret store failed: timeout"; without one the sentence ends
    // in a full stop.
    const QString head = sentence(m_kind);
    return m_detail.isEmpty() ? head + QLatin1Char('.') : head + QStringLiteral(": ") + m_detail;
}

} // namespace kelvane
