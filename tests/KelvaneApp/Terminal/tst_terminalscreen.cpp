#include "Terminal/TerminalScreen.h"

#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace kelvane;

namespace {

// The screen's rows, one line each, without the blanks at the end of a row and of the screen.
QString screenText(const TerminalFrame &frame)
{
    QStringList rows;
    for (const TerminalScreenLine &line : frame.lines) {
        QString row;
        for (const TerminalScreenCell &cell : line)
            row += cell.width == 0 ? QString() : cell.chars[0] ? cell.text() : QStringLiteral(" ");
        while (row.endsWith(u' '))
            row.chop(1);
        rows.append(row);
    }
    while (!rows.isEmpty() && rows.constLast().isEmpty())
        rows.removeLast();
    return rows.join(u'\n');
}

QByteArray repeated(char c, int count)
{
    return QByteArray(count, c);
}

} // namespace

class TestTerminalScreen : public QObject
{
    Q_OBJECT

private slots:
    void programOutputLeavesAUsableScreen_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("newRows");
        QTest::addColumn<int>("newColumns");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QPoint>("cursor"); // column, row

        const QByteArray csi("\x1b[");
        QTest::newRow("nineteen separators and a number")
            << 24 << 80 << "ab" + csi + repeated(';', 19) + "4660mc" << 24 << 80 << QByteArray("d")
            << QStringLiteral("abcd") << QPoint(4, 0);
        QTest::newRow("twenty separators") << 24 << 80 << "ab" + csi + repeated(';', 20) + "mc" << 24 << 80
                                           << QByteArray("d") << QStringLiteral("abcd") << QPoint(4, 0);
        QTest::newRow("sub-parameter separators count too")
            << 24 << 80 << "ab" + csi + "38:2" + repeated(':', 18) + "mc" << 24 << 80 << QByteArray("d")
            << QStringLiteral("abcd") << QPoint(4, 0);
        QTest::newRow("separators split between two writes")
            << 24 << 80 << "ab" + csi + repeated(';', 10) << 24 << 80 << repeated(';', 10) + "4660mc"
            << QStringLiteral("abc") << QPoint(3, 0);
        QTest::newRow("fifteen separators still act")
            << 24 << 80 << "ab" + csi + "6" + QByteArray(";1").repeated(15) + "Gx" << 24 << 80 << QByteArray()
            << QStringLiteral("ab   x") << QPoint(6, 0);
        QTest::newRow("repeat with nothing printed")
            << 25 << 80 << csi + "31b" << 25 << 80 << QByteArray("x") << QStringLiteral("x") << QPoint(1, 0);
        QTest::newRow("repeat split from its introducer")
            << 25 << 80 << csi << 25 << 80 << QByteArray("31bx") << QStringLiteral("x") << QPoint(1, 0);
        QTest::newRow("repeat after a title only") << 25 << 80 << "\x1b]0;title\x07" + csi + "3b" << 25 << 80
                                                   << QByteArray("x") << QStringLiteral("x") << QPoint(1, 0);
        QTest::newRow("repeat after an escape's final byte")
            << 25 << 80 << "\x1b(\ny" + csi + "3b" << 25 << 80 << QByteArray("x") << QStringLiteral("\nx")
            << QPoint(1, 1);
        // libvterm prints an encoded C1 control with a width of -1; it is kept from the screen,
        // and the repeat takes the character before it.
        QTest::newRow("repeat after a control character encoded as text")
            << 25 << 80 << "a\xc2\x85" + csi + "3b" << 25 << 80 << QByteArray("x") << QStringLiteral("aaaax")
            << QPoint(5, 0);
        QTest::newRow("repeat after a lone combining mark")
            << 25 << 80 << "a" + csi + "5G\xcc\x81" + csi + "3b" << 25 << 80 << QByteArray("x")
            << QStringLiteral("a   x") << QPoint(5, 0);
        QTest::newRow("repeat of a letter")
            << 25 << 80 << "ab" + csi + "3b" << 25 << 80 << QByteArray("x") << QStringLiteral("abbbbx") << QPoint(6, 0);
        QTest::newRow("cursor home, shrunk below the text") << 3 << 10 << QByteArray("a\r\nb\r\nc\x1b[H") << 2 << 10
                                                            << csi + "K" << QStringLiteral("\nc") << QPoint(0, 0);
        QTest::newRow("insert mode after shrinking") << 3 << 10 << QByteArray("a\r\nb\r\nc\x1b[H") << 2 << 10
                                                     << csi + "4hx" << QStringLiteral("xb\nc") << QPoint(1, 0);
        QTest::newRow("double-width line after shrinking")
            << 3 << 10 << QByteArray("a\r\nb\r\nc\x1b[H") << 2 << 10 << QByteArray("\x1b#6") << QStringLiteral("b\nc")
            << QPoint(0, 0);
        QByteArray progress;
        for (int i = 1; i <= 30; ++i)
            progress += QByteArray::number(i) + (i < 30 ? "\r\n" : "");
        QTest::newRow("progress display, panel made lower")
            << 24 << 80 << progress + csi + "10A\r" << 9 << 80 << csi + "K"
            << QStringLiteral("\n23\n24\n25\n26\n27\n28\n29\n30") << QPoint(0, 0);
        QTest::newRow("sequence cut by the resize") << 3 << 10 << "a\r\nb\r\nc\x1b[H" + csi << 2 << 10
                                                    << QByteArray("Kx") << QStringLiteral("x\nc") << QPoint(1, 0);
        QTest::newRow("scroll region below a one-row screen")
            << 25 << 80 << csi + "3;5r" << 1 << 80 << QByteArray("\nx") << QStringLiteral("x") << QPoint(1, 0);
        QTest::newRow("scroll region below a five-row screen")
            << 25 << 80 << csi + "10;20r" + csi + "12H" << 5 << 80 << "\n" + csi + "Lx" << QStringLiteral("\nx")
            << QPoint(1, 1);
        QTest::newRow("scroll region that still fits")
            << 25 << 80 << csi + "2;4r" + csi + "4H" << 10 << 80 << QByteArray("a\nb\nc")
            << QStringLiteral("\na\n b\n  c") << QPoint(3, 3);
        // A byte above ASCII inside an escape neither ends it nor reaches libvterm, which
        // would stay in its escape and open a CSI at the "[" that follows.
        QTest::newRow("high byte in an escape, nineteen separators")
            << 24 << 80 << "ab\x1b\xff[" + repeated(';', 19) + "4660mc" << 24 << 80 << QByteArray("d")
            << QStringLiteral("abcd") << QPoint(4, 0);
        // libvterm opens a CSI at "[" after an intermediate too; it designates a character set.
        QTest::newRow("high byte after an intermediate, nineteen separators")
            << 24 << 80 << "ab\x1b(\xff[" + repeated(';', 19) + "4660mc" << 24 << 80 << QByteArray("d")
            << "ab" + QString(19, u';') + "4660mcd" << QPoint(28, 0);
        QTest::newRow("high byte in an escape, scroll region below a one-row screen")
            << 25 << 80 << QByteArray("\x1b\xff[3;5r") << 1 << 80 << QByteArray("\nx") << QStringLiteral("x")
            << QPoint(1, 0);
        QTest::newRow("high byte in an escape, repeat of nothing")
            << 25 << 80 << QByteArray("\x1b\xff[b") << 25 << 80 << QByteArray("x") << QStringLiteral("x")
            << QPoint(1, 0);
        // The cursor saved before a shrink is put back on the screen.
        QTest::newRow("saved cursor restored below a shrunk screen")
            << 10 << 10 << csi + "9;3H\0337" << 5 << 10 << QByteArray("\0338\x1b#6x") << QStringLiteral("\n\n\n\n  x")
            << QPoint(3, 4);
        // Entering the alternate screen saves the cursor DECRC puts back.
        QTest::newRow("cursor saved by the alternate screen restored below a shrunk screen")
            << 10 << 10 << csi + "9;3H" + csi + "?1049h" << 5 << 10 << csi + "?1049l\0338\x1b#6x"
            << QStringLiteral("\n\n\n\n  x") << QPoint(3, 4);
        // A C1 control encoded as a character is dropped, wherever it stands.
        QTest::newRow("C1 control split by a C0 control")
            << 25 << 80 << QByteArray("\xc2\x01\x85") << 25 << 80 << csi + "Kx" << QStringLiteral("\uFFFD\uFFFDx")
            << QPoint(3, 0);
        QTest::newRow("C1 control split by a bell") << 25 << 80 << QByteArray("\xc2\x07\x85") << 25 << 80 << csi + "Kx"
                                                    << QStringLiteral("\uFFFD\uFFFDx") << QPoint(3, 0);
        QTest::newRow("C1 control inside an application program command")
            << 25 << 80 << QByteArray("\x1b_\xc2\x85\x1b\\") << 25 << 80 << csi + "Kx" << QStringLiteral("x")
            << QPoint(1, 0);
        QTest::newRow("C1 control inside a privacy message") << 25 << 80 << QByteArray("\x1b^\xc2\x85\x1b\\") << 25
                                                             << 80 << csi + "Kx" << QStringLiteral("x") << QPoint(1, 0);
        QTest::newRow("C1 control inside a start of string") << 25 << 80 << QByteArray("\x1bX\xc2\x85\x1b\\") << 25
                                                             << 80 << csi + "Kx" << QStringLiteral("x") << QPoint(1, 0);
        QTest::newRow("wide character on a one-column screen")
            << 17 << 1 << QByteArray("\xe6\x97\xa5") << 17 << 1 << QByteArray("x") << QStringLiteral("日\nx")
            << QPoint(1, 1);
    }

    void programOutputLeavesAUsableScreen()
    {
        // Each is a fault of libvterm 0.1.4: a write past its arguments, a repeat that never
        // ends, a cursor or scroll region off the screen after a resize, a wide character
        // that cannot fit. The writes run on a thread of their own, so one that never
        // returns fails the test instead of stopping it.
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(QByteArray, before);
        QFETCH(int, newRows);
        QFETCH(int, newColumns);
        QFETCH(QByteArray, after);
        QFETCH(QString, text);
        QFETCH(QPoint, cursor);

        auto *screen = new TerminalScreen(rows, columns);
        const auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread writer([=] {
            screen->write(before.constData(), size_t(before.size()));
            screen->resize(newRows, newColumns);
            screen->write(after.constData(), size_t(after.size()));
            *done = true;
        });
        if (!QTest::qWaitFor([&] { return done->load(); }, 10000)) {
            // Stuck inside libvterm: the thread and its screen are left to the process's end.
            writer.detach();
            QFAIL("the write never returned");
        }
        writer.join();

        TerminalFrame frame;
        screen->publish(frame);
        QCOMPARE(screenText(frame), text);
        QCOMPARE(frame.cursor, cursor);
        QVERIFY(screen->columns() >= TerminalScreen::kMinColumns);
        delete screen;
    }

    void repeatOfNothingSplitAnywhereDropsNothingElse_data()
    {
        // The output of `printf '\302\205\033[31b'; echo after-42`, as pty reads may cut it.
        QTest::addColumn<QList<QByteArray>>("writes");

        const QByteArray output("\xc2\x85\x1b[31bafter-42\r\n");
        QTest::newRow("in one write") << QList<QByteArray>{output};
        for (qsizetype at = 1; at < output.size(); ++at)
            QTest::addRow("split after byte %d", int(at)) << QList<QByteArray>{output.left(at), output.mid(at)};
        QList<QByteArray> bytes;
        for (const char c : output)
            bytes.append(QByteArray(1, c));
        QTest::newRow("a byte at a time") << bytes;
    }

    void repeatOfNothingSplitAnywhereDropsNothingElse()
    {
        QFETCH(QList<QByteArray>, writes);

        auto *screen = new TerminalScreen(25, 80);
        const auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread writer([=] {
            for (const QByteArray &bytes : writes)
                screen->write(bytes.constData(), size_t(bytes.size()));
            *done = true;
        });
        if (!QTest::qWaitFor([&] { return done->load(); }, 10000)) {
            writer.detach();
            QFAIL("the write never returned");
        }
        writer.join();

        TerminalFrame frame;
        screen->publish(frame);
        QCOMPARE(screenText(frame), QStringLiteral("after-42"));
        QCOMPARE(frame.cursor, QPoint(0, 1));
        delete screen;
    }
};

QTEST_GUILESS_MAIN(TestTerminalScreen)
#include "tst_terminalscreen.moc"
