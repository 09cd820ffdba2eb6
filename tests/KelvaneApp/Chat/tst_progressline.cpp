/*
 * Checks the static functions of ProgressLine that turn a chat's state into one status line and
 * animate its dots. A slot with a `_data` twin runs once for each row the twin adds, so a new case
 * is normally just a new row. The rows pass from the choice of text (approvals, events, download)
 * to the wording of tool names and download progress, then to cutting off the ellipsis and timing
 * its dots. The slots share no mutable state, only the builders and the ellipsis constant above
 * the class.
 */
#include "Chat/ProgressLine.h"

#include <QtTest/QtTest>

using namespace kelvane;
using Kind = AgentEvent::Kind;
using Phase = ContainerDownloadProgress::Phase;

namespace {

// Session, time and backend are fixed, and the sequence number is 1 unless given. The rows below
// never give one, so the age of an event is told only by its place in the list: the last is the
// newest.
AgentEvent ev(Kind kind, quint64 seq = 1)
{
    return AgentEvent(SessionID(QStringLiteral("S")), seq, Timestamp(100), BackendID::claudeCode, std::nullopt,
                      std::move(kind));
}

// A partial text counts as being written now; with false it is finished, and progressText looks
// past it to older events.
Kind text(bool partial)
{
    return Kind::assistantText({QStringLiteral("m"), QStringLiteral("hi"), partial, std::nullopt});
}

// The started and the completed form carry the same call, so a row can show that both lead to the
// same wording.
Kind call(const QString &name, bool started = true)
{
    ToolCall c{QStringLiteral("c1"), name, JSONValue::object({}), std::nullopt};
    return started ? Kind::toolCallStarted(c) : Kind::toolCallCompleted(c);
}

ApprovalRequest request(const QString &tool)
{
    ApprovalRequest r;
    r.id = ApprovalID(QStringLiteral("A1"));
    r.toolName = tool;
    return r;
}

// Taken from ProgressLine's own constant, so the expected texts follow it if it changes. As a
// QString it also lets a plain literal be joined to it with +.
const QString E = QString(ProgressLine::kEllipsis);

} // namespace

// The test table stores and fetches its columns by metatype. The macro specialises a Qt template,
// so it has to stand at global scope, ahead of the first use in a column.
Q_DECLARE_METATYPE(std::optional<ContainerDownloadProgress>)

class TestProgressLine final : public QObject
{
    Q_OBJECT

private slots:
    // The rows set out an order of precedence: a pending approval first, then the newest event
    // that decides something, read from the end of the list. Finished text and usage decide
    // nothing and are passed over. User text, or no deciding event, leaves the download if there
    // is one, and otherwise "Working".
    void progressText_data()
    {
        QTest::addColumn<QList<ApprovalRequest>>("approvals");
        QTest::addColumn<QList<AgentEvent>>("events");
        QTest::addColumn<std::optional<ContainerDownloadProgress>>("download");
        QTest::addColumn<QString>("expected");

        const std::optional<ContainerDownloadProgress> none;
        const std::optional<ContainerDownloadProgress> half = ContainerDownloadProgress{Phase::image, 512, 1024};
        // A raw event that counts as thinking by its subtype. Its row puts it after a Read call,
        // which would otherwise give "Reading"; the token estimate does not show in the text.
        const AgentEvent thinkingReport = ev(
            Kind::raw({JSONValue::object({{QStringLiteral("subtype"), "thinking_tokens"},
                                          {QStringLiteral("estimated_tokens"), 120}})}));

        QTest::newRow("empty") << QList<ApprovalRequest>{} << QList<AgentEvent>{} << none << "Working" + E;
        QTest::newRow("empty, downloading") << QList<ApprovalRequest>{} << QList<AgentEvent>{} << half
                                            << "Downloading sandbox image 50%" + E;
        QTest::newRow("approval beats a newer partial text")
            << QList<ApprovalRequest>{request("Bash")} << QList<AgentEvent>{ev(text(true))} << none
            << "Waiting for approval" + E;
        // The tool name picks the wording: with the question first and Bash second, the line
        // speaks of answers, not approval.
        QTest::newRow("question approval") << QList<ApprovalRequest>{request("AskUserQuestion"), request("Bash")}
                                           << QList<AgentEvent>{} << none << "Waiting for answers" + E;
        QTest::newRow("partial text") << QList<ApprovalRequest>{} << QList<AgentEvent>{ev(text(true))} << none
                                      << "Writing" + E;
        QTest::newRow("finished text skipped to a result")
            << QList<ApprovalRequest>{}
            << QList<AgentEvent>{ev(Kind::toolResult({QStringLiteral("c1"), JSONValue("ok"), false})),
                                 ev(text(false))}
            << none << "Working" + E;
        QTest::newRow("finished text skipped to a call")
            << QList<ApprovalRequest>{} << QList<AgentEvent>{ev(call("Grep")), ev(text(false))} << none
            << "Searching" + E;
        QTest::newRow("thinking") << QList<ApprovalRequest>{}
                                  << QList<AgentEvent>{ev(Kind::thinking({QStringLiteral("t"), QStringLiteral("hm"),
                                                                             true, std::nullopt}))}
                                  << none << "Thinking" + E;
        QTest::newRow("thinking-token report") << QList<ApprovalRequest>{}
                                               << QList<AgentEvent>{ev(call("Read")), thinkingReport} << none
                                               << "Thinking" + E;
        // A completed call still shows its gerund; in the rows above it is the tool result that
        // brings back "Working".
        QTest::newRow("completed call") << QList<ApprovalRequest>{} << QList<AgentEvent>{ev(call("Edit", false))}
                                        << none << "Editing" + E;
        QTest::newRow("user text, downloading")
            << QList<ApprovalRequest>{}
            << QList<AgentEvent>{ev(Kind::userText({QStringLiteral("u"), QStringLiteral("go"), false, std::nullopt}))}
            << half << "Downloading sandbox image 50%" + E;
        QTest::newRow("user text") << QList<ApprovalRequest>{}
                                   << QList<AgentEvent>{ev(Kind::userText(
                                          {QStringLiteral("u"), QStringLiteral("go"), false, std::nullopt}))}
                                   << none << "Working" + E;
        QTest::newRow("undecisive only, downloading")
            << QList<ApprovalRequest>{} << QList<AgentEvent>{ev(Kind::usage({})), ev(text(false))} << half
            << "Downloading sandbox image 50%" + E;
    }
    void progressText()
    {
        QFETCH(QList<ApprovalRequest>, approvals);
        QFETCH(QList<AgentEvent>, events);
        QFETCH(std::optional<ContainerDownloadProgress>, download);
        QFETCH(QString, expected);
        // The span only views the list, so the fetched local has to live through the call.
        QCOMPARE(ProgressLine::progressText(approvals, std::span<const AgentEvent>(events.cbegin(), events.cend()),
                                            download),
                 expected);
    }

    void gerund_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Read") << "Read" << "Reading" + E;
        QTest::newRow("Write") << "Write" << "Writing" + E;
        QTest::newRow("Edit") << "Edit" << "Editing" + E;
        QTest::newRow("MultiEdit") << "MultiEdit" << "Editing" + E;
        QTest::newRow("NotebookEdit") << "NotebookEdit" << "Editing" + E;
        QTest::newRow("Bash") << "Bash" << "Running" + E;
        QTest::newRow("BashOutput") << "BashOutput" << "Running" + E;
        QTest::newRow("Grep") << "Grep" << "Searching" + E;
        QTest::newRow("Glob") << "Glob" << "Searching" + E;
        QTest::newRow("WebFetch") << "WebFetch" << "Fetching" + E;
        QTest::newRow("WebSearch") << "WebSearch" << "Searching the web" + E;
        QTest::newRow("Task") << "Task" << "Delegating" + E;
        // A name without a wording of its own is shown as it is after "Running", while Bash gives
        // "Running" alone.
        QTest::newRow("other") << "mcp__kelvane__approve" << "Running mcp__kelvane__approve" + E;
        QTest::newRow("case matters") << "read" << "Running read" + E;
        // The space before the missing name stays.
        QTest::newRow("empty name") << "" << "Running " + E;
    }
    void gerund()
    {
        QFETCH(QString, tool);
        QFETCH(QString, expected);
        QCOMPARE(ProgressLine::gerund(tool), expected);
    }

    // A percentage appears only when the total is above zero; it is rounded to a whole number and
    // held between 0 and 100.
    void downloadText_data()
    {
        // The phase travels as an int and is cast back in the test, so the enum needs no metatype.
        QTest::addColumn<int>("phase");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("expected");
        QTest::newRow("kernel, no total") << int(Phase::kernel) << qint64(10) << qint64(0)
                                          << "Downloading runtime kernel" + E;
        QTest::newRow("initfs, negative total") << int(Phase::initfs) << qint64(10) << qint64(-5)
                                                << "Downloading container runtime" + E;
        QTest::newRow("image, half") << int(Phase::image) << qint64(512) << qint64(1024)
                                     << "Downloading sandbox image 50%" + E;
        // 1 of 8 is 12.5 %, and the half goes up to 13.
        QTest::newRow("unpack, 1 of 8 rounds up") << int(Phase::unpack) << qint64(1) << qint64(8)
                                                  << "Unpacking sandbox image 13%" + E;
        // 3000 of 1024 would be about 293 %.
        QTest::newRow("more than the total") << int(Phase::image) << qint64(3000) << qint64(1024)
                                             << "Downloading sandbox image 100%" + E;
        // About -0.1 %, which must print without a minus sign.
        QTest::newRow("negative received") << int(Phase::image) << qint64(-1) << qint64(1024)
                                           << "Downloading sandbox image 0%" + E;
        QTest::newRow("just below a half") << int(Phase::image) << qint64(1249) << qint64(100000)
                                           << "Downloading sandbox image 1%" + E;
        // The smallest total that still gets a percentage, even with nothing received.
        QTest::newRow("one byte") << int(Phase::image) << qint64(0) << qint64(1) << "Downloading sandbox image 0%" + E;
    }
    void downloadText()
    {
        QFETCH(int, phase);
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(QString, expected);
        QCOMPARE(ProgressLine::downloadText({Phase(phase), received, total}), expected);
    }

    // Only an ellipsis at the very end is cut off and reported as dots; one inside the text, or
    // three full stops, stays in the label.
    void label_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("dots");
        QTest::newRow("trailing ellipsis") << "Thinking" + E << "Thinking" << true;
        QTest::newRow("ellipsis alone") << E << "" << true;
        QTest::newRow("empty") << "" << "" << false;
        QTest::newRow("ellipsis inside") << "Wait" + E + "ing" << "Wait" + E + "ing" << false;
        QTest::newRow("three full stops") << "Thinking..." << "Thinking..." << false;
    }
    void label()
    {
        QFETCH(QString, text);
        QFETCH(QString, label);
        QFETCH(bool, dots);
        // The outer parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(ProgressLine::label(text), (ProgressLine::Label{label, dots}));
    }

    // The phase moves on every 0.4 s and runs 0 to 3, so a cycle takes 1.6 s.
    void ellipsisPhase_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("phase");
        QTest::newRow("0") << 0.0 << 0;
        QTest::newRow("0.39") << 0.39 << 0;
        QTest::newRow("0.4") << 0.4 << 1;
        // Slightly past the step, since 1.2 / 0.4 in doubles can fall just under 3.
        QTest::newRow("1.2") << 1.2000001 << 3;
        QTest::newRow("1.6 wraps") << 1.6000001 << 0;
        // 800000000 s is exactly 500000000 cycles; the remaining 0.9 s holds two full steps.
        QTest::newRow("mid-cycle late in time") << 800000000.9 << 2;
    }
    void ellipsisPhase()
    {
        QFETCH(double, seconds);
        QFETCH(int, phase);
        QCOMPARE(ProgressLine::ellipsisPhase(seconds), phase);
    }

    // A rebuilt indicator takes the clock's phase, not phase 0: the reference date is 2001.
    void ellipsisPhaseFromUnixTime()
    {
        const qint64 reference = 978307200000; // 2001-01-01 00:00 UTC in Unix milliseconds
        QCOMPARE(ProgressLine::ellipsisPhaseAt(reference), 0);
        QCOMPARE(ProgressLine::ellipsisPhaseAt(reference + 400), 1);
        QCOMPARE(ProgressLine::ellipsisPhaseAt(reference + 1000), 2);
        // Before the reference date the phase wraps backwards: step -1 is phase 3, where a plain
        // C++ remainder would give -1.
        QCOMPARE(ProgressLine::ellipsisPhaseAt(reference - 400), 3);
    }
};

// Runs on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestProgressLine)
#include "tst_progressline.moc"
