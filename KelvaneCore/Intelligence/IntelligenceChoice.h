#pragma once

#include "Platform/LanguageModel.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

class SettingsStore;

// The user's choice of language model for the intelligence jobs, stored under
// "kelvane.intelligenceModel" by its raw value.
enum class IntelligenceChoice {
    local,       // "onDevice": the server the user runs on this machine
    remote,      // "privateCloudCompute": the remote https endpoint
    energyAware, // "energyAware": local on mains power, remote on battery
    off,         // "off": no model; every job gives its model-free answer
};

namespace IntelligenceChoices {

// In the order the settings window lists them.
[[nodiscard]] const QList<IntelligenceChoice> &all();
[[nodiscard]] QString rawValue(IntelligenceChoice choice);
// A text that names no choice is the local one.
[[nodiscard]] IntelligenceChoice fromRawValue(const QString &raw);
// Read afresh at every call; a missing value, or one of another type, is the local choice.
[[nodiscard]] IntelligenceChoice current(const SettingsStore &settings);
// The route requests go to; nothing when the choice is off. There is no crossing between the
// routes: an unavailable route gives the model-free answers, never the other route.
[[nodiscard]] std::optional<ModelRoute> route(IntelligenceChoice choice, bool onACPower);

} // namespace IntelligenceChoices
} // namespace kelvane
