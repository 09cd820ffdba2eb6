#pragma once

// The two chats many store tests work with, and the state a finished turn leaves a chat in.

#include "Domain/CoreIdentifiers.h"
#include "Domain/SessionStatus.h"
#include "Records/Session.h"

#include <QtCore/QString>

namespace kelvane::test {

inline const SessionID kA{QStringLiteral("A")};
inline const SessionID kB{QStringLiteral("B")};

// The chat waits for its user, as after a turn that ended with a question.
inline void waiting(Session &s)
{
    s.status = SessionStatus::awaitingInput;
    s.lastTurnDisposition = TurnDisposition::awaitingInput;
}

} // namespace kelvane::test
