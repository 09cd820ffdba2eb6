#include "TerminalPanelModel.h"

#include "Process/LoginShellPATH.h"

#include <QtQml/QQmlEngine>

namespace kelvane {

TerminalPanelModel::TerminalPanelModel(QString sessionID, QString workingDirectory, QObject *parent)
    : QObject(parent), m_sessionID(std::move(sessionID)), m_workingDirectory(std::move(workingDirectory))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(kQuietMs);
    m_limit.setSingleShot(true);
    m_limit.setInterval(kSettleLimitMs);
    connect(&m_quiet, &QTimer::timeout, this, &TerminalPanelModel::deliver);
    connect(&m_limit, &QTimer::timeout, this, &TerminalPanelModel::deliver);
}

TerminalPanelModel::~TerminalPanelModel()
{
    // A claim not typed yet goes back to the bus for another terminal of the chat.
    if (m_bus && m_claimed)
        m_bus->release(m_claimed->id, this);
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
    checkPending();
}

void TerminalPanelModel::ensureStarted()
{
    if (m_session || !hasWorktree())
        return;
    restart();
}

void TerminalPanelModel::restart()
{
    if (!hasWorktree())
        return;
    if (m_session && !ended())
        return;
    delete m_session;
    m_session = new TerminalSession(this);
    QQmlEngine::setObjectOwnership(m_session, QQmlEngine::CppOwnership);
    connect(m_session, &TerminalSession::stateChanged, this, &TerminalPanelModel::statusChanged);
    // A shell that ended before typing its claim gives the command back.
    connect(m_session, &TerminalSession::stateChanged, this, [this] {
        if (ended() && m_claimed && m_bus) {
            const QUuid id = m_claimed->id;
            m_claimed.reset();
            m_quiet.stop();
            m_limit.stop();
            m_bus->release(id, this);
        }
    });
    connect(m_session, &TerminalSession::screenChanged, this, &TerminalPanelModel::outputArrived);
    TerminalSession::Launch launch;
    launch.program = m_program.isEmpty() ? LoginShellPATH::userShell() : m_program;
    launch.arguments = {QStringLiteral("-l")};
    launch.workingDirectory = m_workingDirectory;
    launch.environment = TerminalSession::shellEnvironment(QProcessEnvironment::systemEnvironment());
    m_sawOutput = false;
    m_sinceStart.start();
    m_session->start(launch);
    emit sessionChanged();
    emit statusChanged();
    checkPending();
}

void TerminalPanelModel::checkPending()
{
    if (!m_bus || !m_session || m_session->state() != TerminalSession::State::Running)
        return;
    if (m_claimed) {
        // Replaced or dropped while waiting: forget the old one.
        if (m_bus->pending() && m_bus->pending()->id == m_claimed->id)
            return;
        m_claimed.reset();
        m_quiet.stop();
        m_limit.stop();
    }
    const std::optional<TerminalCommandBus::Pending> pending = m_bus->pendingFor(m_sessionID);
    if (!pending || !m_bus->claim(pending->id, this))
        return;
    m_claimed = pending;
    // Typed once the shell's first output has settled, so a profile's question does not take
    // it as its answer; never later than the limit after the start.
    const qint64 left = qMax<qint64>(0, kSettleLimitMs - m_sinceStart.elapsed());
    m_limit.start(int(left));
    if (m_sawOutput)
        m_quiet.start();
}

void TerminalPanelModel::outputArrived()
{
    m_sawOutput = true;
    if (m_claimed)
        m_quiet.start();
}

void TerminalPanelModel::deliver()
{
    m_quiet.stop();
    m_limit.stop();
    if (!m_claimed || !m_session || m_session->state() != TerminalSession::State::Running)
        return;
    const TerminalCommandBus::Pending pending = *m_claimed;
    m_claimed.reset();
    m_session->typeText(pending.command + u'\n');
    if (m_bus)
        m_bus->consume(pending.id);
}

} // namespace kelvane
