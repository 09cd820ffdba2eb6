#include "InstanceDisk.h"

#include "Process/PosixSpawn.h"
#include "Util/TreeRemoval.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QUuid>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {

QString diskError(const QString &what, int code = errno)
{
    return what + QLatin1String(": ") + QString::fromLocal8Bit(strerror(code));
}

using Fd = posix::UniqueFd;

// A free loop device bound to the image, detached by the kernel once nothing holds it (the
// last close without a mount, or the unmount). The device's descriptor, or -1 with errno.
int attachLoop(int imageFd)
{
    const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.isValid())
        return -1;
    // Another process may take the free device between the two calls: ask again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            return -1;
        const QByteArray device = "/dev/loop" + QByteArray::number(number);
        const int fd = ::open(device.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENXIO)
                continue;
            return -1;
        }
        loop_config config{};
        config.fd = quint32(imageFd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0)
            return fd;
        int code = errno;
        if (code == EINVAL || code == ENOTTY) {
            // A kernel older than LOOP_CONFIGURE (5.8).
            loop_info64 info{};
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(fd, LOOP_SET_FD, imageFd) == 0) {
                if (::ioctl(fd, LOOP_SET_STATUS64, &info) == 0)
                    return fd;
                code = errno;
                ::ioctl(fd, LOOP_CLR_FD, 0);
            } else {
                code = errno;
            }
        }
        ::close(fd);
        if (code != EBUSY) {
            errno = code;
            return -1;
        }
    }
    errno = EBUSY;
    return -1;
}

// An open descriptor of the loop device bound to the image, or -1. Held open, the device
// stays bound (its automatic clear waits for the last close).
int boundLoop(const struct stat &image)
{
    const QDir block(QStringLiteral("/sys/block"));
    for (const QString &device : block.entryList({QStringLiteral("loop*")}, QDir::Dirs | QDir::System)) {
        if (!QFileInfo::exists(block.filePath(device) + QLatin1String("/loop/backing_file")))
            continue;
        const int fd = ::open(QFile::encodeName(QLatin1String("/dev/") + device).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        loop_info64 info{};
        if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_device == image.st_dev
            && info.lo_inode == image.st_ino)
            return fd;
        ::close(fd);
    }
    return -1;
}

// The image attached to a loop device: the device's descriptor, or an invalid one and why in
// problem. With reuseBound, a device the image is bound to already is taken instead.
Fd attachImage(const QString &image, bool reuseBound, QString *problem)
{
    const Fd imageFd(::open(QFile::encodeName(image).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!imageFd.isValid()) {
        *problem = diskError(QStringLiteral("cannot open %1").arg(image));
        return Fd();
    }
    int existing = -1;
    if (reuseBound) {
        struct stat st {};
        if (::fstat(imageFd.get(), &st) != 0) {
            *problem = diskError(QStringLiteral("cannot read %1").arg(image));
            return Fd();
        }
        existing = boundLoop(st);
    }
    Fd loop(existing >= 0 ? existing : attachLoop(imageFd.get()));
    if (!loop.isValid())
        *problem = diskError(QStringLiteral("no loop device for %1").arg(image));
    return loop;
}

// The loop device's name, from its descriptor.
QByteArray loopDeviceName(int loopFd)
{
    char link[64] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", loopFd);
    char resolved[PATH_MAX] = {};
    if (::readlink(link, resolved, sizeof resolved - 1) <= 0)
        return {};
    return QByteArray(resolved);
}

// The ext4 options of every mount of a disk, besides the caller's own (comma-separated): freed
// blocks are punched out of the image; the inode tables are never zeroed in the background (the
// template's are unused, and the kernel knows it). Both mounts add nosuid and nodev as flags.
QList<QByteArray> diskMountOptions(const QString &extra = {})
{
    QList<QByteArray> options{QByteArrayLiteral("discard"), QByteArrayLiteral("noinit_itable")};
    for (const QString &option : extra.split(QLatin1Char(','), Qt::SkipEmptyParts))
        options << option.toUtf8();
    return options;
}

QString mountLoop(int loopFd, const QString &image, const QString &target, const QString &options)
{
    const QByteArray device = loopDeviceName(loopFd);
    if (device.isEmpty())
        return diskError(QStringLiteral("cannot name the loop device of %1").arg(image));
    const QByteArray data = diskMountOptions(options).join(',');
    if (::mount(device.constData(), QFile::encodeName(target).constData(), "ext4", MS_NOSUID | MS_NODEV,
                data.constData())
        != 0)
        return diskError(QStringLiteral("cannot mount %1").arg(image));
    return {};
}

// An e2fsprogs program, also where sbin is not on the path.
QString e2fsProgram(const QString &name)
{
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return found;
}

struct ToolRun final
{
    bool ran = false; // it ended by itself, within the time
    int exitCode = -1;
    QString output;
};

ToolRun runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolRun run;
    run.ran = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = run.ran ? process.exitCode() : -1;
    run.output = QString::fromLocal8Bit(process.readAll()).trimmed();
    if (run.output.isEmpty() && !run.ran)
        run.output = process.errorString();
    return run;
}

// The block size in an ext4 superblock (1024 bytes in, its log at 24); 0 when it is none.
quint64 ext4BlockSize(int fd)
{
    unsigned char super[64] = {};
    if (::pread(fd, super, sizeof super, 1024) != ssize_t(sizeof super))
        return 0;
    const quint32 log = quint32(super[24]) | quint32(super[25]) << 8 | quint32(super[26]) << 16 | quint32(super[27]) << 24;
    const bool magic = super[56] == 0x53 && super[57] == 0xEF;
    return magic && log <= 6 ? quint64(1024) << log : 0;
}

} // namespace

QString InstanceDisk::ensureTemplate(const QString &path, quint64 bytes)
{
    if (QFileInfo(path).isFile())
        return {};
    const QString mkfs = e2fsProgram(QStringLiteral("mkfs.ext4"));
    if (mkfs.isEmpty())
        return QStringLiteral("mkfs.ext4 is not installed (Debian package e2fsprogs)");
    const QString build = QFileInfo(path).absolutePath() + QLatin1String("/.build-")
                          + QUuid::createUuid().toString(QUuid::Id128) + QLatin1String(".ext4");
    QFile file(build);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(bytes)))
        return diskError(QStringLiteral("cannot create %1").arg(build));
    file.close();
    // No reserve for root (every writer in the guest gets the whole disk), inode tables and the
    // journal left unwritten: the template takes a few MiB whatever its size.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(mkfs, {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
                         QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-E"),
                         QStringLiteral("lazy_itable_init=1,lazy_journal_init=1,nodiscard,root_owner=0:0"),
                         QStringLiteral("-L"), QStringLiteral("kelvane-disk"), build});
    const bool ran = process.waitForFinished(60000);
    if (!ran || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        QFile::remove(build);
        const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
        return QStringLiteral("mkfs.ext4 failed: %1").arg(output.isEmpty() ? process.errorString() : output);
    }
    // Another engine may have made it meanwhile: either one does.
    if (::rename(QFile::encodeName(build).constData(), QFile::encodeName(path).constData()) != 0) {
        const int code = errno;
        QFile::remove(build);
        return diskError(QStringLiteral("cannot move %1 into place").arg(path), code);
    }
    return {};
}

QString InstanceDisk::clone(const QString &templatePath, const QString &to)
{
    const Fd from(::open(QFile::encodeName(templatePath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!from.isValid())
        return diskError(QStringLiteral("cannot open %1").arg(templatePath));
    struct stat st {};
    if (::fstat(from.get(), &st) != 0)
        return diskError(QStringLiteral("cannot read %1").arg(templatePath));
    const Fd out(
        ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.isValid())
        return diskError(QStringLiteral("cannot create %1").arg(to));
    if (::ftruncate(out.get(), st.st_size) != 0)
        return diskError(QStringLiteral("cannot size %1").arg(to));
    // Only the data segments; what lies between stays a hole.
    off_t offset = 0;
    while (offset < st.st_size) {
        const off_t data = ::lseek(from.get(), offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // holes to the end
            return diskError(QStringLiteral("cannot read %1").arg(templatePath));
        }
        off_t hole = ::lseek(from.get(), data, SEEK_HOLE);
        if (hole < 0)
            hole = st.st_size;
        loff_t in = data;
        loff_t at = data;
        while (in < hole) {
            const ssize_t copied = ::copy_file_range(from.get(), &in, out.get(), &at, size_t(hole - in), 0);
            if (copied < 0 && errno == EINTR)
                continue;
            if (copied <= 0)
                return diskError(QStringLiteral("cannot copy %1").arg(templatePath), copied < 0 ? errno : EIO);
        }
        offset = hole;
    }
    // No fsync: the file system's first journal commit flushes the loop device's backing file.
    return {};
}

QString InstanceDisk::mount(const QString &image, const QString &target, const QString &options)
{
    // The file system of an earlier mount may live on after its unmount, while a mount namespace
    // made meanwhile (any container's start makes one) still holds a copy: a second device on the
    // same image would be a second file system writing it. That one's device is mounted again,
    // which gives the same file system.
    QString problem;
    const Fd loop = attachImage(image, true, &problem);
    if (!loop.isValid())
        return problem;
    return mountLoop(loop.get(), image, target, options);
}

QString InstanceDisk::create(const QString &templatePath, const QString &image, const QString &target,
                             const QStringList &folders)
{
    if (QString problem = clone(templatePath, image); !problem.isEmpty())
        return problem;
    // A fresh file, which no device can hold yet.
    QString attaching;
    const Fd loop = attachImage(image, false, &attaching);
    if (!loop.isValid())
        return attaching;
    if (QString problem = mountLoop(loop.get(), image, target, {}); !problem.isEmpty())
        return problem;
    for (const QString &folder : folders) {
        const QString path = target + QLatin1Char('/') + folder;
        if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0) {
            const QString problem = diskError(QStringLiteral("cannot create %1").arg(path));
            unmount(target);
            return problem;
        }
    }
    return {};
}

void InstanceDisk::unmount(const QString &target)
{
    ::umount2(QFile::encodeName(target).constData(), MNT_DETACH);
}

QString InstanceDisk::trim(const QString &target)
{
    const int fd = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return diskError(QStringLiteral("cannot open %1").arg(target));
    // What was freed reaches the bitmaps first.
    ::syncfs(fd);
    struct fstrim_range range {};
    range.len = std::numeric_limits<decltype(range.len)>::max();
    const bool trimmed = ::ioctl(fd, FITRIM, &range) == 0;
    const QString problem = trimmed ? QString() : diskError(QStringLiteral("cannot trim %1").arg(target));
    ::close(fd);
    return problem;
}

QString InstanceDisk::probe(const QString &parent, const QString &templatePath, quint64 bytes)
{
    if (::geteuid() != 0)
        return QStringLiteral("loop mounts need root");
    if (QString problem = ensureTemplate(templatePath, bytes); !problem.isEmpty())
        return problem;
    const QString folder = parent + QLatin1String("/.probe-disk-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString image = folder + QLatin1String("/disk.ext4");
    const QString target = folder + QLatin1String("/disk");
    QString problem;
    if (!QDir().mkpath(target))
        problem = diskError(QStringLiteral("cannot create %1").arg(target));
    if (problem.isEmpty())
        problem = clone(templatePath, image);
    if (problem.isEmpty()) {
        problem = mount(image, target);
        if (problem.isEmpty())
            unmount(target);
    }
    std::ignore = TreeRemoval::remove(folder);
    return problem;
}

quint64 InstanceDisk::unclaimedBytes(const QString &image)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(image).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    const quint64 taken = quint64(st.st_blocks) * 512;
    return quint64(st.st_size) > taken ? quint64(st.st_size) - taken : 0;
}

quint64 InstanceDisk::sizeFor(quint64 wantedBytes, quint64 roomBytes)
{
    const quint64 share = roomBytes / 2;
    if (share >= wantedBytes)
        return wantedBytes;
    const quint64 size = share / kSizeStep * kSizeStep;
    return size >= std::min(kSmallestBytes, wantedBytes) ? size : 0;
}

quint64 InstanceDisk::shrunkSizeFor(quint64 sizeBytes, quint64 takenBytes, quint64 roomBytes)
{
    const quint64 size = (takenBytes + roomBytes / 2 + kSizeStep - 1) / kSizeStep * kSizeStep;
    return std::min(size, sizeBytes);
}

std::variant<quint64, QString> InstanceDisk::shrink(const QString &image, quint64 bytes)
{
    const QString fsck = e2fsProgram(QStringLiteral("e2fsck"));
    const QString resize = e2fsProgram(QStringLiteral("resize2fs"));
    if (fsck.isEmpty() || resize.isEmpty())
        return QStringLiteral("resize2fs is not installed (Debian package e2fsprogs)");
    const Fd fd(::open(QFile::encodeName(image).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return diskError(QStringLiteral("cannot open %1").arg(image));
    // A loop device still bound may carry the file system in a mount namespace made meanwhile:
    // resizing under it would corrupt it.
    if (const int bound = boundLoop(st); bound >= 0) {
        ::close(bound);
        return QStringLiteral("%1 is still attached to a loop device").arg(image);
    }
    const quint64 block = ext4BlockSize(fd.get());
    if (block == 0)
        return QStringLiteral("%1 holds no ext4 file system").arg(image);
    // resize2fs wants a file system checked since its last mount; 1 is "errors corrected".
    const ToolRun checked = runTool(fsck, {QStringLiteral("-f"), QStringLiteral("-p"), image}, 300000);
    if (!checked.ran || checked.exitCode > 1)
        return QStringLiteral("e2fsck failed: %1").arg(checked.output);
    quint64 blocks = bytes / block;
    // Its own estimate of the least it can be shrunk to, in blocks.
    const ToolRun least = runTool(resize, {QStringLiteral("-P"), image}, 60000);
    if (least.ran && least.exitCode == 0) {
        const qsizetype colon = least.output.lastIndexOf(u':');
        bool number = false;
        const quint64 minimum = least.output.mid(colon + 1).trimmed().toULongLong(&number);
        if (number)
            blocks = std::max(blocks, minimum);
    }
    if (blocks * block >= quint64(st.st_size))
        return quint64(st.st_size);
    const ToolRun resized = runTool(resize, {QStringLiteral("-f"), image, QString::number(blocks)}, 600000);
    if (!resized.ran || resized.exitCode != 0)
        return QStringLiteral("resize2fs failed: %1").arg(resized.output);
    // resize2fs leaves a file's length as it was: what lies past the file system goes.
    if (::ftruncate(fd.get(), off_t(blocks * block)) != 0)
        return diskError(QStringLiteral("cannot shorten %1").arg(image));
    return blocks * block;
}

QString SpareDiskName::fileName() const
{
    return QString(kPrefix) + QStringLiteral("%1-%2-%3.ext4").arg(maker.pid).arg(maker.startTicks).arg(engine);
}

std::optional<SpareDiskName> SpareDiskName::parse(const QString &fileName)
{
    if (!fileName.startsWith(kPrefix) || !fileName.endsWith(QLatin1String(".ext4")))
        return std::nullopt;
    const QStringList parts = fileName.mid(kPrefix.size()).chopped(5).split(QLatin1Char('-'));
    if (parts.size() < 3)
        return std::nullopt;
    bool pidOk = false;
    bool startOk = false;
    SpareDiskName name{{parts[0].toInt(&pidOk), parts[1].toULongLong(&startOk)}, parts.mid(2).join(QLatin1Char('-'))};
    if (!pidOk || !startOk || name.engine.isEmpty())
        return std::nullopt;
    return name;
}

bool SpareDiskName::isLeftover(const QString &fileName, const QSet<QString> &liveEngines)
{
    const std::optional<SpareDiskName> name = parse(fileName);
    if (!name || !name->maker.alive())
        return true;
    if (name->maker.pid != qint32(::getpid()))
        return false;
    return !liveEngines.contains(name->engine);
}

SpareDisk::SpareDisk(QString image, QStringList folders, int mount)
    : m_image(std::move(image))
    , m_folders(std::move(folders))
    , m_mount(mount)
{
}

std::shared_ptr<SpareDisk> SpareDisk::make(const QString &templatePath, const QString &image,
                                           const QStringList &folders, QString *problem)
{
    const QByteArray path = QFile::encodeName(image);
    const auto fail = [&](const QString &why) {
        *problem = why;
        ::unlink(path.constData());
        return nullptr;
    };
    if (QString cloning = InstanceDisk::clone(templatePath, image); !cloning.isEmpty())
        return fail(cloning);
    QString attaching;
    const Fd loop = attachImage(image, false, &attaching);
    if (!loop.isValid())
        return fail(attaching);
    const QByteArray device = loopDeviceName(loop.get());
    if (device.isEmpty())
        return fail(diskError(QStringLiteral("cannot name the loop device of %1").arg(image)));
    // The options of InstanceDisk::mount, through the mount API that mounts nowhere.
    const Fd context(::fsopen("ext4", FSOPEN_CLOEXEC));
    if (!context.isValid())
        return fail(diskError(QStringLiteral("cannot mount %1 ahead").arg(image)));
    bool configured = ::fsconfig(context.get(), FSCONFIG_SET_STRING, "source", device.constData(), 0) == 0;
    for (const QByteArray &option : diskMountOptions()) {
        const qsizetype equals = option.indexOf('=');
        configured = configured
                     && (equals < 0 ? ::fsconfig(context.get(), FSCONFIG_SET_FLAG, option.constData(), nullptr, 0)
                                    : ::fsconfig(context.get(), FSCONFIG_SET_STRING, option.left(equals).constData(),
                                                 option.mid(equals + 1).constData(), 0))
                            == 0;
    }
    if (!configured || ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return fail(diskError(QStringLiteral("cannot mount %1").arg(image)));
    const int mount = ::fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    if (mount < 0)
        return fail(diskError(QStringLiteral("cannot mount %1").arg(image)));
    // From here on the mount holds the device, and its close the last unmount.
    std::shared_ptr<SpareDisk> spare(new SpareDisk(image, folders, mount));
    for (const QString &folder : folders) {
        if (::mkdirat(mount, QFile::encodeName(folder).constData(), 0777) != 0) {
            *problem = diskError(QStringLiteral("cannot create %1 on %2").arg(folder, image));
            return nullptr;
        }
    }
    return spare;
}

SpareDisk::~SpareDisk()
{
    if (m_mount >= 0)
        ::close(m_mount);
    if (!m_taken)
        ::unlink(QFile::encodeName(m_image).constData());
}

QString SpareDisk::take(const QString &image, const QString &target)
{
    if (::rename(QFile::encodeName(m_image).constData(), QFile::encodeName(image).constData()) != 0)
        return diskError(QStringLiteral("cannot move %1 to %2").arg(m_image, image));
    if (::move_mount(m_mount, "", AT_FDCWD, QFile::encodeName(target).constData(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        const QString problem = diskError(QStringLiteral("cannot mount %1").arg(image));
        // Gone at once, not with this object on the pool: the start makes its own disk at that path.
        ::unlink(QFile::encodeName(image).constData());
        m_taken = true;
        return problem;
    }
    m_image = image;
    m_taken = true;
    return {};
}

} // namespace kelvane
