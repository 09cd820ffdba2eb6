#include "Terminal/TerminalCommandBus.h"
#include "Terminal/TerminalPanelModel.h"
#include "Terminal/TerminalSessionPool.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

using namespace kelvane;

namespace {

QString writeScript(const QTemporaryDir &dir, const QString &name, const QByteArray &body)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\nstty -echo\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A shell that shows a prompt and echoes what it is given.
QString promptShell(const QTemporaryDir &dir)
{
    return writeScript(dir, QStringLiteral("shell"), "printf 'prompt> '\nwhile read line; do echo \"got:$line\"; done\n");
}

// A profile that asks a question first, then the prompt.
QString askingShell(const QTemporaryDir &dir)
{
    return writeScript(dir, QStringLiteral("asking"),
                       "printf 'Update now? '\nread answer\necho \"answer:$answer\"\n"
                       "while read line; do echo \"got:$line\"; done\n");
}

// A shell that prints nothing until it is given a line.
QString silentShell(const QTemporaryDir &dir)
{
    return writeScript(dir, QStringLiteral("silent"), "while read line; do echo \"got:$line\"; done\n");
}

// The bus, a pool on a clock the test steps, and terminals made against them.
struct Fixture
{
    QTemporaryDir dir;
    TerminalCommandBus bus;
    TerminalSessionPool pool;
    qint64 now = 1000;
    std::vector<std::unique_ptr<TerminalPanelModel>> models;

    Fixture() { pool.setClock([this] { return now; }); }

    TerminalPanelModel *terminal(const QString &chat, const QString &program, QUuid instance = QUuid::createUuid())
    {
        models.push_back(std::make_unique<TerminalPanelModel>(instance, chat, dir.path(), &pool));
        TerminalPanelModel *model = models.back().get();
        model->setProgram(program);
        model->setBus(&bus);
        model->ensureStarted();
        return model;
    }
    void advance(qint64 ms)
    {
        now += ms;
        for (const auto &model : models)
            model->tick();
    }
};

int typed(TerminalPanelModel *model, const QString &text)
{
    return model->session() ? int(model->session()->screenText().count(text)) : 0;
}

bool showsOutput(TerminalPanelModel *model, const QString &text)
{
    return model->session() && model->session()->screenText().contains(text);
}

} // namespace

class TestTerminalPanelModel : public QObject
{
    Q_OBJECT

private slots:
    void oneTerminalOfTheChatTypesThePostedCommandOnce()
    {
        Fixture f;
        const QString shell = promptShell(f.dir);
        TerminalPanelModel *first = f.terminal(QStringLiteral("chat"), shell);
        TerminalPanelModel *second = f.terminal(QStringLiteral("chat"), shell);
        TerminalPanelModel *other = f.terminal(QStringLiteral("other"), shell);
        for (TerminalPanelModel *model : {first, second, other})
            QTRY_VERIFY_WITH_TIMEOUT(showsOutput(model, QStringLiteral("prompt>")), 10000);
        f.bus.post(QStringLiteral("claude /login"), QStringLiteral("chat"));
        f.advance(TerminalPanelModel::kQuietMs);
        QVERIFY(!f.bus.hasPending());
        const QString echo = QStringLiteral("got:claude /login");
        QTRY_COMPARE_WITH_TIMEOUT(typed(first, echo) + typed(second, echo), 1, 10000);
        // The same text again, under a new id, is typed again, and never into the other chat.
        f.bus.post(QStringLiteral("claude /login"), QStringLiteral("chat"));
        f.advance(TerminalPanelModel::kQuietMs);
        QTRY_COMPARE_WITH_TIMEOUT(typed(first, echo) + typed(second, echo), 2, 10000);
        QCOMPARE(typed(other, echo), 0);
    }

    // A profile's question is not answered by the command: it goes in once the output has
    // been quiet for a while, and a shell that says nothing gets it at the limit.
    void theCommandWaitsForTheOutputToSettle_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("firstOutput");
        QTest::addColumn<qint64>("typedAfter");
        QTest::addColumn<QString>("echo");
        QTest::newRow("asking profile") << false << QStringLiteral("Update now?") << qint64(TerminalPanelModel::kQuietMs)
                                        << QStringLiteral("answer:make");
        QTest::newRow("silent shell") << true << QString() << qint64(TerminalPanelModel::kSettleLimitMs)
                                      << QStringLiteral("got:make");
    }

    void theCommandWaitsForTheOutputToSettle()
    {
        QFETCH(bool, silent);
        QFETCH(QString, firstOutput);
        QFETCH(qint64, typedAfter);
        QFETCH(QString, echo);
        Fixture f;
        TerminalPanelModel *model = f.terminal(QStringLiteral("chat"), silent ? silentShell(f.dir) : askingShell(f.dir));
        if (!firstOutput.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(showsOutput(model, firstOutput), 10000);
        f.bus.post(QStringLiteral("make"), QStringLiteral("chat"));
        f.advance(typedAfter - 1);
        QVERIFY(f.bus.hasPending());
        f.advance(1);
        QVERIFY(!f.bus.hasPending());
        QTRY_VERIFY_WITH_TIMEOUT(showsOutput(model, echo), 10000);
        QCOMPARE(typed(model, echo), 1);
    }

    void aCommandWaitsForATerminalAndAChatSwitchDropsIt()
    {
        Fixture f;
        f.bus.post(QStringLiteral("make"), QStringLiteral("chat"));
        {
            // No worktree: no shell, the command waits.
            TerminalPanelModel placeholder(QUuid::createUuid(), QStringLiteral("chat"), QString(), &f.pool);
            placeholder.setBus(&f.bus);
            placeholder.ensureStarted();
            QVERIFY(!placeholder.session());
        }
        QVERIFY(f.bus.hasPending());
        // A terminal whose view goes before typing (its wait cancelled) leaves it pending for
        // the next one of the chat.
        TerminalPanelModel *gone = f.terminal(QStringLiteral("chat"), silentShell(f.dir));
        QVERIFY(gone->session());
        f.models.clear();
        QVERIFY(f.bus.hasPending());
        TerminalPanelModel *model = f.terminal(QStringLiteral("chat"), promptShell(f.dir));
        QTRY_VERIFY_WITH_TIMEOUT(showsOutput(model, QStringLiteral("prompt>")), 10000);
        f.advance(TerminalPanelModel::kQuietMs);
        QTRY_VERIFY_WITH_TIMEOUT(showsOutput(model, QStringLiteral("got:make")), 10000);
        QVERIFY(!f.bus.hasPending());

        // A command for another chat never waits past a chat switch.
        f.bus.post(QStringLiteral("ls"), QStringLiteral("elsewhere"));
        f.bus.chatOpened(QStringLiteral("chat"));
        QVERIFY(!f.bus.hasPending());
    }

    void theEndedShellSaysSoAndReturnStartsAnother()
    {
        Fixture f;
        TerminalPanelModel *model = f.terminal(QStringLiteral("chat"), QStringLiteral("/bin/false"));
        QTRY_VERIFY_WITH_TIMEOUT(model->ended(), 10000);
        QCOMPARE(model->statusText(), QStringLiteral("Shell exited (status 1) — press Return for a new one"));
        const pid_t before = model->session()->pid();
        model->restart();
        QVERIFY(model->session()->pid() != before);
        QCOMPARE(f.pool.size(), 1);

        TerminalPanelModel *missing = f.terminal(QStringLiteral("chat"), QStringLiteral("/bin/no-such-shell"));
        QTRY_VERIFY_WITH_TIMEOUT(missing->ended(), 10000);
        QCOMPARE(missing->statusText(), QStringLiteral("Couldn't start /bin/no-such-shell: No such file or directory"));
    }
};

QTEST_MAIN(TestTerminalPanelModel)
#include "tst_terminalpanelmodel.moc"
