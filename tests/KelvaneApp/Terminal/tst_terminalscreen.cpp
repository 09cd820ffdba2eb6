#include "Terminal/TerminalParser.h"
#include "Terminal/TerminalScreen.h"

#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <random>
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

// Every cell as the view gets it (its characters, width, look and link) and the cursor.
QString cells(const TerminalFrame &frame)
{
    QStringList out;
    for (const TerminalScreenLine &line : frame.lines) {
        QString row;
        for (const TerminalScreenCell &cell : line) {
            for (const char32_t c : cell.chars)
                if (c)
                    row += QString::number(quint32(c), 16) + u'+';
            row += QStringLiteral("%1/%2/%3/%4/%5 ")
                       .arg(cell.width)
                       .arg(cell.foreground, 0, 16)
                       .arg(cell.background, 0, 16)
                       .arg(cell.attributes)
                       .arg(cell.link);
        }
        out.append(row);
    }
    out.append(QStringLiteral("cursor %1,%2").arg(frame.cursor.x()).arg(frame.cursor.y()));
    return out.join(u'\n');
}

// The frame after the writes, once the output has ended.
TerminalFrame writeAll(TerminalScreen &screen, const QList<QByteArray> &writes)
{
    for (const QByteArray &bytes : writes)
        screen.write(bytes.constData(), size_t(bytes.size()));
    screen.flush();
    TerminalFrame frame;
    screen.publish(frame);
    return frame;
}

TerminalFrame written(int rows, int columns, const QList<QByteArray> &writes)
{
    TerminalScreen screen(rows, columns);
    return writeAll(screen, writes);
}

// The screen, its cursor and the lines that scrolled off, after the writes once the output has ended.
QString stateOf(const TerminalScreen &screen, const TerminalFrame &frame)
{
    QStringList scrolled;
    for (qsizetype i = 0; i < screen.scrolledOff().size(); ++i) {
        TerminalFrame line;
        line.lines = {screen.scrolledOff().line(i)};
        scrolled.append(cells(line).section(u'\n', 0, 0));
    }
    return cells(frame) + QStringLiteral("\nscrolled off:\n") + scrolled.join(u'\n');
}

QString screenState(int rows, int columns, const QList<QByteArray> &writes)
{
    TerminalScreen screen(rows, columns);
    return stateOf(screen, writeAll(screen, writes));
}

// The text of the lines scrolled off and of the screen, a row each.
QString allText(const TerminalScreen &screen, const TerminalFrame &frame)
{
    TerminalFrame all = frame;
    for (qsizetype i = screen.scrolledOff().size() - 1; i >= 0; --i)
        all.lines.prepend(screen.scrolledOff().line(i));
    return screenText(all);
}

// UTF-8 of one character (QString::fromUcs4 takes a leading U+FEFF for a byte order mark).
QByteArray utf8Of(char32_t code)
{
    if (!QChar::requiresSurrogates(code))
        return QString(QChar(char16_t(code))).toUtf8();
    const QChar pair[] = {QChar(QChar::highSurrogate(code)), QChar(QChar::lowSurrogate(code))};
    return QString(pair, 2).toUtf8();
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
        // The region goes, the cursor stays on its (blank) line, now the last.
        QTest::newRow("scroll region below a five-row screen")
            << 25 << 80 << csi + "10;20r" + csi + "12H" << 5 << 80 << "\n" + csi + "Lx" << QStringLiteral("\n\n\n\nx")
            << QPoint(1, 4);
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
        // libvterm bounds the cursor put back without saying so when it stands where the
        // sequence began.
        QTest::newRow("alternate screen left after a shrink")
            << 24 << 80 << csi + "20;1H" + csi + "?1049h" << 5 << 80 << csi + "?1049l" + csi + "K" << QString()
            << QPoint(0, 4);
        QTest::newRow("cursor saved by mode 1048 restored after a shrink")
            << 24 << 80 << csi + "20;3H" + csi + "?1048h" << 5 << 80 << csi + "?1048l" + csi + "K" << QString()
            << QPoint(2, 4);
        QTest::newRow("shrink below the cursor") << 24 << 80 << csi + "20;3Hx" << 5 << 80 << QByteArray()
                                                 << QStringLiteral("\n\n\n\n  x") << QPoint(3, 4);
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
            screen->flush();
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

    void outputCutAnywhereGivesTheSameScreen_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("text"); // as written whole
        // Output the same characters give without designations or shifts: the same screen.
        QTest::addColumn<QByteArray>("plain");

        const QByteArray acute("\xcc\x81");
        const QString e = QStringLiteral("e\u0301");
        // libvterm joins a mark to the character before it only within one write: at the
        // last column, where the cursor waits to wrap, a mark written apart went to the next line.
        QTest::newRow("combining mark after the last column")
            << 24 << 80 << repeated('a', 79) + "e" + acute << QString(79, u'a') + e << QByteArray();
        QTest::newRow("two marks after the last column")
            << 24 << 80 << repeated('a', 79) + "e" + acute + "\xcc\xa3" << QString(79, u'a') + e + u'\u0323' << QByteArray();
        QTest::newRow("mark after a wide character at the edge")
            << 24 << 80 << repeated('a', 78) + "\xe6\x97\xa5" + acute << QString(78, u'a') + u'日' + u'\u0301' << QByteArray();
        QTest::newRow("decomposed file name at the edge")
            << 24 << 80 << repeated('-', 76) + "cafe" + acute + ".txt" << QString(76, u'-') + "caf" + e + "\n.txt" << QByteArray();
        QTest::newRow("narrow screen") << 3 << 2 << "e" + acute + "e" + acute + "e" + acute << e + e + u'\n' + e << QByteArray();
        QTest::newRow("mark inside a line") << 24 << 80 << "cafe" + acute + " ok" << "caf" + e + " ok" << QByteArray();
        // What stands between the two is a boundary whole too: the mark goes on alone.
        QTest::newRow("colour change before the mark")
            << 24 << 80 << repeated('a', 79) + "e\x1b[1m" + acute << QString(79, u'a') + "e\n\u0301" << QByteArray();
        QTest::newRow("prompt ending in a letter") << 24 << 80 << QByteArray("$ ab") << QStringLiteral("$ ab") << QByteArray();
        QTest::newRow("link around text") << 24 << 80 << QByteArray("\x1b]8;;http://x/\x1b\\ab\x1b]8;;\x1b\\c")
                                          << QStringLiteral("abc") << QByteArray();
        QTest::newRow("alignment fills") << 2 << 3 << QByteArray("\x1b[31m\x1b#8\x1b#8\x1b#8x")
                                         << QStringLiteral("xEE\nEEE") << QByteArray();
        QTest::newRow("resets") << 2 << 3 << QByteArray("ab\x1b" "c\x1b" "c\x1b" "cx") << QStringLiteral("x") << QByteArray();
        // libvterm keeps the last character it printed through a reset, and joins a mark after
        // one to a mark it printed alone at the top left corner: the text between two resets,
        // which stops that, stays.
        QTest::newRow("mark after resets, after a mark alone")
            << 3 << 5 << QByteArray("\xe2\x80\x8b\x1b" "c#\x1b" "c\xcc\x81") << QStringLiteral("\u0301") << QByteArray();
        // libvterm waits to wrap after a wide character in the last two columns with its cursor
        // on the character: the fill before the letter stays, and it is a line of it that the
        // letter's wrap scrolls off.
        QString filled = QString(80, u'E');
        for (int row = 1; row < 24; ++row)
            filled += u'\n' + QString(80, u'E');
        QTest::newRow("fills around a letter after a wide character at the edge")
            << 24 << 80 << QByteArray("top\x1b[24;79H\xe6\x97\xa5\x1b#8x\x1b#8") << filled << QByteArray();
        // Designating a set, ASCII too, gave libvterm a table that ends its text before a
        // character beyond ASCII: a mark after a letter at the last column went to the next line,
        // written whole, and cut after a character beyond ASCII held back.
        QTest::newRow("ASCII designated, mark after the last column")
            << 24 << 80 << "\x1b(B" + repeated('a', 79) + "e" + acute << QString(79, u'a') + e
            << repeated('a', 79) + "e" + acute;
        QTest::newRow("ASCII designated, mark after a letter after a character beyond ASCII")
            << 24 << 80 << "\x1b(B" + repeated('a', 78) + "\xc3\xa9" + "e" + acute << QString(78, u'a') + u'é' + e
            << repeated('a', 78) + "\xc3\xa9" + "e" + acute;
        QTest::newRow("line drawing and back, mark after the last column")
            << 24 << 80 << "\x1b(0qq\x1b(B\r\n" + repeated('a', 79) + "e" + acute
            << QStringLiteral("──\n") + QString(79, u'a') + e << "\xe2\x94\x80\xe2\x94\x80\r\n" + repeated('a', 79) + "e" + acute;
        QTest::newRow("mark on a line-drawing character at the last column")
            << 24 << 4 << QByteArray("\x1b)0\x0eqqqx\xcc\x81\x0f") << QStringLiteral("───│\u0301")
            << QByteArray("\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x82\xcc\x81");
        QTest::newRow("single shift of G2 at the last column")
            << 24 << 4 << QByteArray("\x1b*0abc\x1bNq\xcc\x81q") << QStringLiteral("abc─\u0301\nq")
            << QByteArray("abc\xe2\x94\x80\xcc\x81q");
        QTest::newRow("line drawing after a character beyond ASCII")
            << 24 << 80 << QByteArray("\x1b(0\xc3\xa9qqqq") << QStringLiteral("é────") << QByteArray();
        QTest::newRow("line drawing shifted in, then out")
            << 24 << 80 << QByteArray("\x1b)0\x0e\xc3\xa9qq\x0fq") << QStringLiteral("é──q") << QByteArray();
        QTest::newRow("line drawing locked in as G2")
            << 24 << 80 << QByteArray("\x1b*0\x1bn\xc3\xa9qq") << QStringLiteral("é──") << QByteArray();
        QTest::newRow("British set after a replacement character")
            << 24 << 80 << QByteArray("\x1b(A\xc3##") << QStringLiteral("\uFFFD££") << QByteArray();
        QTest::newRow("ASCII again after a reset")
            << 24 << 80 << QByteArray("\x1b(0\x1b" "c\xc3\xa9qq") << QStringLiteral("éqq") << QByteArray();
        // A cell keeps a character and five marks: those after them change nothing, however
        // they come.
        QTest::newRow("marks past what a cell keeps, at the last column")
            << 24 << 80 << repeated('a', 79) + "e" + acute.repeated(16) + "\xcc\x82"
            << QString(79, u'a') + u'e' + QString(5, u'\u0301') << QByteArray();
    }

    void outputCutAnywhereGivesTheSameScreen()
    {
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(QByteArray, output);
        QFETCH(QString, text);
        QFETCH(QByteArray, plain);

        QCOMPARE(screenText(written(rows, columns, {output})), text);
        const QString expected = screenState(rows, columns, {output});
        if (!plain.isEmpty())
            QCOMPARE(expected, screenState(rows, columns, {plain}));
        for (qsizetype at = 1; at < output.size(); ++at) {
            const QString cut = screenState(rows, columns, {output.left(at), output.mid(at)});
            if (cut != expected)
                QFAIL(qPrintable(QStringLiteral("cut after byte %1:\n%2\nwhole:\n%3").arg(at).arg(cut, expected)));
        }
        QList<QByteArray> bytes;
        for (const char c : output)
            bytes.append(QByteArray(1, c));
        QCOMPARE(screenState(rows, columns, bytes), expected);
    }

    void randomOutputCutAnywhereGivesTheSameScreen()
    {
        // Output made of pieces that turn on what the screen keeps between reads (the sets and
        // their shifts, marks, wide characters, text up to the last column, fills, resets), on a
        // small screen so it often wraps: cut at any byte, or read a byte at a time, it leaves
        // what it leaves written whole.
        static const QByteArray kPieces[] = {
            "a", "e", "q", "#", "x", "\xcc\x81", "\xcc\xa3", "\xe2\x80\x8b", "\xc3\xa9", "\xe6\x97\xa5",
            "\xc3", "\x1b(B", "\x1b(0", "\x1b)0", "\x1b*A", "\x1b+0", "\x1bN", "\x1bO", "\x1bn", "\x1bo",
            "\x0e", "\x0f", "\r", "\n", "\b", "\x1b[1m", "\x1b[m", "\x1b#8", "\x1b" "c", "\x1b[2b",
            "\x1b[H", "\x1b[3G", "\x1b[K", "\x1b" "7", "\x1b" "8", "\x1b[?1049h", "\x1b[?1049l",
            "\x1b]8;;http://x/\x1b\\", "\x1b]8;;\x1b\\", "\x1b[4h", "\x1b[4l"};
        std::mt19937 random(135);
        std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
        for (int round = 0; round < 1500; ++round) {
            QByteArray output;
            for (int p = 0, n = 1 + int(random() % 24); p < n; ++p)
                output += kPieces[pick(random)];
            const QString whole = screenState(3, 5, {output});
            const qsizetype at = 1 + qsizetype(random() % quint32(output.size()));
            QList<QByteArray> bytes;
            for (const char c : output)
                bytes.append(QByteArray(1, c));
            const QString cut = screenState(3, 5, {output.left(at), output.mid(at)});
            const QString byByte = screenState(3, 5, bytes);
            if (cut != whole || byByte != whole)
                QFAIL(qPrintable(QStringLiteral("%1, cut after byte %2:\n%3\nbyte at a time:\n%4\nwhole:\n%5")
                                     .arg(QString::fromLatin1(output.toHex(' ')))
                                     .arg(at)
                                     .arg(cut, byByte, whole)));
        }
    }

    void libvtermJoinsWhatTheParserSays()
    {
        // The last character of a write waits for what libvterm would join to it, and only that;
        // marks past what a cell keeps are dropped, so none of another character may count.
        TerminalScreen screen(1, 4);
        TerminalFrame frame;
        QStringList missed;
        QStringList wrong;
        auto tryRange = [&](char32_t from, char32_t to) {
            for (char32_t code = from; code <= to; ++code) {
                if (code >= 0xd800 && code <= 0xdfff)
                    continue;
                const QByteArray bytes = "\x1b[2K\ra" + utf8Of(code);
                screen.write(bytes.constData(), size_t(bytes.size()));
                screen.flush();
                screen.publish(frame);
                const bool joined = frame.lines.at(0).at(0).chars[1] == code;
                if (joined != TerminalParser::joinsPrevious(code))
                    (joined ? missed : wrong).append(QString::number(quint32(code), 16));
            }
        };
        tryRange(0xa0, 0x1ffff);
        tryRange(0xe0000, 0xe0fff);
        QVERIFY2(missed.isEmpty(), qPrintable(QStringLiteral("not held back: ") + missed.join(u' ')));
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("not joined: ") + wrong.join(u' ')));
    }

    void aFillRepeatedLeavesTheScreenOnce_data()
    {
        // The same output with a bell between the fills, which writes both out and changes
        // nothing else.
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("bell");

        QTest::newRow("alignment") << QByteArray("ab\x1b[41m\x1b#8\x1b#8x") << QByteArray("ab\x1b[41m\x1b#8\a\x1b#8x");
        QTest::newRow("alignment, a colour between")
            << QByteArray("\x1b#8\x1b[32m\x1b#8") << QByteArray("\x1b#8\a\x1b[32m\a\x1b#8");
        QTest::newRow("alignment, a double-width line between")
            << QByteArray("\x1b#8\x1b#6\x1b#8") << QByteArray("\x1b#8\a\x1b#6\a\x1b#8");
        QTest::newRow("alignment, the other screen between")
            << QByteArray("\x1b#8\x1b[?1049h\x1b#8\x1b[?1049l") << QByteArray("\x1b#8\a\x1b[?1049h\a\x1b#8\a\x1b[?1049l");
        QTest::newRow("erase") << QByteArray("ab\x1b[44m\x1b[2J\x1b[2Jx") << QByteArray("ab\x1b[44m\x1b[2J\a\x1b[2Jx");
        QTest::newRow("erase after an alignment")
            << QByteArray("\x1b#8\x1b[2J\x1b#8") << QByteArray("\x1b#8\a\x1b[2J\a\x1b#8");
        QTest::newRow("reset") << QByteArray("\x1b[3;4r\x1b[31mab\x1b" "c\x1b" "cx") << QByteArray("\x1b[3;4r\x1b[31mab\x1b" "c\a\x1b" "cx");
    }

    void aFillRepeatedLeavesTheScreenOnce()
    {
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, bell);

        QCOMPARE(cells(written(5, 6, {output})), cells(written(5, 6, {bell})));
    }

    void fillsAndResetsBetweenTextLeaveWhatTheyWould_data()
    {
        // A fill that another follows after a little text is left out where the text cannot
        // wrap, and so is text between two resets: the screen, its cursor and what scrolled off
        // are as with all written (a bell after each fill and reset keeps them all, and changes
        // nothing else).
        QTest::addColumn<QByteArray>("output");

        const auto times = [](const QByteArray &piece, int count) {
            QByteArray bytes;
            for (int i = 0; i < count; ++i)
                bytes += piece;
            return bytes;
        };
        QTest::newRow("a letter each, past the screen") << times("\x1b#8x", 40);
        QTest::newRow("letters of two lines' length") << times("\x1b#8abcdefghij", 4);
        QTest::newRow("from the last column") << "\x1b[1;6H" + times("\x1b#8x", 3);
        QTest::newRow("waiting to wrap at the bottom") << "\x1b[5;6Hy" + times("\x1b#8x", 3);
        QTest::newRow("at the bottom right") << "\x1b[5;4H" + times("\x1b#8xy", 4);
        QTest::newRow("waiting to wrap after a wide character") << "\x1b[5;5H\xe6\x97\xa5" + times("\x1b#8x", 3);
        QTest::newRow("still waiting to wrap, the wide character erased")
            << "\x1b[5;5H\xe6\x97\xa5\x1b[K" + times("\x1b#8x", 3);
        QTest::newRow("a letter before the last two columns") << "\x1b[5;4Hy" + times("\x1b#8x", 3);
        QTest::newRow("a double-width line") << "\x1b[5;1H\x1b#6\x1b[5;2H" + times("\x1b#8xy", 4);
        QTest::newRow("in colour") << "\x1b[31;44m" + times("\x1b#8xy", 20);
        QTest::newRow("left and right margins") << "\x1b[?69h\x1b[2;4s" + times("\x1b#8xy", 12);
        QTest::newRow("without wrapping") << "\x1b[?7l" + times("\x1b#8xyz", 8);
        QTest::newRow("in a scroll region") << "\x1b[2;3r\x1b[3;1H" + times("\x1b#8xyz", 8);
        QTest::newRow("under a link") << "\x1b]8;;http://a/\x1b\\" + times("\x1b#8xy", 20) + "\x1b]8;;\x1b\\z";
        QTest::newRow("insert mode") << "\x1b[4h\x1b[1;3H" + times("\x1b#8xy", 6);
        QTest::newRow("then a repeat") << times("\x1b#8xy", 3) + "\x1b[3b";
        QTest::newRow("resets, a letter each") << "ab\r\ncd" + times("\x1b" "cx", 40);
        QTest::newRow("resets, two letters") << times("\x1b" "cxy", 5) + "z";
        QTest::newRow("resets, half a line") << times("\x1b" "cxyz", 5);
        QTest::newRow("resets, a line") << times("\x1b" "cabcdef", 5);
        QTest::newRow("resets, more than a screen") << times("\x1b" "c" + repeated('a', 40), 3);
        QTest::newRow("resets after a double-width line") << "\x1b#6\x1b[31m" + times("\x1b" "cxy", 5);
        QTest::newRow("resets on the other screen") << "ab\x1b[?1049hcd" + times("\x1b" "cxy", 5) + "\x1b[?1049l";
        QTest::newRow("resets under a link") << "\x1b]8;;http://a/\x1b\\" + times("\x1b" "cxy", 5) + "z";
        QTest::newRow("resets, then a repeat") << times("\x1b" "cxy", 3) + "\x1b[3b";
    }

    void fillsAndResetsBetweenTextLeaveWhatTheyWould()
    {
        QFETCH(QByteArray, output);

        const auto state = [](const QList<QByteArray> &writes) { return screenState(5, 6, writes); };
        QByteArray bell = output;
        bell.replace("\x1b#8", "\x1b#8\a").replace("\x1b" "c", "\x1b" "c\a");
        const QString expected = state({bell});
        QCOMPARE(state({output}), expected);
        // Each fill in a write of its own: nothing to look ahead at.
        QList<QByteArray> pieces;
        for (const QByteArray &piece : output.split('\x1b'))
            pieces.append("\x1b" + piece);
        pieces.first().remove(0, 1);
        QCOMPARE(state(pieces), expected);
    }

    void resizeKeepsEveryLinesText_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QSize>("narrow"); // columns × rows
        QTest::addColumn<QString>("narrowText"); // scrolled off and on the screen, at the narrow size
        QTest::addColumn<QByteArray>("after"); // written once the size is back

        const QByteArray longLine = repeated('a', 26) + "bc";
        QTest::newRow("a long line narrowed and widened")
            << 6 << 20 << "short\r\n" + longLine + "\r\nend" << QSize(8, 6)
            << QStringLiteral("short\naaaaaaaa\naaaaaaaa\naaaaaaaa\naabc\nend") << QByteArray(" more");
        QByteArray numbered;
        for (int i = 1; i <= 6; ++i)
            numbered += "line " + QByteArray::number(i) + "\r\n";
        QTest::newRow("rows that went to the scrollback come back")
            << 4 << 20 << numbered + longLine + "\r\n$ " << QSize(6, 4)
            << QStringLiteral("line 1\nline 2\nline 3\nline 4\nline 5\nline 6\naaaaaa\naaaaaa\naaaaaa\naaaaaa\naabc\n$")
            << QByteArray("ls\r\n");
        QTest::newRow("a lower panel, then higher again")
            << 8 << 20 << numbered + "$ " << QSize(20, 3) << QStringLiteral("line 1\nline 2\nline 3\nline 4\nline 5\nline 6\n$")
            << QByteArray("x");
        QTest::newRow("wide characters at the new edge")
            << 4 << 20 << QByteArray("ab\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\r\nz") << QSize(5, 4)
            << QStringLiteral("ab日\n本語\nz") << QByteArray("y");
        QTest::newRow("colours and a link in a wrapped line")
            << 4 << 20 << QByteArray("\x1b[1;31mred \x1b]8;;http://x/\x1b\\linked text\x1b]8;;\x1b\\\x1b[m plain")
            << QSize(7, 4) << QStringLiteral("red lin\nked tex\nt plain") << QByteArray("!");
        QTest::newRow("waiting to wrap at the last column")
            << 4 << 10 << repeated('x', 10) << QSize(4, 4) << QStringLiteral("xxxx\nxxxx\nxx") << QByteArray("y");
        // Printed again to wait, in its own look, and the program's look after it as it was.
        QTest::newRow("waiting to wrap in colour, a look still set")
            << 4 << 10 << "\x1b[44m" + repeated('x', 9) + "\x1b[1;4;38;2;1;2;3mx" << QSize(4, 4)
            << QStringLiteral("xxxx\nxxxx\nxx") << QByteArray("y\x1b[my");
        QTest::newRow("waiting to wrap after a wide character")
            << 4 << 10 << repeated('x', 8) + "\xe6\x97\xa5" << QSize(3, 4) << QStringLiteral("xxx\nxxx\nxx\n日")
            << QByteArray("y");
        QTest::newRow("cursor moved back into a wrapped line")
            << 4 << 10 << repeated('x', 15) + "\x1b[1;4H" << QSize(5, 4) << QStringLiteral("xxxxx\nxxxxx\nxxxxx")
            << QByteArray("Y");
    }

    void resizeKeepsEveryLinesText()
    {
        // Narrowed, the text wraps again and what does not fit goes to the scrollback; widened
        // again, the screen and the scrollback are as if it had never been narrowed, and go on alike.
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(QByteArray, output);
        QFETCH(QSize, narrow);
        QFETCH(QString, narrowText);
        QFETCH(QByteArray, after);

        TerminalScreen screen(rows, columns);
        const QString before = stateOf(screen, writeAll(screen, {output}));
        TerminalFrame frame;
        screen.resize(narrow.height(), narrow.width());
        screen.publish(frame);
        QCOMPARE(allText(screen, frame), narrowText);
        QVERIFY(frame.cursor.x() < narrow.width() && frame.cursor.y() < narrow.height());
        screen.resize(rows, columns);
        screen.publish(frame);
        QCOMPARE(stateOf(screen, frame), before);
        QCOMPARE(stateOf(screen, writeAll(screen, {after})), screenState(rows, columns, {output, after}));
    }

    void theMainScreenReflowsUnderTheAlternateOne()
    {
        // A full-screen program runs while the panel is narrowed (and widened again): once it
        // ends, the shell's screen is as if the program had not run, the cursor where the
        // shell's text left it. The program gets a blank screen at the new size, its cursor,
        // pen and cursor's look as they were.
        const QByteArray before = "$ cat notes\r\n" + repeated('n', 30) + "\r\n$ less notes\r\n";
        const QByteArray program = QByteArray("\x1b[?1049h\x1b[H") + repeated('p', 20)
            + "\x1b[3;5H\x1b[31;1m\x1b[?25l\x1b[4 q";
        TerminalScreen screen(6, 20);
        writeAll(screen, {before, program});
        screen.resize(6, 7);
        TerminalFrame frame = writeAll(screen, {"x"});
        QCOMPARE(screenText(frame), QStringLiteral("\n\n    x"));
        QCOMPARE(frame.lines.at(2).at(4).foreground, written(1, 1, {"\x1b[31mx"}).lines.at(0).at(0).foreground);
        QVERIFY(frame.lines.at(2).at(4).has(TerminalScreenCell::Bold));
        QCOMPARE(frame.cursor, QPoint(5, 2));
        QVERIFY(!frame.cursorVisible);
        QVERIFY(!frame.cursorBlinks);
        QCOMPARE(frame.cursorShape, TerminalFrame::CursorShape::Underline);

        TerminalScreen narrowed(6, 20);
        writeAll(narrowed, {before});
        narrowed.resize(6, 7);
        TerminalFrame shell;
        narrowed.publish(shell);
        QCOMPARE(stateOf(screen, writeAll(screen, {"\x1b[?1049l"})), stateOf(narrowed, shell));

        writeAll(screen, {"\x1b[?1049h"});
        screen.resize(6, 20);
        QCOMPARE(stateOf(screen, writeAll(screen, {"\x1b[?1049l"})), screenState(6, 20, {before}));
    }

    void alignmentFillsUnderALinkTakeIt()
    {
        // Cells written one after another are taken as a run: each still gets the link open
        // when it was written, and only it.
        TerminalScreen screen(3, 4);
        const QByteArray output("\x1b]8;;http://a/\x1b\\\x1b#8\x1b]8;;http://b/\x1b\\\x1b[2;2Hxy\x1b]8;;\x1b\\z");
        screen.write(output.constData(), size_t(output.size()));
        screen.flush();
        TerminalFrame frame;
        screen.publish(frame);
        QCOMPARE(frame.links, (QStringList{QStringLiteral("http://a/"), QStringLiteral("http://b/")}));
        QStringList links;
        for (const TerminalScreenLine &line : frame.lines) {
            QString row;
            for (const TerminalScreenCell &cell : line)
                row += QString::number(cell.link);
            links.append(row);
        }
        QCOMPARE(links, (QStringList{QStringLiteral("1111"), QStringLiteral("1220"), QStringLiteral("1111")}));
    }
};

QTEST_GUILESS_MAIN(TestTerminalScreen)
#include "tst_terminalscreen.moc"
