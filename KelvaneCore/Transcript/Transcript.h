#pragma once

// A chat's transcript file: UTF-8 JSON Lines, the SessionHeader on the first line and one
// AgentEvent per line after it, every line ending in a line feed. Both kinds of line use one
// JSON form: compact, keys sorted, "/" unescaped, absent optionals left out and dates as
// ISO-8601 in UTC with whole seconds.

#include "Base/Timestamp.h"
#include "Coding/Coding.h"
#include "Domain/AgentEvent.h"
#include "Domain/CoreIdentifiers.h"
#include "Util/FileError.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// The first line of a transcript.
struct SessionHeader final
{
    static constexpr int kCurrentVersion = 1;

    int version = kCurrentVersion;
    SessionID sessionID;
    BackendID backend = BackendID::claudeCode;
    std::optional<QString> backendSessionID;
    QString worktree; // the chat's working directory: its worktree or the project's root
    std::optional<QString> model;
    std::optional<QString> nativeTranscriptPath;
    Timestamp createdAt;

    friend bool operator==(const SessionHeader &, const SessionHeader &) = default;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    // The optional members may be missing; unknown members are ignored.
    [[nodiscard]] static SessionHeader decode(const Decoder &decoder);
};

namespace Transcript {

inline constexpr QLatin1StringView kFileName{"transcript.jsonl"};

// <transcripts directory>/<chat id>/transcript.jsonl
[[nodiscard]] QString filePath(const SessionID &sessionID);

// One line of the file, without its line feed. Throws EncodingError.
[[nodiscard]] QByteArray encodeLine(const SessionHeader &header);
[[nodiscard]] QByteArray encodeLine(const AgentEvent &event);

} // namespace Transcript

// What appendAll did with its events.
struct AppendedEvents final
{
    // Every event in the given order: a written one as the file holds it, a refused one as it
    // was given.
    QList<AgentEvent> events;
    // The events left out of the file because they cannot be encoded or would not read back
    // (EncodingError), by their place in events.
    QList<std::pair<qsizetype, std::exception_ptr>> refused;
};

// The one writer of a chat's transcript. An actor: its operations run one at a time, in the
// order they were called, off the caller's thread (on threads shared by the writers of regular
// files, on one of the writer's own otherwise), and are awaited from the caller's event loop.
// An append to a regular file with nothing queued ahead of it is written at once on the calling
// thread; appends waiting behind other work share one write.
// Every failure is thrown to the awaiting caller (FileError, EncodingError); nothing is retried.
// The ways of opening block briefly on the file system and may be called from any thread.
class TranscriptWriter final
{
public:
    // Creates the file with any missing parent folders (an existing file is emptied) and writes
    // the header line.
    [[nodiscard]] static std::unique_ptr<TranscriptWriter> create(const QString &path, const SessionHeader &header);

    // Continues an existing file; never creates one. An append cut off by a crash leaves a last
    // line without its line feed: that tail is cut back to the last line feed first. A file
    // without one complete line cannot be continued (FileError::Kind::CorruptFile).
    // lastSeq is the seq of the last event read from the file (or the chat's stored one).
    [[nodiscard]] static std::unique_ptr<TranscriptWriter> openForAppending(const QString &path, quint64 lastSeq);
    // The same, for a file that may never be written again (a chat rebuilt at launch): a file
    // that cannot be opened for writing is refused now, as by openForAppending, but the writer
    // holds no descriptor until its first operation. That operation opens the file, repairing
    // its end as openForAppending does, before anything else; when the opening fails (a file
    // without one complete line: FileError::Kind::CorruptFile) its error goes to that
    // operation's caller, and the next operation tries again. Until then sync() has nothing to
    // flush and close() touches no file.
    [[nodiscard]] static std::unique_ptr<TranscriptWriter> openOnFirstUse(const QString &path, quint64 lastSeq);

    ~TranscriptWriter();
    TranscriptWriter(const TranscriptWriter &) = delete;
    TranscriptWriter &operator=(const TranscriptWriter &) = delete;

    [[nodiscard]] const QString &path() const;
    // The seq of the last event stamped; an append that failed has still used its number.
    [[nodiscard]] quint64 lastSeq() const;

    // Stamps the event with the next seq, whatever seq it carried, and writes its line with one
    // write. Returns the event as the file holds it (times cut to whole seconds, what JSON cannot
    // tell apart folded), so it compares equal to what a later read gives back. A failed write
    // leaves no partial line behind.
    [[nodiscard]] QCoro::Task<AgentEvent> append(AgentEvent event);
    // The same for several events with one write: consecutive numbers, in the given order. An
    // event that cannot be encoded is refused alone: the others are written, its number is
    // used. A failed write fails them all and leaves none of their lines behind; their numbers
    // are used.
    [[nodiscard]] QCoro::Task<AppendedEvents> appendAll(QList<AgentEvent> events);

    // Rewrites the file to the old header line, byte for byte, followed by these events exactly
    // as given (no renumbering); the next append follows the last of them. The new content is
    // written beside the file and renamed over it, so a crash leaves the old or the new file,
    // never a mix.
    [[nodiscard]] QCoro::Task<> truncate(QList<AgentEvent> kept);

    // Flushes the file to stable storage; appends alone do not.
    [[nodiscard]] QCoro::Task<> sync();
    // The same for what has been written so far, without holding the writer: later appends go
    // on while the disk flushes (on a thread of the pool). Later sync() calls and close() still
    // cover everything.
    [[nodiscard]] QCoro::Task<> syncBehind();
    // Tests: runs before each flush, on the thread that flushes, to hold one (a disk that is slow to
    // flush). Set before the writer is used.
    void setBeforeSyncForTesting(std::function<void()> hook);
    // Closes the file; later operations fail with FileError::Kind::Closed. Dropping a writer
    // closes it too, without flushing.
    [[nodiscard]] QCoro::Task<> close();

    struct State; // defined, and only used, in the implementation

private:
    explicit TranscriptWriter(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

// Reads a whole transcript. A plain value: readers of different files may run in parallel.
class TranscriptReader final
{
public:
    // A line that was left out of the result.
    struct SkippedLine
    {
        qsizetype lineNumber = 0; // 1-based, blank lines counted
        qint64 offset = 0;        // of the line's first byte
        QString reason;

        friend bool operator==(const SkippedLine &, const SkippedLine &) = default;
    };

    struct Contents
    {
        SessionHeader header;
        QList<AgentEvent> events; // in file order, as stored
        // Complete event lines that did not decode; the lines after them are still read.
        QList<SkippedLine> skippedLines;
        // Bytes after the last line feed: an append cut off mid-write. Never taken as an event.
        std::optional<SkippedLine> tornLastLine;

        [[nodiscard]] bool isIntact() const { return skippedLines.isEmpty() && !tornLastLine; }
    };

    explicit TranscriptReader(QString path) : m_path(std::move(path)) {}

    [[nodiscard]] const QString &path() const { return m_path; }

    // Throws FileError when the file cannot be read or holds no complete line
    // (FileError::Kind::CorruptFile, with the path), DecodingError when the header line does
    // not decode. Blank lines are ignored.
    [[nodiscard]] Contents read() const;

    // The header and the last event, when the first line is the header and the file ends with
    // a whole event line; reads those two lines only. Absent when that is not so (only a
    // header, a cut-off or undecodable end, an unreadable file): read() then says what is there.
    struct Ends
    {
        SessionHeader header;
        AgentEvent last;
    };
    [[nodiscard]] std::optional<Ends> readEnds() const;

private:
    QString m_path;
};

} // namespace kelvane
