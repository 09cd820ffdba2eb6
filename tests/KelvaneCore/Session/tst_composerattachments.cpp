/*
 * Checks the way of an attached file from its raw name to the message text and back. materialize
 * cleans each name, stores the bytes below the worktree and returns relative paths; augment
 * appends these to a message as a block, split takes that block off again, and displayName turns a
 * stored path back into the name to show. The queued message that carries such paths is checked as
 * JSON, both for its exact bytes and for missing keys. File tests work in temporary folders of
 * their own, and the one that lowers a process-wide limit puts it back before it judges the
 * result.
 */
#include "Coding/JSONCoding.h"
#include "Records/QueuedMessage.h"
#include "Session/ComposerAttachment.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/resource.h>

using namespace kelvane;
namespace AM = AttachmentMaterializer;

// Lets the struct be a column type for QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(AM::SplitMessage)

namespace {

// Must equal the wording augment writes: split accepts the exact line and nothing near it, as the
// rows with another wording or a trailing blank show.
const QString kHeaderOne = QStringLiteral("Attached file (in the working tree):");
const QString kHeaderMany = QStringLiteral("Attached files (in the working tree):");
// Has the stored form: eight hexadecimal digits, a dash, then the cleaned name.
const QString kPathA = QStringLiteral(".kelvane/attachments/0a1b2c3d-plan.txt");
const QString kPathB = QStringLiteral(".kelvane/attachments/ffff0000-shot.png");

// Every file below root, relative to it.
QStringList filesBelow(const QString &root)
{
    QStringList files;
    // The Hidden flag is needed because the attachments lie below .kelvane, which would be skipped
    // as a dot folder without it.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(root).relativeFilePath(it.next()));
    // The iterator promises no order, so callers compare against a sorted list.
    files.sort();
    return files;
}

// An unreadable file gives a marker instead of empty bytes, which would otherwise pass for the
// attachment that really is empty.
QByteArray readAttachedFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestTranscriptAttachments final : public QObject
{
    Q_OBJECT

private slots:
    void sanitizeFilename_data();
    void sanitizeFilename();
    void materialize();
    void materializeNothing();
    void materializeFailures();
    void augment_data();
    void augment();
    void split_data();
    void split();
    void displayName_data();
    void displayName();
    void queuedMessageCoding();
    void queuedMessageMissingKeys_data();
    void queuedMessageMissingKeys();
};

void TestTranscriptAttachments::sanitizeFilename_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sanitized");

    QTest::newRow("path components dropped") << "../../notes/plan.txt" << "plan.txt";
    QTest::newRow("climbing out of the folder") << "../../x" << "x";
    // The last component that is not empty counts, so a closing slash does not lead to the
    // fallback name.
    QTest::newRow("trailing slash") << "photos/2024/" << "2024";
    QTest::newRow("blanks and brackets") << "my photo (1).png" << "my_photo_(1).png";
    QTest::newRow("kept punctuation") << "[draft]_v2-final.tar.gz" << "[draft]_v2-final.tar.gz";
    QTest::newRow("other punctuation") << "a;b&c$d~e.txt" << "a_b_c_d_e.txt";
    QTest::newRow("accented letters kept") << QStringLiteral("R\u00e9sum\u00e9 \u0161kola.pdf")
                                           << QStringLiteral("R\u00e9sum\u00e9_\u0161kola.pdf");
    // The accent is a code point of its own after the "e"; replacing it would leave an underscore
    // in the middle of the word.
    QTest::newRow("combining mark kept") << QStringLiteral("cafe\u0301.md") << QStringLiteral("cafe\u0301.md");
    QTest::newRow("other scripts and digits") << QStringLiteral("\u6587\u4ef6\u0661\u0662.txt")
                                              << QStringLiteral("\u6587\u4ef6\u0661\u0662.txt");
    // The character takes two UTF-16 units, so a replacement unit by unit would give two
    // underscores.
    QTest::newRow("emoji is one scalar, one underscore") << QStringLiteral("\U0001F600.png") << "_.png";
    // Three figures and the two joiners between them make five scalars and so five underscores.
    QTest::newRow("joined emoji, one underscore per scalar")
        << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467.jpg") << "_____.jpg";
    QTest::newRow("empty") << "" << "attachment";
    QTest::newRow("only dots") << "...." << "attachment";
    QTest::newRow("one dot") << "." << "attachment";
    QTest::newRow("parent folder") << "notes/.." << "attachment";
    // The blank becomes an underscore, and the result no longer consists of dots alone, so the
    // fallback does not apply.
    QTest::newRow("dots after replacement stay") << ". ." << "._.";
    QTest::newRow("the root") << "/" << "_";

    // 196 letters and ".pdf" make 200 characters. Keeping the end leaves 116 letters and the
    // extension.
    const QString longName = QString(196, QLatin1Char('a')) + QStringLiteral(".pdf");
    QTest::newRow("200 characters keep the last 120") << longName << longName.right(120);
    // 130 pairs of a letter and its accent: 260 code units, but 130 characters of three bytes
    // each. 82 of them fill the 246 bytes exactly, which is 164 code units.
    QString decomposed;
    for (int i = 0; i < 130; ++i)
        decomposed += QStringLiteral("e\u0301");
    // 120 such characters would be 360 bytes: the file system's limit cuts them to 82.
    QTest::newRow("length counts characters, not code units")
        << decomposed << decomposed.right(2 * 82);
    // 130 code units are 65 characters and 195 bytes. A limit that counted units would cut this
    // name, so it must come back whole.
    QTest::newRow("many code units, few characters stay") << decomposed.left(130) << decomposed.left(130);
    QTest::newRow("exactly 120 stays") << QString(120, QLatin1Char('b')) << QString(120, QLatin1Char('b'));
    // The file system counts bytes: 246 are left after the prefix, a CJK character takes 3.
    const QString cjk = QString(100, QChar(0x6587));
    // The extension is kept and the stem gives way: 246 less 4 bytes for ".txt" leaves 242, and 80
    // characters take 240 of them. An 81st would bring the name to 247.
    QTest::newRow("CJK cut to the byte limit") << cjk + QStringLiteral(".txt") << cjk.left(80) + QStringLiteral(".txt");
    // 240 bytes and 3 for ".md" make 243, so nothing is cut.
    QTest::newRow("CJK within the byte limit") << cjk.left(80) + QStringLiteral(".md") << cjk.left(80) + QStringLiteral(".md");
}

void TestTranscriptAttachments::sanitizeFilename()
{
    QFETCH(QString, name);
    QFETCH(QString, sanitized);
    QCOMPARE(AM::sanitizeFilename(name), sanitized);
}

// Stores a mixed list in one call and expects one path per attachment, in the same order. The list
// holds two fallback names, two equal names, binary and empty data, and names on both sides of the
// byte limit: 81 CJK characters with ".txt" are 247 bytes and lose one, 79 are 241 and stay.
void TestTranscriptAttachments::materialize()
{
    QTemporaryDir worktree;
    QVERIFY(worktree.isValid());
    const QList<PendingAttachment> attachments{
        {QStringLiteral("../../notes/plan.txt"), QByteArray("the plan\n")},
        {QString(), QByteArray("\x00\x01\x02", 3)},
        {QStringLiteral("...."), QByteArray()},
        {QString(200, QLatin1Char('n')), QByteArray("long")},
        {QStringLiteral("same.txt"), QByteArray("first")},
        {QStringLiteral("same.txt"), QByteArray("second")},
        {QString(81, QChar(0x6587)) + QStringLiteral(".txt"), QByteArray("81 characters")},
        {QString(79, QChar(0x6587)) + QStringLiteral(".txt"), QByteArray("79 characters")},
    };
    const QStringList paths = AM::materialize(attachments, worktree.path());
    QCOMPARE(paths.size(), attachments.size());

    // Captures what follows the prefix. The prefix itself is not known beforehand, so just its
    // form is checked.
    const QRegularExpression stored(QStringLiteral("^\\.kelvane/attachments/[0-9a-f]{8}-(.+)$"));
    const QStringList names{QStringLiteral("plan.txt"), QStringLiteral("attachment"), QStringLiteral("attachment"),
                            QString(120, QLatin1Char('n')), QStringLiteral("same.txt"), QStringLiteral("same.txt"),
                            QString(80, QChar(0x6587)) + QStringLiteral(".txt"),
                            QString(79, QChar(0x6587)) + QStringLiteral(".txt")};
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const auto match = stored.match(paths.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(paths.at(i)));
        QCOMPARE(match.captured(1), names.at(i));
        // For the two files called same.txt this also shows that the second did not overwrite the
        // first, as each path must give back its own bytes.
        QCOMPARE(readAttachedFile(worktree.filePath(paths.at(i))), attachments.at(i).data);
        QCOMPARE(AM::displayName(paths.at(i)), names.at(i));
    }
    // Nothing lands outside the folder, and no temporary file is left behind.
    QStringList expected = paths;
    // Sorted because filesBelow sorts too; with equal lists, any stray file below the worktree
    // would show up.
    expected.sort();
    QCOMPARE(filesBelow(worktree.path()), expected);
}

// An empty list must leave the worktree untouched, without even the folder.
void TestTranscriptAttachments::materializeNothing()
{
    QTemporaryDir worktree;
    QVERIFY(AM::materialize({}, worktree.path()).isEmpty());
    QVERIFY(!QFileInfo::exists(worktree.filePath(QStringLiteral(".kelvane"))));
}

// Goes through three failures: a folder that cannot be made, a folder that is a link, and a write
// that breaks off in the middle of the list. Each must end in a FileError.
void TestTranscriptAttachments::materializeFailures()
{
    QTemporaryDir worktree;
    // A folder that cannot be made: a file stands where it would go.
    QFile blocker(worktree.filePath(QStringLiteral(".kelvane")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY_THROWS_EXCEPTION(FileError, std::ignore = AM::materialize({{QStringLiteral("a.txt"), "a"}}, worktree.path()));
    // The same worktree serves the last part, which needs to create the folder where the blocker
    // stood.
    QVERIFY(blocker.remove());

    // The agent made the folder, or the one above it, a link out of the worktree: nothing is
    // written through it.
    for (const QString &link : {QStringLiteral(".kelvane"), QStringLiteral(".kelvane/attachments")}) {
        QTemporaryDir agents;
        QTemporaryDir outside;
        QVERIFY(QDir().mkpath(agents.filePath(QStringLiteral(".kelvane"))));
        // On the first pass this removes the folder just made, so that the link can take its name.
        // On the second there is nothing to remove; the call fails without effect and .kelvane
        // stays as the link's parent.
        QDir(agents.path()).rmdir(link);
        QVERIFY(QFile::link(outside.path(), agents.filePath(link)));
        QVERIFY_THROWS_EXCEPTION(FileError, std::ignore = AM::materialize({{QStringLiteral("a.txt"), "a"}}, agents.path()));
        // Hidden entries are listed too, so a temporary file with a leading dot would also be
        // noticed.
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // The second file cannot be written (larger than this process may write): the first file
    // stays, nothing after the failure is written.
    const QList<PendingAttachment> attachments{
        {QStringLiteral("first.txt"), "1"},
        {QStringLiteral("second.bin"), QByteArray(2 << 20, 'x')},
        {QStringLiteral("third.txt"), "3"},
    };
    // Kept so the old limit can be put back. It applies to the whole process, so the tests after
    // this one would run into it.
    struct rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default this signal ends the process. Ignored, it lets the write fail with an error
    // instead, so it has to be set before the limit drops.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // One MiB, half the size of second.bin. Just the soft limit goes down; the hard one stays, so
    // the process may raise it again without special rights.
    small.rlim_cur = 1 << 20;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is stored and judged after the limit and the handler are back, because a failing
    // QVERIFY returns at once and would skip both.
    bool failed = false;
    try {
        std::ignore = AM::materialize(attachments, worktree.path());
    } catch (const FileError &e) {
        // Another kind of FileError leaves the flag false and so fails the test.
        failed = e.kind() == FileError::Kind::System;
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previousHandler);
    QVERIFY(failed);
    const QStringList written = filesBelow(worktree.path());
    // One file means that neither a partial second file nor a leftover temporary one remains.
    QCOMPARE(written.size(), 1);
    QVERIFY2(written.first().endsWith(QLatin1String("-first.txt")), qPrintable(written.first()));
}

void TestTranscriptAttachments::augment_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("augmented");

    // Without paths the text comes back as it was, closing line feeds included.
    QTest::newRow("no paths") << "just text\n\n" << QStringList() << "just text\n\n";
    // With no text to follow, a full sentence takes the place of the header, so the message still
    // asks for something.
    QTest::newRow("empty message, one path")
        << "" << QStringList{kPathA}
        << QStringLiteral("Please take a look at the attached file (in the working tree):\n- ") + kPathA;
    QTest::newRow("empty message, two paths")
        << "" << QStringList{kPathA, kPathB}
        << QStringLiteral("Please take a look at the attached files (in the working tree):\n- ") + kPathA
               + QStringLiteral("\n- ") + kPathB;
    QTest::newRow("message, one path") << "Look" << QStringList{kPathA}
                                       << QStringLiteral("Look\n\n") + kHeaderOne + QStringLiteral("\n- ") + kPathA;
    QTest::newRow("message, two paths")
        << "Fix this" << QStringList{kPathA, kPathB}
        << QStringLiteral("Fix this\n\n") + kHeaderMany + QStringLiteral("\n- ") + kPathA + QStringLiteral("\n- ")
               + kPathB;
    // The message is not trimmed before the test for emptiness, so a single blank gets the header
    // form and is kept.
    QTest::newRow("blank message counts as a message")
        << " " << QStringList{kPathA} << QStringLiteral(" \n\n") + kHeaderOne + QStringLiteral("\n- ") + kPathA;
}

void TestTranscriptAttachments::augment()
{
    QFETCH(QString, message);
    QFETCH(QStringList, paths);
    QFETCH(QString, augmented);
    QCOMPARE(AM::augment(message, paths), augmented);
}

void TestTranscriptAttachments::split_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<AM::SplitMessage>("split");

    // Builds the input with augment itself, so these rows check that split undoes whatever augment
    // writes.
    const auto block = [](const QString &m, const QStringList &paths) { return AM::augment(m, paths); };
    // The expected result when no block is recognised: the whole message as text and no paths.
    const auto same = [](const QString &m) { return AM::SplitMessage{m, {}}; };

    QTest::newRow("back from augment") << block(QStringLiteral("Fix this\nplease"), {kPathA, kPathB})
                                       << AM::SplitMessage{QStringLiteral("Fix this\nplease"), {kPathA, kPathB}};
    // The sentence augment puts in for an empty message is taken off too and does not turn up as
    // text.
    QTest::newRow("no text part") << block(QString(), {kPathA}) << AM::SplitMessage{QString(), {kPathA}};
    // The way back is not exact here: blank lines at the end of the text go along with the ones
    // that set off the block.
    QTest::newRow("trailing blank lines are lost") << block(QStringLiteral("Hi\n \t\n"), {kPathA})
                                                   << AM::SplitMessage{QStringLiteral("Hi"), {kPathA}};
    // Path lines are gathered from the end upwards as far as the header. The older path stands
    // above it and so stays part of the text.
    QTest::newRow("text whose last lines look like paths")
        << block(QStringLiteral("I moved\n- .kelvane/attachments/old.txt"), {kPathB})
        << AM::SplitMessage{QStringLiteral("I moved\n- .kelvane/attachments/old.txt"), {kPathB}};
    QTest::newRow("path lines typed without a header")
        << QStringLiteral("Notes\n- .kelvane/attachments/a.txt\n- .kelvane/attachments/b.txt")
        << same(QStringLiteral("Notes\n- .kelvane/attachments/a.txt\n- .kelvane/attachments/b.txt"));
    QTest::newRow("header with other wording")
        << QStringLiteral("Hi\n\nAttached files:\n- ") + kPathA << same(QStringLiteral("Hi\n\nAttached files:\n- ") + kPathA);
    QTest::newRow("header with a trailing blank")
        << QStringLiteral("Hi\n\n") + kHeaderOne + QStringLiteral(" \n- ") + kPathA
        << same(QStringLiteral("Hi\n\n") + kHeaderOne + QStringLiteral(" \n- ") + kPathA);
    QTest::newRow("only path lines") << QStringLiteral("- ") + kPathA << same(QStringLiteral("- ") + kPathA);
    // The walk starts at the last line, which is not below the attachments folder, so the valid
    // path above it is not taken either.
    QTest::newRow("a path outside the folder ends the walk")
        << QStringLiteral("Hi\n\n") + kHeaderMany + QStringLiteral("\n- ") + kPathA + QStringLiteral("\n- src/main.cpp")
        << same(QStringLiteral("Hi\n\n") + kHeaderMany + QStringLiteral("\n- ") + kPathA
                + QStringLiteral("\n- src/main.cpp"));
    // The added line feed leaves an empty last line, which is no path line, so the message stays
    // whole.
    QTest::newRow("line feed after the last path")
        << block(QStringLiteral("Hi"), {kPathA}) + QLatin1Char('\n') << same(block(QStringLiteral("Hi"), {kPathA}) + QLatin1Char('\n'));
    QTest::newRow("plain text") << QStringLiteral("hello") << same(QStringLiteral("hello"));
    QTest::newRow("empty") << QString() << same(QString());
}

void TestTranscriptAttachments::split()
{
    QFETCH(QString, message);
    QFETCH(AM::SplitMessage, split);
    const AM::SplitMessage actual = AM::split(message);
    // The fields are compared one at a time, so a failure tells which of them is wrong.
    QCOMPARE(actual.text, split.text);
    QCOMPARE(actual.attachmentPaths, split.attachmentPaths);
}

void TestTranscriptAttachments::displayName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");

    QTest::newRow("stored name") << "0a1b2c3d-report.pdf" << "report.pdf";
    QTest::newRow("stored path") << ".kelvane/attachments/0a1b2c3d-report.pdf" << "report.pdf";
    // Upper-case digits are accepted although materialize writes lower-case ones.
    QTest::newRow("upper-case digits") << "0A1B2C3D-x" << "x";
    QTest::newRow("not all hexadecimal") << "0a1b2c3g-report.pdf" << "0a1b2c3g-report.pdf";
    // The name consists of the prefix alone. Cutting it would leave nothing to show, so it is
    // kept.
    QTest::newRow("exactly nine characters") << "0a1b2c3d-" << "0a1b2c3d-";
    QTest::newRow("no dash") << "0a1b2c3d_report.pdf" << "0a1b2c3d_report.pdf";
    // One prefix is taken off and no more, so a file whose own name begins in that form keeps it.
    QTest::newRow("prefix only once") << "0a1b2c3d-0a1b2c3d-a" << "0a1b2c3d-a";
    // Unicode counts U+FF10 as a digit, so a check with a general digit test would wrongly take
    // this for a prefix.
    QTest::newRow("full-width digits are not hexadecimal")
        << QStringLiteral("\uFF10a1b2c3d-report") << QStringLiteral("\uFF10a1b2c3d-report");
}

void TestTranscriptAttachments::displayName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(AM::displayName(path), name);
}

// Fixes the encoded form byte for byte: keys in alphabetical order, and identifiers in upper case
// without braces although they are given in lower case here. Decoding the same bytes must then
// give an equal message.
void TestTranscriptAttachments::queuedMessageCoding()
{
    const QueuedMessage message{QUuid(QStringLiteral("8d6b6c1a-4e0b-4e5d-9c39-9b3b1e3b7a10")), QStringLiteral("see"),
                                {QueuedAttachment{QUuid(QStringLiteral("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f")),
                                                  QStringLiteral("plan.txt"), kPathA}}};
    const QByteArray json = JSON::encode(message);
    QCOMPARE(json, QByteArray(R"({"attachments":[{"filename":"plan.txt","id":"1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F",)"
                              R"("relativePath":".kelvane/attachments/0a1b2c3d-plan.txt"}],)"
                              R"("id":"8D6B6C1A-4E0B-4E5D-9C39-9B3B1E3B7A10","text":"see"})"));
    QCOMPARE(JSON::decode<QueuedMessage>(json), message);
}

void TestTranscriptAttachments::queuedMessageMissingKeys_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("key");

    // A complete attachment; the last two rows each take one key out of a copy.
    const QByteArray attachment = R"({"filename":"a","id":"1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F","relativePath":"r"})";
    QTest::newRow("message id") << QByteArray(R"({"attachments":[],"text":"t"})") << "id";
    QTest::newRow("message text") << QByteArray(R"({"attachments":[],"id":"1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F"})")
                                  << "text";
    QTest::newRow("message attachments") << QByteArray(R"({"id":"1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F","text":"t"})")
                                         << "attachments";
    QByteArray noPath = attachment;
    // The comma goes with the key, so the text stays valid JSON and the missing key is the sole
    // reason to fail.
    noPath.replace(R"(,"relativePath":"r")", "");
    QTest::newRow("attachment relativePath")
        << QByteArray(R"({"attachments":[)" + noPath + R"(],"id":"1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F","text":"t"})")
        << "relativePath";
    QByteArray noName = attachment;
    noName.replace(R"("filename":"a",)", "");
    QTest::newRow("attachment filename")
        << QByteArray(R"({"attachments":[)" + noName + R"(],"id":"1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F","text":"t"})")
        << "filename";
}

void TestTranscriptAttachments::queuedMessageMissingKeys()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, key);
    try {
        std::ignore = JSON::decode<QueuedMessage>(json);
        // QFAIL returns from the function and throws nothing, so the handler below does not see
        // it.
        QFAIL("decoded without a required key");
    } catch (const DecodingError &e) {
        QCOMPARE(e.kind(), DecodingError::Kind::KeyNotFound);
        // The kind alone would also fit a different missing key, so the description has to name
        // the one left out.
        QVERIFY2(e.description().contains(key), qPrintable(e.description()));
    }
}

QTEST_GUILESS_MAIN(TestTranscriptAttachments)
#include "tst_composerattachments.moc"
