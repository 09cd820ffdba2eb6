// The chat toolbar's outside actions over a real store: what reaches the desktop (a recording
// one), which notes the chat gets, and the export written to a real file.

#include "AppStoreFixture.h"
#include "Await.h"
#include "Chat/ChatScreenModel.h"
#include "Chat/ChatToolbarModel.h"
#include "Desktop/DesktopIntegration.h"
#include "Process/LoginShellPATH.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

class RecordingToolbarDesktop final : public DesktopIntegration
{
public:
    // The bar after the program is written even when there are no arguments: "sh" with an empty
    // list in "/w" is logged as "terminal sh| in /w". With arguments, the bars keep their
    // boundaries visible, which a blank could not do for texts that contain blanks.
    bool openInTerminal(const QString &program, const QStringList &arguments, const QString &folder) override
    {
        log << QStringLiteral("terminal ") + program + QLatin1Char('|') + arguments.join(QLatin1Char('|'))
                   + QStringLiteral(" in ") + folder;
        return terminalStarts;
    }
    bool openLink(const QUrl &url) override
    {
        log << QStringLiteral("link ") + url.toString();
        return true;
    }
    bool revealInFileManager(const QString &path) override
    {
        log << QStringLiteral("reveal ") + path;
        return fileManagerAnswers;
    }
    void copyText(const QString &text) override { log << QStringLiteral("copy ") + text; }
    // A question, not an action, so it is not logged: tests can call editorName() and still expect
    // an empty log.
    std::optional<QString> defaultEditorName() const override { return editor; }
    bool openInEditor(const QString &folder) override
    {
        log << QStringLiteral("editor ") + folder;
        return editorStarts;
    }

    QStringList log;
    // Empty unless a test sets it, so the default desktop is one without an editor.
    std::optional<QString> editor;
    // The three answers default to success and are read at the moment of the call. A test may
    // therefore change them after the Toolbar is built, as long as it does so before the action.
    bool editorStarts = true;
    bool terminalStarts = true;
    bool fileManagerAnswers = true;
};

// A toolbar wired to a launched store with one open chat. The member order matters: the screen is
// built on a reference to the fixture's store and the toolbar is given a raw pointer to the
// screen. Members are destroyed in reverse, so the toolbar goes first and the fixture last.
struct Toolbar
{
    AppStoreFixture f;
    // Shared with the screen, so the flags a test sets and the log it reads belong to the same
    // object that the actions reach.
    std::shared_ptr<RecordingToolbarDesktop> desktop = std::make_shared<RecordingToolbarDesktop>();
    std::unique_ptr<ChatScreenModel> screen;
    ChatToolbarModel toolbar;

    // A chat "c1" with the branch and worktree given (absent: none), opened.
    explicit Toolbar(std::optional<QString> branch, std::optional<QString> worktree,
                     QString title = QStringLiteral("Fix the parser"))
    {
        // The project and its chat exist before launch, and the screen and desktop are attached
        // before the chat is opened, so the toolbar sees the opening through a complete chain.
        const Project project = f.makeProject(QStringLiteral("alpha"));
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput,
                   {AppStoreFixture::userText(QStringLiteral("go")), AppStoreFixture::reply(QStringLiteral("Done."))},
                   [&](Session &s) {
                       // The values are passed on exactly as given. An absent value and an empty
                       // string stay different here, which copies_data relies on to test both.
                       s.title = title;
                       s.branch = branch;
                       s.worktreePath = worktree;
                   });
        f.launch();
        screen = std::make_unique<ChatScreenModel>(*f.store);
        screen->setDesktop(desktop);
        toolbar.setScreen(screen.get());
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        // Setting the open session only starts the load. Without this wait a test could question
        // the toolbar before the chat's branch and worktree have arrived.
        await(f.store->waitForOpenLoad());
    }

    // The notes of the open chat as "icon text", after the tasks that write them.
    QStringList notes()
    {
        // The notes are written by tasks that can still run after the action has returned, so the
        // transcript is read once the count of running tasks is zero. The outcome of the wait is
        // not checked here; callers compare the list they get.
        [[maybe_unused]] const bool settled = AppStoreFixture::waitFor([&] { return toolbar.tasksRunning() == 0; });
        QStringList out;
        // The transcript also holds the fixture's user and assistant messages; only note events
        // are kept. A note without an icon would show up with a leading blank.
        for (const AgentEvent &event : f.store->openTranscript()) {
            if (const auto *note = event.kind().as<NoteEvent>())
                out << note->icon.value_or(QString()) + QLatin1Char(' ') + note->text;
        }
        return out;
    }
};

} // namespace

// QtTest runs each slot once per row of the matching "_data" slot, or once if there is none. Every
// test builds its own store, so no log, note or pending export carries over between rows.
class TestChatToolbar final : public QObject
{
    Q_OBJECT

private slots:
    // The note says what happened: a desktop without a terminal or a file manager is reported.
    void worktreeActions_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("fileManager");
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("both answer") << true << true
                                     << QStringList{"terminal Opened worktree in Terminal",
                                                    "folder Revealed worktree in the file manager"};
        QTest::newRow("neither answers")
            << false << false
            << QStringList{"terminal No terminal found: install one, or choose one with "
                           "\"update-alternatives --config x-terminal-emulator\"",
                           "folder No file manager could show the worktree"};
    }
    void worktreeActions()
    {
        QFETCH(bool, terminal);
        QFETCH(bool, fileManager);
        QFETCH(QStringList, notes);
        // Spaces, quotes and a leading dash in a folder name reach the desktop untouched.
        const QString path = QStringLiteral("/home/u/wt/-fix \"the\" parser's");
        Toolbar t(QStringLiteral("kelvane/fix"), path);
        // Set after construction, because building the Toolbar triggers no desktop action.
        t.desktop->terminalStarts = terminal;
        t.desktop->fileManagerAnswers = fileManager;
        QVERIFY(t.toolbar.hasWorktree());
        QVERIFY(t.toolbar.hasBranch());
        t.toolbar.openInTerminal();
        t.toolbar.revealInFileManager();
        // Compared without waiting: the desktop is called before the toolbar's methods return, and
        // only the notes come later. The log is the same in both rows since the recorder writes
        // before it answers. The bar with nothing after it shows that the shell is started without
        // arguments.
        QCOMPARE(t.desktop->log, (QStringList{QStringLiteral("terminal ") + LoginShellPATH::userShell() + QStringLiteral("| in ") + path,
                                              QStringLiteral("reveal ") + path}));
        // Repeats the comparison until the notes match or the time runs out, reading the
        // transcript anew on each try.
        QTRY_COMPARE(t.notes(), notes);
    }

    void copies_data()
    {
        QTest::addColumn<std::optional<QString>>("branch");
        QTest::addColumn<std::optional<QString>>("worktree");
        QTest::addColumn<QStringList>("copied");
        QTest::addColumn<QStringList>("notes");
        // A typed empty optional is needed because the table checks each value against its
        // column's type, and a bare std::nullopt has a type of its own.
        const std::optional<QString> none;
        QTest::newRow("branch and path")
            << std::optional(QStringLiteral("kelvane/fix")) << std::optional(QStringLiteral("/w/fix"))
            << QStringList{"copy kelvane/fix", "copy /w/fix"}
            << QStringList{"doc.on.doc Copied branch name: kelvane/fix", "doc.on.doc Copied worktree path"};
        QTest::newRow("neither") << none << none << QStringList() << QStringList();
        // Both optionals hold a value here, but an empty one. The result must equal that of absent
        // values: nothing is copied and no note claims otherwise.
        QTest::newRow("empty texts") << std::optional(QString()) << std::optional(QString()) << QStringList()
                                     << QStringList();
        // Blanks are copied as they are: nothing is trimmed.
        QTest::newRow("blanks") << std::optional(QStringLiteral("  ")) << std::optional(QStringLiteral(" /w "))
                                << QStringList{"copy   ", "copy  /w "}
                                << QStringList{"doc.on.doc Copied branch name:   ", "doc.on.doc Copied worktree path"};
    }
    void copies()
    {
        QFETCH(std::optional<QString>, branch);
        QFETCH(std::optional<QString>, worktree);
        QFETCH(QStringList, copied);
        QFETCH(QStringList, notes);
        Toolbar t(branch, worktree);
        t.toolbar.copyBranchName();
        t.toolbar.copyWorktreePath();
        QCOMPARE(t.desktop->log, copied);
        QTRY_COMPARE(t.notes(), notes);
    }

    // The desktop's editor is offered by name; the note says whether it started.
    void opensTheWorktreeInTheEditor_data()
    {
        QTest::addColumn<bool>("starts");
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("starts") << true << QStringList{"pencil Opened worktree in Visual Studio Code"};
        QTest::newRow("fails") << false << QStringList{"pencil Visual Studio Code could not be started"};
    }
    void opensTheWorktreeInTheEditor()
    {
        QFETCH(bool, starts);
        QFETCH(QStringList, notes);
        const QString path = QStringLiteral("/home/u/wt/-fix \"the\" parser's");
        Toolbar t(QStringLiteral("kelvane/fix"), path);
        // The editor is set when the chat is already open and editorName() must still report it,
        // so the name cannot have been fixed while the toolbar was being set up.
        t.desktop->editor = QStringLiteral("Visual Studio Code");
        t.desktop->editorStarts = starts;
        QCOMPARE(t.toolbar.editorName(), QStringLiteral("Visual Studio Code"));
        t.toolbar.openInEditor();
        // The attempt is logged in both rows; the editor's answer changes only the note.
        QCOMPARE(t.desktop->log, QStringList{QStringLiteral("editor ") + path});
        QTRY_COMPARE(t.notes(), notes);
    }

    // No editor on the desktop, or no worktree: no entry, and nothing happens when asked.
    void withoutAnEditorThereIsNoEntry()
    {
        Toolbar t(QStringLiteral("kelvane/fix"), QStringLiteral("/w/fix"));
        // A missing editor is reported as an empty name, which the second half expects as well
        // when there is an editor but no worktree to open in it.
        QCOMPARE(t.toolbar.editorName(), QString());
        t.toolbar.openInEditor();
        Toolbar bare(QStringLiteral("kelvane/fix"), std::nullopt);
        bare.desktop->editor = QStringLiteral("Text Editor");
        QCOMPARE(bare.toolbar.editorName(), QString());
        bare.toolbar.openInEditor();
        QVERIFY(t.desktop->log.isEmpty());
        QVERIFY(bare.desktop->log.isEmpty());
        QVERIFY(t.notes().isEmpty());
        QVERIFY(bare.notes().isEmpty());
    }

    void withoutAWorktreeNothingHappens()
    {
        // The branch is present on purpose: hasWorktree() must follow the path alone.
        Toolbar t(QStringLiteral("kelvane/fix"), std::nullopt);
        QVERIFY(!t.toolbar.hasWorktree());
        t.toolbar.openInTerminal();
        t.toolbar.revealInFileManager();
        QVERIFY(t.desktop->log.isEmpty());
        QVERIFY(t.notes().isEmpty());
    }

    // The toolbar announces a change only when what it shows changed: the open chat changes at
    // every event of a stream, and each announcement re-reads the menu's entries into the view.
    void announcesOnlyWhatChanged_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("opened"); // the chat open afterwards
        QTest::addColumn<bool>("announced");
        // The title is part of the session but not of what the toolbar shows, so the store signals
        // a change and the toolbar stays silent.
        QTest::newRow("renamed") << "rename" << "c1" << false;
        // Closing the chat turns off both hasWorktree() and hasChat(), which together must give a
        // single announcement.
        QTest::newRow("no chat open") << "close" << QString() << true;
    }
    void announcesOnlyWhatChanged()
    {
        QFETCH(QString, step);
        QFETCH(QString, opened);
        QFETCH(bool, announced);
        AppStoreFixture f;
        const Project project = f.makeProject(QStringLiteral("alpha"));
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput,
                   {AppStoreFixture::userText(QStringLiteral("go"))}, [](Session &s) {
                       s.branch = QStringLiteral("kelvane/c1");
                       s.worktreePath = QStringLiteral("/w/c1");
                   });
        f.launch();
        ChatScreenModel screen(*f.store);
        ChatToolbarModel toolbar;
        toolbar.setScreen(&screen);
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(f.store->waitForOpenLoad());
        QVERIFY(toolbar.hasWorktree());

        // The spies start after the chat has loaded, so the signals of opening it are not counted.
        QSignalSpy changed(&toolbar, &ChatToolbarModel::changed);
        QSignalSpy sessionChanged(f.store.get(), &AppStore::openSessionChanged);
        if (step == QLatin1String("rename")) {
            await(f.store->renameOpenSession(QStringLiteral("Another title")));
        } else {
            // The table cannot hold a missing id in a plain string column, so an empty text stands
            // for no chat.
            f.store->setOpenSessionID(opened.isEmpty() ? std::nullopt : std::optional(SessionID(opened)));
            await(f.store->waitForOpenLoad());
        }
        // Guards the silent row: a count of zero proves something only if the store did report a
        // change that the toolbar could have passed on.
        QVERIFY(!sessionChanged.isEmpty());
        QCOMPARE(changed.size(), announced ? 1 : 0);
        QCOMPARE(toolbar.hasWorktree(), !opened.isEmpty());
        QCOMPARE(toolbar.hasChat(), !opened.isEmpty());
    }

    void exportWritesTheFileAndShowsIt()
    {
        // The colon and exclamation mark in the title must reach the document unchanged, while the
        // suggested file name is expected to end in the chat's id.
        Toolbar t(QStringLiteral("kelvane/fix"), QStringLiteral("/w/fix"), QStringLiteral("Fix: the parser!"));
        const QString folder = t.f.env.path(QStringLiteral("exports"));
        QVERIFY(QDir().mkpath(folder));
        t.toolbar.setExportFolder(folder);
        // Attached before prepareExport(), which emits the request for the dialog while it runs.
        QSignalSpy asked(&t.toolbar, &ChatToolbarModel::exportDialogRequested);
        await(t.toolbar.prepareExport());
        QCOMPARE(asked.size(), 1);
        QVERIFY(t.toolbar.exportPending());
        const QString name = t.toolbar.exportFileName();
        // Only the two ends of the name are fixed here; what stands between them is left open.
        QVERIFY2(name.startsWith(QStringLiteral("kelvane-")) && name.endsWith(QStringLiteral("-c1.md")), qPrintable(name));
        QCOMPARE(t.toolbar.exportSuggestedFile(), QUrl::fromLocalFile(folder + QLatin1Char('/') + name));

        // An existing file at the chosen place is replaced.
        const QString target = folder + QStringLiteral("/chat \u00E9t\u00E9.md");
        {
            // The inner scope closes the file, which flushes its content to disk before the export
            // replaces it.
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(10000, 'o'));
        }
        await(t.toolbar.writeExport(target));
        QVERIFY(!t.toolbar.exportPending());
        QFile written(target);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(written.readAll());
        QVERIFY(text.startsWith(QStringLiteral("# Kelvane session export\n")));
        QVERIFY(text.contains(QStringLiteral("- **Title:** Fix: the parser!\n")));
        QVERIFY(text.contains(QStringLiteral("**Assistant:** Done.")));
        // If the new text were only written over the start of the old 10000 bytes, a long run of
        // this letter would remain at the end.
        QVERIFY(!text.contains(QString(21, QLatin1Char('o'))));
        QCOMPARE(t.desktop->log, QStringList{QStringLiteral("reveal ") + target});
        QVERIFY(!t.f.store->lastError());
        // The export adds no note.
        QVERIFY(t.notes().isEmpty());
        // Only files beside it that were there before.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("chat \u00E9t\u00E9.md")});
    }

    void exportFailureShowsTheBanner()
    {
        Toolbar t(QStringLiteral("kelvane/fix"), QStringLiteral("/w/fix"));
        // A plain file is used where a folder is needed, so creating anything below it fails
        // whatever rights the user running the test has.
        const QString blocker = t.f.env.path(QStringLiteral("not-a-folder"));
        {
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        await(t.toolbar.prepareExport());
        await(t.toolbar.writeExport(blocker + QStringLiteral("/chat.md")));
        QVERIFY2(t.f.store->lastErrorText().startsWith(QStringLiteral("Export failed: ")),
                 qPrintable(t.f.store->lastErrorText()));
        // The prefix alone is not enough: some reason must follow it.
        QVERIFY(t.f.store->lastErrorText().size() > QStringLiteral("Export failed: ").size());
        // A file that was not written must not be shown in the file manager.
        QVERIFY(t.desktop->log.isEmpty());
    }

    void exportWithoutAnOpenChatOrCancelled()
    {
        Toolbar t(QStringLiteral("kelvane/fix"), QStringLiteral("/w/fix"));
        await(t.toolbar.prepareExport());
        t.toolbar.cancelExport();
        QVERIFY(!t.toolbar.exportPending());
        // A dialog of the chat left does not carry over to the next.
        await(t.toolbar.prepareExport());
        // Closing the chat must drop its pending export at once; the next line checks this without
        // waiting for a load.
        t.f.store->setOpenSessionID(std::nullopt);
        QVERIFY(!t.toolbar.exportPending());
        // Created only now, so the two requests made while the chat was open are not counted. With
        // no chat open, prepareExport() has to finish without asking.
        QSignalSpy asked(&t.toolbar, &ChatToolbarModel::exportDialogRequested);
        await(t.toolbar.prepareExport());
        QCOMPARE(asked.size(), 0);
        QVERIFY(!t.toolbar.hasChat());
    }
};

// Runs on a core application without a GUI, so the test needs no display.
QTEST_GUILESS_MAIN(TestChatToolbar)
#include "tst_chattoolbar.moc"
