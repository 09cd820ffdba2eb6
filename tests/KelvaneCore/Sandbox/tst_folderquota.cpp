#include "Sandbox/FolderQuota.h"
#include "Sandbox/InstanceDisk.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace kelvane;

namespace {

constexpr quint64 kMiB = 1 << 20;

// Writes bytes of zeros to the file, synced; errno of the first failure, 0 when all went.
int writeZeros(const QString &path, quint64 bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const QByteArray block(int(kMiB), '\0');
    int failure = 0;
    for (quint64 done = 0; done < bytes && failure == 0; done += kMiB) {
        if (::write(fd, block.constData(), size_t(block.size())) != block.size())
            failure = errno;
    }
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    ::close(fd);
    return failure;
}

} // namespace

// The shared folders' bound: a project quota where the file system has them, and a reason
// where it has not.
class tst_FolderQuota : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void boundsAFolderWithProjectQuotas();
    void leavesOthersProjectsAlone();
    void reasonWithoutProjectQuotas_data();
    void reasonWithoutProjectQuotas();

private:
    // A small ext4 with project quotas mounted under the name; empty and why in skip where
    // this system cannot make one.
    [[nodiscard]] QString quotaFileSystem(const QString &name, QString *skip);

    QTemporaryDir m_temp;
    QStringList m_mounts;
};

void tst_FolderQuota::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("quotas and loop mounts need root");
    QVERIFY(m_temp.isValid());
}

void tst_FolderQuota::cleanupTestCase()
{
    for (const QString &mount : std::as_const(m_mounts))
        ::umount2(QFile::encodeName(mount).constData(), MNT_DETACH);
}

// On a small ext4 made with the project quota feature: the folder's writes stop at what it held
// plus the headroom, with what it held counted too; the rest of the file system is not bounded.
QString tst_FolderQuota::quotaFileSystem(const QString &name, QString *skip)
{
    const QString mkfs = QStandardPaths::findExecutable("mkfs.ext4", {"/usr/sbin", "/sbin"});
    if (mkfs.isEmpty()) {
        *skip = "mkfs.ext4 is not installed (Debian package e2fsprogs)";
        return {};
    }
    const QString image = m_temp.filePath(name + ".ext4");
    const QString mount = m_temp.filePath(name);
    QFile file(image);
    if (!QDir().mkpath(mount) || !file.open(QIODevice::WriteOnly) || !file.resize(qint64(128 * kMiB)))
        return {};
    file.close();
    QProcess made;
    made.setProcessChannelMode(QProcess::MergedChannels);
    made.start(mkfs, {"-q", "-F", "-O", "quota,project", "-E", "quotatype=prjquota", image});
    if (!made.waitForFinished() || made.exitCode() != 0) {
        qWarning("%s", made.readAll().constData());
        return {};
    }
    if (const QString problem = InstanceDisk::mount(image, mount, "prjquota"); !problem.isEmpty()) {
        *skip = "this kernel cannot mount an ext4 with project quotas (built without quota support?): " + problem;
        return {};
    }
    m_mounts << mount;
    return mount;
}

void tst_FolderQuota::boundsAFolderWithProjectQuotas()
{
    QString skip;
    const QString mount = quotaFileSystem("quota", &skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(!mount.isEmpty());
    const QString folder = mount + "/worktree";
    QVERIFY(QDir().mkpath(folder + "/src"));
    QCOMPARE(writeZeros(folder + "/src/held", 4 * kMiB), 0);

    QCOMPARE(FolderQuota::bound(folder, 8 * kMiB), std::nullopt);
    const quint32 project = FolderQuota::projectOf(folder);
    QVERIFY(project != 0);
    QCOMPARE(FolderQuota::projectOf(folder + "/src"), project); // what it held is counted
    QCOMPARE(writeZeros(folder + "/src/new", 6 * kMiB), 0);
    QCOMPARE(writeZeros(folder + "/src/past", 6 * kMiB), EDQUOT);
    // Beside the folder the file system is not bounded.
    QCOMPARE(writeZeros(mount + "/beside", 16 * kMiB), 0);
    // Bound again at the next start: from what it holds now.
    QVERIFY(QFile::remove(folder + "/src/past"));
    QCOMPARE(FolderQuota::bound(folder, 2 * kMiB), std::nullopt);
    QCOMPARE(FolderQuota::projectOf(folder), project);
    QCOMPARE(writeZeros(folder + "/more", 4 * kMiB), EDQUOT);
    // With the container gone, so is the bound.
    FolderQuota::unbound(folder);
    QCOMPARE(writeZeros(folder + "/more", 4 * kMiB), 0);
}

// A folder that carries a project ID Kelvane did not give it (an administrator's, or one it
// inherits from above) keeps it, and that project's limit is not touched: bound() says why it
// leaves the folder unbounded, and unbound() leaves it as it was.
void tst_FolderQuota::leavesOthersProjectsAlone()
{
    QString skip;
    const QString mount = quotaFileSystem("others", &skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(!mount.isEmpty());
    const QString folder = mount + "/builds";
    QVERIFY(QDir().mkpath(folder));
    constexpr quint32 kTheirs = 7;
    {
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        fsxattr attributes{};
        QCOMPARE(::ioctl(fd, FS_IOC_FSGETXATTR, &attributes), 0);
        attributes.fsx_projid = kTheirs;
        attributes.fsx_xflags |= FS_XFLAG_PROJINHERIT;
        QCOMPARE(::ioctl(fd, FS_IOC_FSSETXATTR, &attributes), 0);
        ::close(fd);
    }
    QCOMPARE(writeZeros(folder + "/held", 4 * kMiB), 0);
    const std::optional<QString> unbounded = FolderQuota::bound(folder, 2 * kMiB);
    QCOMPARE(unbounded.value_or("<bounded>"),
             folder + " belongs to project quota 7, which Kelvane did not set and leaves as it is");
    QCOMPARE(FolderQuota::projectOf(folder), kTheirs);
    // No limit was put on their project: it grows past what a bound would have let through.
    QCOMPARE(writeZeros(folder + "/grown", 16 * kMiB), 0);
    FolderQuota::unbound(folder);
    QCOMPARE(FolderQuota::projectOf(folder), kTheirs);
}

void tst_FolderQuota::reasonWithoutProjectQuotas_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("ext4 without project quotas") << "ext4" << "project quotas are not enabled on the file system of";
    QTest::newRow("tmpfs") << "tmpfs" << "quotas";
    QTest::newRow("missing folder") << "missing" << "cannot open";
}

void tst_FolderQuota::reasonWithoutProjectQuotas()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString mount = m_temp.filePath("plain-" + kind);
    QVERIFY(QDir().mkpath(mount));
    if (kind == "ext4") {
        const QString image = m_temp.filePath("plain.ext4");
        QCOMPARE(InstanceDisk::ensureTemplate(image, 32 * kMiB), QString());
        if (const QString problem = InstanceDisk::mount(image, mount); !problem.isEmpty())
            QSKIP(qPrintable("cannot mount an ext4 here: " + problem));
        m_mounts << mount;
    } else if (kind == "tmpfs") {
        QCOMPARE(::mount("tmpfs", QFile::encodeName(mount).constData(), "tmpfs", 0, "size=16m"), 0);
        m_mounts << mount;
    }
    const QString folder = kind == "missing" ? mount + "/nothing" : mount;
    const std::optional<QString> unbounded = FolderQuota::bound(folder, 8 * kMiB);
    QVERIFY(unbounded);
    QVERIFY2(unbounded->contains(reason), qPrintable(*unbounded));
    QVERIFY(unbounded->contains(folder));
    if (kind != "missing")
        QCOMPARE(FolderQuota::projectOf(folder), quint32(0)); // nothing changed
}

QTEST_MAIN(tst_FolderQuota)
#include "tst_folderquota.moc"
