/*
 * Tests the state behind a chat's screen at two levels. The first half feeds tables of hand-made
 * records and events to static functions and compares the values they derive, with no store. The
 * second half starts chats in a fixture whose backend emits what the test releases, lets the store
 * take those events in, and checks what the model shows. Much of that work is asynchronous, so
 * such tests release something, wait for a condition, and read the result only then. Actions and
 * the desktop can be replaced by recording fakes, and a test that sets none goes through the store
 * itself.
 */
#include "Catalog/ModelCatalog.h"
#include "Chat/ChatScreenModel.h"
#include "Desktop/DesktopIntegration.h"
#include "Theme/Icons.h"
#include "TranscriptView/SummaryCard.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"

#include "OpenChatFixture.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;

namespace {

// Builds an event of a fixed chat at a fixed time. The sequence number defaults to 1, so the
// events of one test list share it, and only their place in the list says which is newest.
AgentEvent modelEvent(Kind kind, quint64 seq = 1)
{
    return AgentEvent(SessionID(QStringLiteral("S")), seq, Timestamp(100), BackendID::claudeCode, std::nullopt,
                      std::move(kind));
}

// Returns an optional so that the result streams straight into a column of that type. A model or
// effort left as nullopt means that the chat made no choice of its own, which is different from
// having no record.
std::optional<Session> chatWith(std::optional<QString> model, std::optional<QString> effort,
                                SessionStatus status = SessionStatus::idle)
{
    Session s(SessionID(QStringLiteral("S")), ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp(100));
    s.model = std::move(model);
    s.effort = std::move(effort);
    s.status = status;
    return s;
}

// The output tokens are set whatever the context is, so an event without a context size still
// reports some usage.
Kind usageWith(std::optional<qint64> context)
{
    Usage u;
    u.outputTokens = 5;
    u.contextInputTokens = context;
    return Kind::usage(u);
}

// The turn end carries a Usage in either case. The row without a size therefore tests a missing
// context size and not a missing usage.
Kind turnWith(std::optional<qint64> context)
{
    Usage u;
    u.contextInputTokens = context;
    return Kind::turnCompleted({QStringLiteral("end_turn"), context ? std::optional(u) : std::optional(Usage{})});
}

// The input defaults to an empty object, which is how a question tool without questions is made
// below. The session is left unset, so a test that releases the request through a backend has to
// fill it in.
ApprovalRequest request(const QString &id, const QString &tool, JSONValue input = JSONValue::object({}))
{
    ApprovalRequest r;
    r.id = ApprovalID(id);
    r.toolName = tool;
    r.input = std::move(input);
    return r;
}

// Records the calls; a revert answers with what the test releases.
class RecordingActions final : public ChatActions
{
public:
    QCoro::Task<void> renameOpenSession(QString title) override
    {
        // The brackets make blanks at either end of the title visible in the log.
        log << QStringLiteral("rename [%1]").arg(title);
        co_return;
    }
    // Runs up to its wait within the call, because a QCoro task starts at once. The log entry and
    // the new latch are therefore there as soon as the caller returns, while the answer stays open
    // until the test sets it.
    QCoro::Task<std::optional<QString>> revertOpenSession(quint64 seq) override
    {
        log << QStringLiteral("revert %1").arg(seq);
        // Each call gets a fresh latch, so a second revert cannot be answered by what was set for
        // the first.
        AsyncLatch<std::optional<QString>> answer;
        // The test sets this member while the coroutine waits on the local latch, so the two
        // copies have to share one state.
        revertAnswer = answer;
        auto waiting = answer.wait();
        const std::optional<QString> text = co_await waiting;
        co_return text;
    }
    QCoro::Task<void> interruptOpenSession() override
    {
        log << QStringLiteral("interrupt");
        co_return;
    }
    QCoro::Task<void> noteToOpenSession(QString text, std::optional<QString> icon) override
    {
        // A note without an icon is logged with a dash, which keeps it apart from one whose icon
        // is named.
        log << QStringLiteral("note %1 %2").arg(text, icon.value_or(QStringLiteral("-")));
        co_return;
    }
    // Answers at once with whatever the test has put in download, so the pace of the refreshes
    // comes from the model and can be counted here.
    QCoro::Task<std::optional<ContainerDownloadProgress>> refreshContainerDownload() override
    {
        ++refreshes;
        co_return download;
    }

    QStringList log;
    // Belongs to the latest revert; the next call replaces it, so a test has to answer one revert
    // before it confirms another.
    AsyncLatch<std::optional<QString>> revertAnswer;
    int refreshes = 0;
    // Stays nullopt until a test sets it, and is read anew at each refresh, so a change shows at
    // the next one.
    std::optional<ContainerDownloadProgress> download;
};

// Stands in for the desktop so that no terminal or browser is started by a test.
class RecordingDesktop final : public DesktopIntegration
{
public:
    // Puts program, arguments and folder into one flat list, so a login reads as claude, /login
    // and then the folder.
    bool openInTerminal(const QString &program, const QStringList &arguments, const QString &folder) override
    {
        // Recorded before the result is known: a launch that fails through works set to false
        // still adds an entry.
        launches << (QStringList{program} + arguments + QStringList{folder});
        return works;
    }
    bool openLink(const QUrl &) override { return false; }
    QList<QStringList> launches;
    bool works = true;
};

// The usual set-up of a store test: a fixture, the model over its store, and recording actions in
// place of the real ones.
struct Screen
{
    // Declared before the model because the model is built on the fixture's store. Members are
    // destroyed in reverse order, so the model also goes before the store does.
    OpenChatFixture fixture;
    ChatScreenModel model{*fixture.store};
    std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
    // The fake is in place before a test opens a chat, so no call of the model can reach the real
    // actions first.
    Screen() { model.setActions(actions); }
};

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the rows for
// the test of the same name. The class has no fields, so a test cannot pass state on to the next
// through it.
class TestChatScreenModel final : public QObject
{
    Q_OBJECT

private slots:
    // ---- Derived values ----

    void effectiveModel_data()
    {
        QTest::addColumn<std::optional<Session>>("session");
        QTest::addColumn<std::optional<QString>>("defaultModel");
        QTest::addColumn<QString>("expected");
        // Both are given here, and the chat's own model wins over the default.
        QTest::newRow("the chat's") << chatWith("gpt-5.5", std::nullopt) << std::optional<QString>("claude-sonnet-4-6")
                                    << "gpt-5.5";
        QTest::newRow("the default") << chatWith(std::nullopt, std::nullopt)
                                     << std::optional<QString>("claude-sonnet-4-6") << "claude-sonnet-4-6";
        // A missing record has to behave like a record without a model and must not skip the
        // default.
        QTest::newRow("no record: the default")
            << std::optional<Session>() << std::optional<QString>("claude-sonnet-4-6") << "claude-sonnet-4-6";
        // With neither a chat's model nor a default, the function's built-in fallback shows. The
        // effort rows below lean on the same fallback.
        QTest::newRow("neither") << chatWith(std::nullopt, std::nullopt) << std::optional<QString>()
                                 << "claude-opus-4-8[1m]";
    }
    void effectiveModel()
    {
        // QFETCH finds a column by the variable's name and checks its type, so renaming a column
        // or changing its type means changing both slots.
        QFETCH(std::optional<Session>, session);
        QFETCH(std::optional<QString>, defaultModel);
        QFETCH(QString, expected);
        QCOMPARE(ChatScreenModel::effectiveModel(session, defaultModel), expected);
    }

    void effectiveEffort_data()
    {
        QTest::addColumn<std::optional<Session>>("session");
        QTest::addColumn<std::optional<QString>>("defaultEffort");
        QTest::addColumn<bool>("control");
        QTest::addColumn<QString>("expected");
        QTest::newRow("neither: high") << chatWith(std::nullopt, std::nullopt) << std::optional<QString>() << false
                                       << "high";
        // The chat's low beats the default's max: the chat's choice is taken, not the stronger of
        // the two.
        QTest::newRow("the chat's") << chatWith(std::nullopt, "low") << std::optional<QString>("max") << false << "low";
        QTest::newRow("the default") << chatWith(std::nullopt, std::nullopt) << std::optional<QString>("low") << false
                                     << "low";
        // The control flag decides about this value: inside it passes unchanged, and the next row
        // shows the same input become xhigh outside.
        QTest::newRow("orchestra in Control") << chatWith(std::nullopt, "orchestra") << std::optional<QString>() << true
                                              << "orchestra";
        QTest::newRow("orchestra outside Control") << chatWith(std::nullopt, "orchestra") << std::optional<QString>()
                                                   << false << "xhigh";
        // The older spelling follows the same rule but is not rewritten to the newer one: inside
        // Control it comes back as it was stored.
        QTest::newRow("older sentinel in Control") << chatWith(std::nullopt, "ultracode") << std::optional<QString>()
                                                   << true << "ultracode";
        QTest::newRow("older sentinel outside") << chatWith(std::nullopt, "ultracode") << std::optional<QString>()
                                                << false << "xhigh";
        // The effort is fitted to the model after it is chosen: max on gpt-5.5 comes back as
        // xhigh.
        QTest::newRow("clamped to a codex model") << chatWith("gpt-5.5", "max") << std::optional<QString>() << false
                                                  << "xhigh";
        // The default is fitted to the model too, not just the chat's own choice: high on
        // grok-build comes back as auto.
        QTest::newRow("clamped to grok") << chatWith("grok-build", std::nullopt) << std::optional<QString>("high")
                                         << false << "auto";
        // Pins that orchestra on grok-build comes out as xhigh, although the row above turns a
        // plain high on the same model into auto.
        QTest::newRow("orchestra on grok outside Control")
            << chatWith("grok-build", "orchestra") << std::optional<QString>() << false << "xhigh";
    }
    void effectiveEffort()
    {
        QFETCH(std::optional<Session>, session);
        QFETCH(std::optional<QString>, defaultEffort);
        QFETCH(bool, control);
        QFETCH(QString, expected);
        // No default is passed, so a row whose chat has no model is judged by the built-in
        // fallback, claude-opus-4-8[1m]. A change of that fallback can therefore change what these
        // rows expect.
        const QString model = ChatScreenModel::effectiveModel(session, std::nullopt);
        QCOMPARE(ChatScreenModel::effectiveEffort(session, defaultEffort, model, control), expected);
    }

    void contextUsage_data()
    {
        QTest::addColumn<QList<AgentEvent>>("events");
        // Minus one stands for no result at all, so a row can tell that from a size.
        QTest::addColumn<qint64>("used"); // -1: none
        QTest::newRow("no usage") << QList<AgentEvent>{modelEvent(Kind::userText({"u", "hi", false, std::nullopt}))}
                                  << qint64(-1);
        // The events are walked from the newest back, and sizes are not added up: 100 followed by
        // 200 gives 200, not 300.
        QTest::newRow("newest usage") << QList<AgentEvent>{modelEvent(usageWith(100)), modelEvent(usageWith(200))} << qint64(200);
        // A size of zero is an answer, not a gap: the walk stops there and yields nothing instead
        // of falling back to the older 500.
        QTest::newRow("zero ends the walk") << QList<AgentEvent>{modelEvent(usageWith(500)), modelEvent(usageWith(0))} << qint64(-1);
        QTest::newRow("negative ends the walk") << QList<AgentEvent>{modelEvent(usageWith(500)), modelEvent(usageWith(-3))}
                                                << qint64(-1);
        // A missing size is a gap, unlike zero: the walk goes on past it and finds the older 300.
        QTest::newRow("usage without a size is skipped")
            << QList<AgentEvent>{modelEvent(usageWith(300)), modelEvent(usageWith(std::nullopt))} << qint64(300);
        QTest::newRow("turn end without a size is skipped")
            << QList<AgentEvent>{modelEvent(usageWith(300)), modelEvent(turnWith(std::nullopt))} << qint64(300);
        // The end of a turn counts as a source like a usage event, so its newer 900 replaces the
        // 300 before it.
        QTest::newRow("turn end with a size") << QList<AgentEvent>{modelEvent(usageWith(300)), modelEvent(turnWith(900))}
                                              << qint64(900);
    }
    void contextUsage()
    {
        QFETCH(QList<AgentEvent>, events);
        QFETCH(qint64, used);
        const QString model = QStringLiteral("claude-opus-4-8[1m]");
        // The span only points into the fetched list, which lives until the end of the test and so
        // outlasts the call.
        const std::optional<ContextWindowUsage> usage =
            ChatScreenModel::contextUsage(std::span<const AgentEvent>(events.cbegin(), events.cend()), model);
        if (used < 0) {
            QVERIFY(!usage);
        } else {
            QVERIFY(usage);
            // The window size is taken from the catalog instead of being written out, so a change
            // there does not break this test. What is fixed is that the usage is paired with the
            // window of the model passed in.
            QCOMPARE(*usage, (ContextWindowUsage{used, ModelCatalog::contextWindow(model)}));
        }
    }

    void isBusy_data()
    {
        // The status travels as an int and is cast back in the test, which also gives each row its
        // name.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("busy");
        // Waiting for an approval counts as busy because the turn is still open, while waiting for
        // input does not. A new status needs a row here, since nothing in the loop notices one
        // that is missing.
        const QList<std::pair<SessionStatus, bool>> table{
            {SessionStatus::idle, false},          {SessionStatus::provisioning, true},
            {SessionStatus::running, true},        {SessionStatus::awaitingApproval, true},
            {SessionStatus::awaitingInput, false}, {SessionStatus::finished, false},
            {SessionStatus::interrupted, false},   {SessionStatus::error, false}};
        for (const auto &[status, busy] : table)
            QTest::newRow(qPrintable(QString::number(int(status)))) << int(status) << busy;
    }
    void isBusy()
    {
        QFETCH(int, status);
        QFETCH(bool, busy);
        QCOMPARE(ChatScreenModel::isBusy(chatWith(std::nullopt, std::nullopt, SessionStatus(status))), busy);
        // No record counts as not busy. The check does not depend on the row and simply runs with
        // each of them.
        QVERIFY(!ChatScreenModel::isBusy(std::nullopt));
    }

    void approvalBar_data()
    {
        QTest::addColumn<QList<ApprovalRequest>>("approvals");
        QTest::addColumn<QString>("bar");
        // One complete question with one option, so that the input can be read as a question. Its
        // content matters only for which bar is chosen.
        const JSONValue questions = JSONValue::parse(
            R"({"questions":[{"question":"Which?","header":"Pick","multiSelect":false,"options":[{"label":"A","description":"a"}]}]})");
        QTest::newRow("none") << QList<ApprovalRequest>{} << "none";
        QTest::newRow("a tool") << QList<ApprovalRequest>{request("A", "Bash")} << "approval";
        QTest::newRow("a question") << QList<ApprovalRequest>{request("A", "AskUserQuestion", questions)} << "question";
        // The tool's name is not enough: with the default empty input there is nothing to ask, so
        // the plain approval bar has to show.
        QTest::newRow("a question without questions")
            << QList<ApprovalRequest>{request("A", "AskUserQuestion")} << "approval";
        // The question behind the Bash request is not looked at; the bar belongs to the request at
        // the front of the list.
        QTest::newRow("only the first counts")
            << QList<ApprovalRequest>{request("A", "Bash"), request("B", "AskUserQuestion", questions)} << "approval";
    }
    void approvalBar()
    {
        QFETCH(QList<ApprovalRequest>, approvals);
        QFETCH(QString, bar);
        QCOMPARE(ChatScreenModel::approvalBarFor(approvals), bar);
    }

    void cardPlacement_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::addColumn<double>("width");
        QTest::addColumn<QString>("placement");
        // The width would be ample for a place beside the column, so this row shows that hidden
        // wins over width.
        QTest::newRow("hidden") << false << 2000.0 << "none";
        // The limit lies exactly here and is inclusive: 1404 puts the card beside the column,
        // while one less puts it above.
        QTest::newRow("1404 beside") << true << 1404.0 << "beside";
        QTest::newRow("1403 above") << true << 1403.0 << "above";
        QTest::newRow("narrow above") << true << 700.0 << "above";
    }
    void cardPlacement()
    {
        QFETCH(bool, shown);
        QFETCH(double, width);
        QFETCH(QString, placement);
        QCOMPARE(ChatScreenModel::cardPlacementFor(shown, width), placement);
    }

    // The summary card's look for its inputs: (working, expanded, summarizing, completed, text).
    void summaryCardFacts_data()
    {
        QTest::addColumn<bool>("working");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<bool>("summarizing");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<QString>("text");
        // width, icon, title, spinner, refresh, chevron, body (markdown or placeholder)
        QTest::addColumn<QString>("look");
        const QString summary = QStringLiteral("Fixed the **parser**.");
        // A turn at work overrides the expanded flag: the card stays at the narrow width, with no
        // chevron and no body although a summary exists.
        QTest::newRow("working, even when expanded") << true << true << false << false << summary
                                                     << "150|gearshape|Working\u2026|spin|-|-|";
        // The look ends in a bare bar because a collapsed card has neither Markdown nor
        // placeholder, even though a summary exists.
        QTest::newRow("collapsed") << false << false << false << false << summary << "150|sparkles|Summary|-|-|chevron.down|";
        QTest::newRow("expanded") << false << true << false << false << summary
                                  << "240|sparkles|Summary|-|refresh|chevron.up|md:Fixed the **parser**.";
        // The old text stays readable beside the spinner; the Summarizing placeholder is for the
        // case where there is no text yet.
        QTest::newRow("summarizing keeps the old text") << false << true << true << false << summary
                                                        << "240|sparkles|Summary|spin|refresh|chevron.up|md:Fixed the **parser**.";
        QTest::newRow("no summary yet") << false << true << false << false << QString()
                                        << "240|sparkles|Summary|-|refresh|chevron.up|No summary yet.";
        QTest::newRow("summarizing, nothing yet") << false << true << true << false << QString()
                                                  << "240|sparkles|Summary|spin|refresh|chevron.up|Summarizing\u2026";
        // A completed chat's text is taken apart: the first bold heading, Done, becomes the title,
        // and the body is what follows up to the next heading. Next steps and the line after it
        // are left out.
        QTest::newRow("completed shows the recap") << false << true << false << true
                                                   << QStringLiteral("**Done**\nFixed it.\n**Next steps**\nShip it.")
                                                   << "240|checkmark.circle.fill|Done|-|refresh|chevron.up|md:Fixed it.";
    }
    void summaryCardFacts()
    {
        QFETCH(bool, working);
        QFETCH(bool, expanded);
        QFETCH(bool, summarizing);
        QFETCH(bool, completed);
        QFETCH(QString, text);
        QFETCH(QString, look);
        // The arguments are not in the order of the columns: summarizing and completed come before
        // working and expanded. All four are bools, so the compiler does not notice a swap.
        const SummaryCardFacts f = SummaryCardFacts::of(text, summarizing, completed, working, expanded);
        // The prefix tells a body rendered as Markdown from a placeholder shown as plain text,
        // which would otherwise look alike in the string.
        const QString body = !f.bodyMarkdown.isEmpty() ? QStringLiteral("md:") + f.bodyMarkdown : f.bodyPlaceholder;
        const QString got = QStringList{QString::number(f.width), f.icon, f.title, f.spinner ? "spin" : "-",
                                        f.refreshShown ? "refresh" : "-", f.chevron.isEmpty() ? "-" : f.chevron, body}
                                .join(QLatin1Char('|'));
        QCOMPARE(got, look);
        // While a turn is at work there is nothing to unfold, so a click must have no effect then.
        QCOMPARE(f.clickable, !working);
        // The look compares names only; this makes sure that the icon set can resolve them.
        QVERIFY(Icons::knows(f.icon));
        if (!f.chevron.isEmpty())
            QVERIFY(Icons::knows(f.chevron));
    }

    // A body hidden by a turn at work or by collapsing keeps the Markdown it showed, so that the
    // card shown again rebuilds nothing; a body shown takes the new text.
    void summaryCardKeepsAHiddenBody_data()
    {
        QTest::addColumn<bool>("working");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("markdown");
        const QString before = QStringLiteral("Fixed the **parser**.");
        const QString after = QStringLiteral("Fixed the **lexer**.");
        QTest::newRow("a turn at work") << true << true << after << false << before;
        QTest::newRow("collapsed") << false << false << after << false << before;
        QTest::newRow("shown again") << false << true << after << true << after;
        // An empty text is kept out only while the body is hidden. A body that is shown takes it,
        // so the old summary does not linger under a card that has none.
        QTest::newRow("shown, no summary") << false << true << QString() << true << QString();
    }
    void summaryCardKeepsAHiddenBody()
    {
        QFETCH(bool, working);
        QFETCH(bool, expanded);
        QFETCH(QString, text);
        QFETCH(bool, shown);
        QFETCH(QString, markdown);
        // The starting point is an expanded card at rest, the one state here whose body really was
        // drawn and so is worth keeping.
        const SummaryCardFacts before =
            SummaryCardFacts::of(QStringLiteral("Fixed the **parser**."), false, false, false, true);
        QVERIFY(before.bodyShown);
        const SummaryCardFacts next =
            SummaryCardFacts::keepingHiddenBody(SummaryCardFacts::of(text, false, false, working, expanded), before);
        QCOMPARE(next.bodyShown, shown);
        QCOMPARE(next.bodyMarkdown, markdown);
        // Everything else is the card's look for the new inputs.
        SummaryCardFacts plain = SummaryCardFacts::of(text, false, false, working, expanded);
        // The Markdown was checked above and may differ on purpose. Levelling it lets one
        // comparison cover the remaining fields.
        plain.bodyMarkdown = next.bodyMarkdown;
        QVERIFY(plain == next);
    }

    // ---- Over the store ----

    // Text and attachments written for one chat stay with it: opening another chat shows that
    // chat's own draft, and coming back brings the first one back.
    void keepsOneDraftPerChat()
    {
        Screen s;
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        const SessionID b = s.fixture.startChat(QStringLiteral("B"));
        s.fixture.open(a);
        // Created after the first chat was opened, so that opening is not part of the count at the
        // end.
        QSignalSpy drafts(&s.model, &ChatScreenModel::draftChanged);
        s.model.setDraft(QStringLiteral("for A"));
        // The picture is kept in one variable because its id is random: the comparison below needs
        // this very attachment, not a similar one.
        const ComposerAttachment picture{QUuid::createUuid(), QStringLiteral("a.png"),
                                         ComposerAttachment::Data{QByteArray("png")}, QStringLiteral("image/png")};
        s.model.setAttachments({picture});

        s.fixture.open(b);
        QCOMPARE(s.model.draft(), QString());
        QVERIFY(s.model.attachments().isEmpty());
        s.model.setDraft(QStringLiteral("for B"));

        s.fixture.open(a);
        QCOMPARE(s.model.draft(), QStringLiteral("for A"));
        QCOMPARE(s.model.attachments(), QList<ComposerAttachment>{picture});

        // With no chat open the composer is empty, but the drafts of the chats are kept, as the
        // next steps show for B.
        s.fixture.store->setOpenSessionID(std::nullopt);
        QCOMPARE(s.model.draft(), QString());
        s.fixture.open(b);
        QCOMPARE(s.model.draft(), QStringLiteral("for B"));
        QVERIFY(s.model.attachments().isEmpty());
        // One signal for each change of the text: set for A, open B, set for B, back to A, no
        // chat, back to B. Setting the attachments must not add to them, nor may a step announce
        // its change twice.
        QCOMPARE(drafts.count(), 6);
    }

    // The transcript follows the store: appended events extend the list without projecting the
    // whole history again; typing and scrolling never project.
    void transcriptFollowsTheStoreWithoutReprojecting()
    {
        Screen s;
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        s.fixture.open(a);
        TranscriptListModel *list = s.model.transcript();
        // The count of projections may be taken only after the first rows are there, or the
        // initial projection would be held against the events that follow.
        QVERIFY(OpenChatFixture::waitFor([&] { return list->count() >= 1; }));
        const qint64 projections = list->fullProjections();
        QSignalSpy versions(s.fixture.store.get(), &AppStore::openTranscriptVersionChanged);
        for (int i = 0; i < 20; ++i)
            s.fixture.backend(a)->release(Kind::assistantText({"m", QStringLiteral("word %1 ").arg(i), true, std::nullopt}));
        // Released last as a marker: once its 4000 shows in the model, the twenty pieces before it
        // have been taken in as well, and the counts below can be read.
        s.fixture.backend(a)->release(usageWith(4000));
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.contextUsage().has_value(); }));
        QCOMPARE(s.model.contextUsage()->usedTokens, qint64(4000));
        // Appending must not raise the transcript's version. No change of it is allowed here,
        // however many events came in.
        QCOMPARE(versions.count(), 0);
        s.model.setDraft(QStringLiteral("typing"));
        // The geometry update stands for a scroll. Together with the draft and the unfolded card
        // it covers screen changes that must not touch the transcript.
        s.model.follow()->updateGeometry(2000, 400, 100);
        s.model.setSummaryExpanded(true);
        QCOMPARE(list->fullProjections(), projections);
        // Guards against a list that avoids projecting by dropping events: it has to account for
        // as many as the store holds.
        QCOMPARE(list->eventCount(), size_t(s.fixture.store->openTranscript().size()));
        QCOMPARE(s.model.progressText(), QStringLiteral("Writing…"));

        // A setting re-filters the rows at once, still without projecting again.
        s.fixture.settings.setBool(QString(SettingsKeys::kShowDebugLines), true);
        // Read without waiting, since the rows are filtered again within the change of the
        // setting.
        QVERIFY(list->count() > 0);
        QCOMPARE(list->fullProjections(), projections);

        // Another chat gets a list of its own.
        const SessionID b = s.fixture.startChat(QStringLiteral("B"));
        // Starting a chat must not be counted, so the spy begins after it and sees just the
        // opening.
        QSignalSpy replaced(&s.model, &ChatScreenModel::transcriptChanged);
        s.fixture.open(b);
        QCOMPARE(replaced.count(), 1);
        QVERIFY(s.model.transcript() != list);
    }

    // Every event of a run changes the chat's record; a tool row already drawn is not redrawn
    // for that, only for a change of what it shows.
    void drawnToolRowsStayWhileTheRunGoesOn()
    {
        Screen s;
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        s.fixture.open(a);
        TranscriptListModel *list = s.model.transcript();
        // The id r1 ties the start, the completion and the result together, and it gives their row
        // the item id that is looked up below.
        const ToolCall read{"r1", "Read", JSONValue::object({{QStringLiteral("file_path"), "/tmp/x"}}), std::nullopt};
        s.fixture.backend(a)->release(Kind::toolCallStarted(read));
        s.fixture.backend(a)->release(Kind::toolCallCompleted(read));
        s.fixture.backend(a)->release(Kind::toolResult({"r1", JSONValue(QStringLiteral("text")), false}));
        s.fixture.backend(a)->release(Kind::assistantText({"m", QStringLiteral("after"), true, std::nullopt}));
        // Looks the row up by its id at each call instead of keeping an index, since rows may be
        // added before it.
        const auto toolRow = [list] {
            for (int r = 0; r < list->count(); ++r) {
                if (list->itemId(r) == QStringLiteral("tool-r1"))
                    return r;
            }
            return -1;
        };
        // Four events are released above, so five also takes in what the started chat brought
        // along. With the row alone, the rest could still arrive later and be counted as a redraw.
        QVERIFY(OpenChatFixture::waitFor([&] { return toolRow() >= 0 && list->eventCount() >= 5; }));
        (void)list->data(list->index(toolRow()), TranscriptListModel::RowRole);

        // Begins after the row's data was read once, as a view would do to draw it. Changes made
        // while the row was being built up are not held against it.
        QSignalSpy changed(list, &QAbstractItemModel::dataChanged);
        // Shows that the record really changed during the run; without that the check on the row
        // would prove nothing.
        QSignalSpy records(s.fixture.store.get(), &AppStore::openSessionChanged);
        for (int i = 0; i < 10; ++i)
            s.fixture.backend(a)->release(Kind::assistantText({"m", QStringLiteral(" word %1").arg(i), true, std::nullopt}));
        s.fixture.backend(a)->release(usageWith(4000));
        // The rows and the record are announced apart: wait for both.
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.contextUsage().has_value() && records.count() > 0; }));
        for (const QList<QVariant> &call : changed)
            QVERIFY(call.at(0).toModelIndex().row() != toolRow());
    }

    // The end of a turn offers the revert through the rows' presenter: the user's bubble
    // already drawn is not redrawn for it.
    void turnEndLeavesTheBubblesAlone()
    {
        Screen s;
        const SessionID a = s.fixture.startChat(QStringLiteral("A"), QStringLiteral("first message"));
        s.fixture.open(a);
        TranscriptListModel *list = s.model.transcript();
        // The bubble is found by the view it asks for, because the test does not know its item id.
        const auto bubbleRow = [list] {
            for (int r = 0; r < list->count(); ++r) {
                if (list->data(list->index(r), TranscriptListModel::ViewRole).toString() == QStringLiteral("userBubble"))
                    return r;
            }
            return -1;
        };
        QVERIFY(OpenChatFixture::waitFor([&] { return bubbleRow() >= 0; }));
        QVERIFY(s.model.isBusy());
        // The starting point has to be seen first: the revert is off during the turn, so its being
        // on afterwards is a change made by the turn's end.
        QVERIFY(!list->presenter()->revertAvailable());

        QSignalSpy changed(list, &QAbstractItemModel::dataChanged);
        s.fixture.finishTurn(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.canRevert(); }));
        QVERIFY(list->presenter()->revertAvailable());
        // Looked up again after the turn, because rows may have moved since the first search.
        const int bubble = bubbleRow();
        // One signal covers a range of rows, from the index in its first argument to the one in
        // its second. The bubble has to lie outside the whole range, not just differ from its
        // first row.
        for (const QList<QVariant> &call : changed)
            QVERIFY(bubble < call.at(0).toModelIndex().row() || bubble > call.at(1).toModelIndex().row());
    }

    // The card follows the chat opened: expanded when it runs or waits for the user. The status
    // watcher expands it only once a chat was opened while the screen was shown.
    void summaryWatchers()
    {
        OpenChatFixture fixture;
        const SessionID a = fixture.startChat(QStringLiteral("A"));
        fixture.open(a);
        // Built after the chat was opened, unlike in most tests here. The model meets the chat
        // already open and gets no opening to react to, which is the case under test.
        ChatScreenModel model(*fixture.store);
        model.setActions(std::make_shared<RecordingActions>());
        // The chat is still running at this point, which would unfold the card if it had been
        // opened while the model was there.
        QVERIFY(!model.summaryExpanded());
        // First chat shown with the screen: a change of its status does not expand the card.
        fixture.finishTurn(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return !model.isBusy(); }));
        QVERIFY(!model.summaryExpanded());

        const SessionID b = fixture.startChat(QStringLiteral("B"));
        // Set directly on the store, without waiting for the load, so that the next line can check
        // that the watched chat changes at once.
        fixture.store->setOpenSessionID(b);
        QCOMPARE(model.summaryStatusSession(), std::optional(b));
        QVERIFY(OpenChatFixture::waitFor([&] { return model.summaryExpanded(); })); // running

        // Folded by hand so that the card seen open below can only have been opened by the turn's
        // end.
        model.setSummaryExpanded(false);
        fixture.finishTurn(b);
        QVERIFY(OpenChatFixture::waitFor([&] { return model.summaryExpanded(); })); // awaiting input
        // Back to the first chat, which waits for the user: the card rests expanded.
        fixture.store->setOpenSessionID(a);
        // The setter returns before the chat is loaded, and the resting state is to be read for
        // the loaded record.
        await(fixture.store->waitForOpenLoad());
        QVERIFY(model.summaryExpanded());
    }

    // The card counts the chat's changes as its record does now, not as when the summary was
    // written: when the work lands and the chat has none left, the count goes, as in the header.
    void summaryCardCountsTheChatsChangesNow()
    {
        Screen s;
        OpenChatFixture &fixture = s.fixture;
        const ChatScreenModel &model = s.model;
        const SessionID a = fixture.startChat(QStringLiteral("A"));
        fixture.open(a);
        const std::shared_ptr<SessionController> controller = fixture.store->controller(a);
        // The deletions carry the real minus sign, U+2212, and not a hyphen. A search with a plain
        // hyphen would not find the text.
        const QString counted = QString::fromUtf8("- 1 file changed (+3 \u22121)");
        const QString spoken = counted.mid(2); // read aloud without the bullet
        // An event that is not streamed publishes the record; the summary is written with its count.
        const auto publish = [&](const QString &text) { fixture.backend(a)->release(Kind::userText(TextChunk{text, text})); };
        // The three numbers are files, added and removed lines, so 1, 3, 1 reads as one file
        // changed, +3 and −1. The store's record shows them only after the event published next.
        await(controller->setDiffStat(DiffStat{1, 3, 1}));
        publish(QStringLiteral("one"));
        QVERIFY(OpenChatFixture::waitFor([&] { return fixture.store->openSession()->diffStat == DiffStat{1, 3, 1}; }));
        fixture.store->regenerateOpenSummary();
        // The stored text has to hold the count first; otherwise its absence from the card later
        // would say nothing about which of the two is read.
        QVERIFY(OpenChatFixture::waitFor([&] { return fixture.store->openSummary().contains(counted); }));
        QVERIFY2(model.summaryCardAccessibleText().contains(spoken), qPrintable(model.summaryCardAccessibleText()));

        // No value at all stands for a chat without changes left, so the card drops the line
        // instead of counting zero.
        await(controller->setDiffStat(std::nullopt));
        publish(QStringLiteral("two"));
        QVERIFY(OpenChatFixture::waitFor([&] { return !fixture.store->openSession()->diffStat; }));
        // Looks for the word and not for the old count, so that a count with other numbers fails
        // as well.
        QVERIFY2(!model.summaryCardAccessibleText().contains(QLatin1String("changed")),
                 qPrintable(model.summaryCardAccessibleText()));
        // Stored as it was written: only the card says the count of now.
        QVERIFY(fixture.store->openSummary().contains(counted));
    }

    // A card the user folded stays folded when the chat is opened again, even for a chat that
    // would rest expanded; each chat keeps its own.
    void summaryKeepsItsStatePerChat()
    {
        OpenChatFixture fixture;
        ChatScreenModel model(*fixture.store);
        model.setActions(std::make_shared<RecordingActions>());
        const SessionID a = fixture.startChat(QStringLiteral("A"));
        const SessionID b = fixture.startChat(QStringLiteral("B"));
        fixture.open(a);
        // The model exists before the chat is opened here, so opening a running chat unfolds the
        // card by itself.
        QVERIFY(OpenChatFixture::waitFor([&] { return model.summaryExpanded(); })); // running
        model.setSummaryExpanded(false);

        fixture.open(b);
        QVERIFY(model.summaryExpanded());
        fixture.finishTurn(a); // a now waits for the user while it is not shown

        fixture.open(a);
        // A waits for the user by now and would rest expanded, so only the remembered fold can
        // keep the card closed.
        QVERIFY(!model.summaryExpanded());
        fixture.open(b);
        QVERIFY(model.summaryExpanded());
        // Folding and unfolding B leaves it as it was, but both are choices of the user. They must
        // not spill over to A, which is checked next.
        model.setSummaryExpanded(false);
        model.setSummaryExpanded(true);
        fixture.open(a);
        QVERIFY(!model.summaryExpanded());
        // The memory works both ways: a card opened again by hand stays open through a visit to
        // the other chat.
        model.setSummaryExpanded(true);
        fixture.open(b);
        fixture.open(a);
        QVERIFY(model.summaryExpanded());
    }

    // Opened by the turn's end in a pane too short for it and the last rows, the card shows
    // folded; a click opens it as the user asks, another folds it; a taller pane shows it open.
    void summaryCardFoldsInAShortPane()
    {
        OpenChatFixture fixture;
        ChatScreenModel model(*fixture.store);
        model.setActions(std::make_shared<RecordingActions>());
        // A width of 600 is below the limit of 1404, so the card goes above the rows and has to
        // share the 200 of height with them.
        model.setPaneWidth(600);
        model.setPaneHeight(200);
        const SessionID a = fixture.startChat(QStringLiteral("A"));
        const SessionID b = fixture.startChat(QStringLiteral("B"));
        fixture.open(b);
        fixture.open(a);
        // The reply gives the chat a response, which the wait below asks for before the card is
        // judged.
        fixture.backend(a)->release(Kind::assistantText({"m", QStringLiteral("Done."), true, std::nullopt}));
        fixture.finishTurn(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return !model.isBusy() && model.summaryExpanded() && model.hasResponse(); }));
        QCOMPARE(model.cardPlacement(), QStringLiteral("above"));
        // Two things are kept apart: the card counts as expanded, as the wait has shown, and is
        // merely drawn folded for lack of room. The width, chevron and body checked next follow
        // the drawing.
        QVERIFY(model.summaryCardFolded());
        QVERIFY(!model.summaryCard().bodyShown);
        QCOMPARE(model.summaryCard().width, SummaryCardFacts::kCollapsedWidth);
        QCOMPARE(model.summaryCard().chevron, QStringLiteral("chevron.down"));

        QSignalSpy changed(&model, &ChatScreenModel::summaryCardChanged);
        // A click goes by what the user sees. The expanded state is already true, so simply
        // flipping it would close a card that looks closed.
        model.toggleSummaryCard();
        QVERIFY(model.summaryCard().bodyShown);
        QVERIFY(!model.summaryCardFolded());
        QVERIFY(changed.count() > 0);
        model.toggleSummaryCard();
        // The second click changes the state itself and not just the drawing, so the card would
        // stay folded in a taller pane too.
        QVERIFY(!model.summaryExpanded());
        QVERIFY(!model.summaryCard().bodyShown);

        // The card the turn's end opens shows open where the rows keep their room.
        model.setSummaryExpanded(false);
        // The other chat is used because its card was not clicked; a choice made by hand would
        // hide whether the pane's height decides.
        fixture.open(b);
        fixture.finishTurn(b);
        QVERIFY(OpenChatFixture::waitFor([&] { return !model.isBusy() && model.summaryExpanded() && model.hasResponse(); }));
        QVERIFY(!model.summaryCard().bodyShown);
        // Only the height changes here. The card opens with no click and no new event, so the fold
        // is worked out again from the pane's size.
        model.setPaneHeight(600);
        QVERIFY(model.summaryCard().bodyShown);
        // The card may not take the whole pane: of a height of 600 it gets 300 at most, and the
        // rows keep the rest.
        QCOMPARE(model.summaryCardMaxHeight(), 300.0);
        // Beside the column it never folds.
        model.setPaneHeight(200);
        QVERIFY(!model.summaryCard().bodyShown);
        // At 1600 the card no longer takes height from the rows, so it opens although the pane is
        // still 200 high.
        model.setPaneWidth(1600);
        QCOMPARE(model.cardPlacement(), QStringLiteral("beside"));
        QVERIFY(model.summaryCard().bodyShown);
    }

    // The download is refreshed about once a second while busy; when the chat stops being busy
    // at most two more refreshes follow.
    void provisioningRefreshesWhileBusy()
    {
        Screen s;
        // Shortened from the usual pace so that several rounds fit into a test, and set before the
        // chat opens so that the first task already uses it.
        s.model.setProvisioningInterval(std::chrono::milliseconds(20));
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        s.fixture.open(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.isBusy(); }));
        const int before = s.actions->refreshes;
        // Five more refreshes cannot come from starting the task alone, so this shows that it
        // repeats.
        QVERIFY(OpenChatFixture::waitFor([&] { return s.actions->refreshes >= before + 5; }));
        // Set while the task is running: the model has to pick it up from a later refresh, without
        // being told.
        s.actions->download = ContainerDownloadProgress{ContainerDownloadProgress::Phase::image, 1, 8};
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.containerDownload().has_value(); }));

        s.fixture.finishTurn(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return !s.model.isBusy(); }));
        const int atStop = s.actions->refreshes;
        // Ten intervals of 20 ms. A task still running would add about ten refreshes, far above
        // the two that are allowed.
        QTest::qWait(200);
        QVERIFY2(s.actions->refreshes - atStop <= 2, qPrintable(QString::number(s.actions->refreshes - atStop)));
        // Few refreshes could also mean a task that is stuck; this makes sure that it has ended.
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.tasksRunning() == 0; }));
    }

    // Keyed on being busy, not on the status: a change between two busy states does not restart
    // the task; leaving them ends it after one more refresh of each task.
    void provisioningKeyedOnBusy()
    {
        Screen s;
        // With an hour between rounds, time alone causes no refresh during the test. Each one
        // counted after the start comes from a task being started or woken.
        s.model.setProvisioningInterval(std::chrono::hours(1));
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        s.fixture.open(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.isBusy(); }));
        // Gives the tasks time to make their first refresh and go to sleep, so that the number
        // taken next is a steady one.
        QTest::qWait(50);
        const int sleeping = s.actions->refreshes;

        ApprovalRequest approval = request(QStringLiteral("A1"), QStringLiteral("Bash"));
        // The helper leaves the session unset, and the request has to name the chat it belongs to.
        approval.sessionID = a;
        s.fixture.backend(a)->release(Kind::approvalRequested(approval));
        QVERIFY(OpenChatFixture::waitFor(
            [&] { return s.fixture.store->openSession()->status == SessionStatus::awaitingApproval; }));
        QVERIFY(s.model.isBusy());
        QCOMPARE(s.model.approvalBar(), QStringLiteral("approval"));
        QCOMPARE(s.model.progressText(), QStringLiteral("Waiting for approval…"));
        QTest::qWait(50);
        // A restarted task would refresh at once and raise the count. An unchanged count therefore
        // means that the sleeping task was left alone.
        QCOMPARE(s.actions->refreshes, sleeping);

        // The approval is answered before the turn is finished, so the chat leaves its busy states
        // with no request pending.
        s.fixture.backend(a)->release(
            Kind::approvalResolved({ApprovalID(QStringLiteral("A1")), Decision::deny(), QStringLiteral("system"), Timestamp(200)}));
        s.fixture.finishTurn(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return !s.model.isBusy(); }));
        // These refreshes come within moments although the interval is an hour, so the sleep is
        // cut short when the chat stops being busy.
        QTRY_COMPARE(s.actions->refreshes, sleeping + 2);
        QTest::qWait(50); // and no more
        QCOMPARE(s.actions->refreshes, sleeping + 2);
    }

    void renameDialog()
    {
        Screen s;
        const SessionID a = s.fixture.startChat(QStringLiteral("Old title"));
        s.fixture.open(a);
        s.model.beginRename();
        QVERIFY(s.model.renaming());
        QCOMPARE(s.model.renameDraft(), QStringLiteral("Old title"));
        // The blanks have to arrive in the log unchanged: the model passes the title on as typed,
        // and trimming is left to the store.
        s.model.setRenameDraft(QStringLiteral("  New title "));
        s.model.confirmRename();
        QVERIFY(!s.model.renaming());
        s.model.beginRename();
        s.model.cancelRename();
        // The confirmed rename runs as a task, so the log is compared only when none is left. The
        // cancelled dialog must not have added an entry by then.
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.tasksRunning() == 0; }));
        QCOMPARE(s.actions->log, QStringList{QStringLiteral("rename [  New title ]")});
    }

    // Through the store: the title is trimmed and a blank one leaves it as it was.
    void renameThroughTheStore()
    {
        OpenChatFixture fixture;
        // No actions are set, so the rename takes the real way through the store.
        ChatScreenModel model(*fixture.store);
        const SessionID a = fixture.startChat(QStringLiteral("Old title"));
        fixture.open(a);
        // The order matters: the first pair sets the title that the blank one then has to leave in
        // place.
        for (const auto &[typed, title] : {std::pair{QStringLiteral("  New title \n"), QStringLiteral("New title")},
                                           std::pair{QStringLiteral("   "), QStringLiteral("New title")}}) {
            model.beginRename();
            model.setRenameDraft(typed);
            model.confirmRename();
            QVERIFY(OpenChatFixture::waitFor([&] { return model.tasksRunning() == 0; }));
            QCOMPARE(fixture.store->openSession()->title, title);
        }
    }

    void revertDialog()
    {
        Screen s;
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        s.fixture.open(a);
        // Offered neither while busy nor once archived.
        QVERIFY(s.model.isBusy());
        // The request is ignored in the model itself, so the dialog stays closed even if something
        // on the screen still asks for it.
        s.model.requestRevert(1);
        QVERIFY(!s.model.reverting());
        s.fixture.finishTurn(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.canRevert(); }));

        s.model.requestRevert(1);
        QVERIFY(s.model.reverting());
        QCOMPARE(s.model.revertSeq(), std::optional<quint64>(1));
        // Cancelling closes the dialog without a call, as the empty log shows.
        s.model.cancelRevert();
        QVERIFY(!s.model.reverting());
        QVERIFY(s.actions->log.isEmpty());

        // A different text in the composer proves that the answer replaces the draft and is not
        // just put into an empty one.
        s.model.setDraft(QStringLiteral("something else"));
        s.model.requestRevert(1);
        s.model.confirmRevert();
        QVERIFY(!s.model.reverting()); // closed before the store answers
        // Can be read without waiting because the fake logs before it waits. The answer is still
        // open here, which is what proves that the dialog did not wait for it.
        QCOMPARE(s.actions->log, QStringList{QStringLiteral("revert 1")});
        s.actions->revertAnswer.set(QStringLiteral("go"));
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.tasksRunning() == 0; }));
        QCOMPARE(s.model.draft(), QStringLiteral("go"));

        // A refusal leaves the composer as it was.
        s.model.setDraft(QStringLiteral("kept"));
        s.model.requestRevert(1);
        s.model.confirmRevert();
        // Confirming has already put a new latch in place, so this answers the second revert. No
        // text stands for a refusal.
        s.actions->revertAnswer.set(std::nullopt);
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.tasksRunning() == 0; }));
        QCOMPARE(s.model.draft(), QStringLiteral("kept"));
    }

    // The reverted message goes back to the chat it came from, even when another chat was
    // opened while the store worked.
    void revertedTextReturnsToItsChat()
    {
        Screen s;
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        const SessionID b = s.fixture.startChat(QStringLiteral("B"));
        s.fixture.open(a);
        s.fixture.finishTurn(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.canRevert(); }));
        s.model.requestRevert(1);
        s.model.confirmRevert();
        // The revert is still waiting for its answer here, so the model has to remember the chat
        // it was started for instead of asking which one is open.
        s.fixture.open(b);
        s.model.setDraft(QStringLiteral("for B"));
        s.actions->revertAnswer.set(QStringLiteral("go"));
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.tasksRunning() == 0; }));
        // The late answer must not overwrite what was typed in the chat now open; A gets it in its
        // own draft.
        QCOMPARE(s.model.draft(), QStringLiteral("for B"));
        s.fixture.open(a);
        QCOMPARE(s.model.draft(), QStringLiteral("go"));
    }

    // Through the store: refused while the run goes on, the message back in the composer after.
    void revertThroughTheStore()
    {
        OpenChatFixture fixture;
        ChatScreenModel model(*fixture.store);
        const SessionID a = fixture.startChat(QStringLiteral("A"), QStringLiteral("first message"));
        fixture.open(a);
        QVERIFY(OpenChatFixture::waitFor([&] { return !fixture.store->openTranscript().isEmpty(); }));
        const QList<AgentEvent> &events = fixture.store->openTranscript();
        // The number is taken from the message's real event because the store, unlike the fake,
        // has to find it in the transcript.
        const auto user = std::find_if(events.cbegin(), events.cend(),
                                       [](const AgentEvent &e) { return e.kind().is(AgentEvent::Kind::Case::userText); });
        QVERIFY(user != events.cend());
        // Copied out before the turn ends: the list is the store's own and grows after this, which
        // can leave the iterator dangling.
        const quint64 seq = user->seq();
        model.setDraft(QStringLiteral("other text"));
        fixture.finishTurn(a);
        // Two conditions, because the record and the run end apart: the model may already offer
        // the revert while the controller still counts the run as active, and the store would
        // refuse it then.
        QVERIFY(OpenChatFixture::waitFor([&] { return model.canRevert() && !fixture.store->controller(a)->isRunActive(); }));
        model.requestRevert(qint64(seq));
        model.confirmRevert();
        QVERIFY(OpenChatFixture::waitFor([&] { return model.tasksRunning() == 0; }));
        QCOMPARE(model.draft(), QStringLiteral("first message"));
        // The message reverted is the chat's first, so nothing comes before it and the list ends
        // up empty.
        QVERIFY(OpenChatFixture::waitFor([&] { return model.transcript()->count() == 0; }));
    }

    // The login runs as its own process in a terminal, by program and arguments, and leaves a
    // note in the chat; without a terminal the banner says so.
    void claudeLogin()
    {
        Screen s;
        auto desktop = std::make_shared<RecordingDesktop>();
        s.model.setDesktop(desktop);
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        s.fixture.open(a);
        s.model.startClaudeLogin();
        // Compared without waiting, as the launch happens within the call. Program and argument
        // stay separate entries, and the folder is the chat's worktree.
        QCOMPARE(desktop->launches,
                 (QList<QStringList>{{"claude", "/login", *s.fixture.store->openSession()->worktreePath}}));
        // Unlike the launch, the note goes out through a task and is logged only once that has
        // run.
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.tasksRunning() == 0; }));
        QCOMPARE(s.actions->log, QStringList{"note Started claude /login in a terminal window key.fill"});

        desktop->works = false;
        s.model.startClaudeLogin();
        // The failure is reported through the store's error, and the log keeps its single entry,
        // so no note claims a login that did not start.
        QCOMPARE(s.fixture.store->lastError(), std::optional<QString>("Log in failed: no terminal program was found"));
        QCOMPARE(s.actions->log.size(), 1);
    }

    // With the window's terminal panel, the login is revealed there and posted for this chat;
    // no terminal program is started.
    void claudeLoginInTheTerminalPanel()
    {
        Screen s;
        auto desktop = std::make_shared<RecordingDesktop>();
        s.model.setDesktop(desktop);
        TerminalCommandBus bus;
        int reveals = 0;
        // The callback stands for opening the panel and the bus carries the command to it. With
        // both set, the panel is used in place of the desktop.
        s.model.setTerminal([&] { ++reveals; }, &bus);
        const SessionID a = s.fixture.startChat(QStringLiteral("A"));
        s.fixture.open(a);
        s.model.startClaudeLogin();
        QCOMPARE(reveals, 1);
        QVERIFY(desktop->launches.isEmpty());
        // The command is addressed to the chat by its id, so a panel showing another chat's
        // terminal does not pick it up.
        QVERIFY(bus.pendingFor(a.rawValue()));
        QCOMPARE(bus.pending()->command, QStringLiteral("claude /login"));
        QVERIFY(OpenChatFixture::waitFor([&] { return s.model.tasksRunning() == 0; }));
        // The wording differs from the note for a separate window, so the chat says where the
        // login is to be found.
        QCOMPARE(s.actions->log, QStringList{"note Started claude /login in the terminal key.fill"});
    }

    // Through the store the note shows in the open chat's transcript.
    void loginNoteReachesTheTranscript()
    {
        OpenChatFixture fixture;
        ChatScreenModel model(*fixture.store);
        // The desktop is still a fake, so no terminal opens; the actions are left unset so that
        // the note goes through the store.
        model.setDesktop(std::make_shared<RecordingDesktop>());
        const SessionID a = fixture.startChat(QStringLiteral("A"));
        fixture.open(a);
        model.startClaudeLogin();
        QVERIFY(OpenChatFixture::waitFor([&] {
            const QList<AgentEvent> &events = fixture.store->openTranscript();
            if (events.isEmpty())
                return false;
            // Gives null for an event of another kind, so the condition stays false until the note
            // is the last event.
            const NoteEvent *note = events.last().kind().as<NoteEvent>();
            return note && note->text == ChatScreenModel::kLoginNote && note->icon == QStringLiteral("key.fill");
        }));
    }

    void controlProjectFromTheStore()
    {
        // The place is set when the fixture is built. The model takes the answer from the open
        // chat's project, with no setter involved.
        OpenChatFixture fixture(OpenChatFixture::Place::controlFolder);
        ChatScreenModel model(*fixture.store);
        const SessionID a = fixture.startChat(QStringLiteral("A"));
        fixture.open(a);
        QVERIFY(model.isControlProject());
    }
};

// Runs with an event loop but without a window system, so the tests also work where there is no
// display. The moc file is included below because the class with Q_OBJECT is declared in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestChatScreenModel)
#include "tst_chatscreenmodel.moc"
