#pragma once

#include "Sandbox/LayerUnpacker.h"

#include <QtCore/QString>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kelvane {

// A blob's bytes while they are stored, for readers on other threads: a layer can be unpacked
// while it still downloads. A reader reaches the end only once the whole blob is there and
// matched its digest; a blob that turns out bad, or will not come, ends every read with the
// reason, also when all its bytes were read already.
class BlobStream final : public std::enable_shared_from_this<BlobStream>
{
public:
    BlobStream() = default;
    ~BlobStream();
    BlobStream(const BlobStream &) = delete;
    BlobStream &operator=(const BlobStream &) = delete;

    // The writer's side, on one thread. begin() takes a descriptor open for reading on the
    // file the bytes are written to; grew() tells how many of them are written so far.
    void begin(int fd);
    void grew(qint64 size);
    void succeed();
    // Once succeeded, the blob stays good: later calls change nothing.
    void fail(const QString &reason);

    // A reader from the first byte; any number, on any thread.
    [[nodiscard]] std::unique_ptr<LayerSource> reader();

private:
    class Reader;
    enum class State { waiting, growing, good, bad };

    // Blocks until bytes past the offset are there or the blob is decided.
    qint64 readAt(qint64 offset, char *into, qint64 capacity, QString *error);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::waiting;
    int m_fd = -1;
    qint64 m_size = 0;
    QString m_reason;
};

} // namespace kelvane
