#include "FreeSpaceSampler.h"
#include "Sandbox/DiskFloor.h"
#include "Sandbox/InstanceDisk.h"
#include "Worktrees/GuestRepositories.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <atomic>
#include <fcntl.h>
#include <limits>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr quint64 kBudgetMiB = quint64(1) << 20;

// Writes bytes of a repeating pattern at offset, synced; false on any failure.
bool writeBudgetPattern(const QString &path, quint64 bytes, quint64 offset = 0)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    QByteArray block(int(kBudgetMiB), Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + 3);
    bool ok = true;
    for (quint64 done = 0; done < bytes && ok; done += kBudgetMiB)
        ok = ::pwrite(fd, block.constData(), size_t(std::min<quint64>(kBudgetMiB, bytes - done)), off_t(offset + done)) > 0;
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QByteArray budgetDigestOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

struct stat budgetStatOf(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}


} // namespace

// Loop-mounted file systems (root): a stopped disk shrunk to fit keeps what it holds, and the
// set-aside's copy across file systems keeps holes and hard links and copies only what fits
// above the floor.
class tst_DiskBudget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void shrunkDiskKeepsItsFiles();
    void setAsideCopiesOnlyWhatFits_data();
    void setAsideCopiesOnlyWhatFits();

private:
    // An ext4 of bytes mounted at a folder of the name; empty and why in skip where it cannot be.
    [[nodiscard]] QString loopFileSystem(const QString &name, quint64 bytes, QString *skip);

    QTemporaryDir m_temp;
    QStringList m_mounts;
};

void tst_DiskBudget::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop mounts need root");
    QVERIFY(m_temp.isValid());
}

void tst_DiskBudget::cleanup()
{
    for (const QString &mount : std::exchange(m_mounts, {}))
        InstanceDisk::unmount(mount);
}

QString tst_DiskBudget::loopFileSystem(const QString &name, quint64 bytes, QString *skip)
{
    const QString image = m_temp.filePath(name + ".ext4");
    const QString mount = m_temp.filePath(name);
    if (!QDir().mkpath(mount))
        return {};
    if (const QString problem = InstanceDisk::ensureTemplate(image, bytes); !problem.isEmpty()) {
        *skip = "cannot make a file system here: " + problem;
        return {};
    }
    if (const QString problem = InstanceDisk::mount(image, mount); !problem.isEmpty()) {
        *skip = "cannot mount a file system here: " + problem;
        return {};
    }
    m_mounts << mount;
    return mount;
}

void tst_DiskBudget::shrunkDiskKeepsItsFiles()
{
    QString skip;
    const QString mount = loopFileSystem("disk", 1024 * kBudgetMiB, &skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(!mount.isEmpty());
    QVERIFY(writeBudgetPattern(mount + "/kept.bin", 96 * kBudgetMiB));
    const QByteArray digest = budgetDigestOf(mount + "/kept.bin");
    InstanceDisk::unmount(mount);
    m_mounts.removeAll(mount);
    const QString image = m_temp.filePath("disk.ext4");
    // What the loop device still held lets go once its autoclear ran.
    QTRY_VERIFY_WITH_TIMEOUT(!std::holds_alternative<QString>(InstanceDisk::shrink(image, 1024 * kBudgetMiB)), 10000);

    const struct stat before = budgetStatOf(image);
    const quint64 wanted = InstanceDisk::shrunkSizeFor(quint64(before.st_size), quint64(before.st_blocks) * 512, 128 * kBudgetMiB);
    QVERIFY2(wanted < quint64(before.st_size), qPrintable(QString::number(wanted)));
    const std::variant<quint64, QString> shrunk = InstanceDisk::shrink(image, wanted);
    const QString *why = std::get_if<QString>(&shrunk);
    QVERIFY2(!why, qPrintable(why ? *why : QString()));
    // resize2fs's own least size may lie above what was asked; never above the old size.
    QVERIFY(std::get<quint64>(shrunk) >= wanted && std::get<quint64>(shrunk) < quint64(before.st_size));
    QCOMPARE(quint64(budgetStatOf(image).st_size), std::get<quint64>(shrunk));
    QVERIFY(InstanceDisk::unclaimedBytes(image) <= std::get<quint64>(shrunk) - 96 * kBudgetMiB);

    QCOMPARE(InstanceDisk::mount(image, mount), QString());
    m_mounts << mount;
    QCOMPARE(budgetDigestOf(mount + "/kept.bin"), digest);
    // Too small a size to hold it: shrunk as far as it goes, its files whole.
    InstanceDisk::unmount(mount);
    m_mounts.removeAll(mount);
    QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<quint64>(InstanceDisk::shrink(image, 16 * kBudgetMiB)), 10000);
    QVERIFY(quint64(budgetStatOf(image).st_size) > 96 * kBudgetMiB);
    QCOMPARE(InstanceDisk::mount(image, mount), QString());
    m_mounts << mount;
    QCOMPARE(budgetDigestOf(mount + "/kept.bin"), digest);
}

void tst_DiskBudget::setAsideCopiesOnlyWhatFits_data()
{
    // Other files on the set-aside's file system leave this much above its floor; 0: none written.
    QTest::addColumn<quint64>("roomMiB");
    QTest::addColumn<bool>("fits");
    QTest::newRow("room for it") << quint64(0) << true;
    QTest::newRow("less room than it takes") << quint64(48) << false;
}

// A guest's .git on the worktree's file system with a 6 GiB sparse file (1 MiB of data) and a
// 96 MiB file of 41 links, set aside onto a file system of 1.5 GiB (its floor 1 GiB): copied with
// its holes and links where it fits, left in place (and said once) where not; the free space is
// never below the floor.
void tst_DiskBudget::setAsideCopiesOnlyWhatFits()
{
    QFETCH(quint64, roomMiB);
    QFETCH(bool, fits);
    QString skip;
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-');
    const QString worktree = loopFileSystem("worktree-" + tag, 512 * kBudgetMiB, &skip);
    const QString chat = skip.isEmpty() ? loopFileSystem("chat-" + tag, 1536 * kBudgetMiB, &skip) : QString();
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(!worktree.isEmpty() && !chat.isEmpty());
    const QString git = worktree + "/sub/.git";
    QVERIFY(QDir().mkpath(git + "/objects/links"));
    QVERIFY(writeBudgetPattern(git + "/sparse.bin", kBudgetMiB, quint64(6) << 30));
    QVERIFY(writeBudgetPattern(git + "/objects/links/0", 96 * kBudgetMiB));
    for (int i = 1; i <= 40; ++i)
        QCOMPARE(::link(QFile::encodeName(git + "/objects/links/0").constData(),
                        QFile::encodeName(git + "/objects/links/" + QString::number(i)).constData()),
                 0);
    const DiskSpace space = DiskFloor::systemFreeSpace(chat).value_or(DiskSpace{});
    const quint64 floor = DiskFloor::floorFor(space.totalBytes);
    QVERIFY2(space.freeBytes > floor + 128 * kBudgetMiB, qPrintable(QString::number(space.freeBytes / kBudgetMiB)));
    if (roomMiB > 0)
        QVERIFY(writeBudgetPattern(chat + "/other.bin", space.freeBytes - floor - roomMiB * kBudgetMiB));

    GuestRepositories::Nested nested;
    nested.foreign = {"sub"};
    const QString into = chat + "/repositories set aside";
    FreeSpaceSampler sampler(chat);
    const GuestRepositories::SetAside done = GuestRepositories::setAside(worktree, nested, into);
    ::sync();
    sampler.stop();
    QVERIFY2(sampler.lowest() >= floor, qPrintable(QStringLiteral("%1 MiB free at the lowest, the floor %2 MiB")
                                                       .arg(sampler.lowest() / kBudgetMiB)
                                                       .arg(floor / kBudgetMiB)));
    const QString copy = into + '/' + GuestRepositories::setAsideName("sub");
    if (fits) {
        QCOMPARE(done.copied, QStringList{"sub"});
        QVERIFY(!QFileInfo::exists(git));
        const struct stat sparse = budgetStatOf(copy + "/sparse.bin");
        QCOMPARE(quint64(sparse.st_size), (quint64(6) << 30) + kBudgetMiB);
        QVERIFY2(quint64(sparse.st_blocks) * 512 <= 2 * kBudgetMiB, qPrintable(QString::number(sparse.st_blocks)));
        const struct stat first = budgetStatOf(copy + "/objects/links/0");
        QCOMPARE(first.st_nlink, nlink_t(41));
        QCOMPARE(budgetStatOf(copy + "/objects/links/40").st_ino, first.st_ino);
        QCOMPARE(quint64(first.st_size), 96 * kBudgetMiB);
        return;
    }
    QCOMPARE(done.left, QStringList{"sub"});
    QVERIFY(done.quiet.isEmpty());
    QVERIFY(QFileInfo::exists(git + "/objects/links/40"));
    QVERIFY(!QFileInfo::exists(copy));
    const QString note = GuestRepositories::noteText(done, into);
    QVERIFY2(note.contains("\u201Csub\u201D (it takes ") && note.contains("left where it is, and kept out of every commit"),
             qPrintable(note));
    // The next run's end leaves it so again, and has nothing new to say.
    const GuestRepositories::SetAside again = GuestRepositories::setAside(worktree, nested, into);
    QCOMPARE(again.left, QStringList{"sub"});
    QCOMPARE(again.quiet, QStringList{"sub"});
    QVERIFY(again.isEmpty());
    // Once there is room it is set aside after all.
    QVERIFY(QFile::remove(chat + "/other.bin"));
    const GuestRepositories::SetAside later = GuestRepositories::setAside(worktree, nested, into);
    QCOMPARE(later.copied, QStringList{"sub"});
}

QTEST_MAIN(tst_DiskBudget)
#include "tst_diskbudget.moc"
