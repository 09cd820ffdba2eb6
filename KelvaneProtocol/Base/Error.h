#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <exception>

namespace kelvane {

// The base of every error the project throws: each keeps its own kind and payload, and gives its
// text through description(); what() is the same text in UTF-8. userText() is what a person
// reads in the window: the same unless description() names the case and its payload.
class Error : public std::exception
{
public:
    [[nodiscard]] virtual QString description() const = 0;
    [[nodiscard]] virtual QString userText() const { return description(); }
    const char *what() const noexcept final { return m_what.constData(); }

protected:
    Error() = default;
    // Called by each final class once its members are set, so what() is ready before the
    // error crosses a thread.
    void settleWhat() { m_what = description().toUtf8(); }

private:
    QByteArray m_what;
};

// The text of any captured exception for a person: a kelvane::Error's userText, another
// exception's what(), or a fixed text for anything else.
[[nodiscard]] QString describe(const std::exception_ptr &error);
// The same with a kelvane::Error's description, its case and payload, for logs.
[[nodiscard]] QString describeInDetail(const std::exception_ptr &error);

} // namespace kelvane
