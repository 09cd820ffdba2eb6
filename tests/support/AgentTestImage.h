#pragma once

#include "OciTestImages.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace kelvane::test {

// Why agents' containers cannot be built here (node or git missing); empty when they can.
[[nodiscard]] QString agentImageSkipReason();

// The image agents run in: this machine's busybox, node and git and the folders agents use
// (/mnt/agent, /root); no bridge to the control socket, whose port the engine holds. The extra
// layers come on top, in their order.
[[nodiscard]] TestImage agentTestImage(const QList<QList<LayerEntry>> &extraLayers = {});

// The same with the tests' fake agent as /usr/bin/claude (found only in the image), which plays
// the scenario whose path the file at scenarioPointer names; that file must be visible in the
// container (the Control folder is).
// recordingAtHome: the agent runs a copy of the scenario in its home and records beside it there,
// for a guest that can write nothing of the project.
[[nodiscard]] TestImage fakeClaudeImage(const QString &scenarioPointer, bool recordingAtHome = false);

} // namespace kelvane::test
