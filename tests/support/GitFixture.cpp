#include "GitFixture.h"

#include "Await.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <stdexcept>
#include <string>

namespace kelvane::test {

namespace {

// Copies a folder tree; false when anything fails.
bool copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + source.mid(from.size());
        const bool copied = it.fileInfo().isDir() ? QDir().mkpath(target) : QFile::copy(source, target);
        if (!copied)
            return false;
    }
    return true;
}

// An empty folder is the one a scene has not made (its set-up failed first): git would run in
// the program's working folder and a write would land below the root. The test stops instead.
void requireFolder(const QString &directory, const char *helper)
{
    if (directory.isEmpty())
        throw std::invalid_argument(std::string("GitFixture::") + helper + ": no folder given");
}

} // namespace

GitFixture::GitFixture(bool identity) : m_identity(identity)
{
    // No automatic maintenance: after every commit and fetch it starts two more git processes,
    // which the git-heavy tests paid for many times over, and it never has anything to do here.
    QByteArray config = "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n"
                        "[maintenance]\n\tauto = false\n[gc]\n\tauto = 0\n";
    if (identity)
        config += "[user]\n\tname = Test User\n\temail = test@example.invalid\n";
    write(m_env.home(), QStringLiteral(".gitconfig"), config);
}

void GitFixture::makeRepository()
{
    if (!m_identity) {
        makeRepositoryAt(origin(), repo());
        return;
    }
    // Made once per program and copied: making it takes a handful of git processes, a push among
    // them, which the git-heavy tests paid for every case. The copy names its own origin and
    // refreshes the index, whose file stamps the copy changed.
    static QTemporaryDir made;
    static bool ready = false;
    const QString madeOrigin = made.path() + QStringLiteral("/origin.git");
    const QString madeRepo = made.path() + QStringLiteral("/repo");
    if (!ready) {
        makeRepositoryAt(madeOrigin, madeRepo);
        ready = true;
    }
    if (!copyTree(madeOrigin, origin()) || !copyTree(madeRepo, repo())) {
        QTest::qFail("cannot copy the template repository", __FILE__, __LINE__);
        return;
    }
    const QString configFile = repo() + QStringLiteral("/.git/config");
    QByteArray config = read(configFile);
    config.replace(madeOrigin.toUtf8(), origin().toUtf8());
    write(repo(), QStringLiteral(".git/config"), config);
    git({QStringLiteral("update-index"), QStringLiteral("-q"), QStringLiteral("--refresh")}, repo());
}

void GitFixture::makeRepositoryAt(const QString &originPath, const QString &repoPath) const
{
    QDir().mkpath(originPath);
    git({QStringLiteral("init"), QStringLiteral("--bare"), QStringLiteral("-b"), QStringLiteral("main")}, originPath);
    QDir().mkpath(repoPath);
    git({QStringLiteral("init"), QStringLiteral("-b"), QStringLiteral("main")}, repoPath);
    write(repoPath, QStringLiteral("README"), "hello\n");
    commitAll(repoPath, QStringLiteral("First"));
    git({QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), originPath}, repoPath);
    git({QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"), QStringLiteral("main")}, repoPath);
}

QString GitFixture::makeBareWithBranch(const QString &name, const QString &branch, const QString &file,
                                       const QByteArray &content)
{
    const QString bare = path(name);
    const QString scratch = path(name + QStringLiteral(".scratch"));
    QDir().mkpath(bare);
    git({QStringLiteral("init"), QStringLiteral("--bare"), QStringLiteral("-b"), branch}, bare);
    QDir().mkpath(scratch);
    git({QStringLiteral("init"), QStringLiteral("-b"), branch}, scratch);
    write(scratch, file, content);
    commitAll(scratch, QStringLiteral("On ") + branch);
    git({QStringLiteral("push"), QStringLiteral("-q"), bare, branch}, scratch);
    return bare;
}

QString GitFixture::git(const QStringList &args, const QString &directory) const
{
    requireFolder(directory, "git");
    return await(m_git.checked(args, directory));
}

GitCommandResult GitFixture::gitResult(const QStringList &args, const QString &directory) const
{
    requireFolder(directory, "gitResult");
    return await(m_git.run(args, directory));
}

QString GitFixture::write(const QString &directory, const QString &relative, const QByteArray &content) const
{
    requireFolder(directory, "write");
    const QString file = directory + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTest::qFail(qPrintable(QStringLiteral("cannot write %1").arg(file)), __FILE__, __LINE__);
        return file;
    }
    f.write(content);
    return file;
}

QByteArray GitFixture::read(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString GitFixture::commitAll(const QString &directory, const QString &message) const
{
    requireFolder(directory, "commitAll");
    git({QStringLiteral("add"), QStringLiteral("-A")}, directory);
    git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), message}, directory);
    return git({QStringLiteral("rev-parse"), QStringLiteral("HEAD")}, directory);
}

Project GitFixture::project(const QString &root, std::optional<QString> worktreeBase, GitRef defaultBranch) const
{
    return Project(ProjectID(QStringLiteral("P1")), QStringLiteral("Repo"), root, std::move(defaultBranch), std::nullopt,
                   std::nullopt, std::move(worktreeBase), std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt,
                   Timestamp(700000000.0), std::nullopt);
}


QByteArray GitFixture::sh(const QString &script, const QString &directory) const
{
    requireFolder(directory, "sh");
    QProcess shell;
    shell.setWorkingDirectory(directory);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-ec"), script});
    const bool ended = shell.waitForFinished(60000);
    const QByteArray out = shell.readAllStandardOutput();
    if (!ended || shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0) {
        const QString why = QStringLiteral("sh -ec \"%1\" failed: %2").arg(script, QString::fromUtf8(shell.readAllStandardError()));
        QTest::qFail(qPrintable(why), __FILE__, __LINE__);
        throw std::runtime_error(why.toStdString());
    }
    return out;
}

void GitFixture::addSubmodule(const QString &at)
{
    const QString library = path(QStringLiteral("library"));
    QDir().mkpath(library);
    git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}, library);
    write(library, QStringLiteral("lib.txt"), "lib\n");
    commitAll(library, QStringLiteral("Library"));
    git({QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always"), QStringLiteral("submodule"), QStringLiteral("add"),
         QStringLiteral("-q"), library, at},
        repo());
    git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("Submodule")}, repo());
}

} // namespace kelvane::test
