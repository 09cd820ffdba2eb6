/*
 * Drives an EditorModel without a window, over real files in a temporary folder, and checks what
 * it reports after each step. EditorRig ties a settings store, a file selection and the editor to
 * that folder. Its open(), save() and answer() start a job and wait for the settled signal, which
 * also comes when a job is refused, fails or stops at a question, so the tests read status, prompt
 * and error message afterwards. Other tests go through the selection, where a change may first
 * have to pass the editor's question about unsaved edits. Most outcomes are checked twice, in the
 * model and in the bytes on disk.
 */
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Workspace/EditorModel.h"
#include "Workspace/FileSelectionStore.h"

#include "RecordingDesktop.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using kelvane::test::RecordingDesktop;

namespace {

// Whether the spied signal came: already (a job may finish before it is awaited) or within 5 s.
bool came(QSignalSpy &spy)
{
    // Count comes first because wait() looks only at signals that arrive after it is called. A job
    // that settled before this line would otherwise cost the full 5 s and then be reported as
    // missing.
    return spy.count() > 0 || spy.wait(5000);
}

// The window's selection and editor over a worktree in a temporary folder.
struct EditorRig
{
    // Members are destroyed in reverse order, so the editor goes first, while the settings and the
    // selection it was given by pointer still exist. The folder is removed last, after nothing
    // here uses its files any more.
    QTemporaryDir dir;
    SettingsStore settings;
    FileSelectionStore selection{nullptr};
    EditorModel editor{&settings};

    // The selection is attached before the worktree is set, and both before a test loads a file. A
    // test may therefore go through r.selection or call the editor directly.
    EditorRig()
    {
        editor.setSelection(&selection);
        editor.setWorktree(dir.path());
    }
    [[nodiscard]] QString path(const QString &name) const { return dir.filePath(name); }
    // Creates missing parent folders, so "sub/a.txt" works in an empty worktree, and replaces what
    // the file held. The file closes when the function returns, so the bytes are on disk before
    // the next step. A failure ends the whole run, since a test over a missing fixture would
    // mislead.
    QString write(const QString &name, const QByteArray &bytes) const
    {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the fixture");
        return path(name);
    }
    // A file that is missing or cannot be opened reads as empty, the same as an empty file. Tests
    // that must tell these apart ask QFileInfo as well.
    [[nodiscard]] QByteArray read(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Loads and waits until the model has it.
    [[nodiscard]] bool open(const QString &name)
    {
        // The spy is made before the load starts, so a settled signal sent from inside load() is
        // counted too. True means that the load came to an end, not that the file was taken: the
        // refused big.bin in loadOrder() also returns true here.
        QSignalSpy settled(&editor, &EditorModel::settled);
        editor.load(path(name));
        return came(settled);
    }
    // True also when the save failed or stopped at the conflict question. The caller must look at
    // errorMessage(), promptKind() and the file to know which it was.
    [[nodiscard]] bool save()
    {
        QSignalSpy settled(&editor, &EditorModel::settled);
        editor.save();
        return came(settled);
    }
    // For answers that start work and so end in settled, such as overwrite or reload in the
    // conflict question. Tests that cancel call editor.answer() directly and check the result by
    // other means.
    [[nodiscard]] bool answer(const QString &choice)
    {
        QSignalSpy settled(&editor, &EditorModel::settled);
        editor.answer(choice);
        return came(settled);
    }
};

} // namespace

// Each test builds its own EditorRig, so no file, selection or open question carries over from one
// test or data row to the next. A slot ending in _data fills the rows for the slot of the same
// name, which then runs once per row.
class TestEditorModel final : public QObject
{
    Q_OBJECT

private slots:
    // The state before any load: no path, edit mode, and a placeholder that tells the user what to
    // do.
    void startsEmpty()
    {
        EditorRig r;
        QCOMPARE(r.editor.statusName(), QStringLiteral("empty"));
        QCOMPARE(r.editor.path(), QString());
        QCOMPARE(r.editor.modeName(), QStringLiteral("edit"));
        QCOMPARE(r.editor.subtitle(), QStringLiteral("No file open"));
        QCOMPARE(r.editor.placeholderText(), QStringLiteral("Select a file in the Files panel to open it here."));
        QCOMPARE(r.editor.placeholderSymbol(), QStringLiteral("doc.text.magnifyingglass"));
        QVERIFY(r.editor.promptButtons().isEmpty());
    }

    // One rig takes four loads in a row, and the order matters: each step starts from the mode and
    // path the one before it left. The refused file comes right after the Markdown file so that
    // the kept mode is "preview" and can be told from the starting mode "edit".
    void loadOrder()
    {
        EditorRig r;
        // The upper-case suffix checks that Markdown is recognised whatever the case of its
        // ending.
        r.write(QStringLiteral("README.MD"), "# Title\n");
        r.write(QStringLiteral("notes.txt"), "plain\n");
        // 3'000'000 bytes / 1024 = 2929.69, which the message below shows cut down to 2929 KB.
        r.write(QStringLiteral("big.bin"), QByteArray(3'000'000, 'a'));
        QDir().mkpath(r.path(QStringLiteral("folder")));

        // Markdown opens in the preview; the switch offers the source.
        QVERIFY(r.open(QStringLiteral("README.MD")));
        QCOMPARE(r.editor.statusName(), QStringLiteral("editing"));
        QCOMPARE(r.editor.modeName(), QStringLiteral("preview"));
        QVERIFY(r.editor.showsPreview());
        // The button shows the mode it leads to, not the current one: in the preview it is a
        // pencil that offers the source.
        QCOMPARE(r.editor.modeSymbol(), QStringLiteral("pencil"));
        QCOMPARE(r.editor.modeHelp(), QStringLiteral("Edit source"));
        QCOMPARE(r.editor.previewText(), QStringLiteral("# Title\n"));
        QCOMPARE(r.editor.subtitle(), QStringLiteral("README.MD"));

        // A refused file keeps the mode; its path is held, so selecting it again does nothing.
        QVERIFY(r.open(QStringLiteral("big.bin")));
        QCOMPARE(r.editor.statusName(), QStringLiteral("readOnly"));
        QCOMPARE(r.editor.reason(), QStringLiteral("File is too large to edit (2929 KB)."));
        QCOMPARE(r.editor.placeholderSymbol(), QStringLiteral("doc.questionmark"));
        QCOMPARE(r.editor.path(), r.path(QStringLiteral("big.bin")));
        QCOMPARE(r.editor.modeName(), QStringLiteral("preview"));
        QVERIFY(r.editor.text().isEmpty());
        // Made after the first load of big.bin has settled, so it counts only what the second load
        // of the same path causes. That load must start no job and send no status change.
        QSignalSpy statusChanges(&r.editor, &EditorModel::statusChanged);
        r.editor.load(r.path(QStringLiteral("big.bin")));
        QVERIFY(!r.editor.busy());
        QCOMPARE(statusChanges.count(), 0);

        // Plain text opens in the editor.
        QVERIFY(r.open(QStringLiteral("notes.txt")));
        QCOMPARE(r.editor.modeName(), QStringLiteral("edit"));
        QVERIFY(!r.editor.isMarkdown());
        QCOMPARE(r.editor.languageName(), QStringLiteral("plain"));

        // A folder is no selection.
        QVERIFY(r.open(QStringLiteral("folder")));
        // Loading a folder settles like a file but ends in the empty state with no path, so
        // notes.txt does not stay open behind it.
        QCOMPARE(r.editor.statusName(), QStringLiteral("empty"));
        QCOMPARE(r.editor.path(), QString());
    }

    // Dirty means that the text differs from the last text loaded or saved, not that something was
    // typed. Going from "let a = 1" to "let a = 12" and back is clean again. A save moves that
    // base: afterwards "let b = 2" is the clean text.
    void dirtyRevertAndSave()
    {
        EditorRig r;
        r.write(QStringLiteral("a.swift"), "let a = 1\n");
        QVERIFY(r.open(QStringLiteral("a.swift")));
        QVERIFY(!r.editor.isDirty());
        r.editor.setText(QStringLiteral("let a = 12\n"));
        QVERIFY(r.editor.isDirty());
        r.editor.setText(QStringLiteral("let a = 1\n"));
        QVERIFY(!r.editor.isDirty());
        r.editor.setText(QStringLiteral("let b = 2\n"));
        // Revert puts the loaded text back from memory, so the result can be compared at once,
        // with no wait for a job.
        r.editor.revert();
        QVERIFY(!r.editor.isDirty());
        QCOMPARE(r.editor.text(), QStringLiteral("let a = 1\n"));

        r.editor.setText(QStringLiteral("let b = 2\n"));
        QVERIFY(r.save());
        QVERIFY(!r.editor.isDirty());
        QCOMPARE(r.read(QStringLiteral("a.swift")), QByteArray("let b = 2\n"));
        QCOMPARE(r.editor.errorMessage(), QString());
    }

    // A failed save keeps the edits and says why; the next good save clears the strip.
    void saveFailureKeepsEdits()
    {
        EditorRig r;
        r.write(QStringLiteral("sub/a.txt"), "a\n");
        QVERIFY(r.open(QStringLiteral("sub/a.txt")));
        r.editor.setText(QStringLiteral("b\n"));
        // With its folder gone the file has nowhere to be written, so the save must fail. The
        // edits then exist only in the buffer, which is why it has to stay dirty and unchanged.
        QVERIFY(QDir(r.path(QStringLiteral("sub"))).removeRecursively());
        QVERIFY(r.save());
        QVERIFY(r.editor.errorMessage().startsWith(QStringLiteral("Save failed: ")));
        QVERIFY(r.editor.isDirty());
        QCOMPARE(r.editor.text(), QStringLiteral("b\n"));
        // Only the folder comes back, not the file. The next save must create a.txt anew, and does
        // so without stopping at a question.
        QVERIFY(QDir().mkpath(r.path(QStringLiteral("sub"))));
        QVERIFY(r.save());
        QCOMPARE(r.editor.errorMessage(), QString());
        QCOMPARE(r.read(QStringLiteral("sub/a.txt")), QByteArray("b\n"));
    }

    // The agent wrote the file after it was opened: a save asks before writing over it.
    // Save in the kept-aside question writes the file left behind, then the editor shows the open
    // chat's own selection again, also after the conflict question; Cancel there keeps it aside.
    void aKeptAsideSaveReturnsToTheOpenSelection_data()
    {
        // Whether the agent writes the file while its edits are kept aside. In the rows where it
        // does, Save leads on to the conflict question.
        QTest::addColumn<bool>("changedOnDisk");
        QTest::addColumn<QString>("conflictChoice"); // empty: no conflict asked
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<bool>("keptAside");
        QTest::newRow("saved") << false << "" << QByteArray("edited\n") << false;
        QTest::newRow("overwritten") << true << "overwrite" << QByteArray("edited\n") << false;
        QTest::newRow("reloaded") << true << "reload" << QByteArray("theirs\n") << false;
        // Cancel writes nothing, so the agent's text stays on disk and the user's text stays kept
        // aside. It is the one row where the first question comes back and closing is still
        // refused.
        QTest::newRow("cancelled") << true << "cancel" << QByteArray("theirs\n") << true;
    }
    void aKeptAsideSaveReturnsToTheOpenSelection()
    {
        QFETCH(bool, changedOnDisk);
        QFETCH(QString, conflictChoice);
        QFETCH(QByteArray, onDisk);
        QFETCH(bool, keptAside);
        EditorRig r;
        r.write(QStringLiteral("a.txt"), "a\n");
        // This test opens the file through the selection, not with open(), because it is about
        // what the editor shows once the selection has moved elsewhere.
        QSignalSpy settled(&r.editor, &EditorModel::settled);
        r.selection.choose(r.path(QStringLiteral("a.txt")));
        QVERIFY(came(settled));
        r.editor.setText(QStringLiteral("edited\n"));
        // Another chat: its selection is empty.
        r.selection.setSelected({});
        QCOMPARE(r.editor.promptKind(), QStringLiteral("parked"));
        if (changedOnDisk)
            r.write(QStringLiteral("a.txt"), "theirs\n");
        // Settles in both cases: after the write when the file is unchanged, or at the conflict
        // question when "theirs" is found on disk.
        QVERIFY(r.answer(QStringLiteral("save")));
        if (!conflictChoice.isEmpty()) {
            QCOMPARE(r.editor.promptKind(), QStringLiteral("conflict"));
            // A new spy, because the first one already holds the signals of the load and would
            // report success at once. Only overwrite is awaited here, since the file is compared
            // right below; reload and cancel leave the file as it is.
            QSignalSpy written(&r.editor, &EditorModel::settled);
            r.editor.answer(conflictChoice);
            if (conflictChoice == QLatin1String("overwrite"))
                QVERIFY(came(written));
        }
        QCOMPARE(r.read(QStringLiteral("a.txt")), onDisk);
        QTRY_COMPARE(r.editor.statusName(), QStringLiteral("empty"));
        QCOMPARE(r.editor.path(), QString());
        QCOMPARE(r.editor.subtitle(), QStringLiteral("No file open"));
        QCOMPARE(r.selection.selected(), QString());
        // Read before mayClose(), which can raise the quit question itself and so replace the
        // prompt that is to be checked.
        QCOMPARE(r.editor.promptKind(), keptAside ? QStringLiteral("parked") : QString());
        QCOMPARE(r.editor.mayClose(), !keptAside);
    }

    // A question asked over another answers the first one with Cancel: its caller hears once.
    void aReplacedQuestionIsAnsweredOnce()
    {
        EditorRig r;
        r.write(QStringLiteral("a.txt"), "a\n");
        QVERIFY(r.open(QStringLiteral("a.txt")));
        r.editor.setText(QStringLiteral("edited\n"));
        // Collects every call of the callback, so a second call would show as a second entry and
        // not just overwrite the first. b.txt need not exist, because confirmLeave() only asks and
        // loads nothing.
        QList<bool> decided;
        r.editor.confirmLeave(r.path(QStringLiteral("b.txt")), [&decided](bool leave) { decided << leave; });
        QCOMPARE(r.editor.promptKind(), QStringLiteral("leave"));
        QVERIFY(decided.isEmpty());
        // With the leave question still open, mayClose() asks its own. The first caller is told
        // false at that moment, and cancelling the quit question afterwards must not call it
        // again.
        QVERIFY(!r.editor.mayClose());
        QCOMPARE(r.editor.promptKind(), QStringLiteral("quit"));
        QCOMPARE(decided, QList<bool>{false});
        r.editor.answer(QStringLiteral("cancel"));
        QCOMPARE(decided, QList<bool>{false});
        QCOMPARE(r.editor.text(), QStringLiteral("edited\n"));
    }

    // After either answer the buffer and the file hold the same text and the model is clean. The
    // rows differ in whose text survives: overwrite keeps the user's, reload the agent's.
    void conflictAsksBeforeOverwriting_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<QString>("buffer");
        QTest::newRow("overwrite") << "overwrite" << QByteArray("mine\n") << "mine\n";
        QTest::newRow("reload") << "reload" << QByteArray("theirs, longer\n") << "theirs, longer\n";
    }
    void conflictAsksBeforeOverwriting()
    {
        QFETCH(QString, choice);
        QFETCH(QByteArray, onDisk);
        QFETCH(QString, buffer);
        EditorRig r;
        r.write(QStringLiteral("a.txt"), "base\n");
        QVERIFY(r.open(QStringLiteral("a.txt")));
        r.editor.setText(QStringLiteral("mine\n"));
        // Written behind the editor's back between load and save. It differs from "base" in length
        // as well as in content.
        r.write(QStringLiteral("a.txt"), "theirs, longer\n");
        QVERIFY(r.save());
        QCOMPARE(r.editor.promptKind(), QStringLiteral("conflict"));
        // The question must come before the write, so the agent's text has to be intact while the
        // user is still being asked.
        QCOMPARE(r.read(QStringLiteral("a.txt")), QByteArray("theirs, longer\n"));
        QVERIFY(r.answer(choice));
        QCOMPARE(r.editor.promptKind(), QString());
        QCOMPARE(r.read(QStringLiteral("a.txt")), onDisk);
        QCOMPARE(r.editor.text(), buffer);
        QVERIFY(!r.editor.isDirty());
    }

    // What the agent may put in the open file's place, or on its way, before a save: a link is
    // a change that names its target, never a vanished file; nothing outside the worktree is
    // written, whatever the answer.
    void linksPutInTheFilesPlace_data()
    {
        QTest::addColumn<QString>("replaced"); // "file" or "folder": what becomes a link
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<QString>("choice"); // empty: no question, the save fails
        QTest::addColumn<QByteArray>("inWorktree");
        QTest::newRow("dangling link, overwrite") << "file" << false << "overwrite" << QByteArray("mine\n");
        QTest::newRow("link to a file, overwrite") << "file" << true << "overwrite" << QByteArray("mine\n");
        QTest::newRow("link to a file, reload") << "file" << true << "reload" << QByteArray("host\n");
        // Here the save fails without a question, so the choice and the expected content are empty
        // and the second is not compared. The test checks the error, the kept edits and the file
        // outside.
        QTest::newRow("folder on the way") << "folder" << true << "" << QByteArray();
    }
    void linksPutInTheFilesPlace()
    {
        QFETCH(QString, replaced);
        QFETCH(bool, targetExists);
        QFETCH(QString, choice);
        QFETCH(QByteArray, inWorktree);
        EditorRig r;
        // A second temporary folder plays the part of the host outside the worktree. The file in
        // it has the same name, setup.sh, so that a linked folder leads to it by the same relative
        // path.
        QTemporaryDir host;
        const QString outside = host.filePath(QStringLiteral("setup.sh"));
        // The block closes the file and so flushes it before the editor can reach it through a
        // link.
        if (targetExists) {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("host\n");
        }
        r.write(QStringLiteral("tools/setup.sh"), "base\n");
        QVERIFY(r.open(QStringLiteral("tools/setup.sh")));
        r.editor.setText(QStringLiteral("mine\n"));
        if (replaced == QLatin1String("file")) {
            QVERIFY(QFile::remove(r.path(QStringLiteral("tools/setup.sh"))));
            // The first argument is what the link points to, the second the link itself. When the
            // target does not exist the link dangles, and plain exists checks on the worktree path
            // would call the file missing.
            QVERIFY(QFile::link(outside, r.path(QStringLiteral("tools/setup.sh"))));
        } else {
            QVERIFY(QDir(r.path(QStringLiteral("tools"))).removeRecursively());
            // Now tools/setup.sh still resolves, but to the file in the host folder. The last part
            // of the path is an ordinary file there, so looking at the file alone would not reveal
            // the link.
            QVERIFY(QFile::link(host.path(), r.path(QStringLiteral("tools"))));
        }
        QVERIFY(r.save());
        if (choice.isEmpty()) {
            QCOMPARE(r.editor.promptKind(), QString());
            QVERIFY(r.editor.errorMessage().startsWith(QStringLiteral("Save failed: ")));
            QVERIFY(r.editor.isDirty());
        } else {
            QCOMPARE(r.editor.promptKind(), QStringLiteral("conflict"));
            // Only the beginning is compared. It has to name the link's target, so the user can
            // see where the path now leads before choosing.
            QVERIFY2(r.editor.promptMessage().startsWith(QStringLiteral("“setup.sh” is now a link to %1.").arg(outside)),
                     qPrintable(r.editor.promptMessage()));
            QVERIFY(r.answer(choice));
            QCOMPARE(r.editor.promptKind(), QString());
            QVERIFY(!r.editor.isDirty());
            // Overwrite puts a regular file where the link was; reload leaves the link and takes
            // its target's text into the buffer. That is why the reload row reads "host" through
            // the worktree path.
            QCOMPARE(QFileInfo(r.path(QStringLiteral("tools/setup.sh"))).isSymLink(), choice == QLatin1String("reload"));
            QCOMPARE(r.read(QStringLiteral("tools/setup.sh")), inWorktree);
        }
        // Checked for every row: a dangling target must not have been created, and an existing one
        // must hold its old bytes.
        QCOMPARE(QFileInfo::exists(outside), targetExists);
        if (targetExists) {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("host\n"));
        }
    }

    // A save keeps the file's permissions (a script stays executable) but no set-id bit; a file
    // reached through a link inside the worktree is saved in place, the link kept.
    void savesKeepModeAndInsideLinks()
    {
        EditorRig r;
        r.write(QStringLiteral("run.sh"), "echo\n");
        QVERIFY(QFile::setPermissions(r.path(QStringLiteral("run.sh")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                          | QFile::ExeGroup));
        QVERIFY(r.open(QStringLiteral("run.sh")));
        r.editor.setText(QStringLiteral("echo 2\n"));
        QVERIFY(r.save());
        QCOMPARE(r.read(QStringLiteral("run.sh")), QByteArray("echo 2\n"));
        // The mask leaves out Qt's separate bits for the current user (0x0700), which repeat what
        // that user may do. What remains is 0x7000 for the owner and 0x0050 for the group, the
        // usual mode 750.
        QCOMPARE(QFileInfo(r.path(QStringLiteral("run.sh"))).permissions() & 0x7077,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);

        r.write(QStringLiteral("real/notes.txt"), "one\n");
        // The link is a folder on the way to the file, as in linksPutInTheFilesPlace(), but its
        // target lies inside the worktree. That is the difference between a save that is refused
        // and one that goes through without a question.
        QVERIFY(QFile::link(r.path(QStringLiteral("real")), r.path(QStringLiteral("alias"))));
        QVERIFY(r.open(QStringLiteral("alias/notes.txt")));
        QCOMPARE(r.editor.status(), EditorModel::Status::editing);
        r.editor.setText(QStringLiteral("two\n"));
        QVERIFY(r.save());
        QCOMPARE(r.editor.promptKind(), QString());
        QVERIFY(QFileInfo(r.path(QStringLiteral("alias"))).isSymLink());
        QCOMPARE(r.read(QStringLiteral("real/notes.txt")), QByteArray("two\n"));
    }

    // A clean buffer follows the file on disk; edits stay.
    void cleanBufferReloads()
    {
        EditorRig r;
        r.write(QStringLiteral("a.txt"), "one\n");
        QVERIFY(r.open(QStringLiteral("a.txt")));
        r.write(QStringLiteral("a.txt"), "two\n");
        // Nothing calls load() here: the model has to notice the write by itself. The macro keeps
        // the event loop running while it polls, so the notice and the reread can happen.
        QTRY_COMPARE_WITH_TIMEOUT(r.editor.text(), QStringLiteral("two\n"), 5000);
        r.editor.setText(QStringLiteral("mine\n"));
        QVERIFY(!r.editor.changedOnDisk());
        r.write(QStringLiteral("a.txt"), "three\n");
        // With edits in the buffer the same kind of write only raises the flag. The user's text
        // stays, and the decision is left to the next save.
        QTRY_VERIFY_WITH_TIMEOUT(r.editor.changedOnDisk(), 5000);
        QCOMPARE(r.editor.text(), QStringLiteral("mine\n"));
        // Our own save is no change on disk: the buffer is not read again.
        QVERIFY(r.save());
        // The save meets "three" on disk and asks. Overwriting makes the user's text the known
        // state of the file, which also clears the flag.
        QCOMPARE(r.editor.promptKind(), QStringLiteral("conflict"));
        QVERIFY(r.answer(QStringLiteral("overwrite")));
        QVERIFY(!r.editor.changedOnDisk());
        const int revision = r.editor.revision();
        r.editor.setText(QStringLiteral("again\n"));
        QVERIFY(r.save());
        r.write(QStringLiteral("b.txt"), "b\n");
        QVERIFY(r.open(QStringLiteral("b.txt")));
        // From a count of n, the edit, the save and the opening of b.txt together must end at
        // exactly n + 2. A further step, as from reading a.txt again after its own save, would
        // break the comparison.
        QCOMPARE(r.editor.revision(), revision + 2);
    }

    // Another file asks Save, Discard or Cancel; Cancel keeps the selection.
    void leavingAnEditedFileAsks_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("moves");
        QTest::addColumn<QByteArray>("saved");
        QTest::newRow("cancel") << "cancel" << false << QByteArray("a\n");
        QTest::newRow("discard") << "discard" << true << QByteArray("a\n");
        QTest::newRow("save") << "save" << true << QByteArray("edited\n");
    }
    // The three answers have one thing in common, the callback given to choose(), so the test
    // waits for that and not for settled.
    void leavingAnEditedFileAsks()
    {
        QFETCH(QString, choice);
        QFETCH(bool, moves);
        QFETCH(QByteArray, saved);
        EditorRig r;
        r.write(QStringLiteral("a.txt"), "a\n");
        r.write(QStringLiteral("b.txt"), "b\n");
        QSignalSpy settled(&r.editor, &EditorModel::settled);
        r.selection.choose(r.path(QStringLiteral("a.txt")));
        QVERIFY(came(settled));
        r.editor.setText(QStringLiteral("edited\n"));

        // Empty until the callback runs, so "not answered yet" and "answered with no" stay apart.
        // The check right after the prompt is for the empty state; a plain bool would hide a
        // callback that came too early.
        std::optional<bool> moved;
        r.selection.choose(r.path(QStringLiteral("b.txt")), [&](bool m) { moved = m; });
        QCOMPARE(r.editor.promptKind(), QStringLiteral("leave"));
        QCOMPARE(r.editor.promptTitle(), QStringLiteral("Save changes to “a.txt”?"));
        QVERIFY(!moved);
        r.editor.answer(choice);
        QTRY_VERIFY_WITH_TIMEOUT(moved.has_value(), 5000);
        QCOMPARE(*moved, moves);
        QCOMPARE(r.selection.selected(), r.path(moves ? QStringLiteral("b.txt") : QStringLiteral("a.txt")));
        // The selection has its final value when the callback has run, but the file is loaded by a
        // job, so path and text may follow a little later.
        QTRY_COMPARE_WITH_TIMEOUT(r.editor.path(), r.selection.selected(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(r.editor.text(), moves ? QStringLiteral("b\n") : QStringLiteral("edited\n"), 5000);
        // After Discard the old file must still hold "a", after Save "edited". In the second case
        // the edits are written before the editor moves on to b.txt.
        QCOMPARE(r.read(QStringLiteral("a.txt")), saved);
    }

    // A link in the preview of docs/guide.md: web pages go to the browser, files of the worktree
    // are selected, anything else (outside the worktree, through a link out, not a file, another
    // scheme) opens nothing at all.
    void previewLinks_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("selected"); // relative to the worktree; empty: stays on the guide
        QTest::addColumn<QString>("browser");
        QTest::newRow("neighbour") << "other.md" << "docs/other.md" << "";
        QTest::newRow("parent folder") << "../README.md" << "README.md" << "";
        QTest::newRow("from the top") << "/src/main.swift" << "src/main.swift" << "";
        // Query and fragment are cut off before the file is looked up, so the path that gets
        // selected is plain docs/other.md.
        QTest::newRow("fragment and query") << "other.md?plain=1#usage" << "docs/other.md" << "";
        QTest::newRow("encoded space") << "../src/a%20b.swift" << "src/a b.swift" << "";
        QTest::newRow("file URL inside") << "file://{root}/README.md" << "README.md" << "";
        // The link's own path is selected, not that of README.md, which it points to. Its target
        // only decides whether it may be opened at all.
        QTest::newRow("link to a file inside") << "inside.md" << "docs/inside.md" << "";
        // From docs/ the first step up reaches the top of the worktree and the second one leaves
        // it; the rest lead on towards the root.
        QTest::newRow("climbing out") << "../../../../../../../../etc/passwd" << "" << "";
        QTest::newRow("file URL outside") << "file:///etc/passwd" << "" << "";
        QTest::newRow("link to a file outside") << "outside.md" << "" << "";
        QTest::newRow("folder") << "sub" << "" << "";
        QTest::newRow("missing") << "nothing.md" << "" << "";
        QTest::newRow("a place in the page") << "#usage" << "" << "";
        QTest::newRow("https") << "https://example.com/a?b=1" << "" << "https://example.com/a?b=1";
        QTest::newRow("mailto") << "mailto:a@example.com" << "" << "";
        QTest::newRow("javascript") << "javascript:alert(1)" << "" << "";
        QTest::newRow("custom scheme") << "vscode://file/etc/passwd" << "" << "";
        // Two slashes name a host, so this is not a path from the top of the worktree like
        // /src/main.swift. Without http or https in front it does not go to the browser either.
        QTest::newRow("another host") << "//example.com/x.md" << "" << "";
    }
    void previewLinks()
    {
        QFETCH(QString, href);
        QFETCH(QString, selected);
        QFETCH(QString, browser);
        EditorRig r;
        QTemporaryDir elsewhere;
        // Records requests instead of passing them to the system, so no real browser opens. The
        // test keeps its own pointer to read the lists afterwards.
        const auto desktop = std::make_shared<RecordingDesktop>();
        r.editor.setDesktop(desktop);
        r.write(QStringLiteral("docs/guide.md"), "# Guide\n");
        r.write(QStringLiteral("docs/other.md"), "other\n");
        r.write(QStringLiteral("README.md"), "readme\n");
        r.write(QStringLiteral("src/main.swift"), "let x = 1\n");
        r.write(QStringLiteral("src/a b.swift"), "let y = 2\n");
        QVERIFY(QDir().mkpath(r.path(QStringLiteral("docs/sub"))));
        QFile secret(elsewhere.filePath(QStringLiteral("secret.md")));
        QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("secret\n") == 7);
        secret.close();
        QVERIFY(QFile::link(secret.fileName(), r.path(QStringLiteral("docs/outside.md"))));
        QVERIFY(QFile::link(r.path(QStringLiteral("README.md")), r.path(QStringLiteral("docs/inside.md"))));
        QSignalSpy settled(&r.editor, &EditorModel::settled);
        // Relative links start from the folder of the open document, here docs/, so the guide has
        // to be selected and loaded first.
        r.selection.choose(r.path(QStringLiteral("docs/guide.md")));
        QVERIFY(came(settled));
        QCOMPARE(r.editor.modeName(), QStringLiteral("preview"));

        QSignalSpy handled(&r.editor, &EditorModel::linkHandled);
        r.editor.openLink(QString(href).replace(QStringLiteral("{root}"), r.dir.path()));
        QVERIFY(came(handled));
        // One answer per click, also for links that open nothing. Its argument says whether
        // something was opened: false for nothing.md, true for the https row, where the selection
        // stays on the guide.
        QCOMPARE(handled.count(), 1);
        QCOMPARE(handled.at(0).at(0).toBool(), !selected.isEmpty() || !browser.isEmpty());
        QCOMPARE(r.selection.selected(), r.path(selected.isEmpty() ? QStringLiteral("docs/guide.md") : selected));
        QCOMPARE(desktop->opened, browser.isEmpty() ? QStringList() : QStringList{browser});
        QVERIFY(desktop->files.isEmpty() && desktop->revealed.isEmpty());
        // Only a link to a file starts a load. In the other rows there is nothing to wait for, and
        // the selection has been compared above.
        if (!selected.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(r.editor.path(), r.path(selected), 5000);
    }

    // A file link under unsaved edits asks first; Cancel stays on the document with its edits.
    void previewLinkAsksAboutEdits()
    {
        EditorRig r;
        r.write(QStringLiteral("guide.md"), "# Guide\n");
        r.write(QStringLiteral("other.md"), "other\n");
        QSignalSpy settled(&r.editor, &EditorModel::settled);
        r.selection.choose(r.path(QStringLiteral("guide.md")));
        QVERIFY(came(settled));
        r.editor.setText(QStringLiteral("# Edited\n"));
        QSignalSpy handled(&r.editor, &EditorModel::linkHandled);
        r.editor.openLink(QStringLiteral("other.md"));
        // Polled, because the question may come some time after the click. Until it is answered
        // the link counts as undecided, hence no linkHandled yet.
        QTRY_COMPARE_WITH_TIMEOUT(r.editor.promptKind(), QStringLiteral("leave"), 5000);
        QCOMPARE(handled.count(), 0);
        r.editor.answer(QStringLiteral("cancel"));
        QVERIFY(came(handled));
        QCOMPARE(handled.at(0).at(0).toBool(), false);
        QCOMPARE(r.selection.selected(), r.path(QStringLiteral("guide.md")));
        QCOMPARE(r.editor.text(), QStringLiteral("# Edited\n"));
    }

    // Another chat clears the selection: the edits are kept aside and asked about.
    void chatSwitchKeepsTheBuffer()
    {
        EditorRig r;
        r.write(QStringLiteral("a.txt"), "a\n");
        QSignalSpy settled(&r.editor, &EditorModel::settled);
        r.selection.choose(r.path(QStringLiteral("a.txt")));
        QVERIFY(came(settled));
        r.editor.setText(QStringLiteral("edited\n"));
        r.selection.setSelected({});
        QCOMPARE(r.editor.statusName(), QStringLiteral("empty"));
        QCOMPARE(r.editor.promptKind(), QStringLiteral("parked"));
        QCOMPARE(r.editor.promptTitle(), QStringLiteral("Save changes to “a.txt”?"));
        // Keep goes back to the file: the edited text returns at once and unsaved, and the
        // selection follows to a.txt, so editor and file tree agree again.
        r.editor.answer(QStringLiteral("keep"));
        QCOMPARE(r.editor.statusName(), QStringLiteral("editing"));
        QCOMPARE(r.editor.text(), QStringLiteral("edited\n"));
        QVERIFY(r.editor.isDirty());
        QCOMPARE(r.selection.selected(), r.path(QStringLiteral("a.txt")));

        // Parked again, then discarded: nothing is asked any more.
        r.selection.setSelected({});
        r.editor.answer(QStringLiteral("discard"));
        // A buffer kept aside also stands in the way of closing. Once discarded it no longer does,
        // and the file was not touched.
        QVERIFY(r.editor.mayClose());
        QCOMPARE(r.read(QStringLiteral("a.txt")), QByteArray("a\n"));
    }

    void quittingAsks()
    {
        EditorRig r;
        r.write(QStringLiteral("a.txt"), "a\n");
        QVERIFY(r.open(QStringLiteral("a.txt")));
        QVERIFY(r.editor.mayClose());
        r.editor.setText(QStringLiteral("edited\n"));
        QSignalSpy approved(&r.editor, &EditorModel::quitApproved);
        // Closing takes two steps: mayClose() refuses and asks, and quitApproved follows later if
        // the answer allows it. After Cancel the next attempt has to ask again.
        QVERIFY(!r.editor.mayClose());
        QCOMPARE(r.editor.promptKind(), QStringLiteral("quit"));
        r.editor.answer(QStringLiteral("cancel"));
        QCOMPARE(approved.count(), 0);
        QVERIFY(!r.editor.mayClose());
        r.editor.answer(QStringLiteral("save"));
        // Approval comes after the save has ended, so by then the file already holds the edits.
        QTRY_COMPARE_WITH_TIMEOUT(approved.count(), 1, 5000);
        QCOMPARE(r.read(QStringLiteral("a.txt")), QByteArray("edited\n"));
    }

    void readOnlyTextIsShownButNotSaved()
    {
        EditorRig r;
        // A single line of 10'001 characters in a small file. It is read-only like big.bin, but
        // its text is still shown, while big.bin shows none.
        r.write(QStringLiteral("long.txt"), QByteArray(10'001, 'x'));
        QVERIFY(r.open(QStringLiteral("long.txt")));
        QCOMPARE(r.editor.statusName(), QStringLiteral("readOnly"));
        QVERIFY(r.editor.showsText());
        QVERIFY(!r.editor.editable());
        QCOMPARE(r.editor.text().size(), 10'001);
        // Neither call may have an effect: no job is running afterwards, and the file keeps its
        // 10'001 bytes where a save would have left 7.
        r.editor.setText(QStringLiteral("changed"));
        r.editor.save();
        QVERIFY(!r.editor.busy());
        QCOMPARE(r.read(QStringLiteral("long.txt")).size(), 10'001);
    }

    void colourVisionFollowsTheSetting()
    {
        EditorRig r;
        QCOMPARE(r.editor.colorVision(), QStringLiteral("standard"));
        QSignalSpy changed(&r.editor, &EditorModel::colorVisionChanged);
        (void)r.settings.setString(SettingsKeys::kColorVision, QStringLiteral("protanopia"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(r.editor.colorVision(), QStringLiteral("protanopia"));
        (void)r.settings.setString(SettingsKeys::kColorVision, QStringLiteral("nonsense"));
        QCOMPARE(r.editor.colorVision(), QStringLiteral("standard"));
    }
};

// Makes the application object, whose event loop the waits above need, and runs the slots. The
// include below brings in the code generated for the Q_OBJECT class, which has to sit here because
// the class is declared in a .cpp file.
QTEST_MAIN(TestEditorModel)
#include "tst_editormodel.moc"
