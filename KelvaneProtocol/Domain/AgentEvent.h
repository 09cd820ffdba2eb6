#pragma once

// The normalised stream every agent backend produces: one envelope, eighteen kinds, and the
// payload record of each kind. Transcripts (JSON) and the remote protocol (CBOR) share the
// same members because both go through the encoders below.

#include "Base/Timestamp.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/JSONValue.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <variant>

namespace kelvane {

// ---- Sessions, text, tools and files ----------------------------------------------------

struct SessionStarted final
{
    QString backendSessionID;
    QString model;
    QString cwd;
    QStringList toolNames;
    std::optional<QString> nativeTranscriptPath;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static SessionStarted decode(const Decoder &decoder);
    friend bool operator==(const SessionStarted &, const SessionStarted &) = default;
};

// A piece of one message: user text, assistant text or thinking. A partial chunk continues the
// text seen so far for its messageID; a whole one replaces it.
struct TextChunk final
{
    QString messageID;
    QString text;
    bool isPartial = false;
    std::optional<QString> parentToolCallID; // the call that spawned the subagent

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static TextChunk decode(const Decoder &decoder);
    friend bool operator==(const TextChunk &, const TextChunk &) = default;
};

struct ToolCall final
{
    QString toolCallID;
    QString name;
    JSONValue input;
    std::optional<QString> parentToolCallID;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static ToolCall decode(const Decoder &decoder);
    friend bool operator==(const ToolCall &, const ToolCall &) = default;
};

// The fragments of one call, concatenated in arrival order, give its input's JSON text.
struct ToolInputDelta final
{
    QString toolCallID;
    QString partialJSON;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static ToolInputDelta decode(const Decoder &decoder);
    friend bool operator==(const ToolInputDelta &, const ToolInputDelta &) = default;
};

struct ToolResult final
{
    QString toolCallID;
    JSONValue content;
    bool isError = false;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static ToolResult decode(const Decoder &decoder);
    friend bool operator==(const ToolResult &, const ToolResult &) = default;
};

struct FileChange final
{
    enum class ChangeKind { add, update, delete_, rename };

    QString path;
    ChangeKind kind = ChangeKind::update;
    std::optional<QString> toolCallID;
    std::optional<QString> diffHint;
    // A rename's new path; path is the old one.
    std::optional<QString> destination;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static FileChange decode(const Decoder &decoder);
    friend bool operator==(const FileChange &, const FileChange &) = default;
};

template<>
struct EnumTraits<FileChange::ChangeKind>
{
    static constexpr std::pair<FileChange::ChangeKind, const char *> values[] = {
        {FileChange::ChangeKind::add, "add"},
        {FileChange::ChangeKind::update, "update"},
        {FileChange::ChangeKind::delete_, "delete"},
        {FileChange::ChangeKind::rename, "rename"},
    };
};

inline size_t qHash(FileChange::ChangeKind k, size_t seed = 0)
{
    return ::qHash(toRawValue(k), seed);
}

// ---- Usage, limits, run ends, errors, notes and raw events -------------------------------

// Absent means "not reported", never zero.
struct Usage final
{
    std::optional<qint64> inputTokens;
    std::optional<qint64> cachedInputTokens;
    std::optional<qint64> cacheCreationInputTokens;
    std::optional<qint64> outputTokens;
    std::optional<qint64> reasoningTokens;
    std::optional<double> costUSD;
    std::optional<qint64> contextInputTokens;

    // Input, cached input, cache creation, output and reasoning tokens; saturates at the
    // 64-bit limits instead of overflowing.
    [[nodiscard]] qint64 totalTokens() const;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Usage decode(const Decoder &decoder);
    friend bool operator==(const Usage &, const Usage &) = default;
};

struct RateLimit final
{
    std::optional<QString> status;
    std::optional<QString> rateLimitType;
    std::optional<Timestamp> resetsAt;
    std::optional<bool> isUsingOverage;
    std::optional<QString> overageStatus;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static RateLimit decode(const Decoder &decoder);
    friend bool operator==(const RateLimit &, const RateLimit &) = default;
};

struct TurnCompleted final
{
    std::optional<QString> stopReason;
    std::optional<Usage> usage;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static TurnCompleted decode(const Decoder &decoder);
    friend bool operator==(const TurnCompleted &, const TurnCompleted &) = default;
};

struct RunFinished final
{
    enum class Outcome { completed, interrupted, errored, maxTurns };

    Outcome outcome = Outcome::completed;
    std::optional<QString> finalText;
    std::optional<Usage> totalUsage;
    std::optional<qint64> durationMs;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static RunFinished decode(const Decoder &decoder);
    friend bool operator==(const RunFinished &, const RunFinished &) = default;
};

template<>
struct EnumTraits<RunFinished::Outcome>
{
    static constexpr std::pair<RunFinished::Outcome, const char *> values[] = {
        {RunFinished::Outcome::completed, "completed"},
        {RunFinished::Outcome::interrupted, "interrupted"},
        {RunFinished::Outcome::errored, "errored"},
        {RunFinished::Outcome::maxTurns, "maxTurns"},
    };
};

inline size_t qHash(RunFinished::Outcome o, size_t seed = 0)
{
    return ::qHash(toRawValue(o), seed);
}

struct AgentError final
{
    bool recoverable = false;
    QString message;
    // A null member reads back as absent.
    std::optional<JSONValue> native;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static AgentError decode(const Decoder &decoder);
    friend bool operator==(const AgentError &, const AgentError &) = default;
};

struct NoteLock final
{
    enum class State { waiting, acquired, released };

    State state = State::waiting;
    QStringList paths;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static NoteLock decode(const Decoder &decoder);
    friend bool operator==(const NoteLock &, const NoteLock &) = default;
};

template<>
struct EnumTraits<NoteLock::State>
{
    static constexpr std::pair<NoteLock::State, const char *> values[] = {
        {NoteLock::State::waiting, "waiting"},
        {NoteLock::State::acquired, "acquired"},
        {NoteLock::State::released, "released"},
    };
};

inline size_t qHash(NoteLock::State s, size_t seed = 0)
{
    return ::qHash(toRawValue(s), seed);
}

// A line the system writes into a chat's stream. False flags are never written; a missing or
// null flag reads as false.
struct NoteEvent final
{
    static constexpr QStringView kAutoshipPrefix = u"Autoship:";
    static constexpr QStringView kTovrixPrefix = u"tovrix:";

    QString text;
    std::optional<QString> icon;
    bool autoshipShipped = false;
    bool lockEvent = false;
    std::optional<NoteLock> lock;

    // Case-sensitive prefix tests.
    [[nodiscard]] bool isAutoship() const { return text.startsWith(kAutoshipPrefix); }
    [[nodiscard]] bool isTovrix() const { return text.startsWith(kTovrixPrefix); }

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static NoteEvent decode(const Decoder &decoder);
    friend bool operator==(const NoteEvent &, const NoteEvent &) = default;
};

// A native event without a normalised kind. Unlike AgentError.native, null stays JSON null.
struct Raw final
{
    JSONValue native;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Raw decode(const Decoder &decoder);
    friend bool operator==(const Raw &, const Raw &) = default;
};

// ---- The envelope ------------------------------------------------------------------------

class AgentEvent final
{
public:
    // What happened, with its payload. Encoded flat: {"type": tag, ...payload members}.
    class Kind final
    {
    public:
        // Case order is fixed: it is the index the status rule and readers rely on.
        enum class Case : quint8 {
            sessionStarted,
            userText,
            assistantText,
            thinking,
            toolCallStarted,
            toolCallInputDelta,
            toolCallCompleted,
            toolResult,
            fileChange,
            approvalRequested,
            approvalResolved,
            usage,
            rateLimit,
            turnCompleted,
            runFinished,
            error,
            note,
            raw,
        };
        static constexpr int kCaseCount = 18;

        using Payload = std::variant<SessionStarted, TextChunk, ToolCall, ToolInputDelta, ToolResult, FileChange,
                                     ApprovalRequest, ApprovalResolved, Usage, RateLimit, TurnCompleted,
                                     RunFinished, AgentError, NoteEvent, Raw>;

        [[nodiscard]] static Kind sessionStarted(SessionStarted p) { return Kind(Case::sessionStarted, std::move(p)); }
        [[nodiscard]] static Kind userText(TextChunk p) { return Kind(Case::userText, std::move(p)); }
        [[nodiscard]] static Kind assistantText(TextChunk p) { return Kind(Case::assistantText, std::move(p)); }
        [[nodiscard]] static Kind thinking(TextChunk p) { return Kind(Case::thinking, std::move(p)); }
        [[nodiscard]] static Kind toolCallStarted(ToolCall p) { return Kind(Case::toolCallStarted, std::move(p)); }
        [[nodiscard]] static Kind toolCallInputDelta(ToolInputDelta p)
        {
            return Kind(Case::toolCallInputDelta, std::move(p));
        }
        [[nodiscard]] static Kind toolCallCompleted(ToolCall p) { return Kind(Case::toolCallCompleted, std::move(p)); }
        [[nodiscard]] static Kind toolResult(ToolResult p) { return Kind(Case::toolResult, std::move(p)); }
        [[nodiscard]] static Kind fileChange(FileChange p) { return Kind(Case::fileChange, std::move(p)); }
        [[nodiscard]] static Kind approvalRequested(ApprovalRequest p)
        {
            return Kind(Case::approvalRequested, std::move(p));
        }
        [[nodiscard]] static Kind approvalResolved(ApprovalResolved p)
        {
            return Kind(Case::approvalResolved, std::move(p));
        }
        [[nodiscard]] static Kind usage(Usage p) { return Kind(Case::usage, std::move(p)); }
        [[nodiscard]] static Kind rateLimit(RateLimit p) { return Kind(Case::rateLimit, std::move(p)); }
        [[nodiscard]] static Kind turnCompleted(TurnCompleted p) { return Kind(Case::turnCompleted, std::move(p)); }
        [[nodiscard]] static Kind runFinished(RunFinished p) { return Kind(Case::runFinished, std::move(p)); }
        [[nodiscard]] static Kind error(AgentError p) { return Kind(Case::error, std::move(p)); }
        [[nodiscard]] static Kind note(NoteEvent p) { return Kind(Case::note, std::move(p)); }
        [[nodiscard]] static Kind raw(Raw p) { return Kind(Case::raw, std::move(p)); }

        [[nodiscard]] Case kindCase() const { return m_case; }
        [[nodiscard]] bool is(Case c) const { return m_case == c; }
        // The case name, written as "type".
        [[nodiscard]] QString tag() const { return tagOf(m_case); }
        [[nodiscard]] static QString tagOf(Case c);
        [[nodiscard]] static std::optional<Case> caseForTag(QStringView tag);

        [[nodiscard]] const Payload &payload() const { return m_payload; }
        // The payload when it has that record type (for TextChunk and ToolCall check the case
        // too: several cases share them).
        template<class T>
        [[nodiscard]] const T *as() const
        {
            return std::get_if<T>(&m_payload);
        }

        [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
        [[nodiscard]] static Kind decode(const Decoder &decoder);

        friend bool operator==(const Kind &, const Kind &) = default;

    private:
        Kind(Case c, Payload payload) : m_case(c), m_payload(std::move(payload)) {}

        Case m_case;
        Payload m_payload;
    };

    AgentEvent(SessionID sessionID, quint64 seq, Timestamp at, BackendID backend, std::optional<QString> nativeType,
               Kind kind)
        : m_data(std::make_shared<const Data>(
              Data{std::move(sessionID), seq, at, backend, std::move(nativeType), std::move(kind)}))
    {
    }

    [[nodiscard]] const SessionID &sessionID() const { return data().sessionID; }
    [[nodiscard]] quint64 seq() const { return data().seq; }
    [[nodiscard]] Timestamp at() const { return data().at; }
    [[nodiscard]] BackendID backend() const { return data().backend; }
    [[nodiscard]] const std::optional<QString> &nativeType() const { return data().nativeType; }
    [[nodiscard]] const Kind &kind() const { return data().kind; }

    [[nodiscard]] AgentEvent withSeq(quint64 seq) const
    {
        Data copy = data();
        copy.seq = seq;
        return AgentEvent(std::move(copy));
    }

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static AgentEvent decode(const Decoder &decoder);

    friend bool operator==(const AgentEvent &a, const AgentEvent &b)
    {
        return a.m_data == b.m_data || a.data() == b.data();
    }

private:
    struct Data
    {
        SessionID sessionID;
        quint64 seq = 0;
        Timestamp at;
        BackendID backend = BackendID::claudeCode;
        std::optional<QString> nativeType;
        Kind kind;
        friend bool operator==(const Data &, const Data &) = default;
    };

    explicit AgentEvent(Data data) : m_data(std::make_shared<const Data>(std::move(data))) {}
    [[nodiscard]] const Data &data() const { return m_data ? *m_data : movedFrom(); }
    [[nodiscard]] static const Data &movedFrom();

    // Never changed once made: a chat's history, its projection and its rows hold the same
    // event, and a copy costs a reference count.
    std::shared_ptr<const Data> m_data; // null only when moved from
};

} // namespace kelvane
