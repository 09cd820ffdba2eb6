#include "Transcript.h"

#include "Async/BlockingPool.h"
#include "Async/SerialExecutor.h"
#include "Base/KelvaneLog.h"
#include "Coding/JSONCoding.h"
#include "Platform/SupportPaths.h"
#include "Util/AtomicFile.h"
#include "Util/FilePaths.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <span>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace kelvane {

CodingValue SessionHeader::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("version"), version);
    k.encode(QStringLiteral("sessionID"), sessionID);
    k.encode(QStringLiteral("backend"), backend);
    k.encodeIfPresent(QStringLiteral("backendSessionID"), backendSessionID);
    k.encode(QStringLiteral("worktree"), worktree);
    k.encodeIfPresent(QStringLiteral("model"), model);
    k.encodeIfPresent(QStringLiteral("nativeTranscriptPath"), nativeTranscriptPath);
    k.encode(QStringLiteral("createdAt"), createdAt);
    return k.finish();
}

SessionHeader SessionHeader::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    SessionHeader h;
    h.version = k.decode<int>(QStringLiteral("version"));
    h.sessionID = k.decode<SessionID>(QStringLiteral("sessionID"));
    h.backend = k.decode<BackendID>(QStringLiteral("backend"));
    h.backendSessionID = k.decodeIfPresent<QString>(QStringLiteral("backendSessionID"));
    h.worktree = k.decode<QString>(QStringLiteral("worktree"));
    h.model = k.decodeIfPresent<QString>(QStringLiteral("model"));
    h.nativeTranscriptPath = k.decodeIfPresent<QString>(QStringLiteral("nativeTranscriptPath"));
    h.createdAt = k.decode<Timestamp>(QStringLiteral("createdAt"));
    return h;
}

namespace {

constexpr char kLineFeed = '\n';

// The one JSON form of every line; reading uses the same settings.
const JSONOptions kLineOptions{JSONOptions::DateStrategy::Iso8601, true, false};

// Into a buffer sized from the file (a file that grew meanwhile is read on to its end). Reading
// straight into the fresh buffer measured slower than copying from a small one: the pages the
// kernel faults in while copying came out slower to scan afterwards.
QByteArray readWholeFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError::fromErrno(QStringLiteral("Cannot open"), path);
    struct stat info {};
    QByteArray content;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        content.reserve(qsizetype(info.st_size) + 1);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            throw FileError::fromErrno(QStringLiteral("Cannot read"), path, code);
        }
        if (n == 0)
            break;
        content.append(buffer, n);
    }
    ::close(fd);
    return content;
}

// The offset of the last line feed in the first `size` bytes of the file, or -1.
qint64 lastLineFeed(int fd, qint64 size, const QString &path)
{
    char buffer[1 << 16];
    qint64 end = size;
    while (end > 0) {
        const qint64 start = std::max<qint64>(0, end - qint64(sizeof buffer));
        const ssize_t n = ::pread(fd, buffer, size_t(end - start), start);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError::fromErrno(QStringLiteral("Cannot read"), path);
        }
        if (n != end - start)
            throw FileError(FileError::Kind::System, path,
                            QStringLiteral("Cannot read %1: it changed while being read").arg(path), EIO);
        for (qint64 i = n - 1; i >= 0; --i) {
            if (buffer[i] == kLineFeed)
                return start + i;
        }
        end = start;
    }
    return -1;
}

// The bytes [offset, offset + length) of the file.
QByteArray readRange(int fd, qint64 offset, qint64 length, const QString &path)
{
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(length - done), offset + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError::fromErrno(QStringLiteral("Cannot read"), path);
        }
        if (n == 0)
            throw FileError(FileError::Kind::System, path,
                            QStringLiteral("Cannot read %1: it changed while being read").arg(path), EIO);
        done += n;
    }
    return bytes;
}

// Whether a last line that lacks its line feed is whole all the same: a cut-off line never
// decodes, since no proper prefix of a JSON object is one.
template<class T>
std::optional<T> decodedWhole(QByteArrayView line)
{
    try {
        return JSON::decode<T>(line, kLineOptions);
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

} // namespace

namespace Transcript {

QString filePath(const SessionID &sessionID)
{
    return FilePaths::appendingComponent(
        FilePaths::appendingComponent(SupportPaths::transcriptsDirectory(), sessionID.rawValue()), kFileName);
}

QByteArray encodeLine(const SessionHeader &header)
{
    return JSON::encode(header, kLineOptions);
}

QByteArray encodeLine(const AgentEvent &event)
{
    return JSON::encode(event, kLineOptions);
}

} // namespace Transcript

// ---- The writer ---------------------------------------------------------------------------

namespace {

using AppendLane = BatchLane<QList<AgentEvent>, AppendedEvents>;

} // namespace

struct TranscriptWriter::State
{
    explicit State(SerialExecutor::Threading threading) : executor(threading) {}

    QString path;
    int fd = -1;
    // Read by an append on the caller's thread while a first operation may be opening the file.
    std::atomic<bool> regularFile{true};
    // openOnFirstUse: the file is opened (and its end repaired) by the first operation.
    bool openPending = false;
    qint64 end = 0; // length of the file as this writer left it
    std::atomic<quint64> lastSeq{0};
    // The lines of the batch being written, kept from one batch to the next: a buffer made
    // afresh for each batch came from memory the allocator had just given back to the system,
    // and faulting its pages in again cost more than encoding the lines.
    QByteArray lines;
    std::function<void()> beforeSync;

    // What is queued runs in call order, on a shared pool for a regular file (thousands of
    // chats are thousands of writers) and on a thread of its own for anything else, whose
    // writes may block; appends waiting together share one write.
    SerialExecutor executor;
    AppendLane appends{executor, [this](std::span<AppendLane::Entry *const> batch) { appendBatch(batch); }};

    ~State()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Opens a file whose opening was put off; a failure is thrown to the operation that needed
    // it, and the next operation tries again.
    void ensureOpen()
    {
        if (openPending)
            openExisting();
        if (fd < 0)
            throw FileError(FileError::Kind::Closed, path, QStringLiteral("The transcript %1 is closed").arg(path), EBADF);
    }

    // Writes at the end of the file. On failure the bytes that did get in are cut off again, so
    // the next line never glues onto half a line.
    void writeAtEnd(const QByteArray &bytes)
    {
        const char *p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, size_t(left));
            if (n > 0) {
                p += n;
                left -= n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            const int code = n < 0 ? errno : EIO;
            if (regularFile && left != bytes.size())
                std::ignore = ::ftruncate(fd, end);
            throw FileError::fromErrno(QStringLiteral("Cannot write"), path, code);
        }
        end += bytes.size();
    }

    void openExisting();
    void appendBatch(std::span<AppendLane::Entry *const> batch);
};

namespace {

using WriterState = TranscriptWriter::State;

// Whether the encoder's tree decodes to what a read of its text would give: no text the UTF-8
// form cannot hold (a lone surrogate is written as a replacement), no negative zero (read back
// as an integer 0), no nesting the reader refuses.
bool holdsLoneSurrogate(const QString &text)
{
    // Almost no text holds a surrogate at all: looked for in blocks the compiler can vectorise
    // (every string of every line passes here), the pairs checked only from the first one on.
    const auto *const units = text.utf16();
    const qsizetype size = text.size();
    constexpr qsizetype kBlock = 32;
    qsizetype from = 0;
    for (; from + kBlock <= size; from += kBlock) {
        bool any = false;
        for (qsizetype j = from; j < from + kBlock; ++j)
            any |= (units[j] & 0xF800) == 0xD800;
        if (any)
            break;
    }
    for (; from < size && (units[from] & 0xF800) != 0xD800; ++from) {
    }
    for (qsizetype i = from; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return true;
    }
    return false;
}

bool readsBackAsTree(const CodingValue &value, int depth)
{
    switch (value.kind()) {
    case CodingValue::Kind::String:
        return !holdsLoneSurrogate(*value.stringPtr());
    case CodingValue::Kind::Double:
        return !(*value.doublePtr() == 0 && std::signbit(*value.doublePtr()));
    case CodingValue::Kind::Array:
        if (depth > JSON::kMaxNestingDepth)
            return false;
        for (const CodingValue &element : *value.arrayPtr()) {
            if (!readsBackAsTree(element, depth + 1))
                return false;
        }
        return true;
    case CodingValue::Kind::Map:
        if (depth > JSON::kMaxNestingDepth)
            return false;
        for (const CodingMapEntry &entry : *value.mapPtr()) {
            if (holdsLoneSurrogate(entry.key) || !readsBackAsTree(entry.value, depth + 1))
                return false;
        }
        return true;
    default:
        return true;
    }
}

// The event's line with its line feed, and the event as the file will hold it: decoded from
// the tree the line was written from, or, where the text reads back otherwise, from the text.
AgentEvent encodeStamped(const AgentEvent &event, quint64 seq, QByteArray &lines)
{
    const JSONFormat &format = JSONFormat::instance(kLineOptions.dates);
    const CodingValue tree = Encoder(format).encode(event.withSeq(seq));
    // Written straight behind the lines before it; the caller cuts it off again on a throw.
    const qsizetype start = lines.size();
    JSON::writeTo(lines, tree, kLineOptions.sortedKeys, kLineOptions.pretty);
    std::optional<AgentEvent> written;
    try {
        if (readsBackAsTree(tree, 1))
            written.emplace(Decoder(tree, format).decode<AgentEvent>());
        else
            written.emplace(JSON::decode<AgentEvent>(QByteArrayView(lines).sliced(start), kLineOptions));
    } catch (const DecodingError &e) {
        // Never put a line into the file that the reader would have to skip.
        throw EncodingError(QStringLiteral("The event would not read back: ") + e.description());
    }
    lines.append(kLineFeed);
    return std::move(*written);
}

} // namespace

// Every append of the batch takes its numbers in turn, used up before anything can fail; an
// event that cannot be encoded is refused alone. The lines of the others go out in one write,
// and a failed write fails exactly the appends it carried.
void TranscriptWriter::State::appendBatch(std::span<AppendLane::Entry *const> batch)
{
    // Never more than one batch at a time: the executor runs them one after another.
    constexpr qsizetype kKeptCapacity = qsizetype(1) << 20;
    struct Emptied
    {
        QByteArray &bytes;
        ~Emptied()
        {
            if (bytes.capacity() > kKeptCapacity)
                bytes = QByteArray();
            else
                bytes.resize(0); // keeps the capacity
        }
    } emptied{lines};
    lines.resize(0);
    std::vector<std::pair<AppendLane::Entry *, AppendedEvents>> carried;
    carried.reserve(batch.size());
    for (AppendLane::Entry *entry : batch) {
        const QList<AgentEvent> &events = entry->item;
        const quint64 first = lastSeq.fetch_add(quint64(events.size())) + 1;
        try {
            ensureOpen();
            AppendedEvents written;
            written.events.reserve(events.size());
            for (qsizetype i = 0; i < events.size(); ++i) {
                const qsizetype mark = lines.size();
                try {
                    written.events.append(encodeStamped(events[i], first + quint64(i), lines));
                } catch (...) {
                    lines.truncate(mark);
                    written.events.append(events[i]);
                    written.refused.append({i, std::current_exception()});
                }
            }
            carried.emplace_back(entry, std::move(written));
        } catch (...) {
            entry->fail(std::current_exception());
        }
    }
    if (carried.empty())
        return;
    try {
        writeAtEnd(lines);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        for (auto &[entry, written] : carried)
            entry->fail(failure);
        return;
    }
    for (auto &[entry, written] : carried)
        entry->succeed(std::move(written));
}

namespace {

void truncateNow(WriterState &s, const QList<AgentEvent> &kept)
{
    s.ensureOpen();
    if (!s.regularFile)
        throw FileError(FileError::Kind::System, s.path,
                        QStringLiteral("Cannot rewrite %1: it is not a regular file").arg(s.path), EINVAL);
    const QByteArray old = readWholeFile(s.path);
    const qsizetype headerEnd = old.indexOf(kLineFeed);
    QByteArray content = headerEnd < 0 ? old : old.left(headerEnd);
    content.append(kLineFeed);
    for (const AgentEvent &event : kept) {
        content.append(Transcript::encodeLine(event));
        content.append(kLineFeed);
    }

    struct stat info {};
    if (::fstat(s.fd, &info) != 0)
        throw FileError::fromErrno(QStringLiteral("Cannot inspect"), s.path);
    const Result<> written = AtomicFile::write(s.path, content, info.st_mode & 07777);
    if (!written)
        throw FileError(FileError::Kind::System, s.path, written.error(), EIO);

    // The old descriptor still points at the replaced file.
    const int fd = ::open(QFile::encodeName(s.path).constData(), O_RDWR | O_APPEND | O_CLOEXEC);
    const int code = errno;
    ::close(s.fd);
    s.fd = fd;
    s.end = content.size();
    s.lastSeq = kept.isEmpty() ? 0 : kept.constLast().seq();
    if (fd < 0)
        throw FileError::fromErrno(QStringLiteral("Cannot reopen"), s.path, code);
}

// The written events of one append: on the calling thread when nothing is queued ahead of it
// (a write into the page cache takes microseconds, a hop to the thread and back many times
// that), else behind what is queued. A file that is no regular file may block: always queued.
QCoro::Task<AppendedEvents> appendEvents(std::shared_ptr<WriterState> state, QList<AgentEvent> events)
{
    if (state->regularFile) {
        if (auto done = state->appends.runHereIfIdle(events))
            co_return done->take();
    }
    auto submission = state->appends.submit(std::move(events));
    AppendedEvents written = co_await submission;
    co_return written;
}

QCoro::Task<void> runOnWriter(std::shared_ptr<WriterState> state, std::function<void(WriterState &)> body)
{
    WriterState *const s = state.get();
    auto job = s->executor.run<void>([s, body = std::move(body)] { body(*s); });
    co_await job;
}

// Runs body on the calling thread when the writer is idle and has not opened its file yet: what
// such a writer does without its file takes no trip to another thread.
bool settledHereWhilePending(WriterState &s, const std::function<void(WriterState &)> &body)
{
    bool settled = false;
    std::ignore = s.executor.runHereIfIdle([&] {
        if (s.openPending) {
            body(s);
            settled = true;
        }
    });
    return settled;
}

int openOrThrow(const QString &path, int flags)
{
    // A new transcript holds the user's code and conversation: readable by the user alone.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        throw FileError::fromErrno(QStringLiteral("Cannot open"), path);
    return fd;
}

bool isRegularFile(int fd, const QString &path, qint64 *size)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw FileError::fromErrno(QStringLiteral("Cannot inspect"), path);
    *size = info.st_size;
    return S_ISREG(info.st_mode);
}

SerialExecutor::Threading threadingFor(bool regularFile)
{
    return regularFile ? SerialExecutor::Threading::sharedPool : SerialExecutor::Threading::ownThread;
}

} // namespace

TranscriptWriter::TranscriptWriter(std::shared_ptr<State> state) : m_state(std::move(state)) {}

TranscriptWriter::~TranscriptWriter() = default;

std::unique_ptr<TranscriptWriter> TranscriptWriter::create(const QString &path, const SessionHeader &header)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (const Result<> made = SupportPaths::makePrivatePath(folder); !made)
        throw FileError(FileError::Kind::System, folder,
                        QStringLiteral("Cannot create the folder %1: %2").arg(folder, made.error()), EIO);
    const QByteArray line = Transcript::encodeLine(header) + kLineFeed;

    const int fd = openOrThrow(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND);
    auto closing = qScopeGuard([fd] { ::close(fd); });
    qint64 size = 0;
    const bool regular = isRegularFile(fd, path, &size);
    auto state = std::make_shared<State>(threadingFor(regular));
    closing.dismiss();
    state->path = path;
    state->fd = fd;
    state->regularFile = regular;
    state->writeAtEnd(line);
    return std::unique_ptr<TranscriptWriter>(new TranscriptWriter(std::move(state)));
}

// Continues the file this writer is for: what a rewrite killed before its rename left behind is
// removed, and a last line cut off by a crash is cut back (or given its missing line feed).
void TranscriptWriter::State::openExisting()
{
    AtomicFile::removeStaleTemporaries(path);
    fd = openOrThrow(path, O_RDWR | O_APPEND);
    auto closing = qScopeGuard([this] {
        ::close(fd);
        fd = -1;
    });
    qint64 size = 0;
    regularFile = isRegularFile(fd, path, &size);
    end = 0;
    if (regularFile) {
        const qint64 lineFeed = lastLineFeed(fd, size, path);
        end = lineFeed + 1;
        bool wholeTail = false;
        if (end < size) {
            const QByteArray tail = readRange(fd, end, size - end, path);
            wholeTail = lineFeed < 0 ? decodedWhole<SessionHeader>(tail).has_value()
                                     : decodedWhole<AgentEvent>(tail).has_value();
        }
        if (wholeTail) {
            end = size;
            writeAtEnd(QByteArray(1, kLineFeed));
            qCWarning(lcKelvane).noquote() << "transcript: added the missing line feed of the last line in" << path;
        } else if (lineFeed < 0) {
            throw FileError(FileError::Kind::CorruptFile, path,
                            QStringLiteral("Cannot continue %1: it holds no complete line").arg(path));
        } else if (end < size) {
            if (::ftruncate(fd, end) != 0)
                throw FileError::fromErrno(QStringLiteral("Cannot cut back the incomplete last line of"), path);
            qCWarning(lcKelvane).noquote() << "transcript: cut back" << size - end
                                           << "bytes of an incomplete last line in" << path;
        }
    }
    closing.dismiss();
    openPending = false;
}

std::unique_ptr<TranscriptWriter> TranscriptWriter::openForAppending(const QString &path, quint64 lastSeq)
{
    struct stat info {};
    const bool regular = ::stat(QFile::encodeName(path).constData(), &info) != 0 || S_ISREG(info.st_mode);
    auto state = std::make_shared<State>(threadingFor(regular));
    state->path = path;
    state->openExisting();
    state->lastSeq = lastSeq;
    return std::unique_ptr<TranscriptWriter>(new TranscriptWriter(std::move(state)));
}

std::unique_ptr<TranscriptWriter> TranscriptWriter::openOnFirstUse(const QString &path, quint64 lastSeq)
{
    // The same opening as the first operation's, so that what refuses it is told now.
    const int fd = openOrThrow(path, O_RDWR | O_APPEND);
    auto closing = qScopeGuard([fd] { ::close(fd); });
    qint64 size = 0;
    const bool regular = isRegularFile(fd, path, &size);
    auto state = std::make_shared<State>(threadingFor(regular));
    state->path = path;
    state->regularFile = regular;
    state->openPending = true;
    state->lastSeq = lastSeq;
    return std::unique_ptr<TranscriptWriter>(new TranscriptWriter(std::move(state)));
}

const QString &TranscriptWriter::path() const
{
    return m_state->path;
}

quint64 TranscriptWriter::lastSeq() const
{
    return m_state->lastSeq.load();
}

QCoro::Task<AgentEvent> TranscriptWriter::append(AgentEvent event)
{
    auto appending = appendEvents(m_state, QList<AgentEvent>{std::move(event)});
    AppendedEvents written = co_await appending;
    if (!written.refused.isEmpty())
        std::rethrow_exception(written.refused.first().second);
    co_return std::move(written.events.first());
}

QCoro::Task<AppendedEvents> TranscriptWriter::appendAll(QList<AgentEvent> events)
{
    auto appending = appendEvents(m_state, std::move(events));
    AppendedEvents written = co_await appending;
    co_return written;
}

QCoro::Task<> TranscriptWriter::truncate(QList<AgentEvent> kept)
{
    auto running = runOnWriter(m_state, [kept = std::move(kept)](State &s) { truncateNow(s, kept); });
    co_await running;
}

QCoro::Task<> TranscriptWriter::sync()
{
    // A writer that has not opened its file has written nothing to flush.
    if (settledHereWhilePending(*m_state, [](State &) {}))
        co_return;
    auto running = runOnWriter(m_state, [](State &s) {
        s.ensureOpen();
        if (s.beforeSync)
            s.beforeSync();
        if (::fsync(s.fd) != 0)
            throw FileError::fromErrno(QStringLiteral("Cannot flush"), s.path);
    });
    co_await running;
}

QCoro::Task<> TranscriptWriter::syncBehind()
{
    if (settledHereWhilePending(*m_state, [](State &) {}))
        co_return;
    // Kept for the flush: its caller may drop the writer meanwhile.
    const std::shared_ptr<State> state = m_state;
    // A second descriptor of the file, taken in the writer's order: the flush covers what was
    // written before it, and a close meanwhile leaves it open.
    int duplicate = -1;
    const auto takeDuplicate = [&duplicate](State &s) {
        s.ensureOpen();
        duplicate = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0)
            throw FileError::fromErrno(QStringLiteral("Cannot flush"), s.path);
    };
    if (!state->executor.runHereIfIdle([&] { takeDuplicate(*state); })) {
        auto running = runOnWriter(state, takeDuplicate);
        co_await running;
    }
    QFuture<int> flushing = QtConcurrent::run(blockingPool(), [fd = duplicate, hook = state->beforeSync] {
        if (hook)
            hook();
        const int result = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        return result;
    });
    const int error = co_await flushing;
    if (error != 0)
        throw FileError::fromErrno(QStringLiteral("Cannot flush"), state->path, error);
}

void TranscriptWriter::setBeforeSyncForTesting(std::function<void()> hook)
{
    m_state->beforeSync = std::move(hook);
}

QCoro::Task<> TranscriptWriter::close()
{
    if (settledHereWhilePending(*m_state, [](State &s) { s.openPending = false; }))
        co_return;
    auto running = runOnWriter(m_state, [](State &s) {
        s.ensureOpen();
        const int fd = s.fd;
        s.fd = -1;
        if (::close(fd) != 0)
            throw FileError::fromErrno(QStringLiteral("Cannot close"), s.path);
    });
    co_await running;
}

// ---- The reader ---------------------------------------------------------------------------

TranscriptReader::Contents TranscriptReader::read() const
{
    const QByteArray content = readWholeFile(m_path);
    const qsizetype completeEnd = content.lastIndexOf(kLineFeed) + 1; // 0 when there is no line feed

    std::optional<SessionHeader> header;
    QList<AgentEvent> events;
    QList<SkippedLine> skipped;
    qsizetype lineNumber = 0;
    qsizetype start = 0;
    while (start < completeEnd) {
        const qsizetype stop = content.indexOf(kLineFeed, start);
        const QByteArrayView line(content.constData() + start, stop - start);
        ++lineNumber;
        if (!line.isEmpty()) {
            if (!header) {
                header = JSON::decode<SessionHeader>(line, kLineOptions);
            } else {
                try {
                    events.append(JSON::decode<AgentEvent>(line, kLineOptions));
                } catch (const DecodingError &e) {
                    skipped.append({lineNumber, qint64(start), e.description()});
                    qCWarning(lcKelvane).noquote() << "transcript: skipped line" << lineNumber << "of" << m_path
                                                   << "-" << e.description();
                }
            }
        }
        start = stop + 1;
    }
    // A last line without its line feed counts when it decodes whole.
    bool wholeTail = false;
    if (completeEnd < content.size()) {
        const QByteArrayView tail(content.constData() + completeEnd, content.size() - completeEnd);
        if (!header) {
            header = decodedWhole<SessionHeader>(tail);
            wholeTail = header.has_value();
        } else if (std::optional<AgentEvent> last = decodedWhole<AgentEvent>(tail)) {
            events.append(std::move(*last));
            wholeTail = true;
        }
    }
    if (!header)
        throw FileError(FileError::Kind::CorruptFile, m_path,
                        QStringLiteral("The transcript %1 holds no complete line").arg(m_path));

    std::optional<SkippedLine> torn;
    if (completeEnd < content.size() && !wholeTail) {
        torn = SkippedLine{lineNumber + 1, qint64(completeEnd),
                           QStringLiteral("The last line has no line feed (%1 bytes): an append was cut off")
                               .arg(content.size() - completeEnd)};
        qCWarning(lcKelvane).noquote() << "transcript: incomplete last line in" << m_path;
    }
    return {std::move(*header), std::move(events), std::move(skipped), std::move(torn)};
}

std::optional<TranscriptReader::Ends> TranscriptReader::readEnds() const
{
    // Lines this long are rare: read() handles them.
    constexpr qint64 kWindow = 1 << 16;
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    try {
        qint64 size = 0;
        if (!isRegularFile(fd, m_path, &size) || size < 2)
            return std::nullopt;
        const QByteArray head = readRange(fd, 0, std::min(size, kWindow), m_path);
        const qsizetype headEnd = head.indexOf(kLineFeed);
        if (headEnd <= 0)
            return std::nullopt;
        const qint64 tailStart = std::max<qint64>(0, size - kWindow);
        const QByteArray tail = tailStart == 0 ? head : readRange(fd, tailStart, size - tailStart, m_path);
        if (tail.size() != size - tailStart || !tail.endsWith(kLineFeed))
            return std::nullopt;
        const qsizetype lastStart = tail.lastIndexOf(kLineFeed, tail.size() - 2) + 1;
        // The last line must lie whole in the window and after the header line.
        if (lastStart == 0 && tailStart > 0)
            return std::nullopt;
        if (tailStart + lastStart <= headEnd)
            return std::nullopt;
        std::optional<SessionHeader> header = decodedWhole<SessionHeader>(QByteArrayView(head).first(headEnd));
        std::optional<AgentEvent> last =
            decodedWhole<AgentEvent>(QByteArrayView(tail).sliced(lastStart, tail.size() - 1 - lastStart));
        if (!header || !last)
            return std::nullopt;
        return Ends{std::move(*header), std::move(*last)};
    } catch (const FileError &) {
        return std::nullopt;
    }
}

} // namespace kelvane
