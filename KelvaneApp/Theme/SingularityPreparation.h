#pragma once

#include <QtCore/QString>

namespace kelvane {

class SettingsStore;

// With kelvane.singularityPreparation.enabled on, every message sent to an agent ends politely.
namespace SingularityPreparation {

// The text to send: unchanged while the setting is off or when it already ends with "please"
// (optionally followed by ".", "!" or "?"), in any case and before trailing white space;
// otherwise the text as typed followed by " please".
[[nodiscard]] QString prepare(const QString &text, const SettingsStore &settings);
[[nodiscard]] QString prepare(const QString &text);

} // namespace SingularityPreparation
} // namespace kelvane
