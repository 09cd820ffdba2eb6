/*
 * Feeds hand-built chats and projects to the ProjectPageRules functions and compares the figures,
 * ids and texts they return; no window is created. Chats are written as short specs that become
 * sessions on the way in, and results are reduced to ids on the way out, so a table row holds
 * input and expectation as plain strings. A slot ending in _data fills the table, and Qt Test runs
 * the slot of the matching name once per row. Figures are computed from the full list, while the
 * attention and recent lists are computed from what active() kept.
 */
#include "Workspace/ProjectPageRules.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::ProjectPageRules;

namespace {

// A compact chat: "<id>:<status>[:c|:a][:x]" — c/a the last turn's disposition, x archived.
Session chat(const QString &spec, qint64 filesChanged = -1)
{
    const QStringList parts = spec.split(QLatin1Char(':'));
    // Each chat gets the same project and timestamp, so the orders expected in the tables are
    // simply those of the input list.
    Session session(SessionID(parts[0]), ProjectID(QStringLiteral("p")), BackendID::claudeCode, Timestamp(0));
    static const QHash<QString, SessionStatus> statuses{
        {"idle", SessionStatus::idle},
        {"provisioning", SessionStatus::provisioning},
        {"running", SessionStatus::running},
        {"approval", SessionStatus::awaitingApproval},
        {"input", SessionStatus::awaitingInput},
        {"finished", SessionStatus::finished},
        {"interrupted", SessionStatus::interrupted},
        {"error", SessionStatus::error},
    };
    // value() keeps short specs legal: a missing or unknown status gives an idle chat.
    session.status = statuses.value(parts.value(1), SessionStatus::idle);
    // Flags start at the third part and may come in either order; "b:running:x" has the single
    // flag "x". With no c or a flag the disposition stays unset, which is a case of its own in the
    // tables.
    for (const QString &flag : parts.mid(2)) {
        if (flag == QLatin1String("c"))
            session.lastTurnDisposition = TurnDisposition::completed;
        else if (flag == QLatin1String("a"))
            session.lastTurnDisposition = TurnDisposition::awaitingInput;
        else if (flag == QLatin1String("x"))
            session.archived = true;
    }
    // The default of -1 leaves the chat without a diff stat, whereas 0 sets one that counts no
    // files.
    if (filesChanged >= 0)
        session.diffStat = DiffStat{filesChanged, 10, 2};
    return session;
}

QList<Session> chats(const QStringList &specs)
{
    QList<Session> list;
    for (const QString &spec : specs)
        list << chat(spec);
    return list;
}

QStringList idsOf(const QList<Session> &sessions)
{
    QStringList ids;
    for (const Session &session : sessions)
        ids << session.id().rawValue();
    return ids;
}

Project project(const QString &root, std::optional<bool> sandboxEnabled)
{
    // Three cases come out of the argument: nullopt gives a project with no sandbox record, false
    // a record that is switched off, true one that is switched on.
    std::optional<ProjectSandbox> sandbox;
    if (sandboxEnabled) {
        sandbox = ProjectSandbox{};
        sandbox->enabled = *sandboxEnabled;
    }
    return Project(ProjectID(QStringLiteral("p")), QStringLiteral("web"), root, GitRef("main"), std::nullopt,
                   std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, sandbox, std::nullopt, Timestamp(0),
                   std::nullopt);
}

} // namespace

class TestProjectPageRules final : public QObject
{
    Q_OBJECT

private slots:
    void figuresAndLists_data()
    {
        QTest::addColumn<QStringList>("sessions");
        QTest::addColumn<QList<qint64>>("figures"); // chats, active, needs you, changed files
        QTest::addColumn<QStringList>("attention");
        QTest::addColumn<QStringList>("recent");
        QTest::newRow("no chats") << QStringList{} << QList<qint64>{0, 0, 0, 0} << QStringList{} << QStringList{};
        // Archived chats drop out of all four figures, even one that waits for approval.
        QTest::newRow("only archived") << QStringList{"a:approval:x", "b:running:x"} << QList<qint64>{0, 0, 0, 0}
                                       << QStringList{} << QStringList{};
        // A completed turn that awaits input still counts as active and recent, but asks nothing
        // of the user, so it is missing from the attention list.
        QTest::newRow("awaiting input after a completed turn")
            << QStringList{"a:input:c"} << QList<qint64>{1, 1, 0, 0} << QStringList{} << QStringList{"a"};
        QTest::newRow("awaiting input without a disposition")
            << QStringList{"a:input"} << QList<qint64>{1, 1, 1, 0} << QStringList{"a"} << QStringList{"a"};
        QTest::newRow("awaiting input after a turn that asks")
            << QStringList{"a:input:a"} << QList<qint64>{1, 1, 1, 0} << QStringList{"a"} << QStringList{"a"};
        QTest::newRow("awaiting approval whatever the disposition")
            << QStringList{"a:approval:c"} << QList<qint64>{1, 1, 1, 0} << QStringList{"a"} << QStringList{"a"};
        // By the row's name the ended chats a, b and c add only to the first figure, which leaves
        // d and e as the two active ones.
        QTest::newRow("ended chats count as chats only")
            << QStringList{"a:finished", "b:interrupted", "c:error", "d:idle", "e:provisioning"}
            << QList<qint64>{5, 2, 0, 0} << QStringList{} << QStringList{"a", "b", "c", "d", "e"};
        QStringList twelve;
        // The remainder is 3 for i = 3, 7 and 11, so those three await approval. c11 lies beyond
        // the eight recent chats, which is how the row shows that the attention list has no such
        // cut.
        for (int i = 0; i < 12; ++i)
            twelve << QStringLiteral("c%1:%2").arg(i).arg(i % 4 == 3 ? "approval" : "running");
        QTest::newRow("twelve chats: eight recent, attention unlimited")
            << twelve << QList<qint64>{12, 12, 3, 0} << QStringList{"c3", "c7", "c11"}
            << QStringList{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
        QTest::newRow("archived chats leave the order")
            << QStringList{"a:approval", "b:running:x", "c:input"} << QList<qint64>{2, 2, 2, 0}
            << QStringList{"a", "c"} << QStringList{"a", "c"};
    }
    void figuresAndLists()
    {
        QFETCH(QStringList, sessions);
        QFETCH(QList<qint64>, figures);
        QFETCH(QStringList, attention);
        QFETCH(QStringList, recent);
        const QList<Session> all = chats(sessions);
        const Figures got = ProjectPageRules::figures(all);
        // The order of the fields must match the "figures" column. The extra parentheses keep the
        // commas inside the braces from splitting the macro's arguments.
        QCOMPARE((QList<qint64>{got.chats, got.active, got.needsYou, got.changedFiles}), figures);
        const QList<Session> kept = active(all);
        QCOMPARE(idsOf(needsAttention(kept)), attention);
        QCOMPARE(idsOf(ProjectPageRules::recent(kept)), recent);
    }

    void changedFilesSumsUnarchivedDiffs()
    {
        // 3 + 4 + 0 = 7: ended chats still contribute their files, the archived chat's 100 are
        // left out, and a chat without a diff stat adds nothing.
        const QList<Session> all{chat("a:finished", 3), chat("b:error", 4), chat("c:running", 0),
                                 chat("d:running:x", 100), chat("e:idle")};
        QCOMPARE(figures(all).changedFiles, 7);
    }

    void badge_data()
    {
        QTest::addColumn<bool>("controlled");
        QTest::addColumn<int>("sandbox"); // -1 none, 0 off, 1 on
        QTest::addColumn<int>("badge");
        QTest::addColumn<QString>("help");
        // Control is tested with the sandbox on and with none, so a wrong precedence between the
        // two would show in the first row.
        QTest::newRow("control beats an enabled sandbox") << true << 1 << int(Badge::control) << "Kelvane Control project";
        QTest::newRow("control without sandbox") << true << -1 << int(Badge::control) << "Kelvane Control project";
        QTest::newRow("enabled sandbox") << false << 1 << int(Badge::sandbox) << "Sessions run in a sandbox container";
        QTest::newRow("disabled sandbox") << false << 0 << int(Badge::none) << "";
        QTest::newRow("no sandbox") << false << -1 << int(Badge::none) << "";
    }
    void badge()
    {
        QFETCH(bool, controlled);
        QFETCH(int, sandbox);
        QFETCH(int, badge);
        QFETCH(QString, help);
        // Turns the column's -1, 0 and 1 into nullopt, false and true, so that "no sandbox" and
        // "sandbox off" reach badge() as different projects.
        const Project p = project(QStringLiteral("/r"), sandbox < 0 ? std::nullopt : std::optional<bool>(sandbox == 1));
        // The namespace must be spelled out, because the slot and the fetched variable of the same
        // name hide the function here.
        QCOMPARE(int(ProjectPageRules::badge(p, controlled)), badge);
        QCOMPARE(badgeHelp(ProjectPageRules::badge(p, controlled)), help);
    }

    void rowTexts()
    {
        // The disposition changes the label only while input is awaited; the running chat two
        // lines below keeps its ordinary name despite a completed turn.
        QCOMPARE(statusLabel(SessionStatus::awaitingInput, TurnDisposition::completed), QStringLiteral("Done"));
        QCOMPARE(statusLabel(SessionStatus::awaitingInput, std::nullopt), displayName(SessionStatus::awaitingInput));
        QCOMPARE(statusLabel(SessionStatus::running, TurnDisposition::completed), displayName(SessionStatus::running));
        // The deletions carry the true minus sign U+2212, not a hyphen.
        QCOMPARE(diffText(DiffStat{2, 12, 3}), QStringLiteral("+12 \u22123"));
        // No changed files means no text, even when line counts are present.
        QCOMPARE(diffText(DiffStat{0, 5, 5}), QString());
        QCOMPARE(diffText(std::nullopt), QString());
        // The attention list colours by disposition, the recent entries by status alone.
        QCOMPARE(attentionDotRole(SessionStatus::awaitingInput, TurnDisposition::completed), QStringLiteral("success"));
        QCOMPARE(recentDotRole(SessionStatus::awaitingInput), QStringLiteral("accent"));
        QCOMPARE(attentionDotRole(SessionStatus::awaitingApproval, std::nullopt), QStringLiteral("attention"));
        QCOMPARE(recentDotRole(SessionStatus::interrupted), QStringLiteral("paused"));
        QCOMPARE(recentDotRole(SessionStatus::provisioning), QStringLiteral("neutral"));
    }

    void relativeTime_data()
    {
        QTest::addColumn<double>("secondsAgo");
        QTest::addColumn<QString>("text");
        // Fractions are cut, not rounded: 12.7 seconds read as 12, and 15 days, a little over two
        // weeks, as 2 wk.
        QTest::newRow("seconds") << 12.7 << "12 sec. ago";
        QTest::newRow("a minute") << 60.0 << "1 min. ago";
        QTest::newRow("hours") << 3.0 * 3600 + 59 << "3 hr. ago";
        QTest::newRow("one day") << 86400.0 << "1 day ago";
        QTest::newRow("days") << 6 * 86400.0 << "6 days ago";
        QTest::newRow("weeks") << 15 * 86400.0 << "2 wk. ago";
        QTest::newRow("months") << 65 * 86400.0 << "2 mo. ago";
        QTest::newRow("years") << 800 * 86400.0 << "2 yr. ago";
        QTest::newRow("ahead") << -120.0 << "in 2 min.";
    }
    void relativeTime()
    {
        QFETCH(double, secondsAgo);
        QFETCH(QString, text);
        const Timestamp now(1000000);
        // The offset is negated, so a positive value lies in the past and the "ahead" row's -120
        // lands two minutes after now. Passing now in keeps the result independent of the clock.
        QCOMPARE(ProjectPageRules::relativeTime(now.addingSeconds(-secondsAgo), now), text);
    }

    void digestLines_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<bool>>("next");
        // Headings yield no line themselves; they decide the isNext flag of the lines that follow.
        QTest::newRow("done and next sections")
            << "**Done:**\n- Added the parser\n- Wired the page\n**Next:**\n- Write the tests"
            << QStringList{"Added the parser", "Wired the page", "Write the tests"} << QList<bool>{false, false, true};
        QTest::newRow("next steps heading, then another heading clears it")
            << "- before\n**Next steps:**\n* one\n**Notes:**\n+ two"
            << QStringList{"before", "one", "two"} << QList<bool>{false, true, false};
        // The colon has to stand inside the bold markers to make a heading. Here the text stays
        // whole, and "after" is not marked as next.
        QTest::newRow("colon outside the bold is an ordinary line")
            << "**Next**: do it\n- after" << QStringList{"**Next**: do it", "after"} << QList<bool>{false, false};
        // Exactly one marker and one space are removed: "-joined" has no space and stays, a second
        // space survives, and "- - nested" loses only its outer bullet.
        QTest::newRow("bullet prefixes")
            << "-joined\n-  two spaces\n1. numbered\n- - nested"
            << QStringList{"-joined", " two spaces", "1. numbered", "- nested"} << QList<bool>{false, false, false, false};
        QTest::newRow("only the first six")
            << "- 1\n- 2\n- 3\n- 4\n- 5\n- 6\n- 7\n- 8" << QStringList{"1", "2", "3", "4", "5", "6"}
            << QList<bool>(6, false);
        // The line is trimmed before its bullet is looked for; otherwise the leading space and tab
        // would hide the "- ".
        QTest::newRow("blank lines and tabs trimmed") << "\n \t- a\t \n\n" << QStringList{"a"} << QList<bool>{false};
        QTest::newRow("only headings") << "**Done:**\n**Next:**" << QStringList{} << QList<bool>{};
        QTest::newRow("empty") << "" << QStringList{} << QList<bool>{};
        QTest::newRow("markup stays text") << "- <b>bold</b> `code`" << QStringList{"<b>bold</b> `code`"}
                                           << QList<bool>{false};
    }
    void digestLines()
    {
        QFETCH(QString, summary);
        QFETCH(QStringList, texts);
        QFETCH(QList<bool>, next);
        const QList<DigestLine> lines = ProjectPageRules::digestLines(summary);
        QStringList gotTexts;
        QList<bool> gotNext;
        // Splits the lines into two parallel lists, so a failure tells whether the text or the
        // flag differs.
        for (const DigestLine &line : lines) {
            gotTexts << line.text;
            gotNext << line.isNext;
        }
        QCOMPARE(gotTexts, texts);
        QCOMPARE(gotNext, next);
    }

    void absentSummaryHasNoLines()
    {
        // An absent summary is a separate case from the empty string in the table above.
        QVERIFY(ProjectPageRules::digestLines(std::nullopt).isEmpty());
    }
};

// The moc output is included after this because the Q_OBJECT class is defined in a .cpp file
// rather than a header.
QTEST_GUILESS_MAIN(TestProjectPageRules)
#include "tst_projectpagerules.moc"
