#include "Sandbox/DiskFloor.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;

namespace {

constexpr quint64 kKiB = 1024;

bool writeFile(const QString &path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(bytes, 'x')) == bytes && file.flush();
}

// Back-dated as a guest can: its change time still says when it was written.
bool backDate(const QString &path)
{
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

// What the error of a stop for a full disk names: the largest files the run left in the
// folders it writes, found without following a link out of them.
class tst_LargestFiles : public QObject
{
    Q_OBJECT

private slots:
    void namesTheLargestWithinTheFolders();
    void hostChangesBeforeTheRunDoNotCount();
    void walkIsBounded();
    void namesEachFileOnce_data();
    void namesEachFileOnce();
    void describes_data();
    void describes();
};

void tst_LargestFiles::namesTheLargestWithinTheFolders()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString work = temp.filePath("work");
    const QString home = temp.filePath("home");
    const QString outside = temp.filePath("outside");
    QVERIFY(writeFile(work + "/deep/a/b/build.bin", 512 * kKiB));
    QVERIFY(writeFile(work + "/notes.txt", 8 * kKiB));
    QVERIFY(writeFile(work + "/hidden.iso", 1024 * kKiB));
    QVERIFY(backDate(work + "/hidden.iso"));
    QVERIFY(writeFile(home + "/.cache/blob", 256 * kKiB));
    QVERIFY(writeFile(outside + "/huge", 2048 * kKiB));
    QVERIFY(writeFile(outside + "/inner/huge2", 2048 * kKiB));
    // Links out of the folders, to a file and to a folder: never followed.
    QVERIFY(QFile::link(outside + "/huge", work + "/link-to-huge"));
    QVERIFY(QFile::link(outside + "/inner", work + "/link-to-folder"));

    const qint64 start = (QDateTime::currentSecsSinceEpoch() - 60) * 1000000000;
    const QList<LargeFile> found = DiskFloor::largestFiles({work, home, work + "/deep"}, start, 3);
    QStringList paths;
    for (const LargeFile &file : found)
        paths << file.path;
    // A folder met twice counts its files once.
    QCOMPARE(paths, (QStringList{work + "/hidden.iso", work + "/deep/a/b/build.bin", home + "/.cache/blob"}));
    QVERIFY(found.first().bytes >= 1024 * kKiB);
    // What changed before the run began is not the run's.
    QCOMPARE(DiskFloor::largestFiles({work}, start + qint64(3600) * 1000000000, 3), QList<LargeFile>{});
    // A folder that is itself a link is not entered.
    QVERIFY(QFile::link(outside, temp.filePath("linked")));
    QCOMPARE(DiskFloor::largestFiles({temp.filePath("linked")}, 0, 3), QList<LargeFile>{});
}

// A committed file the host granted the guest access to as the run started (its change time a
// moment before the run's) is not the run's, even when the run's own files came within the same
// second.
void tst_LargestFiles::hostChangesBeforeTheRunDoNotCount()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString work = temp.filePath("work");
    QVERIFY(writeFile(work + "/asset.bin", 1024 * kKiB));
    QVERIFY(QFile::setPermissions(work + "/asset.bin", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                           | QFileDevice::ReadGroup | QFileDevice::WriteGroup));
    struct stat granted {};
    QCOMPARE(::stat(QFile::encodeName(work + "/asset.bin").constData(), &granted), 0);
    // The run starts right after the grant: the next tick of the file system's clock.
    const qint64 start = qint64(granted.st_ctim.tv_sec) * 1000000000 + granted.st_ctim.tv_nsec + 1;
    QVERIFY(QTest::qWaitFor([&] { return QDateTime::currentMSecsSinceEpoch() * 1000000 > start + 20000000; }, 1000));
    QVERIFY(writeFile(work + "/big.bin", 256 * kKiB));
    const QList<LargeFile> found = DiskFloor::largestFiles({work}, start, 3);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().path, work + "/big.bin");
}

// However many entries a guest made, the walk looks at no more than its bound.
void tst_LargestFiles::walkIsBounded()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(temp.filePath(QStringLiteral("f%1").arg(i)), 4 * kKiB));
    QCOMPARE(DiskFloor::largestFiles({temp.path()}, 0, 100).size(), 40);
    QCOMPARE(DiskFloor::largestFiles({temp.path()}, 0, 100, 10).size(), 10);
    // A chain deeper than the walk goes still ends.
    QString deep = temp.filePath("deep");
    for (int i = 0; i < 80; ++i)
        deep += "/d";
    QVERIFY(writeFile(deep + "/bottom", 64 * kKiB));
    const QList<LargeFile> found = DiskFloor::largestFiles({temp.filePath("deep")}, 0, 3);
    QCOMPARE(found, QList<LargeFile>{});
}

void tst_LargestFiles::namesEachFileOnce_data()
{
    QTest::addColumn<QStringList>("folders"); // below the temporary folder
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("found"); // each "a|b": either name of one file
    QTest::newRow("a count of 0") << QStringList{"work"} << 0 << QStringList{};
    QTest::newRow("a link spelt with a trailing slash") << QStringList{"work/a/"} << 3 << QStringList{};
    QTest::newRow("a link spelt with a dot") << QStringList{"work/a/."} << 3 << QStringList{};
    QTest::newRow("one folder spelt two ways") << QStringList{"work/", "work"} << 3 << QStringList{"work/big|work/hard"};
    QTest::newRow("a folder and a link to it") << QStringList{"work", "linked/"} << 3 << QStringList{"work/big|work/hard"};
}

// A file is named once however its folder is spelt or reached (device and inode tell), and
// no spelling of a listed folder leads through a link.
void tst_LargestFiles::namesEachFileOnce()
{
    QFETCH(QStringList, folders);
    QFETCH(int, count);
    QFETCH(QStringList, found);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QVERIFY(writeFile(temp.filePath("work/big"), 64 * kKiB));
    QVERIFY(writeFile(temp.filePath("outside/huge"), 128 * kKiB));
    QVERIFY(QFile::link(temp.filePath("outside"), temp.filePath("work/a")));
    QVERIFY(QFile::link(temp.filePath("work"), temp.filePath("linked")));
    // The same file under a second name.
    QVERIFY(::link(QFile::encodeName(temp.filePath("work/big")).constData(),
                   QFile::encodeName(temp.filePath("work/hard")).constData())
            == 0);
    QStringList listed;
    for (const QString &folder : folders)
        listed << temp.path() + u'/' + folder;
    const QList<LargeFile> files = DiskFloor::largestFiles(listed, 0, count);
    QCOMPARE(files.size(), found.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString path = files[i].path.mid(temp.path().size() + 1);
        QVERIFY2(found[i].split(u'|').contains(path), qPrintable(path));
    }
}

void tst_LargestFiles::describes_data()
{
    QTest::addColumn<QList<LargeFile>>("files");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << QList<LargeFile>{} << QString();
    QTest::newRow("sizes") << QList<LargeFile>{{"/w/big", quint64(3) << 30}, {"/w/log", 5 << 20}, {"/w/x", 1500}}
                           << " Largest files it left: /w/big (3.0 GiB), /w/log (5 MiB), /w/x (2 KiB).";
}

void tst_LargestFiles::describes()
{
    QFETCH(QList<LargeFile>, files);
    QFETCH(QString, text);
    QCOMPARE(DiskFloor::describeLargest(files), text);
}

QTEST_MAIN(tst_LargestFiles)
#include "tst_largestfiles.moc"
