/*
 * Checks the way of an attachment from picking or pasting to the bytes that are sent, with real
 * files in temporary folders. Picking and pasting give attachments plus refusal sentences for what
 * was left out; loading later reads the picked items and either returns them all or fails as a
 * whole. Since a file can change between those two steps, the loading test alters one after it was
 * picked and expects the same kinds of refusal again. The last test asks the thumbnail provider
 * for pictures as the QML engine would.
 */
#include "Composer/ComposerAttachments.h"
#include "Composer/ComposerThumbnails.h"

#include "Await.h"

#include <QtCore/QFile>
#include <QtCore/QMimeData>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The path of the file written, or nothing when it could not be written.
std::optional<QString> write(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    // WriteOnly truncates, so writing to an existing name replaces the content. The QFile closes
    // when the function returns, which puts buffered bytes on disk before the caller uses the
    // path.
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return std::nullopt;
    return path;
}

// A QImage made from a size has uninitialised pixels, so it is filled to make its content defined.
QImage solid(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return image;
}

QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // QImage::save needs a device that is open for writing; the encoded bytes land in the array
    // behind the buffer.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// For attachments as picked, whose content may still be a path. The overload below takes the
// loaded kind, which carries its bytes.
QStringList names(const QList<ComposerAttachment> &attachments)
{
    QStringList out;
    for (const ComposerAttachment &a : attachments)
        out << a.filename;
    return out;
}

QStringList names(const QList<PendingAttachment> &attachments)
{
    QStringList out;
    for (const PendingAttachment &a : attachments)
        out << a.filename;
    return out;
}

} // namespace

// Qt Test creates one object and calls the slots on it. There are no members, and files live in a
// QTemporaryDir local to a call, which removes them when it goes out of scope.
class TestComposerAttaching final : public QObject
{
    Q_OBJECT

private slots:
    // What may be picked: regular files within the limit. Folders, pipes, missing files and
    // files over the limit are refused with a sentence that names them.
    void picking_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("refusal"); // empty: attached

        QTest::newRow("text file") << "file" << "";
        QTest::newRow("link to a file") << "link" << "";
        QTest::newRow("folder") << "folder" << "drafts is a folder; attach the files in it instead";
        QTest::newRow("pipe") << "fifo" << "pipe is not a regular file";
        // The sentence names the file by its last path part, not by the whole path.
        QTest::newRow("missing") << "missing" << "gone.txt does not exist";
        QTest::newRow("over 50 MiB") << "huge" << "disk.img is larger than 50 MiB";
        // The limit itself is still allowed; the row above, one byte more, is refused.
        QTest::newRow("exactly 50 MiB") << "limit" << "";
        QTest::newRow("mode 000") << "unreadable" << "secret.txt cannot be read: permission denied";
    }
    void picking()
    {
        QFETCH(QString, kind);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        QString path;
        if (kind == QLatin1String("file")) {
            const std::optional<QString> written = write(dir, QStringLiteral("notes.txt"), "hello");
            QVERIFY(written);
            path = *written;
        } else if (kind == QLatin1String("link")) {
            const std::optional<QString> target = write(dir, QStringLiteral("target.txt"), "hello");
            QVERIFY(target);
            path = dir.filePath(QStringLiteral("link.txt"));
            // QFile::link makes a symbolic link here. The checks at the end expect the link's own
            // name and path, so the link is followed to judge the file but not replaced by its
            // target.
            QVERIFY(QFile::link(*target, path));
        } else if (kind == QLatin1String("folder")) {
            path = dir.filePath(QStringLiteral("drafts"));
            QVERIFY(QDir().mkdir(path));
        } else if (kind == QLatin1String("fifo")) {
            path = dir.filePath(QStringLiteral("pipe"));
            // An ordinary open for reading waits on a pipe until someone writes to it, and nobody
            // does here, so the refusal must not depend on such an open. encodeName gives the
            // bytes the POSIX call takes.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == QLatin1String("missing")) {
            // Nothing is created, so this path leads nowhere.
            path = dir.filePath(QStringLiteral("gone.txt"));
        } else if (kind == QLatin1String("huge") || kind == QLatin1String("limit")) {
            // Both kinds share this branch and differ by one byte, kMaxFileBytes against
            // kMaxFileBytes + 1, to pin the limit from both sides.
            path = dir.filePath(kind == QLatin1String("huge") ? QStringLiteral("disk.img") : QStringLiteral("limit.bin"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Sparse: nothing is written.
            QVERIFY(file.resize(ComposerAttachments::kMaxFileBytes + (kind == QLatin1String("huge") ? 1 : 0)));
        } else if (kind == QLatin1String("unreadable")) {
            // Mode bits do not stop root from reading, so the expected refusal could not come
            // about.
            if (::geteuid() == 0)
                QSKIP("root reads files of mode 000");
            const std::optional<QString> written = write(dir, QStringLiteral("secret.txt"), "hidden");
            QVERIFY(written);
            path = *written;
            // An empty set of permissions clears all mode bits. Opening for reading then fails
            // although the file exists and has an allowed size.
            QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        }

        // No limit is passed, so the default applies, which the 50 MiB rows rely on.
        const ComposerAttachments::Made made = ComposerAttachments::fromLocalFiles({path});
        if (refusal.isEmpty()) {
            QCOMPARE(made.refusals, QStringList());
            QCOMPARE(made.attachments.size(), 1);
            QCOMPARE(made.attachments[0].filename, QFileInfo(path).fileName());
            QCOMPARE(made.attachments[0].filePath(), QFileInfo(path).absoluteFilePath());
        } else {
            QCOMPARE(made.refusals, QStringList{refusal});
            QCOMPARE(made.attachments.size(), 0);
        }
    }

    void pickingKeepsOrderAndTheRest()
    {
        QTemporaryDir dir;
        const std::optional<QString> a = write(dir, QStringLiteral("a.png"), "x");
        const QString folder = dir.filePath(QStringLiteral("sub"));
        QVERIFY(QDir().mkdir(folder));
        const std::optional<QString> b = write(dir, QStringLiteral("b"), "y");
        QVERIFY(a && b);
        // The folder in second place is refused and leaves no gap: the others keep their order,
        // and one bad item does not stop those after it.
        const ComposerAttachments::Made made = ComposerAttachments::fromLocalFiles({*b, folder, *a, *b});
        QCOMPARE(names(made.attachments), (QStringList{"b", "a.png", "b"}));
        // The same file twice: two attachments, told apart by id.
        QVERIFY(made.attachments[0].id != made.attachments[2].id);
        QVERIFY(made.attachments[0] != made.attachments[2]);
        // The type follows the name, not the content: a.png holds the single letter x and still
        // counts as a PNG, while b has no extension and gets no type.
        QCOMPARE(made.attachments[1].mimeType, QStringLiteral("image/png"));
        QCOMPARE(made.attachments[0].mimeType, QString());
        QCOMPARE(made.refusals.size(), 1);
    }

    // Pasted images are numbered by their place, also when one of them cannot be encoded.
    void imagesAreNumberedByPlace()
    {
        // The null image takes place 1 and is refused under the unnumbered name, so the two good
        // ones are called 2 and 3. Numbering after dropping the bad image would shift them.
        const ComposerAttachments::Made made = ComposerAttachments::fromImages({QImage(), solid(4, 4), solid(2, 3)});
        QCOMPARE(names(made.attachments), (QStringList{"pasted-image-2.png", "pasted-image-3.png"}));
        QCOMPARE(made.refusals, QStringList{"pasted-image.png could not be encoded as PNG"});
        for (const ComposerAttachment &a : made.attachments) {
            QCOMPARE(a.mimeType, QStringLiteral("image/png"));
            QVERIFY(!a.isFile());
        }
        // Decoding the stored bytes shows that they are a real PNG and that the second attachment
        // belongs to the 2 by 3 image.
        const QImage back = QImage::fromData(std::get<ComposerAttachment::Data>(made.attachments[1].payload).bytes, "PNG");
        QCOMPARE(back.size(), QSize(2, 3));
        QCOMPARE(names(ComposerAttachments::fromImages({solid(1, 1)}).attachments), QStringList{"pasted-image.png"});
    }

    // The paste and drag columns hold the yes or no answers, the last two how many files and
    // images contentOf extracts. Content is extracted independently of the paste answer: "text and
    // image" is no attachment paste, yet one image is found.
    void pasteAndDragTests_data()
    {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("paste");
        QTest::addColumn<bool>("drag");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("images");

        const QList<QUrl> file{QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))};
        // A URL that is not a local file does not count as a file, even with an image's extension.
        const QList<QUrl> web{QUrl(QStringLiteral("https://example.org/a.png"))};
        // Files win over everything; text wins over an image for a paste, not for a drag.
        QTest::newRow("file") << file << "" << false << true << true << 1 << 0;
        // The image count is 0 because the local file takes its place, so one copied picture does
        // not arrive twice.
        QTest::newRow("file and image") << file << "" << true << true << true << 1 << 0;
        QTest::newRow("file and text") << file << "/tmp/a.txt" << false << true << true << 1 << 0;
        QTest::newRow("text and image") << QList<QUrl>() << "caption" << true << false << true << 0 << 1;
        QTest::newRow("image alone") << QList<QUrl>() << "" << true << true << true << 0 << 1;
        QTest::newRow("text alone") << QList<QUrl>() << "hello" << false << false << false << 0 << 0;
        QTest::newRow("web link") << web << "" << false << false << false << 0 << 0;
        // A link also reads as text, and text wins a paste.
        QTest::newRow("web link and image") << web << "" << true << false << true << 0 << 1;
        QTest::newRow("nothing") << QList<QUrl>() << "" << false << false << false << 0 << 0;
    }
    void pasteAndDragTests()
    {
        QFETCH(QList<QUrl>, urls);
        QFETCH(QString, text);
        QFETCH(bool, image);
        QFETCH(bool, paste);
        QFETCH(bool, drag);
        QFETCH(int, files);
        QFETCH(int, images);
        QMimeData mime;
        // An empty cell sets nothing, so that format is truly absent from the clipboard data
        // rather than present and empty.
        if (!urls.isEmpty())
            mime.setUrls(urls);
        if (!text.isEmpty())
            mime.setText(text);
        if (image)
            mime.setImageData(solid(3, 3));
        QCOMPARE(ComposerAttachments::pasteHasAttachments(mime), paste);
        QCOMPARE(ComposerAttachments::dragHasMedia(mime), drag);
        const ComposerAttachments::MimeContent content = ComposerAttachments::contentOf(mime);
        QCOMPARE(content.files.size(), files);
        QCOMPARE(content.images.size(), images);
    }

    void makingRunsAndKeepsRefusals()
    {
        QTemporaryDir dir;
        const std::optional<QString> a = write(dir, QStringLiteral("a.txt"), "a");
        const std::optional<QString> big = write(dir, QStringLiteral("big.bin"), QByteArray(64, 'x'));
        QVERIFY(a && big);
        ComposerAttachments::MimeContent content;
        content.files = {*a, *big};
        // The limit of 10 bytes lets the 1-byte file through and refuses the 64-byte one. The
        // refusal comes back through the asynchronous result beside the good file and gives the
        // small limit in bytes, not MiB.
        const ComposerAttachments::Made made = await(ComposerAttachments::make(content, 10));
        QCOMPARE(names(made.attachments), QStringList{"a.txt"});
        QCOMPARE(made.refusals, QStringList{"big.bin is larger than 10 bytes"});
    }

    // Loading reads every file whole, in order, and refuses the whole message when one cannot be
    // read, naming it.
    void loading_data()
    {
        // The value selects a branch in loading(); an empty one leaves the file alone.
        QTest::addColumn<QString>("change"); // what happens to b.txt after it was picked
        QTest::addColumn<QString>("failure");

        QTest::newRow("untouched") << "" << "";
        QTest::newRow("deleted") << "delete" << "b.txt does not exist";
        QTest::newRow("replaced by a folder") << "folder" << "b.txt is a folder; attach the files in it instead";
        QTest::newRow("replaced by a pipe") << "fifo" << "b.txt is not a regular file";
        QTest::newRow("grown over the limit") << "grow" << "b.txt is larger than 16 bytes";
        QTest::newRow("mode 000") << "unreadable" << "b.txt cannot be read: permission denied";
    }
    void loading()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        QTemporaryDir dir;
        const std::optional<QString> a = write(dir, QStringLiteral("a.txt"), "first");
        const std::optional<QString> written = write(dir, QStringLiteral("b.txt"), "second");
        QVERIFY(a && written);
        const QString b = *written;
        // Both files fit the limit of 16 when picked, with 5 and 6 bytes, so a failure further
        // down comes from the change and not from picking.
        QList<ComposerAttachment> picked = ComposerAttachments::fromLocalFiles({*a, b}, 16).attachments;
        // Placed between the files, so the order check covers both kinds of content. A PNG's
        // signature and header already take more than 16 bytes, so the untouched row also shows
        // that the file limit is not applied to pasted bytes.
        picked.insert(1, ComposerAttachments::fromImages({solid(1, 1)}).attachments[0]);
        QCOMPARE(picked.size(), 3);

        if (change == QLatin1String("delete")) {
            QVERIFY(QFile::remove(b));
        } else if (change == QLatin1String("folder")) {
            QVERIFY(QFile::remove(b));
            QVERIFY(QDir().mkdir(b));
        } else if (change == QLatin1String("fifo")) {
            // The file has to go first, because mkfifo fails when the name exists.
            QVERIFY(QFile::remove(b));
            QCOMPARE(::mkfifo(QFile::encodeName(b).constData(), 0600), 0);
        } else if (change == QLatin1String("grow")) {
            // Replaces the 6 bytes with 17, one more than the limit that load is given.
            QVERIFY(write(dir, QStringLiteral("b.txt"), QByteArray(17, 'z')));
        } else if (change == QLatin1String("unreadable")) {
            if (::geteuid() == 0)
                QSKIP("root reads files of mode 000");
            QVERIFY(QFile::setPermissions(b, QFileDevice::Permissions()));
        }

        const ComposerAttachments::Loaded loaded = await(ComposerAttachments::load(picked, 16));
        if (failure.isEmpty()) {
            QCOMPARE(loaded.failure, std::nullopt);
            QCOMPARE(names(loaded.attachments), (QStringList{"a.txt", "pasted-image.png", "b.txt"}));
            QCOMPARE(loaded.attachments[0].data, QByteArray("first"));
            QCOMPARE(loaded.attachments[2].data, QByteArray("second"));
            // Pasted bytes pass through as they were made, without being encoded a second time.
            QCOMPARE(loaded.attachments[1].data, std::get<ComposerAttachment::Data>(picked[1].payload).bytes);
        } else {
            QCOMPARE(loaded.failure, std::optional<QString>(failure));
            // a.txt and the image could be read, but nothing is handed back, so a message cannot
            // go out with part of its attachments.
            QCOMPARE(loaded.attachments.size(), 0);
        }
    }

    // The stored path is relative and is joined to the worktree given. The shown name comes from
    // the record, not from the longer file name on disk, and the file need not exist, as nothing
    // is read.
    void queuedAttachmentPointsIntoTheWorktree()
    {
        const ComposerAttachment a = ComposerAttachments::fromQueued(
            QueuedAttachment{QUuid::createUuid(), QStringLiteral("shot.png"), QStringLiteral(".kelvane/attachments/0badf00d-shot.png")},
            QStringLiteral("/w/tree"));
        QCOMPARE(a.filename, QStringLiteral("shot.png"));
        QCOMPARE(a.filePath(), QStringLiteral("/w/tree/.kelvane/attachments/0badf00d-shot.png"));
        QCOMPARE(a.mimeType, QStringLiteral("image/png"));
    }

    // Thumbnails: pictures of image files and pasted images, nothing for other files, made on the
    // pool and scaled down.
    void thumbnails()
    {
        QTemporaryDir dir;
        const std::optional<QString> png = write(dir, QStringLiteral("photo.png"), pngOf(solid(400, 200)));
        const std::optional<QString> text = write(dir, QStringLiteral("notes.txt"), "just words");
        // The name claims a PNG but the content is not one, so it gets as far as a request and
        // fails at decoding.
        const std::optional<QString> fake = write(dir, QStringLiteral("fake.png"), "not a png at all");
        QVERIFY(png && text && fake);
        const QList<ComposerAttachment> files = ComposerAttachments::fromLocalFiles({*png, *text, *fake}).attachments;
        const ComposerAttachment pasted = ComposerAttachments::fromImages({solid(80, 80)}).attachments[0];

        // A file that is not an image has an empty source, so no picture is ever requested for it.
        QCOMPARE(ComposerThumbnails::source(files[1]), QString());
        QVERIFY(ComposerThumbnails::source(files[0]).startsWith(QLatin1String("image://composerthumb/f/")));

        ComposerThumbnails provider;
        const auto fetch = [&](const QString &source) {
            const QString id = source.mid(QStringLiteral("image://composerthumb/").size());
            // The caller owns the response, and the texture factory taken from it further down, so
            // both are held in smart pointers.
            std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(id, QSize(52, 52)));
            QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
            // The wait runs the event loop until the response reports that it is done or 5 seconds
            // are over.
            if (!finished.wait(5000))
                return std::pair(QSize(), QStringLiteral("timed out"));
            std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
            return std::pair(factory ? factory->image().size() : QSize(), response->errorString());
        };
        const auto photo = fetch(ComposerThumbnails::source(files[0]));
        QCOMPARE(photo.second, QString());
        // The 400 by 200 picture is scaled to cover the 52 by 52 box, not to fit inside it: the
        // shorter side goes from 200 to 52, a factor of 0.26, and the longer one becomes 400 *
        // 0.26 = 104.
        QCOMPARE(photo.first, QSize(104, 52));
        QVERIFY(!fetch(ComposerThumbnails::source(files[2])).second.isEmpty());

        // A pasted image has a picture only while its composer offers it.
        QVERIFY(!fetch(ComposerThumbnails::source(pasted)).second.isEmpty());
        // The bytes are registered under the attachment's id by a static call, and the provider
        // made above finds them there. Every offer needs its withdraw, after which the same source
        // fails again.
        ComposerThumbnails::offer(pasted.id, std::get<ComposerAttachment::Data>(pasted.payload).bytes);
        QCOMPARE(fetch(ComposerThumbnails::source(pasted)).first, QSize(52, 52));
        ComposerThumbnails::withdraw(pasted.id);
        QVERIFY(!fetch(ComposerThumbnails::source(pasted)).second.isEmpty());
    }
};

// The image and Qt Quick types are used here, so the test runs on a GUI application object and not
// on a bare QCoreApplication.
QTEST_MAIN(TestComposerAttaching)
#include "tst_composerattaching.moc"
