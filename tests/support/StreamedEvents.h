#pragma once

// A steady agent stream for the chat screen's tests and benchmarks: turns of a user message,
// thinking, streamed text deltas, runs of tool calls with their results (two or more in a row
// form a group), a lock note, usage and the turn's end, numbered from a first sequence number.

#include "Domain/AgentEvent.h"
#include "StreamScript.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace kelvane::test {

class StreamedEvents final
{
public:
    using Kind = AgentEvent::Kind;

    explicit StreamedEvents(SessionID session = SessionID(QStringLiteral("CHAT")), quint64 firstSeq = 1)
        : m_session(std::move(session))
        , m_seq(firstSeq)
    {
    }

    // The kind of the next event; seq() counts them.
    [[nodiscard]] Kind nextKind()
    {
        const StreamStep s = m_script.next();
        using K = StreamStep::Kind;
        switch (s.kind) {
        case K::userText:
            return Kind::userText({s.id, s.text, false, std::nullopt});
        case K::thinking:
            return Kind::thinking({s.id, s.text, true, std::nullopt});
        case K::replyDelta:
            return Kind::assistantText({s.id, s.text, true, std::nullopt});
        case K::toolStarted:
        case K::toolCompleted:
        case K::toolResult: {
            const ToolCall c{s.id, s.text,
                             JSONValue::object({{QStringLiteral("file_path"),
                                                 QString::fromUtf16(StreamScript::kToolPath)}}),
                             std::nullopt};
            if (s.kind == K::toolStarted)
                return Kind::toolCallStarted(c);
            if (s.kind == K::toolCompleted)
                return Kind::toolCallCompleted(c);
            return Kind::toolResult({s.id, JSONValue(QString::fromUtf16(StreamScript::kToolOutput)), false});
        }
        case K::lockNote: {
            NoteEvent note;
            note.text = s.text;
            note.lockEvent = true;
            return Kind::note(note);
        }
        case K::usage:
            return Kind::usage(
                Usage{qint64(1200 + s.turn), {}, {}, qint64(80), {}, {}, qint64(40000 + s.turn)});
        case K::finalReply:
            return Kind::assistantText({s.id, s.text, false, std::nullopt});
        case K::turnCompleted:
            break;
        }
        return Kind::turnCompleted({QStringLiteral("end_turn"), std::nullopt});
    }

    [[nodiscard]] AgentEvent next()
    {
        Kind kind = nextKind();
        const quint64 seq = m_seq++;
        return AgentEvent(m_session, seq, Timestamp(1000 + qint64(seq)), BackendID::claudeCode, std::nullopt,
                          std::move(kind));
    }

    [[nodiscard]] QList<AgentEvent> take(qsizetype count)
    {
        QList<AgentEvent> events;
        events.reserve(count);
        for (qsizetype i = 0; i < count; ++i)
            events.append(next());
        return events;
    }

    static constexpr qsizetype kTurnLength = StreamScript::kTurnLength;

private:
    StreamScript m_script;
    SessionID m_session;
    quint64 m_seq;
};

} // namespace kelvane::test
