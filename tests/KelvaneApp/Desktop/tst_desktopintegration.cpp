#include "Desktop/DesktopIntegration.h"

#include "TestEnvironment.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

class TestDesktopIntegration final : public QObject
{
    Q_OBJECT

private slots:
    // The program and its arguments reach the terminal one by one: text that a shell would act
    // on arrives as it was given.
    void runsTheProgramInATerminalWithoutAShell()
    {
        QTemporaryDir out;
        const QString record = out.filePath(QStringLiteral("argv"));
        FakeExecutables fakes;
        fakes.addScript(QStringLiteral("x-terminal-emulator"),
                        QStringLiteral("pwd > '%1.pwd'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.tmp'\n"
                                       "mv '%1.tmp' '%1'\n")
                            .arg(record));
        const QStringList arguments{QStringLiteral("/login"), QStringLiteral("; touch pwned"), QStringLiteral("$(id)")};
        const std::optional<SystemDesktopIntegration::Launch> launch =
            SystemDesktopIntegration::terminalLaunch(QStringLiteral("claude"), arguments);
        QVERIFY(launch);
        QCOMPARE(launch->program, fakes.directory() + QStringLiteral("/x-terminal-emulator"));
        QCOMPARE(launch->arguments, QStringList{"-e"} + QStringList{"claude"} + arguments);

        SystemDesktopIntegration desktop;
        QVERIFY(desktop.openInTerminal(QStringLiteral("claude"), arguments, out.path()));
        QTRY_VERIFY(QFile::exists(record));
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 QStringList{"-e"} + QStringList{"claude"} + arguments);
        QFile folder(record + QStringLiteral(".pwd"));
        QVERIFY(folder.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(folder.readAll()).trimmed(), QDir(out.path()).canonicalPath());
        QVERIFY(!QFile::exists(out.filePath(QStringLiteral("pwned"))));
    }

    void links_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        QTest::newRow("https") << "https://example.com/a" << true;
        QTest::newRow("http") << "http://example.com" << true;
        QTest::newRow("mailto") << "mailto:someone@example.com" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.com" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "vscode://open" << false;
        QTest::newRow("no scheme") << "example.com" << false;
        QTest::newRow("web link without host") << "https:///path" << false;
        QTest::newRow("mail link without address") << "mailto:" << false;
    }
    void links()
    {
        QFETCH(QString, url);
        QFETCH(bool, openable);
        QCOMPARE(DesktopIntegration::isOpenableLink(QUrl(url)), openable);
    }
};

QTEST_GUILESS_MAIN(TestDesktopIntegration)
#include "tst_desktopintegration.moc"
