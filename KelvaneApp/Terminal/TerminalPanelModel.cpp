/*
 * Joins one chat's shell in the pool to the command bus. Attaching takes up a kept or newly
 * started session, and checkPending claims a command for the chat if that session is running. The
 * ticker then polls until the output has gone quiet or the limit has passed, and deliver types the
 * command and consumes it. A claim that ends in any other way goes through dropClaim.
 */
#include "TerminalPanelModel.h"

#include "Process/LoginShellPATH.h"

#include <QtQml/QQmlEngine>

namespace kelvane {

TerminalPanelModel::TerminalPanelModel(QUuid instance, QString sessionID, QString workingDirectory,
                                       TerminalSessionPool *pool, QObject *parent)
    : QObject(parent)
    , m_key{instance, std::move(sessionID)}
    , m_workingDirectory(std::move(workingDirectory))
    , m_pool(pool ? pool : new TerminalSessionPool(this))
{
    m_ticker.setInterval(kTickMs);
    connect(&m_ticker, &QTimer::timeout, this, &TerminalPanelModel::tick);
    connect(m_pool, &TerminalSessionPool::sessionEnded, this, [this](const TerminalSessionPool::Key &key) {
        if (key == m_key && m_session) {
            dropClaim(true);
            disconnect(m_session, nullptr, this, nullptr);
            m_session = nullptr;
            emit sessionChanged();
            emit statusChanged();
        }
    });
    // Coming back to the chat shows the shell it left.
    if (hasWorktree() && !m_key.chat.isEmpty())
        if (TerminalSession *kept = m_pool->find(m_key))
            attach(kept);
}

TerminalPanelModel::~TerminalPanelModel()
{
    // A claim not typed yet goes back to the bus for another terminal of the chat.
    dropClaim(true);
    if (m_session && m_pool)
        m_pool->detach(m_key);
}

QString TerminalPanelModel::statusText() const
{
    if (!m_session)
        return {};
    switch (m_session->state()) {
    case TerminalSession::State::Exited:
        return QStringLiteral("Shell exited (status %1) — press Return for a new one").arg(m_session->exitStatus());
    case TerminalSession::State::Failed:
        return m_session->failure();
    default:
        return {};
    }
}

bool TerminalPanelModel::ended() const
{
    return m_session && (m_session->state() == TerminalSession::State::Exited
                         || m_session->state() == TerminalSession::State::Failed);
}

void TerminalPanelModel::setBus(TerminalCommandBus *bus)
{
    if (m_bus == bus)
        return;
    if (m_bus)
        disconnect(m_bus, nullptr, this, nullptr);
    m_bus = bus;
    if (m_bus)
        connect(m_bus, &TerminalCommandBus::pendingChanged, this, &TerminalPanelModel::checkPending);
    // A command may have been posted before this bus was set, and no signal would come for it now.
    checkPending();
}

void TerminalPanelModel::ensureStarted()
{
    // An ended shell still counts as a session here, so its exit message stays until restart is
    // called.
    if (m_session || !hasWorktree() || m_key.chat.isEmpty())
        return;
    restart();
}

void TerminalPanelModel::restart()
{
    if (!hasWorktree() || m_key.chat.isEmpty() || !m_pool)
        return;
    if (m_session && !ended())
        return;
    if (m_session) {
        disconnect(m_session, nullptr, this, nullptr);
        m_pool->detach(m_key);
        m_session = nullptr;
    }
    TerminalSession *session = m_pool->create(m_key);
    TerminalSession::Launch launch;
    launch.program = m_program.isEmpty() ? LoginShellPATH::userShell() : m_program;
    launch.arguments = {QStringLiteral("-l")};
    launch.workingDirectory = m_workingDirectory;
    launch.environment = TerminalSession::shellEnvironment(QProcessEnvironment::systemEnvironment());
    session->start(launch);
    // The state signals are connected only here, after start, so attach itself announces the
    // status and looks for a command.
    attach(session);
}

void TerminalPanelModel::attach(TerminalSession *session)
{
    m_session = session;
    m_pool->attach(m_key);
    m_seenBytes = session->bytesRead();
    // A shell that has already printed is treated as having just gone quiet.
    m_lastOutputAt = m_seenBytes > 0 ? m_pool->now() : -1;
    connect(session, &TerminalSession::stateChanged, this, &TerminalPanelModel::statusChanged);
    // A shell that ended before typing its claim gives the command back.
    connect(session, &TerminalSession::stateChanged, this, [this] {
        if (ended())
            dropClaim(true);
    });
    connect(session, &TerminalSession::screenChanged, this, &TerminalPanelModel::outputArrived);
    emit sessionChanged();
    emit statusChanged();
    checkPending();
}

void TerminalPanelModel::openLink(const QString &target)
{
    if (m_pool)
        m_pool->openLink(target);
}

void TerminalPanelModel::dropClaim(bool giveBack)
{
    m_ticker.stop();
    if (!m_claimed)
        return;
    const QUuid id = m_claimed->id;
    // Cleared before the release, which emits pendingChanged and so runs checkPending again within
    // this call. A panel whose shell has ended stops there at the state check.
    m_claimed.reset();
    if (giveBack && m_bus)
        m_bus->release(id, this);
}

void TerminalPanelModel::checkPending()
{
    if (!m_bus || !m_session || m_session->state() != TerminalSession::State::Running)
        return;
    if (m_claimed) {
        // Replaced or dropped while waiting: forget the old one.
        if (m_bus->pending() && m_bus->pending()->id == m_claimed->id)
            return;
        // Nothing to give back: the bus ended the claim when it replaced or cleared the command.
        dropClaim(false);
    }
    const std::optional<TerminalCommandBus::Pending> pending = m_bus->pendingFor(m_key.chat);
    // If another terminal holds the claim, its release emits pendingChanged and brings this panel
    // back here.
    if (!pending || !m_bus->claim(pending->id, this))
        return;
    m_claimed = pending;
    m_ticker.start();
    // Checked at once, since a shell older than the limit needs no wait for the first tick.
    tick();
}

void TerminalPanelModel::outputArrived()
{
    if (!m_session || m_session->bytesRead() == m_seenBytes)
        return; // a redraw of our own, not the shell's output
    m_seenBytes = m_session->bytesRead();
    m_lastOutputAt = m_pool->now();
}

void TerminalPanelModel::tick()
{
    if (!m_claimed || !m_session || !m_pool)
        return;
    // Typed once the shell's first output has settled, so it does not land in the middle of
    // the profile's; never later than the limit after the start.
    outputArrived();
    // For a shell created at 1000 with its last output at 1400, typing is due from 1600. If output
    // keeps coming, the first tick from 4000 on types anyway. Without any output m_lastOutputAt
    // stays -1, so only the limit counts.
    const qint64 now = m_pool->now();
    const bool settled = m_lastOutputAt >= 0 && now - m_lastOutputAt >= kQuietMs;
    const bool late = now - m_pool->createdAt(m_key) >= kSettleLimitMs;
    if (settled || late)
        deliver();
}

void TerminalPanelModel::deliver()
{
    m_ticker.stop();
    if (!m_claimed || !m_session || m_session->state() != TerminalSession::State::Running)
        return;
    const TerminalCommandBus::Pending pending = *m_claimed;
    // Copied and cleared before consume, which emits pendingChanged and re-enters checkPending:
    // that must not find a claim already typed.
    m_claimed.reset();
    m_session->typeText(pending.command + u'\n');
    if (m_bus)
        m_bus->consume(pending.id);
}

} // namespace kelvane
