// Cloning repositories for new projects, against bare repositories in a temporary folder: the
// folder name taken from a URL, a free destination, clones of file URLs and of URLs that begin
// with "-", the credential files of a clone, the redaction of URL credentials, the default
// branch and the upstream remote.

#include "Credentials/GitHubHostCredentials.h"
#include "Projects/ProjectCloner.h"
#include "Util/FileError.h"

#include "Await.h"
#include "GitFixture.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include "Thrown.h"

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtCore/QProcess>
#include "Credentials/GitHubCredentialProvisioner.h"
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// A token credential through the real provisioner: its files go to the temporary folder.
std::shared_ptr<GitHubHostCredentials> tokenCredentials()
{
    return std::make_shared<ProvisionedGitHubCredentials>([]() -> QCoro::Task<GitHubCredentialConfig> {
        GitHubCredentialConfig config;
        config.mode = GitHubAuthMode::token;
        config.token = QStringLiteral("ghp_secret");
        co_return config;
    });
}

// The error of type E a task ended with, if that is what it threw.
template<class E>
std::optional<E> thrownAs(const std::exception_ptr &error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

QStringList credentialFolders(const QString &temp)
{
    return QDir(temp).entryList({QStringLiteral("kelvane-githost-*")}, QDir::AllEntries | QDir::Hidden);
}

// Processes whose command line names the text.
QStringList processesMentioning(const QByteArray &text)
{
    QStringList found;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text))
            found.append(pid);
    }
    return found;
}

// Accepts connections and never answers: a server that went silent.
struct SilentServer
{
    SilentServer()
    {
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                socket->setParent(&server);
            ++connections;
        });
    }
    [[nodiscard]] QString url() const { return QStringLiteral("http://127.0.0.1:%1/app.git").arg(server.serverPort()); }

    QTcpServer server;
    int connections = 0;
};

} // namespace

class TestProjectCloner final : public QObject
{
    Q_OBJECT

private slots:
    void repoFolderName_data();
    void repoFolderName();
    void uniqueDestination();
    void reservingADestinationMakesItsFolder();
    void redactingCredentials_data();
    void redactingCredentials();
    void failureText_data();
    void failureText();
    void clonesFileURLs_data();
    void clonesFileURLs();
    void aURLBeginningWithADashIsNeverAnOption();
    void credentialFilesLiveOnlyWhileGitRuns_data();
    void credentialFilesLiveOnlyWhileGitRuns();
    void aParentThatCannotBeMadeFailsBeforeGit();
    void aKilledCloneLeavesNoCredentialsAndNoGit();
    void aSilentServerOrACancelEndsTheClone_data();
    void aSilentServerOrACancelEndsTheClone();
    void defaultBranch_data();
    void defaultBranch();
    void upstreamRemote();
};

void TestProjectCloner::repoFolderName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("folder");

    QTest::newRow("https") << "https://github.com/team/widget.git" << "widget";
    QTest::newRow("slash after .git") << "https://github.com/team/Widget_Tools.git/" << "widget-tools";
    QTest::newRow("many slashes") << "https://h/team/app///" << "app";
    QTest::newRow("scp form") << "git@server:Widget.git" << "widget";
    QTest::newRow("blanks around") << "  https://h/a/Thing.git \n" << "thing";
    QTest::newRow("local path") << "/srv/git/project" << "project";
    QTest::newRow("no separator") << "plain" << "plain";
    QTest::newRow("ends in a colon") << "server:" << "server";
    QTest::newRow(".git once") << "https://h/a.git.git" << "a-git";
    QTest::newRow("upper-case .GIT stays") << "https://h/App.GIT" << "app-git";
    QTest::newRow("nothing left but the host") << "https://h/.git" << "h";
    QTest::newRow("only symbols") << "https://h/%%%" << "repo";
    QTest::newRow("empty") << "" << "repo";
    QTest::newRow("leading dash") << "-weird.git" << "weird";
    QTest::newRow("-bare") << "/srv/clones/web-bare" << "web";
    QTest::newRow("-bare.git") << "git@server:Web-Bare.git" << "web";
    QTest::newRow("only bare") << "https://h/bare.git" << "bare";
    QTest::newRow("-bare in the middle") << "https://h/web-bare-two" << "web-bare-two";
    // As git names them: a trailing /.git, then .git, stripped; a host without a path gives the
    // host; a URL's query and fragment are no part of the name, nor is a login.
    QTest::newRow("/.git") << "https://host/team/b/.git" << "b";
    QTest::newRow("/.git/") << "https://host/team/b/.git/" << "b";
    QTest::newRow("a local .git folder") << "/srv/work/b/.git" << "b";
    QTest::newRow("host and port") << "https://host:8443/" << "host";
    QTest::newRow("host and port, no slash") << "https://host:8443" << "host";
    QTest::newRow("port and path") << "https://host:8443/team/b.git" << "b";
    QTest::newRow("ssh with a port") << "ssh://git@host:2222/team/b.git" << "b";
    QTest::newRow("scp form with a path") << "git@host:team/b.git" << "b";
    QTest::newRow("query") << "https://host/team/b?ref=x" << "b";
    QTest::newRow("fragment") << "https://host/team/b.git#main" << "b";
    QTest::newRow("query and fragment") << "https://host/team/b/?x=1#f" << "b";
    QTest::newRow("a login is no name") << "https://user:secret@host/" << "host";
    // No character of a password, whatever it holds, names the folder.
    QTest::newRow("a # in the password") << "https://user:pa#ss@host/repo" << "repo";
    QTest::newRow("a ? in the password") << "https://user:pa?ss@host/repo" << "repo";
    QTest::newRow("an @ in the password") << "https://user:pa@ss@host" << "host";
    QTest::newRow("a / in the password") << "https://user:pa/ss@host" << "host";
    QTest::newRow("all of them") << "https://us#er:p@/s?s#@host/x.git" << "x";
    QTest::newRow("a / in the password, a path") << "https://user:p/a?s#s@host/team/b.git" << "b";
    QTest::newRow("a user alone") << "ssh://deploy@host:2222" << "host";
    // Git trims trailing blanks with the slashes: what is left before the fragment is "b".
    QTest::newRow("a space before a fragment") << "https://host/team/b/ #frag" << "b";
    QTest::newRow("blanks before a query") << "https://host/team/b.git \t?x=1" << "b";
    QTest::newRow("an @ in the path, no login") << "https://host/a/b@c.git" << "bc";
    QTest::newRow("an @ in the path, a user") << "https://me@host/a/b@c.git" << "bc";
    QTest::newRow("a password of every kind, a space before a fragment")
        << "https://me:p#a@s/s?w d@host/team/repo/ #frag" << "repo";
}

void TestProjectCloner::repoFolderName()
{
    QFETCH(QString, url);
    QFETCH(QString, folder);
    QCOMPARE(ProjectCloner::repoFolderName(url), folder);
}

void TestProjectCloner::uniqueDestination()
{
    TestEnvironment env;
    const QString parent = env.path(QStringLiteral("parent"));
    QCOMPARE(ProjectCloner::uniqueDestination(parent, QStringLiteral("app")), parent + QStringLiteral("/app"));
    QVERIFY(QDir().mkpath(parent + QStringLiteral("/app")));
    QCOMPARE(ProjectCloner::uniqueDestination(parent, QStringLiteral("app")), parent + QStringLiteral("/app-2"));
    // A file, and a link that points nowhere, are taken too.
    QFile file(parent + QStringLiteral("/app-2"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QFile::link(parent + QStringLiteral("/missing"), parent + QStringLiteral("/app-3")));
    QCOMPARE(ProjectCloner::uniqueDestination(parent, QStringLiteral("app")), parent + QStringLiteral("/app-4"));
}

void TestProjectCloner::reservingADestinationMakesItsFolder()
{
    TestEnvironment env;
    const QString parent = env.path(QStringLiteral("parent"));
    const QString first = ProjectCloner::reserveUniqueDestination(parent, QStringLiteral("app"));
    const QString second = ProjectCloner::reserveUniqueDestination(parent, QStringLiteral("app"));
    QCOMPARE(first, parent + QStringLiteral("/app"));
    QCOMPARE(second, parent + QStringLiteral("/app-2"));
    QVERIFY(QFileInfo(first).isDir() && QFileInfo(second).isDir());
    // One that is there already is refused, and left as it was.
    QFile mine(first + QStringLiteral("/mine.txt"));
    QVERIFY(mine.open(QIODevice::WriteOnly));
    mine.close();
    const std::optional<FileError> refused = thrown<FileError>([&] { ProjectCloner::reserveDestination(first); });
    QVERIFY(refused);
    QCOMPARE(refused->code(), EEXIST);
    QVERIFY(QFileInfo::exists(first + QStringLiteral("/mine.txt")));
}

void TestProjectCloner::redactingCredentials_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("redacted");

    QTest::newRow("user and token") << "git clone -- https://me:ghp_abc@github.com/a/b.git /x"
                                    << "git clone -- https://***@github.com/a/b.git /x";
    QTest::newRow("token as user") << "fatal: unable to access 'https://ghp_abc@h/r/': refused"
                                   << "fatal: unable to access 'https://***@h/r/': refused";
    QTest::newRow("an @ in the password") << "https://me:p@ss@h/r" << "https://***@h/r";
    QTest::newRow("two URLs") << "https://a:b@h/x and ssh://u:v@k/y" << "https://***@h/x and ssh://***@k/y";
    QTest::newRow("no credentials") << "https://github.com/a/b@c.git" << "https://github.com/a/b@c.git";
    QTest::newRow("scp form stays") << "git@server:app.git" << "git@server:app.git";
    QTest::newRow("a / and # in the password") << "fatal: unable to access 'https://me:p/a#s@h/r/': refused"
                                               << "fatal: unable to access 'https://***@h/r/': refused";
    QTest::newRow("a ? and @ in the password") << "https://me:p?s@s@h/r" << "https://***@h/r";
    QTest::newRow("a port is no password") << "https://h:8443/a/b@c.git" << "https://h:8443/a/b@c.git";
    QTest::newRow("a user, an @ in the path") << "https://me@h/a/b@c.git" << "https://***@h/a/b@c.git";
    QTest::newRow("a password of every kind") << "https://me:p#a@s/s?w@h/r #f" << "https://***@h/r #f";
    QTest::newRow("a URL in a URL") << "https://h/x?next=https://u:v@k/y" << "https://h/x?next=https://***@k/y";
}

void TestProjectCloner::redactingCredentials()
{
    QFETCH(QString, text);
    QFETCH(QString, redacted);
    QCOMPARE(ProjectCloner::redactingCredentials(text), redacted);
}

void TestProjectCloner::failureText_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("stderrText"); // as git 2.39 writes it
    QTest::addColumn<QString>("text");

    const QString more = QStringLiteral("fatal: Could not read from remote repository.\n\nPlease make sure you have "
                                        "the correct access rights\nand the repository exists.\n");
    QTest::newRow("host not found, https")
        << "https://me:tok@nohost.invalid/a/b.git"
        << "Cloning into 'b'...\nfatal: unable to access 'https://***@nohost.invalid/a/b.git/': Could not resolve "
           "host: nohost.invalid\n"
        << "Could not find the host \u201Cnohost.invalid\u201D: check the URL and the network connection";
    QTest::newRow("host not found, ssh")
        << "git@nohost.invalid:a/b.git"
        << "ssh: Could not resolve hostname nohost.invalid: Name or service not known\r\n" + more
        << "Could not find the host \u201Cnohost.invalid\u201D: check the URL and the network connection";
    QTest::newRow("host not found, git daemon")
        << "git://nohost.invalid/b" << "fatal: unable to look up nohost.invalid (port 9418) (Name or service not known)\n"
        << "Could not find the host \u201Cnohost.invalid\u201D: check the URL and the network connection";
    QTest::newRow("refused, http")
        << "http://127.0.0.1:1/x"
        << "fatal: unable to access 'http://127.0.0.1:1/x/': Failed to connect to 127.0.0.1 port 1 after 0 ms: "
           "Couldn't connect to server\n"
        << "Could not reach 127.0.0.1:1: connection refused";
    QTest::newRow("refused, ssh") << "ssh://127.0.0.1:1/x"
                                  << "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n" + more
                                  << "Could not reach 127.0.0.1:1: connection refused";
    QTest::newRow("refused, git daemon")
        << "git://127.0.0.1:1/x"
        << "fatal: unable to connect to 127.0.0.1:\n127.0.0.1[0: 127.0.0.1]: errno=Connection refused\n\n"
        << "Could not reach 127.0.0.1:1: connection refused";
    const QString login = QStringLiteral("\u201C%1\u201D refused the login: check the credentials in Settings \u2192 "
                                         "Git, and that they may read this repository");
    QTest::newRow("login refused, no login given")
        << "http://127.0.0.1:8/r/x.git"
        << "fatal: could not read Username for 'http://127.0.0.1:8': terminal prompts disabled\n"
        << login.arg("127.0.0.1:8");
    QTest::newRow("login refused, the one given")
        << "http://u:p#w@127.0.0.1:8/r/x.git" << "fatal: Authentication failed for 'http://127.0.0.1:8/r/x.git/'\n"
        << login.arg("127.0.0.1:8");
    QTest::newRow("login refused, 403")
        << "https://h/r/x.git"
        << "fatal: unable to access 'https://h/r/x.git/': The requested URL returned error: 403\n" << login.arg("h");
    QTest::newRow("login refused, ssh key")
        << "git@h:r/x.git" << "git@h: Permission denied (publickey).\r\n" + more << login.arg("h");
    QTest::newRow("not a repository, a path") << "/nonexistent/app"
                                              << "fatal: repository '/nonexistent/app' does not exist\n"
                                              << "No git repository at \u201C/nonexistent/app\u201D";
    QTest::newRow("not a repository, a folder")
        << "file:///srv/plain"
        << "Cloning into 'plain'...\nfatal: '/srv/plain' does not appear to be a git repository\n" + more
        << "No git repository at \u201Cfile:///srv/plain\u201D";
    QTest::newRow("not a repository, http")
        << "http://u:secret@127.0.0.1:8/404/x.git"
        << "fatal: repository 'http://127.0.0.1:8/404/x.git/' not found\n"
        << "No git repository at \u201Chttp://***@127.0.0.1:8/404/x.git\u201D";
    QTest::newRow("too slow")
        << "http://127.0.0.1:8/x.git"
        << "fatal: unable to access 'http://127.0.0.1:8/x.git/': Operation too slow. Less than 1000 bytes/sec "
           "transferred the last 1 seconds\n"
        << "\u201C127.0.0.1:8\u201D stopped sending, so the clone was stopped";
    QTest::newRow("anything else") << "https://h/x.git"
                                   << "fatal: unable to access 'https://h/x.git/': The requested URL returned error: 500\n"
                                   << "Git could not clone \u201Chttps://h/x.git\u201D";
}

void TestProjectCloner::failureText()
{
    QFETCH(QString, url);
    QFETCH(QString, stderrText);
    QFETCH(QString, text);
    QCOMPARE(ProjectCloner::failureText(url, stderrText), text);
}

void TestProjectCloner::clonesFileURLs_data()
{
    QTest::addColumn<QString>("suffix"); // appended to the bare repository's file URL

    QTest::newRow("file URL") << "";
    QTest::newRow("trailing slash") << "/";
}

void TestProjectCloner::clonesFileURLs()
{
    QFETCH(QString, suffix);

    GitFixture git;
    const QString bare = git.makeBareWithBranch(QStringLiteral("team/Widget_Tools.git"), QStringLiteral("trunk"),
                                                QStringLiteral("README"), "hello\n");
    const QString url = QUrl::fromLocalFile(bare).toString() + suffix;
    const QString destination =
        git.path(QStringLiteral("new/parent/")) + ProjectCloner::repoFolderName(url);
    QCOMPARE(QFileInfo(destination).fileName(), QStringLiteral("widget-tools"));

    const ProjectCloner cloner(GitRunner(QStringLiteral("git")));
    await(cloner.clone(url, destination));
    QCOMPARE(GitFixture::read(destination + QStringLiteral("/README")), QByteArray("hello\n"));
    QCOMPARE(await(cloner.detectDefaultBranch(destination)), GitRef("trunk"));
}

void TestProjectCloner::aURLBeginningWithADashIsNeverAnOption()
{
    GitFixture git;
    const QString parent = git.path(QStringLiteral("src"));
    // A repository whose path begins with "-", given relative to the folder git runs in.
    git.makeBareWithBranch(QStringLiteral("src/-weird.git"), QStringLiteral("main"), QStringLiteral("f"), "x\n");
    const ProjectCloner cloner(GitRunner(QStringLiteral("git")));
    const QString destination = parent + QStringLiteral("/weird");
    await(cloner.clone(QStringLiteral("-weird.git"), destination));
    QVERIFY(QFileInfo::exists(destination + QStringLiteral("/f")));

    // An option smuggled in as the URL is a repository name that does not exist: no command runs.
    const QString marker = git.path(QStringLiteral("ran"));
    const QString smuggled = QStringLiteral("--upload-pack=touch ") + marker;
    const auto outcome = awaitWithin(cloner.clone(smuggled, parent + QStringLiteral("/other")), 30000);
    QVERIFY(outcome.finished);
    const auto error = thrownAs<GitError>(outcome.error);
    QVERIFY(error);
    QCOMPARE(error->kind(), GitError::Kind::commandFailed);
    QCOMPARE(error->text(), QStringLiteral("git clone -- ") + smuggled + QStringLiteral(" ") + parent + QStringLiteral("/other"));
    QVERIFY(!QFileInfo::exists(marker));
}

void TestProjectCloner::credentialFilesLiveOnlyWhileGitRuns_data()
{
    QTest::addColumn<QString>("outcome");

    QTest::newRow("success") << "success";
    QTest::newRow("git fails") << "failure";
    QTest::newRow("git cannot start") << "spawn";
}

void TestProjectCloner::credentialFilesLiveOnlyWhileGitRuns()
{
    QFETCH(QString, outcome);

    GitFixture git;
    const QString temp = git.path(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temp));
    git.env().setVariable("TMPDIR", temp.toUtf8());
    const QString bare = git.makeBareWithBranch(QStringLiteral("origin.git"), QStringLiteral("main"),
                                                QStringLiteral("f"), "x\n");

    // git behind a script that notes what it was started with and whether the credential
    // store it was pointed at exists, then runs the real git.
    FakeExecutables bin;
    const QString seen = git.path(QStringLiteral("seen"));
    const QString wrapper = bin.addScript(QStringLiteral("git-wrapper"), QStringLiteral(
        "store=${GIT_CONFIG_VALUE_1#store --file=}\n"
        "store=${store#\\'}; store=${store%\\'}\n"
        "{ echo \"args $*\"; [ -f \"$store\" ] && echo \"store present\"; } > '%1'\n"
        "exec git \"$@\"\n").arg(seen));
    const QString executable = outcome == QLatin1String("spawn") ? git.path(QStringLiteral("no/such/git")) : wrapper;
    const ProjectCloner cloner(GitRunner(executable), tokenCredentials());
    const QString source = outcome == QLatin1String("failure") ? git.path(QStringLiteral("missing.git")) : bare;
    const QString destination = git.path(QStringLiteral("clones/app"));

    const auto ended = awaitWithin(cloner.clone(source, destination), 30000);
    QVERIFY(ended.finished);
    QCOMPARE(ended.error == nullptr, outcome == QLatin1String("success"));
    QVERIFY2(credentialFolders(temp).isEmpty(), qPrintable(credentialFolders(temp).join(u' ')));
    if (outcome != QLatin1String("spawn")) {
        const QByteArray noted = GitFixture::read(seen);
        QVERIFY2(noted.contains("store present"), noted.constData());
        QVERIFY(noted.contains("clone -- " + source.toUtf8() + ' ' + destination.toUtf8()));
    }
    if (outcome == QLatin1String("failure")) {
        const auto error = thrownAs<GitError>(ended.error);
        QVERIFY(error);
        QCOMPARE(error->status(), 128);
        QVERIFY(error->stderrText().contains(QLatin1String("missing.git")));
    }
}

void TestProjectCloner::aParentThatCannotBeMadeFailsBeforeGit()
{
    TestEnvironment env;
    QFile blocker(env.path(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    int started = 0;
    auto credentials = std::make_shared<ProvisionedGitHubCredentials>([&started]() -> QCoro::Task<GitHubCredentialConfig> {
        ++started;
        co_return GitHubCredentialConfig{};
    });
    const ProjectCloner cloner(GitRunner(QStringLiteral("git")), credentials);
    const auto ended = awaitWithin(cloner.clone(QStringLiteral("/x.git"), env.path(QStringLiteral("file/sub/app"))), 5000);
    QVERIFY(ended.finished);
    QVERIFY(thrownAs<FileError>(ended.error));
    QCOMPARE(started, 0);
}

// The application killed mid-clone: git and what it started end with it, and the next launch's
// sweep removes the credential folder it left.
void TestProjectCloner::aKilledCloneLeavesNoCredentialsAndNoGit()
{
    GitFixture git;
    const QString temp = git.path(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temp));
    git.env().setVariable("TMPDIR", temp.toUtf8());
    SilentServer silent;
    const QString destination = git.path(QStringLiteral("clones/app"));
    QProcess child;
    child.start(helperPath(QStringLiteral("clone_crash_child")), {silent.url(), destination});
    QVERIFY(child.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(silent.connections > 0, 30000);
    QCOMPARE(credentialFolders(temp).size(), 1);
    QVERIFY(!processesMentioning(destination.toUtf8()).isEmpty());
    child.kill();
    QVERIFY(child.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(destination.toUtf8()).isEmpty(), 30000);

    // A folder of a process that still runs (this one) is left alone.
    const GitHubCredentialProvisioner::HostCredentials live = GitHubCredentialProvisioner::provisionHost([] {
        GitHubCredentialConfig config;
        config.mode = GitHubAuthMode::token;
        config.token = QStringLiteral("ghp_live");
        return config;
    }());
    QCOMPARE(credentialFolders(temp).size(), 2);
    QCOMPARE(GitHubCredentialProvisioner::removeStaleFolders(temp), 1);
    QCOMPARE(credentialFolders(temp).size(), 1);
    live.cleanup();
    QVERIFY(credentialFolders(temp).isEmpty());
}

void TestProjectCloner::aSilentServerOrACancelEndsTheClone_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("below the low-speed limit") << false;
    QTest::newRow("canceled") << true;
}

void TestProjectCloner::aSilentServerOrACancelEndsTheClone()
{
    QFETCH(bool, cancel);
    GitFixture git;
    const QString temp = git.path(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temp));
    git.env().setVariable("TMPDIR", temp.toUtf8());
    SilentServer silent;
    ProjectCloner cloner(GitRunner(QStringLiteral("git")), tokenCredentials());
    // Never reached by a cancel: the row would time out.
    cloner.setLowSpeedSeconds(cancel ? 3600 : 1);
    const QString destination = git.path(QStringLiteral("clones/app"));
    const CancellationToken cancelled;
    auto cloning = cloner.clone(silent.url(), destination, cancelled);
    QTRY_VERIFY_WITH_TIMEOUT(silent.connections > 0, 30000);
    if (cancel)
        cancelled.cancel();
    const auto ended = awaitWithin(std::move(cloning), 60000);
    QVERIFY(ended.finished);
    QVERIFY(thrownAs<GitError>(ended.error));
    QVERIFY(credentialFolders(temp).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(destination.toUtf8()).isEmpty(), 30000);
}

void TestProjectCloner::defaultBranch_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("branch");

    QTest::newRow("on a branch") << "branch" << "develop";
    QTest::newRow("detached") << "detached" << "main";
    QTest::newRow("no commit yet") << "empty" << "main";
    QTest::newRow("no repository") << "none" << "main";
    QTest::newRow("no folder") << "missing" << "main";
}

void TestProjectCloner::defaultBranch()
{
    QFETCH(QString, state);
    QFETCH(QString, branch);

    GitFixture git;
    const QString folder = git.path(QStringLiteral("work"));
    if (state != QLatin1String("missing"))
        QVERIFY(QDir().mkpath(folder));
    if (state == QLatin1String("branch") || state == QLatin1String("detached")) {
        const QString bare = git.makeBareWithBranch(QStringLiteral("b.git"), QStringLiteral("develop"),
                                                    QStringLiteral("f"), "x\n");
        git.git({QStringLiteral("clone"), QStringLiteral("-q"), bare, folder}, git.path(QString()));
        if (state == QLatin1String("detached"))
            git.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")}, folder);
    } else if (state == QLatin1String("empty")) {
        git.git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("trunk")}, folder);
    }
    const ProjectCloner cloner(GitRunner(QStringLiteral("git")));
    QCOMPARE(await(cloner.detectDefaultBranch(folder)), GitRef(branch));
}

void TestProjectCloner::upstreamRemote()
{
    GitFixture git;
    git.makeRepository();
    const ProjectCloner cloner(GitRunner(QStringLiteral("git")));

    // A source with an origin: the clone fetches from there, not from the source.
    const QString clone = git.path(QStringLiteral("clone"));
    await(cloner.clone(git.repo(), clone));
    await(cloner.adoptUpstreamRemote(git.repo(), clone));
    QCOMPARE(git.git({QStringLiteral("remote"), QStringLiteral("get-url"), QStringLiteral("origin")}, clone), git.origin());

    // A source without one: the clone has none either.
    git.git({QStringLiteral("remote"), QStringLiteral("remove"), QStringLiteral("origin")}, git.repo());
    const QString second = git.path(QStringLiteral("second"));
    await(cloner.clone(git.repo(), second));
    await(cloner.adoptUpstreamRemote(git.repo(), second));
    QCOMPARE(git.git({QStringLiteral("remote")}, second), QString());
}

QTEST_GUILESS_MAIN(TestProjectCloner)
#include "tst_projectcloner.moc"
