#include "ClaudeLoginStore.h"

#include "Async/BlockingPool.h"
#include "Domain/JSONValue.h"
#include "Platform/SupportPaths.h"
#include "Util/AtomicFile.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::ClaudeLoginStore {

namespace {

std::optional<QString> utf8Text(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QByteArray> readAll(int fd)
{
    QByteArray data;
    char chunk[16384];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return data;
        data.append(chunk, n);
    }
}

// An open descriptor, closed (and its lock released) with the object.
class Descriptor final
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

// The sandbox's file: only a regular file at that very path. The agent in the sandbox can
// write the folder, so a symbolic link there must not make us read a file of this machine,
// nor a pipe keep us waiting.
std::optional<QString> readContainerFile(const QString &path)
{
    const Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const std::optional<QByteArray> bytes = readAll(fd.get());
    return bytes ? utf8Text(*bytes) : std::nullopt;
}

// Opens the login here and takes its advisory lock. Whoever held the lock before us may have
// replaced the file meanwhile; then the descriptor names the old file, and we start over on
// the new one. -1 when there is no login file.
int lockExistingLogin(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        struct stat held {};
        struct stat named {};
        if (locked != 0 || ::fstat(fd, &held) != 0) {
            ::close(fd);
            return -1;
        }
        if (::stat(name.constData(), &named) != 0) {
            ::close(fd);
            return -1; // removed while we waited
        }
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    return -1;
}

std::optional<JSONValue> login(const QString &text)
{
    const std::optional<JSONValue> document = JSONValue::tryParse(text.toUtf8());
    if (!document || !document->objectValue())
        return std::nullopt;
    std::optional<JSONValue> oauth = (*document)["claudeAiOauth"];
    if (!oauth || !oauth->objectValue())
        return std::nullopt;
    return oauth;
}

bool nonEmptyString(const JSONValue &object, const char *name)
{
    const std::optional<JSONValue> value = object[name];
    const std::optional<QString> text = value ? value->stringValue() : std::nullopt;
    return text && !text->isEmpty();
}

} // namespace

QString credentialsPath()
{
    // The tool keeps its login under its configuration folder when one is set.
    const QString configDir = qEnvironmentVariable("CLAUDE_CONFIG_DIR");
    if (!configDir.isEmpty())
        return configDir + QStringLiteral("/.credentials.json");
    return SupportPaths::homeDirectory() + QStringLiteral("/.claude/.credentials.json");
}

std::optional<QByteArray> readData()
{
    const QString path = credentialsPath();
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return data;
}

bool isValidLogin(const QString &text)
{
    const std::optional<JSONValue> oauth = login(text);
    return oauth && nonEmptyString(*oauth, "accessToken") && nonEmptyString(*oauth, "refreshToken");
}

std::optional<double> expiresAt(const QString &text)
{
    const std::optional<JSONValue> oauth = login(text);
    const std::optional<JSONValue> value = oauth ? (*oauth)["expiresAt"] : std::nullopt;
    if (!value)
        return std::nullopt;
    if (const std::optional<double> number = value->numberValue())
        return number;
    if (const std::optional<QString> string = value->stringValue()) {
        bool ok = false;
        const double number = string->toDouble(&ok);
        if (ok)
            return number;
    }
    return std::nullopt;
}

bool shouldWriteBack(const QString &candidate, const std::optional<QString> &current)
{
    if (!isValidLogin(candidate))
        return false;
    const std::optional<double> candidateExpiry = expiresAt(candidate);
    if (!candidateExpiry || !current || candidate == *current)
        return false;
    const std::optional<double> currentExpiry = expiresAt(*current);
    return currentExpiry && *candidateExpiry > *currentExpiry;
}

void writeBackIfNewer(const QString &containerFile)
{
    const std::optional<QString> candidate = readContainerFile(containerFile);
    if (!candidate)
        return;

    static std::mutex writeBacks;
    const std::lock_guard<std::mutex> turn(writeBacks);
    const QString path = credentialsPath();
    const Descriptor host(lockExistingLogin(path));
    if (host.get() < 0)
        return; // there is no login here, and we never make one
    const std::optional<QByteArray> bytes = readAll(host.get());
    const std::optional<QString> current = bytes ? utf8Text(*bytes) : std::nullopt;
    if (!shouldWriteBack(*candidate, current))
        return;
    (void)AtomicFile::write(path, candidate->toUtf8(), 0600);
}

QCoro::Task<void> writeBackIfNewerInBackground(QString containerFile)
{
    // A named future: GCC destroys a temporary with a destructor inside a co_await expression
    // twice, and the lambda holding the path would be one.
    QFuture<void> done = QtConcurrent::run(
        blockingPool(), [containerFile = std::move(containerFile)] { writeBackIfNewer(containerFile); });
    co_await done;
}

} // namespace kelvane::ClaudeLoginStore
