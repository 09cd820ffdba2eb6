#include "Await.h"
#include "Credentials/ClaudeLoginStore.h"
#include "Domain/JSONValue.h"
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

// The same JSON document, however it is laid out; both absent counts as the same.
bool sameDocument(const Bytes &a, const Bytes &b)
{
    if (!a || !b)
        return !a && !b;
    const std::optional<JSONValue> left = JSONValue::tryParse(*a);
    const std::optional<JSONValue> right = JSONValue::tryParse(*b);
    return left && right ? *left == *right : *a == *b;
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
    // Another account's login, as a guest would plant it.
    QTest::newRow("other tokens, later expiry")
        << t(login("1700003600000", "\"sk-ant-oat01-theirs\"", "\"sk-ant-ort01-theirs\"")) << here << false;
    QTest::newRow("rotated refresh token") << t(login("1700003600000", "\"a\"", "\"sk-ant-ort01-next\"")) << here
                                           << false;
    QTest::newRow("own refresh token, far expiry") << t(login("1700086400001")) << here << false;
    QTest::newRow("own refresh token, a day ahead") << t(login("1700086400000")) << here << true;
    QTest::newRow("same access token, later expiry") << t(login("1700003600000", "\"old\"")) << here << false;

    QTest::newRow("later by one") << t(login("1700000000001")) << here << true;
    QTest::newRow("same expiry") << t(login("1700000000000")) << here << false;
    QTest::newRow("earlier") << t(login("1699999999999")) << here << false;
    QTest::newRow("identical text") << *here << here << false;
    QTest::newRow("fraction later") << t(login("1700000000000.5")) << here << true;
    QTest::newRow("digit string later than a number") << t(login("\"1700000000001\"")) << here << true;
    QTest::newRow("number later than a digit string")
        << t(login("1700000001", "\"new\"")) << std::optional<QString>(t(login("\"999\""))) << true;
    QTest::newRow("digit strings compare as numbers")
        << t(login("\"999\"", "\"new\"")) << std::optional<QString>(t(login("\"1000\""))) << false;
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
    // A broken login here has no refresh token to tie the sandbox's to: it is left alone.
    QTest::newRow("broken login here with an expiry")
        << t(login("1700000003600")) << std::optional<QString>(t(login("1700000000000", "\"\"", "\"\""))) << false;
}

void TestClaudeLoginWriteBack::decision()
{
    QFETCH(QString, candidate);
    QFETCH(std::optional<QString>, current);
    QFETCH(bool, replace);
    // Seconds since the epoch, at the expiry of the login here.
    QCOMPARE(ClaudeLoginStore::shouldWriteBack(candidate, current, 1700000000.0), replace);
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
    // The agent refreshed the login it was handed: a new access token, the same refresh token.
    const QByteArray newer = login("1700000003600", "\"sk-ant-oat01-fresh\"");
    QTest::newRow("a refresh is taken") << Bytes(older) << Bytes(newer) << Bytes(newer);
    const QByteArray newerString = login("\"1700000003600\"", "\"sk-ant-oat01-fresh\"");
    QTest::newRow("newer expiry as a digit string") << Bytes(older) << Bytes(newerString) << Bytes(newerString);
    QTest::newRow("another account's login with a later expiry is ignored")
        << Bytes(older) << Bytes(login("1900000000000", "\"sk-ant-oat01-theirs\"", "\"sk-ant-ort01-theirs\""))
        << Bytes(older);
    QTest::newRow("a far expiry is ignored") << Bytes(older) << Bytes(login("4102444800000", "\"sk-ant-oat01-fresh\""))
                                             << Bytes(older);
    // Only the access token and its expiry come from the sandbox: what else it put in the file
    // (another tool's tokens) stays this machine's.
    const QByteArray withOthers = R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-a","refreshToken":"sk-ant-ort01-r",)"
                                  R"("expiresAt":1700000000000},"mcpOAuth":{"server":"the user's"}})";
    QTest::newRow("other members stay this machine's")
        << Bytes(withOthers)
        << Bytes(R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-fresh","refreshToken":"sk-ant-ort01-r",)"
                 R"("expiresAt":1700000003600,"scopes":["all"]},"mcpOAuth":{"server":"the guest's"}})")
        << Bytes(R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-fresh","refreshToken":"sk-ant-ort01-r",)"
                 R"("expiresAt":1700000003600},"mcpOAuth":{"server":"the user's"}})");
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

    QVERIFY2(sameDocument(readFile(hostFile), after), readFile(hostFile).value_or("<none>").constData());
    if (!here) {
        QVERIFY(!QFileInfo::exists(env.home() + QStringLiteral("/.claude")));
        return;
    }
    const bool replaced = after != here;
    QCOMPARE(fileMode(hostFile), replaced ? 0600 : 0644);
    // Nothing else is left beside the login, such as a temporary file; a replaced login is kept.
    QStringList left{QStringLiteral(".credentials.json")};
    if (replaced)
        left << QStringLiteral(".credentials.json.previous");
    QCOMPARE(QDir(env.home() + QStringLiteral("/.claude")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             left);
    if (replaced) {
        QCOMPARE(readFile(hostFile + QStringLiteral(".previous")), here);
        QCOMPARE(fileMode(hostFile + QStringLiteral(".previous")), 0600);
    }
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
    const QByteArray sandboxLogin = login("1700000003600", "\"sk-ant-oat01-fresh\"");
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
    QVERIFY(sameDocument(readFile(hostFile), Bytes(sandboxLogin)));
}

QTEST_GUILESS_MAIN(TestClaudeLoginWriteBack)
#include "tst_claudeloginstore.moc"
