/*
 * Opens the real main window on a chat whose worktree is a real git checkout, changes that
 * worktree by a save in the editor or by a commit typed into the terminal, and waits for the
 * store's summary of the chat to count one changed file. WorkWindow::load() builds the repository,
 * then the store's records, then the panels and the window, and must succeed before the window or
 * an item in it is used. Each test has a WorkWindow of its own, so neither sees the other's
 * change.
 */
#include "MainWindow/MainWindowState.h"
#include "Terminal/TerminalSession.h"
#include "Terminal/TerminalView.h"
#include "Theme/Theme.h"
#include "Workspace/EditorModel.h"
#include "Workspace/FileSelectionStore.h"
#include "Workspace/PanelLayoutStore.h"

#include "Await.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include "Git/GitRunner.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The real window over a real store, its open chat in a real worktree of a one-commit
// repository, with an editor and a terminal placed.
struct WorkWindow
{
    // The order of these members matters: theme and state are built from the fixture, and the
    // engine, destroyed before them, takes its QML down while the state it shows is still alive.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    QString worktree;
    const SessionID chat{QStringLiteral("chat-b")};

    bool load()
    {
        qputenv("SHELL", "/bin/sh");
        const QString repo = fixture.environment.path(QStringLiteral("repos/beta"));
        worktree = repo + QStringLiteral("/.worktrees/fix");
        const GitRunner git(QStringLiteral("git"));
        QFile readme(repo + QStringLiteral("/README"));
        // The directory must exist before the file can be opened, so mkpath comes first in the
        // short-circuit chain; "one\n" is four bytes, and a shorter write counts as a failure.
        if (!QDir().mkpath(repo) || !readme.open(QIODevice::WriteOnly) || readme.write("one\n") != 4)
            return false;
        readme.close();
        // The order is fixed: the new worktree's branch starts at HEAD, which exists only after
        // the commit. The identity is passed with -c, so the commit does not depend on the user's
        // git configuration.
        for (const QStringList &args :
             {QStringList{"init", "-q", "-b", "main"}, QStringList{"add", "README"},
              QStringList{"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-qm", "First"},
              QStringList{"worktree", "add", "-q", "-b", "kelvane/fix", worktree}})
            (void)test::await(git.checked(args, repo));
        // rev-parse ends its output with a newline, trimmed off so that baseSHA holds the bare
        // hash.
        const QString base = test::await(git.checked({"rev-parse", "HEAD"}, repo)).trimmed();
        const Project project = fixture.addProject(QStringLiteral("beta"), QStringLiteral("Beta"), repo);
        fixture.addSession(chat.rawValue(), project.id(), {}, [&](Session &s) {
            s.worktreePath = worktree;
            s.branch = QStringLiteral("kelvane/fix");
            s.baseSHA = base;
        });
        fixture.store->setOpenSessionID(chat);
        state.panelLayouts()->add(PanelKind::editor, PanelSlot::right);
        state.panelLayouts()->add(PanelKind::terminal, PanelSlot::bottom);
        window = loadMainWindow(engine, state, QSize(1200, 800));
        return window != nullptr;
    }
    [[nodiscard]] QQuickItem *item(const QString &name) const { return itemNamed(window->contentItem(), name); }
    // Gives 0 both for an unchanged worktree and for a summary or diffStat not there yet, so a
    // test has to wait for the 1 and cannot read anything into an early 0.
    [[nodiscard]] qint64 filesChanged() const
    {
        const std::optional<SessionSummary> summary = fixture.store->summary(chat);
        return summary && summary->diffStat ? summary->diffStat->filesChanged : 0;
    }
};

} // namespace

class TestCountsFollowWork final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // Work done outside a run is the chat's work too: the header and the sidebar's row count
    // it once it is on disk, without waiting for the next run.
    void aSaveFromTheEditor()
    {
        WorkWindow w;
        QVERIFY(w.load());
        QCOMPARE(w.filesChanged(), 0);
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/README"));
        QTRY_COMPARE(w.state.editor()->statusName(), QStringLiteral("editing"));
        QQuickItem *text = nullptr;
        QTRY_VERIFY((text = w.item(QStringLiteral("codeEditorText"))) && text->isVisible());
        text->forceActiveFocus();
        QTRY_VERIFY(text->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_X);
        // Seen dirty first: without this wait, the one after save() could pass before the key had
        // changed anything.
        QTRY_VERIFY(w.state.editor()->isDirty());
        w.state.editor()->save();
        QTRY_VERIFY(!w.state.editor()->isDirty());
        QTRY_COMPARE(w.filesChanged(), 1);
        // Wherever the x lands in "one\n", the diff has exactly one added line: a changed line
        // counts as one removed and one added.
        QCOMPARE(w.fixture.store->summary(w.chat)->diffStat->added, 1);
    }

    void aCommitInTheTerminal()
    {
        WorkWindow w;
        QVERIFY(w.load());
        QCOMPARE(w.filesChanged(), 0);
        QQuickItem *view = nullptr;
        QTRY_VERIFY((view = w.item(QStringLiteral("terminalView"))));
        auto *session = qobject_cast<TerminalSession *>(qobject_cast<TerminalView *>(view)->session());
        // Keys are typed only once the shell runs.
        QTRY_VERIFY(session && session->state() == TerminalSession::State::Running);
        view->forceActiveFocus();
        QTRY_VERIFY(view->hasActiveFocus());
        // The marker is split as typed, so that only the output reads it whole.
        const QString command = QStringLiteral("echo two > notes.txt && git add notes.txt && git -c user.name=T "
                                               "-c user.email=t@example.invalid commit -qm Notes && echo do\"\"ne");
        for (const QChar c : command)
            QTest::keyClick(w.window, c.toLatin1());
        QTest::keyClick(w.window, Qt::Key_Return);
        // The commands are joined with &&, so "done" starts a line of the screen only if the
        // commit succeeded.
        QTRY_VERIFY_WITH_TIMEOUT(session->screenText().contains(QStringLiteral("\ndone")), 20000);
        // notes.txt is committed by now and no longer differs from HEAD, yet it must still count
        // as the chat's one changed file.
        QTRY_COMPARE_WITH_TIMEOUT(w.filesChanged(), 1, 10000);
    }
};

QTEST_MAIN(TestCountsFollowWork)
#include "tst_countsfollowwork.moc"
