#include "Terminal/TerminalCommandBus.h"
#include "Terminal/TerminalPanelModel.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// A shell that shows a prompt and echoes what it is given.
QString fakeShell(const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("shell"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\nstty -echo\nprintf 'prompt> '\nwhile read line; do echo \"got:$line\"; done\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

class TestTerminalPanelModel : public QObject
{
    Q_OBJECT

private slots:
    void oneTerminalOfTheChatTypesThePostedCommandOnce()
    {
        QTemporaryDir dir;
        TerminalCommandBus bus;
        TerminalPanelModel first(QStringLiteral("chat"), dir.path());
        TerminalPanelModel second(QStringLiteral("chat"), dir.path());
        TerminalPanelModel other(QStringLiteral("other"), dir.path());
        const QString shell = fakeShell(dir);
        for (TerminalPanelModel *model : {&first, &second, &other}) {
            model->setProgram(shell);
            model->setBus(&bus);
            model->ensureStarted();
        }
        bus.post(QStringLiteral("claude /login"), QStringLiteral("chat"));
        QTRY_VERIFY_WITH_TIMEOUT(!bus.hasPending(), 10000);
        const auto typed = [](TerminalPanelModel &m) {
            return m.session()->screenText().count(QStringLiteral("got:claude /login"));
        };
        QTRY_COMPARE_WITH_TIMEOUT(typed(first) + typed(second), 1, 10000);
        QCOMPARE(typed(other), 0);
        // The same text again, under a new id, is typed again.
        bus.post(QStringLiteral("claude /login"), QStringLiteral("chat"));
        QTRY_COMPARE_WITH_TIMEOUT(typed(first) + typed(second), 2, 10000);
    }

    void aCommandWaitsForATerminalAndAChatSwitchDropsIt()
    {
        QTemporaryDir dir;
        TerminalCommandBus bus;
        bus.post(QStringLiteral("make"), QStringLiteral("chat"));
        {
            // No worktree: no shell, the command waits.
            TerminalPanelModel placeholder(QStringLiteral("chat"), QString());
            placeholder.setBus(&bus);
            placeholder.ensureStarted();
            QVERIFY(!placeholder.session());
        }
        QVERIFY(bus.hasPending());
        {
            // A terminal that goes before typing leaves it pending.
            TerminalPanelModel gone(QStringLiteral("chat"), dir.path());
            gone.setProgram(QStringLiteral("/bin/sleep"));
            gone.setBus(&bus);
            gone.ensureStarted();
        }
        QVERIFY(bus.hasPending());
        TerminalPanelModel model(QStringLiteral("chat"), dir.path());
        model.setProgram(fakeShell(dir));
        model.setBus(&bus);
        model.ensureStarted();
        QTRY_VERIFY_WITH_TIMEOUT(model.session()->screenText().contains(QStringLiteral("got:make")), 10000);
        QVERIFY(!bus.hasPending());

        bus.post(QStringLiteral("ls"), QStringLiteral("elsewhere"));
        bus.chatOpened(QStringLiteral("chat"));
        QVERIFY(!bus.hasPending());
    }

    void theEndedShellSaysSoAndReturnStartsAnother()
    {
        QTemporaryDir dir;
        TerminalPanelModel model(QStringLiteral("chat"), dir.path());
        model.setProgram(QStringLiteral("/bin/false"));
        model.ensureStarted();
        QTRY_VERIFY_WITH_TIMEOUT(model.ended(), 10000);
        QCOMPARE(model.statusText(), QStringLiteral("Shell exited (status 1) — press Return for a new one"));
        const pid_t before = model.session()->pid();
        model.restart();
        QVERIFY(model.session()->pid() != before);

        TerminalPanelModel missing(QStringLiteral("chat"), dir.path());
        missing.setProgram(QStringLiteral("/bin/no-such-shell"));
        missing.ensureStarted();
        QTRY_VERIFY_WITH_TIMEOUT(missing.ended(), 10000);
        QCOMPARE(missing.statusText(), QStringLiteral("Couldn't start /bin/no-such-shell: No such file or directory"));
    }
};

QTEST_MAIN(TestTerminalPanelModel)
#include "tst_terminalpanelmodel.moc"
