/*
 * Builds JSON lines by joining strings, without a JSON library, so the literals already hold the
 * escapes a JSON string needs. One Generator serves one call: take() puts down the opening line,
 * adds whole turns until there are enough lines, then cuts the list to length. A turn strings
 * together streamedText() and toolCall(), which wrap stream events in envelope() and append
 * through add(). The only state is the list and four counters, from which ids, token figures and
 * the variety in the file contents derive.
 */
#include "RecordedClaudeLines.h"

namespace kelvane::test {

namespace {

// The lines share this one id, so a reader takes them for a single session.
const QByteArray kSession = "2f9c1c2e-7d1b-4c55-9a7e-53c1d0c9e8aa";

// Source text as a tool result carries it: lines with quotes, tabs and the odd non-ASCII letter.
QByteArray fileContents(qsizetype lines, qsizetype seed)
{
    QByteArray text;
    for (qsizetype i = 0; i < lines; ++i) {
        text += "    " + QByteArray::number(i + 1) + "\\u2192";
        // The seed shifts which of the four lines comes first: seed 1 starts with the non-ASCII
        // one, seed 2 with the return statement.
        switch ((i + seed) % 4) {
        case 0: text += "#include \\\"Transcript/Transcript.h\\\""; break;
        case 1: text += "\\tconst QString name = QStringLiteral(\\\"caf\xc3\xa9 \xe2\x80\x94 r\xc3\xa9sum\xc3\xa9\\\");"; break;
        case 2: text += "    return m_state->lastSeq.load(); // the seq of the last event stamped"; break;
        default: text += "}"; break;
        }
        // A backslash and an n, not a real line feed, which would end the JSON line in the middle
        // of its string.
        text += "\\n";
    }
    return text;
}

// Good for one take(), which moves the lines out.
class Generator final
{
public:
    explicit Generator(qsizetype count) : m_count(count) { m_lines.reserve(count); }

    // The opening line goes in whatever the count, and the final resize drops it again when the
    // count is 0.
    QList<QByteArray> take()
    {
        add("{\"type\":\"system\",\"subtype\":\"init\",\"cwd\":\"/home/dev/work/kelvane\",\"session_id\":\"" + kSession
            + "\",\"tools\":[\"Task\",\"Bash\",\"Glob\",\"Grep\",\"Read\",\"Edit\",\"Write\",\"WebFetch\",\"TodoWrite\","
              "\"mcp__kelvane__approve\"],\"mcp_servers\":[{\"name\":\"kelvane\",\"status\":\"connected\"}],"
              "\"model\":\"claude-sonnet-4-5\",\"permissionMode\":\"default\",\"apiKeySource\":\"none\","
              "\"uuid\":\"00000000-0000-4000-8000-000000000000\"}");
        // Only whole turns are added, and one turn makes 74 lines. For a count of 100 the list
        // grows from 1 to 75 to 149 and is then cut to 100, so the last turn usually stops midway,
        // possibly between a block's start and its stop.
        while (m_lines.size() < m_count)
            turn();
        m_lines.resize(m_count);
        // A member is not moved out implicitly on return; without std::move the whole list would
        // be copied.
        return std::move(m_lines);
    }

private:
    void add(QByteArray line) { m_lines.append(std::move(line)); }

    QByteArray uuid()
    {
        // The counter in hex fills the first group: the first id starts with 00000001, the 26th
        // with 0000001a. The opening line's fixed id starts with eight zeros, which the counter
        // skips by rising before use.
        return QByteArray::number(++m_uuid, 16).rightJustified(8, '0') + "-1c2e-4d1b-9c55-53c1d0c9e8aa";
    }

    // The event must be complete JSON, as it is inserted as it stands. Each call uses up one uuid.
    QByteArray envelope(const QByteArray &event)
    {
        return "{\"type\":\"stream_event\",\"event\":" + event + ",\"session_id\":\"" + kSession
               + "\",\"parent_tool_use_id\":null,\"uuid\":\"" + uuid() + "\"}";
    }

    QByteArray usage(qsizetype n)
    {
        // The figures follow from n, so neighbouring messages differ yet repeat from run to run: n
        // = 1 gives 5 input, 1201 cache creation, 18031 cache read and 81 output tokens.
        return "{\"input_tokens\":" + QByteArray::number(4 + n % 7) + ",\"cache_creation_input_tokens\":"
               + QByteArray::number(1200 + n) + ",\"cache_read_input_tokens\":" + QByteArray::number(18000 + 31 * n)
               + ",\"output_tokens\":" + QByteArray::number(80 + n % 300) + ",\"service_tier\":\"standard\"}";
    }

    // One streamed block of text or thinking, then the whole message.
    void streamedText(bool thinking, qsizetype chunks)
    {
        // Padding goes on the left, so the first message ends in nineteen As and a 1. Tool
        // messages draw on the same counter but pad with B.
        const QByteArray message = "msg_01" + QByteArray::number(++m_messages).rightJustified(20, 'A');
        add(envelope("{\"type\":\"message_start\",\"message\":{\"id\":\"" + message
                     + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[],"
                       "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":" + usage(m_messages) + "}}"));
        // The one word serves as block type, as field name and, with _delta added, as delta type.
        const char *kind = thinking ? "thinking" : "text";
        add(envelope(QByteArray("{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"") + kind
                     + "\",\"" + kind + "\":\"\"}}"));
        QByteArray whole;
        for (qsizetype i = 0; i < chunks; ++i) {
            // Each fifth piece carries escaped quotes and a paragraph break: ten chunks have two
            // such pieces, at 4 and 9.
            const QByteArray piece = (i % 5 == 4) ? QByteArray("the reader \\\"skips\\\" it.\\n\\n")
                                                  : "step " + QByteArray::number(i) + " of the change looks at ";
            // The whole message is made of the very pieces that were streamed, so joining the
            // deltas must give the same text.
            whole += piece;
            add(envelope(QByteArray("{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"") + kind
                         + "_delta\",\"" + kind + "\":\"" + piece + "\"}}"));
        }
        if (thinking)
            add(envelope("{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\","
                         "\"signature\":\"EqQBCkYIBxgCKkD" + QByteArray(120, 'x') + "\"}}"));
        add(envelope("{\"type\":\"content_block_stop\",\"index\":0}"));
        // The whole message comes after its block has stopped but before message_delta and
        // message_stop, so a reader meets it while the stream is still open.
        add("{\"type\":\"assistant\",\"message\":{\"id\":\"" + message
            + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[{\"type\":\""
            + kind + "\",\"" + kind + "\":\"" + whole + "\"}],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":"
            + usage(m_messages) + "},\"parent_tool_use_id\":null,\"session_id\":\"" + kSession + "\",\"uuid\":\""
            + uuid() + "\"}");
        add(envelope("{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
                     "\"usage\":{\"output_tokens\":" + QByteArray::number(chunks * 7) + "}}"));
        add(envelope("{\"type\":\"message_stop\"}"));
    }

    // The input must be the text of a JSON object: the whole message embeds it raw, the fragments
    // as escaped string pieces.
    void toolCall(const char *name, const QByteArray &input, qsizetype resultLines)
    {
        const QByteArray message = "msg_01" + QByteArray::number(++m_messages).rightJustified(20, 'B');
        const QByteArray id = "toolu_01" + QByteArray::number(++m_calls).rightJustified(18, 'C');
        add(envelope("{\"type\":\"message_start\",\"message\":{\"id\":\"" + message
                     + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[],"
                       "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":" + usage(m_messages) + "}}"));
        add(envelope("{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"" + id
                     + "\",\"name\":\"" + name + "\",\"input\":{}}}"));
        // The input arrives in three fragments, each escaped as a JSON string of its own.
        const qsizetype third = (input.size() + 2) / 3;
        // The size is divided rounding up, so no fourth fragment is left over: 10 bytes go as 4, 4
        // and 2.
        for (qsizetype from = 0; from < input.size(); from += third) {
            // Cutting comes before escaping, so no cut can split an escape added here. Backslashes
            // are doubled first; the other way round, those put before the quotes would be doubled
            // too.
            QByteArray part = input.mid(from, third);
            part.replace("\\", "\\\\").replace("\"", "\\\"");
            add(envelope("{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
                         "\"partial_json\":\"" + part + "\"}}"));
        }
        add(envelope("{\"type\":\"content_block_stop\",\"index\":1}"));
        add("{\"type\":\"assistant\",\"message\":{\"id\":\"" + message
            + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[{\"type\":"
              "\"tool_use\",\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"input\":" + input
            + "}],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":" + usage(m_messages)
            + "},\"parent_tool_use_id\":null,\"session_id\":\"" + kSession + "\",\"uuid\":\"" + uuid() + "\"}");
        add(envelope("{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},"
                     "\"usage\":{\"output_tokens\":61}}"));
        add(envelope("{\"type\":\"message_stop\"}"));
        // The call number is the seed, so consecutive results start on different lines.
        const QByteArray contents = fileContents(resultLines, m_calls);
        // The result repeats the call's id, which is what pairs the two.
        add("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" + id
            + "\",\"type\":\"tool_result\",\"content\":\"" + contents + "\"}]},\"parent_tool_use_id\":null,"
              "\"session_id\":\"" + kSession + "\",\"uuid\":\"" + uuid() + "\",\"tool_use_result\":{\"type\":\"text\","
              "\"file\":{\"filePath\":\"/home/dev/work/kelvane/src/file.cpp\",\"numLines\":"
            + QByteArray::number(resultLines) + ",\"startLine\":1,\"totalLines\":" + QByteArray::number(resultLines) + "}}}");
    }

    void turn()
    {
        // Counted before use, so the first turn reads file1.cpp; turn 17 reads file0.cpp and turn
        // 18 comes back to file1.cpp.
        ++m_turns;
        streamedText(true, 6);
        streamedText(false, 10);
        const QByteArray path = "/home/dev/work/kelvane/src/file" + QByteArray::number(m_turns % 17) + ".cpp";
        toolCall("Read", "{\"file_path\":\"" + path + "\"}", 300);
        // The quotes around done are already escaped in the input, so its fragments carry them
        // escaped twice.
        toolCall("Edit", "{\"file_path\":\"" + path + "\",\"old_string\":\"return 0;\",\"new_string\":\"return \\\"done\\\";\"}", 40);
        toolCall("Bash", "{\"command\":\"cmake --build build -j3 && ctest -R transcript\",\"description\":\"Build and test\"}", 150);
        streamedText(false, 8);
        add("{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"duration_ms\":"
            + QByteArray::number(20000 + m_turns) + ",\"duration_api_ms\":18000,\"num_turns\":" + QByteArray::number(m_turns)
            + ",\"result\":\"Done: the change builds and its tests pass.\",\"session_id\":\"" + kSession
            + "\",\"total_cost_usd\":0.0421,\"usage\":" + usage(m_turns) + ",\"permission_denials\":[],\"uuid\":\""
            + uuid() + "\"}");
    }

    qsizetype m_count;
    QList<QByteArray> m_lines;
    qsizetype m_turns = 0;
    // Text and tool messages together, six a turn, so the second turn begins with message 7.
    qsizetype m_messages = 0;
    qsizetype m_calls = 0;
    quint64 m_uuid = 0;
};

} // namespace

QList<QByteArray> recordedClaudeLines(qsizetype count)
{
    // A fresh generator starts its counters at zero, so a shorter list is the beginning of a
    // longer one.
    return Generator(count).take();
}

} // namespace kelvane::test
