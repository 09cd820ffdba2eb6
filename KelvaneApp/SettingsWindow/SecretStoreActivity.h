#pragma once

#include "Platform/SecretStore.h"
#include "Util/ErrorText.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// What a settings tab shows of its work with the secret store: whether an operation is under
// way, and what the store said when it could not be used. Each step says whether what is shown
// changed, for the tab to announce.
class SecretStoreActivity final
{
public:
    // consequence: what the failure means for the tab, after the store's own words.
    explicit SecretStoreActivity(QString consequence) : m_consequence(std::move(consequence)) {}

    [[nodiscard]] bool busy() const { return m_pending > 0; }
    [[nodiscard]] const QString &problem() const { return m_problem; }

    [[nodiscard]] bool begin() { return m_pending++ == 0; }
    [[nodiscard]] bool end() { return --m_pending == 0; }

    [[nodiscard]] bool setError(const std::optional<SecretStoreError> &error)
    {
        return setProblem(error ? ErrorText::endingWithStop(error->description()) + QLatin1Char(' ') + m_consequence
                                : QString());
    }
    [[nodiscard]] bool setProblem(const QString &problem)
    {
        if (problem == m_problem)
            return false;
        m_problem = problem;
        return true;
    }

private:
    QString m_consequence;
    QString m_problem;
    int m_pending = 0;
};

} // namespace kelvane
