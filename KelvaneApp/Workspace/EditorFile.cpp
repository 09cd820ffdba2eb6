#include "EditorFile.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::EditorFile {

namespace {

const QByteArray kBom("\xEF\xBB\xBF", 3);

// The stamp of the regular file open at a descriptor, as ContainedFile::inspect gives it.
Stamp stampOf(const struct stat &st)
{
    Stamp stamp;
    stamp.kind = ContainedFile::Entry::Kind::file;
    stamp.size = qint64(st.st_size);
    stamp.modifiedNs = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.inode = quint64(st.st_ino);
    stamp.device = quint64(st.st_dev);
    stamp.mode = st.st_mode;
    return stamp;
}

Loaded refused(const QString &reason, Stamp stamp = {})
{
    Loaded loaded;
    loaded.outcome = Loaded::Outcome::refused;
    loaded.reason = reason;
    loaded.stamp = stamp;
    return loaded;
}

// The path with every link resolved; empty when it cannot be resolved.
QString realPath(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

bool inside(const QString &path, const QString &root)
{
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

// Why the text cannot be written back as it was read, or empty.
QString readOnlyReason(const QString &text, const QString &path, const QString &root)
{
    if (!root.isEmpty()) {
        const QString realRoot = realPath(root);
        const QString real = realPath(path);
        if (!realRoot.isEmpty() && !real.isEmpty() && !inside(real, realRoot))
            return QStringLiteral("Read-only: this file is %1, outside the worktree.").arg(real);
    }
    if (text.contains(QChar(0x2028)) || text.contains(QChar(0x2029)))
        return QStringLiteral("Read-only: the file has Unicode line or paragraph separators, which the editor would change.");
    qsizetype line = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            line = 0;
        } else if (++line > kMaxLineUnits) {
            return QStringLiteral("Read-only: a line is longer than 10,000 characters.");
        }
    }
    return {};
}

} // namespace

QString couldNotRead()
{
    return QStringLiteral("Couldn't read this file.");
}

QString binary()
{
    return QStringLiteral("Binary file \u2014 no text preview.");
}

QString notUtf8()
{
    return QStringLiteral("Not UTF-8 text \u2014 Kelvane edits UTF-8 files only.");
}

QString tooLarge(qint64 bytes)
{
    return QStringLiteral("File is too large to edit (%1 KB).").arg(bytes / 1024);
}

QString notRegular()
{
    return QStringLiteral("Not a regular file \u2014 nothing to edit.");
}

Stamp stamp(const Place &place)
{
    return place.valid() ? ContainedFile::inspect(place.root, place.path) : Stamp();
}

// Where the file at path is written: below its worktree's real folder when it resolves there,
// below its own folder when there is no worktree; nowhere when it resolves outside the worktree.
Place placeOf(const QString &path, const QString &root)
{
    const QString real = realPath(path);
    if (real.isEmpty())
        return {};
    const QString base = root.isEmpty() ? QFileInfo(real).absolutePath() : realPath(root);
    if (base.isEmpty() || !ContainedFile::isBelow(base, real))
        return {};
    return {base, real};
}

Loaded read(const QString &path, const QString &root)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0)
        return refused(couldNotRead());
    if (S_ISDIR(st.st_mode)) {
        Loaded folder;
        folder.outcome = Loaded::Outcome::folder;
        return folder;
    }
    // Non-blocking, so that a FIFO cannot hold the open; only a regular file is read. Inside the
    // worktree no link on the way is followed: the file read is the one a save replaces.
    const Place place = placeOf(path, root);
    int fd = -1;
    if (place.valid()) {
        const Result<int> opened = ContainedFile::openForReading(place.root, place.path);
        if (opened)
            fd = *opened;
        else if (ContainedFile::inspect(place.root, place.path).kind == ContainedFile::Entry::Kind::other)
            return refused(notRegular());
    } else {
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0)
        return refused(couldNotRead());
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0)
        return refused(couldNotRead());
    if (!S_ISREG(st.st_mode))
        return refused(notRegular());
    const Stamp stamp = stampOf(st);
    if (st.st_size > kMaxBytes)
        return refused(tooLarge(st.st_size), stamp);
    // At most one byte past the limit: a file that grew since fstat is refused, not read whole.
    QByteArray bytes(kMaxBytes + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return refused(couldNotRead(), stamp);
        }
        if (n == 0)
            break;
        filled += n;
    }
    if (filled > kMaxBytes)
        return refused(tooLarge(filled), stamp);
    bytes.truncate(filled);

    Loaded loaded;
    loaded.stamp = stamp;
    loaded.place = place;
    loaded.format.bom = bytes.startsWith(kBom);
    // Stateless: a truncated sequence at the end is an error, not a pending state. The one BOM
    // kept aside is the format's; a second is text, which the decoder would drop by default.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(bytes).sliced(loaded.format.bom ? 3 : 0));
    // A NUL byte is no text in any encoding; other bytes that are not UTF-8 are text in
    // another encoding (Latin-1, a legacy code page), which the editor would not write back.
    if (bytes.contains('\0'))
        return refused(binary(), stamp);
    if (decoder.hasError())
        return refused(notUtf8(), stamp);

    const qsizetype crlf = text.count(QLatin1String("\r\n"));
    const qsizetype cr = text.count(QLatin1Char('\r'));
    const qsizetype lf = text.count(QLatin1Char('\n'));
    QString reason;
    if (cr > crlf || (crlf > 0 && lf > crlf)) {
        reason = QStringLiteral("Read-only: the file mixes line endings, which the editor would change.");
    } else if (crlf > 0) {
        loaded.format.crlf = true;
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    }
    if (reason.isEmpty())
        reason = readOnlyReason(text, path, root);
    loaded.outcome = reason.isEmpty() ? Loaded::Outcome::editable : Loaded::Outcome::readOnly;
    loaded.reason = reason;
    loaded.text = std::move(text);
    return loaded;
}

QByteArray encode(const QString &text, Format format)
{
    QByteArray bytes = format.bom ? kBom : QByteArray();
    if (format.crlf) {
        QString withCrlf = text;
        withCrlf.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
        bytes += withCrlf.toUtf8();
    } else {
        bytes += text.toUtf8();
    }
    return bytes;
}

Saved write(const Place &place, const QString &text, Format format, mode_t mode)
{
    Saved saved;
    if (!place.valid()) {
        saved.error = QStringLiteral("the file is outside the worktree");
        return saved;
    }
    const Result<ContainedFile::Entry> written = ContainedFile::write(place.root, place.path, encode(text, format), mode);
    if (!written) {
        saved.error = written.error();
        return saved;
    }
    saved.ok = true;
    saved.stamp = stamp(place);
    return saved;
}

} // namespace kelvane::EditorFile
