#pragma once

// A steady agent stream for the chat screen's tests and benchmarks: turns of a user message,
// thinking, streamed text deltas, runs of tool calls with their results (two or more in a row
// form a group), a lock note, usage and the turn's end, numbered from a first sequence number.

#include "Domain/AgentEvent.h"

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
        const qsizetype turn = m_step / kTurnLength;
        const qsizetype i = m_step % kTurnLength;
        ++m_step;
        const QString message = QStringLiteral("msg-%1").arg(turn);
        const QString call = QStringLiteral("call-%1-%2").arg(turn).arg((i - 14) / 3);
        if (i == 0)
            return Kind::userText({QStringLiteral("user-%1").arg(turn),
                                   QStringLiteral("Step %1: tidy the parser and run the tests.").arg(turn), false,
                                   std::nullopt});
        if (i < 3)
            return Kind::thinking({QStringLiteral("think-%1").arg(turn), QStringLiteral("Considering the parser. "),
                                   true, std::nullopt});
        if (i < 14)
            return Kind::assistantText({message, QStringLiteral("Reading the grammar, word %1. ").arg(i), true,
                                        std::nullopt});
        if (i < 23) {
            const ToolCall c{call, (i - 14) / 3 == 1 ? QStringLiteral("Bash") : QStringLiteral("Read"),
                             JSONValue::object({{QStringLiteral("file_path"), "/work/repo/src/parser.cpp"}}), std::nullopt};
            switch ((i - 14) % 3) {
            case 0:
                return Kind::toolCallStarted(c);
            case 1:
                return Kind::toolCallCompleted(c);
            default:
                return Kind::toolResult({call, JSONValue(QStringLiteral("int parse();")), false});
            }
        }
        if (i == 23) {
            NoteEvent note;
            note.text = QStringLiteral("Acquired lock on src/parser.cpp");
            note.lockEvent = true;
            return Kind::note(note);
        }
        if (i == 24)
            return Kind::usage(Usage{qint64(1200 + turn), {}, {}, qint64(80), {}, {}, qint64(40000 + turn)});
        if (i == 25)
            return Kind::assistantText({QStringLiteral("final-%1").arg(turn), QStringLiteral("Done with step %1.").arg(turn),
                                        false, std::nullopt});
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

    static constexpr qsizetype kTurnLength = 27;

private:
    SessionID m_session;
    quint64 m_seq;
    qsizetype m_step = 0;
};

} // namespace kelvane::test
