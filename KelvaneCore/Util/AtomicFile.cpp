#include "AtomicFile.h"

#include "Util/ErrorText.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::AtomicFile {

namespace {

// mkstemp() replaces the six X with letters and digits.
const QByteArray kTemporarySuffix = QByteArrayLiteral("XXXXXX");
// The longest file name the usual Linux file systems take, in bytes.
constexpr qsizetype kMaxNameBytes = 255;

// What a temporary of the file begins with: ".<name>.", or, where that would make the name
// too long for the file system, "." and a digest of the name.
QByteArray temporaryPrefix(const QByteArray &fileName)
{
    const QByteArray plain = '.' + fileName + '.';
    if (plain.size() + kTemporarySuffix.size() <= kMaxNameBytes)
        return plain;
    return '.' + QCryptographicHash::hash(fileName, QCryptographicHash::Sha256).toHex().left(32) + '.';
}

QString systemError(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, ErrorText::ofErrno(errno));
}

Result<> fail(const QString &message)
{
    return Result<>::failure(message);
}

bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

Result<> write(const QString &path, const QByteArray &data, mode_t mode)
{
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("cannot create %1").arg(folder));

    QByteArray temporary =
        QFile::encodeName(folder) + '/' + temporaryPrefix(QFile::encodeName(target.fileName())) + kTemporarySuffix;
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return fail(systemError(QStringLiteral("cannot create a temporary file in %1").arg(folder)));

    const auto abandon = [&](const QString &message) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        errno = saved;
        return fail(systemError(message));
    };
    if (::fchmod(fd, mode) != 0)
        return abandon(QStringLiteral("cannot set the mode of %1").arg(QFile::decodeName(temporary)));
    if (!writeAll(fd, data))
        return abandon(QStringLiteral("cannot write %1").arg(QFile::decodeName(temporary)));
    if (::fsync(fd) != 0)
        return abandon(QStringLiteral("cannot flush %1").arg(QFile::decodeName(temporary)));
    if (::close(fd) != 0) {
        const QString message = systemError(QStringLiteral("cannot close %1").arg(QFile::decodeName(temporary)));
        ::unlink(temporary.constData());
        return fail(message);
    }
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString message = systemError(QStringLiteral("cannot replace %1").arg(path));
        ::unlink(temporary.constData());
        return fail(message);
    }
    // The rename itself is durable only once the folder's entry is on disk.
    if (const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// One read of the folder, straight from the directory entries: it runs for every transcript a
// launch opens, where a listing that filters and sorts cost more than the rest of the opening.
qsizetype removeStaleTemporaries(const QString &path)
{
    const QFileInfo target(path);
    const QByteArray folder = QFile::encodeName(target.absolutePath());
    const QByteArray prefix = temporaryPrefix(QFile::encodeName(target.fileName()));
    const qsizetype randomLength = kTemporarySuffix.size();
    DIR *const listing = ::opendir(folder.constData());
    if (!listing)
        return 0;
    const int folderFd = ::dirfd(listing);
    qsizetype removed = 0;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArrayView name(entry->d_name);
        if (entry->d_type == DT_DIR || name.size() != prefix.size() + randomLength || !name.startsWith(prefix))
            continue;
        const QByteArrayView random = name.sliced(prefix.size());
        const bool fromMkstemp = std::all_of(random.begin(), random.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        if (fromMkstemp && ::unlinkat(folderFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

} // namespace kelvane::AtomicFile
