#pragma once

#include "Platform/SecretKeyItem.h"

namespace kelvane {

// The model-provider API key that agents in the shared Control container use.
class ControlAPIKeyStore final : public SecretKeyItem
{
public:
    static constexpr const char *kService = "Kelvane Control API Key";
    static constexpr const char *kAccount = "anthropic";

    explicit ControlAPIKeyStore(std::shared_ptr<SecretStore> store)
        : SecretKeyItem(std::move(store), QString::fromLatin1(kService), QString::fromLatin1(kAccount))
    {
    }
};

} // namespace kelvane
