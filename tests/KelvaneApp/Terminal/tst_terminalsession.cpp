/*
 * Drives the terminal session from both ends and checks what it shows, sends and signals. One
 * group of tests starts a real program, /bin/sh or a script, types into it and polls the screen
 * with a timeout, because output arrives on the session's own thread. The other group starts no
 * program and hands bytes straight to feed(), then compares cells, lines and counters at once. The
 * key tests pair the static key mapping with a bare TerminalScreen whose output is captured. Rows
 * are numbered from the top of the screen, with negative rows reaching back into the scrollback,
 * -1 being the newest line there.
 */
#include "Terminal/TerminalScreen.h"
#include "Terminal/TerminalSession.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/wait.h>

using namespace kelvane;

namespace {

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. Each sRGB channel is
// made linear before weighting; the short straight piece covers the darkest values, where the
// power curve doesn't hold.
double luminance(QRgb c)
{
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

// Contrast ratio of two colours in either order: the lighter one goes on top, so the result is at
// least 1. White against black gives 1.05 / 0.05 = 21, and the 0.05 also keeps black from dividing
// by zero.
double contrast(QRgb a, QRgb b)
{
    double la = luminance(a), lb = luminance(b);
    if (la < lb)
        std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// What a cell shows: its text and width, its background, and for a cell with text its
// foreground, attributes and link.
QString look(const TerminalCell &cell)
{
    QString out = QStringLiteral("'%1' w%2 bg %3").arg(cell.text).arg(cell.width).arg(cell.background, 0, 16);
    // For a cell without text, the foreground, attributes and link are left out, so two empty
    // cells that differ only there count as alike.
    if (!cell.text.isEmpty())
        out += QStringLiteral(" fg %1 b%2 i%3 u%4 r%5 s%6 %7")
                   .arg(cell.foreground, 0, 16)
                   .arg(cell.bold)
                   .arg(cell.italic)
                   .arg(cell.underline)
                   .arg(cell.reverse)
                   .arg(cell.strike)
                   .arg(cell.link);
    return out;
}

// Signal 0 delivers nothing and only checks that the process exists. A child that has exited but
// not been waited for still exists, so this turns false only once the child is reaped.
bool shellAlive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named with the suffix _data fills the table
// of rows for the test of the same name. shLaunch() stands outside the private slots so that it
// isn't taken for a test.
class TestTerminalSession : public QObject
{
    Q_OBJECT

    TerminalSession::Launch shLaunch(const QString &dir, int rows = 24, int columns = 80)
    {
        TerminalSession::Launch launch;
        launch.program = QStringLiteral("/bin/sh");
        launch.workingDirectory = dir;
        launch.environment = TerminalSession::shellEnvironment(QProcessEnvironment::systemEnvironment());
        // Gives the shell a short, known prompt in place of one that depends on the machine.
        launch.environment.append(QStringLiteral("PS1=$ "));
        launch.rows = rows;
        launch.columns = columns;
        return launch;
    }

private slots:
    void echoRoundTripInTheWorkingDirectory()
    {
        QTemporaryDir dir;
        TerminalSession session;
        QVERIFY(session.start(shLaunch(dir.path())));
        // The terminal echoes what is typed, so the expected text must not occur in the command
        // itself. The echo shows round-$((20+22)), and only the shell's evaluated output can show
        // round-42. Other tests use $((6*7)) for the same reason.
        session.typeText(QStringLiteral("echo round-$((20+22)); pwd\n"));
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("round-42")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(dir.path()), 10000);
    }

    void resizeReachesStty()
    {
        QTemporaryDir dir;
        TerminalSession session;
        QVERIFY(session.start(shLaunch(dir.path(), 24, 80)));
        session.resize(0, 0); // never below one cell, nor a wide character's two columns
        // The rows are waited for, but the columns are compared straight after, so the two must
        // change together.
        QTRY_COMPARE_WITH_TIMEOUT(session.rows(), 1, 10000);
        QCOMPARE(session.columns(), TerminalScreen::kMinColumns);
        session.resize(37, 101);
        // stty asks the kernel for the size of the pty, so its answer of 37 101 shows that the
        // resize got past the screen to the device the shell runs on.
        session.typeText(QStringLiteral("stty size\n"));
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("37 101")), 10000);
    }

    // A script stands in for the shell and prints what it was given. The application's environment
    // is built by hand, so the test knows which variables should pass (HOME), which should be set
    // for the terminal (TERM, COLORTERM, LANG) and which must stay behind (OTHER and the
    // application's PATH value).
    void fakeShellSeesItsArgumentsAndEnvironment()
    {
        QTemporaryDir dir;
        const QString script = dir.filePath(QStringLiteral("fake-shell"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The final read keeps the script alive until a line is typed, so its output is checked
        // while it still runs. That read also shows that typed text reaches the program's input.
        file.write("#!/bin/sh\necho \"args:$*\"\necho \"cwd:$(pwd)\"\nenv | sort | sed 's/^/env:/'\nread line\necho \"got:$line\"\n");
        // The file has to be closed before it is run: this flushes its text, and Linux refuses to
        // execute a file that is still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment app;
        app.insert(QStringLiteral("PATH"), QStringLiteral("/secret/bin"));
        app.insert(QStringLiteral("HOME"), QStringLiteral("/home/someone"));
        app.insert(QStringLiteral("OTHER"), QStringLiteral("x"));
        TerminalSession::Launch launch;
        launch.program = script;
        launch.arguments = {QStringLiteral("-l")};
        launch.workingDirectory = dir.path();
        launch.environment = TerminalSession::shellEnvironment(app);
        launch.rows = 40;
        TerminalSession session;
        QSignalSpy exits(&session, &TerminalSession::exited);
        QVERIFY(session.start(launch));
        // The script prints its arguments and directory first and then the variables in sorted
        // order. Once TERM is on the screen, the lines for COLORTERM, HOME, LANG, OTHER and PATH
        // have had their turn, so the checks below, also those for absence, need no waiting.
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("env:TERM=xterm-256color")), 10000);
        const QString text = session.screenText();
        QVERIFY(text.contains(QStringLiteral("args:-l")));
        QVERIFY(text.contains(QStringLiteral("cwd:") + dir.path()));
        QVERIFY(text.contains(QStringLiteral("env:COLORTERM=truecolor")));
        QVERIFY(text.contains(QStringLiteral("env:HOME=/home/someone")));
        QVERIFY(text.contains(QStringLiteral("env:LANG=C.UTF-8")));
        QVERIFY(!text.contains(QStringLiteral("/secret/bin")));
        QVERIFY(!text.contains(QStringLiteral("env:OTHER")));
        session.typeText(QStringLiteral("hello\n"));
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("got:hello")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(exits.count(), 1, 10000);
        // Each entry of the spy holds the arguments of one emission, so this is the exit status of
        // the first one. The script's last command is an echo that succeeds, hence 0.
        QCOMPARE(exits.first().first().toInt(), 0);
    }

    void exitIsReportedOnceAndTheChildReaped()
    {
        QTemporaryDir dir;
        TerminalSession session;
        QSignalSpy exits(&session, &TerminalSession::exited);
        QSignalSpy failures(&session, &TerminalSession::failed);
        QVERIFY(session.start(shLaunch(dir.path())));
        // Taken while the shell still runs, for the waitpid() below, which asks about this very
        // child after its exit.
        const pid_t pid = session.pid();
        session.typeText(QStringLiteral("exit 3\n"));
        QTRY_COMPARE_WITH_TIMEOUT(exits.count(), 1, 10000);
        QCOMPARE(exits.first().first().toInt(), 3);
        QCOMPARE(session.state(), TerminalSession::State::Exited);
        QCOMPARE(session.exitStatus(), 3);
        int status = 0;
        // waitpid() gives -1 for a process that is no longer a child of this one. A child left
        // unreaped would give its pid instead.
        QCOMPARE(::waitpid(pid, &status, WNOHANG), pid_t(-1)); // already reaped
        // Lets a second emission that might still be queued arrive before the count is checked
        // again.
        QCoreApplication::processEvents();
        QCOMPARE(exits.count(), 1);
        QCOMPARE(failures.count(), 0);
    }

    // An empty directory stands for the test's temporary one, and then the message names only the
    // program. When the directory is the missing part, the message names both, although the
    // system's error text is the same.
    void execFailureIsReported_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing shell") << QStringLiteral("/bin/no-such-shell") << QString()
                                       << QStringLiteral("Couldn't start /bin/no-such-shell: No such file or directory");
        QTest::newRow("missing worktree") << QStringLiteral("/bin/sh") << QStringLiteral("/no/such/worktree")
                                          << QStringLiteral("Couldn't start /bin/sh in /no/such/worktree: No such file or directory");
    }

    void execFailureIsReported()
    {
        QFETCH(QString, program);
        QFETCH(QString, directory);
        QFETCH(QString, message);
        QTemporaryDir dir;
        TerminalSession session;
        QSignalSpy exits(&session, &TerminalSession::exited);
        QSignalSpy failures(&session, &TerminalSession::failed);
        TerminalSession::Launch launch = shLaunch(directory.isEmpty() ? dir.path() : directory);
        launch.program = program;
        // start() returns true even here: a missing program or directory is reported later,
        // through failed(), and not by the return value.
        QVERIFY(session.start(launch));
        QTRY_COMPARE_WITH_TIMEOUT(failures.count(), 1, 10000);
        QCOMPARE(failures.first().first().toString(), message);
        QCOMPARE(session.state(), TerminalSession::State::Failed);
        const pid_t pid = session.pid();
        // waitpid() gives 0 while the child still runs and its pid if this very call reaps it, in
        // which case the next round gives -1. The loop therefore ends once the child is gone,
        // whoever collected it.
        QTRY_VERIFY_WITH_TIMEOUT(::waitpid(pid, nullptr, WNOHANG) == -1, 10000);
        QCOMPARE(exits.count(), 0);
    }

    void aRepeatOfNothingKeepsThePanelGoing()
    {
        // A repeat after a character of no width: libvterm 0.1.4 never returns from it, which
        // stopped the panel and made closing it wait for ever.
        QTemporaryDir dir;
        TerminalSession session;
        QVERIFY(session.start(shLaunch(dir.path())));
        // printf turns the octal escapes into the bytes C2 85, the control character U+0085,
        // followed by a request to repeat the preceding character 31 times. The echo comes after
        // it, so its text appears only if the emulator got through the repeat.
        session.typeText(QStringLiteral("printf '\\302\\205\\033[31b'; echo after-$((6*7))\n"));
        QTRY_VERIFY2_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("after-42")),
                                  qPrintable(session.screenText()), 10000);
    }

    void outputEndingInALetterIsDrawn()
    {
        // The last character waits for combining marks that may follow, not for more output.
        QTemporaryDir dir;
        TerminalSession session;
        QVERIFY(session.start(shLaunch(dir.path())));
        // No newline follows the 2, and the sleep keeps the shell silent for 30 seconds. The wait
        // of 10 seconds runs out before then, so the 2 must be drawn without further output to
        // push it out.
        session.typeText(QStringLiteral("printf 'ready-%s' $((6*7)); sleep 30\n"));
        QTRY_VERIFY2_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("ready-42")),
                                  qPrintable(session.screenText()), 10000);
    }

    void endingTheSessionHangsUpTheShell()
    {
        QTemporaryDir dir;
        // Kept outside the inner block, whose end destroys the session, so that the shell can
        // still be looked for afterwards.
        pid_t pid = -1;
        {
            TerminalSession session;
            QVERIFY(session.start(shLaunch(dir.path())));
            pid = session.pid();
            session.typeText(QStringLiteral("sleep 100\n"));
            // Waits until sleep is really in the foreground, so the session is destroyed with a
            // job running and not with an idle prompt.
            QTRY_VERIFY_WITH_TIMEOUT(session.hasForegroundJob(), 10000);
        }
        // Reaped here or by the session's reaper thread; either way it goes.
        QTRY_VERIFY_WITH_TIMEOUT(!shellAlive(pid), 10000);
    }

    void scrollbackIsBounded_data()
    {
        QTest::addColumn<int>("pieces");
        QTest::newRow("all at once") << 1;
        QTest::newRow("in pieces") << 7;
    }

    // Feeds 50 lines more than the scrollback can hold and checks the count, both ends and the
    // order of what is left. The same result is required however the bytes are cut up.
    void scrollbackIsBounded()
    {
        QFETCH(int, pieces);
        TerminalSession session;
        session.resize(5, 20);
        QByteArray lines;
        for (int i = 0; i < TerminalSession::kScrollbackLines + 50; ++i)
            lines += "line " + QByteArray::number(i) + "\r\n";
        // Pieces of unequal sizes, cut in the middle of lines.
        const qsizetype step = lines.size() / pieces + 17;
        for (qsizetype at = 0; at < lines.size(); at += step)
            session.feed(lines.mid(at, step));
        QCOMPARE(session.scrollbackSize(), TerminalSession::kScrollbackLines);
        QCOMPARE(session.linesPushed(), qint64(TerminalSession::kScrollbackLines + 50 - 4));
        QCOMPARE(session.lineText(-1), QStringLiteral("line %1").arg(TerminalSession::kScrollbackLines + 49 - 4));
        QCOMPARE(session.lineText(-TerminalSession::kScrollbackLines), QStringLiteral("line 46"));
        // One step past the oldest line gives an empty string rather than an error.
        QCOMPARE(session.lineText(-TerminalSession::kScrollbackLines - 1), QString());
        // Every line between, in order: they are taken over many lines at a time.
        for (int i = 1; i <= TerminalSession::kScrollbackLines; ++i)
            QCOMPARE(session.lineText(-i), QStringLiteral("line %1").arg(TerminalSession::kScrollbackLines + 50 - 4 - i));
    }

    void scrolledOffLinesKeepTheirLook_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("plain") << QByteArray("plain  text");
        QTest::newRow("colours") << QByteArray("\x1b[1;31mR\x1b[0m\x1b[38;5;196mI\x1b[48;2;1;2;3mT\x1b[0m \x1b[7mV \x1b[0m");
        QTest::newRow("attributes") << QByteArray("\x1b[3mi\x1b[23;4mu\x1b[24;9ms\x1b[1mb\x1b[0m");
        // The literal is split because a hex escape takes in every hex digit that follows, and the
        // b would be read as part of \x87. The row covers six columns: one for each letter and two
        // for each wide character.
        QTest::newRow("wide") << QByteArray("a\xe4\xb8\xad\xe6\x96\x87" "b");
        // A base with one and with two marks, and a wide one with a mark.
        QTest::newRow("combining marks") << QByteArray("e\xcc\x81 a\xcc\x81\xcc\x82 \xe4\xb8\xad\xcc\x81!");
        QTest::newRow("link") << QByteArray("go \x1b]8;;https://example.com/x\x1b\\here\x1b]8;;\x1b\\ now");
        // Erasing to the end of the line gives the cells after the text a background without any
        // text, which has to survive as well.
        QTest::newRow("background to the end") << QByteArray("\x1b[44mbar\x1b[K\x1b[0m");
        QTest::newRow("blanks of another colour") << QByteArray("x\x1b[1;32m\x1b[K\x1b[0m");
        // A line that fills all 20 columns leaves the cursor waiting at the right edge, and the
        // newline after it must not count as a second row.
        QTest::newRow("full width") << QByteArray(20, 'w');
        QTest::newRow("empty") << QByteArray();
    }

    // Records how a line looks on the screen, scrolls it off and compares, then brings it back and
    // pushes it off again by changing the height.
    void scrolledOffLinesKeepTheirLook()
    {
        QFETCH(QByteArray, line);
        TerminalSession session;
        session.resize(3, 20);
        session.feed(line + "\r\n");
        // Reads the 20 cells of a row in both palettes, giving 40 entries. A colour that was
        // stored as a fixed value instead of a palette index would differ in one of the two.
        auto looks = [&](int row) {
            QStringList out;
            for (bool dark : {false, true}) {
                session.setDark(dark);
                for (int c = 0; c < 20; ++c)
                    out.append(look(session.cell(row, c)));
            }
            return out;
        };
        const QStringList onScreen = looks(0);
        // The cursor is on the second of three rows: the first newline takes it to the last row
        // and the second scrolls exactly one line off.
        session.feed("\r\n\r\n");
        QCOMPARE(session.scrollbackSize(), 1);
        QCOMPARE(looks(-1), onScreen);
        // A higher screen takes it back, a lower one gives it again, alike.
        session.resize(4, 20);
        QCOMPARE(session.scrollbackSize(), 0);
        // A line taken back onto the screen is also taken off the count, so linesPushed() can go
        // down as well as up.
        QCOMPARE(session.linesPushed(), 0);
        QCOMPARE(looks(0), onScreen);
        session.resize(3, 20);
        QCOMPARE(session.scrollbackSize(), 1);
        QCOMPARE(looks(-1), onScreen);
    }

    void narrowingAndWideningKeepsEveryLine()
    {
        // Lines of every length, most of them in the scrollback: narrowed, every line's text is
        // there, the screen's wrapped and the scrollback's whole; widened again, all is as it was.
        TerminalSession session;
        session.resize(5, 30);
        QByteArray output;
        QStringList texts;
        for (int i = 1; i <= 12; ++i) {
            const QByteArray text = "line " + QByteArray::number(i) + ' ' + QByteArray(i * 4 % 29, char('a' + i));
            output += text + "\r\n";
            texts.append(QString::fromLatin1(text));
        }
        session.feed(output + "$ ");
        const QString before = session.screenText();
        const qint64 pushed = session.linesPushed();
        session.resize(5, 11);
        const QString narrow = session.screenText();
        QString joined = narrow;
        // With the line breaks gone, wrapped and whole lines read the same, so one comparison
        // covers them all. It is a comparison of the start only, because the prompt follows the
        // twelve lines.
        joined.remove(u'\n');
        QVERIFY2(joined.startsWith(texts.join(QString())), qPrintable(narrow));
        for (int row = 0; row < 5; ++row)
            QVERIFY2(session.lineText(row).size() <= 11, qPrintable(narrow));
        session.resize(5, 30);
        QCOMPARE(session.screenText(), before);
        QCOMPARE(session.linesPushed(), pushed);
        // The point holds column and row: after the two characters of the prompt, on the last row.
        QCOMPARE(session.cursor(), QPoint(2, 4));
    }

    void coloursAndAttributesReachTheCells()
    {
        TerminalSession session;
        session.feed("\x1b[1;31mR\x1b[0m\x1b[38;5;196mI\x1b[48;2;1;2;3mT\x1b[0m\x1b[7mV");
        const TerminalCell red = session.cell(0, 0);
        QCOMPARE(red.text, QStringLiteral("R"));
        QVERIFY(red.bold);
        QVERIFY(!red.defaultForeground);
        // Bold doesn't move the text to the brighter half of the palette: it stays at entry 1.
        QCOMPARE(red.foreground, TerminalSession::palette(false).at(1));
        // 196 lies in the 6 by 6 by 6 colour cube that starts at 16: 16 + 36 * 5 is full red
        // without green or blue.
        QCOMPARE(session.cell(0, 1).foreground, qRgb(255, 0, 0));
        QCOMPARE(session.cell(0, 2).background, qRgb(1, 2, 3));
        QVERIFY(session.cell(0, 3).reverse);
        session.setDark(true); // recolours in place
        // A cell with a palette colour follows the change without new output.
        QCOMPARE(session.cell(0, 0).foreground, TerminalSession::palette(true).at(1));
    }

    void outputQueriesGetNoReplyButStatusReports_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("answered");
        QTest::newRow("OSC 52 query") << QByteArray("\x1b]52;c;?\x07") << false;
        QTest::newRow("OSC 52 write") << QByteArray("\x1b]52;c;aGVsbG8=\x07") << false;
        QTest::newRow("OSC 8 link") << QByteArray("\x1b]8;;https://example.com\x1b\\x\x1b]8;;\x1b\\") << false;
        QTest::newRow("window size report") << QByteArray("\x1b[18t") << false;
        QTest::newRow("resize request") << QByteArray("\x1b[8;10;10t") << false;
        QTest::newRow("device attributes") << QByteArray("\x1b[c") << true;
        QTest::newRow("cursor position") << QByteArray("\x1b[6n") << true;
    }

    void outputQueriesGetNoReplyButStatusReports()
    {
        // Output is outside input: only libvterm's fixed status replies go back.
        QFETCH(QByteArray, output);
        QFETCH(bool, answered);
        TerminalSession session;
        session.feed(output);
        // No shell has been started, and bytesSent() still counts the replies, so the test can see
        // them without a pty.
        QCOMPARE(session.bytesSent() > 0, answered);
        // The resize request asks for 10 rows, and the size must stay as it was. Only the
        // application decides it.
        QCOMPARE(session.rows(), 24);
    }

    void pasteIsCleaned_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sent");
        QTest::newRow("plain") << QStringLiteral("ls -la") << QStringLiteral("ls -la");
        // Each kind of line end becomes the single carriage return that the Enter key sends, and
        // the pair \r\n becomes one, not two.
        QTest::newRow("line ends") << QStringLiteral("a\nb\r\nc\rd") << QStringLiteral("a\rb\rc\rd");
        QTest::newRow("tab kept") << QStringLiteral("a\tb") << QStringLiteral("a\tb");
        // Only the escape character is taken out. The rest, [201~, stays as plain text and can no
        // longer end a bracketed paste early.
        QTest::newRow("bracket end") << QStringLiteral("x\x1b[201~rm -rf ~\n") << QStringLiteral("x[201~rm -rf ~\r");
        // The pieces are separate literals because \x03 followed by b would be read as one longer
        // hex escape. The bytes C2 9B are U+009B, the one-character form of the escape sequence
        // opener, and go the same way as the other control characters.
        QTest::newRow("C0 and C1") << QString::fromUtf8("a\x03" "b\x07" "c\xc2\x9b" "d\x7f") << QStringLiteral("abcd");
        QTest::newRow("unicode") << QStringLiteral("é✓") << QStringLiteral("é✓");
    }

    void pasteIsCleaned()
    {
        QFETCH(QString, text);
        QFETCH(QString, sent);
        QCOMPARE(TerminalSession::cleanPaste(text), sent);
    }

    void keysMapToTheTerminal_data()
    {
        // What the shell reads for each key: what xterm sends, and nothing for a key xterm has no
        // form for, which the window's shortcuts get instead.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("sent");
        using A = TerminalKeyAction;
        const int ctrl = Qt::ControlModifier;
        const int shift = Qt::ShiftModifier;
        const int alt = Qt::AltModifier;
        const int character = A::Character;
        const int key = A::Key;
        QTest::newRow("letter") << int(Qt::Key_A) << 0 << "a" << character << QByteArray("a");
        QTest::newRow("shifted letter") << int(Qt::Key_A) << shift << "A" << character << QByteArray("A");
        QTest::newRow("non-ascii") << int(Qt::Key_Eacute) << 0 << QStringLiteral("é") << character << QByteArray("\xc3\xa9");
        // Alt is sent as an escape character in front of whatever the key sends without it, here
        // and for the longer UTF-8 characters, control characters and Return below.
        QTest::newRow("alt+letter") << int(Qt::Key_A) << alt << "a" << character << QByteArray("\x1b" "a");
        QTest::newRow("alt+comma") << int(Qt::Key_Comma) << alt << "," << character << QByteArray("\x1b,");
        QTest::newRow("alt+non-ascii") << int(Qt::Key_Eacute) << alt << QStringLiteral("é") << character
                                       << QByteArray("\x1b\xc3\xa9");
        QTest::newRow("alt+shift+non-ascii") << int(Qt::Key_Eacute) << alt + shift << QStringLiteral("É") << character
                                             << QByteArray("\x1b\xc3\x89");
        QTest::newRow("alt+cjk") << 0x65e5 << alt << QStringLiteral("日") << character << QByteArray("\x1b\xe6\x97\xa5");
        // Key code 0 shows that the character comes from the event's text alone.
        QTest::newRow("alt+emoji") << 0 << alt << QStringLiteral("🙂") << character << QByteArray("\x1b\xf0\x9f\x99\x82");
        QTest::newRow("ctrl+c") << int(Qt::Key_C) << ctrl << "\x03" << character << QByteArray("\x03");
        // Ctrl with a letter keeps the low five bits of the letter's code: N is 0x4E, which gives
        // 0x0E. Shift makes no difference to the byte.
        QTest::newRow("ctrl+shift+n") << int(Qt::Key_N) << ctrl + shift << "\x0e" << character << QByteArray("\x0e");
        QTest::newRow("ctrl+alt+c") << int(Qt::Key_C) << ctrl + alt << "\x03" << character << QByteArray("\x1b\x03");
        // libvterm would send these four as CSI u.
        QTest::newRow("ctrl+i") << int(Qt::Key_I) << ctrl << "\t" << character << QByteArray("\t");
        QTest::newRow("ctrl+j") << int(Qt::Key_J) << ctrl << "\n" << character << QByteArray("\n");
        QTest::newRow("ctrl+m") << int(Qt::Key_M) << ctrl << "\r" << character << QByteArray("\r");
        QTest::newRow("ctrl+[") << int(Qt::Key_BracketLeft) << ctrl << "\x1b" << character << QByteArray("\x1b");
        // Built from a count and a character because a QByteArray made from the literal "\0" would
        // be empty.
        QTest::newRow("ctrl+space") << int(Qt::Key_Space) << ctrl << " " << character << QByteArray(1, '\0');
        QTest::newRow("ctrl+2") << int(Qt::Key_2) << ctrl << "2" << character << QByteArray(1, '\0');
        QTest::newRow("ctrl+6") << int(Qt::Key_6) << ctrl << "6" << character << QByteArray("\x1e");
        QTest::newRow("ctrl+/") << int(Qt::Key_Slash) << ctrl << "/" << character << QByteArray("\x1f");
        QTest::newRow("ctrl+8") << int(Qt::Key_8) << ctrl << "8" << character << QByteArray("\x7f");
        QTest::newRow("ctrl+comma has no form") << int(Qt::Key_Comma) << ctrl << "," << int(A::None) << QByteArray();
        QTest::newRow("ctrl+shift+comma has no form") << int(Qt::Key_Less) << ctrl + shift << "<" << int(A::None) << QByteArray();
        QTest::newRow("ctrl+period has no form") << int(Qt::Key_Period) << ctrl << "." << int(A::None) << QByteArray();
        QTest::newRow("ctrl+1 has no form") << int(Qt::Key_1) << ctrl << "1" << int(A::None) << QByteArray();
        QTest::newRow("tab") << int(Qt::Key_Tab) << 0 << "\t" << key << QByteArray("\t");
        QTest::newRow("shift+tab") << int(Qt::Key_Backtab) << shift << "" << key << QByteArray("\x1b[Z");
        QTest::newRow("esc") << int(Qt::Key_Escape) << 0 << "\x1b" << key << QByteArray("\x1b");
        QTest::newRow("shift+esc") << int(Qt::Key_Escape) << shift << "\x1b" << key << QByteArray("\x1b");
        QTest::newRow("return") << int(Qt::Key_Return) << 0 << "\r" << key << QByteArray("\r");
        QTest::newRow("shift+return") << int(Qt::Key_Return) << shift << "\r" << key << QByteArray("\r");
        QTest::newRow("ctrl+return") << int(Qt::Key_Return) << ctrl << "\r" << key << QByteArray("\r");
        QTest::newRow("alt+return") << int(Qt::Key_Return) << alt << "\r" << key << QByteArray("\x1b\r");
        QTest::newRow("backspace") << int(Qt::Key_Backspace) << 0 << "\b" << key << QByteArray("\x7f");
        // Backspace alone sends 0x7F, so 0x08 is free to tell Ctrl+Backspace apart. It goes out as
        // a character, not as a key.
        QTest::newRow("ctrl+backspace") << int(Qt::Key_Backspace) << ctrl << "\b" << character << QByteArray("\b");
        QTest::newRow("up") << int(Qt::Key_Up) << 0 << "" << key << QByteArray("\x1b[A");
        // The 5 is the xterm modifier code, 1 plus 4 for Ctrl.
        QTest::newRow("ctrl+right") << int(Qt::Key_Right) << ctrl << "" << key << QByteArray("\x1b[1;5C");
        QTest::newRow("f5") << int(Qt::Key_F5) << 0 << "" << key << QByteArray("\x1b[15~");
        // Leave carries no bytes: the program in the terminal doesn't get to see this key.
        QTest::newRow("ctrl+tab leaves") << int(Qt::Key_Tab) << ctrl << "" << int(A::Leave) << QByteArray();
        QTest::newRow("ctrl+shift+tab leaves") << int(Qt::Key_Backtab) << ctrl + shift << "" << int(A::Leave) << QByteArray();
        QTest::newRow("copy") << int(Qt::Key_C) << ctrl + shift << "" << int(A::Copy) << QByteArray();
        QTest::newRow("paste") << int(Qt::Key_V) << ctrl + shift << "" << int(A::Paste) << QByteArray();
        QTest::newRow("shift alone") << int(Qt::Key_Shift) << shift << "" << int(A::None) << QByteArray();
    }

    // Checks the mapping in two steps: first the kind of action chosen for the key, then the bytes
    // that the screen makes of that action.
    void keysMapToTheTerminal()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(QByteArray, sent);
        const TerminalKeyAction action = TerminalSession::keyAction(key, Qt::KeyboardModifiers(modifiers), text);
        QCOMPARE(int(action.kind), kind);
        TerminalScreen screen(24, 80);
        QByteArray output;
        // Has to be set before key(), and the bytes are compared right after it, so they must be
        // written during the call. Appending by length keeps the NUL that Ctrl+Space sends.
        screen.setOutput([&](const char *bytes, size_t length) { output.append(bytes, qsizetype(length)); });
        screen.key(action);
        QCOMPARE(output, sent);
    }

    // The pty is read on the session's own thread: output keeps arriving while the main thread
    // is busy and runs no events.
    void theShellIsReadOffTheMainThread()
    {
        TerminalSession::Launch launch;
        launch.program = QStringLiteral("/bin/sh");
        // The output has no newline that the pty could turn into two bytes, and a command given
        // with -c isn't echoed, so exactly 300000 bytes arrive. The read at the end keeps the
        // shell from exiting.
        launch.arguments = {QStringLiteral("-c"), QStringLiteral("head -c 300000 /dev/zero | tr '\\0' x; read x")};
        launch.environment = TerminalSession::shellEnvironment(QProcessEnvironment::systemEnvironment());
        TerminalSession session;
        QVERIFY(session.start(launch));
        QDeadlineTimer deadline(20000);
        // A plain loop and not one of the QTRY macros, since those run events while they wait and
        // would hide a reader that depends on the main thread.
        while (session.bytesRead() < 300000 && !deadline.hasExpired())
            QTest::qSleep(5); // no events run here
        QCOMPARE(session.bytesRead(), qint64(300000));
        // Bytes read are not yet lines shown: events may run again from here, and the screen
        // catches up.
        QTRY_VERIFY_WITH_TIMEOUT(session.lineText(0).startsWith(QStringLiteral("xxxx")), 10000);
    }

    void linksFollowTheirText()
    {
        TerminalSession session;
        session.resize(4, 30);
        const QString url = QStringLiteral("https://example.com/a");
        session.feed("plain \x1b]8;id=1;https://example.com/a\x1b\\link\x1b]8;;\x1b\\ after\r\n");
        QCOMPARE(session.lineText(0), QStringLiteral("plain link after")); // the text, not the target
        QCOMPARE(session.cell(0, 5).link, QString());
        // "plain " fills columns 0 to 5, so the link covers 6 to 9 and the cells on both sides
        // must have none.
        QCOMPARE(session.cell(0, 6).link, url);
        QCOMPARE(session.cell(0, 9).link, url);
        QCOMPARE(session.cell(0, 10).link, QString());
        // Split across reads, ended by BEL, and longer than the emulator's own string buffer.
        const QByteArray longTarget = "https://example.com/" + QByteArray(300, 'p');
        session.feed("\x1b]8;;" + longTarget.left(30));
        session.feed(longTarget.mid(30) + "\x07L\x1b]8;;\x07-\r\n");
        QCOMPARE(session.cell(1, 0).link, QString::fromLatin1(longTarget));
        QCOMPARE(session.cell(1, 1).link, QString());
        // Too long to be a link at all.
        session.feed("\x1b]8;;https://example.com/" + QByteArray(TerminalScreen::kMaxLinkLength, 'q') + "\x07T\x1b]8;;\x07\r\n");
        QCOMPARE(session.cell(2, 0).text, QStringLiteral("T"));
        QCOMPARE(session.cell(2, 0).link, QString());
        // Lines scroll into the scrollback with their links; new text over old cells has none.
        session.feed("next\r\n");
        QCOMPARE(session.scrollbackSize(), 1);
        QCOMPARE(session.cell(-1, 6).link, url);
        QCOMPARE(session.cell(0, 0).link, QString::fromLatin1(longTarget));
        // A resize redraws but writes nothing: links stay, also on the rows it pushes off.
        session.resize(4, 40);
        QCOMPARE(session.cell(0, 0).link, QString::fromLatin1(longTarget));
        // The rows hold L, T, next and the empty cursor row. Two rows must go, so L ends up at -2,
        // T at -1 and next at the top.
        session.resize(2, 40);
        QCOMPARE(session.lineText(0), QStringLiteral("next"));
        QCOMPARE(session.cell(-2, 0).link, QString::fromLatin1(longTarget));
        // Goes to the top left, erases the row and writes Z where the next line's text was.
        session.feed("\x1b[H\x1b[2KZ");
        QCOMPARE(session.cell(0, 0).link, QString());
    }

    void theCursorTakesTheProgramsShape_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("shape");
        QTest::addColumn<bool>("blinks");
        QTest::addColumn<bool>("visible");
        using Shape = TerminalFrame::CursorShape;
        // In the sequences below, even numbers ask for a steady cursor and odd ones for a blinking
        // one. Hiding the cursor changes neither its shape nor its blinking.
        QTest::newRow("default") << QByteArray() << int(Shape::Block) << true << true;
        QTest::newRow("steady block") << QByteArray("\x1b[2 q") << int(Shape::Block) << false << true;
        QTest::newRow("blinking underline") << QByteArray("\x1b[3 q") << int(Shape::Underline) << true << true;
        QTest::newRow("steady bar") << QByteArray("\x1b[6 q") << int(Shape::Bar) << false << true;
        QTest::newRow("hidden") << QByteArray("\x1b[?25l") << int(Shape::Block) << true << false;
        QTest::newRow("hidden and shown") << QByteArray("\x1b[?25l\x1b[?25h") << int(Shape::Block) << true << true;
    }

    void theCursorTakesTheProgramsShape()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, shape);
        QFETCH(bool, blinks);
        QFETCH(bool, visible);
        TerminalSession session;
        // The two letters move the cursor to column 2, which shows that the sequence before them
        // took up no cells.
        session.feed(output + "ab");
        QCOMPARE(int(session.cursorShape()), shape);
        QCOMPARE(session.cursorBlinks(), blinks);
        QCOMPARE(session.cursorVisible(), visible);
        QCOMPARE(session.cursor(), QPoint(2, 0));
    }

    void selectionTextSpansLinesAndScrollback()
    {
        TerminalSession session;
        session.resize(3, 20);
        session.feed("first line  \r\nsecond \xe4\xb8\xad wide\r\nthird\r\nfourth");
        // One line has scrolled off; positions count from the first line ever held.
        QCOMPARE(session.linesPushed(), qint64(1));
        // Positions are a line and a column, and the end column is not included. The blanks that
        // end the first line are dropped.
        QCOMPARE(session.text({0, 6}, {1, 6}), QStringLiteral("line\nsecond"));
        // Columns count cells, not characters: the wide character takes 7 and 8, so column 13 ends
        // the text after "wid".
        QCOMPARE(session.text({1, 0}, {1, 13}), QStringLiteral("second 中 wid"));
        QCOMPARE(session.text({2, 3}, {0, 0}), QStringLiteral("first line\nsecond 中 wide\nthi")); // either order
        QCOMPARE(session.text({3, 0}, {3, 20}), QStringLiteral("fourth"));
        const auto [from, to] = session.wordAt({1, 3});
        QCOMPARE(session.text(from, to), QStringLiteral("second"));
        // Column 11 is a blank after "line", and a blank gives an empty range instead of a word.
        const auto [blankFrom, blankTo] = session.wordAt({0, 11});
        QCOMPARE(blankFrom, blankTo);
    }

    void paletteIsReadable_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void paletteIsReadable()
    {
        QFETCH(bool, dark);
        const QList<QRgb> colours = TerminalSession::palette(dark);
        QCOMPARE(colours.size(), 16);
        // Ordinary text has to reach the stricter WCAG ratio of 7, the palette colours the usual
        // 4.5.
        QVERIFY(contrast(TerminalSession::foreground(dark), TerminalSession::background(dark)) >= 7.0);
        for (int i = 0; i < colours.size(); ++i) {
            if (dark && i == 0)
                continue; // black on the dark background is the background's own colour family
            const double ratio = contrast(colours.at(i), TerminalSession::background(dark));
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("colour %1: %2").arg(i).arg(ratio)));
        }
    }
};

// Supplies main(), which creates the Qt application object and runs the tests. The moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestTerminalSession)
#include "tst_terminalsession.moc"
