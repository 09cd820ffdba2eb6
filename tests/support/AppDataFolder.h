/*
 * Writes the files and database rows that a finished set of chats would leave behind, so that a
 * benchmark can start on realistic data. For each chat the transcript goes to disk first, then a
 * session row that points to it and repeats its last sequence number. The two have to agree: the
 * same id, path and event count appear on both sides.
 */
#pragma once

// The application's own data folder (SupportPaths, under the test environment's home) filled
// with a user's chats: two projects with a folder each and `chats` finished chats of
// `eventsPerChat` messages, for the benchmarks that launch the application graph. Header only.

#include "Await.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Platform/SupportPaths.h"
#include "Records/Project.h"
#include "Records/Session.h"
#include "Transcript/Transcript.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace kelvane::test {

namespace detail {

// Alternates the speakers: 0, 2, 4 are the user's messages and 1, 3, 5 the assistant's, each with
// its own message id (m0, m1 and so on).
inline AgentEvent::Kind chatEventKind(int e)
{
    TextChunk chunk;
    chunk.messageID = QStringLiteral("m%1").arg(e);
    chunk.text = QStringLiteral("line %1 of the conversation, long enough to look like a reply").arg(e);
    return e % 2 == 0 ? AgentEvent::Kind::userText(chunk) : AgentEvent::Kind::assistantText(chunk);
}

} // namespace detail

inline void writeAppDataFolder(int chats, int eventsPerChat)
{
    QDir().mkpath(SupportPaths::dataDirectory());
    SQLiteMetadataStore database(SupportPaths::databasePath());
    for (int p = 0; p < 2; ++p) {
        const QString root = SupportPaths::homeDirectory() + QStringLiteral("/repos/p%1").arg(p);
        QDir().mkpath(root);
        await(database.saveProject(Project(
            ProjectID(QStringLiteral("P%1").arg(p)), QStringLiteral("Project %1").arg(p), root, GitRef("main"),
            std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
            std::nullopt, Timestamp(100), std::nullopt)));
    }
    for (int c = 0; c < chats; ++c) {
        // Padded to six digits, so chat 7 is CHAT-000007 and the ids sort as text in the order of
        // their numbers up to 999999.
        const SessionID id(QStringLiteral("CHAT-%1").arg(c, 6, 10, QLatin1Char('0')));
        const QString path =
            SupportPaths::transcriptsDirectory() + QStringLiteral("/%1/transcript.jsonl").arg(id.rawValue());
        // QFile creates a file but not the folders above it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        SessionHeader header;
        header.sessionID = id;
        header.worktree = SupportPaths::homeDirectory();
        header.createdAt = Timestamp(1000);
        QByteArray bytes = Transcript::encodeLine(header) + '\n';
        // Sequence numbers start at 1, so the last one equals eventsPerChat, which the row below
        // stores as lastSeq. With 3 events they are 1, 2 and 3; with none the transcript is the
        // header alone and lastSeq is 0.
        for (int e = 0; e < eventsPerChat; ++e)
            bytes += Transcript::encodeLine(AgentEvent(id, quint64(e + 1), Timestamp(1000 + c + e), BackendID::claudeCode,
                                                       std::nullopt, detail::chatEventKind(e)))
                + '\n';
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        // Even chats belong to P0 and odd ones to P1, the two projects saved above.
        Session session(id, ProjectID(QStringLiteral("P%1").arg(c % 2)), BackendID::claudeCode, Timestamp(1000));
        session.title = QStringLiteral("Chat %1").arg(c);
        session.status = SessionStatus::finished;
        session.transcriptPath = path;
        session.lastSeq = quint64(eventsPerChat);
        session.updatedAt = Timestamp(2000 + c);
        await(database.saveSession(session));
    }
}

} // namespace kelvane::test
