/*
 * Tests the folder listing and the explorer tree built on it, against real files in temporary
 * folders. The listing tests call the static functions directly, with no model. The tests of a
 * tree over a real folder put files on disk, let the fixture build the model and wait for its
 * first listing, then act on rows by name and compare the visible rows. Folders are read while the
 * event loop runs, so a test that opens one waits until the tree is no longer busy before it looks
 * at the rows. Selection lives in a store outside the tree, which both the tree and the tests
 * change.
 */
#include "Workspace/FileListing.h"
#include "Workspace/FileSelectionStore.h"
#include "Workspace/FileTreeModel.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// Members are destroyed in reverse order, so the tree goes before the selection store it points to
// and before its folder is removed. The reveal callback captures this, so a rig must stay where it
// was built once make() has run.
struct TreeRig
{
    QTemporaryDir dir;
    FileSelectionStore selection{nullptr};
    int reveals = 0;
    std::unique_ptr<FileTreeModel> tree;

    void touch(const QString &name) const
    {
        // Parent folders come first because opening a file for writing does not create them:
        // "src/a/b/deep.txt" makes src, src/a and src/a/b.
        QDir().mkpath(QFileInfo(dir.filePath(name)).absolutePath());
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write the fixture");
    }
    void folder(const QString &name) const { QDir().mkpath(dir.filePath(name)); }
    // The explorer over the folder, with its first listing in.
    bool make()
    {
        tree = std::make_unique<FileTreeModel>(dir.path(), &selection, [this] { ++reveals; });
        // The tester checks the model's signals and indexes on changes and reports faults as test
        // failures. The tree is its parent, so it is deleted along with it. It is attached before
        // the wait, so it also watches rows that arrive during it.
        new QAbstractItemModelTester(tree.get(), QAbstractItemModelTester::FailureReportingMode::QtTest, tree.get());
        // Returns false if the tree is still busy after five seconds, which is why callers wrap it
        // in QVERIFY.
        return QTest::qWaitFor([this] { return !tree->busy(); }, 5000);
    }
    [[nodiscard]] QStringList names() const
    {
        QStringList out;
        // Two spaces per depth level let one string list check order and nesting together: a row
        // at depth 2 named "a" becomes "    a".
        for (const FileTreeModel::Row &row : tree->rows())
            out << QString(row.depth * 2, QLatin1Char(' ')) + row.name;
        return out;
    }
    // Finds the first row with that name, or -1 when none is showing. Names in a fixture therefore
    // have to be unique across folders.
    [[nodiscard]] int row(const QString &name) const
    {
        for (qsizetype i = 0; i < tree->rows().size(); ++i)
            if (tree->rows()[i].name == name)
                return int(i);
        return -1;
    }
    bool activate(const QString &name)
    {
        tree->activate(row(name));
        return QTest::qWaitFor([this] { return !tree->busy(); }, 5000);
    }
};

} // namespace

class TestFileTreeModel final : public QObject
{
    Q_OBJECT

private slots:
    void listingOrder()
    {
        QTemporaryDir dir;
        // Each temporary QFile closes at the end of its statement, leaving an empty file behind.
        for (const char *name : {"c.txt", "Beta.md", "a.txt", ".gitignore", ".github"})
            QFile(dir.filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly);
        for (const char *name : {"src", ".git", "Docs", ".git2"})
            QDir().mkpath(dir.filePath(QString::fromLatin1(name)));
        QStringList names;
        for (const FileListing::Entry &entry : FileListing::list(dir.path()))
            names << entry.name + (entry.isDirectory ? QStringLiteral("/") : QString());
        // Folders come before files, and case is ignored: Beta.md falls between a.txt and c.txt.
        // Only the exact name .git is dropped, so .git2, .github and .gitignore stay.
        QCOMPARE(names, (QStringList{".git2/", "Docs/", "src/", ".github", ".gitignore", "a.txt", "Beta.md", "c.txt"}));
        QVERIFY(FileListing::list(dir.filePath(QStringLiteral("missing"))).isEmpty());
    }

    // A link to a folder of the worktree opens like one; a link out of it does not.
    void linksOutOfTheWorktreeDoNotOpen()
    {
        QTemporaryDir dir;
        QTemporaryDir outside;
        const QString root = dir.filePath(QStringLiteral("worktree"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/src")));
        QVERIFY(QFile::link(root + QStringLiteral("/src"), root + QStringLiteral("/alias")));
        QVERIFY(QFile::link(outside.path(), root + QStringLiteral("/escape")));
        // The filesystem root contains the worktree but is not inside it, so this link must not
        // open either.
        QVERIFY(QFile::link(QStringLiteral("/"), root + QStringLiteral("/slash")));
        QStringList names;
        // The second argument is the boundary for links. Those leading out of it are still listed,
        // but as plain entries sorted among the files.
        for (const FileListing::Entry &entry : FileListing::list(root, root))
            names << entry.name + (entry.isDirectory ? QStringLiteral("/") : QString());
        QCOMPARE(names, (QStringList{"alias/", "src/", "escape", "slash"}));
    }

    // Qt Test pairs this table with icons() by its name and runs that once per row.
    void icons_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("swift") << "App.swift" << "swift";
        QTest::newRow("markdown") << "README.md" << "doc.text";
        QTest::newRow("yaml") << "ci.yml" << "curlybraces";
        QTest::newRow("upper-case PNG") << "shot.PNG" << "photo";
        QTest::newRow("shell") << "run.sh" << "terminal";
        QTest::newRow("no extension") << "Makefile" << "doc";
        QTest::newRow("other") << "main.cpp" << "doc";
    }
    void icons()
    {
        QFETCH(QString, name);
        QFETCH(QString, symbol);
        QCOMPARE(FileListing::icon(name), symbol);
    }

    void opensLevelByLevel()
    {
        TreeRig r;
        r.touch(QStringLiteral("src/a/b/deep.txt"));
        r.touch(QStringLiteral("src/main.cpp"));
        r.touch(QStringLiteral("README.md"));
        QVERIFY(r.make());
        const QString root = QFileInfo(r.dir.path()).fileName();
        QCOMPARE(r.names(), (QStringList{root, "  src", "  README.md"}));
        QVERIFY(r.tree->rows().first().expanded);
        QVERIFY(r.activate(QStringLiteral("src")));
        QVERIFY(r.activate(QStringLiteral("a")));
        QVERIFY(r.activate(QStringLiteral("b")));
        QCOMPARE(r.names(), (QStringList{root, "  src", "    a", "      b", "        deep.txt", "    main.cpp", "  README.md"}));
        // Folder b sits at depth 3, counting the root as 0.
        QCOMPARE(r.tree->data(r.tree->index(r.row(QStringLiteral("b"))), FileTreeModel::IndentRole).toInt(), 58);
        // Closing a folder hides its rows; the root's own row closes the whole tree.
        QVERIFY(r.activate(QStringLiteral("src")));
        QCOMPARE(r.names(), (QStringList{root, "  src", "  README.md"}));
        QVERIFY(r.activate(root));
        QCOMPARE(r.names(), QStringList{root});
        // Reopened, the folders inside keep their state.
        QVERIFY(r.activate(root));
        // Closing the root left src closed, as it was last clicked, so it needs its own click.
        // Folders a and b were never closed themselves, so all seven rows return.
        QVERIFY(r.activate(QStringLiteral("src")));
        QCOMPARE(r.names().size(), 7);
    }

    // A click on a file highlights it and selects it; a double-click also reveals an editor.
    void choosingFiles()
    {
        TreeRig r;
        r.touch(QStringLiteral("a.txt"));
        r.touch(QStringLiteral("b.txt"));
        QVERIFY(r.make());
        QSignalSpy changes(&r.selection, &FileSelectionStore::selectedChanged);
        r.tree->activate(r.row(QStringLiteral("a.txt")));
        QCOMPARE(r.selection.selected(), r.dir.filePath(QStringLiteral("a.txt")));
        QVERIFY(r.tree->rows()[r.row(QStringLiteral("a.txt"))].selected);
        r.tree->activate(r.row(QStringLiteral("a.txt")));
        // The second click on the same file changes nothing, so the signal fires once.
        QCOMPARE(changes.count(), 1);
        r.tree->open(r.row(QStringLiteral("b.txt")));
        // One reveal in total also proves that the two single clicks before it revealed nothing.
        QCOMPARE(r.reveals, 1);
        QVERIFY(!r.tree->rows()[r.row(QStringLiteral("a.txt"))].selected);
        QVERIFY(r.tree->rows()[r.row(QStringLiteral("b.txt"))].selected);
    }

    // The window's selection made elsewhere (a link in the editor, another explorer, a chat
    // switch clearing it) is the one the rows show; a new explorer starts with it.
    void showsTheWindowsSelection()
    {
        TreeRig r;
        r.touch(QStringLiteral("a.txt"));
        r.touch(QStringLiteral("b.txt"));
        r.selection.setSelected(r.dir.filePath(QStringLiteral("b.txt")));
        QVERIFY(r.make());
        // Collects every marked row, so an old highlight left beside the new one would fail the
        // comparison.
        const auto selectedRows = [&] {
            QStringList names;
            for (const FileTreeModel::Row &row : r.tree->rows())
                if (row.selected)
                    names << row.name;
            return names;
        };
        QCOMPARE(selectedRows(), QStringList{QStringLiteral("b.txt")});
        // The tree makes its own choice first, to show that a later one from the store replaces
        // it.
        r.tree->activate(r.row(QStringLiteral("b.txt")));
        r.selection.choose(r.dir.filePath(QStringLiteral("a.txt")));
        QCOMPARE(selectedRows(), QStringList{QStringLiteral("a.txt")});
        r.selection.setSelected({});
        QCOMPARE(selectedRows(), QStringList());
    }

    void keys()
    {
        TreeRig r;
        r.touch(QStringLiteral("src/inner.txt"));
        r.touch(QStringLiteral("z.txt"));
        QVERIFY(r.make());
        // No row is current at first, and one step down from -1 lands on the root.
        QCOMPARE(r.tree->currentRow(), -1);
        r.tree->moveCurrent(1);
        QCOMPARE(r.tree->currentRow(), 0);
        r.tree->moveCurrent(1);
        QCOMPARE(r.tree->rows()[r.tree->currentRow()].name, QStringLiteral("src"));
        r.tree->expandCurrent();
        QTRY_VERIFY_WITH_TIMEOUT(!r.tree->busy(), 5000);
        // On a closed folder this opens it; on an open one it moves to the first child.
        r.tree->expandCurrent();
        QCOMPARE(r.tree->rows()[r.tree->currentRow()].name, QStringLiteral("inner.txt"));
        r.tree->openCurrent();
        QCOMPARE(r.selection.selected(), r.dir.filePath(QStringLiteral("src/inner.txt")));
        QCOMPARE(r.reveals, 1);
        // On a file this moves to the parent folder, and on an open folder it closes it.
        r.tree->collapseCurrent();
        QCOMPARE(r.tree->rows()[r.tree->currentRow()].name, QStringLiteral("src"));
        r.tree->collapseCurrent();
        QCOMPARE(r.names().size(), 3);
        // Ten steps from row 1 of three stop at the last row instead of running past it.
        r.tree->moveCurrent(10);
        QCOMPARE(r.tree->rows()[r.tree->currentRow()].name, QStringLiteral("z.txt"));
        QVERIFY(r.tree->pressKey(Qt::Key_Up));
        QCOMPARE(r.tree->rows()[r.tree->currentRow()].name, QStringLiteral("src"));
        // False tells the caller that the tree did not use the key.
        QVERIFY(!r.tree->pressKey(Qt::Key_Tab));
    }

    // What the agent makes in an open folder shows without a refresh; rows come and go by path.
    void followsTheDisk()
    {
        TreeRig r;
        r.touch(QStringLiteral("a.txt"));
        QVERIFY(r.make());
        // The spies start after the first listing, so they count only what the disk changes cause.
        QSignalSpy inserted(r.tree.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(r.tree.get(), &QAbstractItemModel::modelReset);
        r.touch(QStringLiteral("b.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(r.row(QStringLiteral("b.txt")) >= 0, 5000);
        QCOMPARE(inserted.count(), 1);
        QFile::remove(r.dir.filePath(QStringLiteral("a.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(r.row(QStringLiteral("a.txt")) < 0, 5000);
        // A reset would also have shown the right names, but views lose their state on one;
        // changes must arrive as row inserts and removals.
        QCOMPARE(reset.count(), 0);
    }

    void noRoot()
    {
        FileSelectionStore selection{nullptr};
        FileTreeModel tree(QString(), &selection, {});
        QVERIFY(!tree.hasRoot());
        // Without a root there is not even a root row, unlike an empty folder, which shows one.
        QCOMPARE(tree.count(), 0);
        QCOMPARE(FileTreeModel::emptyText(), QStringLiteral("No worktree yet"));
    }

    void emptyWorktreeOpensEmpty()
    {
        TreeRig r;
        QVERIFY(r.make());
        QCOMPARE(r.names().size(), 1);
        QVERIFY(r.tree->rows().first().expanded);
    }

    void twentyThousandEntries()
    {
        TreeRig r;
        for (int i = 0; i < 20'000; ++i)
            QFile(r.dir.filePath(QStringLiteral("f%1.txt").arg(i))).open(QIODevice::WriteOnly);
        QElapsedTimer timer;
        // Started once the files exist, so the time covers building the model, listing and the
        // tester's checks. The five-second wait in make() is also the upper limit for this test.
        timer.start();
        QVERIFY(r.make());
        qInfo() << "20,000 entries listed and shown in" << timer.elapsed() << "ms";
        // The files plus the root's own row.
        QCOMPARE(r.tree->count(), 20'001);
    }
};

// Supplies main() with the application object whose event loop the waits run. The moc include
// below is needed because the Q_OBJECT class is declared in a .cpp.
QTEST_MAIN(TestFileTreeModel)
#include "tst_filetreemodel.moc"
