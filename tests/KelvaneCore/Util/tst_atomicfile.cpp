// Whole-file replacement: names up to the file system's limit, and the temporaries a killed
// write leaves behind.
#include "Util/AtomicFile.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;

class TestAtomicFile final : public QObject
{
    Q_OBJECT

private slots:
    void namesUpToTheLimit_data();
    void namesUpToTheLimit();
};

// The limit is 255 bytes, not characters. A temporary named after the file adds two dots and six
// characters, so 247 bytes is the longest name that fits (247 + 8 = 255), while 250 and 255 need a
// shorter temporary. The 81 characters take three bytes each, and with the extension make 247.
void TestAtomicFile::namesUpToTheLimit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("written");
    QTest::newRow("short") << QStringLiteral("notes.txt") << true;
    QTest::newRow("247 bytes") << QString(247, QLatin1Char('a')) << true;
    QTest::newRow("250 bytes") << QString(250, QLatin1Char('b')) << true;
    QTest::newRow("255 bytes") << QString(255, QLatin1Char('c')) << true;
    QTest::newRow("81 CJK characters, 243 bytes, and an extension")
        << QString(81, QChar(0x6587)) + QStringLiteral(".txt") << true;
    QTest::newRow("256 bytes, too long for any file") << QString(256, QLatin1Char('d')) << false;
}

void TestAtomicFile::namesUpToTheLimit()
{
    QFETCH(QString, name);
    QFETCH(bool, written);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(name);

    QCOMPARE(AtomicFile::write(path, "first").ok(), written);
    if (!written) {
        // Hidden entries are listed too, so a temporary left by the failed write would show.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
        return;
    }
    // The second write meets an existing file, so it tests replacement and not just creation.
    QVERIFY(AtomicFile::write(path, "second").ok());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("second"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{name});

    // What a write killed before its rename leaves goes when the file is opened again; other
    // files stay.
    const QStringList stale = QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QByteArray encoded = QFile::encodeName(name);
    // Rebuilds the temporary's prefix: notes.txt gives ".notes.txt.", while a name over 247 bytes
    // is replaced by 32 hex digits of its hash, 40 bytes in all with dots and suffix.
    const QByteArray prefix = encoded.size() + 8 <= 255
                                  ? '.' + encoded + '.'
                                  : '.' + QCryptographicHash::hash(encoded, QCryptographicHash::Sha256).toHex().left(32) + '.';
    for (const QByteArray &leftover : {prefix + "Ab12Cd", QByteArray(".other.Ab12Cd")}) {
        QFile left(folder.filePath(QFile::decodeName(leftover)));
        QVERIFY(left.open(QIODevice::WriteOnly));
    }
    // Exactly one goes: the leftover with this file's prefix, not the one belonging to another
    // name.
    QCOMPARE(AtomicFile::removeStaleTemporaries(path), qsizetype(1));
    QStringList remaining = stale;
    remaining << QStringLiteral(".other.Ab12Cd");
    // Both lists are sorted the same way, so the directory's own order does not matter.
    remaining.sort();
    QStringList found = QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    found.sort();
    QCOMPARE(found, remaining);
}

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomicfile.moc"
