#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>

#include <mutex>
#include <optional>

namespace kelvane {

// Cuts a byte stream into lines at LF, removing one trailing CR from each line. Bytes are not
// examined otherwise (no encoding). Between calls it holds at most the one unfinished line, and
// never looks at its bytes twice. With a line limit, a longer line is given as its first bytes
// (never half a UTF-8 character) and kCutMark, and the rest of it up to its LF is dropped, so
// what is held stays below the limit. Safe to call from several threads.
class LineSplitter final
{
public:
    static constexpr char kCutMark[] = " \xE2\x80\xA6 [line cut]";

    explicit LineSplitter(qsizetype maxLineBytes = 0) : m_limit(maxLineBytes) {}

    // The complete lines now available, in stream order (possibly none).
    [[nodiscard]] QList<QByteArray> push(QByteArrayView chunk);
    // The unterminated rest, unchanged (a trailing CR stays), or nothing; empties the buffer.
    [[nodiscard]] std::optional<QByteArray> drain();
    // What is held of the unfinished line.
    [[nodiscard]] qsizetype buffered();

private:
    [[nodiscard]] QByteArray cut(QByteArrayView line) const;

    std::mutex m_lock;
    QByteArray m_buffer;
    qsizetype m_scanned = 0;   // the held bytes hold no LF up to here
    qsizetype m_limit;         // 0: none
    bool m_dropping = false;   // the rest of a cut line is being skipped
};

} // namespace kelvane
