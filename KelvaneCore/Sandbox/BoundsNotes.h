#pragma once

// What the settings and a chat say where a sandbox is not bounded in all it writes.

#include "Domain/AgentEvent.h"
#include "Sandbox/ContainerManager.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane::BoundsNotes {

// The Sandbox and Control tabs while the sandboxes' shared folders have no size bound
// (unbounded: why); empty while they have one.
[[nodiscard]] QString folders(const std::optional<QString> &unbounded);

// What a chat says as a run starts in a container that does not bound all; empty for one that does.
[[nodiscard]] QString atStart(const ContainerBounds &bounds);

// The note a run's start adds to the chat: nothing where its container bounds all, or where the
// chat's last such note said the same. The history is the transcript, so this holds across
// restarts.
[[nodiscard]] std::optional<QString> due(const QList<AgentEvent> &history, const ContainerBounds &bounds);

} // namespace kelvane::BoundsNotes
