/*
 * Checks the filter that stands between program output and libvterm, by the bytes it writes out,
 * where it stops and the state it reports. Most tests are a table of rows and a body that feeds
 * each row to a new parser, since character sets, a held character and the last fill carry over
 * from one feed to the next. A feed may return before its input is used up, so callers go on from
 * the bytes consumed, and a flush at the end brings out what was held back. One test feeds random
 * bytes and checks the form of the result instead of exact output.
 */
#include "Terminal/TerminalParser.h"

#include <QtTest/QtTest>

#include <random>

using namespace kelvane;

namespace {

// Everything the parser writes out for the writes once the output has ended, the stops left out.
QByteArray parserOutput(TerminalParser &parser, const QList<QByteArray> &writes, int rows = 24)
{
    QByteArray out;
    for (const QByteArray &bytes : writes) {
        // A feed can stop inside the write, so the rest is offered again from where it stopped. A
        // feed that consumed nothing while bytes are left would keep this loop running.
        size_t at = 0;
        while (at < size_t(bytes.size()))
            at += parser.feed(bytes.constData() + at, size_t(bytes.size()) - at, rows, out).consumed;
    }
    // The last character may still be held back for a mark that could follow; without the flush it
    // would be lacking from the result.
    parser.flush(out);
    return out;
}

// Why `out` is not in the form libvterm is to see, or an empty string: text of whole, valid
// UTF-8 without C1 controls, and sequences of 7-bit bytes, each complete and within bounds.
QString formFault(const QByteArray &out)
{
    // Walks the output once, with i at the start of a sequence or character on each turn, and
    // returns at the first fault with its offset. An escape cut off by the end is a fault too, as
    // the output has been flushed.
    const auto *p = reinterpret_cast<const uchar *>(out.constData());
    const qsizetype n = out.size();
    qsizetype i = 0;
    while (i < n) {
        const uchar c = p[i];
        if (c == 0x1b) {
            if (++i >= n)
                return QStringLiteral("ESC at the end");
            if (p[i] == '[') {
                ++i;
                // One leader at most: a second one is below 0x40 and fails the check for the final
                // byte.
                if (i < n && p[i] >= 0x3c && p[i] <= 0x3f)
                    ++i;
                // Separators are counted, not numbers, so an empty argument counts: "1;;3" makes
                // three, and a sequence without any digits makes one.
                int arguments = 1;
                qint64 value = 0;
                while (i < n && ((p[i] >= '0' && p[i] <= '9') || p[i] == ';' || p[i] == ':')) {
                    if (p[i] == ';' || p[i] == ':') {
                        ++arguments;
                        // The value is checked at each digit, so the walk returns long before a
                        // long run of digits could overflow it.
                        value = 0;
                    } else if ((value = value * 10 + (p[i] - '0')) > TerminalParser::kMaxArgument) {
                        return QStringLiteral("argument too large at %1").arg(i);
                    }
                    ++i;
                }
                if (arguments > TerminalParser::kMaxArguments)
                    return QStringLiteral("%1 arguments at %2").arg(arguments).arg(i);
                // As with the leader, only one intermediate is skipped; a second fails as a final
                // byte.
                if (i < n && p[i] >= 0x20 && p[i] <= 0x2f)
                    ++i;
                if (i >= n || p[i] < 0x40 || p[i] > 0x7e)
                    return QStringLiteral("CSI without its final byte at %1").arg(i);
                ++i;
            } else if (p[i] == 'P') {
                // The search finds the ESC and backslash that end the string, and what lies
                // between them and the P must be one of five status requests. Then i moves past
                // both end bytes.
                const qsizetype end = out.indexOf("\x1b\\", i);
                if (end < 0
                    || !QList<QByteArray>{"$qm", "$qr", "$qs", "$q q", "$q\"q"}.contains(out.mid(i + 1, end - i - 1)))
                    return QStringLiteral("device control string at %1").arg(i);
                i = end + 2;
            } else {
                // libvterm takes [, ] and P for their sequences even after an intermediate.
                const bool intermediate = p[i] >= 0x20 && p[i] <= 0x2f;
                if (intermediate)
                    ++i;
                // Without an intermediate, X, ^ and _ would open a string and a backslash would
                // end one, so none of them may finish an escape here. After an intermediate they
                // are ordinary final bytes.
                if (i >= n || p[i] < 0x30 || p[i] > 0x7e || p[i] == '[' || p[i] == ']' || p[i] == 'P'
                    || (!intermediate && (p[i] == 'X' || p[i] == '^' || p[i] == '_' || p[i] == '\\')))
                    return QStringLiteral("escape ending at %1").arg(i);
                ++i;
            }
        } else if (c < 0x07 || (c > 0x0f && c < 0x20) || c == 0x7f) {
            // Of the controls only 0x07 to 0x0f, bell to shift in, may appear; ESC was taken
            // above. NUL, cancel and delete are faults.
            return QStringLiteral("control %1 at %2").arg(c).arg(i);
        } else if (c >= 0x80) {
            const int length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            const QByteArray character = out.mid(i, length);
            const QString decoded = QString::fromUtf8(character);
            // Malformed bytes decode to U+FFFD, yet the parser also writes a real U+FFFD for
            // broken input, so that character is accepted only when its own three bytes are there.
            // Lead bytes below 0xc2 are stray continuations or overlong forms.
            if (c < 0xc2 || c > 0xf4 || character.size() < length
                || decoded.contains(QChar(0xfffd)) != (character == "\xef\xbf\xbd") || decoded.toUtf8() != character)
                return QStringLiteral("text that is not whole UTF-8 at %1").arg(i);
            // U+0080 to U+009F are valid UTF-8 of two bytes, so the check above lets them by: c2
            // 9b is whole text, but also the CSI introducer.
            if (decoded.size() == 1 && decoded.at(0).unicode() >= 0x80 && decoded.at(0).unicode() < 0xa0)
                return QStringLiteral("C1 control at %1").arg(i);
            i += length;
        } else {
            ++i;
        }
    }
    return QString();
}

} // namespace

class TestTerminalParser : public QObject
{
    Q_OBJECT

private slots:
    void writesOutWhatLibvtermTakes_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QByteArray>("out");

        using W = QList<QByteArray>;
        QTest::newRow("text and controls") << W{"ab\r\n\tc\x07"} << QByteArray("ab\r\n\tc\x07");
        QTest::newRow("colours") << W{"\x1b[1;38;5;208;48:2::10:20:30mx\x1b[0m"}
                                 << QByteArray("\x1b[1;38;5;208;48:2::10:20:30mx\x1b[0m");
        QTest::newRow("alternate screen and bracketed paste")
            << W{"\x1b[?1049h\x1b[?2004h\x1b[?2004l\x1b[?1049l"}
            << QByteArray("\x1b[?1049h\x1b[?2004h\x1b[?2004l\x1b[?1049l");
        QTest::newRow("cursor shape") << W{"\x1b[5 q"} << QByteArray("\x1b[5 q");
        // The sets are applied here: libvterm gets their characters, and no designation or shift.
        QTest::newRow("charset and keypad") << W{"\x1b(0q_x\x1b(B\x1b=q"} << QByteArray("\xe2\x94\x80_\xe2\x94\x82\x1b=q");
        // G0 is line drawing, so é passes as it is and q becomes a line, in the next write too.
        // After 0x0e the set is G1, still ASCII, and q stays a letter until 0x0f brings G0 back.
        QTest::newRow("line drawing after a character beyond ASCII, then G1 shifted in")
            << W{"\x1b(0\xc3\xa9q", "q\x0e\xc3\xa9q\x0fq"} << QByteArray("\xc3\xa9\xe2\x94\x80\xe2\x94\x80\xc3\xa9q\xe2\x94\x80");
        // The shift to G2 lasts for one character: the first q is drawn as a line, the second is a
        // letter again.
        QTest::newRow("single shift for one character") << W{"\x1b*0\x1bNqq\x1bO\xc3\xa9q"}
                                                        << QByteArray("\xe2\x94\x80q\xc3\xa9q");
        QTest::newRow("British set locked in as G3, then a reset")
            << W{"\x1b+A\x1bo#\x1b" "c#"} << QByteArray("\xc2\xa3\x1b" "c#");
        QTest::newRow("ASCII designated, a mark after a letter in the same write")
            << W{"\x1b(Be", "\xcc\x81"} << QByteArray("e\xcc\x81");
        QTest::newRow("sequence split between writes") << W{"\x1b", "[", "3", "1", "m"} << QByteArray("\x1b[31m");
        QTest::newRow("character split between writes") << W{"\xe6", "\x97", "\xa5"} << QByteArray("\xe6\x97\xa5");
        QTest::newRow("argument bounded") << W{"\x1b[99999999999A"} << QByteArray("\x1b[65535A");
        QTest::newRow("seventeen arguments")
            << W{"a\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17mb"} << QByteArray("ab");
        // A sequence is written out only when its final byte has come, so the line feed inside it
        // goes ahead of it.
        QTest::newRow("control inside a sequence acts at once") << W{"\x1b[3\n1m"} << QByteArray("\n\x1b[31m");
        // An octal escape in a literal ends after three digits: \3771 is the byte 0xff and then
        // the digit 1, where a hexadecimal escape would run on into the digit.
        QTest::newRow("high byte in a CSI drops it") << W{"a\x1b[3\3771mb"} << QByteArray("ab");
        QTest::newRow("high byte in an escape is ignored") << W{"\x1b\3777"} << QByteArray("\0337");
        QTest::newRow("two leaders") << W{"\x1b[??25lx"} << QByteArray("x");
        QTest::newRow("two intermediates") << W{"\x1b[1 !px\x1b((Bx"} << QByteArray("xx");
        QTest::newRow("cancel") << W{"\x1b[31\x18m"} << QByteArray("m");
        QTest::newRow("escape abandons a CSI") << W{"\x1b[31\x1b[32m"} << QByteArray("\x1b[32m");
        QTest::newRow("title dropped, bell") << W{"\x1b]0;t\xc3\xa9tle\x07x"} << QByteArray("x");
        QTest::newRow("title dropped, ST") << W{"\x1b]2;title\x1b\\x"} << QByteArray("x");
        QTest::newRow("status request") << W{"\x1bP$qm\x1b\\"} << QByteArray("\x1bP$qm\x1b\\");
        QTest::newRow("other device control string") << W{"\x1bP1;2|17/ab\x1b\\x"} << QByteArray("x");
        QTest::newRow("application program command") << W{"\x1b_Gf=1;\xc2\x85\x1b\\x"} << QByteArray("x");
        QTest::newRow("escape abandons a string") << W{"\x1b_Gf=1;\x1b[Kx"} << QByteArray("\x1b[Kx");
        // The bracket is the final byte of the designation here, so what follows is text and not
        // the arguments of a CSI.
        QTest::newRow("designation of the CSI introducer") << W{"\x1b([1;2mx"} << QByteArray("1;2mx");
        QTest::newRow("encoded C1 control") << W{"a\xc2\23331m"} << QByteArray("a31m");
        QTest::newRow("raw C1 byte") << W{"\23331m"} << QByteArray("\xef\xbf\27531m");
        // Each byte of the overlong pair gives a replacement character of its own, while the three
        // bytes of the surrogate in the next row give one together.
        QTest::newRow("overlong") << W{"\xc0\xaf"} << QByteArray("\xef\xbf\xbd\xef\xbf\xbd");
        QTest::newRow("surrogate") << W{"\xed\xa0\x80"} << QByteArray("\xef\xbf\xbd");
        QTest::newRow("character cut by an escape") << W{"\xe6\x97\x1b[m"} << QByteArray("\xef\xbf\xbd\x1b[m");
        QTest::newRow("repeat of a letter") << W{"a\x1b[3b"} << QByteArray("a\x1b[3b");
        // A repeat stays after a letter, as in the row above, but is left out after a wide
        // character.
        QTest::newRow("repeat after a wide character") << W{"\xe6\x97\xa5\x1b[3b"} << QByteArray("\xe6\x97\xa5");
        // The length is given because the literal holds a NUL, at which the constructor without
        // one would end.
        QTest::newRow("nul and delete") << W{QByteArray("a\0\177b", 4)} << QByteArray("ab");
        QTest::newRow("alignment fills in a row, once")
            << W{"\x1b#8\x1b#8", "\x1b#8x\x1b#8\0\x1b#8"} << QByteArray("\x1b#8x\x1b#8");
        // Only the same erase directly after itself is left out. The third erases from the cursor
        // down, a different command, so it stays and so does the full erase after it.
        QTest::newRow("erases in a row, once") << W{"\x1b[2J\x1b[2J\x1b[J\x1b[2J"} << QByteArray("\x1b[2J\x1b[J\x1b[2J");
        QTest::newRow("resets in a row, once") << W{"\033c\033c", "\033c\033#8\033#8\033c"}
                                               << QByteArray("\033c\033#8\033c");
        // The link writes nothing to the output, yet it keeps the fills apart: filled cells take
        // the link open at the time, so the second fill is no repeat.
        QTest::newRow("a link between fills") << W{"\x1b#8\x1b]8;;http://x/\x1b\\\x1b#8"} << QByteArray("\x1b#8\x1b#8");
        // Unless the screen drops it, a fill before text stays.
        QTest::newRow("alignment fills between text") << W{"\x1b#8x\x1b#8yz\x1b#8"} << QByteArray("\x1b#8x\x1b#8yz\x1b#8");
    }

    void writesOutWhatLibvtermTakes()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QByteArray, out);

        TerminalParser parser;
        QCOMPARE(parserOutput(parser, writes), out);
    }

    void anyOutputComesOutInForm()
    {
        // Bytes weighted towards what starts and ends sequences, cut into writes anywhere.
        static constexpr char kAlphabet[] = "\x1b\x1b\x1b[[]P_X^\\;;:0123456789?>!\" $qmrbuHhl78#6(\x07\x18\n\r\x01\x0e"
                                            "\xc2\x85\x9b\x80\xe6\x97\xa5\xff\xcc\x81";
        // The fixed seed gives the same rounds on each run, so a failure can be repeated. Bytes
        // listed more than once, such as ESC, are picked more often, and the upper bound leaves
        // out the NUL that ends the literal.
        std::mt19937 random(113);
        std::uniform_int_distribution<int> pick(0, int(sizeof(kAlphabet)) - 2);
        for (int round = 0; round < 2000; ++round) {
            QList<QByteArray> writes;
            QByteArray all;
            for (int w = 0; w < 4; ++w) {
                QByteArray bytes;
                for (int b = 0, n = int(random() % 40); b < n; ++b)
                    bytes.append(kAlphabet[pick(random)]);
                writes.append(bytes);
                all.append(bytes);
            }
            TerminalParser parser;
            const QByteArray out = parserOutput(parser, writes);
            const QString fault = formFault(out);
            if (!fault.isEmpty())
                QFAIL(qPrintable(
                    QStringLiteral("%1 in the output of %2: %3")
                        .arg(fault, QString::fromLatin1(all.toHex(' ')), QString::fromLatin1(out.toHex(' ')))));
            // The same bytes in one write must give the same output, so where a read happens to
            // cut them can't show.
            TerminalParser whole;
            QCOMPARE(parserOutput(whole, {all}), out);
        }
    }

    void leavesOutAFillOrTextWhereItFits_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TerminalParser::Stop>("stop");
        QTest::addColumn<int>("consumed"); // up to the stop
        QTest::addColumn<int>("run");      // what the screen is asked about
        QTest::addColumn<QByteArray>("kept"); // the rest's output where the text does not fit
        QTest::addColumn<QByteArray>("leftOut"); // and where it does

        using S = TerminalParser::Stop;
        // The feed stops after "ab" and the first fill, five bytes, and the one letter before the
        // next fill is what the screen is asked about. If it fits, the first fill is never written
        // out, as the second covers it.
        QTest::newRow("a letter between fills")
            << QByteArray("ab\x1b#8x\x1b#8") << S::WriteOut << 5 << 1 << QByteArray("\x1b#8x\x1b#8") << QByteArray("x\x1b#8");
        QTest::newRow("a word between fills") << QByteArray("\x1b#8hello\x1b#8x") << S::WriteOut << 3 << 5
                                              << QByteArray("\x1b#8hello\x1b#8x") << QByteArray("hello\x1b#8x");
        // A line end, a sequence, a character beyond ASCII or the end of the input before the next
        // whole fill means that no question is asked. For these rows the last four columns are not
        // compared.
        QTest::newRow("a line end between") << QByteArray("\x1b#8x\n\x1b#8") << S::None << 0 << 0 << QByteArray() << QByteArray();
        QTest::newRow("a sequence between") << QByteArray("\x1b#8x\x1b[m\x1b#8") << S::None << 0 << 0 << QByteArray() << QByteArray();
        QTest::newRow("UTF-8 between") << QByteArray("\x1b#8\xc3\xa9\x1b#8") << S::None << 0 << 0 << QByteArray() << QByteArray();
        QTest::newRow("nothing after") << QByteArray("\x1b#8xyz") << S::None << 0 << 0 << QByteArray() << QByteArray();
        QTest::newRow("a reset after") << QByteArray("\x1b#8x\x1b" "c") << S::CursorRestored << 6 << 0 << QByteArray() << QByteArray();
        QTest::newRow("cut in the next fill") << QByteArray("\x1b#8x\x1b#") << S::None << 0 << 0 << QByteArray() << QByteArray();
        QTest::newRow("longer than any screen")
            << "\x1b#8" + QByteArray(1025, 'a') + "\x1b#8" << S::None << 0 << 0 << QByteArray() << QByteArray();
        // Left out, the text is the parser's to consume, and the next reset is a repeat.
        QTest::newRow("text between resets") << QByteArray("a\x1b" "cxy\x1b" "c") << S::ResetBeforeText << 3 << 2
                                             << QByteArray("xy\x1b" "c") << QByteArray();
        QTest::newRow("resets, the second a repeat") << QByteArray("\x1b" "c\x1b" "cxy\x1b" "cz") << S::ResetBeforeText << 4 << 2
                                                     << QByteArray("xy\x1b" "cz") << QByteArray("z");
        QTest::newRow("a reset, then a fill") << QByteArray("\x1b" "cx\x1b#8") << S::CursorRestored << 2 << 0 << QByteArray() << QByteArray();
    }

    void leavesOutAFillOrTextWhereItFits()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(TerminalParser::Stop, stop);
        QFETCH(int, consumed);
        QFETCH(int, run);
        QFETCH(QByteArray, kept);
        QFETCH(QByteArray, leftOut);

        TerminalParser parser;
        int asked = -1;
        bool fits = false;
        // Both variables are captured by reference, so the test can change the answer later and
        // see whether the question was asked; -1 means it was not.
        parser.setTextFits([&](int columns, bool) {
            asked = columns;
            return fits;
        });
        QByteArray out;
        // Past the stops a reset makes, unless one is what the row looks for.
        size_t at = 0;
        TerminalParser::Step step;
        do {
            step = parser.feed(bytes.constData() + at, size_t(bytes.size()) - at, 24, out);
            at += step.consumed;
        } while (step.stop == TerminalParser::Stop::CursorRestored && stop != step.stop && at < size_t(bytes.size()));
        QCOMPARE(step.stop, stop);
        if (stop == TerminalParser::Stop::None || stop == TerminalParser::Stop::CursorRestored) {
            QCOMPARE(asked, -1);
            return;
        }
        QCOMPARE(int(at), consumed);
        // The screen is asked once libvterm has all before the stop: at the next feed.
        QCOMPARE(asked, -1);
        // The fill before the stop is still held, because the answer decides whether it is written
        // at all. A reset is different: it is already out, and the answer decides about the text
        // after it.
        QVERIFY(!out.endsWith("\x1b#8"));
        const QByteArray rest = bytes.mid(consumed);
        // The copy is taken at the stop, before either parser goes on, so both answers are tried
        // from the same state. The copied callback still reports to the same variables, which is
        // why asked is set back to -1 before the second run.
        TerminalParser whereItFits = parser;
        QCOMPARE(parserOutput(parser, {rest}), kept);
        QCOMPARE(asked, run);
        fits = true;
        asked = -1;
        QCOMPARE(parserOutput(whereItFits, {rest}), leftOut);
        QCOMPARE(asked, run);
    }

    void holdsBackTheLastCharacter_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("atOnce"); // written out before the next feed or a flush
        QTest::addColumn<QByteArray>("held");

        const QByteArray acute("\xcc\x81");
        QTest::newRow("letter") << QByteArray("ab") << QByteArray("a") << QByteArray("b");
        QTest::newRow("line end") << QByteArray("ab\r\n") << QByteArray("ab\r\n") << QByteArray();
        QTest::newRow("sequence") << QByteArray("ab\x1b[m") << QByteArray("ab\x1b[m") << QByteArray();
        // The dropped control writes nothing, so it does not release the letter before it as a
        // line end does.
        QTest::newRow("dropped control") << QByteArray("ab\x01") << QByteArray("a") << QByteArray("b");
        QTest::newRow("wide character") << QByteArray("a\xe6\x97\xa5") << QByteArray("a") << QByteArray("\xe6\x97\xa5");
        QTest::newRow("letter and marks") << "ae" + acute + "\xcc\xa3" << QByteArray("a") << "e" + acute + "\xcc\xa3";
        QTest::newRow("lone marks") << "\n" + acute + acute << QByteArray("\n") << acute + acute;
        // The lone lead byte at the end is not written, not even by the flush; only the letter
        // comes out.
        QTest::newRow("character cut") << QByteArray("ab\xcc") << QByteArray("a") << QByteArray("b");
        QTest::newRow("replacement character") << QByteArray("a\xff") << QByteArray("a") << QByteArray("\xef\xbf\xbd");
        // All of it is held, since more marks could still come, but those past the limit are
        // dropped. In the next row the letter b ends the wait, and the first letter goes out with
        // the marks it kept.
        QTest::newRow("marks past what a cell keeps") << "a" + acute.repeated(20) << QByteArray()
                                                      << "a" + acute.repeated(TerminalParser::kMaxMarks);
        QTest::newRow("marks past what a cell keeps, then a letter")
            << "a" + acute.repeated(20) + "b" << "a" + acute.repeated(TerminalParser::kMaxMarks) << QByteArray("b");
    }

    void holdsBackTheLastCharacter()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, atOnce);
        QFETCH(QByteArray, held);

        TerminalParser parser;
        QByteArray out;
        // Holding back concerns output only: the input is consumed whole, and the parser keeps the
        // character itself.
        QCOMPARE(parser.feed(bytes.constData(), size_t(bytes.size()), 24, out).consumed, size_t(bytes.size()));
        QCOMPARE(out, atOnce);
        QCOMPARE(parser.holdsBack(), !held.isEmpty());
        out.clear();
        parser.flush(out);
        QCOMPARE(out, held);
    }

    void stopsWhereTheScreenActs_data()
    {
        // Each row that stops has exactly one byte, the b, after the sequence, which the check of
        // the consumed count relies on. A link shows only in the body, without its introducer and
        // end, while a sequence that moves the cursor is already in the output at the stop.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("stop");
        QTest::addColumn<QByteArray>("before"); // what was written out up to the stop
        QTest::addColumn<QByteArray>("osc");

        using S = TerminalParser::Stop;
        QTest::newRow("link") << QByteArray("a\x1b]8;;http://x/\x1b\\b") << int(S::Link) << QByteArray("a")
                              << QByteArray("8;;http://x/");
        // The bell is written in octal because \x07b would be read as the single byte 0x7b.
        QTest::newRow("link ended by a bell") << QByteArray("\x1b]8;id=1;file:///t\007b") << int(S::Link)
                                              << QByteArray() << QByteArray("8;id=1;file:///t");
        QTest::newRow("saved cursor restored")
            << QByteArray("a\0338b") << int(S::CursorRestored) << QByteArray("a\0338") << QByteArray();
        QTest::newRow("alternate screen left")
            << QByteArray("\x1b[?1049lb") << int(S::CursorRestored) << QByteArray("\x1b[?1049l") << QByteArray();
        QTest::newRow("reset") << QByteArray("\033cb") << int(S::CursorRestored) << QByteArray("\033c") << QByteArray();
        QTest::newRow("no stop") << QByteArray("\x1b]0;t\x07\0337") << int(S::None) << QByteArray("\0337")
                                 << QByteArray();
    }

    void stopsWhereTheScreenActs()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, stop);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, osc);

        TerminalParser parser;
        QByteArray out;
        const TerminalParser::Step step = parser.feed(bytes.constData(), size_t(bytes.size()), 24, out);
        QCOMPARE(int(step.stop), stop);
        QCOMPARE(out, before);
        if (step.stop == TerminalParser::Stop::Link) {
            QCOMPARE(parser.oscBody(), osc);
            QVERIFY(!parser.oscOverflow());
        }
        QCOMPARE(step.consumed, size_t(bytes.size()) - (step.stop == TerminalParser::Stop::None ? 0 : 1));
    }

    void scrollRegionFollowsLibvterm_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("bottom");

        // The top counts from 0 and the bottom is the row after the last, so rows 3 to 5 give 2
        // and 5. A bottom of -1 stands for the end of the screen.
        QTest::newRow("region") << QByteArray("\x1b[3;5r") << 2 << 5;
        QTest::newRow("to the last row") << QByteArray("\x1b[3r") << 2 << -1;
        QTest::newRow("whole screen") << QByteArray("\x1b[1;24r") << 0 << -1;
        // A bottom past the screen is cut to its 24 rows and stays 24, not the -1 that a region of
        // the whole screen gives.
        QTest::newRow("bottom below the screen") << QByteArray("\x1b[3;99r") << 2 << 24;
        QTest::newRow("empty region is none") << QByteArray("\x1b[5;4r") << 0 << -1;
        QTest::newRow("reset") << QByteArray("\x1b[3;5r\033c") << 0 << -1;
        // libvterm 0.1.4's soft reset (DECSTR) keeps the region.
        QTest::newRow("soft reset") << QByteArray("\x1b[3;5r\x1b[!p") << 2 << 5;
        QTest::newRow("private form is another command") << QByteArray("\x1b[3;5r\x1b[?1;2r") << 2 << 5;
    }

    void scrollRegionFollowsLibvterm()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, top);
        QFETCH(int, bottom);

        TerminalParser parser;
        // The output is not needed, only the state left behind. The default of 24 rows is what
        // makes 1;24 the whole screen and cuts 99 to 24.
        parserOutput(parser, {bytes});
        QCOMPARE(parser.regionTop(), top);
        QCOMPARE(parser.regionBottom(), bottom);
    }
};

QTEST_GUILESS_MAIN(TestTerminalParser)
#include "tst_terminalparser.moc"
