// Renders the transcript of a fixture chat holding every item kind offscreen, in the light and
// the dark appearance, with a tool group and a commit command opened, and writes PNGs.
#include "Chat/GitMenuModel.h"
#include "QuickWindow.h"
#include "Sandbox/BoundsNotes.h"
#include "Screenshot.h"
#include "TranscriptScene.h"

#include <QtTest/QTest>

#include <cstdio>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The store's cache as it stands once a model has summarised the shell commands.
class ShownSummaries final : public ToolSummaryLines
{
public:
    // Answers for the one call g3, which the expanded shot opens. For other ids std::nullopt says
    // that there is no summary.
    std::optional<QString> bashBlockLine(const QString &id) const override
    {
        if (id == QLatin1String("g3"))
            return QStringLiteral("Built the project with `make`");
        return std::nullopt;
    }
    std::optional<QStringList> toolFamilyLines(quint64) const override { return std::nullopt; }
};

// Gives the shots of a scene one common setting. The call inside must be qualified, because within
// this unnamed namespace the two-argument shoot hides the one from kelvane::test.
void shoot(const TranscriptScene &scene, const QString &path)
{
    test::shoot(scene.window, path, 400);
}

} // namespace

// Works through five independent sets of events: every item kind, runs that ended badly, a squash
// conflict, a start without size limits, and subagents. Each set is shown in new scenes, so a
// selection or an opened row never carries over to another look or set. A scene without a window
// ends the program with 1, and the images after it are not written.
int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);
    // Read once and shown in both looks, so the light and dark images differ in appearance and not
    // in content.
    const std::vector<AgentEvent> events =
        loadFixtureEvents(QStringLiteral(KELVANE_FIXTURES_DIR "/transcript/every-kind.jsonl"));

    for (bool dark : {false, true}) {
        const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
        TranscriptScene scene(dark, 760, 3000);
        if (!scene.window) {
            std::fprintf(stderr, "the scene did not load\n");
            return 1;
        }
        scene.show(events);
        // Taken first, before anything is selected or opened; the shots below build on this same
        // scene.
        shoot(scene, folder + QStringLiteral("/transcript-") + look + QStringLiteral(".png"));

        // A selection dragged from the reply's heading down into its list.
        if (QQuickItem *reply = itemNamed(scene.row(QStringLiteral("assist-a1")), QStringLiteral("markdownText"))) {
            // Mouse events take window coordinates, hence mapToScene. For a reply 700 wide and 400
            // high placed at (20, 100), the drag runs from (22, 104) to (230, 496): just inside
            // the top left corner to 30% across, 4 above the bottom. When no item of that name is
            // found, the selection shot is left out and the run goes on.
            const QPoint from = reply->mapToScene(QPointF(2, 4)).toPoint();
            const QPoint to = reply->mapToScene(QPointF(reply->width() * 0.3, reply->height() - 4)).toPoint();
            QTest::mousePress(scene.window, Qt::LeftButton, {}, from);
            // The pointer passes through the midpoint first, so the text gets a drag in steps with
            // the button held, not one jump to the end.
            QTest::mouseMove(scene.window, (from + to) / 2);
            QTest::mouseMove(scene.window, to);
            QTest::mouseRelease(scene.window, Qt::LeftButton, {}, to);
            shoot(scene, folder + QStringLiteral("/transcript-") + look + QStringLiteral("-selected.png"));
        }

        // Set only now, so the first shot shows the group without a model's summary. The id it
        // answers for, g3, is the call opened inside toolgroup-g1 two lines below.
        scene.presenter->setSummaryLines(std::make_shared<ShownSummaries>());
        // The first argument names the row, the second a part within it; an empty part means the
        // row itself. The group is therefore opened as a whole, and then one call in it.
        scene.presenter->setExpanded(QStringLiteral("toolgroup-g1"), {}, true);
        scene.presenter->setExpanded(QStringLiteral("toolgroup-g1"), QStringLiteral("call:g3"), true);
        scene.presenter->setExpanded(QStringLiteral("tool-r1"), {}, true);
        scene.presenter->setExpanded(QStringLiteral("tool-c1"), QStringLiteral("command"), true);
        scene.presenter->setExpanded(QStringLiteral("seq-50"), QStringLiteral("details"), true);
        shoot(scene, folder + QStringLiteral("/transcript-") + look + QStringLiteral("-expanded.png"));
    }
    // How runs end badly: a missing tool (its row opened), a lost model server retried, and a
    // run the quit cut off under a request.
    {
        using Kind = AgentEvent::Kind;
        std::vector<AgentEvent> ended;
        const auto add = [&](Kind kind) {
            // Numbers come from the list's size, so they start at 1 without gaps, and each event
            // is one second after the last: the first is at 700000001. Rows are later addressed by
            // these numbers, so inserting an event shifts the ids of those after it.
            const quint64 seq = ended.size() + 1;
            ended.emplace_back(SessionID(QStringLiteral("S")), seq, Timestamp(700000000.0 + double(seq)),
                               BackendID::claudeCode, std::nullopt, std::move(kind));
        };
        add(Kind::userText({QStringLiteral("u1"), QStringLiteral("Run the tests"), false, std::nullopt}));
        // This is event 2, the row opened below as seq-2. Its text is a readable first line, then
        // after the line break the raw output of the failed start.
        add(Kind::error({false,
                         QStringLiteral("The sandbox image has no `claude`: use an image that has it, or install it in "
                                        "the image.\nclaude exited with status 255: time=\"2026-12-24T10:00:00Z\" "
                                        "level=error msg=\"exec failed: unable to start container process: exec: "
                                        "\\\"claude\\\": executable file not found in $PATH\""),
                         std::nullopt}));
        add(Kind::runFinished({RunFinished::Outcome::errored, std::nullopt, std::nullopt, std::nullopt}));
        add(Kind::userText({QStringLiteral("u2"), QStringLiteral("Try again"), false, std::nullopt}));
        // Seven failures alike in everything but the attempt number, as events 5 to 11. They stop
        // short of the stated maximum of 10, so the retries are not used up when the request
        // arrives.
        for (int attempt = 1; attempt <= 7; ++attempt)
            add(Kind::error({true, QStringLiteral("Anthropic API unknown"),
                             JSONValue::object({{QStringLiteral("subtype"), "api_retry"},
                                                {QStringLiteral("error"), "unknown"},
                                                {QStringLiteral("attempt"), attempt},
                                                {QStringLiteral("max_retries"), 10}})}));
        ApprovalRequest request;
        request.id = ApprovalID(QStringLiteral("AP1"));
        request.sessionID = SessionID(QStringLiteral("S"));
        request.toolName = QStringLiteral("Bash");
        request.title = QStringLiteral("Run make test");
        add(Kind::approvalRequested(request));
        // Carries the id of the request above, which ties the answer to it. The answer has a time
        // of its own, 700000100, while the event holding it, number 13, is stamped 700000013.
        add(Kind::approvalResolved({request.id, Decision::deny(QStringLiteral("The run ended before this request was answered.")),
                                    QStringLiteral("system"), Timestamp(700000100.0)}));
        // This note is the last event: unlike the first run, the second gets no runFinished.
        NoteEvent quit;
        quit.text = QStringLiteral("The run ended when Kelvane quit");
        quit.icon = QStringLiteral("octagon");
        add(Kind::note(quit));
        for (bool dark : {false, true}) {
            const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
            TranscriptScene scene(dark, 760, 520);
            if (!scene.window)
                return 1;
            scene.show(ended);
            shoot(scene, folder + QStringLiteral("/ended-runs-%1.png").arg(look));
            // The same scene is shot closed and then open, so the pair differs only in the error's
            // row.
            scene.presenter->setExpanded(QStringLiteral("seq-2"), {}, true);
            shoot(scene, folder + QStringLiteral("/ended-runs-%1-open.png").arg(look));
        }
    }

    // A squash that conflicts: its note names the file and what to do next.
    {
        using Kind = AgentEvent::Kind;
        // A list of its own, so numbering starts at 1 again; the add below captures this list by
        // reference.
        std::vector<AgentEvent> merged;
        const auto add = [&](Kind kind) {
            const quint64 seq = merged.size() + 1;
            merged.emplace_back(SessionID(QStringLiteral("S")), seq, Timestamp(700000000.0 + double(seq)),
                                BackendID::claudeCode, std::nullopt, std::move(kind));
        };
        add(Kind::userText({QStringLiteral("u1"), QStringLiteral("Add a third line to the notes"), false, std::nullopt}));
        add(Kind::runFinished({RunFinished::Outcome::completed, std::nullopt, std::nullopt, std::nullopt}));
        // Text and icon come from the rules the Git menu model provides, not from literals here,
        // so the image follows any change to their wording.
        const auto [text, icon] = GitMenuRules::integrateNote(
            IntegrationStrategy::squash, IntegrationResult::conflicted({ConflictedPath{QStringLiteral("notes.txt")}}),
            QStringLiteral("main"));
        NoteEvent conflict;
        conflict.text = text;
        conflict.icon = icon;
        add(Kind::note(conflict));
        for (bool dark : {false, true}) {
            const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
            TranscriptScene scene(dark, 620, 300);
            if (!scene.window)
                return 1;
            scene.show(merged);
            shoot(scene, folder + QStringLiteral("/merge-conflict-%1.png").arg(look));
        }
    }

    // A run that starts in a sandbox whose folders have no size limit here: said before the
    // agent's first word.
    {
        using Kind = AgentEvent::Kind;
        std::vector<AgentEvent> started;
        const auto add = [&](Kind kind) {
            const quint64 seq = started.size() + 1;
            started.emplace_back(SessionID(QStringLiteral("S")), seq, Timestamp(700000000.0 + double(seq)),
                                 BackendID::claudeCode, std::nullopt, std::move(kind));
        };
        add(Kind::userText({QStringLiteral("u1"), QStringLiteral("Run the tests"), false, std::nullopt}));
        NoteEvent unbounded;
        // The sentence is built by BoundsNotes from the reason given; only the icon is chosen
        // here. The note becomes event 2, between the user's message and the agent's reply, and is
        // the row opened below as seq-2.
        unbounded.text = BoundsNotes::atStart(
            {QStringLiteral("project quotas are not enabled on the file system of /home/ada/.kelvane/worktrees/repo"),
             false});
        unbounded.icon = QStringLiteral("exclamationmark.triangle");
        add(Kind::note(unbounded));
        add(Kind::assistantText({QStringLiteral("a1"), QStringLiteral("Running the tests now."), false, std::nullopt}));
        for (bool dark : {false, true}) {
            const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
            TranscriptScene scene(dark, 620, 360);
            if (!scene.window)
                return 1;
            scene.show(started);
            shoot(scene, folder + QStringLiteral("/unbounded-start-%1.png").arg(look));
            scene.presenter->setExpanded(QStringLiteral("seq-2"), {}, true);
            shoot(scene, folder + QStringLiteral("/unbounded-start-%1-open.png").arg(look));
        }
    }

    // Subagents and several launched together, opened to their own transcripts, narrow and wide.
    const std::vector<AgentEvent> agents =
        loadFixtureEvents(QStringLiteral(KELVANE_FIXTURES_DIR "/transcript/subagents.jsonl"));
    // Two looks, two widths, closed and open: eight images. Look and width are both part of the
    // file name, or the shots would overwrite each other.
    for (bool dark : {false, true}) {
        const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (int width : {420, 900}) {
            TranscriptScene scene(dark, width, 1800);
            if (!scene.window)
                return 1;
            scene.show(agents);
            shoot(scene, folder + QStringLiteral("/subagents-%1-%2.png").arg(look).arg(width));
            // s1 and s2 are rows of their own and are opened whole. o1 sits in a group of agents,
            // so it is reached through the group's row and the part key "agent:o1".
            scene.presenter->setExpanded(QStringLiteral("tool-s1"), {}, true);
            scene.presenter->setExpanded(QStringLiteral("tool-s2"), {}, true);
            scene.presenter->setExpanded(QStringLiteral("toolgroup-o1"), QStringLiteral("agent:o1"), true);
            shoot(scene, folder + QStringLiteral("/subagents-%1-%2-open.png").arg(look).arg(width));
        }
    }
    return 0;
}
