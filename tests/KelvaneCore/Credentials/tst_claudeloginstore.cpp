#include "Await.h"
#include "Credentials/ClaudeLoginStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

using Bytes = std::optional<QByteArray>;

// A login document as the Claude Code tool writes it; expiry is a JSON literal.
QByteArray login(const QByteArray &expiry, const QByteArray &access = "\"sk-ant-oat01-a\"",
                 const QByteArray &refresh = "\"sk-ant-ort01-r\"")
{
    return R"({"claudeAiOauth":{"accessToken":)" + access + R"(,"refreshToken":)" + refresh + R"(,"expiresAt":)" + expiry
           + R"(,"scopes":["user:inference"],"subscriptionType":"max"}})";
}

std::optional<QString> text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

void writeFile(const QString &path, const QByteArray &bytes, mode_t mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        QFAIL(qPrintable(QStringLiteral("cannot write %1").arg(path)));
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

Bytes readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

int fileMode(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

class TestClaudeLoginWriteBack final : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
    void expiry_data();
    void expiry();
    void writeBack_data();
    void writeBack();
    void sandboxLinkIsNotFollowed();
    void waitsForTheFileLockAndRereads_data();
    void waitsForTheFileLockAndRereads();
};

void TestClaudeLoginWriteBack::decision_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<std::optional<QString>>("current");
    QTest::addColumn<bool>("replace");

    const auto t = [](const QByteArray &bytes) { return QString::fromUtf8(bytes); };
    const std::optional<QString> here = t(login("1700000000000", "\"old\""));

    QTest::newRow("later by one") << t(login("1700000000001")) << here << true;
    QTest::newRow("same expiry") << t(login("1700000000000")) << here << false;
    QTest::newRow("earlier") << t(login("1699999999999")) << here << false;
    QTest::newRow("identical text") << *here << here << false;
    QTest::newRow("fraction later") << t(login("1700000000000.5")) << here << true;
    QTest::newRow("digit string later than a number") << t(login("\"1700000000001\"")) << here << true;
    QTest::newRow("number later than a digit string")
        << t(login("1000")) << std::optional<QString>(t(login("\"999\""))) << true;
    QTest::newRow("digit strings compare as numbers")
        << t(login("\"999\"")) << std::optional<QString>(t(login("\"1000\""))) << false;
    QTest::newRow("empty refresh token") << t(login("1800000000000", "\"a\"", "\"\"")) << here << false;
    QTest::newRow("empty access token") << t(login("1800000000000", "\"\"", "\"r\"")) << here << false;
    QTest::newRow("refresh token not a string") << t(login("1800000000000", "\"a\"", "7")) << here << false;
    QTest::newRow("no login member") << QStringLiteral(R"({"expiresAt":1800000000000})") << here << false;
    QTest::newRow("login not an object") << QStringLiteral(R"({"claudeAiOauth":"sk"})") << here << false;
    QTest::newRow("not JSON") << QStringLiteral(R"({"claudeAiOauth":{)") << here << false;
    QTest::newRow("a JSON array") << QStringLiteral("[1800000000000]") << here << false;
    QTest::newRow("file without expiry") << QStringLiteral(R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r"}})")
                                         << here << false;
    QTest::newRow("file expiry not a number") << t(login("\"tomorrow\"")) << here << false;
    QTest::newRow("file expiry a boolean") << t(login("true")) << here << false;
    QTest::newRow("no login here") << t(login("1800000000000")) << std::optional<QString>() << false;
    QTest::newRow("login here without expiry")
        << t(login("1800000000000")) << text(R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r"}})") << false;
    QTest::newRow("login here not JSON") << t(login("1800000000000")) << text("garbage") << false;
    // Only the expiry of the login here is looked at: a broken one with an expiry is replaced.
    QTest::newRow("broken login here with an expiry")
        << t(login("1800000000000")) << std::optional<QString>(t(login("1700000000000", "\"\"", "\"\""))) << true;
}

void TestClaudeLoginWriteBack::decision()
{
    QFETCH(QString, candidate);
    QFETCH(std::optional<QString>, current);
    QFETCH(bool, replace);
    QCOMPARE(ClaudeLoginStore::shouldWriteBack(candidate, current), replace);
}

void TestClaudeLoginWriteBack::expiry_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<std::optional<double>>("expiry");
    QTest::newRow("integer") << login("1735689600000") << std::optional<double>(1735689600000.0);
    QTest::newRow("fraction") << login("1735689600.25") << std::optional<double>(1735689600.25);
    QTest::newRow("digit string") << login("\"1735689600000\"") << std::optional<double>(1735689600000.0);
    QTest::newRow("other string") << login("\"soon\"") << std::optional<double>();
    QTest::newRow("null") << login("null") << std::optional<double>();
    QTest::newRow("object") << login("{}") << std::optional<double>();
    QTest::newRow("no login") << QByteArray(R"({"expiresAt":5})") << std::optional<double>();
}

void TestClaudeLoginWriteBack::expiry()
{
    QFETCH(QByteArray, document);
    QFETCH(std::optional<double>, expiry);
    QCOMPARE(ClaudeLoginStore::expiresAt(QString::fromUtf8(document)), expiry);
}

void TestClaudeLoginWriteBack::writeBack_data()
{
    QTest::addColumn<Bytes>("here");    // none: no login file here
    QTest::addColumn<Bytes>("sandbox"); // none: the sandbox never wrote one
    QTest::addColumn<Bytes>("after");   // none: still no login file here

    const QByteArray older = login("1700000000000");
    const QByteArray newer = login("1700000003600", "\"sk-ant-oat01-fresh\"", "\"sk-ant-ort01-fresh\"");
    QTest::newRow("newer login replaces") << Bytes(older) << Bytes(newer) << Bytes(newer);
    const QByteArray newerString = login("\"1700000003600\"");
    QTest::newRow("newer expiry as a digit string") << Bytes(older) << Bytes(newerString) << Bytes(newerString);
    QTest::newRow("older login is kept") << Bytes(newer) << Bytes(older) << Bytes(newer);
    QTest::newRow("no login here: none is made") << Bytes() << Bytes(newer) << Bytes();
    QTest::newRow("sandbox file missing") << Bytes(older) << Bytes() << Bytes(older);
    QTest::newRow("sandbox file not UTF-8")
        << Bytes(older) << Bytes(login("1700000003600", "\"sk-\xff\"")) << Bytes(older);
    const QByteArray hereNotUTF8 = login("1700000000000", "\"sk-\xfe\"");
    QTest::newRow("login here not UTF-8") << Bytes(hereNotUTF8) << Bytes(newer) << Bytes(hereNotUTF8);
}

void TestClaudeLoginWriteBack::writeBack()
{
    QFETCH(Bytes, here);
    QFETCH(Bytes, sandbox);
    QFETCH(Bytes, after);

    TestEnvironment env;
    const QString hostFile = env.home() + QStringLiteral("/.claude/.credentials.json");
    const QString sandboxFile = env.path(QStringLiteral("sessions/chat/claude-home/.credentials.json"));
    if (here)
        writeFile(hostFile, *here, 0644);
    if (sandbox)
        writeFile(sandboxFile, *sandbox);

    ClaudeLoginStore::writeBackIfNewer(sandboxFile);

    QCOMPARE(readFile(hostFile), after);
    if (!here) {
        QVERIFY(!QFileInfo::exists(env.home() + QStringLiteral("/.claude")));
        return;
    }
    const bool replaced = after != here;
    QCOMPARE(fileMode(hostFile), replaced ? 0600 : 0644);
    // Nothing else is left beside the login, such as a temporary file.
    QCOMPARE(QDir(env.home() + QStringLiteral("/.claude")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(".credentials.json")});
    if (sandbox)
        QCOMPARE(readFile(sandboxFile), sandbox);
}

// The agent in the sandbox can write its home, so a link planted there must not carry a file
// of this machine into the login.
void TestClaudeLoginWriteBack::sandboxLinkIsNotFollowed()
{
    TestEnvironment env;
    const QString hostFile = env.home() + QStringLiteral("/.claude/.credentials.json");
    const QByteArray older = login("1700000000000");
    writeFile(hostFile, older);
    const QString elsewhere = env.path(QStringLiteral("elsewhere.json"));
    writeFile(elsewhere, login("1800000000000"));
    const QString sandboxFile = env.path(QStringLiteral("claude-home/.credentials.json"));
    QVERIFY(QDir().mkpath(env.path(QStringLiteral("claude-home"))));
    QVERIFY(QFile::link(elsewhere, sandboxFile));

    ClaudeLoginStore::writeBackIfNewer(sandboxFile);
    QCOMPARE(readFile(hostFile), Bytes(older));
}

void TestClaudeLoginWriteBack::waitsForTheFileLockAndRereads_data()
{
    QTest::addColumn<Bytes>("meanwhile"); // none: the login is removed
    QTest::newRow("replaced by a newer login") << Bytes(login("1700000007200"));
    QTest::newRow("removed") << Bytes();
}

// Another writer holds the file lock and, before letting go, replaces or removes the login:
// the waiting write-back must decide on what is there then, not on the file it opened, and
// must not bring a removed login back.
void TestClaudeLoginWriteBack::waitsForTheFileLockAndRereads()
{
    QFETCH(Bytes, meanwhile);

    TestEnvironment env;
    const QString hostFile = env.home() + QStringLiteral("/.claude/.credentials.json");
    const QByteArray older = login("1700000000000");
    const QByteArray sandboxLogin = login("1700000003600");
    writeFile(hostFile, older);
    const QString sandboxFile = env.path(QStringLiteral("claude-home/.credentials.json"));
    writeFile(sandboxFile, sandboxLogin);

    const int held = ::open(QFile::encodeName(hostFile).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);

    QCoro::Task<void> writeBack = ClaudeLoginStore::writeBackIfNewerInBackground(sandboxFile);
    QTest::qWait(300);
    QCOMPARE(readFile(hostFile), Bytes(older));

    if (meanwhile) {
        const QString replacement = hostFile + QStringLiteral(".other");
        writeFile(replacement, *meanwhile, 0600);
        QCOMPARE(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(hostFile).constData()), 0);
    } else {
        QVERIFY(QFile::remove(hostFile));
    }
    ::close(held);

    QVERIFY(awaitWithin(std::move(writeBack), 5000).finished);
    QCOMPARE(readFile(hostFile), meanwhile);

    // With nobody holding the lock it goes straight through.
    writeFile(hostFile, older);
    QVERIFY(awaitWithin(ClaudeLoginStore::writeBackIfNewerInBackground(sandboxFile), 5000).finished);
    QCOMPARE(readFile(hostFile), Bytes(sandboxLogin));
}

QTEST_GUILESS_MAIN(TestClaudeLoginWriteBack)
#include "tst_claudeloginstore.moc"
