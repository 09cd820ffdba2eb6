#pragma once

#include "Base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <exception>

namespace kelvane {

// The error of the agent backends and of local child processes. description() is the plain
// textual form for logs and tests, the case with its payload, e.g.
// spawnFailed("claude: No such file or directory") or notRunning; userText() says it in words.
class BackendError final : public Error
{
public:
    enum class Kind { unsupported, spawnFailed, protocolViolation, notRunning };

    [[nodiscard]] static BackendError unsupported(QString text) { return {Kind::unsupported, std::move(text)}; }
    [[nodiscard]] static BackendError spawnFailed(QString text) { return {Kind::spawnFailed, std::move(text)}; }
    [[nodiscard]] static BackendError protocolViolation(QString text)
    {
        return {Kind::protocolViolation, std::move(text)};
    }
    [[nodiscard]] static BackendError notRunning() { return {Kind::notRunning, QString()}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The string payload; empty for notRunning.
    [[nodiscard]] const QString &text() const { return m_text; }
    [[nodiscard]] QString description() const override;
    [[nodiscard]] QString userText() const override;

    friend bool operator==(const BackendError &a, const BackendError &b)
    {
        return a.m_kind == b.m_kind && a.m_text == b.m_text;
    }

private:
    BackendError(Kind kind, QString text);

    Kind m_kind;
    QString m_text;
};

} // namespace kelvane
