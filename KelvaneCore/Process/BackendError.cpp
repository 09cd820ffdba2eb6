#include "BackendError.h"

#include "Util/ErrorText.h"

namespace kelvane {

namespace {

QString caseName(BackendError::Kind kind)
{
    switch (kind) {
    case BackendError::Kind::unsupported: return QStringLiteral("unsupported");
    case BackendError::Kind::spawnFailed: return QStringLiteral("spawnFailed");
    case BackendError::Kind::protocolViolation: return QStringLiteral("protocolViolation");
    case BackendError::Kind::notRunning: return QStringLiteral("notRunning");
    }
    return QString();
}

} // namespace

BackendError::BackendError(Kind kind, QString text)
    : m_kind(kind)
    , m_text(std::move(text))
{
    settleWhat();
}

QString BackendError::description() const
{
    if (m_kind == Kind::notRunning)
        return caseName(m_kind);
    return caseName(m_kind) + u'(' + ErrorText::quoted(m_text) + u')';
}

QString BackendError::userText() const
{
    switch (m_kind) {
    case Kind::unsupported: return m_text;
    case Kind::spawnFailed: return QStringLiteral("Could not start: ") + m_text;
    case Kind::protocolViolation: return QStringLiteral("The agent's output could not be read: ") + m_text;
    case Kind::notRunning: return QStringLiteral("The agent is not running");
    }
    return description();
}

} // namespace kelvane
