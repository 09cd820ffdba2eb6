// The one walk over a guest's folders: what it looks at and enters, within its bounds.
#include "Util/TreeWalk.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

using namespace kelvane;

namespace {

// What a walk saw: "path" for a file, "path/" for a folder it could enter, "path/?" for one
// it could not, "path@" for anything else.
QStringList walked(const QString &root, const TreeWalk::Options &options)
{
    QStringList seen;
    TreeWalk::walk(root, options, [&](const TreeWalk::Entry &entry) {
        const QString path = QString::fromUtf8(entry.path);
        if (entry.isFile())
            seen << path;
        else if (entry.isFolder())
            seen << path + (entry.unexplored() ? QStringLiteral("/?") : QStringLiteral("/"));
        else
            seen << path + u'@';
        return TreeWalk::Step::enter;
    });
    // The order of names in a folder is up to the file system, so the list is sorted, and the rows
    // must spell their expected lists in that same order.
    seen.sort();
    return seen;
}

} // namespace

class TestTreeWalk : public QObject
{
    Q_OBJECT

private slots:
    void walks_data();
    void walks();
    void leavesAFolderAfterItsEntries();
};

void TestTreeWalk::walks_data()
{
    QTest::addColumn<QString>("root"); // below the temporary folder
    QTest::addColumn<int>("deepest");
    QTest::addColumn<qint64>("mostEntries");
    QTest::addColumn<QString>("stopAt");
    QTest::addColumn<QStringList>("seen");
    // Nothing stands below link@: had the walk followed the link, outside/secret would show up as
    // link/secret. A mostEntries of 0 sets no bound, since these rows expect all six entries.
    const QStringList all{"a/", "a/b/", "a/b/f", "fifo@", "link@", "top"};
    QTest::newRow("everything, links looked at only") << "tree" << 128 << qint64(0) << QString() << all;
    QTest::newRow("the root spelt with a slash") << "tree/" << 128 << qint64(0) << QString() << all;
    // With a depth of 1 the walk enters a but not a/b: a/b is still reported, marked as
    // unexplored, and a/b/f is missing from the list.
    QTest::newRow("past its depth: unexplored") << "tree" << 1 << qint64(0) << QString()
                                                << QStringList{"a/", "a/b/?", "fifo@", "link@", "top"};
    QTest::newRow("a root that is a link") << "linked/" << 128 << qint64(0) << QString() << QStringList{};
    // Here seen holds a number of visits instead of paths. Which two entries come first depends on
    // the folder's order, so walks() compares just the count.
    QTest::newRow("a bound on entries") << "tree" << 128 << qint64(2) << QString() << QStringList{"2"};
    QTest::newRow("stopped by the visitor") << "tree" << 128 << qint64(0) << QStringLiteral("a/b") << QStringList{};
}

void TestTreeWalk::walks()
{
    QFETCH(QString, root);
    QFETCH(int, deepest);
    QFETCH(qint64, mostEntries);
    QFETCH(QString, stopAt);
    QFETCH(QStringList, seen);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString tree = temp.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/a/b")));
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("outside"))));
    for (const QString &file : {tree + QStringLiteral("/top"), tree + QStringLiteral("/a/b/f"),
                                temp.filePath(QStringLiteral("outside/secret"))}) {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(temp.filePath(QStringLiteral("outside")), tree + QStringLiteral("/link")));
    QVERIFY(QFile::link(tree, temp.filePath(QStringLiteral("linked"))));
    QCOMPARE(::mkfifo(QFile::encodeName(tree + QStringLiteral("/fifo")).constData(), 0600), 0);

    TreeWalk::Options options;
    options.deepest = deepest;
    options.mostEntries = mostEntries;
    const QString at = temp.path() + u'/' + root;
    if (mostEntries > 0 || !stopAt.isEmpty()) {
        // How many it looked at, nothing after a stop, and that it said it did not finish.
        qint64 visits = 0;
        bool stopped = false;
        bool visitedAfterStop = false;
        const TreeWalk::Outcome outcome = TreeWalk::walk(at, options, [&](const TreeWalk::Entry &entry) {
            ++visits;
            // The flag is read before this visit updates it, so the visit that asks for the stop
            // is not counted as one after it; a further call would be.
            visitedAfterStop = visitedAfterStop || stopped;
            stopped = QString::fromUtf8(entry.path) == stopAt;
            return stopped ? TreeWalk::Step::stop : TreeWalk::Step::enter;
        });
        // The two results are separate: the root could be opened, yet the walk ended early, and
        // both the bound on entries and the visitor's stop have to be reported that way.
        QVERIFY(outcome.opened);
        QVERIFY(!outcome.complete);
        QVERIFY(!visitedAfterStop);
        if (mostEntries > 0)
            QCOMPARE(QStringList{QString::number(visits)}, seen);
        else
            QVERIFY(stopped);
        return;
    }
    QCOMPARE(walked(at, options), seen);
}

// The post-order half: a folder is left after everything below it was looked at, and only a
// folder the walk entered is left.
void TestTreeWalk::leavesAFolderAfterItsEntries()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("a/b"))));
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("skipped/c"))));
    QFile file(temp.filePath(QStringLiteral("a/b/f")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QStringList order;
    // walkAt starts from an open folder instead of a path. The test opened this descriptor and
    // closes it itself once the walk has returned.
    const int fd = ::open(QFile::encodeName(temp.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    TreeWalk::walkAt(
        fd, TreeWalk::Options{},
        [&order](const TreeWalk::Entry &entry) {
            order << QString::fromUtf8(entry.path);
            // Skipping keeps the walk out of this folder, so neither skipped/c nor a leaving of
            // skipped may appear in the order.
            return entry.path == "skipped" ? TreeWalk::Step::skip : TreeWalk::Step::enter;
        },
        [&order](const TreeWalk::Entry &entry) {
            // A failing QVERIFY returns from this lambda alone: the failure is recorded, the walk
            // goes on, and the entry is missing from the order.
            QVERIFY(entry.fd >= 0);
            order << u'<' + QString::fromUtf8(entry.path);
        });
    ::close(fd);
    // indexOf gives -1 for a missing entry. Without "<a" the first check fails, but without
    // "a/b/f" it would still pass, for example as 3 > -1; the count of six at the end catches that
    // case.
    const qsizetype left = order.indexOf(QStringLiteral("<a"));
    QVERIFY(left > order.indexOf(QStringLiteral("a/b/f")));
    QVERIFY(order.indexOf(QStringLiteral("<a/b")) > order.indexOf(QStringLiteral("a/b/f")));
    QVERIFY(left > order.indexOf(QStringLiteral("<a/b")));
    QVERIFY(!order.contains(QStringLiteral("<skipped")));
    QCOMPARE(order.size(), 6); // a, a/b, a/b/f, <a/b, <a, skipped
}

QTEST_GUILESS_MAIN(TestTreeWalk)
#include "tst_treewalk.moc"
