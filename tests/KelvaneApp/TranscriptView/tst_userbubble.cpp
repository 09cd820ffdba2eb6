// The user bubble's facts: when a message is long, and what each attachment shows, with stored
// paths from the message text that try to leave the worktree's attachments folder.
#include "Desktop/DesktopIntegration.h"
#include "TranscriptView/UserBubble.h"
#include "TranscriptView/UserBubbleActions.h"
#include "Util/FilePaths.h"

#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// Takes the place of the real desktop so that a test launches nothing. The overrides store their
// argument and report success, so the length of opened tells how many requests got through the
// checks in openAttachment.
class RecordingDesktop final : public DesktopIntegration
{
public:
    QStringList opened;
    bool openFile(const QString &path) override
    {
        opened << path;
        return true;
    }
    bool openLink(const QUrl &url) override
    {
        opened << url.toString();
        return true;
    }
    bool openInTerminal(const QString &program, const QStringList &, const QString &) override
    {
        opened << program;
        return true;
    }
};

// Makes the parent folders first, because opening a QFile creates the file but not its directory.
// A failed open marks the test as failed and returns from this helper only; the caller goes on.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// A worktree with two stored attachments, a secret beside it and links that point out.
struct BubbleWorktree
{
    // Declared first because root is initialised from it and attachments from root; member
    // initialisers run in declaration order.
    test::TestEnvironment environment;
    QString root = environment.path(QStringLiteral("wt"));
    QString attachments = root + QStringLiteral("/.kelvane/attachments");

    BubbleWorktree()
    {
        QDir().mkpath(attachments);
        QImage image(40, 20, QImage::Format_RGB32);
        image.fill(Qt::red);
        // The eight hex digits and the dash are a stored-name prefix; the rows below expect the
        // display name without them, here shot.png.
        image.save(attachments + QStringLiteral("/0a1b2c3d-shot.png"));
        writeFile(attachments + QStringLiteral("/deadbeef-notes.txt"), "notes");
        // Text under a .png name, to show that the facts about an attachment come from its name
        // and place and not from decoding it.
        writeFile(attachments + QStringLiteral("/cafebabe-broken.png"), "not an image");
        writeFile(environment.home() + QStringLiteral("/.ssh/id_rsa"), "secret");
        // The link's own path lies inside the attachments folder and its target outside, so
        // comparing unresolved paths would let it through.
        QFile::link(environment.home() + QStringLiteral("/.ssh/id_rsa"), attachments + QStringLiteral("/12345678-key.txt"));
    }
};

} // namespace

class TestUserBubble final : public QObject
{
    Q_OBJECT

private slots:
    void isLong_data();
    void isLong();
    void attachments_data();
    void attachments();
    void attachmentsFolderThatIsALinkHoldsNothing();
    void noWorktree();
    void typeLabels_data();
    void typeLabels();
    void thumbnailSize_data();
    void thumbnailSize();
};

void TestUserBubble::isLong_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");

    // Eleven times "a\n" is 22 characters with 11 breaks. With 678 letters added the text is
    // exactly 700 long, so the first row sits at both limits and is still short; one more letter
    // makes it long.
    const QString elevenBreaks = QString(QStringLiteral("a\n")).repeated(11);
    QTest::newRow("700 characters with 11 line breaks")
        << elevenBreaks + QString(700 - 22, u'x') << false;
    QTest::newRow("701 characters") << elevenBreaks + QString(701 - 22, u'x') << true;
    // Only 23 characters, so the twelfth break alone makes it long.
    QTest::newRow("12 line breaks") << elevenBreaks + QStringLiteral("\n") << true;
    // Counted singly, these CR and LF characters would give 22 breaks and a long text.
    QTest::newRow("CR LF counts once: 11 of them") << QString(QStringLiteral("a\r\n")).repeated(11) << false;
    QTest::newRow("CR LF: 12 of them") << QString(QStringLiteral("a\r\n")).repeated(12) << true;
    // The no-break space keeps CR and LF from forming a pair, so six repeats hold 6 + 6 = 12
    // breaks.
    QTest::newRow("CR and LF apart count twice") << QString(QStringLiteral("\r\u00A0\n")).repeated(6) << true;
    QTest::newRow("U+0085 counts") << QString(QStringLiteral("a\u0085")).repeated(12) << true;
    QTest::newRow("U+2028 counts") << QString(QStringLiteral("a\u2028")).repeated(12) << true;
    QTest::newRow("U+2029 counts") << QString(QStringLiteral("a\u2029")).repeated(12) << true;
    // Two breaks in each repeat: 6 x 2 = 12.
    QTest::newRow("vertical tab and form feed count") << QString(QStringLiteral("a\u000B\u000C")).repeated(6) << true;
    QTest::newRow("tabs do not count") << QString(QStringLiteral("a\t")).repeated(100) << false;
    // A family emoji is many UTF-16 units but one character.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // One family takes 8 UTF-16 units (three surrogate pairs and two joiners), so this text has a
    // QString size of 5600 and still counts as 700 characters.
    QTest::newRow("700 emoji clusters") << family.repeated(700) << false;
    QTest::newRow("701 emoji clusters") << family.repeated(701) << true;
    // 1400 UTF-16 units, but each accent belongs to the letter before it, which leaves 700
    // characters.
    QTest::newRow("combining marks join their letter") << QStringLiteral("e\u0301").repeated(700) << false;
    QTest::newRow("empty") << QString() << false;
}

void TestUserBubble::isLong()
{
    QFETCH(QString, text);
    QTEST(UserBubble::isLong(text), "expected");
}

// Paths are relative to the worktree, as in the message text. In these rows a thumbnail is
// expected exactly where the file both exists and is an image.
void TestUserBubble::attachments_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("thumbnail");

    QTest::newRow("an image") << ".kelvane/attachments/0a1b2c3d-shot.png" << "shot.png" << true << true << true;
    QTest::newRow("a text file") << ".kelvane/attachments/deadbeef-notes.txt" << "notes.txt" << true << false << false;
    // A thumbnail source is still given here, so whoever loads it has to cope with a picture that
    // fails to decode.
    QTest::newRow("an image that will not decode still exists")
        << ".kelvane/attachments/cafebabe-broken.png" << "broken.png" << true << true << true;
    // The image flag holds without a file, since the name decides it; the thumbnail does not.
    QTest::newRow("missing file") << ".kelvane/attachments/00000000-gone.png" << "gone.png" << false << true << false;
    // The three steps up leave attachments, .kelvane and the worktree root in turn.
    QTest::newRow("dot-dot out of the worktree")
        << ".kelvane/attachments/../../../home/.ssh/id_rsa" << "id_rsa" << false << false << false;
    // Two steps up end at the worktree root, where attachments() really writes secret.txt; the
    // file is refused for its place, not because it is missing.
    QTest::newRow("dot-dot to the worktree itself")
        << ".kelvane/attachments/../../secret.txt" << "secret.txt" << false << false << false;
    QTest::newRow("a link inside the folder that points out")
        << ".kelvane/attachments/12345678-key.txt" << "key.txt" << false << false << false;
    // A directory exists at this path, but it is no attachment that could be opened.
    QTest::newRow("the folder itself") << ".kelvane/attachments/" << "attachments" << false << false << false;
    // The part before the dash is not hex, so nothing is cut from the name. No such file is
    // created, hence the false for existence.
    QTest::newRow("name without the hex prefix shown whole")
        << ".kelvane/attachments/notes-abc.txt" << "notes-abc.txt" << false << false << false;
}

void TestUserBubble::attachments()
{
    BubbleWorktree w;
    writeFile(w.root + QStringLiteral("/secret.txt"), "x");
    QFETCH(QString, path);
    const UserBubble::Attachment a = UserBubble::attachment(path, w.root);
    QTEST(a.displayName, "name");
    QTEST(a.fileExists, "exists");
    QTEST(a.isImage, "image");
    QFETCH(bool, thumbnail);
    // With an empty text and one path, the list in the variant has a single entry, the row as QML
    // receives it.
    const QVariantMap row = UserBubble::of(QString(), {path}, w.root).toVariant().value("attachments").toList().at(0).toMap();
    QCOMPARE(!row.value("thumbnailSource").toString().isEmpty(), thumbnail);
    QFETCH(bool, exists);
    // The help text promises opening only when there is something to open: "Open shot.png" against
    // plain "gone.png".
    QCOMPARE(row.value("help").toString(), exists ? QStringLiteral("Open ") + a.displayName : a.displayName);

    // Opening checks again and only ever reaches the desktop for a contained, existing file.
    auto desktop = std::make_shared<RecordingDesktop>();
    UserBubbleActions::setDesktop(desktop);
    const bool opened = UserBubbleActions::openAttachment(w.root, path);
    // The desktop is set through a static call and would outlive this test. It is taken back
    // before the comparisons, because a failing QCOMPARE returns at once and would leave the
    // recorder in place for the next row.
    UserBubbleActions::setDesktop(nullptr);
    QCOMPARE(opened, exists);
    QCOMPARE(desktop->opened.size(), exists ? 1 : 0);
    // The folder is resolved too, since the temporary directory may itself be reached through a
    // link. The slash at the end keeps a sibling whose name merely begins the same from matching.
    if (exists)
        QVERIFY(desktop->opened.first().startsWith(FilePaths::resolvingSymlinks(w.attachments) + u'/'));
}

// Here the folder itself points at .ssh, so id_rsa does lie inside the resolved folder. A check
// that resolves both sides and compares them would accept it; the attachment must still come back
// without a path.
void TestUserBubble::attachmentsFolderThatIsALinkHoldsNothing()
{
    test::TestEnvironment env;
    const QString root = env.path(QStringLiteral("wt"));
    QDir().mkpath(root + QStringLiteral("/.kelvane"));
    writeFile(env.home() + QStringLiteral("/.ssh/id_rsa"), "secret");
    QVERIFY(QFile::link(env.home() + QStringLiteral("/.ssh"), root + QStringLiteral("/.kelvane/attachments")));
    const UserBubble::Attachment a = UserBubble::attachment(QStringLiteral(".kelvane/attachments/id_rsa"), root);
    QVERIFY(!a.filePath);
    QVERIFY(!a.fileExists);
    QVERIFY(!UserBubbleActions::openAttachment(root, QStringLiteral(".kelvane/attachments/id_rsa")));
}

// A missing root is nullopt for attachment() and an empty string for openAttachment(); both lead
// to no file, while the image flag still follows from the name.
void TestUserBubble::noWorktree()
{
    const UserBubble::Attachment a = UserBubble::attachment(QStringLiteral(".kelvane/attachments/0a1b2c3d-shot.png"), std::nullopt);
    QVERIFY(!a.fileExists);
    QVERIFY(a.isImage);
    QVERIFY(!UserBubbleActions::openAttachment(QString(), QStringLiteral(".kelvane/attachments/0a1b2c3d-shot.png")));
}

void TestUserBubble::typeLabels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label"); // "*" for the type's own description
    QTest::addColumn<bool>("image");
    QTest::newRow("png") << "a.png" << "*" << true;
    QTest::newRow("JPG upper case") << "a.JPG" << "*" << true;
    QTest::newRow("svg is an image") << "a.svg" << "*" << true;
    QTest::newRow("pdf") << "a.pdf" << "*" << false;
    // The fallback label is the extension in capitals followed by "file".
    QTest::newRow("unknown extension") << "a.zzqx" << "ZZQX file" << false;
    QTest::newRow("no extension") << "Makefile" << "File" << false;
    // An empty extension is treated like none at all.
    QTest::newRow("trailing dot") << "a." << "File" << false;
}

void TestUserBubble::typeLabels()
{
    QFETCH(QString, name);
    QFETCH(QString, label);
    // Without a root no file can be looked at, so label and image flag must come from the name
    // alone.
    const UserBubble::Attachment a = UserBubble::attachment(QStringLiteral(".kelvane/attachments/") + name, std::nullopt);
    if (label == QLatin1String("*")) {
        QVERIFY(!a.typeLabel.isEmpty());
        // The description's wording may differ between systems, so the test only rules out the two
        // fallback forms, "XYZ file" and "File".
        QVERIFY2(!a.typeLabel.endsWith(QLatin1String(" file")) && a.typeLabel != QLatin1String("File"), qPrintable(a.typeLabel));
    } else {
        QCOMPARE(a.typeLabel, label);
    }
    QTEST(a.isImage, "image");
}

void TestUserBubble::thumbnailSize_data()
{
    QTest::addColumn<QSizeF>("image");
    QTest::addColumn<QSizeF>("shown");
    // The box would allow a factor of 2.6, but a small picture is not enlarged.
    QTest::newRow("small stays") << QSizeF(100, 50) << QSizeF(100, 50);
    // The box is 260 x 200 and the smaller factor wins: 260/2600 = 0.1 against 200/1000 = 0.2,
    // giving 260 x 100.
    QTest::newRow("wide fits the width") << QSizeF(2600, 1000) << QSizeF(260, 100);
    // Here the height decides: 200/2000 = 0.1 against 260/1000 = 0.26, giving 100 x 200.
    QTest::newRow("tall fits the height") << QSizeF(1000, 2000) << QSizeF(100, 200);
    // No ratio can be formed from a zero side, so the whole box is used.
    QTest::newRow("zero size") << QSizeF(0, 0) << QSizeF(260, 200);
    QTest::newRow("zero height") << QSizeF(100, 0) << QSizeF(260, 200);
}

void TestUserBubble::thumbnailSize()
{
    QFETCH(QSizeF, image);
    QTEST(UserBubble::thumbnailSize(image), "shown");
}

// No GUI application is needed: QImage, the one GUI class used here, works without it.
QTEST_GUILESS_MAIN(TestUserBubble)
#include "tst_userbubble.moc"
