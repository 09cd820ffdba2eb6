// The host command explained for the two host-exec cards: the breakdown's banner, chips, detail
// rows and step lines, the approval card's parts and the transcript card's expand rule.
#include "ApprovalBars/HostExecApprovalCard.h"
#include "Theme/Icons.h"
#include "TranscriptView/HostCommandBreakdown.h"
#include "TranscriptView/HostExecToolCard.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// commands(3) gives "make t0 && make t1 && make t2". A count of 0 gives an empty string, so the
// caller needs another command for that case.
QString commands(int count)
{
    QStringList parts;
    for (int i = 0; i < count; ++i)
        parts << QStringLiteral("make t%1").arg(i);
    return parts.join(QStringLiteral(" && "));
}

// Chips as words: "!" marks a danger chip and "#" a filled one, so "sudo!#" is both and "deletes!"
// is danger without the fill.
QString chipsText(const HostCommandBreakdown &b)
{
    QStringList parts;
    for (const auto &c : b.chips)
        parts << c.text + (c.danger ? QStringLiteral("!") : QString()) + (c.filled ? QStringLiteral("#") : QString());
    return parts.join(QLatin1Char(' '));
}

// One "symbol:line,line" entry per detail row, for example "slider.horizontal.3:-rf", in the order
// in which the breakdown lists them.
QString detailsText(const HostCommandBreakdown &b)
{
    QStringList parts;
    for (const auto &d : b.details)
        parts << d.symbol + QLatin1Char(':') + d.lines.join(QLatin1Char(','));
    return parts.join(QStringLiteral(" | "));
}

// A step reads "1 trash! rm [-rf out]": id, symbol with its danger mark, headline, tail. The four
// strings go into one arg() call, which fills its places in a single pass, so a percent sign in a
// command cannot be taken for a placeholder.
QString stepsText(const HostCommandBreakdown &b)
{
    QStringList parts;
    for (const auto &s : b.steps)
        parts << QStringLiteral("%1 %2%3 %4 [%5]")
                     .arg(s.id)
                     .arg(s.symbol, s.danger ? QStringLiteral("!") : QString(), s.headline, s.tail);
    return parts.join(QStringLiteral(" | "));
}

} // namespace

class TestHostExecCards final : public QObject
{
    Q_OBJECT

private slots:
    void breakdown_data();
    void breakdown();
    void stepCounts_data();
    void stepCounts();
    void toolCard_data();
    void toolCard();
    void approvalCard();
    void everySymbolResolves();
};

void TestHostExecCards::breakdown_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("showPurpose");
    QTest::addColumn<QString>("banner"); // "-" for none
    QTest::addColumn<QString>("workingDirectory");
    QTest::addColumn<QString>("chips");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("steps");

    // The banner has room for one warning and elevation takes it, while the chips name the
    // deletion as well.
    QTest::newRow("sudo rm: elevation wins in the banner, both chips")
        << "sudo rm -rf /opt/old" << true << "lock.shield Runs with elevated privileges (sudo)." << ""
        << "sudo!# rm# deletes!" << "slider.horizontal.3:-rf | chevron.right:/opt/old" << "";
    // The same command as above with the purpose panel off: the banner disappears, and the chips
    // and details do not change.
    QTest::newRow("sudo rm without the purpose panel: no banner, chips still mark it")
        << "sudo rm -rf /opt/old" << false << "-" << "" << "sudo!# rm# deletes!"
        << "slider.horizontal.3:-rf | chevron.right:/opt/old" << "";
    QTest::newRow("rm alone: the deletion banner")
        << "rm build.log" << true << "trash Deletes files on the host." << "" << "rm# deletes!"
        << "chevron.right:build.log" << "";
    // Each kind of word gets a detail row with its own symbol. A row without content is left out,
    // as the "rm alone" case shows with arguments only.
    QTest::newRow("environment, then flags, then arguments")
        << "CC=clang make -j8 all" << true << "-" << "" << "make#" << "leaf:CC=clang | slider.horizontal.3:-j8 | chevron.right:all"
        << "";
    QTest::newRow("a bare invocation: only its chip")
        << "uptime" << true << "-" << "" << "uptime#" << "" << "";
    // The leading cd becomes the folder line and is not counted, so the ids start at 0 with make.
    // For "sudo rm" the step shows the trash and not the lock, the reverse of the banner's choice.
    // With several invocations the chips and details are empty and the step lines carry the words
    // instead.
    QTest::newRow("several invocations: deletion wins in the step icon, flags only in the line")
        << "cd /w && make -j2 && sudo rm -rf out && sudo ls" << false << "-" << "in /w" << "" << ""
        << "0 terminal make [-j2] | 1 trash! rm [-rf out] | 2 lock.shield! ls []";
    // A command with no invocation of its own still has a summary, because the folder change is
    // worth showing.
    QTest::newRow("only a change of folder: the folder row alone")
        << "cd /srv/app" << true << "-" << "in /srv/app" << "" << "" << "";
}

void TestHostExecCards::breakdown()
{
    QFETCH(QString, command);
    QFETCH(bool, showPurpose);
    const auto summary = HostCommandSummary::summary(command);
    QVERIFY(summary);
    const HostCommandBreakdown b = HostCommandBreakdown::of(*summary, showPurpose);
    QCOMPARE(b.showsPurpose, showPurpose);
    // The purpose text is filled in whether or not the panel is shown; showsPurpose alone tells
    // the card to draw it.
    QCOMPARE(b.purpose, summary->purpose);
    // A missing banner turns into "-", so it cannot be confused with a banner whose texts are
    // empty.
    QTEST(b.banner ? b.banner->symbol + QLatin1Char(' ') + b.banner->text : QStringLiteral("-"), "banner");
    QTEST(b.workingDirectoryLine.value_or(QString()), "workingDirectory");
    QTEST(chipsText(b), "chips");
    QTEST(detailsText(b), "details");
    QTEST(stepsText(b), "steps");
    // False for no invocation as well as for several, which the "only a change of folder" row
    // covers.
    QCOMPARE(b.singleInvocation, summary->invocations.size() == 1);
}

void TestHostExecCards::stepCounts_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("overflow");
    // The limit is seven step rows. From eight invocations on, the first seven stay and the
    // overflow text counts the others, 10 - 7 = 3.
    QTest::newRow("0") << 0 << 0 << "";
    QTest::newRow("1: in detail, no step rows") << 1 << 0 << "";
    QTest::newRow("2") << 2 << 2 << "";
    QTest::newRow("7") << 7 << 7 << "";
    QTest::newRow("8: one hidden, singular") << 8 << 7 << "+1 more step";
    QTest::newRow("10: three hidden, plural") << 10 << 7 << "+3 more steps";
}

void TestHostExecCards::stepCounts()
{
    QFETCH(int, count);
    // Joining no commands would give an empty string, which has no steps to count, so the zero
    // case uses a lone cd that still yields a summary.
    const QString command = count == 0 ? QStringLiteral("cd /w") : commands(count);
    const auto summary = HostCommandSummary::summary(command);
    QVERIFY(summary);
    // Guards the premise of the row: if the parser counted differently, the row limit below would
    // be tested with the wrong number.
    QCOMPARE(summary->invocations.size(), count);
    const HostCommandBreakdown b = HostCommandBreakdown::of(*summary, true);
    QTEST(int(b.steps.size()), "rows");
    QTEST(b.overflow, "overflow");
    // The rows kept are the leading ones in order. With ten commands the last row is number 6, so
    // its headline must be "make t6" and not "make t9".
    if (!b.steps.isEmpty())
        QCOMPARE(b.steps.last().headline, QStringLiteral("make t%1").arg(b.steps.size() - 1));
}

void TestHostExecCards::toolCard_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("output"); // "-" for no result
    QTest::addColumn<bool>("isError");
    QTest::addColumn<bool>("hasBreakdown");
    QTest::addColumn<bool>("canExpand");
    QTest::addColumn<bool>("purposeTitle");

    // In each row of this table the card can expand exactly when it has a breakdown or a non-empty
    // output. A bare program name offers neither.
    QTest::newRow("running bare command, no output: nothing to expand")
        << "uptime" << "-" << false << false << false << true;
    QTest::newRow("empty result text counts as no output") << "uptime" << "" << false << false << false << true;
    QTest::newRow("output makes it expandable") << "uptime" << "up 3 days" << false << false << true << true;
    QTest::newRow("an argument is worth a breakdown") << "ls /tmp" << "-" << false << true << true << true;
    QTest::newRow("a flag") << "ls -la" << "-" << false << true << true << true;
    QTest::newRow("an environment assignment") << "DEBUG=1 uptime" << "-" << false << true << true << true;
    QTest::newRow("two invocations") << "make && uptime" << "-" << false << true << true << true;
    // There is no invocation here, yet the folder alone is enough for a breakdown.
    QTest::newRow("only cd: the folder") << "cd /w" << "-" << false << true << true << true;
    QTest::newRow("blank command: titled Host, never a breakdown")
        << " \n\t " << "-" << false << false << false << false;
    // The error output makes the card expandable even though the empty command has nothing to
    // explain.
    QTest::newRow("empty command with an error output") << "" << "boom" << true << false << true << false;
}

void TestHostExecCards::toolCard()
{
    QFETCH(QString, command);
    QFETCH(QString, output);
    QFETCH(bool, isError);
    // "-" becomes a missing result and an empty string stays a present one, so the table can check
    // that both count as no output.
    const std::optional<QString> result = output == QLatin1String("-") ? std::nullopt : std::optional<QString>(output);
    const HostExecToolCard card = HostExecToolCard::of(command, result, result.has_value(), isError);
    QTEST(card.hasBreakdown(), "hasBreakdown");
    QTEST(card.canExpand(), "canExpand");
    QFETCH(bool, purposeTitle);
    // The summary is dereferenced only on rows that expect a purpose title. The blank and empty
    // commands take the other branch and never reach it.
    QCOMPARE(card.title(), purposeTitle ? HostCommandSummary::summary(command)->purpose : QStringLiteral("Host"));
    const QVariantMap v = card.toVariant();
    QCOMPARE(v.value("hasOutput").toBool(), result && !result->isEmpty());
    // Compared on rows without output too: the symbol follows the error flag alone.
    QCOMPARE(v.value("outputSymbol").toString(),
             isError ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("arrow.turn.down.right"));
    // The transcript card's breakdown never shows the purpose panel.
    if (card.hasBreakdown()) {
        QCOMPARE(v.value("breakdown").toMap().value("showsPurpose").toBool(), false);
        QCOMPARE(v.value("breakdown").toMap().value("hasBanner").toBool(), false);
    }
}

void TestHostExecCards::approvalCard()
{
    const QVariantMap card = HostExecApprovalCard::of(QStringLiteral("sudo rm -rf /x"),
                                                      QStringLiteral("mcp__kelvane__host_exec"))
                                 .toVariant();
    QCOMPARE(card.value("toolName").toString(), QStringLiteral("mcp__kelvane__host_exec"));
    QVERIFY(card.value("hasBreakdown").toBool());
    const QVariantMap breakdown = card.value("breakdown").toMap();
    // The approval card asks for the purpose panel, which is what lets the banner below appear;
    // the transcript card goes without both.
    QVERIFY(breakdown.value("showsPurpose").toBool());
    QCOMPARE(breakdown.value("bannerText").toString(), QStringLiteral("Runs with elevated privileges (sudo)."));

    // A blank command: no breakdown and no "Exact command" label, the command block still shows.
    const QVariantMap blank = HostExecApprovalCard::of(QStringLiteral("  \n"), QStringLiteral("t")).toVariant();
    QVERIFY(!blank.value("hasBreakdown").toBool());
    // The whitespace comes back unchanged, so the command is not trimmed for display.
    QCOMPARE(blank.value("command").toString(), QStringLiteral("  \n"));
}

// Every symbol the host cards, the bars, the bubble and the answer card draw is in the table.
void TestHostExecCards::everySymbolResolves()
{
    // Symbols that the code below does not collect are listed by hand, so one newly drawn
    // elsewhere has to be added here. The overlap with collected ones, such as "chevron.right", is
    // removed before the check.
    QStringList names{"pause.circle.fill", "exclamationmark.arrow.triangle.2.circlepath", "person.fill.questionmark",
                      "desktopcomputer", "sparkles", "questionmark.bubble", "checkmark.circle.fill", "doc",
                      "arrow.uturn.backward", "chevron.right", "checkmark.square.fill", "largecircle.fill.circle",
                      "square", "circle"};
    // Between them the commands reach both banners, the environment, flag and argument rows, the
    // plain, lock and trash step icons, and a folder line. Each must have a summary, because it is
    // dereferenced without a test.
    for (const char *command : {"sudo rm -rf /x", "rm a", "CC=c make -j2 all", "cd /w && make && sudo ls && rm b"}) {
        const HostCommandBreakdown b = HostCommandBreakdown::of(*HostCommandSummary::summary(QString::fromLatin1(command)), true);
        if (b.banner)
            names << b.banner->symbol;
        for (const auto &d : b.details)
            names << d.symbol;
        for (const auto &step : b.steps)
            names << step.symbol;
        // The folder line is text without a symbol of its own, so the name is given here.
        if (b.workingDirectoryLine)
            names << QStringLiteral("folder");
    }
    // The error flag chooses between two symbols, so both values are asked for.
    for (bool error : {false, true})
        names << HostExecToolCard::of(QStringLiteral("ls"), QStringLiteral("x"), true, error).outputSymbol();
    names.removeDuplicates();
    // The message carries the symbol's name. QVERIFY2 ends the test at the first unknown one, so
    // others may show up only in the next run.
    for (const QString &name : names)
        QVERIFY2(Icons::knows(name), qPrintable(name));
}

QTEST_GUILESS_MAIN(TestHostExecCards)
#include "tst_hostexeccards.moc"
