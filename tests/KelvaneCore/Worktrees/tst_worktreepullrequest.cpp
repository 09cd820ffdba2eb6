#include "Await.h"
#include "GitFixture.h"
#include "Thrown.h"
#include "WorktreeScene.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

QCoro::Task<GitHubCredentialConfig> readyPullCredentials(GitHubCredentialConfig config)
{
    co_return config;
}

const QString kAddress = QStringLiteral("https://github.com/octo/repo/pull/7");

// A chat worktree with one commit, a fake gh first on PATH that records its arguments
// (NUL-separated) and environment and answers with the text in gh.stdout, and TMPDIR pointing
// at an empty folder so that the credential folders can be seen to go.
struct PullRequestScene : test::WorktreeScene
{
    PullRequestScene()
        : WorktreeScene([this] { return readyPullCredentials(credentials); })
    {
        worktree = createChat();
        fx.write(worktree.path, QStringLiteral("feature.txt"), "feature\n");
        fx.commitAll(worktree.path, QStringLiteral("Feature"));
        QDir().mkpath(tmp());
        fx.env().setVariable("TMPDIR", QFile::encodeName(tmp()));
        QDir().mkpath(record());
        fakes.addScript(QStringLiteral("gh"),
                        QStringLiteral("record='%1'\n"
                                       ": > \"$record/args\"\n"
                                       "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$record/args\"; done\n"
                                       "env -0 > \"$record/env\"\n"
                                       "cat \"$record/gh.stdout\"\n"
                                       "cat \"$record/gh.stderr\" >&2\n"
                                       "exit \"$(cat \"$record/gh.status\")\"\n")
                            .arg(record()));
        answer(QByteArray("Creating pull request for kelvane/chat into main in octo/repo\n\n") + kAddress.toUtf8() + "\n");
    }
    [[nodiscard]] QString tmp() const { return fx.path(QStringLiteral("tmp")); }
    [[nodiscard]] QString record() const { return fx.path(QStringLiteral("record")); }
    void answer(const QByteArray &out, int status = 0, const QByteArray &err = {})
    {
        fx.write(record(), QStringLiteral("gh.stdout"), out);
        fx.write(record(), QStringLiteral("gh.stderr"), err);
        fx.write(record(), QStringLiteral("gh.status"), QByteArray::number(status));
    }
    [[nodiscard]] QStringList ghArgs() const
    {
        return QString::fromUtf8(test::GitFixture::read(record() + QStringLiteral("/args"))).split(QChar(0), Qt::SkipEmptyParts);
    }
    [[nodiscard]] QMap<QString, QString> ghEnv() const
    {
        QMap<QString, QString> env;
        for (const QByteArray &entry : test::GitFixture::read(record() + QStringLiteral("/env")).split('\0')) {
            const qsizetype eq = entry.indexOf('=');
            if (eq > 0)
                env.insert(QString::fromUtf8(entry.left(eq)), QString::fromUtf8(entry.mid(eq + 1)));
        }
        return env;
    }
    [[nodiscard]] QStringList leftInTmp() const
    {
        return QDir(tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QUrl createPR(const QString &title = QStringLiteral("Title"), const QString &body = QStringLiteral("Body"))
    {
        return await(manager.createPR(worktree, fx.project(fx.repo()), "main", title, body));
    }
    [[nodiscard]] bool pushed()
    {
        return fx.git({"ls-remote", "origin", "refs/heads/kelvane/chat"}, fx.repo())
            .startsWith(fx.git({"rev-parse", "kelvane/chat"}, fx.repo()));
    }

    test::FakeExecutables fakes;
    GitHubCredentialConfig credentials;
};

} // namespace

class TestWorktreePullRequest final : public QObject
{
    Q_OBJECT

private slots:
    void textsPassUnchanged_data();
    void textsPassUnchanged();
    void credentialEnvironment_data();
    void credentialEnvironment();
    void addressFromOutput_data();
    void addressFromOutput();
    void ghFails();
    void ghMissing();
    void pushFails();
};

void TestWorktreePullRequest::textsPassUnchanged_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");

    QTest::newRow("plain") << QStringLiteral("Fix login") << QStringLiteral("Fixes the login.");
    QTest::newRow("quotes") << QStringLiteral("Fix \"login\" 'now' $HOME `x`") << QStringLiteral("a \\ b");
    QTest::newRow("newlines") << QStringLiteral("Line one\nLine two") << QStringLiteral("para\n\npara\n");
    QTest::newRow("leading dash") << QStringLiteral("--help") << QStringLiteral("-x");
}

void TestWorktreePullRequest::textsPassUnchanged()
{
    QFETCH(QString, title);
    QFETCH(QString, body);

    PullRequestScene s;
    QCOMPARE(s.createPR(title, body), QUrl(kAddress));
    QCOMPARE(s.ghArgs(), (QStringList{QStringLiteral("pr"), QStringLiteral("create"), QStringLiteral("--base"), QStringLiteral("main"),
                                      QStringLiteral("--head"), QStringLiteral("kelvane/chat"), QStringLiteral("--title"), title,
                                      QStringLiteral("--body"), body}));
    QVERIFY(s.pushed());
    QCOMPARE(s.fx.git({"rev-parse", "--abbrev-ref", "kelvane/chat@{upstream}"}, s.fx.repo()), QStringLiteral("origin/kelvane/chat"));
}

void TestWorktreePullRequest::credentialEnvironment_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("present"); // variables gh must see
    QTest::addColumn<QStringList>("absent");  // variables gh must not see

    QTest::newRow("switched off") << int(GitHubAuthMode::none) << QStringList{}
                                  << QStringList{QStringLiteral("GH_TOKEN"), QStringLiteral("GIT_CONFIG_COUNT"), QStringLiteral("GH_CONFIG_DIR")};
    QTest::newRow("token") << int(GitHubAuthMode::token)
                           << QStringList{QStringLiteral("GH_TOKEN"), QStringLiteral("GITHUB_TOKEN"), QStringLiteral("GIT_CONFIG_COUNT")}
                           << QStringList{QStringLiteral("GH_CONFIG_DIR")};
    QTest::newRow("ssh with gh over ssh") << int(GitHubAuthMode::ssh)
                                          << QStringList{QStringLiteral("GIT_SSH_COMMAND"), QStringLiteral("GH_TOKEN")}
                                          << QStringList{QStringLiteral("GH_CONFIG_DIR")};
}

void TestWorktreePullRequest::credentialEnvironment()
{
    QFETCH(int, mode);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    PullRequestScene s;
    s.credentials.mode = GitHubAuthMode(mode);
    s.credentials.token = QStringLiteral("tok-123");
    s.credentials.sshPrivateKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nnot a real key\n-----END OPENSSH PRIVATE KEY-----");
    s.credentials.ghForceSSH = true;

    QCOMPARE(s.createPR(), QUrl(kAddress));
    const QMap<QString, QString> env = s.ghEnv();
    for (const QString &name : present)
        QVERIFY2(env.contains(name), qPrintable(name));
    for (const QString &name : absent)
        QVERIFY2(!env.contains(name), qPrintable(name));
    if (env.contains(QStringLiteral("GH_TOKEN")))
        QCOMPARE(env.value(QStringLiteral("GH_TOKEN")), QStringLiteral("tok-123"));
    QCOMPARE(env.value(QStringLiteral("GIT_TERMINAL_PROMPT")), QStringLiteral("0"));
    // The credential files lived only as long as the call.
    QCOMPARE(s.leftInTmp(), QStringList{});
}

void TestWorktreePullRequest::addressFromOutput_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("address"); // empty: the call fails

    QTest::newRow("notice then address") << QByteArray("Warning: 2 uncommitted changes\n" + kAddress.toUtf8() + "\n") << kAddress;
    QTest::newRow("address only, CR LF") << QByteArray(kAddress.toUtf8() + "\r\n") << kAddress;
    QTest::newRow("last address wins") << QByteArray("https://github.com/octo/repo/pull/6\n" + kAddress.toUtf8()) << kAddress;
    QTest::newRow("nothing") << QByteArray() << QString();
    QTest::newRow("notice only") << QByteArray("  a pull request for branch already exists  \n") << QString();
    QTest::newRow("plain http") << QByteArray("http://github.com/octo/repo/pull/7\n") << QString();
    QTest::newRow("no host") << QByteArray("https:///octo/repo/pull/7\n") << QString();
    QTest::newRow("other scheme") << QByteArray("file:///etc/passwd\n") << QString();
    QTest::newRow("spaces inside") << QByteArray("https://github.com/octo repo\n") << QString();
}

void TestWorktreePullRequest::addressFromOutput()
{
    QFETCH(QByteArray, output);
    QFETCH(QString, address);

    PullRequestScene s;
    s.answer(output);
    const auto failure = test::thrown<GitError>([&] { QCOMPARE(s.createPR(), QUrl(address)); });
    if (address.isEmpty()) {
        QVERIFY(failure.has_value());
        QCOMPARE(*failure, GitError::commandFailed(QStringLiteral("gh pr create"), 0,
                                                   QStringLiteral("no URL in gh output: ") + QString::fromUtf8(output).trimmed()));
    } else {
        QVERIFY(!failure.has_value());
    }
}

void TestWorktreePullRequest::ghFails()
{
    PullRequestScene s;
    s.credentials.mode = GitHubAuthMode::token;
    s.credentials.token = QStringLiteral("tok");
    s.answer({}, 1, "GraphQL: No commits between main and kelvane/chat\n");
    const auto failure = test::thrown<GitError>([&] { (void)s.createPR(QStringLiteral("Fix it"), QStringLiteral("Details")); });
    QVERIFY(failure.has_value());
    QCOMPARE(*failure, GitError::commandFailed(QStringLiteral("gh pr create --base main --head kelvane/chat --title Fix it --body Details"),
                                               1, QStringLiteral("GraphQL: No commits between main and kelvane/chat\n")));
    QVERIFY(s.pushed());
    QCOMPARE(s.leftInTmp(), QStringList{});
}

void TestWorktreePullRequest::ghMissing()
{
    PullRequestScene s;
    // Only git is on PATH: /usr/bin/env itself starts and reports 127.
    test::FakeExecutables onlyGit;
    onlyGit.addLink(QStringLiteral("git"), QStringLiteral("/usr/bin/git"));
    struct PathOverride
    {
        QByteArray saved = qgetenv("PATH");
        ~PathOverride() { qputenv("PATH", saved); }
    } restore;
    qputenv("PATH", QFile::encodeName(onlyGit.directory()));

    const auto failure = test::thrown<GitError>([&] { (void)s.createPR(); });
    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
    QCOMPARE(failure->status(), 127);
    QVERIFY(failure->text().startsWith(QLatin1String("gh pr create --base main")));
    QVERIFY(s.pushed());
}

void TestWorktreePullRequest::pushFails()
{
    PullRequestScene s;
    s.credentials.mode = GitHubAuthMode::token;
    s.credentials.token = QStringLiteral("tok");
    s.fx.git({"remote", "set-url", "origin", s.fx.path(QStringLiteral("gone.git"))}, s.fx.repo());
    const auto failure = test::thrown<GitError>([&] { (void)s.createPR(); });
    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
    QCOMPARE(failure->text(), QStringLiteral("git push -u origin kelvane/chat"));
    QCOMPARE(failure->status(), 128);
    QVERIFY(!QFile::exists(s.record() + QStringLiteral("/args"))); // gh never ran
    QCOMPARE(s.leftInTmp(), QStringList{});
}

QTEST_GUILESS_MAIN(TestWorktreePullRequest)
#include "tst_worktreepullrequest.moc"
