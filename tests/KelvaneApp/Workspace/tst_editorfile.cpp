/*
 * Checks how EditorFile reads a file of a worktree, writes it back and notices changes on disk,
 * using real files, links and pipes. Tests build a temporary worktree, put a fixture in it, call
 * EditorFile::read and compare the outcome, reason, text or format. The place that read returns is
 * what write and stamp take afterwards, so read comes first. Slots ending in _data supply rows,
 * and Qt Test runs the slot of the same name once per row with a new worktree.
 */
#include "Workspace/EditorFile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;

namespace {

using Outcome = EditorFile::Loaded::Outcome;

// A worktree in a temporary folder, with a folder outside it.
struct Worktree
{
    QTemporaryDir dir;
    // The root is a subfolder of the temporary folder, so its sibling "outside" is beyond the
    // worktree but is still deleted with it.
    [[nodiscard]] QString root() const { return dir.filePath(QStringLiteral("wt")); }
    [[nodiscard]] QString path(const QString &name) const { return root() + QLatin1Char('/') + name; }
    Worktree()
    {
        QDir().mkpath(root());
        QDir().mkpath(dir.filePath(QStringLiteral("outside")));
    }
    // Replaces existing content and returns the full path. Parent folders are not created, so a
    // name such as sub/a.txt needs its folder made first. A failure aborts the whole test program
    // through qFatal.
    QString write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the fixture");
        return path(name);
    }
};

// A file that cannot be opened gives empty bytes, so comparing with non-empty bytes also proves
// that the file is there.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first byte, 0x89, cannot begin a UTF-8 character, yet the png row expects the binary reason:
// that answer wins over the one about UTF-8.
QByteArray pngBytes()
{
    return QByteArray::fromHex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489");
}

} // namespace

class TestEditorFile final : public QObject
{
    Q_OBJECT

private slots:
    // The load table: what opens for editing, what opens read-only and what is refused, and why.
    void load_data()
    {
        // The fixture is a key that load() turns into a file: a known word, "line" plus a length,
        // or a plain number of bytes.
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("outcome");
        // Compared exactly, except for read-only rows, where it only has to occur within the
        // reason.
        QTest::addColumn<QString>("reason");
        // 2 * 1024 * 1024 = 2097152, and the limit itself is still allowed.
        QTest::newRow("exactly 2 MiB") << "2097152" << int(Outcome::editable) << "";
        QTest::newRow("one byte over") << "2097153" << int(Outcome::refused) << "File is too large to edit (2048 KB).";
        // 3000000 / 1024 is about 2929.7, so the size shown is rounded down.
        QTest::newRow("3,000,000 bytes") << "3000000" << int(Outcome::refused) << "File is too large to edit (2929 KB).";
        QTest::newRow("png") << "png" << int(Outcome::refused) << EditorFile::binary();
        QTest::newRow("empty") << "empty" << int(Outcome::editable) << "";
        QTest::newRow("folder") << "folder" << int(Outcome::folder) << "";
        QTest::newRow("deleted") << "deleted" << int(Outcome::refused) << "Couldn't read this file.";
        // This device never reaches an end, so reading until the end would not finish. The link
        // also leads out of the worktree, but the refusal wins over opening read-only.
        QTest::newRow("link to /dev/zero") << "devzero" << int(Outcome::refused) << EditorFile::notRegular();
        // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the
        // test.
        QTest::newRow("fifo") << "fifo" << int(Outcome::refused) << EditorFile::notRegular();
        QTest::newRow("link inside") << "insideLink" << int(Outcome::editable) << "";
        QTest::newRow("link outside") << "outsideLink" << int(Outcome::readOnly) << "outside";
        QTest::newRow("truncated UTF-8") << "truncated" << int(Outcome::refused) << EditorFile::notUtf8();
        QTest::newRow("invalid UTF-8") << "invalid" << int(Outcome::refused) << EditorFile::notUtf8();
        QTest::newRow("Latin-1 text") << "latin1" << int(Outcome::refused)
                                      << "Not UTF-8 text \u2014 Kelvane edits UTF-8 files only.";
        QTest::newRow("NUL in UTF-8") << "nul" << int(Outcome::refused) << "Binary file \u2014 no text preview.";
        QTest::newRow("line separator") << "u2028" << int(Outcome::readOnly) << "separators";
        QTest::newRow("mixed line ends") << "mixed" << int(Outcome::readOnly) << "mixes";
        QTest::newRow("lone CR") << "cr" << int(Outcome::readOnly) << "mixes";
        QTest::newRow("10,000-unit line") << "line10000" << int(Outcome::editable) << "";
        QTest::newRow("10,001-unit line") << "line10001" << int(Outcome::readOnly) << "longer than 10,000";
    }
    void load()
    {
        QFETCH(QString, fixture);
        QFETCH(int, outcome);
        QFETCH(QString, reason);
        Worktree w;
        QString path = w.path(QStringLiteral("file"));
        // Collects the results of the steps that don't abort by themselves. It is checked before
        // the read, because a fixture that was never made could otherwise pass for a refused file.
        bool ok = true;
        if (fixture == QLatin1String("png")) {
            w.write(QStringLiteral("file"), pngBytes());
        } else if (fixture == QLatin1String("empty")) {
            w.write(QStringLiteral("file"), {});
        } else if (fixture == QLatin1String("folder")) {
            QDir().mkpath(path);
        } else if (fixture == QLatin1String("deleted")) {
            w.write(QStringLiteral("file"), "x");
            QFile::remove(path);
        } else if (fixture == QLatin1String("devzero")) {
            ok = QFile::link(QStringLiteral("/dev/zero"), path);
        } else if (fixture == QLatin1String("fifo")) {
            // The owner may read and write the pipe, so missing permissions are not what gets it
            // refused.
            ok = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        } else if (fixture == QLatin1String("insideLink")) {
            w.write(QStringLiteral("target.txt"), "hello\n");
            ok = QFile::link(w.path(QStringLiteral("target.txt")), path);
        } else if (fixture == QLatin1String("outsideLink")) {
            QFile target(w.dir.filePath(QStringLiteral("outside/secret.txt")));
            ok = target.open(QIODevice::WriteOnly) && target.write("x\n") == 2;
            // Closing flushes the bytes to disk before the file is read through the link.
            target.close();
            ok = ok && QFile::link(target.fileName(), path);
        } else if (fixture == QLatin1String("truncated")) {
            // 0xC3 opens a two-byte character, and the file ends before its second byte.
            w.write(QStringLiteral("file"), "caf\xC3");
        } else if (fixture == QLatin1String("latin1")) {
            w.write(QStringLiteral("file"), "caf\xE9 cr\xE8me\n");
        } else if (fixture == QLatin1String("nul")) {
            // The length is given because a plain literal would stop at the NUL, after two bytes.
            w.write(QStringLiteral("file"), QByteArray("ab\0cd\n", 6));
        } else if (fixture == QLatin1String("invalid")) {
            // The literal is split because b is a hex digit and would otherwise join the escape.
            w.write(QStringLiteral("file"), "a\xFF" "b");
        } else if (fixture == QLatin1String("u2028")) {
            w.write(QStringLiteral("file"), "a\xE2\x80\xA8" "b\n");
        } else if (fixture == QLatin1String("mixed")) {
            w.write(QStringLiteral("file"), "a\r\nb\nc\r\n");
        } else if (fixture == QLatin1String("cr")) {
            w.write(QStringLiteral("file"), "a\rb\r");
        } else if (fixture.startsWith(QLatin1String("line"))) {
            // "line10001" gives 10001 letters, with short lines before and after, so the long line
            // is neither first nor last.
            w.write(QStringLiteral("file"), "x\n" + QByteArray(fixture.mid(4).toInt(), 'a') + "\ny\n");
        } else {
            // Lines of 100 bytes, so that only the size decides.
            QByteArray bytes(fixture.toInt(), 'a');
            // Line ends go to indexes 99, 199 and so on, which keeps each line at 99 letters, far
            // below the 10,000-unit limit.
            for (qsizetype i = 99; i < bytes.size(); i += 100)
                bytes[i] = '\n';
            w.write(QStringLiteral("file"), bytes);
        }
        QVERIFY(ok);
        const EditorFile::Loaded loaded = EditorFile::read(path, w.root());
        QCOMPARE(int(loaded.outcome), outcome);
        if (outcome == int(Outcome::readOnly))
            QVERIFY2(loaded.reason.contains(reason), qPrintable(loaded.reason));
        else
            QCOMPARE(loaded.reason, reason);
        if (outcome == int(Outcome::refused) || outcome == int(Outcome::folder))
            QVERIFY(loaded.text.isEmpty());
        if (fixture == QLatin1String("2097152"))
            QCOMPARE(loaded.text.size(), 2097152);
        // The reason names the resolved target. The expected path is made canonical too, since the
        // temporary folder may itself be reached through a link.
        if (fixture == QLatin1String("outsideLink"))
            QVERIFY2(loaded.reason.contains(QFileInfo(w.dir.filePath(QStringLiteral("outside/secret.txt"))).canonicalFilePath()),
                     qPrintable(loaded.reason));
    }

    // What the text editor would change is kept aside: an unedited save writes the same bytes.
    void byteRoundTrips_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bom");
        QTest::addColumn<bool>("crlf");
        QTest::newRow("LF") << QByteArray("a\nb\n") << "a\nb\n" << false << false;
        QTest::newRow("CRLF") << QByteArray("a\r\nb\r\n") << "a\nb\n" << false << true;
        QTest::newRow("BOM") << QByteArray("\xEF\xBB\xBFx = 1\n") << "x = 1\n" << true << false;
        QTest::newRow("BOM and CRLF") << QByteArray("\xEF\xBB\xBF\xC3\xA9\r\n") << QString::fromUtf8("\u00e9\n") << true << true;
        // One CRLF and no final line end: the format is still CRLF, and saving must not add an
        // ending.
        QTest::newRow("no final line end") << QByteArray("a\r\nb") << "a\nb" << false << true;
        QTest::newRow("BOM alone") << QByteArray("\xEF\xBB\xBF") << "" << true << false;
        // Only the first mark is taken off as the BOM; the second stays in the text as U+FEFF.
        QTest::newRow("second BOM") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF") << QString(QChar(0xFEFF)) << true
                                    << false;
    }
    void byteRoundTrips()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(bool, bom);
        QFETCH(bool, crlf);
        Worktree w;
        const QString path = w.write(QStringLiteral("f.txt"), bytes);
        const EditorFile::Loaded loaded = EditorFile::read(path, w.root());
        QCOMPARE(int(loaded.outcome), int(Outcome::editable));
        QCOMPARE(loaded.text, text);
        QCOMPARE(loaded.format.bom, bom);
        QCOMPARE(loaded.format.crlf, crlf);
        const EditorFile::Saved saved = EditorFile::write(loaded.place, loaded.text, loaded.format, 0644);
        QVERIFY2(saved.ok, qPrintable(saved.error));
        QCOMPARE(readAll(path), bytes);
        // The stamp returned by a save equals one taken afterwards, so a caller comparing them
        // does not see its own save as a change.
        QCOMPARE(saved.stamp, EditorFile::stamp(loaded.place));
        // An edit keeps the file's line ends and BOM.
        QVERIFY(EditorFile::write(loaded.place, loaded.text + QStringLiteral("z\n"), loaded.format, 0644).ok);
        // The added "\n" is written in the file's own style: "a\r\nb" becomes "a\r\nbz\r\n".
        QCOMPARE(readAll(path), bytes + (crlf ? "z\r\n" : "z\n"));
    }

    // The place is obtained while the folder exists, then the folder is removed. The save has to
    // report an error text and must not bring the file back.
    void saveFailsInARemovedFolder()
    {
        Worktree w;
        QDir().mkpath(w.path(QStringLiteral("sub")));
        const QString path = w.write(QStringLiteral("sub/a.txt"), "a\n");
        const EditorFile::Place place = EditorFile::read(path, w.root()).place;
        QVERIFY(QDir(w.path(QStringLiteral("sub"))).removeRecursively());
        const EditorFile::Saved saved = EditorFile::write(place, QStringLiteral("b\n"), {}, 0644);
        QVERIFY(!saved.ok);
        QVERIFY(!saved.error.isEmpty());
        QVERIFY(!QFileInfo::exists(path));
    }

    // A save through a link inside the worktree writes its target and keeps the link.
    void saveThroughALinkKeepsIt()
    {
        Worktree w;
        const QString target = w.write(QStringLiteral("target.txt"), "a\n");
        const QString link = w.path(QStringLiteral("link.txt"));
        QVERIFY(QFile::link(target, link));
        const EditorFile::Loaded loaded = EditorFile::read(link, w.root());
        QCOMPARE(int(loaded.outcome), int(Outcome::editable));
        QVERIFY(EditorFile::write(loaded.place, QStringLiteral("b\n"), {}, 0644).ok);
        QCOMPARE(readAll(target), QByteArray("b\n"));
        // Replacing the link's own path with a new file would leave a plain file here and the
        // target unchanged.
        QVERIFY(QFileInfo(link).isSymLink());
    }

    void stampsTellChanges()
    {
        Worktree w;
        const QString path = w.write(QStringLiteral("a.txt"), "a\n");
        const EditorFile::Loaded loaded = EditorFile::read(path, w.root());
        const EditorFile::Stamp before = EditorFile::stamp(loaded.place);
        QCOMPARE(before.kind, ContainedFile::Entry::Kind::file);
        QCOMPARE(loaded.stamp, before);
        // The content grows from 2 to 3 bytes, so the size changes along with the content.
        w.write(QStringLiteral("a.txt"), "ab\n");
        QVERIFY(EditorFile::stamp(loaded.place) != before);
        QFile::remove(path);
        // A deleted file still gets a stamp, with the kind missing, from the place found earlier.
        QCOMPARE(EditorFile::stamp(loaded.place).kind, ContainedFile::Entry::Kind::missing);
    }
};

// The Q_OBJECT class is defined in this source file, so its moc output has to be included after
// it.
QTEST_MAIN(TestEditorFile)
#include "tst_editorfile.moc"
