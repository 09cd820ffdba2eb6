#include "AgentEvent.h"

#include <algorithm>
#include <limits>

namespace kelvane {

namespace {

// A JSON-tree member that must be present; null is the tree's null.
JSONValue decodeTree(const KeyedDecoder &k, const QString &key)
{
    return k.decoder(key).decode<JSONValue>();
}

constexpr const char *kTags[AgentEvent::Kind::kCaseCount] = {
    "sessionStarted", "userText",         "assistantText", "thinking",      "toolCallStarted", "toolCallInputDelta",
    "toolCallCompleted", "toolResult",    "fileChange",    "approvalRequested", "approvalResolved", "usage",
    "rateLimit",      "turnCompleted",    "runFinished",   "error",         "note",            "raw",
};

} // namespace

// ---- Sessions, text, tools and files ----

CodingValue SessionStarted::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("backendSessionID"), backendSessionID);
    k.encode(QStringLiteral("model"), model);
    k.encode(QStringLiteral("cwd"), cwd);
    k.encode(QStringLiteral("toolNames"), toolNames);
    k.encodeIfPresent(QStringLiteral("nativeTranscriptPath"), nativeTranscriptPath);
    return k.finish();
}

SessionStarted SessionStarted::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return SessionStarted{
        k.decode<QString>(QStringLiteral("backendSessionID")),
        k.decode<QString>(QStringLiteral("model")),
        k.decode<QString>(QStringLiteral("cwd")),
        k.decode<QStringList>(QStringLiteral("toolNames")),
        k.decodeIfPresent<QString>(QStringLiteral("nativeTranscriptPath")),
    };
}

CodingValue TextChunk::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("messageID"), messageID);
    k.encode(QStringLiteral("text"), text);
    k.encode(QStringLiteral("isPartial"), isPartial);
    k.encodeIfPresent(QStringLiteral("parentToolCallID"), parentToolCallID);
    return k.finish();
}

TextChunk TextChunk::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return TextChunk{
        k.decode<QString>(QStringLiteral("messageID")),
        k.decode<QString>(QStringLiteral("text")),
        k.decode<bool>(QStringLiteral("isPartial")),
        k.decodeIfPresent<QString>(QStringLiteral("parentToolCallID")),
    };
}

CodingValue ToolCall::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("toolCallID"), toolCallID);
    k.encode(QStringLiteral("name"), name);
    k.encode(QStringLiteral("input"), input);
    k.encodeIfPresent(QStringLiteral("parentToolCallID"), parentToolCallID);
    return k.finish();
}

ToolCall ToolCall::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return ToolCall{
        k.decode<QString>(QStringLiteral("toolCallID")),
        k.decode<QString>(QStringLiteral("name")),
        decodeTree(k, QStringLiteral("input")),
        k.decodeIfPresent<QString>(QStringLiteral("parentToolCallID")),
    };
}

CodingValue ToolInputDelta::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("toolCallID"), toolCallID);
    k.encode(QStringLiteral("partialJSON"), partialJSON);
    return k.finish();
}

ToolInputDelta ToolInputDelta::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return ToolInputDelta{
        k.decode<QString>(QStringLiteral("toolCallID")),
        k.decode<QString>(QStringLiteral("partialJSON")),
    };
}

CodingValue ToolResult::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("toolCallID"), toolCallID);
    k.encode(QStringLiteral("content"), content);
    k.encode(QStringLiteral("isError"), isError);
    return k.finish();
}

ToolResult ToolResult::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return ToolResult{
        k.decode<QString>(QStringLiteral("toolCallID")),
        decodeTree(k, QStringLiteral("content")),
        k.decode<bool>(QStringLiteral("isError")),
    };
}

CodingValue FileChange::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("path"), path);
    k.encode(QStringLiteral("kind"), kind);
    k.encodeIfPresent(QStringLiteral("toolCallID"), toolCallID);
    k.encodeIfPresent(QStringLiteral("diffHint"), diffHint);
    k.encodeIfPresent(QStringLiteral("destination"), destination);
    return k.finish();
}

FileChange FileChange::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return FileChange{
        k.decode<QString>(QStringLiteral("path")),
        k.decode<ChangeKind>(QStringLiteral("kind")),
        k.decodeIfPresent<QString>(QStringLiteral("toolCallID")),
        k.decodeIfPresent<QString>(QStringLiteral("diffHint")),
        k.decodeIfPresent<QString>(QStringLiteral("destination")),
    };
}

// ---- Usage, limits, run ends, errors, notes and raw events ----

qint64 Usage::totalTokens() const
{
    // Five 64-bit terms cannot overflow 128 bits; clamp once at the end so a sum that only
    // passes the limits on the way still comes out exact.
    __int128 total = 0;
    for (const auto &part : {inputTokens, cachedInputTokens, cacheCreationInputTokens, outputTokens, reasoningTokens})
        total += part.value_or(0);
    return qint64(std::clamp<__int128>(total, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()));
}

CodingValue Usage::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encodeIfPresent(QStringLiteral("inputTokens"), inputTokens);
    k.encodeIfPresent(QStringLiteral("cachedInputTokens"), cachedInputTokens);
    k.encodeIfPresent(QStringLiteral("cacheCreationInputTokens"), cacheCreationInputTokens);
    k.encodeIfPresent(QStringLiteral("outputTokens"), outputTokens);
    k.encodeIfPresent(QStringLiteral("reasoningTokens"), reasoningTokens);
    k.encodeIfPresent(QStringLiteral("costUSD"), costUSD);
    k.encodeIfPresent(QStringLiteral("contextInputTokens"), contextInputTokens);
    return k.finish();
}

Usage Usage::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return Usage{
        k.decodeIfPresent<qint64>(QStringLiteral("inputTokens")),
        k.decodeIfPresent<qint64>(QStringLiteral("cachedInputTokens")),
        k.decodeIfPresent<qint64>(QStringLiteral("cacheCreationInputTokens")),
        k.decodeIfPresent<qint64>(QStringLiteral("outputTokens")),
        k.decodeIfPresent<qint64>(QStringLiteral("reasoningTokens")),
        k.decodeIfPresent<double>(QStringLiteral("costUSD")),
        k.decodeIfPresent<qint64>(QStringLiteral("contextInputTokens")),
    };
}

CodingValue RateLimit::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encodeIfPresent(QStringLiteral("status"), status);
    k.encodeIfPresent(QStringLiteral("rateLimitType"), rateLimitType);
    k.encodeIfPresent(QStringLiteral("resetsAt"), resetsAt);
    k.encodeIfPresent(QStringLiteral("isUsingOverage"), isUsingOverage);
    k.encodeIfPresent(QStringLiteral("overageStatus"), overageStatus);
    return k.finish();
}

RateLimit RateLimit::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return RateLimit{
        k.decodeIfPresent<QString>(QStringLiteral("status")),
        k.decodeIfPresent<QString>(QStringLiteral("rateLimitType")),
        k.decodeIfPresent<Timestamp>(QStringLiteral("resetsAt")),
        k.decodeIfPresent<bool>(QStringLiteral("isUsingOverage")),
        k.decodeIfPresent<QString>(QStringLiteral("overageStatus")),
    };
}

CodingValue TurnCompleted::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encodeIfPresent(QStringLiteral("stopReason"), stopReason);
    k.encodeIfPresent(QStringLiteral("usage"), usage);
    return k.finish();
}

TurnCompleted TurnCompleted::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return TurnCompleted{
        k.decodeIfPresent<QString>(QStringLiteral("stopReason")),
        k.decodeIfPresent<Usage>(QStringLiteral("usage")),
    };
}

CodingValue RunFinished::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("outcome"), outcome);
    k.encodeIfPresent(QStringLiteral("finalText"), finalText);
    k.encodeIfPresent(QStringLiteral("totalUsage"), totalUsage);
    k.encodeIfPresent(QStringLiteral("durationMs"), durationMs);
    return k.finish();
}

RunFinished RunFinished::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return RunFinished{
        k.decode<Outcome>(QStringLiteral("outcome")),
        k.decodeIfPresent<QString>(QStringLiteral("finalText")),
        k.decodeIfPresent<Usage>(QStringLiteral("totalUsage")),
        k.decodeIfPresent<qint64>(QStringLiteral("durationMs")),
    };
}

CodingValue AgentError::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("recoverable"), recoverable);
    k.encode(QStringLiteral("message"), message);
    k.encodeIfPresent(QStringLiteral("native"), native);
    return k.finish();
}

AgentError AgentError::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return AgentError{
        k.decode<bool>(QStringLiteral("recoverable")),
        k.decode<QString>(QStringLiteral("message")),
        k.decodeIfPresent<JSONValue>(QStringLiteral("native")),
    };
}

CodingValue NoteLock::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("state"), state);
    k.encode(QStringLiteral("paths"), paths);
    return k.finish();
}

NoteLock NoteLock::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return NoteLock{
        k.decode<State>(QStringLiteral("state")),
        k.decode<QStringList>(QStringLiteral("paths")),
    };
}

CodingValue NoteEvent::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("text"), text);
    k.encodeIfPresent(QStringLiteral("icon"), icon);
    if (autoshipShipped)
        k.encode(QStringLiteral("autoshipShipped"), true);
    if (lockEvent)
        k.encode(QStringLiteral("lockEvent"), true);
    k.encodeIfPresent(QStringLiteral("lock"), lock);
    return k.finish();
}

NoteEvent NoteEvent::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return NoteEvent{
        k.decode<QString>(QStringLiteral("text")),
        k.decodeIfPresent<QString>(QStringLiteral("icon")),
        k.decodeOr<bool>(QStringLiteral("autoshipShipped"), false),
        k.decodeOr<bool>(QStringLiteral("lockEvent"), false),
        k.decodeIfPresent<NoteLock>(QStringLiteral("lock")),
    };
}

CodingValue Raw::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("native"), native);
    return k.finish();
}

Raw Raw::decode(const Decoder &decoder)
{
    return Raw{decodeTree(decoder.keyed(), QStringLiteral("native"))};
}

// ---- The envelope ----

QString AgentEvent::Kind::tagOf(Case c)
{
    return QString::fromLatin1(kTags[static_cast<int>(c)]);
}

std::optional<AgentEvent::Kind::Case> AgentEvent::Kind::caseForTag(QStringView tag)
{
    for (int i = 0; i < kCaseCount; ++i) {
        if (tag == QLatin1StringView(kTags[i]))
            return static_cast<Case>(i);
    }
    return std::nullopt;
}

CodingValue AgentEvent::Kind::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("type"), tag());
    const CodingValue payload = std::visit([&](const auto &p) { return p.encode(encoder); }, m_payload);
    // Payload members stand beside "type" in the same map.
    for (const auto &entry : *payload.mapPtr())
        k.encodeValue(entry.key, entry.value);
    return k.finish();
}

AgentEvent::Kind AgentEvent::Kind::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    const QString tag = k.decode<QString>(QStringLiteral("type"));
    const auto c = caseForTag(tag);
    if (!c)
        k.decoder(QStringLiteral("type")).dataCorrupted(QStringLiteral("Unknown event kind ") + tag);
    switch (*c) {
    case Case::sessionStarted:
        return sessionStarted(decoder.decode<SessionStarted>());
    case Case::userText:
        return userText(decoder.decode<TextChunk>());
    case Case::assistantText:
        return assistantText(decoder.decode<TextChunk>());
    case Case::thinking:
        return thinking(decoder.decode<TextChunk>());
    case Case::toolCallStarted:
        return toolCallStarted(decoder.decode<ToolCall>());
    case Case::toolCallInputDelta:
        return toolCallInputDelta(decoder.decode<ToolInputDelta>());
    case Case::toolCallCompleted:
        return toolCallCompleted(decoder.decode<ToolCall>());
    case Case::toolResult:
        return toolResult(decoder.decode<ToolResult>());
    case Case::fileChange:
        return fileChange(decoder.decode<FileChange>());
    case Case::approvalRequested:
        return approvalRequested(decoder.decode<ApprovalRequest>());
    case Case::approvalResolved:
        return approvalResolved(decoder.decode<ApprovalResolved>());
    case Case::usage:
        return usage(decoder.decode<Usage>());
    case Case::rateLimit:
        return rateLimit(decoder.decode<RateLimit>());
    case Case::turnCompleted:
        return turnCompleted(decoder.decode<TurnCompleted>());
    case Case::runFinished:
        return runFinished(decoder.decode<RunFinished>());
    case Case::error:
        return error(decoder.decode<AgentError>());
    case Case::note:
        return note(decoder.decode<NoteEvent>());
    case Case::raw:
        return raw(decoder.decode<Raw>());
    }
    Q_UNREACHABLE();
}

CodingValue AgentEvent::encode(const Encoder &encoder) const
{
    const Data &d = data();
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("sessionID"), d.sessionID);
    k.encode(QStringLiteral("seq"), d.seq);
    k.encode(QStringLiteral("at"), d.at);
    k.encode(QStringLiteral("backend"), d.backend);
    k.encodeIfPresent(QStringLiteral("nativeType"), d.nativeType);
    k.encode(QStringLiteral("kind"), d.kind);
    return k.finish();
}

const AgentEvent::Data &AgentEvent::movedFrom()
{
    static const Data kEmpty{SessionID(), 0, Timestamp(), BackendID::claudeCode, std::nullopt, Kind::raw(Raw{})};
    return kEmpty;
}

AgentEvent AgentEvent::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    // Braces: members are read in order, so the first bad one is the one reported.
    return AgentEvent{k.decode<SessionID>(QStringLiteral("sessionID")),
                      k.decoder(QStringLiteral("seq")).decodeUInt64(),
                      k.decode<Timestamp>(QStringLiteral("at")),
                      k.decode<BackendID>(QStringLiteral("backend")),
                      k.decodeIfPresent<QString>(QStringLiteral("nativeType")),
                      k.decode<Kind>(QStringLiteral("kind"))};
}

} // namespace kelvane
