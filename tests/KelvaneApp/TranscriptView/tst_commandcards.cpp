/*
 * Checks how parsed command blocks become the facts that the git and shell cards display. The
 * table-driven test builds git blocks by hand, so each mix of steps, commit and output can be set
 * without the parser. The other two tests start from real command lines, run the summariser first
 * and pass its block on to the card. Both the fact structs and their variant maps are compared, so
 * the two forms have to stay in step.
 */
#include "TranscriptView/CommandCards.h"

#include <QtTest/QtTest>

using namespace kelvane;

// Lets a block travel in a QVariant, as the "block" test column does. The macro has to stand at
// global scope, which is why it comes before the namespace and spells out the full type name.
Q_DECLARE_METATYPE(kelvane::GitCommandSummary::Block)

namespace {

using Block = GitCommandSummary::Block;

Block block(QList<Block::Step> steps, std::optional<Block::Commit> commit)
{
    return Block{std::move(steps), std::move(commit)};
}

// The ids equal the positions these steps take in the lists below, commit first and push second.
const Block::Step kCommit{0, "Commit", "checkmark.seal"};
const Block::Step kPush{1, "Push to origin", "arrow.up.circle"};

} // namespace

class TestCommandCards final : public QObject
{
    Q_OBJECT

private slots:
    void gitBlocks_data();
    void gitBlocks();
    void fromCommandLines();
    void shellSteps();
};

void TestCommandCards::gitBlocks_data()
{
    QTest::addColumn<Block>("block");
    QTest::addColumn<QString>("output"); // "<none>" for no output
    QTest::addColumn<bool>("hasCommit");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("listedSteps");
    QTest::addColumn<QString>("shownOutput");

    // The card's icon is "pencil.circle" although the step carries "checkmark.seal", so the amend
    // flag decides it and not the step's own symbol.
    QTest::newRow("amend without message")
        << block({{0, "Amend commit", "checkmark.seal"}}, Block::Commit{"", "", true}) << "<none>" << true
        << "pencil.circle" << "Amend commit" << "" << "" << 0 << "";
    QTest::newRow("subject only, one step not listed")
        << block({kCommit}, Block::Commit{"Fix", "", false}) << "" << true << "checkmark.seal" << "Commit" << "Fix"
        << "" << 0 << "";
    QTest::newRow("commit and push list both steps")
        << block({kCommit, kPush}, Block::Commit{"Fix", "Body **md**", false}) << "done" << true << "checkmark.seal"
        << "Commit" << "Fix" << "Body **md**" << 2 << "done";
    // Without a commit the icon, title, subject and body all stay empty, and two steps are still
    // enough to be listed.
    QTest::newRow("no commit, two steps") << block({{0, "Fetch", "arrow.down.circle"}, kPush}, std::nullopt)
                                          << "<none>" << false << "" << "" << "" << "" << 2 << "";
    QTest::newRow("no commit, one step") << block({kPush}, std::nullopt) << "x" << false << "" << "" << "" << ""
                                         << 0 << "x";
}

void TestCommandCards::gitBlocks()
{
    QFETCH(Block, block);
    QFETCH(QString, output);
    QFETCH(bool, hasCommit);
    QFETCH(QString, icon);
    QFETCH(QString, title);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(int, listedSteps);
    QFETCH(QString, shownOutput);
    // The marker string becomes a missing optional, so the table can tell a command without output
    // from one whose output is empty.
    const GitBlockFacts facts = CommandCards::gitBlock(
        block, QStringLiteral("git x"), output == QLatin1String("<none>") ? std::nullopt : std::optional(output));
    QCOMPARE(facts.hasCommit, hasCommit);
    QCOMPARE(facts.commitIcon, icon);
    QCOMPARE(facts.commitTitle, title);
    QCOMPARE(facts.subject, subject);
    QCOMPARE(facts.body, body);
    QCOMPARE(facts.steps.size(), listedSteps);
    QCOMPARE(facts.output, shownOutput);
    QCOMPARE(facts.rawCommand, QStringLiteral("git x"));
    QCOMPARE(facts.toVariant().value("steps").toList().size(), listedSteps);
}

void TestCommandCards::fromCommandLines()
{
    // The summariser's block of a real command line, as the transcript's commit card gets it.
    const QString command = QStringLiteral("git add -A && git commit -m \"Fix login\n\nMove the refresh.\" && git push");
    const std::optional<Block> parsed = GitCommandSummary::block(command);
    // QVERIFY leaves the test function when it fails, so the dereferences below are reached only
    // with a parsed block.
    QVERIFY(parsed);
    const GitBlockFacts facts = CommandCards::gitBlock(*parsed, command, std::nullopt);
    // The first line of the message is the subject. The blank line after it belongs to neither
    // part, so the body starts directly at "Move".
    QCOMPARE(facts.subject, QStringLiteral("Fix login"));
    QCOMPARE(facts.body, QStringLiteral("Move the refresh."));
    // One step for each of add, commit and push, in command order, which puts the commit at index
    // 1.
    QCOMPARE(facts.steps.size(), 3);
    QCOMPARE(facts.steps.at(1).label, QStringLiteral("Commit"));
    QVERIFY(facts.output.isEmpty());
    // A missing command gives an empty string, the same as an empty command does.
    QVERIFY(CommandCards::gitBlock(*parsed, std::nullopt, std::nullopt).rawCommand.isEmpty());
}

void TestCommandCards::shellSteps()
{
    const std::optional<ShellCommandSummary::Block> parsed =
        ShellCommandSummary::block(QStringLiteral("rm -rf build && git push"));
    QVERIFY(parsed);
    const CommandStepsFacts facts = CommandCards::commandSteps(*parsed, QStringLiteral("rm -rf build && git push"));
    QCOMPARE(facts.steps.size(), 2);
    QCOMPARE(facts.steps.at(0).symbol, QStringLiteral("trash"));
    // The flag belongs to the single step: the removal is marked and the push in the same command
    // line is not.
    QVERIFY(facts.steps.at(0).destructive);
    QVERIFY(!facts.steps.at(1).destructive);
    QCOMPARE(facts.toVariant().value("rawCommand").toString(), QStringLiteral("rm -rf build && git push"));
    // No steps and no command: an empty card of padding only, no disclosure.
    const CommandStepsFacts empty = CommandCards::commandSteps({}, QString());
    QVERIFY(empty.steps.isEmpty());
    QVERIFY(empty.rawCommand.isEmpty());
    QVERIFY(CommandCards::commandSteps({}, std::nullopt).rawCommand.isEmpty());
}

QTEST_GUILESS_MAIN(TestCommandCards)
#include "tst_commandcards.moc"
