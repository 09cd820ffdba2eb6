#pragma once

#include <QtCore/QByteArrayList>

namespace kelvane::EnvironmentScrub {

// The variables removed when blank, in the order they are looked at.
[[nodiscard]] const QByteArrayList &blankRemovedVariables(); // ANTHROPIC_API_KEY, XAI_API_KEY

// Removes each of them from the process environment when it is present and nothing but white
// space and line breaks, so that no agent process inherits an empty key. Any other value, and
// every other variable, stays as it is. Call before any thread starts.
void removeBlankAPIKeys();

} // namespace kelvane::EnvironmentScrub
