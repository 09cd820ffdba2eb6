// The ignored files a reclaimed worktree keeps in an archive: what the agent left there comes
// back without set-id bits, and never through a link its commit put in the worktree.
#include "Git/GitLocation.h"
#include "Worktrees/IgnoredFilesArchive.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace kelvane;

namespace {

bool runIn(const QString &folder, const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    if (out)
        *out = process.readAllStandardOutput();
    return true;
}

void put(const QString &path, const QByteArray &bytes, mode_t mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write the fixture");
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

} // namespace

class TestIgnoredFilesArchive final : public QObject
{
    Q_OBJECT

private slots:
    // The archive is made as the reclaim makes it, from a repository whose ignored build output
    // the agent marked setuid and setgid.
    void keptWithoutSetIdBits()
    {
        QTemporaryDir dir;
        const QString repo = dir.filePath(QStringLiteral("repo"));
        QVERIFY(QDir().mkpath(repo));
        QVERIFY(runIn(repo, QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q")}));
        put(repo + QStringLiteral("/.gitignore"), "build/\n");
        put(repo + QStringLiteral("/build/tool"), "#!/bin/sh\n", 04755);
        put(repo + QStringLiteral("/build/lib"), "x", 02644);
        const std::optional<GitLocation> at = GitLocation::ofMainCheckout(repo);
        QVERIFY(at);
        const QString archive = dir.filePath(QStringLiteral("ignored-files.tar"));
        const IgnoredFilesArchive::Kept kept = IgnoredFilesArchive::keep(*at, archive);
        QVERIFY2(kept.ok, qPrintable(kept.reason));
        QByteArray listing;
        QVERIFY(runIn(dir.path(), QStringLiteral("tar"), {QStringLiteral("--list"), QStringLiteral("--verbose"),
                                                          QStringLiteral("--file"), archive},
                      &listing));
        QVERIFY2(listing.contains("-rwxr-xr-x") && listing.contains("build/tool"), listing.constData());
        QVERIFY2(!listing.contains("rws") && !listing.contains("r-s") && !listing.contains("r-S"), listing.constData());
    }

    // An archive holding set-id files, an entry behind a link the checkout now has, and a file
    // the checkout already holds: the first come back without the bits, the second is not
    // written where the link points, the third is kept as the checkout has it.
    void restoredWithoutSetIdsOrLinks()
    {
        QTemporaryDir dir;
        const QString left = dir.filePath(QStringLiteral("left"));
        put(left + QStringLiteral("/build/tool"), "#!/bin/sh\n", 04755);
        put(left + QStringLiteral("/build/deep/lib"), "x", 02644);
        put(left + QStringLiteral("/escape/planted"), "* * * * * root evil\n");
        put(left + QStringLiteral("/tracked.txt"), "the archive's\n");
        const QString archive = dir.filePath(QStringLiteral("ignored-files.tar"));
        // Made by plain tar, bits and all, as an older archive or a tampered one would be.
        QVERIFY(runIn(left, QStringLiteral("tar"),
                      {QStringLiteral("--create"), QStringLiteral("--file"), archive, QStringLiteral("build"),
                       QStringLiteral("escape"), QStringLiteral("tracked.txt")}));

        const QString worktree = dir.filePath(QStringLiteral("worktree"));
        const QString outside = dir.filePath(QStringLiteral("cron.d"));
        QVERIFY(QDir().mkpath(outside));
        put(worktree + QStringLiteral("/tracked.txt"), "the checkout's\n");
        QVERIFY(QFile::link(outside, worktree + QStringLiteral("/escape")));

        const std::optional<QString> error = IgnoredFilesArchive::unpack(archive, worktree);
        QVERIFY2(!error, qPrintable(error.value_or(QString())));

        QCOMPARE(contents(worktree + QStringLiteral("/build/tool")), QByteArray("#!/bin/sh\n"));
        QCOMPARE(modeOf(worktree + QStringLiteral("/build/tool")) & 06000, mode_t(0));
        QVERIFY(modeOf(worktree + QStringLiteral("/build/tool")) & S_IXUSR);
        QCOMPARE(modeOf(worktree + QStringLiteral("/build/deep/lib")) & 06000, mode_t(0));
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        // The link itself may give way to the archive's folder; nothing goes where it pointed.
        if (!QFileInfo(worktree + QStringLiteral("/escape")).isSymLink())
            QCOMPARE(contents(worktree + QStringLiteral("/escape/planted")), QByteArray("* * * * * root evil\n"));
        QCOMPARE(contents(worktree + QStringLiteral("/tracked.txt")), QByteArray("the checkout's\n"));
        QVERIFY(!QFileInfo::exists(archive));
    }
};

QTEST_MAIN(TestIgnoredFilesArchive)
#include "tst_ignoredfilesarchive.moc"
