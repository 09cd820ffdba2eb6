#include "Await.h"
#include "Backends/ProviderAvailability.h"
#include "Credentials/ClaudeLoginStore.h"
#include "Process/ProcessHost.h"
#include "ProviderStatus/SubscriptionUsageFetcher.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

using Texts = QMap<QString, QString>;

namespace {

const QString kFolder = QStringLiteral("<folder>");

void plant(const QString &home, const Texts &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = home + u'/' + it.key();
        if (it.value() == kFolder) {
            QDir().mkpath(path);
            continue;
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            QFAIL(qPrintable(QStringLiteral("cannot write %1").arg(path)));
        f.write(it.value().toUtf8());
    }
}

QString describe(const ProviderStatus &s)
{
    return QStringList{s.id(), s.name, s.executable, s.installed ? "installed" : "missing",
                       s.authenticated ? "signed in" : "signed out", s.isConnected() ? "connected" : "not connected",
                       s.detail()}
        .join(u'|');
}

QString login(const QString &token)
{
    return QStringLiteral(R"({"claudeAiOauth":{"accessToken":%1,"expiresAt":1}})").arg(token);
}

} // namespace

class TestProviderProbe final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oauthToken_data();
    void oauthToken();
    void probe_data();
    void probe();

private:
    std::unique_ptr<TestEnvironment> m_env;
};

void TestProviderProbe::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_env->setVariable("SHELL", QByteArray("/bin/false")); // no login PATH: only ours and the fakes
    m_env->setVariable("PATH", QByteArray("/usr/bin:/bin"));
}

void TestProviderProbe::oauthToken_data()
{
    QTest::addColumn<Texts>("files");
    QTest::addColumn<std::optional<QString>>("token");
    const QString path = QStringLiteral(".claude/.credentials.json");
    const auto none = std::optional<QString>();
    QTest::newRow("no file") << Texts{} << none;
    QTest::newRow("token") << Texts{{path, login("\"sk-ant-oat\"")}} << std::optional<QString>("sk-ant-oat");
    QTest::newRow("empty token still counts") << Texts{{path, login("\"\"")}} << std::optional<QString>("");
    QTest::newRow("token of another kind") << Texts{{path, login("5")}} << none;
    QTest::newRow("login of another kind") << Texts{{path, R"({"claudeAiOauth":"sk"})"}} << none;
    QTest::newRow("no token member") << Texts{{path, R"({"claudeAiOauth":{}})"}} << none;
    QTest::newRow("not an object") << Texts{{path, R"(["sk"])"}} << none;
    QTest::newRow("not JSON") << Texts{{path, "{\"claudeAiOauth\":"}} << none;
    QTest::newRow("a folder") << Texts{{path, kFolder}} << none;
}

void TestProviderProbe::oauthToken()
{
    QFETCH(Texts, files);
    QFETCH(std::optional<QString>, token);
    TestEnvironment env;
    plant(env.home(), files);
    QCOMPARE(ClaudeLoginStore::credentialsPath(), env.home() + QStringLiteral("/.claude/.credentials.json"));
    QCOMPARE(SubscriptionUsageFetcher::oauthToken(), token);
}

void TestProviderProbe::probe_data()
{
    QTest::addColumn<Texts>("tools");     // name -> script; a "noexec:" script is not executable
    QTest::addColumn<Texts>("variables"); // absent ones are unset
    QTest::addColumn<Texts>("files");     // below HOME
    QTest::addColumn<QStringList>("statuses");

    const QString claudeLogin = QStringLiteral(".claude/.credentials.json");
    // Claude answers last, after filling both pipes, and notes how it was started.
    const QString slowClaude = QStringLiteral(
        "echo \"$*|$(pwd -P)|$(readlink /proc/self/fd/0)\" > \"$HOME/claude-run\"\n"
        "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2\nsleep 0.3\necho 'claude 2.0'\n");
    QTest::newRow("each signed in its own way")
        << Texts{{"claude", slowClaude}, {"codex", "echo broken >&2\nexit 1\n"}, {"grok", "exit 0\n"}}
        << Texts{{"OPENAI_API_KEY", "sk-x"}}
        << Texts{{claudeLogin, login("\"tok\"")}, {".grok/config.toml", "key = 1\n"}}
        << QStringList{"claudeCode|Claude Code|claude|installed|signed in|connected|Installed and authenticated",
                       "codex|Codex|codex|installed|signed in|connected|Installed and authenticated",
                       "grok|Grok Build|grok|installed|signed in|connected|Installed and authenticated"};
    QTest::newRow("nothing installed, credentials present")
        << Texts{} << Texts{{"ANTHROPIC_API_KEY", "k"}}
        << Texts{{".codex/auth.json", "{}"}, {".grok/config.toml", ""}}
        << QStringList{"claudeCode|Claude Code|claude|missing|signed in|not connected|Not installed",
                       "codex|Codex|codex|missing|signed in|not connected|Not installed",
                       "grok|Grok Build|grok|missing|signed in|not connected|Not installed"};
    QTest::newRow("blank keys, no files")
        << Texts{{"claude", "exit 0\n"}, {"codex", "exit 0\n"}, {"grok", "exit 0\n"}}
        << Texts{{"ANTHROPIC_API_KEY", " "}, {"OPENAI_API_KEY", "  \n\t"}, {"XAI_API_KEY", ""}} << Texts{}
        << QStringList{"claudeCode|Claude Code|claude|installed|signed out|not connected|Installed, but not signed in",
                       "codex|Codex|codex|installed|signed out|not connected|Installed, but not signed in",
                       "grok|Grok Build|grok|installed|signed out|not connected|Installed, but not signed in"};
    QTest::newRow("credential folders")
        << Texts{{"claude", "exit 0\n"}, {"codex", "exit 0\n"}, {"grok", "exit 0\n"}} << Texts{}
        << Texts{{claudeLogin, kFolder}, {".codex/auth.json", kFolder}, {".grok/config.toml", kFolder}}
        << QStringList{"claudeCode|Claude Code|claude|installed|signed out|not connected|Installed, but not signed in",
                       "codex|Codex|codex|installed|signed in|connected|Installed and authenticated",
                       "grok|Grok Build|grok|installed|signed in|connected|Installed and authenticated"};
    QTest::newRow("found but cannot run")
        << Texts{{"claude", "noexec:exit 0\n"}, {"codex", "exit 127\n"}, {"grok", "exit 126\n"}}
        << Texts{{"ANTHROPIC_API_KEY", "k"}, {"OPENAI_API_KEY", "k"}, {"XAI_API_KEY", "k"}} << Texts{}
        << QStringList{"claudeCode|Claude Code|claude|missing|signed in|not connected|Not installed",
                       "codex|Codex|codex|missing|signed in|not connected|Not installed",
                       "grok|Grok Build|grok|missing|signed in|not connected|Not installed"};
}

void TestProviderProbe::probe()
{
    QFETCH(Texts, tools);
    QFETCH(Texts, variables);
    QFETCH(Texts, files);
    QFETCH(QStringList, statuses);

    TestEnvironment env;
    for (const char *name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY"}) {
        const QString key = QString::fromLatin1(name);
        env.setVariable(name, variables.contains(key) ? std::optional(variables.value(key).toUtf8()) : std::nullopt);
    }
    plant(env.home(), files);
    FakeExecutables fakes;
    for (auto it = tools.cbegin(); it != tools.cend(); ++it) {
        QString body = it.value();
        const bool runnable = !body.startsWith(QStringLiteral("noexec:"));
        const QString path = fakes.addScript(it.key(), runnable ? body : body.mid(7));
        if (!runnable)
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    ProcessHost host;
    const auto outcome = awaitWithin(ProviderAvailability::probeAll(host), 20000);
    QVERIFY(outcome.finished && !outcome.error);
    QStringList got;
    for (const ProviderStatus &status : *outcome.value)
        got << describe(status);
    QCOMPARE(got, statuses);

    if (tools.value(QStringLiteral("claude")).contains(QStringLiteral("claude-run"))) {
        QFile run(env.home() + QStringLiteral("/claude-run"));
        QVERIFY(run.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(run.readAll()),
                 QStringLiteral("--version|%1|/dev/null\n").arg(QDir(QDir::tempPath()).canonicalPath()));
    }
}

QTEST_GUILESS_MAIN(TestProviderProbe)
#include "tst_providerprobe.moc"
