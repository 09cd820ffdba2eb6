#pragma once

#include "Coding/Coding.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// A model provider whose public status feed is watched.
enum class StatusProvider { claude, openai, xai };

template<>
struct EnumTraits<StatusProvider>
{
    static constexpr std::pair<StatusProvider, const char *> values[] = {
        {StatusProvider::claude, "claude"},
        {StatusProvider::openai, "openai"},
        {StatusProvider::xai, "xai"},
    };
};

inline size_t qHash(StatusProvider p, size_t seed = 0)
{
    return ::qHash(static_cast<int>(p), seed);
}

namespace StatusProviders {

[[nodiscard]] const QList<StatusProvider> &all(); // claude, openai, xai
[[nodiscard]] QString displayName(StatusProvider provider);
// The provider of the model's backend; none for a model of no known backend.
[[nodiscard]] std::optional<StatusProvider> forModel(const std::optional<QString> &model);

} // namespace StatusProviders
} // namespace kelvane
