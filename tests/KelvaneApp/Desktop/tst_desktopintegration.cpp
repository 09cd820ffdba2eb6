/*
 * Checks how a program is opened in a terminal, which desktop application counts as the text
 * editor, how that editor's command is filled in with a folder, and which links may be opened.
 * Scripts from FakeExecutables take the place of the terminal and the editor, and a temporary tree
 * named by the XDG variables takes the place of the desktop's settings. The terminal test first
 * compares the command that would be started, then starts it and reads what the script wrote down.
 * The other tests only compare returned values.
 */
#include "Desktop/DesktopIntegration.h"

#include "TestEnvironment.h"

#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QUrl>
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
        // The base of three paths the script writes: argv, argv.tmp and argv.pwd, in the folder
        // that is also the working folder of the launch.
        const QString record = out.filePath(QStringLiteral("argv"));
        FakeExecutables fakes;
        // The folder is written first and the arguments are renamed into place last. Once argv
        // exists, both files are complete, so the test cannot read half a list.
        fakes.addScript(QStringLiteral("x-terminal-emulator"),
                        QStringLiteral("pwd > '%1.pwd'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.tmp'\n"
                                       "mv '%1.tmp' '%1'\n")
                            .arg(record));
        // In a shell the second argument would create a file named pwned and the third would be
        // replaced by the output of id.
        const QStringList arguments{QStringLiteral("/login"), QStringLiteral("; touch pwned"), QStringLiteral("$(id)")};
        const std::optional<SystemDesktopIntegration::Launch> launch =
            SystemDesktopIntegration::terminalLaunch(QStringLiteral("claude"), arguments);
        QVERIFY(launch);
        QCOMPARE(launch->program, fakes.directory() + QStringLiteral("/x-terminal-emulator"));
        // Five separate entries: -e, claude, /login and the two risky texts, with nothing quoted
        // or joined.
        QCOMPARE(launch->arguments, QStringList{"-e"} + QStringList{"claude"} + arguments);

        SystemDesktopIntegration desktop;
        QVERIFY(desktop.openInTerminal(QStringLiteral("claude"), arguments, out.path()));
        // The terminal runs as a process of its own, so its record is waited for.
        QTRY_VERIFY(QFile::exists(record));
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The script prints one argument per line, which works because none of them holds a line
        // break.
        QCOMPARE(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 QStringList{"-e"} + QStringList{"claude"} + arguments);
        QFile folder(record + QStringLiteral(".pwd"));
        QVERIFY(folder.open(QIODevice::ReadOnly));
        // The temporary folder may lie behind a symbolic link, so the resolved path is the one to
        // expect.
        QCOMPARE(QString::fromUtf8(folder.readAll()).trimmed(), QDir(out.path()).canonicalPath());
        QVERIFY(!QFile::exists(out.filePath(QStringLiteral("pwned"))));
    }

    // The editor is the desktop's default application for text files, the user's choice first;
    // one that needs a terminal, or whose desktop file is missing, is passed over.
    void findsTheDefaultTextEditor()
    {
        QTemporaryDir home;
        const QString config = home.filePath(QStringLiteral("config"));
        const QString userData = home.filePath(QStringLiteral("data"));
        const QString systemData = home.filePath(QStringLiteral("system"));
        for (const QString &folder : {config, userData + QStringLiteral("/applications"),
                                      systemData + QStringLiteral("/applications")})
            QVERIFY(QDir().mkpath(folder));
        // False on a failed open or a short write. The file is closed when the lambda returns, so
        // the next lookup reads the full text.
        const auto write = [](const QString &path, const QByteArray &text) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
        };
        const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
        const QByteArray savedData = qgetenv("XDG_DATA_HOME");
        const QByteArray savedDirs = qgetenv("XDG_DATA_DIRS");
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        qputenv("XDG_DATA_HOME", userData.toUtf8());
        qputenv("XDG_DATA_DIRS", systemData.toUtf8());
        // A failed QVERIFY returns from the test at once; the guard still puts the variables back
        // for the tests that follow in this process.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CONFIG_HOME", savedConfig);
            qputenv("XDG_DATA_HOME", savedData);
            qputenv("XDG_DATA_DIRS", savedDirs);
        });

        // The folders exist but are still empty, so there is no default to find. The files are
        // added step by step below.
        QVERIFY(!SystemDesktopIntegration::defaultTextEditor());
        QVERIFY(!SystemDesktopIntegration().defaultEditorName());

        QVERIFY(write(systemData + QStringLiteral("/applications/defaults.list"),
                      "[Default Applications]\ntext/plain=gedit.desktop\n"));
        // The second group has a Name too; expecting "Text Editor" shows that only the [Desktop
        // Entry] group counts. %U stays in the command until appLaunch fills it in.
        QVERIFY(write(systemData + QStringLiteral("/applications/gedit.desktop"),
                      "[Desktop Entry]\nName=Text Editor\nExec=gedit %U\n[Desktop Action new]\nName=New\n"));
        QCOMPARE(SystemDesktopIntegration::defaultTextEditor(),
                 (SystemDesktopIntegration::DesktopApp{QStringLiteral("Text Editor"), {"gedit", "%U"}}));

        // The user's list wins; a terminal editor and a missing file are passed over.
        QVERIFY(write(config + QStringLiteral("/mimeapps.list"),
                      "[Added Associations]\ntext/plain=vim.desktop\n"
                      "[Default Applications]\ntext/plain=missing.desktop;vim.desktop;code.desktop;\n"));
        QVERIFY(write(userData + QStringLiteral("/applications/vim.desktop"),
                      "[Desktop Entry]\nName=Vim\nExec=vim %F\nTerminal=true\n"));
        // The quotes go but the space they protect stays, so Exec gives three parts and not four.
        // The comment line inside the group is skipped.
        QVERIFY(write(userData + QStringLiteral("/applications/code.desktop"),
                      "[Desktop Entry]\n# a comment\nName=Visual Studio Code\n"
                      "Exec=\"/opt/my code/code\" --new-window %F\n"));
        // The same call gave gedit before, so the files must be read anew and not remembered from
        // the first answer.
        const std::optional<SystemDesktopIntegration::DesktopApp> code = SystemDesktopIntegration::defaultTextEditor();
        QCOMPARE(code, (SystemDesktopIntegration::DesktopApp{QStringLiteral("Visual Studio Code"),
                                                             {"/opt/my code/code", "--new-window", "%F"}}));
        QCOMPARE(SystemDesktopIntegration().defaultEditorName(), std::optional(QStringLiteral("Visual Studio Code")));
    }

    // The folder takes the place of the file codes, as a path or a file link; the other codes go.
    void theEditorOpensTheFolder()
    {
        FakeExecutables fakes;
        fakes.addScript(QStringLiteral("editor"), QStringLiteral("exit 0\n"));
        // The space and both kinds of quotes must survive, with the whole folder staying one
        // argument.
        const QString folder = QStringLiteral("/w/-fix \"the\" parser's");
        // Of the six entries the first becomes the program, %i is dropped, %F turns into the path,
        // %U into a file link, and 100%% into 100%.
        const SystemDesktopIntegration::DesktopApp app{QStringLiteral("Editor"),
                                                      {"editor", "--icon", "%i", "%F", "%U", "100%%"}};
        const std::optional<SystemDesktopIntegration::Launch> launch = SystemDesktopIntegration::appLaunch(app, folder);
        QVERIFY(launch);
        QCOMPARE(launch->program, fakes.directory() + QStringLiteral("/editor"));
        QCOMPARE(launch->arguments, (QStringList{"--icon", folder, QUrl::fromLocalFile(folder).toString(), "100%"}));
        // A program that is not found gives no launch, and neither does an empty command, which
        // has no first entry to take.
        QVERIFY(!SystemDesktopIntegration::appLaunch({QStringLiteral("Gone"), {"no-such-editor-here", "%F"}}, folder));
        QVERIFY(!SystemDesktopIntegration::appLaunch({QStringLiteral("Empty"), {}}, folder));
    }

    void links_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        QTest::newRow("https") << "https://example.com/a" << true;
        QTest::newRow("http") << "http://example.com" << true;
        QTest::newRow("mailto") << "mailto:someone@example.com" << true;
        // QUrl lower-cases the scheme while parsing, so this row is the same case as https.
        QTest::newRow("upper-case scheme") << "HTTPS://example.com" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "vscode://open" << false;
        // Without a scheme QUrl reads the text as a relative path, not as a host.
        QTest::newRow("no scheme") << "example.com" << false;
        // An allowed scheme is not enough: a web link needs a host and a mail link an address.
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
