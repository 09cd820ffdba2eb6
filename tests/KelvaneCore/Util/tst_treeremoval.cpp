// The one removal of folders a guest can reach: a link anywhere in the tree, the top included,
// goes as a link and what it names stays; as root and as an unprivileged user.
#include "FolderSnapshot.h"
#include "Util/TreeRemoval.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;

namespace {

// The uid and gid the probe gets in the rootless rows. removes() hands the tree to the same number
// in its chown call, so the two must be changed together.
constexpr uid_t kNobody = 65534;

// The mode given to mkdir passes through the umask, so chmod sets the exact bits afterwards: under
// a umask of 077 a 0755 folder would otherwise come out as 0700.
bool makeFolder(const QByteArray &path, mode_t mode = 0755)
{
    return ::mkdir(path.constData(), mode) == 0 && ::chmod(path.constData(), mode) == 0;
}

// Fails on a path already taken, a link included, because of O_EXCL. The close comes before the
// look at the write's result, so a short write still gives the descriptor back.
bool makeFile(const QByteArray &path, const QByteArray &data = "kept")
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    return ::close(fd) == 0 && written;
}

bool makeLink(const QByteArray &target, const QByteArray &path)
{
    return ::symlink(target.constData(), path.constData()) == 0;
}

bool exists(const QByteArray &path)
{
    // lstat looks at the name itself, so a link whose target is gone still counts as present; stat
    // would call it missing and hide a link left behind.
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

} // namespace

class TestTreeRemoval : public QObject
{
    Q_OBJECT

private slots:
    void removes_data();
    void removes();

private:
    // The tree of the row below base/tree, the folders and the file a link may name beside it.
    [[nodiscard]] static bool build(const QByteArray &base, const QString &shape);
};

bool TestTreeRemoval::build(const QByteArray &base, const QString &shape)
{
    const QByteArray outside = base + "/outside";
    const QByteArray tree = base + "/tree";
    // Three entries end up below outside: keep, sub and sub/deep. removes() expects exactly that
    // count in its snapshot, so an entry added here needs the number there raised too.
    bool ok = makeFolder(outside) && makeFile(outside + "/keep") && makeFolder(outside + "/sub")
              && makeFile(outside + "/sub/deep", "deep") && makeFile(base + "/outside-file", "file");
    // Both shapes build the same link; the rows differ in the spelt path, "tree" or "tree/". A
    // trailing slash makes path lookup follow a link to a folder, so the second row checks that
    // the removal still takes the link itself.
    if (shape == u"top-level link" || shape == u"top-level link spelt with a slash")
        return ok && makeLink(outside, tree);
    if (shape == u"top-level link to a file")
        return ok && makeLink(base + "/outside-file", tree);
    if (shape == u"nothing there")
        return ok;
    ok = ok && makeFolder(tree);
    if (shape == u"link inside")
        return ok && makeFolder(tree + "/a") && makeLink(outside, tree + "/a/escape") && makeLink("../outside", tree + "/up")
               && makeFile(tree + "/f");
    if (shape == u"link to a file inside")
        return ok && makeLink(base + "/outside-file", tree + "/lf") && makeLink(outside + "/keep", tree + "/lk");
    // rmdir takes only empty folders, so f has to go before c, then b, and a needs g gone as well.
    if (shape == u"nested folders")
        return ok && makeFolder(tree + "/a") && makeFolder(tree + "/a/b") && makeFolder(tree + "/a/b/c")
               && makeFile(tree + "/a/b/c/f") && makeFile(tree + "/a/g") && makeFolder(tree + "/empty");
    // None of these names is valid UTF-8: ff and fe do not occur in it, a lone 80 continues
    // nothing, and c3 wants a continuation byte where 28 follows. Decoding such a name as UTF-8
    // and encoding it again would give a different name.
    if (shape == u"names that are not UTF-8")
        return ok && makeFolder(tree + "/\xff\xfe") && makeFile(tree + "/\xff\xfe/\x80") && makeLink(outside, tree + "/\xc3\x28");
    // The files go in before the modes are taken away. For the unprivileged owner, shut can then
    // be neither listed nor entered and ro allows no unlinking, yet the row expects the whole tree
    // gone.
    if (shape == u"folders closed to their owner")
        return ok && makeFolder(tree + "/open") && makeFile(tree + "/open/f") && makeFolder(tree + "/shut")
               && makeFile(tree + "/shut/f") && makeFolder(tree + "/ro") && makeFile(tree + "/ro/f")
               && ::chmod((tree + "/shut").constData(), 0) == 0 && ::chmod((tree + "/ro").constData(), 0555) == 0;
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // removal that opened it that way would hang instead of failing.
    if (shape == u"a FIFO")
        return ok && ::mkfifo((tree + "/fifo").constData(), 0600) == 0 && makeFile(tree + "/plain");
    if (shape == u"deeper than the walk goes") {
        QByteArray at = tree;
        for (int level = 0; level < 140 && ok; ++level) {
            at += "/d";
            ok = makeFolder(at);
        }
        return ok && makeLink(outside, at + "/escape");
    }
    return false;
}

void TestTreeRemoval::removes_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QString>("spelt"); // the path handed over, below the base
    QTest::addColumn<bool>("removed");  // the removal succeeds and nothing is left at the path
    QTest::addColumn<bool>("rootless");
    const struct
    {
        const char *shape;
        const char *spelt;
        bool removed;
    } shapes[] = {
        {"top-level link", "tree", true},
        {"top-level link spelt with a slash", "tree/", true},
        {"top-level link to a file", "tree", true},
        {"link inside", "tree", true},
        {"link to a file inside", "tree", true},
        {"nested folders", "tree", true},
        {"names that are not UTF-8", "tree", true},
        {"folders closed to their owner", "tree", true},
        {"a FIFO", "tree", true},
        {"nothing there", "tree", true},
        {"deeper than the walk goes", "tree", false},
    };
    for (const bool rootless : {false, true}) {
        for (const auto &row : shapes) {
            QTest::addRow("%s, %s", row.shape, rootless ? "rootless" : "as root")
                << QString::fromLatin1(row.shape) << QString::fromLatin1(row.spelt) << row.removed << rootless;
        }
    }
}

void TestTreeRemoval::removes()
{
    QFETCH(QString, shape);
    QFETCH(QString, spelt);
    QFETCH(bool, removed);
    QFETCH(bool, rootless);
    QString setpriv;
    if (rootless) {
        if (::geteuid() != 0)
            QSKIP("the rootless rows drop from root to an unprivileged user");
        setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed (Debian package util-linux)");
    }
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QByteArray base = QFile::encodeName(temp.path());
    QVERIFY(build(base, shape));
    const QStringList outside = test::folderSnapshot(temp.filePath(QStringLiteral("outside")));
    // Guards the comparison at the end, where two empty snapshots would match as well.
    QCOMPARE(outside.size(), 3);
    if (rootless) {
        // Everything the user's: removal through the link would succeed for it.
        QCOMPARE(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-hR"), QStringLiteral("65534:65534"), temp.path()}), 0);
        QCOMPARE(::chmod(base.constData(), 0755), 0);
    }

    const QString path = temp.path() + u'/' + spelt;
    bool ok = false;
    QString said;
    if (rootless) {
        // The removal runs in a process of its own, because a uid given up by the test process
        // would be lost to the rows after it. setpriv also changes the gid and clears the
        // supplementary groups before it runs the probe.
        QProcess probe;
        probe.start(setpriv, {QStringLiteral("--reuid=%1").arg(kNobody), QStringLiteral("--regid=%1").arg(kNobody),
                              QStringLiteral("--clear-groups"),
                              QStringLiteral(KELVANE_TEST_BIN_DIR) + QStringLiteral("/tree_removal_probe"), path});
        QVERIFY(probe.waitForFinished(60000));
        // Both streams are joined, so success takes exit code 0 and the single word "removed"; a
        // warning beside it counts as a failure and ends up in the message.
        said = QString::fromUtf8(probe.readAllStandardOutput() + probe.readAllStandardError()).trimmed();
        ok = probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0 && said == u"removed";
    } else {
        const Result<> result = TreeRemoval::remove(path);
        ok = result.ok();
        said = ok ? QString() : result.error();
    }

    QVERIFY2(ok == removed, qPrintable(said));
    if (removed)
        QVERIFY(!exists(base + "/tree"));
    else
        QVERIFY2(said.contains(u"cannot remove"), qPrintable(said));
    // What a link named is all there, and nothing was written beside it.
    QCOMPARE(test::folderSnapshot(temp.filePath(QStringLiteral("outside"))), outside);
    QFile file(temp.filePath(QStringLiteral("outside-file")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("file"));
}

QTEST_GUILESS_MAIN(TestTreeRemoval)
#include "tst_treeremoval.moc"
