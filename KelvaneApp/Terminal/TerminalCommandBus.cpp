/*
 * Holds at most one command and one claimant for it. A post fills the slot, a terminal looks it up
 * by chat, claims it and consumes it by id. Replacing or clearing the command goes through
 * setPending, which also ends the claim.
 */
#include "TerminalCommandBus.h"

namespace kelvane {

TerminalCommandBus::TerminalCommandBus(QObject *parent) : QObject(parent) {}

QUuid TerminalCommandBus::post(const QString &command, const QString &sessionID)
{
    const QUuid id = QUuid::createUuid();
    setPending(Pending{id, command, sessionID});
    return id;
}

void TerminalCommandBus::setPending(std::optional<Pending> pending)
{
    if (pending == m_pending)
        return;
    m_pending = std::move(pending);
    // The claim belonged to the old command, so it goes before the signal: a listener may claim
    // the new one from inside it.
    m_claimedBy = nullptr;
    emit pendingChanged();
}

void TerminalCommandBus::consume(const QUuid &id)
{
    if (m_pending && m_pending->id == id)
        setPending(std::nullopt);
}

std::optional<TerminalCommandBus::Pending> TerminalCommandBus::pendingFor(const QString &sessionID) const
{
    if (m_pending && m_pending->sessionID == sessionID)
        return m_pending;
    return std::nullopt;
}

bool TerminalCommandBus::claim(const QUuid &id, QObject *terminal)
{
    if (!m_pending || m_pending->id != id)
        return false;
    // Claiming again by the same terminal succeeds, and a destroyed claimant blocks nobody, as the
    // QPointer is then null.
    if (m_claimedBy && m_claimedBy != terminal)
        return false;
    m_claimedBy = terminal;
    return true;
}

void TerminalCommandBus::release(const QUuid &id, QObject *terminal)
{
    if (!m_pending || m_pending->id != id || m_claimedBy != terminal)
        return;
    m_claimedBy = nullptr;
    emit pendingChanged(); // another terminal of the chat may take it
}

void TerminalCommandBus::chatOpened(const QString &sessionID)
{
    if (m_pending && m_pending->sessionID != sessionID)
        setPending(std::nullopt);
}

} // namespace kelvane
