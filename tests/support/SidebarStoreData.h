/*
 * Puts a chat without events into both the database and the loaded store, writing its transcript
 * file first.
 */
#pragma once

// Chats with chosen fields saved into a ShellStoreFixture's store, for the sidebar's window tests.

#include "ShellStoreFixture.h"

#include <functional>

namespace kelvane::test {

inline Session addSidebarChat(ShellStoreFixture &f, const QString &id, const ProjectID &projectID,
                              const std::function<void(Session &)> &adjust = {})
{
    Session session(SessionID(id), projectID, BackendID::claudeCode, Timestamp::now());
    session.status = SessionStatus::awaitingInput;
    session.transcriptPath = f.environment.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
    // Runs before the file is written, so a changed transcriptPath decides where the transcript
    // goes.
    if (adjust)
        adjust(session);
    SessionHeader header;
    header.sessionID = session.id();
    header.worktree = f.environment.root();
    header.createdAt = session.createdAt();
    writeTranscript(session.transcriptPath, header);
    await(f.database->saveSession(session));
    // The row went straight to the database, so the store has to reload to show it.
    await(f.store->loadSessions());
    return session;
}

} // namespace kelvane::test
