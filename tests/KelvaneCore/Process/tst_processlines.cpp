/*
 * Feeds byte chunks to LineSplitter and checks both ways bytes come out: complete lines from
 * push(), and the unfinished remainder from drain(). The tables behind splitting() and
 * aLimitCutsLongLines() give the chunks in arrival order, and each row gets a fresh splitter
 * because bytes left from one push() affect the next. drain() is called after the last chunk,
 * since it empties the buffer. The last table is separate: it builds BackendError values and
 * compares their kind, text and printed description.
 */
#include "Process/BackendError.h"
#include "Process/LineSplitter.h"

#include <QtTest/QtTest>

using namespace kelvane;

using Chunks = QList<QByteArray>;
using Lines = QList<QByteArray>;

class TestProcessLines final : public QObject
{
    Q_OBJECT

private slots:
    void splitting_data();
    void splitting();
    void drainTwice();
    void aLimitCutsLongLines_data();
    void aLimitCutsLongLines();
    void anEndlessLineStaysBounded();
    void backendErrorText_data();
    void backendErrorText();
};

void TestProcessLines::splitting_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<Lines>("lines");   // all lines returned by the pushes, in order
    QTest::addColumn<QByteArray>("rest"); // what drain() returns afterwards
    // Tells an absent rest from an empty one: drain() gives nullopt when nothing is held.
    QTest::addColumn<bool>("hasRest");

    QTest::newRow("CR LF and LF") << Chunks{"a\r\nb\n"} << Lines{"a", "b"} << QByteArray() << false;
    QTest::newRow("empty lines") << Chunks{"\n\n"} << Lines{"", ""} << QByteArray() << false;
    QTest::newRow("only one CR removed") << Chunks{"a\r\r\n"} << Lines{"a\r"} << QByteArray() << false;
    QTest::newRow("CR alone is kept") << Chunks{"a\rb\n"} << Lines{"a\rb"} << QByteArray() << false;
    QTest::newRow("line across chunks") << Chunks{"abc", "d\n"} << Lines{"abcd"} << QByteArray() << false;
    // A CR at the end of a chunk cannot be judged until the next byte arrives. Here the LF
    // follows, so "x\r" gives "x", and "y" stays for drain().
    QTest::newRow("CR and LF in separate chunks") << Chunks{"x\r", "\ny"} << Lines{"x"} << QByteArray("y") << true;
    QTest::newRow("rest keeps its CR") << Chunks{"t\r"} << Lines{} << QByteArray("t\r") << true;
    QTest::newRow("no bytes") << Chunks{""} << Lines{} << QByteArray() << false;
    // The lengths are explicit because the first chunk contains a zero byte, where a plain C
    // string would end. The lone \xc3 is an incomplete UTF-8 sequence and must come back
    // unchanged.
    QTest::newRow("bytes are not decoded")
        << Chunks{QByteArray("\xff\x00\xfe\n", 4), QByteArray("\xc3", 1)} << Lines{QByteArray("\xff\x00\xfe", 3)}
        << QByteArray("\xc3") << true;
}

void TestProcessLines::splitting()
{
    QFETCH(Chunks, chunks);
    QFETCH(Lines, lines);
    QFETCH(QByteArray, rest);
    QFETCH(bool, hasRest);

    LineSplitter splitter;
    Lines got;
    for (const QByteArray &chunk : chunks)
        got += splitter.push(chunk);
    QCOMPARE(got, lines);
    const std::optional<QByteArray> drained = splitter.drain();
    // A mismatch leaves the test here, so the dereference below is reached only with a value
    // present.
    QCOMPARE(drained.has_value(), hasRest);
    if (hasRest)
        QCOMPARE(*drained, rest);
}

void TestProcessLines::drainTwice()
{
    LineSplitter splitter;
    // A CR alone ends no line, so both bytes stay buffered for drain().
    QVERIFY(splitter.push("t\r").isEmpty());
    QCOMPARE(splitter.drain(), std::optional<QByteArray>("t\r"));
    QCOMPARE(splitter.drain(), std::nullopt);
    // The buffer really was emptied: the next line does not start with the old rest.
    QCOMPARE(splitter.push("u\n"), Lines{"u"});
}

void TestProcessLines::aLimitCutsLongLines_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("rest");
    const QByteArray mark(LineSplitter::kCutMark);
    // The limit counts the line's bytes without its LF: eight pass whole, although nine were
    // pushed.
    QTest::newRow("at the limit: whole") << QList<QByteArray>{"12345678\n"} << QList<QByteArray>{"12345678"} << QByteArray();
    QTest::newRow("over it in one chunk") << QList<QByteArray>{"123456789\nnext\n"}
                                          << QList<QByteArray>{"12345678" + mark, "next"} << QByteArray();
    // The second chunk brings the line to 12 bytes, so it is cut after "12345678". "9abc", "def"
    // and "gh" are discarded up to the LF, then splitting resumes normally with "next".
    QTest::newRow("over it across chunks: the rest up to its LF is dropped")
        << QList<QByteArray>{"12345", "6789abc", "def", "gh\nnext\npart"}
        << QList<QByteArray>{"12345678" + mark, "next"} << QByteArray("part");
    // "é" is two bytes; the cut falls inside the second one.
    QTest::newRow("never half a character") << QList<QByteArray>{"1234567\xC3\xA9xyz\n"}
                                            << QList<QByteArray>{"1234567" + mark} << QByteArray();
}

void TestProcessLines::aLimitCutsLongLines()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, rest);
    LineSplitter splitter(8);
    QList<QByteArray> got;
    for (const QByteArray &chunk : std::as_const(chunks))
        got += splitter.push(chunk);
    QCOMPARE(got, lines);
    // These rows have no hasRest column, so nullopt is compared as an empty array.
    QCOMPARE(splitter.drain().value_or(QByteArray()), rest);
}

// 64 MiB without a line feed: what is held never passes the limit and one chunk, and the one
// line given is cut at the limit.
void TestProcessLines::anEndlessLineStaysBounded()
{
    constexpr qsizetype kLimit = 64 * 1024;
    constexpr qsizetype kChunk = 64 * 1024;
    LineSplitter splitter(kLimit);
    const QByteArray chunk(kChunk, 'x');
    QList<QByteArray> got;
    qsizetype peak = 0;
    for (qsizetype sent = 0; sent < qsizetype(64) * 1024 * 1024; sent += kChunk) {
        got += splitter.push(chunk);
        // Sampled after every push, 1024 in all, so growth at any stage shows in the peak.
        peak = std::max(peak, splitter.buffered());
    }
    QVERIFY(peak <= kLimit + kChunk);
    // The cut line is handed out without waiting for an LF, and the later chunks add no further
    // lines.
    QCOMPARE(got.size(), 1);
    // The mark comes on top of the limit; the subtracted one is its terminating zero.
    QCOMPARE(got.first().size(), kLimit + qsizetype(sizeof LineSplitter::kCutMark - 1));
    // "tail" still belongs to the overlong line and is dropped with it; its LF ends the
    // discarding.
    QCOMPARE(splitter.push("tail\nnext\n"), QList<QByteArray>{"next"});
}

void TestProcessLines::backendErrorText_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("description");
    QTest::newRow("spawnFailed") << int(BackendError::Kind::spawnFailed)
                                 << QStringLiteral("claude: No such file or directory")
                                 << QStringLiteral("spawnFailed(\"claude: No such file or directory\")");
    // Each quote and backslash in the text gains a backslash in the description, inside the added
    // outer quotes.
    QTest::newRow("quotes escaped") << int(BackendError::Kind::protocolViolation) << QStringLiteral("bad \"x\" \\")
                                    << QStringLiteral("protocolViolation(\"bad \\\"x\\\" \\\\\")");
    QTest::newRow("unsupported") << int(BackendError::Kind::unsupported) << QStringLiteral("images")
                                 << QStringLiteral("unsupported(\"images\")");
    QTest::newRow("notRunning") << int(BackendError::Kind::notRunning) << QString() << QStringLiteral("notRunning");
}

void TestProcessLines::backendErrorText()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, description);
    // The notRunning row keeps this value, as that kind takes no text; the other rows replace it
    // below.
    BackendError error = BackendError::notRunning();
    switch (BackendError::Kind(kind)) {
    case BackendError::Kind::unsupported: error = BackendError::unsupported(text); break;
    case BackendError::Kind::spawnFailed: error = BackendError::spawnFailed(text); break;
    case BackendError::Kind::protocolViolation: error = BackendError::protocolViolation(text); break;
    case BackendError::Kind::notRunning: break;
    }
    QCOMPARE(int(error.kind()), kind);
    QCOMPARE(error.text(), text);
    QCOMPARE(error.description(), description);
    QCOMPARE(QString::fromUtf8(error.what()), description);
    // For the spawnFailed row the kinds match, so the inequality depends on the text being
    // compared too.
    QVERIFY(error != BackendError::spawnFailed(QStringLiteral("other")));
}

QTEST_GUILESS_MAIN(TestProcessLines)
#include "tst_processlines.moc"
