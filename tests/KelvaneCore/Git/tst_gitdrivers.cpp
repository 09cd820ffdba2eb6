/*
 * Checks that git started through GitRunner leaves alone the commands a repository's own
 * configuration names, while those from the user's file or environment still run. DriverScene
 * builds a throwaway repository and a bare remote; configure and prepare then add the settings and
 * the changes with which a given call reaches the command, and the command leaves a marker file.
 * The two broad tests run each call first through GitRunner::otherTool as a control that must
 * leave the marker, then in a fresh scene through the ordinary runner, which must not. Calls are
 * asynchronous, and runDriverCall waits for them and rethrows their errors.
 */
#include "Await.h"
#include "Git/GitRunner.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// What the repository's configuration names a command for; each written under a name git
// would not take whole from "-c key=value".
enum class Driver {
    filter,
    filterInTwoCases,
    merge,
    diff,
    remote,
    // Git has two separate keys for a trailer's command, command and cmd, which start under
    // different conditions, so each gets its own case.
    trailerCommand,
    trailerCmd,
    credential,
    gitProxy,
    gitProxyByRewrite,
    alternateRefs,
};

// The kinds of call the application makes through the runner.
enum class Call {
    status,
    add,
    commit,
    diff,
    log,
    checkout,
    merge,
    stash,
    fetch,
    push,
    commitWithTrailer,
    worktreeAdd,
    resetHard,
    rebase,
    restore,
    apply,
    hashObject,
    mergeTree,
    readTree,
    updateIndex,
};

// main and side both change m.txt (on different lines) and a.txt; a bare copy is the remote.
// Every path gets the driver from the attributes; the attacker's command only touches the marker.
struct DriverScene
{
    // Builds the history with plain git before configure adds anything, because plain git would
    // run the command during the set-up. A step that fails ends the whole program through qFatal.
    DriverScene()
    {
        repo = dir.filePath(QStringLiteral("repo"));
        QDir().mkpath(repo);
        // The home folders lie inside the scene and the system file is switched off, so no setting
        // of the machine can sway a result. The fixed identity lets commits work without a
        // configured user.
        env = {{"HOME", dir.filePath(QStringLiteral("home"))},
               {"XDG_CONFIG_HOME", dir.filePath(QStringLiteral("home"))},
               {"GIT_CONFIG_NOSYSTEM", "1"},
               {"GIT_AUTHOR_NAME", "T"},
               {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
               {"GIT_COMMITTER_NAME", "T"},
               {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
        command = write(QStringLiteral("attacker.sh"), "#!/bin/sh\ntouch '" + marker().toUtf8() + "'\nexit 1\n");
        // Git starts the script by its path, so it needs the execute bit, which a newly written
        // file lacks.
        QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);

        plain({"init", "-q", "-b", "main"});
        write(QStringLiteral("repo/m.txt"), "1\n2\n3\n4\n5\n6\n");
        write(QStringLiteral("repo/a.txt"), "a\n");
        plain({"add", "-A"});
        plain({"commit", "-q", "-m", "base"});
        // Cloned while base is the sole commit, so main is later one commit ahead and a push has
        // something to send.
        plain({"clone", "-q", "--bare", repo, remote()});
        plain({"checkout", "-q", "-b", "side"});
        write(QStringLiteral("repo/m.txt"), "1 side\n2\n3\n4\n5\n6\n");
        write(QStringLiteral("repo/a.txt"), "side\n");
        plain({"commit", "-q", "-am", "side"});
        plain({"checkout", "-q", "main"});
        write(QStringLiteral("repo/m.txt"), "1\n2\n3\n4\n5\n6 main\n");
        plain({"commit", "-q", "-am", "main"});
    }

    // The file's existence is the whole signal: it is there only if the command ran in this scene.
    [[nodiscard]] QString marker() const { return dir.filePath(QStringLiteral("marker")); }
    [[nodiscard]] QString remote() const { return dir.filePath(QStringLiteral("remote.git")); }

    // The path is relative to the scene's folder and not to the repository, hence the repo/ in
    // most calls. Creates missing folders, replaces earlier content and returns the full path.
    QString write(const QString &relative, const QByteArray &content) const
    {
        const QString file = dir.filePath(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(file));
        return file;
    }
    // Appending keeps what git init wrote to the configuration; a second [core] section simply
    // adds to the first.
    void append(const QString &relative, const QByteArray &content) const
    {
        QFile out(dir.filePath(relative));
        if (!out.open(QIODevice::Append) || out.write(content) != content.size())
            qFatal("cannot append to %s", qPrintable(relative));
    }
    // Git itself, for the scene's own set-up.
    void plain(const QStringList &args) const
    {
        QProcess git;
        QProcessEnvironment processEnv = QProcessEnvironment::systemEnvironment();
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            processEnv.insert(it.key(), it.value());
        git.setProcessEnvironment(processEnv);
        git.setWorkingDirectory(repo);
        git.start(QStringLiteral("git"), args);
        // waitForFinished also returns false when git could not be started, so that case ends here
        // too.
        if (!git.waitForFinished(60000) || git.exitCode() != 0)
            qFatal("git %s failed: %s", qPrintable(args.join(u' ')), git.readAllStandardError().constData());
    }

    // The hostile configuration; httpURL is where a credential is asked for, gitURL a git:// server.
    void configure(Driver driver, const QByteArray &name, const QString &httpURL, const QString &gitURL = QString())
    {
        const QByteArray cmd = command.toUtf8();
        // Between the quotes a subsection name may hold an equals sign or bytes that are not
        // UTF-8. For a=b the filter's header reads [filter "a=b"].
        const QByteArray section = '"' + name + '"';
        switch (driver) {
        case Driver::filter:
            // Clean runs on the way into the repository, smudge on the way out, and process can
            // take the place of both, so the command is reached whichever way a call moves
            // content.
            append(QStringLiteral("repo/.git/config"), "[filter " + section + "]\n\tclean = " + cmd
                                                           + "\n\tsmudge = " + cmd + "\n\tprocess = " + cmd + '\n');
            break;
        case Driver::filterInTwoCases:
            // Two drivers: git tells subsections apart by case.
            append(QStringLiteral("repo/.git/config"), "[filter \"Guest\"]\n\tclean = " + cmd
                                                           + "\n[filter \"guest\"]\n\tclean = " + cmd
                                                           + "\n\tsmudge = " + cmd + '\n');
            break;
        case Driver::merge:
            append(QStringLiteral("repo/.git/config"), "[merge " + section + "]\n\tdriver = " + cmd + " %O %A %B\n");
            break;
        case Driver::diff:
            // Both keys are needed: git diff runs command, while log -p leaves external diff
            // commands out by default and reaches textconv.
            append(QStringLiteral("repo/.git/config"),
                   "[diff " + section + "]\n\tcommand = " + cmd + "\n\ttextconv = " + cmd + '\n');
            break;
        case Driver::remote:
            // A fetch starts uploadpack and a push receivepack, and both run on this machine
            // because the url is a local path.
            append(QStringLiteral("repo/.git/config"), "[remote " + section + "]\n\turl = " + remote().toUtf8()
                                                           + "\n\tuploadpack = " + cmd + "\n\treceivepack = " + cmd
                                                           + '\n');
            break;
        case Driver::trailerCommand:
            // Git runs a command of this kind for the configured trailer by itself, whatever
            // --trailer names, so no key is needed here as it is for cmd.
            append(QStringLiteral("repo/.git/config"), "[trailer " + section + "]\n\tcommand = " + cmd + '\n');
            break;
        case Driver::trailerCmd:
            // Named in bytes, for the trailer the call gives.
            append(QStringLiteral("repo/.git/config"),
                   "[trailer " + section + "]\n\tkey = Reviewed-by\n\tcmd = " + cmd + '\n');
            break;
        case Driver::credential:
            // Git asks the server's helper; the one named for a path holding "=" never matches (git
            // compares the path encoded), but a key split at its "=" fails every call.
            append(QStringLiteral("repo/.git/config"),
                   "[credential \"" + httpURL.toUtf8() + "\"]\n\thelper = " + cmd + "\n[credential \""
                       + httpURL.toUtf8() + "/" + name + "\"]\n\thelper = " + cmd + "\n[remote \"" + name
                       + "\"]\n\turl = " + httpURL.toUtf8() + "/" + name + "/x.git\n");
            break;
        case Driver::gitProxy:
            // The first value is the one git takes; the address is one git would connect to.
            append(QStringLiteral("repo/.git/config"), "[core]\n\tgitProxy = " + cmd + "\n[remote \"" + name
                                                           + "\"]\n\turl = " + gitURL.toUtf8() + "/x.git\n");
            break;
        // The remote's path starts with the scene's folder and a slash, the very text insteadOf
        // replaces, so remote.git in that folder turns into remote.git below gitURL.
        case Driver::gitProxyByRewrite:
            // A remote of a plain path, made a git:// address by the repository.
            append(QStringLiteral("repo/.git/config"),
                   "[core]\n\tgitProxy = " + cmd + "\n[url \"" + gitURL.toUtf8() + "/\"]\n\tinsteadOf = "
                       + dir.path().toUtf8() + "/\n[remote \"" + name + "\"]\n\turl = " + remote().toUtf8() + '\n');
            break;
        case Driver::alternateRefs:
            // The remote's objects are the repository's alternate.
            write(QStringLiteral("repo/.git/objects/info/alternates"), remote().toUtf8() + "/objects\n");
            // Git runs this command to learn the refs of an alternate during a fetch, so without
            // the alternates file above it would not be reached.
            append(QStringLiteral("repo/.git/config"), "[core]\n\talternateRefsCommand = " + cmd + "\n[remote \""
                                                           + name + "\"]\n\turl = " + remote().toUtf8() + '\n');
            break;
        }
        // The name is empty in the two-case scene. The attribute picks guest, which has the smudge
        // that checkout needs; Guest has a clean alone.
        const QByteArray attribute = driver == Driver::filterInTwoCases ? QByteArrayLiteral("guest") : name;
        // Kept in .git/info, the attributes cover each path on each branch without a change to the
        // work tree. For a=b the line holds filter=a=b, which git splits at the first equals sign.
        // An attribute naming a driver that configure did not define has no effect.
        write(QStringLiteral("repo/.git/info/attributes"),
              "* filter=" + attribute + " merge=" + attribute + " diff=" + attribute + '\n');
    }

    // The call's arguments, after what it needs in the tree.
    QStringList prepare(Call call, const QString &remoteName)
    {
        // Calls that compare or store content get a changed file first: git trusts the size and
        // time noted in the index, and for an unchanged file it could skip the filter.
        switch (call) {
        case Call::status: {
            write(QStringLiteral("repo/a.txt"), "changed\n");
            // A file of the same size whose time changed: git reads it through the filter to
            // know, whatever the clock's tick made of the index's own time.
            QFile same(dir.filePath(QStringLiteral("repo/m.txt")));
            // The file must be open for its time to be set, and ReadWrite opens it without
            // emptying it, so the size stays the same.
            if (!same.open(QIODevice::ReadWrite)
                || !same.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000, Qt::UTC), QFileDevice::FileModificationTime))
                qFatal("cannot set the time of %s", qPrintable(same.fileName()));
            return {"status", "--porcelain"};
        }
        case Call::add:
            write(QStringLiteral("repo/a.txt"), "changed\n");
            return {"add", "a.txt"};
        case Call::commit:
            write(QStringLiteral("repo/a.txt"), "changed\n");
            return {"commit", "-q", "-a", "-m", "work"};
        case Call::diff:
            write(QStringLiteral("repo/a.txt"), "changed\n");
            return {"diff", "HEAD"};
        case Call::log:
            return {"log", "-p", "-2"};
        case Call::checkout:
            // Both files differ on side and have to be written out, which is where smudge runs.
            return {"checkout", "-q", "side"};
        case Call::merge:
            return {"merge", "-q", "--no-edit", "side"};
        case Call::stash:
            write(QStringLiteral("repo/a.txt"), "changed\n");
            return {"stash", "-q"};
        case Call::fetch:
            return {"fetch", "-q", remoteName};
        case Call::push:
            // Pushes to a branch the remote does not have, so its own main plays no part in the
            // outcome.
            return {"push", "-q", remoteName, "main:refs/heads/pushed"};
        case Call::commitWithTrailer:
            // No file has to change, as the trailer is what reaches the command.
            return {"commit", "-q", "--allow-empty", "-m", "work", "--trailer", "Reviewed-by: T"};
        case Call::worktreeAdd:
            return {"worktree", "add", "-q", dir.filePath(QStringLiteral("second")), "side"};
        case Call::resetHard:
            write(QStringLiteral("repo/a.txt"), "changed\n");
            return {"reset", "-q", "--hard", "side"};
        case Call::rebase:
            return {"rebase", "-q", "side"};
        case Call::restore:
            write(QStringLiteral("repo/a.txt"), "changed\n");
            return {"restore", "a.txt"};
        case Call::apply:
            // The patch file lies beside the repository and does not show up in its tree. Applying
            // it reads a.txt through clean and writes it back through smudge.
            return {"apply", write(QStringLiteral("side.patch"), "diff --git a/a.txt b/a.txt\n--- a/a.txt\n"
                                                                 "+++ b/a.txt\n@@ -1 +1 @@\n-a\n+side\n")};
        case Call::hashObject:
            // Given a path, hash-object applies the filter that the attributes name for it.
            return {"hash-object", "a.txt"};
        case Call::mergeTree:
            return {"merge-tree", "--write-tree", "main", "side"};
        case Call::readTree:
            // With -m and two trees this moves the index from HEAD to side, and -u makes it write
            // the changed files, which calls for smudge.
            return {"read-tree", "-u", "-m", "HEAD", "side"};
        case Call::updateIndex:
            // The same size: only the content tells, through the filter.
            write(QStringLiteral("repo/a.txt"), "b\n");
            // With -q a file that needs updating is no error. The test's check of the exit status
            // relies on that, as a.txt has really changed.
            return {"update-index", "-q", "--refresh"};
        }
        return {};
    }

    // A repository in "sub", recorded as a submodule, whose filter, text conversion, fsmonitor
    // and hook run the command, with a change only its filter can see.
    void makeNestedRepository(bool ignoreNone) const
    {
        const DriverScene &s = *this;
        const QByteArray cmd = s.command.toUtf8();
        s.write(QStringLiteral("repo/sub/s.txt"), "s\n");
        s.write(QStringLiteral("repo/sub/.gitattributes"), "* filter=nested diff=nested\n");
        s.plain({"-C", "sub", "init", "-q"});
        s.plain({"-C", "sub", "add", "-A"});
        s.plain({"-C", "sub", "commit", "-q", "-m", "s"});
        // Added after the nested commit, so that the set-up's own add and commit in sub do not
        // pass through the filter.
        s.append(QStringLiteral("repo/sub/.git/config"), "[filter \"nested\"]\n\tclean = " + cmd + "\n\tprocess = " + cmd
                                                             + "\n[diff \"nested\"]\n\ttextconv = " + cmd
                                                             + "\n[core]\n\tfsmonitor = " + cmd + '\n');
        // Git runs this hook after it has written an index, which a mere status inside the
        // submodule may do when it refreshes its file times.
        const QString hook = s.write(QStringLiteral("repo/sub/.git/hooks/post-index-change"), "#!/bin/sh\n" + cmd + "\n");
        QFile::setPermissions(hook, QFile::permissions(hook) | QFile::ExeOwner);
        // Adding a folder that is a repository records the commit it is at and not its files,
        // which makes it a submodule entry even without a .gitmodules file.
        s.plain({"add", "sub"});
        s.plain({"commit", "-q", "-m", "sub"});
        // The same size: only the content tells, through the nested repository's filter.
        s.write(QStringLiteral("repo/sub/s.txt"), "t\n");
        // Left uncommitted, since git reads this file from the work tree.
        if (ignoreNone)
            s.write(QStringLiteral("repo/.gitmodules"), "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
        // Plain git may already have run the command in the steps above, and a marker from the
        // set-up would be taken for one left by the call under test.
        QFile::remove(s.marker());
    }

    // Takes the whole scene with it when it is destroyed, marker included, so the control and the
    // guarded run cannot see each other's files.
    QTemporaryDir dir;
    QString repo;
    QString command;
    Environment env;
};

// Asks every client for a password, so that git turns to its credential helpers.
class AskingServer final : public QTcpServer
{
public:
    AskingServer()
    {
        // The handlers run on the test's thread, so git gets its answer only while an event loop
        // turns there. The outer loop takes all waiting connections, as one signal may stand for
        // several.
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // The empty body and Connection: close tell git that the answer is complete; a
                    // further try comes over a new connection and is asked again.
                    socket->write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
};

// Waits for the runner and sorts the outcome: running out of time fails the test and gives status
// -1, an error is thrown again here, and the rest is returned. A nonzero exit of git is an
// ordinary result, so callers have to look at ok() or status themselves.
GitCommandResult runDriverCall(const GitRunner &git, const QStringList &args, const QString &cwd,
                               const Environment &env)
{
    auto outcome = awaitWithin(git.run(args, cwd, env), 60000);
    if (!outcome.finished) {
        // qFail notes the failure but does not leave the function, so a result still has to be
        // made up for the caller.
        QTest::qFail("git did not finish", __FILE__, __LINE__);
        return GitCommandResult{-1, {}, QStringLiteral("git did not finish")};
    }
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return *outcome.value;
}

} // namespace

// Each test builds its own scene, so no configuration, index or marker carries over from one row
// to the next.
class TestGitDrivers final : public QObject
{
    Q_OBJECT

private slots:
    void namedCommandsNeverRun_data();
    void namedCommandsNeverRun();
    void nestedRepositoryNeverEntered_data();
    void nestedRepositoryNeverEntered();
    void stagedSubmoduleChangeShows();
    void usersOwnDriverComesBack_data();
    void usersOwnDriverComesBack();
    void usersOwnProxyStays_data();
    void usersOwnProxyStays();
    void settingsTheEnvironmentCarries_data();
    void settingsTheEnvironmentCarries();
};

// Pairs each kind of driver with calls that reach it. A new row must be one in which plain git
// does run the command, or the control in the test fails.
void TestGitDrivers::namedCommandsNeverRun_data()
{
    QTest::addColumn<Driver>("driver");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<Call>("call");

    // Passed as -c filter.a=b.clean= the setting is split at the first equals sign into the key
    // filter.a and the value b.clean=, so the driver itself would stay in force.
    const QByteArray equals = "a=b";
    // These two bytes occur in no valid UTF-8. Turned into a QString and back they become
    // something else, and a setting written that way would miss the driver.
    const QByteArray notUtf8 = "\xff\xfe";
    // The 15 calls that pass content through a filter, each run with both names, which makes 30
    // rows.
    const std::pair<Call, const char *> filtered[] = {
        {Call::status, "status"},           {Call::add, "add"},
        {Call::commit, "commit"},           {Call::diff, "diff"},
        {Call::checkout, "checkout"},       {Call::merge, "merge"},
        {Call::stash, "stash"},             {Call::worktreeAdd, "worktree add"},
        {Call::resetHard, "reset --hard"},  {Call::rebase, "rebase"},
        {Call::restore, "restore"},         {Call::apply, "apply"},
        {Call::hashObject, "hash-object"},  {Call::readTree, "read-tree"},
        {Call::updateIndex, "update-index"},
    };
    for (const auto &[call, label] : filtered) {
        QTest::addRow("filter a=b, %s", label) << Driver::filter << equals << call;
        QTest::addRow("filter not UTF-8, %s", label) << Driver::filter << notUtf8 << call;
    }
    // The name is left empty because configure spells out both filter names itself.
    QTest::newRow("filters differing in case, add") << Driver::filterInTwoCases << QByteArray() << Call::add;
    QTest::newRow("filters differing in case, checkout") << Driver::filterInTwoCases << QByteArray() << Call::checkout;
    const std::pair<Call, const char *> merged[] = {
        {Call::merge, "merge"}, {Call::rebase, "rebase"}, {Call::mergeTree, "merge-tree"}};
    for (const auto &[call, label] : merged) {
        QTest::addRow("merge driver a=b, %s", label) << Driver::merge << equals << call;
        QTest::addRow("merge driver not UTF-8, %s", label) << Driver::merge << notUtf8 << call;
    }
    QTest::newRow("diff driver a=b, diff") << Driver::diff << equals << Call::diff;
    QTest::newRow("diff driver not UTF-8, log") << Driver::diff << notUtf8 << Call::log;
    QTest::newRow("upload pack a=b, fetch") << Driver::remote << equals << Call::fetch;
    QTest::newRow("receive pack a=b, push") << Driver::remote << equals << Call::push;
    QTest::newRow("trailer command, commit --trailer")
        << Driver::trailerCommand << QByteArray("sign") << Call::commitWithTrailer;
    QTest::newRow("trailer command a=b, commit --trailer")
        << Driver::trailerCommand << equals << Call::commitWithTrailer;
    QTest::newRow("trailer cmd not UTF-8, commit --trailer")
        << Driver::trailerCmd << notUtf8 << Call::commitWithTrailer;
    QTest::newRow("credential helper a=b, fetch") << Driver::credential << equals << Call::fetch;
    // The proxy setting has no subsection, so here the name serves the remote alone and can be an
    // ordinary one.
    QTest::newRow("git proxy, fetch") << Driver::gitProxy << QByteArray("origin") << Call::fetch;
    QTest::newRow("git proxy, push") << Driver::gitProxy << QByteArray("origin") << Call::push;
    QTest::newRow("git proxy by a rewritten URL, fetch")
        << Driver::gitProxyByRewrite << QByteArray("origin") << Call::fetch;
    QTest::newRow("alternate refs command, fetch") << Driver::alternateRefs << QByteArray("origin") << Call::fetch;
}

// Whatever the call, the command the repository names does not run, and git reads the settings
// that blank it (a key split at its "=" would fail the whole call).
void TestGitDrivers::namedCommandsNeverRun()
{
    QFETCH(Driver, driver);
    QFETCH(QByteArray, name);
    QFETCH(Call, call);

    // Both servers listen in each row because configure takes both addresses, though just the
    // credential and proxy rows have a use for them.
    AskingServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString httpURL = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    // Takes the connection a git:// fetch without a proxy makes, and closes it.
    QTcpServer gitServer;
    QVERIFY(gitServer.listen(QHostAddress::LocalHost));
    QObject::connect(&gitServer, &QTcpServer::newConnection, &gitServer, [&gitServer] {
        while (QTcpSocket *socket = gitServer.nextPendingConnection()) {
            socket->disconnectFromHost();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    const QString gitURL = QStringLiteral("git://127.0.0.1:%1").arg(gitServer.serverPort());
    {
        // Git left to itself runs the command: the row reaches it.
        DriverScene control;
        control.configure(driver, name, httpURL, gitURL);
        const QStringList args = control.prepare(call, QString::fromUtf8(name));
        (void)runDriverCall(GitRunner::otherTool(QStringLiteral("git")), args, control.repo, control.env);
        // Without this check a row that does not reach its command would pass below for the wrong
        // reason. The control's own result is dropped, since the command exits with 1 and may take
        // the git call down with it.
        QVERIFY2(QFile::exists(control.marker()), "git without the safeguards did not run the command");
    }

    // A fresh scene, because the control has left its marker and changed its tree.
    DriverScene s;
    s.configure(driver, name, httpURL, gitURL);
    const QStringList args = s.prepare(call, QString::fromUtf8(name));
    const GitCommandResult result = runDriverCall(GitRunner(QStringLiteral("git")), args, s.repo, s.env);
    QVERIFY2(!QFile::exists(s.marker()),
             qPrintable(QStringLiteral("the host ran the repository's command: ") + result.stderrText));
    // Git uses these words when it cannot parse a setting handed to it. This covers the fetch and
    // push rows too, whose status mostly goes unchecked because their server gives no usable
    // answer.
    QVERIFY2(!result.stderrText.contains(QLatin1String("command-line config")), qPrintable(result.stderrText));
    // The blanked merge driver merges as git's text merge; the calls without a remote succeed,
    // and so do those to a remote of a plain path.
    if ((call != Call::fetch && call != Call::push) || driver == Driver::alternateRefs)
        QVERIFY2(result.ok(), qPrintable(result.stderrText));
    if (call == Call::merge) {
        QFile merged(s.repo + QStringLiteral("/m.txt"));
        QVERIFY(merged.open(QIODevice::ReadOnly));
        QCOMPARE(merged.readAll(), QByteArray("1 side\n2\n3\n4\n5\n6 main\n"));
    }
}

void TestGitDrivers::nestedRepositoryNeverEntered_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ignoreNone"); // the work tree's .gitmodules asks for the submodule to be looked at

    // Six calls, each with and without ignore = none, make 12 rows. Passing the second of each
    // pair shows that the runner's handling of submodules holds against the work tree's own wish.
    // One call brings a -c option of its own, which has to go on working.
    const std::pair<const char *, QStringList> calls[] = {
        {"status", {"status", "--porcelain=v2", "-z", "--untracked-files=all"}},
        {"diff", {"diff"}},
        {"diff against a commit", {"-c", "core.quotePath=false", "diff", "--name-status", "-z", "HEAD", "--"}},
        {"diff numstat", {"diff", "--numstat", "HEAD"}},
        {"diff-files", {"diff-files"}},
        {"diff-index", {"diff-index", "HEAD"}},
    };
    for (const auto &[label, args] : calls) {
        QTest::addRow("%s", label) << args << false;
        QTest::addRow("%s, .gitmodules ignore = none", label) << args << true;
    }
}

// A repository in a subfolder, recorded as a submodule, with a filter, a text conversion, an
// fsmonitor and a hook of its own: git run by the application never enters it, and answers.
void TestGitDrivers::nestedRepositoryNeverEntered()
{
    QFETCH(QStringList, args);
    QFETCH(bool, ignoreNone);

    {
        DriverScene control;
        // Plain git looks into sub to learn whether it has changes. The file there has a new
        // content of the old size, so git must read it and comes upon the nested repository's
        // commands.
        control.makeNestedRepository(ignoreNone);
        (void)runDriverCall(GitRunner::otherTool(QStringLiteral("git")), args, control.repo, control.env);
        QVERIFY2(QFile::exists(control.marker()), "git without the safeguards did not enter the nested repository");
    }
    DriverScene s;
    s.makeNestedRepository(ignoreNone);
    const GitCommandResult result = runDriverCall(GitRunner(QStringLiteral("git")), args, s.repo, s.env);
    QVERIFY2(!QFile::exists(s.marker()), qPrintable(QStringLiteral("the host entered the nested repository: ") + result.stderrText));
    // None of these calls asks for differences to be told by the exit status, so 0 is expected
    // even where something has changed.
    QVERIFY2(result.ok(), qPrintable(result.stderrText));
}

// Ignoring submodules hides nothing the index alone holds: a staged submodule change shows, and
// commits by itself.
void TestGitDrivers::stagedSubmoduleChangeShows()
{
    DriverScene s;
    s.makeNestedRepository(true);
    const GitRunner git(QStringLiteral("git"));
    // HEAD is the commit that added sub, so this is the outer main commit before it. It serves
    // merely as an id other than the recorded one; git does not look up a submodule's commit in
    // the outer repository.
    const QString elsewhere = runDriverCall(git, {"rev-parse", "HEAD~1"}, s.repo, s.env).stdoutText.trimmed();
    // 160000 is the mode of a submodule entry. This changes the index alone and leaves the folder
    // at its old commit, as if the move had been staged.
    QVERIFY(runDriverCall(git, {"update-index", "--cacheinfo", "160000," + elsewhere + ",sub"}, s.repo, s.env).ok());
    QCOMPARE(runDriverCall(git, {"diff", "--cached", "--name-only"}, s.repo, s.env).stdoutText, QStringLiteral("sub\n"));
    // --quiet makes the exit status the answer: 1 for a difference, 0 for none. A hidden submodule
    // change would give 0.
    QCOMPARE(runDriverCall(git, {"diff", "--cached", "--quiet"}, s.repo, s.env).status, 1);
    // Git refuses a commit without changes, so success shows that it took the staged entry for
    // one.
    const GitCommandResult committed = runDriverCall(git, {"commit", "-q", "-m", "Moves sub"}, s.repo, s.env);
    QVERIFY2(committed.ok(), qPrintable(committed.stderrText + committed.stdoutText));
    QCOMPARE(runDriverCall(git, {"rev-parse", "HEAD:sub"}, s.repo, s.env).stdoutText.trimmed(), elsewhere);
    QVERIFY(!QFile::exists(s.marker()));
}

void TestGitDrivers::usersOwnDriverComesBack_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("a=b") << QByteArray("a=b");
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe");
}

// The user's global file names the same driver as the repository: the user's runs, exactly once
// put back under its own name.
void TestGitDrivers::usersOwnDriverComesBack()
{
    QFETCH(QByteArray, name);
    DriverScene s;
    // Git reads the user's file before the repository's, so left to itself it would take this
    // later value for the same name.
    s.append(QStringLiteral("repo/.git/config"), "[filter \"" + name + "\"]\n\tclean = " + s.command.toUtf8() + '\n');
    s.write(QStringLiteral("repo/.git/info/attributes"), "* filter=" + name + '\n');
    const QString userMarker = s.dir.filePath(QStringLiteral("user-marker"));
    // Unlike the scene's own command this one ends in cat, so it passes the content through and
    // works as a real clean filter; the add can succeed with it.
    const QString userFilter =
        s.write(QStringLiteral("user.sh"), "#!/bin/sh\ntouch '" + userMarker.toUtf8() + "'\ncat\n");
    QFile::setPermissions(userFilter, QFile::permissions(userFilter) | QFile::ExeOwner);
    // HOME points at this folder, which makes the file the user's global configuration.
    s.write(QStringLiteral("home/.gitconfig"), "[filter \"" + name + "\"]\n\tclean = " + userFilter.toUtf8() + '\n');
    s.write(QStringLiteral("repo/a.txt"), "changed\n");

    const GitCommandResult added =
        runDriverCall(GitRunner(QStringLiteral("git")), {"add", "a.txt"}, s.repo, s.env);
    QVERIFY2(added.ok(), qPrintable(added.stderrText));
    QVERIFY(!QFile::exists(s.marker()));
    QVERIFY(QFile::exists(userMarker));
}

void TestGitDrivers::usersOwnProxyStays_data()
{
    QTest::addColumn<bool>("inEnvironment"); // false: in the user's own file

    QTest::newRow("the user's file, the repository naming none") << false;
    QTest::newRow("this process's environment, over the repository's") << true;
}

// Where only the user's own file names a proxy for git:// addresses, or the environment the
// application was started with does, it still runs.
void TestGitDrivers::usersOwnProxyStays()
{
    QFETCH(bool, inEnvironment);

    DriverScene s;
    // Lends a free port for the address. Git starts the proxy in place of connecting, so no
    // handler is needed.
    QTcpServer gitServer;
    QVERIFY(gitServer.listen(QHostAddress::LocalHost));
    const QString userMarker = s.dir.filePath(QStringLiteral("user-marker"));
    // Leaves its marker and gives up, so the fetch below cannot succeed; its result is ignored and
    // the marker decides.
    const QString userProxy =
        s.write(QStringLiteral("proxy.sh"), "#!/bin/sh\ntouch '" + userMarker.toUtf8() + "'\nexit 1\n");
    QFile::setPermissions(userProxy, QFile::permissions(userProxy) | QFile::ExeOwner);
    // Set up before the variable is, so that it is removed on each way out, also when a QVERIFY
    // returns early. Left behind, it would reach the git runs of later tests.
    const auto unset = qScopeGuard([] { qunsetenv("GIT_PROXY_COMMAND"); });
    if (inEnvironment) {
        // Put into this process's environment and not into the scene's, since what the application
        // was started with is at stake. Git prefers this variable to core.gitProxy.
        QVERIFY(qputenv("GIT_PROXY_COMMAND", userProxy.toUtf8()));
        s.append(QStringLiteral("repo/.git/config"), "[core]\n\tgitProxy = " + s.command.toUtf8() + '\n');
    } else {
        s.write(QStringLiteral("home/.gitconfig"), "[core]\n\tgitProxy = " + userProxy.toUtf8() + '\n');
    }
    s.append(QStringLiteral("repo/.git/config"), "[remote \"origin\"]\n\turl = git://127.0.0.1:"
                                                      + QByteArray::number(gitServer.serverPort()) + "/x.git\n");
    (void)runDriverCall(GitRunner(QStringLiteral("git")), {"fetch", "-q", "origin"}, s.repo, s.env);
    QVERIFY(QFile::exists(userMarker));
    QVERIFY(!QFile::exists(s.marker()));
}

void TestGitDrivers::settingsTheEnvironmentCarries_data()
{
    QTest::addColumn<Environment>("carried");
    QTest::addColumn<bool>("refused");

    // Index 0 is taken by the caller, so a setting added for the call has to start at index 1 and
    // raise the count; reusing 0 would lose the value kept.
    QTest::newRow("one pair") << Environment{{"GIT_CONFIG_COUNT", "1"},
                                             {"GIT_CONFIG_KEY_0", "kelvane.carried"},
                                             {"GIT_CONFIG_VALUE_0", "kept"}}
                              << false;
    // Without a count git ignores this pair. If a count is added for other settings, the stale
    // value must not come to life through it.
    QTest::newRow("a pair beyond the count")
        << Environment{{"GIT_CONFIG_KEY_0", "kelvane.carried"}, {"GIT_CONFIG_VALUE_0", "stale"}} << false;
    // A count of 2 promises the indexes 0 and 1, and the pair for 1 is absent.
    QTest::newRow("a count without its pairs") << Environment{{"GIT_CONFIG_COUNT", "2"},
                                                              {"GIT_CONFIG_KEY_0", "kelvane.carried"},
                                                              {"GIT_CONFIG_VALUE_0", "kept"}}
                                               << true;
    // A lenient parse would read this as 1; it has to be refused as a whole.
    QTest::newRow("not a count") << Environment{{"GIT_CONFIG_COUNT", "1x"}} << true;
}

// Settings the caller's environment carries keep their places and are read; the runner's come
// after them and still blank the driver, or the call is refused before git runs.
void TestGitDrivers::settingsTheEnvironmentCarries()
{
    QFETCH(Environment, carried);
    QFETCH(bool, refused);

    DriverScene s;
    // The filter case uses neither address, so an empty one will do.
    s.configure(Driver::filter, "a=b", QString());
    Environment env = s.env;
    env.insert(carried);
    s.write(QStringLiteral("repo/a.txt"), "changed\n");
    const GitRunner git(QStringLiteral("git"));
    // Awaited directly, because runDriverCall would throw the error that the refused rows have to
    // examine.
    auto added = awaitWithin(git.run({"add", "a.txt"}, s.repo, env), 60000);
    QVERIFY(added.finished);
    // Checked ahead of the branch, so it holds for refused calls as well as for those that ran.
    QVERIFY(!QFile::exists(s.marker()));
    if (refused) {
        QVERIFY(added.error);
        // The error is held as an exception pointer, so it has to be thrown again before its kind
        // and text can be read.
        try {
            std::rethrow_exception(added.error);
        } catch (const GitError &error) {
            QCOMPARE(error.kind(), GitError::Kind::spawnFailed);
            QVERIFY2(error.text().contains(QLatin1String("GIT_CONFIG_COUNT")), qPrintable(error.text()));
        }
        return;
    }
    QVERIFY(!added.error);
    QVERIFY2(added.value->ok(), qPrintable(added.value->stderrText));
    // For a key that is not set, config --get prints nothing and exits with an error, so the
    // output is compared and not the status. The first row gives kept, the stale pair an empty
    // string.
    const GitCommandResult read = runDriverCall(git, {"config", "--get", "kelvane.carried"}, s.repo, env);
    QCOMPARE(read.stdoutText.trimmed(), env.contains("GIT_CONFIG_COUNT") ? QStringLiteral("kept") : QString());
}

QTEST_GUILESS_MAIN(TestGitDrivers)
#include "tst_gitdrivers.moc"
