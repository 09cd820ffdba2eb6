#pragma once

#include "Base/Error.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// Why an integration into a user's checkout did not go ahead, or what it could not undo.
class IntegrationError final : public Error
{
public:
    enum class Kind {
        // The user's uncommitted changes there touch files the merge changes: nothing was done.
        blocked,
        // The integration failed and the user's set-aside changes could not all be put back:
        // their version of each file is in place, and the stash is kept.
        stashKept,
    };

    [[nodiscard]] static IntegrationError blocked(QString checkout, QStringList files)
    {
        return IntegrationError(Kind::blocked, std::move(checkout), std::move(files), {});
    }
    [[nodiscard]] static IntegrationError stashKept(QString checkout, QString stash, QString cause)
    {
        return IntegrationError(Kind::stashKept, std::move(checkout), {}, std::move(stash), std::move(cause));
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const QString &checkout() const { return m_checkout; }
    [[nodiscard]] const QStringList &files() const { return m_files; } // blocked
    [[nodiscard]] const QString &stash() const { return m_stash; }     // stashKept
    // blocked: "your unsaved changes in <files> in <checkout>"; stashKept: the failure, then
    // where the changes are kept.
    [[nodiscard]] QString description() const override;

private:
    IntegrationError(Kind kind, QString checkout, QStringList files, QString stash, QString cause = {})
        : m_kind(kind)
        , m_checkout(std::move(checkout))
        , m_files(std::move(files))
        , m_stash(std::move(stash))
        , m_cause(std::move(cause))
    {
        settleWhat();
    }

    Kind m_kind;
    QString m_checkout;
    QStringList m_files;
    QString m_stash;
    QString m_cause;
};

} // namespace kelvane
