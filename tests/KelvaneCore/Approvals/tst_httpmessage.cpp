/*
 * Checks three readers of HTTP requests that have to agree. HTTPRequest::cut decodes the head and
 * takes a finished request off the front of a buffer; HTTPRequestView::cut reads the same bytes
 * without changing them and passes a head beyond ASCII on through needsDecoding;
 * HTTPRequest::frame looks at the head alone and tells how long the message will be. Both cuts run
 * over the same rows, and frame is held against their outcome, so a parsing rule changed in one
 * reader has to change in the others. The last test fixes the bytes of a response.
 */
#include "Approvals/HTTPMessage.h"

#include <QtTest/QtTest>

#include <algorithm>

using namespace kelvane;

// Lets the enum be a column of test data, which goes through Qt's metatype system.
Q_DECLARE_METATYPE(HTTPCut::Status)

class TestMCPHTTPCut final : public QObject
{
    Q_OBJECT

private slots:
    void cutting_data();
    void cutting();
    void headers_data();
    void headers();
    void pipelinedRequestsComeOneByOne();
    void inPlaceCutAgrees_data();
    void inPlaceCutAgrees();
    void inPlaceHeaders_data();
    void inPlaceHeaders();
    void frameAgreesWithTheCut_data();
    void frameAgreesWithTheCut();
    void responseHead_data();
    void responseHead();
};

void TestMCPHTTPCut::cutting_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<HTTPCut::Status>("status");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("left"); // what stays in the buffer

    using S = HTTPCut::Status;
    const QByteArray ping = R"({"id":1})";
    // The body is exactly 8 bytes, so nothing is left in the buffer.
    QTest::newRow("whole request") << QByteArray("POST /mcp HTTP/1.1\r\nContent-Length: 8\r\n\r\n" + ping)
                                   << S::complete << "POST" << "/mcp" << ping << QByteArray();
    QTest::newRow("head not finished") << QByteArray("POST /mcp HTTP/1.1\r\nContent-Length: 8\r\n")
                                       << S::incomplete << "" << "" << QByteArray()
                                       << QByteArray("POST /mcp HTTP/1.1\r\nContent-Length: 8\r\n");
    // Only 4 of the 10 bytes are there. The buffer stays whole, head included, so a later call can
    // start over once more has arrived.
    QTest::newRow("body short: waits") << QByteArray("POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd")
                                       << S::incomplete << "" << "" << QByteArray()
                                       << QByteArray("POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
    QTest::newRow("bytes beyond the body stay") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabPOST")
                                                << S::complete << "POST" << "/" << QByteArray("ab") << QByteArray("POST");
    // The head is finished but the request line has a method and no path, which counts as
    // incomplete and not as malformed.
    QTest::newRow("lone GET is never answered") << QByteArray("GET\r\n\r\n") << S::incomplete << "" << ""
                                                << QByteArray() << QByteArray("GET\r\n\r\n");
    // The byte 0xff cannot occur in UTF-8, so the head cannot be decoded and the buffer is left
    // untouched.
    QTest::newRow("head not UTF-8") << QByteArray("POST /\xff\xfe HTTP/1.1\r\n\r\n") << S::incomplete << "" << ""
                                    << QByteArray() << QByteArray("POST /\xff\xfe HTTP/1.1\r\n\r\n");
    QTest::newRow("UTF-8 path") << QByteArray("POST /gr\xc3\xbc\xc3\x9f HTTP/1.1\r\n\r\n") << S::complete << "POST"
                                << QString::fromUtf8("/grüß") << QByteArray() << QByteArray();
    // The request line is split at runs of spaces and empty parts are dropped, so leading spaces
    // do no harm and the version may be missing.
    QTest::newRow("runs of spaces, no version") << QByteArray("  GET    /x?a=1  \r\n\r\n") << S::complete << "GET"
                                                << "/x?a=1" << QByteArray() << QByteArray();
    // Without a length the body is taken as empty, and "{}" stays behind as the start of whatever
    // comes next.
    QTest::newRow("no content-length: empty body") << QByteArray("POST /mcp HTTP/1.1\r\n\r\n{}") << S::complete
                                                   << "POST" << "/mcp" << QByteArray() << QByteArray("{}");
    QTest::newRow("chunked is not decoded")
        << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n") << S::complete
        << "POST" << "/" << QByteArray() << QByteArray("2\r\n{}\r\n0\r\n\r\n");
    QTest::newRow("plus sign") << QByteArray("POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nab") << S::complete
                               << "POST" << "/" << QByteArray("ab") << QByteArray();
    // A length that is no number reads as 0 and the request completes, unlike a number out of
    // range, which is malformed.
    QTest::newRow("garbage length reads as 0") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 2x\r\n\r\nab")
                                               << S::complete << "POST" << "/" << QByteArray() << QByteArray("ab");
    QTest::newRow("empty length reads as 0") << QByteArray("POST / HTTP/1.1\r\nContent-Length:\r\n\r\n")
                                             << S::complete << "POST" << "/" << QByteArray() << QByteArray();
    // 4194304 is 4 * 1024 * 1024. The cap is inclusive: this length still waits for its body, and
    // one more is refused.
    QTest::newRow("length at the cap waits") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\nab")
                                             << S::incomplete << "" << "" << QByteArray()
                                             << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\nab");
    // A negative or oversized length can never be met: the connection is dropped instead of
    // waiting, or cutting a body of a nonsensical size.
    QTest::newRow("negative length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nabcdef")
                                     << S::malformed << "" << "" << QByteArray() << QByteArray();
    QTest::newRow("one above the cap") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n")
                                       << S::malformed << "" << "" << QByteArray() << QByteArray();
    // All digits, but too large for a 64-bit integer. It must not pass for an unreadable length,
    // which would read as 0 and leave the body to be parsed as the next request.
    QTest::newRow("beyond 64 bits") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n")
                                    << S::malformed << "" << "" << QByteArray() << QByteArray();
}

void TestMCPHTTPCut::cutting()
{
    QFETCH(QByteArray, input);
    QFETCH(HTTPCut::Status, status);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, left);

    // The cut shortens the buffer it is given, so it works on a copy.
    QByteArray buffer = input;
    const HTTPCut cut = HTTPRequest::cut(buffer);
    QCOMPARE(cut.status, status);
    // A request is present exactly when the status is complete, so a caller may test either one.
    QCOMPARE(cut.request.has_value(), status == HTTPCut::Status::complete);
    if (cut.request) {
        QCOMPARE(cut.request->method, method);
        QCOMPARE(cut.request->path, path);
        QCOMPARE(cut.request->body, body);
    }
    // What a malformed request leaves in the buffer is not fixed, since its connection is dropped.
    if (status != HTTPCut::Status::malformed)
        QCOMPARE(buffer, left);
}

void TestMCPHTTPCut::headers_data()
{
    QTest::addColumn<QByteArray>("headLines");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("count");

    QTest::newRow("name lower-cased, both trimmed") << QByteArray("  X-Kelvane-TOKEN \t:  \tabc def \t") << "x-kelvane-token"
                                                    << "abc def" << 1;
    // C2 A0 is the no-break space in UTF-8. The literal is broken before "Bearer" because B is a
    // hex digit and would be read as part of the \xa0 escape.
    QTest::newRow("no-break spaces are spaces") << QByteArray("Authorization:\xc2\xa0" "Bearer T\xc2\xa0") << "authorization"
                                                << "Bearer T" << 1;
    QTest::newRow("split at the first colon") << QByteArray("Host: 127.0.0.1:9099") << "host" << "127.0.0.1:9099" << 1;
    // Names are lower-cased before they are stored, so both lines share one key and the count is
    // 1.
    QTest::newRow("last repeated value wins") << QByteArray("Connection: keep-alive\r\nCONNECTION: close") << "connection"
                                              << "close" << 1;
    QTest::newRow("line without colon skipped") << QByteArray("garbage line\r\nAccept: */*") << "accept" << "*/*" << 1;
    // A line that starts with a colon is stored under the empty name, not skipped.
    QTest::newRow("empty name kept") << QByteArray(": odd") << "" << "odd" << 1;
}

void TestMCPHTTPCut::headers()
{
    QFETCH(QByteArray, headLines);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(int, count);

    QByteArray buffer = "POST /mcp HTTP/1.1\r\n" + headLines + "\r\n\r\n";
    const HTTPCut cut = HTTPRequest::cut(buffer);
    QVERIFY(cut.request);
    QCOMPARE(cut.request->headers.size(), count);
    QVERIFY(cut.request->headers.contains(name));
    QCOMPARE(cut.request->headers.value(name), value);
}

void TestMCPHTTPCut::pipelinedRequestsComeOneByOne()
{
    // The third request has no blank line yet, so it has to stay in the buffer after the first two
    // are taken.
    QByteArray buffer = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\none"
                        "POST /b HTTP/1.1\r\ncontent-length: 3\r\n\r\ntwo"
                        "POST /c HTTP/1.1\r\n";
    QStringList seen;
    // Each successful cut removes its request from the front, which is what moves the loop on and
    // in the end stops it.
    for (;;) {
        const HTTPCut cut = HTTPRequest::cut(buffer);
        if (!cut.request)
            break;
        seen << cut.request->path + QLatin1Char('=') + QString::fromUtf8(cut.request->body);
    }
    QCOMPARE(seen, (QStringList{"/a=one", "/b=two"}));
    QCOMPARE(buffer, QByteArray("POST /c HTTP/1.1\r\n"));
}

// The server cuts ASCII heads in place and must come to what the decoding cut comes to.
void TestMCPHTTPCut::inPlaceCutAgrees_data()
{
    // Sharing the rows means that a case added for one cut is checked against the other too.
    cutting_data();
}

void TestMCPHTTPCut::inPlaceCutAgrees()
{
    QFETCH(QByteArray, input);
    QFETCH(HTTPCut::Status, status);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, left);

    const HTTPViewCut cut = HTTPRequestView::cut(input);
    // The index is -1 when the head has no end. The max below turns that into an empty range,
    // which counts as ASCII, so unfinished heads are compared as well. Body bytes play no part in
    // the choice.
    const qsizetype headEnd = input.indexOf("\r\n\r\n");
    const bool ascii = std::all_of(input.cbegin(), input.cbegin() + std::max<qsizetype>(headEnd, 0),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        // Here the in-place cut gives no verdict of its own, so the status of the row is not
        // compared.
        QVERIFY(cut.needsDecoding);
        QVERIFY(!cut.request);
        return;
    }
    QVERIFY(!cut.needsDecoding);
    QCOMPARE(cut.status, status);
    QCOMPARE(cut.request.has_value(), status == HTTPCut::Status::complete);
    if (cut.request) {
        QCOMPARE(cut.request->method.toByteArray(), method.toUtf8());
        QCOMPARE(cut.request->path.toByteArray(), path.toUtf8());
        QCOMPARE(cut.request->body.toByteArray(), body);
        // Nothing is removed from the input, so the length tells the caller how much to drop. For
        // the row with "abPOST" the input is 44 bytes and 4 stay, so the length is 40.
        QCOMPARE(cut.length, input.size() - left.size());
    }
}

void TestMCPHTTPCut::inPlaceHeaders_data()
{
    QTest::addColumn<QByteArray>("headLines");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("connection");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("trimmed, any case") << QByteArray(" AUTHORIZATION \t:\t Bearer T \t\r\nconnection:close")
                                       << QByteArray("Bearer T") << QByteArray("close") << QByteArray();
    QTest::newRow("split at the first colon") << QByteArray("Authorization:Bearer a:b") << QByteArray("Bearer a:b")
                                              << QByteArray() << QByteArray();
    QTest::newRow("last repeated value wins") << QByteArray("Connection: keep-alive\r\nCONNECTION: close")
                                              << QByteArray() << QByteArray("close") << QByteArray();
    // A name has to match as a whole; having the wanted name at its start or end is not enough.
    QTest::newRow("other names are not taken") << QByteArray("X-Authorization: no\r\nAuthorization-X: no\r\nConnectionx: no")
                                               << QByteArray() << QByteArray() << QByteArray();
    // The first line has no colon and gives no authorization, yet the length on the next line is
    // still read and yields the body "ab".
    QTest::newRow("line without colon skipped") << QByteArray("Authorization Bearer T\r\nContent-Length: 2")
                                                << QByteArray() << QByteArray() << QByteArray("ab");
    // Only CR and LF together end a line, so a CR alone remains part of the value.
    QTest::newRow("a lone CR stays in the line") << QByteArray("Authorization: a\rb") << QByteArray("a\rb")
                                                 << QByteArray() << QByteArray();
}

void TestMCPHTTPCut::inPlaceHeaders()
{
    QFETCH(QByteArray, headLines);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, connection);
    QFETCH(QByteArray, body);

    // "ab" follows every head but is body only where the row gives a length of 2; elsewhere the
    // body has to come out empty.
    const QByteArray bytes = "POST /mcp HTTP/1.1\r\n" + headLines + "\r\n\r\nab";
    const HTTPViewCut cut = HTTPRequestView::cut(bytes);
    QVERIFY(cut.request);
    QCOMPARE(cut.request->authorization.toByteArray(), authorization);
    QCOMPARE(cut.request->connection.toByteArray(), connection);
    QCOMPARE(cut.request->body.toByteArray(), body);
}

// What the relay reads of a head before its body has come is where the server's cut ends.
void TestMCPHTTPCut::frameAgreesWithTheCut_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("plain") << QByteArray("POST /mcp HTTP/1.1\r\nContent-Length: 8\r\n\r\n");
    QTest::newRow("no head end yet") << QByteArray("POST /mcp HTTP/1.1\r\nContent-Length: 8\r\n");
    // The rows carry no expected result. What counts is that the readers decide alike, here on
    // whether a bare LF starts a new header line; if they differed, they would disagree on where
    // the next request begins.
    QTest::newRow("length after a bare LF") << QByteArray("POST / HTTP/1.1\r\nX: y\nContent-Length: 5\r\n\r\n");
    QTest::newRow("length after a vertical tab") << QByteArray("POST / HTTP/1.1\r\nContent-Length:\v5\r\n\r\n");
    // The letter beyond ASCII sends this head to the decoding cut, so the vertical tab is tried on
    // that path as well as in place.
    QTest::newRow("a vertical tab in a head beyond ASCII")
        << QByteArray("POST /\xc3\xbc HTTP/1.1\r\nContent-Length:\v5\r\n\r\n");
    // The literal is broken before the 5, which would otherwise be read as another hex digit of
    // \xa0.
    QTest::newRow("no-break space in a head beyond ASCII")
        << QByteArray("POST / HTTP/1.1\r\nX: \xc3\xbc\r\nContent-Length:\xc2\xa0" "5\r\n\r\n");
    // Readers that picked different lines would place the end of the message six bytes apart.
    QTest::newRow("two lengths") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 9\r\ncontent-length: 3\r\n\r\n");
    QTest::newRow("transfer encoding") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // This is the largest signed 64-bit number. It parses, but adding the length of the head would
    // overflow, so it has to be held against the cap before any sum.
    QTest::newRow("2^63-1") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n");
    QTest::newRow("a length at the cap") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n");
    QTest::newRow("never cut: no path") << QByteArray("GET\r\nContent-Length: 2\r\n\r\n");
    QTest::newRow("never cut: not UTF-8") << QByteArray("POST /\xff HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
}

void TestMCPHTTPCut::frameAgreesWithTheCut()
{
    QFETCH(QByteArray, input);
    const HTTPFrame frame = HTTPRequest::frame(input);
    if (!input.contains("\r\n\r\n")) {
        QCOMPARE(frame.status, HTTPFrame::Status::incomplete);
        return;
    }
    // Whatever body may follow, as the server's connections cut it.
    const QByteArray padded = input + QByteArray(HTTPRequest::kMaxBufferedBytes + 1, 'x');
    // The padding is longer than kMaxBufferedBytes, so incomplete here stands for a head that no
    // body would finish, not for one still waiting. Only this copy is cut; the untouched original
    // gives the size for working out how much was taken.
    QByteArray rest = padded;
    const HTTPCut general = HTTPRequest::cut(rest);
    const HTTPViewCut inPlace = HTTPRequestView::cut(padded);
    // The in-place result counts unless it asks for decoding, in which case both status and length
    // come from the decoding cut.
    const HTTPCut::Status status = inPlace.needsDecoding ? general.status : inPlace.status;
    const qsizetype taken = inPlace.needsDecoding ? padded.size() - rest.size() : inPlace.length;
    switch (status) {
    case HTTPCut::Status::malformed: QCOMPARE(frame.status, HTTPFrame::Status::malformed); break;
    // The frame has its own status for a head that is finished yet will not be cut, apart from
    // incomplete, which means that the blank line is still to come.
    case HTTPCut::Status::incomplete: QCOMPARE(frame.status, HTTPFrame::Status::uncut); break;
    case HTTPCut::Status::complete:
        QCOMPARE(frame.status, HTTPFrame::Status::head);
        QCOMPARE(frame.headLength, input.size());
        // For the plain row the head is 41 bytes and the body 8, so the cut has to take 49.
        QCOMPARE(frame.headLength + frame.bodyLength, taken);
        break;
    }
}

void TestMCPHTTPCut::responseHead_data()
{
    QTest::addColumn<HTTPResponse>("response");
    QTest::addColumn<QByteArray>("bytes");
    // The bytes are compared whole, which fixes the order of the headers as well as their values.
    QTest::newRow("json") << HTTPResponse{200, "OK", QStringLiteral("application/json"), "{}"}
                          << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                        "Connection: keep-alive\r\n\r\n{}");
    // Without a content type its line is left out, but a length of 0 is still sent: on a
    // connection kept alive the client needs it to know where the response ends.
    QTest::newRow("no content type, empty body") << HTTPResponse{202, "Accepted", std::nullopt, {}}
                                                 << QByteArray("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n"
                                                               "Connection: keep-alive\r\n\r\n");
    // "ü" is one character and two bytes in UTF-8, and the length has to be 2.
    QTest::newRow("length counts bytes") << HTTPResponse{200, "OK", std::nullopt, QString::fromUtf8("ü").toUtf8()}
                                         << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n\xc3\xbc");
}

void TestMCPHTTPCut::responseHead()
{
    QFETCH(HTTPResponse, response);
    QFETCH(QByteArray, bytes);
    QCOMPARE(response.serialized(), bytes);
}

QTEST_GUILESS_MAIN(TestMCPHTTPCut)
#include "tst_httpmessage.moc"
