#include "HTTPMessage.h"

#include "Base/TextRules.h"

#include <QtCore/QStringDecoder>

#include <charconv>
#include <iterator>

namespace kelvane {

namespace {

constexpr QByteArrayView kHeadEnd("\r\n\r\n");

std::optional<QString> strictUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

enum class LengthReading { value, malformed };

// A decimal integer with an optional sign; anything else reads as 0. A negative length or one
// beyond the cap (overflowing digits included) cannot be honoured and is malformed.
LengthReading readContentLength(QByteArrayView text, qsizetype *length)
{
    *length = 0;
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return LengthReading::value;
    qint64 value = 0;
    bool beyondCap = false;
    for (qsizetype j = i; j < text.size(); ++j) {
        const char c = text[j];
        if (c < '0' || c > '9')
            return LengthReading::value;
        if (!beyondCap) {
            value = value * 10 + (c - '0');
            if (value > HTTPRequest::kMaxBufferedBytes)
                beyondCap = true;
        }
    }
    if (beyondCap || (negative && value != 0))
        return LengthReading::malformed;
    *length = value;
    return LengthReading::value;
}

// Within ASCII the white space that header names and values are trimmed of is tab and space.
QByteArrayView trimmedAscii(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.sliced(begin, end - begin);
}

bool isAscii(QByteArrayView bytes)
{
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

bool equalsIgnoringAsciiCase(QByteArrayView text, QByteArrayView lowerCase)
{
    if (text.size() != lowerCase.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != lowerCase[i])
            return false;
    }
    return true;
}

// The next word of a line split at single spaces, runs of them skipped; empty at the end.
QByteArrayView nextWord(QByteArrayView line, qsizetype *at)
{
    qsizetype i = *at;
    while (i < line.size() && line[i] == ' ')
        ++i;
    const qsizetype begin = i;
    while (i < line.size() && line[i] != ' ')
        ++i;
    *at = i;
    return line.sliced(begin, i - begin);
}

// How a head (the bytes before its blank line) reads, and the body length it gives.
enum class HeadReading { read, uncut, malformed };

// The general rules, for any head: UTF-8, lines ended by CRLF, names and values trimmed of
// Unicode white space. A head that is not UTF-8 or lacks a path is never cut.
HeadReading readDecodedHead(QByteArrayView headBytes, HTTPRequest &request, qsizetype *length)
{
    const std::optional<QString> head = strictUtf8(headBytes);
    if (!head)
        return HeadReading::uncut;
    const QStringList lines = head->split(QStringLiteral("\r\n"));
    const QStringList requestLine = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (requestLine.size() < 2)
        return HeadReading::uncut;

    request.method = requestLine[0];
    request.path = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        request.headers.insert(TextRules::trimmedWhiteSpace(line.left(colon)).toLower(),
                               TextRules::trimmedWhiteSpace(line.mid(colon + 1)));
    }
    if (readContentLength(request.header(QStringLiteral("content-length")).toUtf8(), length) == LengthReading::malformed)
        return HeadReading::malformed;
    return HeadReading::read;
}

// The same over an ASCII head, in place: only the headers the server reads.
HeadReading readAsciiHead(QByteArrayView head, HTTPRequestView &request, qsizetype *length)
{
    qsizetype lineEnd = head.indexOf(QByteArrayView("\r\n"));
    if (lineEnd < 0)
        lineEnd = head.size();
    const QByteArrayView requestLine = head.first(lineEnd);
    qsizetype at = 0;
    request.method = nextWord(requestLine, &at);
    request.path = nextWord(requestLine, &at);
    if (request.path.isEmpty())
        return HeadReading::uncut;

    QByteArrayView contentLength;
    qsizetype lineStart = lineEnd + 2;
    while (lineStart <= head.size()) {
        qsizetype end = head.indexOf(QByteArrayView("\r\n"), lineStart);
        if (end < 0)
            end = head.size();
        const QByteArrayView line = head.sliced(lineStart, end - lineStart);
        lineStart = end + 2;
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArrayView name = trimmedAscii(line.first(colon));
        const QByteArrayView value = trimmedAscii(line.sliced(colon + 1));
        if (equalsIgnoringAsciiCase(name, "authorization"))
            request.authorization = value;
        else if (equalsIgnoringAsciiCase(name, "connection"))
            request.connection = value;
        else if (equalsIgnoringAsciiCase(name, "content-length"))
            contentLength = value;
    }
    if (readContentLength(contentLength, length) == LengthReading::malformed)
        return HeadReading::malformed;
    return HeadReading::read;
}

} // namespace

HTTPCut HTTPRequest::cut(QByteArray &buffer)
{
    const qsizetype headEnd = buffer.indexOf(kHeadEnd);
    if (headEnd < 0)
        return {};
    HTTPRequest request;
    qsizetype length = 0;
    switch (readDecodedHead(QByteArrayView(buffer).first(headEnd), request, &length)) {
    case HeadReading::uncut: return {};
    case HeadReading::malformed: return {HTTPCut::Status::malformed, std::nullopt};
    case HeadReading::read: break;
    }
    const qsizetype bodyStart = headEnd + kHeadEnd.size();
    if (buffer.size() - bodyStart < length)
        return {};
    request.body = buffer.mid(bodyStart, length);
    buffer.remove(0, bodyStart + length);
    return {HTTPCut::Status::complete, std::move(request)};
}

HTTPFrame HTTPRequest::frame(QByteArrayView bytes)
{
    const qsizetype headEnd = bytes.indexOf(kHeadEnd);
    if (headEnd < 0)
        return {};
    const QByteArrayView head = bytes.first(headEnd);
    qsizetype length = 0;
    HeadReading reading;
    // As the server's connections choose: in place when ASCII, decoded otherwise.
    if (isAscii(head)) {
        HTTPRequestView view;
        reading = readAsciiHead(head, view, &length);
    } else {
        HTTPRequest request;
        reading = readDecodedHead(head, request, &length);
    }
    switch (reading) {
    case HeadReading::uncut: return {HTTPFrame::Status::uncut};
    case HeadReading::malformed: return {HTTPFrame::Status::malformed};
    case HeadReading::read: break;
    }
    return {HTTPFrame::Status::head, headEnd + kHeadEnd.size(), length};
}

HTTPViewCut HTTPRequestView::cut(QByteArrayView bytes)
{
    const qsizetype headEnd = bytes.indexOf(kHeadEnd);
    if (headEnd < 0)
        return {};
    const QByteArrayView head = bytes.first(headEnd);
    if (!isAscii(head))
        return {HTTPCut::Status::incomplete, std::nullopt, 0, true};
    HTTPRequestView request;
    qsizetype length = 0;
    switch (readAsciiHead(head, request, &length)) {
    case HeadReading::uncut: return {};
    case HeadReading::malformed: return {HTTPCut::Status::malformed, std::nullopt, 0, false};
    case HeadReading::read: break;
    }
    const qsizetype bodyStart = headEnd + kHeadEnd.size();
    if (bytes.size() - bodyStart < length)
        return {};
    request.body = bytes.sliced(bodyStart, length);
    return {HTTPCut::Status::complete, request, bodyStart + length, false};
}

namespace {

// The UTF-8 of text, written without a temporary when it is ASCII, as head texts are.
void appendUtf8(QByteArray &bytes, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            bytes.append(text.toUtf8());
            return;
        }
    }
    for (const QChar c : text)
        bytes.append(char(c.unicode()));
}

void appendNumber(QByteArray &bytes, qint64 number)
{
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    bytes.append(digits, end - digits);
}

} // namespace

QByteArray HTTPResponse::serialized() const
{
    QByteArray bytes;
    bytes.reserve(96 + 3 * (statusText.size() + (contentType ? contentType->size() : 0)) + body.size());
    bytes.append("HTTP/1.1 ");
    appendNumber(bytes, status);
    bytes.append(' ');
    appendUtf8(bytes, statusText);
    bytes.append("\r\n");
    if (contentType) {
        bytes.append("Content-Type: ");
        appendUtf8(bytes, *contentType);
        bytes.append("\r\n");
    }
    bytes.append("Content-Length: ");
    appendNumber(bytes, body.size());
    bytes.append("\r\nConnection: keep-alive\r\n\r\n");
    bytes.append(body);
    return bytes;
}

} // namespace kelvane
