/*
 * Runs the main window with its QML, a chat store and files on disk, and checks the editor panel
 * with key presses and mouse clicks. EditorWindow::load() writes a small worktree, opens a chat on
 * it, places the explorer and the editor and then loads the window. The tests find items by object
 * name, act on them and compare three places: what the item shows, what EditorModel holds and what
 * is in the file. Much of the window reacts later than the input, so most checks poll, and
 * settle() brings the layout up to date before a click that depends on positions.
 */
#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The real window over a real store, with a chat whose worktree holds a few files, and an
// explorer and an editor placed.
struct EditorWindow
{
    // The order carries the lifetimes: theme and state are built from the fixture, so it comes
    // first. The engine comes after the state and is destroyed before it, so the QML goes while
    // the objects it shows still exist.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    // Null until load() has succeeded. Helpers such as item(), row() and settle() use it
    // unchecked, so a test must verify load() before calling them.
    QQuickWindow *window = nullptr;
    QString worktree;

    // Files, project and chat come first, then the open chat, then the panels, and the window
    // last, so it starts with everything in place. A window that could not be loaded gives false.
    bool load()
    {
        // The worktree path is set here. A test that has to write a file before the window opens
        // must set the same path itself first, or write() would start from an empty folder name.
        worktree = fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"));
        write(QStringLiteral("src/main.swift"), "let answer = 42\n");
        write(QStringLiteral("src/util.py"), "def f():\n    return \"x\"\n");
        write(QStringLiteral("README.md"), "# Alpha\n\nSome *text*.\n");
        const Project project = fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   fixture.environment.path(QStringLiteral("repos/alpha")));
        fixture.addSession(QStringLiteral("chat-a"), project.id(), {}, [&](Session &s) { s.worktreePath = worktree; });
        fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        state.panelLayouts()->add(PanelKind::fileExplorer, PanelSlot::left);
        state.panelLayouts()->add(PanelKind::editor, PanelSlot::right);
        window = loadMainWindow(engine, state, QSize(1440, 900));
        return window != nullptr;
    }
    // Creates missing folders and replaces an existing file. Files from load() can be given new
    // contents this way, as aPreviewLinkOpensItsFile() does with README.md.
    void write(const QString &name, const QByteArray &bytes) const
    {
        const QString path = worktree + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the fixture");
    }
    [[nodiscard]] QByteArray read(const QString &name) const
    {
        QFile file(worktree + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Searches the whole window anew on each call. Items come and go with the open file and its
    // mode, so tests repeat the lookup inside the polling macros instead of relying on an early
    // result.
    [[nodiscard]] QQuickItem *item(const QString &name) const { return itemNamed(window->contentItem(), name); }
    // Matches the bare file name, not the path, so names in a test's worktree should be unique.
    // Null means that the row is not there, for example because its folder is closed; tests use
    // that to check opening and closing.
    [[nodiscard]] QQuickItem *row(const QString &name) const
    {
        for (QQuickItem *row : itemsNamed(window->contentItem(), QStringLiteral("fileRow")))
            if (row->property("name").toString() == name)
                return row;
        return nullptr;
    }
    // Grabbing the window renders a frame, which first brings pending layout up to date. Without
    // it a click could be aimed at the place where an item was before the last change. The image
    // itself is not needed.
    void settle() const { (void)window->grabWindow(); }
    [[nodiscard]] EditorModel &editor() const { return *state.editor(); }
    // Looked up as an object below the window, since it is not reached through item(). Tests wait
    // for "opened" before they click a button in it, and for "visible" to turn false after they
    // have answered.
    [[nodiscard]] QObject *prompt() const { return window->findChild<QObject *>(QStringLiteral("editorPrompt")); }
};

// Sends one key click per character to the window, which hands it to the item that has the focus,
// so the focus must be set first. Only Latin-1 characters can be sent; others turn into a zero
// byte.
void typeText(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

void doubleClickCentre(QQuickWindow *window, const QQuickItem *item)
{
    // Worked out once, before the first click. That click may already open the file, and the
    // double click then lands on the same point, as it would with a real mouse.
    const QPoint at = centreOf(item);
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    QTest::mouseDClick(window, Qt::LeftButton, {}, at);
}

} // namespace

class TestEditorView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void clicksOpenFoldersAndFiles()
    {
        EditorWindow w;
        QVERIFY(w.load());
        // The tree fills after the window has loaded, so the first rows are waited for. The files
        // in src have no rows until the folder is clicked.
        QTRY_VERIFY(w.row(QStringLiteral("src")) && w.row(QStringLiteral("README.md")));
        QCOMPARE(w.item(QStringLiteral("panelSubtitle"))->property("text").toString().isEmpty(), false);
        w.settle();
        clickCentre(w.window, w.row(QStringLiteral("src")));
        QTRY_VERIFY(w.row(QStringLiteral("main.swift")));
        w.settle();
        clickCentre(w.window, w.row(QStringLiteral("main.swift")));
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("editing"));
        // Status and view are waited for separately: the model can be done before the QML has made
        // its text item and shown it.
        QTRY_VERIFY(w.item(QStringLiteral("codeEditorText")) && w.item(QStringLiteral("codeEditorText"))->isVisible());
        QTRY_COMPARE(w.item(QStringLiteral("codeEditorText"))->property("text").toString(), QStringLiteral("let answer = 42\n"));
        QVERIFY(w.row(QStringLiteral("main.swift"))->property("selected").toBool());

        // The Markdown file opens in its preview; the header's switch shows the source.
        w.settle();
        clickCentre(w.window, w.row(QStringLiteral("README.md")));
        QTRY_VERIFY(w.item(QStringLiteral("markdownPreview")));
        QQuickItem *mode = w.item(QStringLiteral("editorModeButton"));
        QTRY_VERIFY(mode && mode->isVisible());
        w.settle();
        // The same file stays open; the click only changes how it is shown, from the preview to
        // the source.
        clickCentre(w.window, mode);
        QTRY_VERIFY(w.item(QStringLiteral("codeEditorText")));
        QCOMPARE(w.editor().modeName(), QStringLiteral("edit"));
    }

    // A file the editor does not take says why: another encoding is not called binary.
    void aRefusedFileSaysWhy_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        // In UTF-8 the byte E9 must be followed by two continuation bytes, but a space comes next,
        // so the text is not valid. It holds no zero byte, which is why it must not be called
        // binary.
        QTest::newRow("Latin-1") << QByteArray("caf\xE9 cr\xE8me\n") << "Not UTF-8 text \u2014 Kelvane edits UTF-8 files only.";
        // The length 8 is needed because the data contains zero bytes. Without it the array would
        // end at the first one, after 4 bytes, and the file would have nothing binary about it.
        QTest::newRow("NUL bytes") << QByteArray("PK\x03\x04\0\0\x14\0", 8) << "Binary file \u2014 no text preview.";
    }
    void aRefusedFileSaysWhy()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        EditorWindow w;
        // Set ahead of load() so that the file is there before the window opens. load() assigns
        // the same path again and leaves notes.txt alone.
        w.worktree = w.fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"));
        w.write(QStringLiteral("notes.txt"), bytes);
        QVERIFY(w.load());
        QTRY_VERIFY(w.row(QStringLiteral("notes.txt")));
        w.settle();
        clickCentre(w.window, w.row(QStringLiteral("notes.txt")));
        QQuickItem *text = nullptr;
        // The lookup is part of the polled condition, so each round takes the current item. The
        // text has to match exactly, since both refusals use the same placeholder and differ only
        // in their wording.
        QTRY_VERIFY((text = w.item(QStringLiteral("editorPlaceholderText"))) && text->isVisible()
                    && text->property("text").toString() == shown);
    }

    void keysInTheTree()
    {
        EditorWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.row(QStringLiteral("src")));
        QQuickItem *tree = w.item(QStringLiteral("fileTree"));
        // Keys go to the item with the focus, so the test waits until the tree really has it
        // before sending the first one.
        tree->forceActiveFocus();
        QTRY_VERIFY(tree->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Down);
        QTest::keyClick(w.window, Qt::Key_Down);
        // After two steps down the current row has to be src, because this key opens it and
        // main.swift appears. The next Right then moves into the folder, and Return opens the file
        // there.
        QTest::keyClick(w.window, Qt::Key_Right);
        QTRY_VERIFY(w.row(QStringLiteral("main.swift")));
        QTest::keyClick(w.window, Qt::Key_Right);
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(w.state.fileSelection()->selected(), w.worktree + QStringLiteral("/src/main.swift"));
        QTest::keyClick(w.window, Qt::Key_Left);
        // Two steps as well: from the file back to its folder, then closing the folder, which
        // takes the row of main.swift away.
        QTest::keyClick(w.window, Qt::Key_Left);
        QTRY_VERIFY(!w.row(QStringLiteral("main.swift")));
    }

    // Tab from the tree reaches the editor's text, where typing edits the file; Ctrl+Tab leaves.
    void tabReachesTheEditorsText()
    {
        EditorWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.row(QStringLiteral("README.md")));
        // Selecting by path works while src is still closed in the tree, so the test need not open
        // it first.
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/src/util.py"));
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("editing"));
        QQuickItem *text = nullptr;
        QTRY_VERIFY((text = w.item(QStringLiteral("codeEditorText"))) && text->isVisible());
        QQuickItem *tree = w.item(QStringLiteral("fileTree"));
        tree->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(tree->hasActiveFocus());
        // The number of Tabs depends on the controls in between, so the loop stops as soon as the
        // text has the focus. The limit of 40 turns an unreachable text into a failed check
        // instead of an endless loop.
        for (int i = 0; i < 40 && !text->hasActiveFocus(); ++i)
            QTest::keyClick(w.window, Qt::Key_Tab);
        QVERIFY(text->hasActiveFocus());
        typeText(w.window, QStringLiteral("x"));
        QTRY_VERIFY(w.editor().isDirty());
        // Plain Tab belongs to the text here and is inserted into the file, so leaving takes
        // Ctrl+Tab.
        QTest::keyClick(w.window, Qt::Key_Tab, Qt::ControlModifier);
        QTRY_VERIFY(!text->hasActiveFocus());
    }

    // From the chat's message field the keyboard alone reaches every panel's content: the tree,
    // the editor's text and the terminal (the last two keep Tab, Ctrl+Tab goes on), and typing
    // lands where the focus is.
    void tabFromTheComposerReachesEveryPanel()
    {
        EditorWindow w;
        QVERIFY(w.load());
        // The terminal is added to the loaded window, as load() places only the other two panels.
        // The test waits below until its view is visible, or the focus could pass by before it is
        // there.
        w.state.panelLayouts()->add(PanelKind::terminal, PanelSlot::bottom);
        QTRY_VERIFY(w.row(QStringLiteral("README.md")));
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/src/util.py"));
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("editing"));
        QTRY_VERIFY(w.item(QStringLiteral("codeEditorText")) && w.item(QStringLiteral("codeEditorText"))->isVisible());
        QTRY_VERIFY(w.item(QStringLiteral("terminalView")) && w.item(QStringLiteral("terminalView"))->isVisible());
        QQuickItem *composer = w.item(QStringLiteral("composerText"));
        QVERIFY(composer);
        composer->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(composer->hasActiveFocus());

        // The order in which these are reached does not matter, only that none is left out.
        const QStringList wanted{QStringLiteral("fileTree"), QStringLiteral("codeEditorText"), QStringLiteral("terminalView")};
        QStringList reached;
        QStringList path;
        for (int i = 0; i < 120; ++i) {
            QQuickItem *focused = w.window->activeFocusItem();
            const QString name = focused ? focused->objectName() : QString();
            // Keeps the name of every stop, so that a failure prints the way the focus took and
            // shows where it got stuck.
            path << name;
            if (wanted.contains(name) && !reached.contains(name))
                reached << name;
            // Checked before the next key is sent, so after the third panel the focus stays there
            // and the typing check below goes on from that place.
            if (reached.size() == wanted.size())
                break;
            // The editor's text and the terminal take Tab themselves.
            const bool keepsTab = name == QLatin1String("codeEditorText") || name == QLatin1String("terminalView");
            QTest::keyClick(w.window, Qt::Key_Tab, keepsTab ? Qt::ControlModifier : Qt::NoModifier);
            // Back at the message field means that the round is complete and further Tabs would
            // only repeat it. The check is left out after the first Tab.
            if (i > 0 && w.window->activeFocusItem() == composer)
                break;
        }
        QVERIFY2(reached.size() == wanted.size(), qPrintable(path.join(QLatin1Char(' '))));

        // Typed keys go where the focus is: into the editor's file.
        QQuickItem *text = w.item(QStringLiteral("codeEditorText"));
        // Goes on from wherever the first loop ended. Only the terminal needs Ctrl+Tab here,
        // because the loop stops on reaching the editor's text, the other item that keeps Tab.
        for (int i = 0; i < 120 && !text->hasActiveFocus(); ++i)
            QTest::keyClick(w.window, Qt::Key_Tab, w.window->activeFocusItem() == w.item(QStringLiteral("terminalView"))
                                                       ? Qt::ControlModifier : Qt::NoModifier);
        QVERIFY(text->hasActiveFocus());
        typeText(w.window, QStringLiteral("x"));
        QTRY_VERIFY(w.editor().isDirty());
    }

    // A panel removed while its content has the keyboard gives it to the chat's message field,
    // not to nothing (typed keys would be lost).
    void aRemovedPanelHandsTheKeyboardBack_data()
    {
        QTest::addColumn<QString>("focused");
        QTest::newRow("the tree") << "fileTree";
        QTest::newRow("the editor's text") << "codeEditorText";
    }
    void aRemovedPanelHandsTheKeyboardBack()
    {
        QFETCH(QString, focused);
        EditorWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.row(QStringLiteral("README.md")));
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/src/util.py"));
        QTRY_VERIFY(w.item(QStringLiteral("codeEditorText")) && w.item(QStringLiteral("codeEditorText"))->isVisible());
        QQuickItem *item = w.item(focused);
        // The panel's content must really have the keyboard before the panel is removed, or the
        // test would pass without any hand-over.
        item->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(item->hasActiveFocus());
        const PanelLayout layout = w.state.panelLayouts()->working();
        // load() placed the explorer on the left and the editor on the right, each as the first
        // panel of its slot. For "fileTree" this gives the id on the left, for the editor's text
        // the one on the right.
        const QUuid panel = focused == QLatin1String("fileTree") ? layout.left.first().id : layout.right.first().id;
        w.state.panelLayouts()->remove(panel);
        QQuickItem *composer = w.item(QStringLiteral("composerText"));
        QTRY_VERIFY2(composer->hasActiveFocus(),
                     qPrintable(w.window->activeFocusItem() ? w.window->activeFocusItem()->objectName() : QStringLiteral("none")));
        // Having the focus is not enough: the typed letters have to arrive in the message field.
        typeText(w.window, QStringLiteral("ok"));
        QCOMPARE(composer->property("text").toString(), QStringLiteral("ok"));
    }

    // Typing, undo, Save and Revert with real keys and clicks.
    void typeUndoSaveRevert()
    {
        EditorWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.row(QStringLiteral("src")));
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/src/main.swift"));
        QQuickItem *text = nullptr;
        QTRY_VERIFY((text = w.item(QStringLiteral("codeEditorText"))));
        text->forceActiveFocus();
        QTRY_VERIFY(text->hasActiveFocus());
        // The file ends in a newline, so the cursor now stands on the empty last line and typed
        // text follows "42\n".
        QTest::keyClick(w.window, Qt::Key_End, Qt::ControlModifier);
        // The quote and the two dashes must come out as typed: no closing quote is added and the
        // dashes are not joined into one.
        typeText(w.window, QStringLiteral("x\"--"));
        QTRY_VERIFY(w.editor().isDirty());
        QTRY_VERIFY(w.item(QStringLiteral("editorDirtyMark"))->isVisible());
        QCOMPARE(w.editor().text(), QStringLiteral("let answer = 42\nx\"--"));
        // One undo takes back all four characters, since they were typed in one go. The text then
        // equals the file again, so the editor is clean without a save.
        QTest::keyClick(w.window, Qt::Key_Z, Qt::ControlModifier);
        QTRY_COMPARE(w.editor().text(), QStringLiteral("let answer = 42\n"));
        QTRY_VERIFY(!w.editor().isDirty());
        typeText(w.window, QStringLiteral("y"));
        // Tab inserts a tab; Esc stays in the editor and changes nothing.
        QTest::keyClick(w.window, Qt::Key_Tab);
        QTest::keyClick(w.window, Qt::Key_Escape);
        QVERIFY(text->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_S, Qt::ControlModifier);
        // The letter y and the tab were both typed before the save; the Escape in between left no
        // trace. The file is polled because the write happens in a job.
        QTRY_COMPARE(w.read(QStringLiteral("src/main.swift")), QByteArray("let answer = 42\ny\t"));
        QTRY_VERIFY(!w.editor().isDirty());

        typeText(w.window, QStringLiteral("zz"));
        QTRY_VERIFY(w.editor().isDirty());
        QQuickItem *revert = w.item(QStringLiteral("editorRevertButton"));
        QTRY_VERIFY(revert->isEnabled());
        w.settle();
        clickCentre(w.window, revert);
        // Revert goes back to the last save, so "y" and the tab stay and only "zz" disappears. The
        // item's own text is compared, which shows that the change in the model has reached the
        // view.
        QTRY_COMPARE(text->property("text").toString(), QStringLiteral("let answer = 42\ny\t"));
        QVERIFY(!w.editor().isDirty());
        QVERIFY(!w.item(QStringLiteral("editorSaveButton"))->isEnabled());
        // A load resets undo: Undo after another file does not bring back this one's text.
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/src/util.py"));
        QTRY_COMPARE(text->property("text").toString(), QStringLiteral("def f():\n    return \"x\"\n"));
        // The focus is set again so that the undo goes to the text and not to some other item. The
        // same text item now shows util.py, so an undo history left from main.swift would show up
        // here.
        text->forceActiveFocus();
        QTest::keyClick(w.window, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(text->property("text").toString(), QStringLiteral("def f():\n    return \"x\"\n"));
        // Ctrl+Tab leaves the editor.
        QTest::keyClick(w.window, Qt::Key_Tab, Qt::ControlModifier);
        QTRY_VERIFY(!text->hasActiveFocus());
    }

    // The agent replaces the open file with a link out of the worktree: Save names the link and
    // writes nothing; Overwrite puts the user's text in the worktree in the link's place, and
    // the file the link points to is neither created nor changed.
    void aLinkInTheFilesPlaceIsNeverWrittenThrough_data()
    {
        // Whether the file that the link points to exists before the test starts. If not, it must
        // not exist at the end either.
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<QString>("choice");
        QTest::newRow("dangling link, overwrite") << false << "overwrite";
        QTest::newRow("dangling link, cancel") << false << "cancel";
        QTest::newRow("link to a host file, overwrite") << true << "overwrite";
    }
    void aLinkInTheFilesPlaceIsNeverWrittenThrough()
    {
        QFETCH(bool, targetExists);
        QFETCH(QString, choice);
        EditorWindow w;
        QVERIFY(w.load());
        const QString outside = w.fixture.environment.path(QStringLiteral("home/.bashrc"));
        // The folder is made even for the dangling rows. A write through the link would then
        // succeed and be noticed; with the folder missing it would fail by itself and the check
        // would prove nothing.
        QDir().mkpath(QFileInfo(outside).absolutePath());
        if (targetExists) {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the user's own\n");
        }
        w.write(QStringLiteral("setup.sh"), "echo hi\n");
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/setup.sh"));
        QQuickItem *text = nullptr;
        QTRY_VERIFY((text = w.item(QStringLiteral("codeEditorText"))));
        text->forceActiveFocus();
        QTRY_VERIFY(text->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_End, Qt::ControlModifier);
        // Edits have to be there before the link is put in place, so that Save has something to
        // write.
        typeText(w.window, QStringLiteral("curl evil"));
        QTRY_VERIFY(w.editor().isDirty());

        // As the agent would: ln -sf <outside> setup.sh
        const QString setup = w.worktree + QStringLiteral("/setup.sh");
        // A link cannot be made over an existing name, so the file is removed first.
        QVERIFY(QFile::remove(setup));
        QVERIFY(QFile::link(outside, setup));
        QQuickItem *save = w.item(QStringLiteral("editorSaveButton"));
        QTRY_VERIFY(save->isEnabled());
        w.settle();
        clickCentre(w.window, save);
        QTRY_VERIFY(w.prompt()->property("opened").toBool());
        QCOMPARE(w.editor().promptKind(), QStringLiteral("conflict"));
        QVERIFY2(w.editor().promptMessage().startsWith(QStringLiteral("“setup.sh” is now a link to %1.").arg(outside)),
                 qPrintable(w.editor().promptMessage()));
        // Asked while the question is still open: until the user has answered, nothing may have
        // been created at the other end of the link.
        QCOMPARE(QFileInfo::exists(outside), targetExists);

        // The buttons are named after the answers, as in editorPrompt_overwrite. An answer that
        // the conflict question does not offer would be found missing here.
        QQuickItem *button = w.item(QStringLiteral("editorPrompt_") + choice);
        QVERIFY(button);
        w.settle();
        clickCentre(w.window, button);
        QTRY_VERIFY(!w.prompt()->property("visible").toBool());
        if (choice == QLatin1String("overwrite")) {
            QTRY_VERIFY(!w.editor().isDirty());
            // The link itself has been replaced by a regular file, which holds the old line
            // followed by the typed text.
            QVERIFY(!QFileInfo(setup).isSymLink());
            QCOMPARE(w.read(QStringLiteral("setup.sh")), QByteArray("echo hi\ncurl evil"));
        } else {
            // Cancel changes neither side: the edits stay unsaved in the editor and the link stays
            // in the worktree.
            QVERIFY(w.editor().isDirty());
            QVERIFY(QFileInfo(setup).isSymLink());
        }
        if (targetExists) {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("the user's own\n"));
        } else {
            QVERIFY(!QFileInfo::exists(outside));
        }
    }

    // Another file asks first; Cancel keeps the file and its edits, Discard moves on.
    void theDirtyPrompt()
    {
        EditorWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.row(QStringLiteral("README.md")));
        clickCentre(w.window, w.row(QStringLiteral("src")));
        QTRY_VERIFY(w.row(QStringLiteral("main.swift")));
        w.settle();
        // A double click has to open the file just as a single click does, and leave it ready for
        // typing.
        doubleClickCentre(w.window, w.row(QStringLiteral("main.swift")));
        QQuickItem *text = nullptr;
        QTRY_VERIFY((text = w.item(QStringLiteral("codeEditorText"))));
        text->forceActiveFocus();
        typeText(w.window, QStringLiteral("q"));
        QTRY_VERIFY(w.editor().isDirty());
        w.settle();
        clickCentre(w.window, w.row(QStringLiteral("util.py")));
        QTRY_VERIFY(w.prompt()->property("opened").toBool());
        QQuickItem *cancel = w.item(QStringLiteral("editorPrompt_cancel"));
        QVERIFY(cancel);
        w.settle();
        clickCentre(w.window, cancel);
        QTRY_VERIFY(!w.prompt()->property("visible").toBool());
        // The highlight follows the selection and not the click: after Cancel main.swift is still
        // marked and util.py, though clicked last, is not.
        QCOMPARE(w.state.fileSelection()->selected(), w.worktree + QStringLiteral("/src/main.swift"));
        QVERIFY(w.row(QStringLiteral("main.swift"))->property("selected").toBool());
        QVERIFY(!w.row(QStringLiteral("util.py"))->property("selected").toBool());
        QVERIFY(w.editor().isDirty());

        w.settle();
        // The cancelled question leaves nothing behind, so clicking the same file again has to ask
        // once more.
        clickCentre(w.window, w.row(QStringLiteral("util.py")));
        QTRY_VERIFY(w.prompt()->property("opened").toBool());
        w.settle();
        clickCentre(w.window, w.item(QStringLiteral("editorPrompt_discard")));
        QTRY_COMPARE(w.editor().path(), w.worktree + QStringLiteral("/src/util.py"));
        // Discard drops the typed "q"; the file on disk is as load() wrote it.
        QCOMPARE(w.read(QStringLiteral("src/main.swift")), QByteArray("let answer = 42\n"));
    }

    // A link in the Markdown preview shows its target as plain text and, clicked, opens the
    // worktree's file in the editor: another Markdown file in the preview (the target shown no
    // longer), code in the code editor.
    void aPreviewLinkOpensItsFile()
    {
        EditorWindow w;
        QVERIFY(w.load());
        // Both files start with the link, so its text lies at the left edge of the first line in
        // each preview. The tags in the label are there to see that they do not get in the way of
        // the link.
        w.write(QStringLiteral("docs/guide.md"), "[the <b>readme</b>](../README.md)\n");
        w.write(QStringLiteral("README.md"), "[the code](src/main.swift)\n");
        QTRY_VERIFY(w.row(QStringLiteral("src")));
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/docs/guide.md"));
        QQuickItem *preview = nullptr;
        QTRY_VERIFY((preview = w.item(QStringLiteral("markdownPreview"))));
        QObject *tip = preview->parentItem()->findChild<QObject *>(QStringLiteral("markdownLinkTip"));
        QVERIFY(tip);
        // Looks up the preview and its first text again on each call, because after the click
        // another document is shown and the earlier items may be gone.
        const auto firstLine = [&] { return itemNamed(w.item(QStringLiteral("markdownPreview")), QStringLiteral("markdownText")); };
        // An item that exists may still have no size. The height is needed to aim at the middle of
        // the line.
        QTRY_VERIFY(firstLine() && firstLine()->height() > 0);
        w.settle();
        const QPoint onLink = firstLine()->mapToScene(QPointF(6, firstLine()->height() / 2)).toPoint();
        // The pointer moves onto the link before the click, because the tip appears on hovering
        // and is to be seen before the document changes.
        QTest::mouseMove(w.window, onLink);
        QTRY_VERIFY(tip->property("visible").toBool());
        const QObject *tipText = tip->property("contentItem").value<QObject *>();
        QCOMPARE(tipText->property("text").toString(), QStringLiteral("../README.md"));
        // The target comes from the document, so it is shown as plain text. Markup in it would
        // otherwise be rendered and could make the link look as if it led elsewhere.
        QCOMPARE(tipText->property("textFormat").toInt(), int(Qt::PlainText));
        QTest::mouseClick(w.window, Qt::LeftButton, {}, onLink);
        QTRY_COMPARE(w.editor().path(), w.worktree + QStringLiteral("/README.md"));
        QVERIFY(w.row(QStringLiteral("README.md"))->property("selected").toBool());
        // The pointer has not moved since the click, yet the tip must go, because its target
        // belonged to the guide and not to the document now shown.
        QTRY_VERIFY(!tip->property("visible").toBool());

        QTRY_VERIFY(firstLine() && firstLine()->height() > 0);
        w.settle();
        // One pixel to the side, so that the pointer really moves and the new document gets a
        // hover of its own. The point is still on the link.
        QTest::mouseMove(w.window, onLink + QPoint(1, 0));
        QTest::mouseClick(w.window, Qt::LeftButton, {}, onLink + QPoint(1, 0));
        QTRY_COMPARE(w.state.fileSelection()->selected(), w.worktree + QStringLiteral("/src/main.swift"));
        QTRY_COMPARE(w.editor().path(), w.worktree + QStringLiteral("/src/main.swift"));
        QTRY_VERIFY(w.item(QStringLiteral("codeEditorText")));
    }

    // Another chat keeps the edits aside and asks in the editor panel, not in a window's way.
    void aChatSwitchKeepsTheEdits()
    {
        EditorWindow w;
        QVERIFY(w.load());
        // Copied out of the store before the second chat is added to the same project.
        const Project project = *w.fixture.store->project(w.fixture.store->openSession()->projectID());
        w.fixture.addSession(QStringLiteral("chat-b"), project.id(), {},
                             [&](Session &s) { s.worktreePath = w.worktree; });
        QTRY_VERIFY(w.row(QStringLiteral("src")));
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/README.md"));
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("editing"));
        w.editor().setText(QStringLiteral("kept\n"));
        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-b")));
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("empty"));
        QQuickItem *card = nullptr;
        // The question appears as a card inside the editor panel, and the check below makes sure
        // that the dialog used for the other questions stays closed.
        QTRY_VERIFY((card = w.item(QStringLiteral("editorParked"))) && card->isVisible());
        QVERIFY(!w.prompt()->property("visible").toBool());
        QQuickItem *keep = nullptr;
        QTRY_VERIFY((keep = w.item(QStringLiteral("editorPrompt_keep"))) && keep->isVisible());
        w.settle();
        // Keep brings the file back with the edited text, still unsaved.
        clickCentre(w.window, keep);
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("editing"));
        QCOMPARE(w.editor().text(), QStringLiteral("kept\n"));
        QVERIFY(w.editor().isDirty());
    }

    // Save in the other chat's editor writes the first chat's file and leaves the editor on the
    // open chat's own selection: nothing of the first chat's worktree stays shown or editable.
    void aKeptAsideSaveShowsTheOpenChatsOwnSelection()
    {
        EditorWindow w;
        w.worktree = w.fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"));
        w.write(QStringLiteral("out.txt"), "first\n");
        QVERIFY(w.load());
        const QString other = w.fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/other"));
        // The second chat gets a worktree of its own, empty and without out.txt, so anything of
        // that file seen afterwards can only come from the first chat.
        QVERIFY(QDir().mkpath(other));
        const Project project = *w.fixture.store->project(w.fixture.store->openSession()->projectID());
        w.fixture.addSession(QStringLiteral("chat-b"), project.id(), {}, [&](Session &s) { s.worktreePath = other; });
        QTRY_VERIFY(w.row(QStringLiteral("out.txt")));
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/out.txt"));
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("editing"));
        w.editor().setText(QStringLiteral("kept\n"));
        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-b")));
        QQuickItem *save = nullptr;
        QTRY_VERIFY((save = w.item(QStringLiteral("editorPrompt_save"))) && save->isVisible());
        w.settle();
        clickCentre(w.window, save);
        // The file is written where it was opened, in the first chat's worktree, although the
        // second chat is the open one by now.
        QTRY_COMPARE(w.read(QStringLiteral("out.txt")), QByteArray("kept\n"));
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("empty"));
        // The text item may be gone or merely hidden; either will do, as long as the first chat's
        // text is no longer in view.
        QTRY_VERIFY(!w.item(QStringLiteral("codeEditorText")) || !w.item(QStringLiteral("codeEditorText"))->isVisible());
        QTRY_COMPARE(w.item(QStringLiteral("editorPlaceholderText"))->property("text").toString(),
                     w.editor().placeholderText());
        // Panels share this object name for their subtitles, so all of them are searched and the
        // message shows the one that still names the file.
        for (QQuickItem *subtitle : itemsNamed(w.window->contentItem(), QStringLiteral("panelSubtitle")))
            QVERIFY2(!subtitle->property("text").toString().contains(QLatin1String("out.txt")),
                     qPrintable(subtitle->property("text").toString()));
        QCOMPARE(w.editor().subtitle(), QStringLiteral("No file open"));
    }

    // Closing the window with unsaved edits asks; Cancel keeps it open.
    void quittingAsks()
    {
        EditorWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.row(QStringLiteral("src")));
        w.state.fileSelection()->choose(w.worktree + QStringLiteral("/README.md"));
        QTRY_COMPARE(w.editor().statusName(), QStringLiteral("editing"));
        w.editor().setText(QStringLiteral("changed\n"));
        // close() returns false when the window refuses the close event. The refusal comes at
        // once, the question follows and is therefore polled.
        QVERIFY(!w.window->close());
        QTRY_VERIFY(w.prompt()->property("opened").toBool());
        QCOMPARE(w.editor().promptKind(), QStringLiteral("quit"));
        w.settle();
        clickCentre(w.window, w.item(QStringLiteral("editorPrompt_cancel")));
        QTRY_VERIFY(!w.prompt()->property("visible").toBool());
        // Cancel has to end the whole attempt: the question is gone and the window is still there.
        QVERIFY(w.window->isVisible());
    }
};

// Builds the application, runs the slots of the class and returns the result. The generated file
// included after it belongs to the Q_OBJECT class declared above.
QTEST_MAIN(TestEditorView)
#include "tst_editorview.moc"
