/*
 * Walks a fixed list of API-key variables and unsets the blank ones, using SessionController's own
 * blank test so that both agree on what blank means.
 */
#include "EnvironmentScrub.h"

#include "Session/SessionController.h"

#include <QtCore/QString>

#include <cstdlib>

namespace kelvane::EnvironmentScrub {

const QByteArrayList &blankRemovedVariables()
{
    static const QByteArrayList names{QByteArrayLiteral("ANTHROPIC_API_KEY"), QByteArrayLiteral("XAI_API_KEY")};
    return names;
}

void removeBlankAPIKeys()
{
    for (const QByteArray &name : blankRemovedVariables()) {
        const char *value = std::getenv(name.constData());
        // Null means unset, unlike an empty value.
        if (!value)
            continue;
        if (SessionController::isBlankAPIKey(QString::fromLocal8Bit(value)))
            ::unsetenv(name.constData());
    }
}

} // namespace kelvane::EnvironmentScrub
