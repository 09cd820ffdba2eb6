#include "Sandbox/LeftFileRemoval.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;

namespace {

enum class LeftSetup {
    plainFile,     // found, still there
    linkAtEnd,     // the file's name now a link to a file outside
    linkOnTheWay,  // a folder on its way now a link to the outside folder, whose file is asked for
    replaced,      // another file under its name since
    gone,          // removed since
    folder,        // the name is a folder
    dotDot,        // a path that climbs out
};

bool writeLeftFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

std::optional<struct stat> statOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

} // namespace

Q_DECLARE_METATYPE(LeftSetup)
Q_DECLARE_METATYPE(kelvane::LeftFileRemoval::Kind)

// Removing a file a stopped guest left, by the path and identity found at the stop: the guest
// had the time since to put links and other files anywhere on that path.
class tst_LeftFileRemoval : public QObject
{
    Q_OBJECT

private slots:
    void removesOnlyTheFileFound_data();
    void removesOnlyTheFileFound();
};

void tst_LeftFileRemoval::removesOnlyTheFileFound_data()
{
    QTest::addColumn<LeftSetup>("setup");
    QTest::addColumn<LeftFileRemoval::Kind>("kind");
    QTest::addColumn<bool>("entryStays"); // what is at the path afterwards

    QTest::newRow("a plain file") << LeftSetup::plainFile << LeftFileRemoval::Kind::removed << false;
    QTest::newRow("a link at the end") << LeftSetup::linkAtEnd << LeftFileRemoval::Kind::refused << true;
    QTest::newRow("a link on the way") << LeftSetup::linkOnTheWay << LeftFileRemoval::Kind::refused << true;
    QTest::newRow("replaced since") << LeftSetup::replaced << LeftFileRemoval::Kind::refused << true;
    QTest::newRow("gone since") << LeftSetup::gone << LeftFileRemoval::Kind::gone << false;
    QTest::newRow("a folder") << LeftSetup::folder << LeftFileRemoval::Kind::refused << true;
    QTest::newRow("a path that climbs out") << LeftSetup::dotDot << LeftFileRemoval::Kind::refused << true;
}

void tst_LeftFileRemoval::removesOnlyTheFileFound()
{
    QFETCH(LeftSetup, setup);
    QFETCH(LeftFileRemoval::Kind, kind);
    QFETCH(bool, entryStays);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString top = temp.filePath("work");
    const QString outside = temp.filePath("outside");
    const QByteArray kept(64 * 1024, 'k');
    QVERIFY(writeLeftFile(outside + "/big.bin", kept));
    QVERIFY(writeLeftFile(top + "/deep/big.bin", QByteArray(256 * 1024, 'x')));
    QVERIFY(writeLeftFile(top + "/other.txt", "stays"));
    QByteArray relative = "deep/big.bin";
    // Identity as found at the stop.
    std::optional<struct stat> found = statOf(top + "/deep/big.bin");
    QVERIFY(found);

    switch (setup) {
    case LeftSetup::plainFile:
        break;
    case LeftSetup::linkAtEnd:
        QVERIFY(QFile::remove(top + "/deep/big.bin"));
        QVERIFY(QFile::link(outside + "/big.bin", top + "/deep/big.bin"));
        // The identity the link's target has: a removal that followed it would find it matching.
        found = statOf(outside + "/big.bin");
        break;
    case LeftSetup::linkOnTheWay:
        QVERIFY(QDir(top + "/deep").removeRecursively());
        QVERIFY(QFile::link(outside, top + "/deep"));
        found = statOf(outside + "/big.bin");
        break;
    case LeftSetup::replaced:
        QVERIFY(writeLeftFile(top + "/deep/new.bin", "new"));
        QVERIFY(::rename(QFile::encodeName(top + "/deep/new.bin").constData(),
                         QFile::encodeName(top + "/deep/big.bin").constData())
                == 0);
        break;
    case LeftSetup::gone:
        QVERIFY(QFile::remove(top + "/deep/big.bin"));
        break;
    case LeftSetup::folder:
        QVERIFY(QFile::remove(top + "/deep/big.bin"));
        QVERIFY(QDir().mkpath(top + "/deep/big.bin/inside"));
        found = statOf(top + "/deep/big.bin");
        break;
    case LeftSetup::dotDot:
        relative = "../outside/big.bin";
        found = statOf(outside + "/big.bin");
        break;
    }

    const LeftFileRemoval removal =
        LeftFileRemoval::removeBelow(top, relative, quint64(found->st_dev), quint64(found->st_ino));
    QCOMPARE(removal.kind, kind);
    if (kind == LeftFileRemoval::Kind::refused)
        QVERIFY(!removal.problem.isEmpty());
    if (kind == LeftFileRemoval::Kind::removed)
        QCOMPARE(removal.freedBytes, quint64(found->st_blocks) * 512);
    else
        QCOMPARE(removal.freedBytes, quint64(0));
    QCOMPARE(statOf(top + "/deep/big.bin").has_value(), entryStays);
    // Nothing outside the folder, nor anything else in it, is touched.
    QFile outsideFile(outside + "/big.bin");
    QVERIFY(outsideFile.open(QIODevice::ReadOnly));
    QCOMPARE(outsideFile.readAll(), kept);
    QVERIFY(QFileInfo::exists(top + "/other.txt"));
    if (setup == LeftSetup::folder)
        QVERIFY(QFileInfo::exists(top + "/deep/big.bin/inside"));
}

QTEST_MAIN(tst_LeftFileRemoval)
#include "tst_leftfileremoval.moc"
