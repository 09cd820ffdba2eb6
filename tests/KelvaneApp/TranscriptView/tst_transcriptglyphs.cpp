/*
 * Collects symbol names from the rules that choose icons for tool calls, summary lines, lock
 * states, transcript events and summarized commands, and checks them against the icon table. All
 * sources feed one list, which is stripped of duplicates and then looked up name by name, so a
 * failure reports the name the table lacks. It needs no window and runs without a GUI application.
 */
#include "Commands/GitCommandSummary.h"
#include "Commands/ShellCommandSummary.h"
#include "TranscriptItems.h"
#include "Theme/Icons.h"
#include "TranscriptView/ToolRowFacts.h"
#include "TranscriptView/TranscriptText.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;

// Every symbol name the transcript's rules hand to the delegates is in the icon table.
class TestTranscriptGlyphs final : public QObject
{
    Q_OBJECT

private slots:
    void everyNameResolves();
};

void TestTranscriptGlyphs::everyNameResolves()
{
    // These names are written out by hand: nothing ties them to the code that draws them, so a
    // renamed symbol has to be renamed here too. The names added below follow the functions that
    // return them.
    QStringList names{"sparkles", "chevron.right", "chevron.up", "key.fill", "lock.fill", "brain",
                      "arrow.turn.down.right", "exclamationmark.triangle.fill", "pencil.circle", "checkmark.seal"};
    for (const char *tool : {"Bash", "Read", "Edit", "MultiEdit", "Write", "NotebookEdit", "Grep", "Glob", "Task",
                             "Agent", "WebFetch", "WebSearch", "TodoWrite", "TaskCreate", "TaskUpdate",
                             "mcp__kelvane__host_exec", "Other"})
        names << ToolRowFacts::toolIcon(QString::fromLatin1(tool));
    for (const char *line : {"Read, Edited a", "Read a", "Edited a", "Ran a", "Searched for a", "Fetched a", "Frob"})
        names << ToolRowFacts::lineIcon(QString::fromLatin1(line));
    for (NoteLock::State s : {NoteLock::State::waiting, NoteLock::State::acquired, NoteLock::State::released})
        names << TranscriptText::lockIcon(s);
    // A finished run is listed with three outcomes, because the icon may depend on the outcome and
    // not on the kind alone.
    const QList<Kind> kinds{
        Kind::sessionStarted({}), Kind::fileChange({}), Kind::approvalRequested({}), Kind::approvalResolved({}),
        Kind::usage({}), Kind::rateLimit({}), Kind::turnCompleted({}), Kind::error({false, "x", {}}),
        Kind::note({}), Kind::raw({}), Kind::runFinished({RunFinished::Outcome::completed, {}, {}, {}}),
        Kind::runFinished({RunFinished::Outcome::interrupted, {}, {}, {}}),
        Kind::runFinished({RunFinished::Outcome::errored, {}, {}, {}})};
    // The line is dereferenced without a check, so a kind belongs in the list above only if
    // eventLine returns a line for it.
    for (const Kind &kind : kinds)
        names << TranscriptText::eventLine(transcriptEvent(kind))->icon;
    const char *commands[] = {"git add -A && git commit -m x && git push", "git rebase main && git merge x",
                              "git cherry-pick a && git revert b && git reset --hard", "git pull && git fetch",
                              "git clone u && git checkout b && git switch c && git branch d && git tag e",
                              "git stash && git restore f && git rm g && git mv h i && git init",
                              "git worktree add j && git status && git log && git diff && git show && git blame k",
                              "rm -rf build && rmdir out"};
    // Both summaries are tried on each command. One that returns no block adds no names and fails
    // nothing here.
    for (const char *command : commands) {
        if (const auto block = GitCommandSummary::block(QString::fromLatin1(command)))
            for (const auto &step : block->steps)
                names << step.symbol;
        if (const auto block = ShellCommandSummary::block(QString::fromLatin1(command)))
            for (const auto &step : block->steps)
                names << step.symbol;
    }
    names.removeDuplicates();
    // Ten names are written by hand, so at least 31 distinct others must have come from the rules.
    // This catches summaries that quietly stopped returning blocks.
    QVERIFY(names.size() > 40);
    for (const QString &name : names)
        QVERIFY2(Icons::knows(name), qPrintable(name));
}

QTEST_GUILESS_MAIN(TestTranscriptGlyphs)
#include "tst_transcriptglyphs.moc"
