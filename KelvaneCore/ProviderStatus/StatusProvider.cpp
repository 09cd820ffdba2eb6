#include "StatusProvider.h"

namespace kelvane::StatusProviders {

const QList<StatusProvider> &all()
{
    static const QList<StatusProvider> providers{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai};
    return providers;
}

QString displayName(StatusProvider provider)
{
    switch (provider) {
    case StatusProvider::claude: return QStringLiteral("Claude");
    case StatusProvider::openai: return QStringLiteral("OpenAI");
    case StatusProvider::xai: return QStringLiteral("xAI");
    }
    return {};
}

std::optional<StatusProvider> forModel(const std::optional<QString> &model)
{
    const std::optional<BackendID> backend = backendForModel(model);
    if (!backend)
        return std::nullopt;
    switch (*backend) {
    case BackendID::claudeCode: return StatusProvider::claude;
    case BackendID::codex:
    case BackendID::codexExec: return StatusProvider::openai;
    case BackendID::grok: return StatusProvider::xai;
    }
    return std::nullopt;
}

} // namespace kelvane::StatusProviders
