#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

struct HTTPCut;
struct HTTPFrame;
struct HTTPViewCut;

// One request as the approval server's connections cut it from their byte stream.
struct HTTPRequest final
{
    QString method;                  // first word of the request line, as sent
    QString path;                    // second word, query string included
    QHash<QString, QString> headers; // lower-cased, trimmed names to trimmed values; last one wins
    QByteArray body;                 // exactly content-length bytes

    // Most a connection buffers before a request is complete; also the largest body accepted.
    static constexpr qsizetype kMaxBufferedBytes = 4 * 1024 * 1024;

    // The value of a header by its lower-case name; empty when absent.
    [[nodiscard]] QString header(const QString &lowerCaseName) const { return headers.value(lowerCaseName); }

    // Cuts the first complete request off the front of buffer. A head that is not UTF-8 or whose
    // request line has fewer than two words is left in place as incomplete (it is never
    // answered). A negative content-length, or one above kMaxBufferedBytes, is malformed: the
    // connection must be closed. Transfer encodings are not interpreted.
    [[nodiscard]] static HTTPCut cut(QByteArray &buffer);
    // Where the server's connections cut the request at the front of bytes, from its head alone:
    // the same head and the same length as their cuts read, before the body has come.
    [[nodiscard]] static HTTPFrame frame(QByteArrayView bytes);
};

struct HTTPFrame final
{
    enum class Status {
        incomplete, // no whole head yet
        head,       // headLength bytes of head, then bodyLength bytes of body
        uncut,      // a head the server never cuts, whatever follows (never answered)
        malformed,  // a length the server refuses: it closes the connection
    };
    Status status = Status::incomplete;
    qsizetype headLength = 0;
    qsizetype bodyLength = 0; // at most HTTPRequest::kMaxBufferedBytes
};

struct HTTPCut final
{
    enum class Status { complete, incomplete, malformed };
    Status status = Status::incomplete;
    std::optional<HTTPRequest> request; // set when complete
};

// A request seen in place over the bytes it was cut from, with only the headers the server reads;
// valid while those bytes stay unchanged. Cut by the same rules as HTTPRequest::cut.
struct HTTPRequestView final
{
    QByteArrayView method;
    QByteArrayView path;
    QByteArrayView authorization; // the last Authorization header's trimmed value; empty when absent
    QByteArrayView connection;    // likewise for Connection
    QByteArrayView body;

    // Cuts the first complete request at the front of bytes without copying them. A head with
    // bytes beyond ASCII is not cut here (needsDecoding): HTTPRequest::cut decides it.
    [[nodiscard]] static HTTPViewCut cut(QByteArrayView bytes);
};

struct HTTPViewCut final
{
    HTTPCut::Status status = HTTPCut::Status::incomplete;
    std::optional<HTTPRequestView> request; // set when complete
    qsizetype length = 0;                   // bytes the request takes from the front, when complete
    bool needsDecoding = false;
};

struct HTTPResponse final
{
    int status = 200;
    QString statusText;
    std::optional<QString> contentType; // no Content-Type line when absent
    QByteArray body;

    // Head and body as written to the connection; every response says keep-alive.
    [[nodiscard]] QByteArray serialized() const;

    friend bool operator==(const HTTPResponse &, const HTTPResponse &) = default;
};

} // namespace kelvane
