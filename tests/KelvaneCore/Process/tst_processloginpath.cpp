#include "Process/LoginShellPATH.h"
#include "TestEnvironment.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <pwd.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

const QString kBegin = QString::fromLatin1(LoginShellPATH::kBeginMarker);
const QString kEnd = QString::fromLatin1(LoginShellPATH::kEndMarker);

QString passwdShell()
{
    const passwd *pw = ::getpwuid(::getuid());
    return pw && pw->pw_shell && *pw->pw_shell ? QString::fromLocal8Bit(pw->pw_shell) : QStringLiteral("/bin/sh");
}

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

class TestProcessLoginPath final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void extract_data();
    void extract();
    void merge_data();
    void merge();
    void resolveCommand_data();
    void resolveCommand();
    void runnerResults_data();
    void runnerResults();
    void realShells_data();
    void realShells();
    void shellRunsInItsOwnSession();
    void hangingShellIsAbandoned_data();
    void hangingShellIsAbandoned();
    void learnedOnceAndAugment();

private:
    QString addShell(const QString &name, const QByteArray &body);

    QTemporaryDir m_dir;
};

void TestProcessLoginPath::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString TestProcessLoginPath::addShell(const QString &name, const QByteArray &body)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        QTest::qFail(qPrintable(QStringLiteral("cannot write %1").arg(path)), __FILE__, __LINE__);
    f.write("#!/bin/sh\n" + body);
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

void TestProcessLoginPath::extract_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<std::optional<QString>>("path");
    const auto none = std::optional<QString>();
    QTest::newRow("markers only") << kBegin + "/a:/b" + kEnd << std::optional<QString>("/a:/b");
    QTest::newRow("greeting and trailer ignored")
        << "Hello\nLast login: today\n" + kBegin + "/x" + kEnd + "bye\n" << std::optional<QString>("/x");
    QTest::newRow("white space kept") << kBegin + " /a \n" + kEnd << std::optional<QString>(" /a \n");
    QTest::newRow("first pair wins") << kBegin + "/1" + kEnd + kBegin + "/2" + kEnd << std::optional<QString>("/1");
    QTest::newRow("only begin") << kBegin + "/a" << none;
    QTest::newRow("only end") << "/a" + kEnd << none;
    QTest::newRow("end before begin") << kEnd + "/a" + kBegin << none;
    QTest::newRow("adjacent markers") << kBegin + kEnd << none;
    QTest::newRow("nothing") << QString() << none;
}

void TestProcessLoginPath::extract()
{
    QFETCH(QString, output);
    QFETCH(std::optional<QString>, path);
    QCOMPARE(LoginShellPATH::extractPATH(output), path);
}

void TestProcessLoginPath::merge_data()
{
    QTest::addColumn<std::optional<QString>>("login");
    QTest::addColumn<std::optional<QString>>("current");
    QTest::addColumn<QString>("merged");
    const QString known = "/h/.claude/local:/opt/homebrew/bin:/usr/local/bin:/h/.local/bin:/h/.npm-global/bin:/h/bin";
    QTest::newRow("login, current, well-known")
        << std::optional<QString>("/a:/b") << std::optional<QString>("/b:/c") << "/a:/b:/c:" + known;
    QTest::newRow("no login, empty pieces dropped")
        << std::optional<QString>() << std::optional<QString>("::/usr/bin::/bin:") << "/usr/bin:/bin:" + known;
    QTest::newRow("well-known folder keeps its login place")
        << std::optional<QString>("/usr/local/bin:/a") << std::optional<QString>()
        << "/usr/local/bin:/a:/h/.claude/local:/opt/homebrew/bin:/h/.local/bin:/h/.npm-global/bin:/h/bin";
    QTest::newRow("trailing slash is another folder")
        << std::optional<QString>("/usr/local/bin/") << std::optional<QString>() << "/usr/local/bin/:" + known;
    QTest::newRow("nothing but the well-known folders")
        << std::optional<QString>() << std::optional<QString>() << known;
}

void TestProcessLoginPath::merge()
{
    QFETCH(std::optional<QString>, login);
    QFETCH(std::optional<QString>, current);
    QFETCH(QString, merged);
    QCOMPARE(LoginShellPATH::merged(login, current, QStringLiteral("/h")), merged);
}

void TestProcessLoginPath::resolveCommand_data()
{
    QTest::addColumn<std::optional<QString>>("shell");
    QTest::addColumn<QString>("executable");
    QTest::newRow("given shell") << std::optional<QString>("/usr/bin/fish") << QStringLiteral("/usr/bin/fish");
    QTest::newRow("empty: the passwd shell") << std::optional<QString>("") << passwdShell();
    QTest::newRow("absent: the passwd shell") << std::optional<QString>() << passwdShell();
}

// The shell, the two arguments and the exact command text.
void TestProcessLoginPath::resolveCommand()
{
    QFETCH(std::optional<QString>, shell);
    QFETCH(QString, executable);
    QStringList calls;
    const auto path = LoginShellPATH::resolve(shell, [&](const QString &exe, const QStringList &args) {
        calls << exe << args;
        return std::optional(LoginShellPATH::ShellRun{0, kBegin + "/p" + kEnd});
    });
    QCOMPARE(path, std::optional<QString>("/p"));
    QCOMPARE(calls, (QStringList{executable, "-ilc",
                                 "printf '%s' '___KELVANE_LOGIN_PATH_BEGIN___'; printf '%s' \"$PATH\"; "
                                 "printf '%s' '___KELVANE_LOGIN_PATH_END___'"}));
}

void TestProcessLoginPath::runnerResults_data()
{
    QTest::addColumn<bool>("ran");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");
    QTest::addColumn<std::optional<QString>>("path");
    QTest::newRow("success") << true << 0 << kBegin + "/a" + kEnd << std::optional<QString>("/a");
    QTest::newRow("status 1 despite markers") << true << 1 << kBegin + "/a" + kEnd << std::optional<QString>();
    QTest::newRow("no markers") << true << 0 << QStringLiteral("/a") << std::optional<QString>();
    QTest::newRow("did not run") << false << 0 << QString() << std::optional<QString>();
}

void TestProcessLoginPath::runnerResults()
{
    QFETCH(bool, ran);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(std::optional<QString>, path);
    const auto got = LoginShellPATH::resolve(QStringLiteral("/bin/sh"), [&](const QString &, const QStringList &) {
        return ran ? std::optional(LoginShellPATH::ShellRun{status, output}) : std::nullopt;
    });
    QCOMPARE(got, path);
}

void TestProcessLoginPath::realShells_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<std::optional<QString>>("path");
    // Each fake shell runs the command it is given, as a real one would.
    QTest::newRow("greeting, then the markers")
        << QByteArray("echo 'Welcome!'\nPATH=/from/login:/bin exec /bin/sh -c \"$2\"\n")
        << std::optional<QString>("/from/login:/bin");
    QTest::newRow("exit 1") << QByteArray("PATH=/from/login /bin/sh -c \"$2\"\nexit 1\n") << std::optional<QString>();
    QTest::newRow("more greeting than a pipe holds")
        << QByteArray("head -c 300000 /dev/zero | tr '\\0' 'g'\nPATH=/big exec /bin/sh -c \"$2\"\n")
        << std::optional<QString>("/big");
    QTest::newRow("invalid UTF-8 around the markers")
        << QByteArray("printf '\\377\\376'\nPATH=/u /bin/sh -c \"$2\"\nprintf '\\300'\n") << std::optional<QString>("/u");
    QTest::newRow("arguments are -ilc and the command")
        << QByteArray("[ \"$#\" = 2 ] && [ \"$1\" = -ilc ] || exit 9\nPATH=/ok exec /bin/sh -c \"$2\"\n")
        << std::optional<QString>("/ok");
}

void TestProcessLoginPath::realShells()
{
    QFETCH(QByteArray, body);
    QFETCH(std::optional<QString>, path);
    const QString shell = addShell(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'), body);
    const auto got = LoginShellPATH::resolve(shell, [](const QString &exe, const QStringList &args) {
        return LoginShellPATH::runLoginShell(exe, args);
    });
    QCOMPARE(got, path);
}

// Started with setsid(), so terminal signals of our session cannot stop it, and with its
// standard input on the null device.
void TestProcessLoginPath::shellRunsInItsOwnSession()
{
    const QString shell = addShell(QStringLiteral("session-sh"),
                                   "set -- $(cat /proc/$$/stat)\n"
                                   "echo \"pid=$1 sid=$6 stdin=$(readlink /proc/$$/fd/0)\"\n");
    const auto run = LoginShellPATH::runLoginShell(shell, {});
    QVERIFY(run);
    QCOMPARE(run->status, 0);
    const QStringList fields = run->output.trimmed().split(u' ');
    QCOMPARE(fields.size(), 3);
    QCOMPARE(fields[1].mid(4), fields[0].mid(4));
    QCOMPARE(fields[2], QStringLiteral("stdin=/dev/null"));
}

void TestProcessLoginPath::hangingShellIsAbandoned_data()
{
    QTest::addColumn<bool>("ignoresTerm");
    QTest::newRow("ends on SIGTERM") << false;
    QTest::newRow("ignores SIGTERM") << true;
}

// Past the limit the shell is sent SIGTERM and not waited for, whatever it does then.
void TestProcessLoginPath::hangingShellIsAbandoned()
{
    QFETCH(bool, ignoresTerm);
    const QString marker = m_dir.filePath(QStringLiteral("term-%1").arg(ignoresTerm));
    const QByteArray body = QByteArray("trap 'echo got-term > ") + QFile::encodeName(marker) + "; "
                            + (ignoresTerm ? "" : "exit 1") + "' TERM\n"
                            + "echo started\ni=0\nwhile [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n";
    const QString shell = addShell(QStringLiteral("hang-%1").arg(ignoresTerm), body);
    QElapsedTimer clock;
    clock.start();
    const auto run = LoginShellPATH::runLoginShell(shell, {}, 300ms);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!run);
    // The shell runs for ten seconds: far more than a loaded machine adds to the limit.
    QVERIFY2(elapsed >= 290 && elapsed < 8000, qPrintable(QString::number(elapsed)));
    QTRY_COMPARE(readText(marker), QStringLiteral("got-term\n"));
}

// One run per process, even when it yields nothing; augment() then uses that result.
void TestProcessLoginPath::learnedOnceAndAugment()
{
    TestEnvironment env;
    const QString counter = m_dir.filePath(QStringLiteral("runs"));
    const QString shell = addShell(QStringLiteral("counting-sh"),
                                   "echo run >> '" + QFile::encodeName(counter) + "'\nexit 1\n");
    env.setVariable("SHELL", QFile::encodeName(shell));

    QVERIFY(!LoginShellPATH::isLearned());
    const QFuture<void> learning = LoginShellPATH::learnInBackground();
    QTRY_VERIFY(learning.isFinished());
    QVERIFY(LoginShellPATH::isLearned());
    QCOMPARE(LoginShellPATH::cached(), std::nullopt);
    QCOMPARE(LoginShellPATH::cached(), std::nullopt);
    LoginShellPATH::learnInBackground().waitForFinished();
    QCOMPARE(readText(counter), QStringLiteral("run\n"));

    const QString home = env.home();
    const QString known = home + "/.claude/local:/opt/homebrew/bin:/usr/local/bin:" + home + "/.local/bin:" + home
                          + "/.npm-global/bin:" + home + "/bin";
    const Environment withPath = LoginShellPATH::augment({{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}});
    QCOMPARE(withPath, (Environment{{"PATH", "/usr/bin:/bin:" + known}, {"LANG", "C"}}));
    const Environment withoutPath = LoginShellPATH::augment({{"LANG", "C"}});
    QCOMPARE(withoutPath, (Environment{{"PATH", known}, {"LANG", "C"}}));
    QCOMPARE(readText(counter), QStringLiteral("run\n"));
}

QTEST_GUILESS_MAIN(TestProcessLoginPath)
#include "tst_processloginpath.moc"
