#pragma once

// The script of the steady agent stream, in Qt types only: what each event of a turn is and
// says. StreamedEvents makes agent events of it; the bare Qt list of bench_barelist draws the
// same texts as rows, so the two benchmarks are fed one stream.

#include <QtCore/QString>

namespace kelvane::test {

struct StreamStep
{
    enum class Kind {
        userText,      // a new row
        thinking,      // a delta of the turn's thinking
        replyDelta,    // a delta of the turn's streamed reply
        toolStarted,   // a call of the turn's run of three
        toolCompleted,
        toolResult,
        lockNote,      // a row
        usage,         // draws nothing
        finalReply,    // a whole reply, a row
        turnCompleted, // draws nothing
    };

    Kind kind = Kind::usage;
    qsizetype turn = 0;
    int call = 0;  // the tool call's place in its run
    QString id;    // the message's or the tool call's
    QString text;  // what the event says; for a call its tool's name
    bool firstOfRow = false; // the first delta of its message, or the first call of the run
};

class StreamScript final
{
public:
    [[nodiscard]] StreamStep next()
    {
        const qsizetype turn = m_step / kTurnLength;
        const qsizetype i = m_step % kTurnLength;
        ++m_step;
        using K = StreamStep::Kind;
        StreamStep s;
        s.turn = turn;
        if (i == 0)
            return fill(s, K::userText, QStringLiteral("user-%1").arg(turn),
                        QStringLiteral("Step %1: tidy the parser and run the tests.").arg(turn), true);
        if (i < 3)
            return fill(s, K::thinking, QStringLiteral("think-%1").arg(turn), QStringLiteral("Considering the parser. "),
                        i == 1);
        if (i < 14)
            return fill(s, K::replyDelta, QStringLiteral("msg-%1").arg(turn),
                        QStringLiteral("Reading the grammar, word %1. ").arg(i), i == 3);
        if (i < 23) {
            s.call = int((i - 14) / 3);
            const K kinds[] = {K::toolStarted, K::toolCompleted, K::toolResult};
            return fill(s, kinds[(i - 14) % 3], QStringLiteral("call-%1-%2").arg(turn).arg(s.call),
                        s.call == 1 ? QStringLiteral("Bash") : QStringLiteral("Read"), i == 14);
        }
        if (i == 23)
            return fill(s, K::lockNote, QString(), QStringLiteral("Acquired lock on src/parser.cpp"), true);
        if (i == 24)
            return fill(s, K::usage, QString(), QString(), false);
        if (i == 25)
            return fill(s, K::finalReply, QStringLiteral("final-%1").arg(turn),
                        QStringLiteral("Done with step %1.").arg(turn), true);
        return fill(s, K::turnCompleted, QString(), QString(), false);
    }

    static constexpr qsizetype kTurnLength = 27;
    // What a tool call reads and what its result says.
    static constexpr const char16_t *kToolPath = u"/work/repo/src/parser.cpp";
    static constexpr const char16_t *kToolOutput = u"int parse();";

private:
    static StreamStep fill(StreamStep &s, StreamStep::Kind kind, QString id, QString text, bool first)
    {
        s.kind = kind;
        s.id = std::move(id);
        s.text = std::move(text);
        s.firstOfRow = first;
        return s;
    }

    qsizetype m_step = 0;
};

} // namespace kelvane::test
