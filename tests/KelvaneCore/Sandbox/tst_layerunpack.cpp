/*
 * Builds image layers as archives, has LayerUnpacker lay them over one another in a temporary
 * root, and compares the resulting tree, modes and error text with what is expected. Layers go in
 * lowest first, either as finished files or as streams whose bytes and verdict still arrive from
 * another thread. The refusal cases nest the root inside the temporary folder, so that an entry
 * climbing out leaves a trace the test can see. One case runs in a forked child, because the
 * system call filter it installs cannot be taken off again.
 */
#include "OciTestImages.h"
#include "Sandbox/BlobStream.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/LayerUnpacker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <cstddef>
#include <deque>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

using Layers = QList<QList<LayerEntry>>;
// Lets addColumn and QFETCH carry a list of layers as one test value.
Q_DECLARE_METATYPE(Layers)

namespace {

// A file that cannot be opened gives a marker text, so a comparison tells it from an empty file,
// which gives an empty array.
QByteArray layerContentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every path below the folder, relative, links not followed.
QStringList treeOf(const QString &folder)
{
    QStringList paths;
    // System brings in links whose target does not exist, as well as devices and pipes; an
    // absolute link meant for the root often dangles on the host. Hidden brings in names with a
    // leading dot, such as a whiteout marker left behind by mistake.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(folder).relativeFilePath(it.next());
    // The iterator promises no order, while the expected lists are written sorted and compared
    // position by position.
    paths.sort();
    return paths;
}

// As some kernels and seccomp profiles have it: openat2 answers ENOSYS, everything else runs.
bool withoutOpenat2()
{
    // Loads the call number and compares it: on a match the jump skips 0 statements and reaches
    // the ENOSYS answer, otherwise it skips 1 and reaches the one that allows the call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    // Without the no-new-privileges flag set first, the kernel refuses a filter from an
    // unprivileged process. Once installed, the filter stays for the life of the process and
    // passes to its children, so call this only in a process that is about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

// Qt Test runs the private slots in order; one ending in _data fills the table for the slot of the
// same name, which then runs once per row.
class tst_LayerUnpack : public QObject
{
    Q_OBJECT

private slots:
    void appliesLayers_data();
    void appliesLayers();
    void refusesHostileEntries_data();
    void refusesHostileEntries();
    void readsEveryCompression_data();
    void readsEveryCompression();
    void streamedLayerCountsOnlyOnceItChecksOut_data();
    void streamedLayerCountsOnlyOnceItChecksOut();
    void keepsModesOfClosedFolders();
    void writesDevicesAndOwnersAsRoot();
    void changesNothingOutsideWithoutOpenat2_data();
    void changesNothingOutsideWithoutOpenat2();

private:
    void unpack(const QString &root, const Layers &layers, bool asRoot,
                LayerCompression compression = LayerCompression::gzip);
};

// Writes each layer to layer-0, layer-1 and so on in the root's parent folder, then unpacks them
// in that order. A ContainerError passes through to the caller. Tests that compare the
// surroundings of the root have to leave these files out.
void tst_LayerUnpack::unpack(const QString &root, const Layers &layers, bool asRoot, LayerCompression compression)
{
    QStringList files;
    for (qsizetype i = 0; i < layers.size(); ++i) {
        const QString file = QFileInfo(root).absolutePath() + QStringLiteral("/layer-%1").arg(i);
        // Declared inside the loop so that it closes, and so flushes, before the unpacker opens
        // the file by name.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(writeLayer(layers.at(i), compression));
        files << file;
    }
    LayerUnpacker::unpack(root, files, {asRoot});
}

void tst_LayerUnpack::appliesLayers_data()
{
    QTest::addColumn<Layers>("layers");
    QTest::addColumn<QStringList>("expected"); // "path=content", "path->target" or "path/"
    using E = LayerEntry;
    // The base layer that several rows cover with a second one; what a row expects is this tree
    // less what the upper layer hides, plus what it adds.
    const QList<E> lower{E::folder("etc"),         E::file("etc/a", "a"),        E::file("etc/b", "b"),
                         E::folder("opt"),         E::folder("opt/dir"),         E::file("opt/dir/x", "x"),
                         E::folder("opt/dir/sub"), E::file("opt/dir/sub/y", "y")};
    // The marker .wh.a removes etc/a and must not show up as a file itself.
    QTest::newRow("file whiteout") << Layers{lower, {E::file("etc/.wh.a", "")}}
                                   << QStringList{"etc/",         "etc/b=b",         "opt/",       "opt/dir/",
                                                  "opt/dir/sub/", "opt/dir/sub/y=y", "opt/dir/x=x"};
    // The opaque marker empties opt/dir of x, sub and sub/y from below, but the folder itself
    // stays and takes the new file.
    QTest::newRow("opaque folder") << Layers{lower, {E::file("opt/dir/.wh..wh..opq", ""), E::file("opt/dir/new", "n")}}
                                   << QStringList{"etc/", "etc/a=a", "etc/b=b", "opt/", "opt/dir/", "opt/dir/new=n"};
    // The layer lists its own file before the marker: the marker hides only what lies below.
    QTest::newRow("opaque marker after the layer's own entries")
        << Layers{lower,
                  {E::folder("opt/dir"), E::file("opt/dir/new", "n"), E::folder("opt/dir/sub"),
                   E::file("opt/dir/sub/z", "z"), E::file("opt/dir/.wh..wh..opq", "")}}
        << QStringList{"etc/",     "etc/a=a",       "etc/b=b",      "opt/",
                       "opt/dir/", "opt/dir/new=n", "opt/dir/sub/", "opt/dir/sub/z=z"};
    QTest::newRow("whiteout of a folder")
        << Layers{lower, {E::file("opt/.wh.dir", "")}} << QStringList{"etc/", "etc/a=a", "etc/b=b", "opt/"};
    // The marker must neither fail, nor create the folder nope, nor hide the f at the top.
    QTest::newRow("whiteout in a missing folder hides nothing")
        << Layers{{E::file("f", "1")}, {E::file("nope/.wh.f", "")}} << QStringList{"f=1"};
    // The file lands in usr/lib through the link; replacing lib with a real folder would split the
    // library folder in two.
    QTest::newRow("relative link on the path stays a link")
        << Layers{{E::folder("usr"), E::folder("usr/lib"), E::symlink("lib", "usr/lib")},
                  {E::file("lib/libfoo.so", "so")}}
        << QStringList{"lib->usr/lib", "usr/", "usr/lib/", "usr/lib/libfoo.so=so"};
    // An absolute target counts from the root, as it would for a process inside the container.
    // Followed as it stands, it would write to the host's own /usr/lib.
    QTest::newRow("absolute link resolves inside the root")
        << Layers{{E::folder("usr"), E::folder("usr/lib"), E::symlink("lib", "/usr/lib")}, {E::file("lib/x", "x")}}
        << QStringList{"lib->/usr/lib", "usr/", "usr/lib/", "usr/lib/x=x"};
    // The lower folder is not empty, so its whole content has to go before the file can take the
    // name.
    QTest::newRow("upper file replaces lower folder")
        << Layers{lower, {E::file("opt/dir", "now a file")}}
        << QStringList{"etc/", "etc/a=a", "etc/b=b", "opt/", "opt/dir=now a file"};
    QTest::newRow("hard link inside the root")
        << Layers{{E::file("a", "same"), E::hardlink("b", "a")}} << QStringList{"a=same", "b=same"};
    // An archive may list a file without listing the folders above it.
    QTest::newRow("missing parents are made")
        << Layers{{E::file("deep/er/f", "f")}} << QStringList{"deep/", "deep/er/", "deep/er/f=f"};
}

void tst_LayerUnpack::appliesLayers()
{
    QFETCH(Layers, layers);
    QFETCH(QStringList, expected);
    QTemporaryDir temp;
    const QString root = temp.filePath("root");
    QVERIFY(QDir().mkpath(root));
    unpack(root, layers, false);
    QStringList seen;
    for (const QString &path : treeOf(root)) {
        const QFileInfo info(root + QLatin1Char('/') + path);
        // The link test comes first because isDir follows links: lib->usr/lib would otherwise be
        // listed as a folder.
        if (info.isSymLink()) {
            // By the stored target, not the resolved one.
            QByteArray target(4096, '\0');
            // readlink adds no terminating null, so the returned count is what cuts the target out
            // of the buffer.
            const ssize_t n = readlink(QFile::encodeName(info.filePath()).constData(), target.data(), target.size());
            seen << path + QStringLiteral("->") + QString::fromUtf8(target.left(n));
        } else if (info.isDir()) {
            seen << path + QLatin1Char('/');
        } else {
            seen << path + QLatin1Char('=') + QString::fromUtf8(layerContentOf(info.filePath()));
        }
    }
    QCOMPARE(seen, expected);
}

void tst_LayerUnpack::refusesHostileEntries_data()
{
    QTest::addColumn<Layers>("layers");
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<QString>("named"); // the entry the error must name
    using E = LayerEntry;
    QTest::newRow("dot-dot") << Layers{{E::file("../escape", "x")}} << false << "../escape";
    // Starts with an ordinary name, so looking only at the first component would miss it: from
    // root/inner it goes down into a, up twice, and ends at root/escape.
    QTest::newRow("dot-dot inside") << Layers{{E::file("a/../../escape", "x")}} << false << "a/../../escape";
    QTest::newRow("absolute") << Layers{{E::file("/escape", "x")}} << false << "/escape";
    // The link itself may be stored; the error has to come at the write through it, which is why
    // up/escape is the name expected.
    QTest::newRow("write through a link out of the root")
        << Layers{{E::symlink("up", "../../..")}, {E::file("up/escape", "x")}} << false << "up/escape";
    // Read as plain text, a/b/.. is just a. Followed, a/b leads to the root and the last step to
    // the root's parent, so c/escape would land one level above the root. Only resolving link by
    // link finds this.
    QTest::newRow("write through a link chain out of the root")
        << Layers{{E::folder("a"), E::symlink("a/b", ".."), E::symlink("c", "a/b/..")}, {E::file("c/escape", "x")}}
        << false << "c/escape";
    QTest::newRow("hard link out by dot-dot") << Layers{{E::hardlink("h", "../outside/secret")}} << false << "h";
    // For a hard link the error names the new entry, h, and not the target that caused the
    // refusal.
    QTest::newRow("hard link to an absolute path") << Layers{{E::hardlink("h", "/outside/secret")}} << false << "h";
    // From root/inner the link up leads to the temporary folder, so the target is the real secret
    // file and a link to it would succeed if nothing stopped it.
    QTest::newRow("hard link through a link out")
        << Layers{{E::symlink("up", "../.."), E::hardlink("h", "up/outside/secret")}} << false << "h";
    QTest::newRow("device node rootless")
        << Layers{{E{LayerEntry::Kind::charDevice, "null", {}, 0666}}} << false << "null";
}

void tst_LayerUnpack::refusesHostileEntries()
{
    QFETCH(Layers, layers);
    QFETCH(bool, asRoot);
    QFETCH(QString, named);
    QTemporaryDir temp;
    // Two levels deep, so a climb of one or two steps still ends in the temporary folder, where
    // the tree comparison notices it.
    const QString root = temp.filePath("root/inner");
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QDir().mkpath(temp.filePath("outside")));
    QFile secret(temp.filePath("outside/secret"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    // Taken before unpack() writes its layer files, so only the later list has to be cleared of
    // them.
    const QStringList before = treeOf(temp.path());
    try {
        unpack(root, layers, asRoot);
        QFAIL("the hostile layer was unpacked");
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::rootfsBuildFailed);
        // The quotes around the name matter: a bare h would match almost any message.
        QVERIFY2(error.detail().contains(QStringLiteral("\"%1\"").arg(named)), qPrintable(error.detail()));
    }
    // Nothing appeared or changed outside the root.
    QStringList after = treeOf(temp.path());
    // Entries that came before the refused one may remain inside the root, so its content is left
    // out, along with the layer files in its parent.
    after.removeIf([](const QString &p) {
        return p.startsWith(QLatin1String("root/inner/")) || p.contains(QLatin1String("layer-"));
    });
    QStringList expectedBefore = before;
    expectedBefore.removeIf([](const QString &p) { return p.startsWith(QLatin1String("root/inner/")); });
    QCOMPARE(after, expectedBefore);
    // The tree comparison sees names only; this catches a write into an existing file.
    QCOMPARE(layerContentOf(temp.filePath("outside/secret")), QByteArray("secret"));
    QVERIFY(!QFileInfo::exists(temp.filePath("escape")));
    QVERIFY(!QFileInfo::exists(temp.filePath("root/escape")));
}

void tst_LayerUnpack::readsEveryCompression_data()
{
    QTest::addColumn<int>("compression");
    QTest::newRow("plain") << int(LayerCompression::none);
    QTest::newRow("gzip") << int(LayerCompression::gzip);
    QTest::newRow("zstd") << int(LayerCompression::zstd);
}

void tst_LayerUnpack::readsEveryCompression()
{
    QFETCH(int, compression);
    QTemporaryDir temp;
    const QString root = temp.filePath("root");
    QVERIFY(QDir().mkpath(root));
    // The unpacker is given neither the compression nor a telling file name, so it has to find out
    // from the content.
    unpack(root, {busyboxEntries()}, false, LayerCompression(compression));
    QVERIFY(QFileInfo(root + "/bin/busybox").isExecutable());
    // symLinkTarget makes a relative target absolute from the link's own folder, so this match
    // holds for a link that stays within the root.
    QCOMPARE(QFile::symLinkTarget(root + "/bin/sh"), root + "/bin/busybox");
    QCOMPARE(QFileInfo(root + "/tmp").permissions() & QFileDevice::WriteOther, QFileDevice::WriteOther);
    // Qt's permission flags have no sticky bit, so the full mode 01777 has to come from lstat.
    struct stat st;
    QCOMPARE(lstat(QFile::encodeName(root + "/tmp").constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(01777));
}

// The verdict column says how the first layer's stream ends. Layers are counted from 1 in the
// errors, so layer 1 is the lower one.
void tst_LayerUnpack::streamedLayerCountsOnlyOnceItChecksOut_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("error"); // empty: both layers are applied
    const auto none = int(LayerCompression::none);
    const auto zstd = int(LayerCompression::zstd);
    QTest::newRow("plain, good") << none << "good" << "";
    QTest::newRow("zstd, good") << zstd << "good" << "";
    // Every entry was written whole: only the verdict tells.
    QTest::newRow("plain, mismatch after the last byte") << none << "mismatch" << "layer 1: content does not match";
    QTest::newRow("zstd, mismatch after the last byte") << zstd << "mismatch" << "layer 1: content does not match";
    QTest::newRow("gzip, fails half way")
        << int(LayerCompression::gzip) << "half" << "layer 1: content does not match";
    QTest::newRow("no byte ever came") << none << "nothing" << "layer 1: the pull stopped";
}

void tst_LayerUnpack::streamedLayerCountsOnlyOnceItChecksOut()
{
    QFETCH(int, compression);
    QFETCH(QString, verdict);
    QFETCH(QString, error);
    using E = LayerEntry;
    QTemporaryDir temp;
    const QString root = temp.filePath("root");
    QVERIFY(QDir().mkpath(root));
    QList<LayerEntry> entries{E::folder("etc")};
    // Size and letter depend on the number, so mixed-up contents show: f39 holds 4135 bytes of n,
    // as 39 % 26 is 13.
    for (int i = 0; i < 40; ++i)
        entries << E::file("etc/f" + QByteArray::number(i), QByteArray(4096 + i, char('a' + i % 26)));
    const QByteArray first = writeLayer(entries, LayerCompression(compression));
    const QByteArray second = writeLayer({E::file("etc/second", "2")}, LayerCompression::none);

    // The second layer is all there and good: only the first one's verdict can stop it.
    const auto streamOf = [&](const QString &name, const QByteArray &bytes, qsizetype upTo) {
        QFile file(temp.filePath(name));
        // QVERIFY cannot be used in a lambda that returns a value, so a failure gives a null
        // pointer, checked once both streams exist.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes.left(upTo)) != upTo)
            return std::shared_ptr<BlobStream>();
        // The bytes must be in the file before grew() announces them to a reader.
        file.close();
        auto stream = std::make_shared<BlobStream>();
        stream->begin(::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY | O_CLOEXEC));
        stream->grew(upTo);
        return stream;
    };
    // For this verdict begin() is never called, so the reader has no file to read from when the
    // failure comes.
    const std::shared_ptr<BlobStream> lower = verdict == "nothing" ? std::make_shared<BlobStream>()
                                                                   : streamOf("first", first, first.size() / 2);
    const std::shared_ptr<BlobStream> upper = streamOf("second", second, second.size());
    QVERIFY(lower && upper);
    upper->succeed();
    std::deque<std::shared_ptr<BlobStream>> layers{lower, upper};
    // Unpacking needs a thread of its own: it may have to wait for bytes that this thread delivers
    // further down. From here on only the worker touches the deque.
    QFuture<QString> unpacking = QtConcurrent::run([&] {
        // The error is turned into text here, so the result is one string, empty on success.
        try {
            LayerUnpacker::unpack(
                root,
                [&]() -> std::unique_ptr<LayerSource> {
                    // A null source tells the unpacker that there are no more layers.
                    if (layers.empty())
                        return nullptr;
                    const std::shared_ptr<BlobStream> next = layers.front();
                    layers.pop_front();
                    return next->reader();
                },
                {false});
            return QString();
        } catch (const ContainerError &failure) {
            return failure.detail();
        }
    });

    // The rest of the first layer arrives while it is being unpacked.
    if (verdict == "half") {
        lower->fail(QStringLiteral("content does not match its digest"));
    } else if (verdict == "nothing") {
        lower->fail(QStringLiteral("the pull stopped"));
    } else {
        // Appends to the same file that the stream already has open, so the descriptor sees the
        // new bytes.
        QFile file(temp.filePath("first"));
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(first.mid(first.size() / 2)), first.size() - first.size() / 2);
        file.close();
        // grew() takes the total size so far, not the amount added, and comes after the write. The
        // verdict follows last, as it covers the whole layer.
        lower->grew(first.size());
        if (verdict == "good")
            lower->succeed();
        else
            lower->fail(QStringLiteral("content does not match its digest"));
    }
    // Waits for the worker, which holds references to locals of this function.
    const QString failure = unpacking.result();
    if (error.isEmpty()) {
        QCOMPARE(failure, QString());
        // f39 is the last entry of the first archive, so its full content shows that the part
        // delivered late was read too.
        QCOMPARE(layerContentOf(root + "/etc/f39"), QByteArray(4096 + 39, char('a' + 39 % 26)));
        QCOMPARE(layerContentOf(root + "/etc/second"), QByteArray("2"));
    } else {
        QVERIFY2(failure.contains(error), qPrintable(failure));
        // The second layer was good from the start, so its absence shows that the first one's
        // verdict was awaited before going on. What the failed layer itself left in the root is
        // not checked.
        QVERIFY(!QFileInfo::exists(root + "/etc/second"));
    }
}

void tst_LayerUnpack::keepsModesOfClosedFolders()
{
    // A folder without write permission still receives its entries, and keeps its mode.
    using E = LayerEntry;
    QTemporaryDir temp;
    const QString root = temp.filePath("root");
    QVERIFY(QDir().mkpath(root));
    // One file comes in the folder's own layer and one in the next, so the folder has to be
    // writable across both and closed again afterwards.
    unpack(root, {{E::folder("ro", 0555), E::file("ro/f", "1")}, {E::file("ro/g", "2")}}, false);
    QCOMPARE(layerContentOf(root + "/ro/g"), QByteArray("2"));
    struct stat st;
    QCOMPARE(lstat(QFile::encodeName(root + "/ro").constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0555));
    // Without write permission an ordinary user could not delete the folder's files, and the
    // temporary folder would be left behind.
    chmod(QFile::encodeName(root + "/ro").constData(), 0755);
}

void tst_LayerUnpack::writesDevicesAndOwnersAsRoot()
{
    if (geteuid() != 0)
        QSKIP("device nodes and owners need root");
    QTemporaryDir temp;
    const QString root = temp.filePath("root");
    QVERIFY(QDir().mkpath(root));
    unpack(root,
           {{LayerEntry{LayerEntry::Kind::charDevice, "null", {}, 0666},
             LayerEntry{LayerEntry::Kind::fifo, "pipe", {}, 0600}}},
           true);
    struct stat st;
    QCOMPARE(lstat(QFile::encodeName(root + "/null").constData(), &st), 0);
    QVERIFY(S_ISCHR(st.st_mode));
    // Major 1, minor 3 is the null device on Linux.
    QCOMPARE(st.st_rdev, makedev(1, 3));
    // The mode has to be exact whatever the umask: with 022, creating the node alone would give
    // 0644.
    QCOMPARE(st.st_mode & 07777, mode_t(0666));
    QCOMPARE(lstat(QFile::encodeName(root + "/pipe").constData(), &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));
}

void tst_LayerUnpack::changesNothingOutsideWithoutOpenat2_data()
{
    QTest::addColumn<bool>("absolute");
    QTest::newRow("relative link") << false;
    QTest::newRow("absolute link") << true;
}

void tst_LayerUnpack::changesNothingOutsideWithoutOpenat2()
{
    // A later layer puts a link where a folder of an earlier one was; the folders' modes and
    // times are set at the end, and must not reach through it.
    QFETCH(bool, absolute);
    using E = LayerEntry;
    QTemporaryDir temp;
    const QString root = temp.filePath("root");
    const QString outside = temp.filePath("outside");
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QDir().mkpath(outside + "/b"));
    // Once root/a is a link to the outside folder, root/a/b leads here; this is the folder that a
    // late change of mode or time would hit.
    const QByteArray sentinel = QFile::encodeName(outside + "/b");
    struct stat before;
    QCOMPARE(lstat(sentinel.constData(), &before), 0);
    const QByteArray target = absolute ? QFile::encodeName(outside) : QByteArray("../outside");
    // Mode 0000 makes a slip visible: applied through the link, it would take every permission
    // from the outside folder.
    const Layers layers{{E::folder("a"), E::folder("a/b", 0000)}, {E::symlink("a", target)}};
    // Written here and not through unpack(), because only the unpacking may run in the child,
    // where QVERIFY could not report.
    QStringList files;
    for (qsizetype i = 0; i < layers.size(); ++i) {
        files << temp.filePath(QStringLiteral("layer-%1").arg(i));
        QFile out(files.constLast());
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(writeLayer(layers.at(i), LayerCompression::gzip));
    }

    // Forking keeps the filter out of the test process, where it would stay on for whatever runs
    // next.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    // The child leaves by _exit on each path, so it neither goes on with the tests nor deletes the
    // temporary folder it shares with the parent. The code tells the cause: 3 no filter, 4 openat2
    // still answers, 1 the unpacker refused, 0 done.
    if (child == 0) {
        if (!withoutOpenat2())
            _exit(3);
        open_how how{};
        // Shows that the filter took hold; otherwise the test could pass by way of openat2 and
        // prove nothing about the fallback.
        if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != ENOSYS)
            _exit(4);
        try {
            LayerUnpacker::unpack(root, files, {false});
        } catch (const ContainerError &) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself and not by a signal.
    QVERIFY(WIFEXITED(status));
    // Refusing the layers is not enough: a folder replaced by a link is a valid image and has to
    // unpack.
    QCOMPARE(WEXITSTATUS(status), 0);

    struct stat after;
    QCOMPARE(lstat(sentinel.constData(), &after), 0);
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
    QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // The nanoseconds catch a time set within the same second.
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // lstat looks at the link itself. Finding one shows that the second layer was applied, so the
    // unchanged folder outside is not just the result of nothing having happened.
    QCOMPARE(lstat(QFile::encodeName(root + "/a").constData(), &after), 0);
    QVERIFY(S_ISLNK(after.st_mode));
}

// The class is declared in a source file, so the generated meta-object code has to be included
// after it.
QTEST_MAIN(tst_LayerUnpack)
#include "tst_layerunpack.moc"
