/*
 * Checks the texts and flags a chat header's status line shows, by calling the static functions of
 * StatusLine on hand-built input and comparing whole results. Qt Test runs a slot ending in _data
 * first, then calls the slot of the same name once per row, and QFETCH reads that row's cells by
 * column name and type. Sessions come from statusChat and incident lookups from feeds, so a row
 * states just what differs from a plain chat. The rows share no state and may run in any order.
 */
#include "ChatHeader/StatusLine.h"

#include <QtCore/QHash>
#include <QtTest/QtTest>

using namespace kelvane;

// Declares the type to Qt's meta-type system, through which addColumn and QFETCH store and read
// the cells of a row.
Q_DECLARE_METATYPE(std::optional<DiffStat>)
Q_DECLARE_METATYPE(ShipStage)
Q_DECLARE_METATYPE(StatusIndicatorVisibility)

using Incidents = QHash<StatusProvider, bool>;
// The macro takes a single argument, and the comma inside QHash<StatusProvider, bool> would split
// it in two; the alias hides that comma here and in QFETCH.
Q_DECLARE_METATYPE(Incidents)

namespace {

// The adjustment runs last, on the finished session, so it can override the title as well as fill
// in fields left unset. An empty function tests false and leaves the plain chat: titled, with no
// branch or worktree set.
Session statusChat(const std::function<void(Session &)> &adjust = {})
{
    Session session(SessionID(QStringLiteral("s1")), ProjectID(QStringLiteral("p1")), BackendID::claudeCode, Timestamp(100));
    session.title = QStringLiteral("Fix the parser");
    if (adjust)
        adjust(session);
    return session;
}

// Feeds by provider: true an unresolved incident, false a calm feed; absent no feed at all.
StatusLine::IncidentLookup feeds(QHash<StatusProvider, bool> byProvider)
{
    // The hash is captured by value, so the lookup stays valid after the argument of feeds is
    // gone.
    return [byProvider](StatusProvider provider) -> std::optional<bool> {
        // Searching keeps a missing provider apart from a calm one. QHash::value() would answer
        // false for both, and the rows about a provider without a feed would then test nothing of
        // their own.
        const auto it = byProvider.constFind(provider);
        if (it == byProvider.cend())
            return std::nullopt;
        return *it;
    };
}

} // namespace

class TestStatusLine final : public QObject
{
    Q_OBJECT

private slots:
    void title()
    {
        // The placeholder stands for having no session at all, which is a different case from a
        // session whose title is empty.
        QCOMPARE(StatusLine::title(std::nullopt), QStringLiteral("Session"));
        QCOMPARE(StatusLine::title(statusChat()), QStringLiteral("Fix the parser"));
        // An untitled chat keeps its empty title rather than the placeholder.
        const Session untitled = statusChat([](Session &s) { s.title.clear(); });
        QCOMPARE(StatusLine::title(untitled), QString());
    }

    // The disposition matters for a chat that awaits input: a completed turn turns the word into
    // "Done", while a question or no classification keeps "Awaiting input".
    void statusWord_data()
    {
        QTest::addColumn<SessionStatus>("status");
        QTest::addColumn<std::optional<TurnDisposition>>("disposition");
        QTest::addColumn<QString>("word");
        QTest::newRow("input after completed turn") << SessionStatus::awaitingInput
                                                    << std::optional(TurnDisposition::completed) << "Done";
        QTest::newRow("input after question") << SessionStatus::awaitingInput
                                              << std::optional(TurnDisposition::awaitingInput) << "Awaiting input";
        QTest::newRow("input unclassified") << SessionStatus::awaitingInput << std::optional<TurnDisposition>()
                                            << "Awaiting input";
        // Same disposition as the "Done" row but another status, which shows that a completed turn
        // does not by itself decide the word.
        QTest::newRow("finished keeps its word") << SessionStatus::finished
                                                 << std::optional(TurnDisposition::completed) << "Finished";
        QTest::newRow("approval") << SessionStatus::awaitingApproval << std::optional<TurnDisposition>()
                                  << "Awaiting approval";
    }
    void statusWord()
    {
        QFETCH(SessionStatus, status);
        QFETCH(std::optional<TurnDisposition>, disposition);
        QFETCH(QString, word);
        QCOMPARE(StatusLine::statusWord(status, disposition), word);
    }

    // DiffStat is filled in the order files, added, removed: {3, 10, 2} reads as 3 files, +10,
    // then 2 behind the minus sign.
    void diffSummary_data()
    {
        QTest::addColumn<std::optional<DiffStat>>("diff");
        QTest::addColumn<QString>("text");
        QTest::newRow("no statistics") << std::optional<DiffStat>() << "";
        // The file count alone decides whether there is a summary. With 0 files the 4 added and 1
        // removed lines are dropped and the text is empty.
        QTest::newRow("no file changed") << std::optional(DiffStat{0, 4, 1}) << "";
        QTest::newRow("negative count") << std::optional(DiffStat{-1, 4, 1}) << "";
        QTest::newRow("changes") << std::optional(DiffStat{3, 10, 2}) << QStringLiteral("\u00B7 3 files +10 \u22122");
        // One file takes the singular, and zero line counts are still written out once a file has
        // changed.
        QTest::newRow("one file, nothing removed") << std::optional(DiffStat{1, 0, 0})
                                                   << QStringLiteral("\u00B7 1 file +0 \u22120");
        QTest::newRow("large counts stay plain") << std::optional(DiffStat{1200, 1234567, 99999})
                                                 << QStringLiteral("\u00B7 1200 files +1234567 \u221299999");
    }
    void diffSummary()
    {
        QFETCH(std::optional<DiffStat>, diff);
        QFETCH(QString, text);
        QCOMPARE(StatusLine::diffSummary(diff), text);
        // The removed count is led by the minus sign, never a hyphen.
        QVERIFY(!StatusLine::diffSummary(diff).contains(QLatin1Char('-')));
    }

    // Only the two stages that went wrong, conflicted and failed, ask for attention; they share an
    // icon and differ in title.
    void shipPill_data()
    {
        QTest::addColumn<ShipStage>("stage");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("attention");
        QTest::newRow("queued") << ShipStage::queued << true << "Queued to ship" << "clock" << false;
        QTest::newRow("merging") << ShipStage::merging << true << QStringLiteral("Shipping\u2026") << "shippingbox"
                                 << false;
        QTest::newRow("merged") << ShipStage::merged << true << "Shipped" << "checkmark.seal" << false;
        QTest::newRow("conflicted") << ShipStage::conflicted << true << "Ship conflict" << "exclamationmark.triangle"
                                    << true;
        QTest::newRow("failed") << ShipStage::failed << true << "Ship failed" << "exclamationmark.triangle" << true;
        // A skipped ship yields no pill, so the remaining cells are fillers that are never
        // compared.
        QTest::newRow("skipped") << ShipStage::skipped << false << "" << "" << false;
    }
    void shipPill()
    {
        QFETCH(ShipStage, stage);
        QFETCH(bool, shown);
        QFETCH(QString, title);
        QFETCH(QString, icon);
        QFETCH(bool, attention);
        const std::optional<StatusLine::ShipPill> pill = StatusLine::shipPill(stage);
        // Presence is compared first. A failed QCOMPARE leaves the slot, so a pill that is missing
        // or unexpected is reported here and the contents are compared just when there is one.
        QCOMPARE(pill.has_value(), shown);
        if (pill)
            QCOMPARE(*pill, (StatusLine::ShipPill{title, icon, attention}));
    }

    // Text and hint are independent: the text comes from the branch, with a dash when there is
    // none, and the hint comes from the worktree path, with a general sentence when there is none.
    void branchLabel_data()
    {
        QTest::addColumn<std::optional<Session>>("session");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hint");
        QTest::newRow("no chat") << std::optional<Session>() << QStringLiteral("\u2014") << "Branch for this chat";
        QTest::newRow("no branch, no worktree") << std::optional(statusChat()) << QStringLiteral("\u2014")
                                                << "Branch for this chat";
        QTest::newRow("branch in a worktree")
            << std::optional(statusChat([](Session &s) {
                   s.branch = QStringLiteral("kelvane/fix-parser");
                   s.worktreePath = QStringLiteral("/home/u/wt/fix parser");
               }))
            << "kelvane/fix-parser" << "Worktree: /home/u/wt/fix parser";
        QTest::newRow("worktree without branch")
            << std::optional(statusChat([](Session &s) { s.worktreePath = QStringLiteral("/w"); })) << QStringLiteral("\u2014")
            << "Worktree: /w";
        // The branch is set here but holds an empty string, and it must read the same as a branch
        // that was never set.
        QTest::newRow("empty branch is none")
            << std::optional(statusChat([](Session &s) { s.branch = QString(); })) << QStringLiteral("\u2014")
            << "Branch for this chat";
        // A leading dash is part of the name, so the label shows it unchanged and does not confuse
        // it with the placeholder.
        QTest::newRow("branch led by a dash")
            << std::optional(statusChat([](Session &s) { s.branch = QStringLiteral("-x"); })) << "-x"
            << "Branch for this chat";
    }
    void branchLabel()
    {
        QFETCH(std::optional<Session>, session);
        QFETCH(QString, text);
        QFETCH(QString, hint);
        QCOMPARE(StatusLine::branchLabel(session), (StatusLine::BranchLabel{text, hint}));
    }

    void workPlace_data()
    {
        QTest::addColumn<std::optional<Session>>("session");
        QTest::addColumn<QString>("project");
        QTest::addColumn<QString>("worktree");
        QTest::addColumn<QString>("hint");
        QTest::newRow("no chat") << std::optional<Session>() << "" << "" << "";
        QTest::newRow("no worktree") << std::optional(statusChat()) << "Parser" << "" << "";
        QTest::newRow("worktree folder")
            << std::optional(statusChat([](Session &s) { s.worktreePath = QStringLiteral("/home/u/wt/fix parser"); }))
            << "Parser" << "fix parser" << "Worktree: /home/u/wt/fix parser";
        // Taking the text after the last slash would give an empty folder name here; the expected
        // name is "a", while the hint repeats the path with its slash.
        QTest::newRow("trailing slash")
            << std::optional(statusChat([](Session &s) { s.worktreePath = QStringLiteral("/home/u/wt/a/"); })) << "Parser"
            << "a" << "Worktree: /home/u/wt/a/";
    }
    void workPlace()
    {
        QFETCH(std::optional<Session>, session);
        QFETCH(QString, project);
        QFETCH(QString, worktree);
        QFETCH(QString, hint);
        // A project name is handed over even without a chat. The "no chat" row expects an empty
        // project, so the name must be ignored rather than shown.
        const QString name = session ? QStringLiteral("Parser") : QStringLiteral("ignored");
        QCOMPARE(StatusLine::workPlace(session, name), (StatusLine::WorkPlace{project, worktree, hint}));
    }

    // Everywhere shows the indicator whatever the other inputs are. Home only needs three things
    // together: the override, a model that belongs to a known provider, and an unresolved incident
    // at that provider.
    void statusIndicator_data()
    {
        QTest::addColumn<StatusIndicatorVisibility>("visibility");
        QTest::addColumn<bool>("override");
        QTest::addColumn<QString>("model");
        QTest::addColumn<Incidents>("incidents");
        QTest::addColumn<bool>("shown");
        const auto everywhere = StatusIndicatorVisibility::everywhere;
        const auto homeOnly = StatusIndicatorVisibility::homeOnly;
        // Claude has a calm feed, OpenAI an incident, and xAI no feed, so one hash covers the
        // three answers a lookup can give.
        const QHash<StatusProvider, bool> openaiDown{{StatusProvider::claude, false}, {StatusProvider::openai, true}};
        QTest::newRow("everywhere, no feed") << everywhere << false << "claude-opus-4-8" << QHash<StatusProvider, bool>()
                                             << true;
        QTest::newRow("everywhere, unknown model") << everywhere << true << "llama-3" << openaiDown << true;
        QTest::newRow("home only, override off, incident") << homeOnly << false << "gpt-5.5" << openaiDown << false;
        QTest::newRow("home only, codex model, openai down") << homeOnly << true << "gpt-5.5" << openaiDown << true;
        QTest::newRow("home only, o3 model is openai") << homeOnly << true << "o3-pro" << openaiDown << true;
        // OpenAI is down but the model is Claude's, so an incident at another provider must not
        // bring the indicator up.
        QTest::newRow("home only, claude calm") << homeOnly << true << "claude-opus-4-8[1m]" << openaiDown << false;
        // No feed counts like a calm one. The next row gives the same model an incident at xAI and
        // expects the indicator, so the model is recognised.
        QTest::newRow("home only, no feed of the provider") << homeOnly << true << "grok-build" << openaiDown << false;
        QTest::newRow("home only, xai down")
            << homeOnly << true << "grok-build" << QHash<StatusProvider, bool>{{StatusProvider::xai, true}} << true;
        // With all three providers down, the one reason left to hide the indicator is that the
        // model maps to none of them.
        QTest::newRow("home only, unknown model never shows")
            << homeOnly << true << "llama-3"
            << QHash<StatusProvider, bool>{
                   {StatusProvider::claude, true}, {StatusProvider::openai, true}, {StatusProvider::xai, true}}
            << false;
    }
    void statusIndicator()
    {
        QFETCH(StatusIndicatorVisibility, visibility);
        QFETCH(bool, override);
        QFETCH(QString, model);
        QFETCH(Incidents, incidents);
        QFETCH(bool, shown);
        QCOMPARE(StatusLine::showsStatusIndicator(visibility, override, model, feeds(incidents)), shown);
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file has to be included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStatusLine)
#include "tst_statusline.moc"
