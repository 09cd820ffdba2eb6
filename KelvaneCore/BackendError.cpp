#include "BackendError.h"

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

// Written like a string literal: quotes and backslashes escaped, control characters as \n, \r,
// \t, \0 or \u{hex} (C0, DEL and C1), so the printed form is always one line.
QString quoted(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"': out += QStringLiteral("\\\""); break;
        case u'\\': out += QStringLiteral("\\\\"); break;
        case u'\n': out += QStringLiteral("\\n"); break;
        case u'\r': out += QStringLiteral("\\r"); break;
        case u'\t': out += QStringLiteral("\\t"); break;
        case u'\0': out += QStringLiteral("\\0"); break;
        default:
            if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
                out += QStringLiteral("\\u{%1}").arg(uint(u), 0, 16);
            else
                out += c;
        }
    }
    return out + u'"';
}

} // namespace

BackendError::BackendError(Kind kind, QString text)
    : m_kind(kind), m_text(std::move(text)), m_what(description().toUtf8())
{
}

QString BackendError::description() const
{
    if (m_kind == Kind::notRunning)
        return caseName(m_kind);
    return caseName(m_kind) + u'(' + quoted(m_text) + u')';
}

} // namespace kelvane
