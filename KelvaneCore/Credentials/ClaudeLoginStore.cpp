#include "ClaudeLoginStore.h"

#include "Async/BlockingPool.h"
#include "Base/KelvaneLog.h"
#include "Domain/JSONValue.h"
#include "Platform/SupportPaths.h"
#include "Util/AtomicFile.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDateTime>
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

std::optional<QString> stringMember(const JSONValue &object, const char *name)
{
    const std::optional<JSONValue> value = object[name];
    return value ? value->stringValue() : std::nullopt;
}

bool nonEmptyString(const JSONValue &object, const char *name)
{
    const std::optional<QString> text = stringMember(object, name);
    return text && !text->isEmpty();
}

WriteBack routine()
{
    return {};
}

WriteBack refused(const QString &reason)
{
    return {WriteBack::Verdict::refused, reason, {}};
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

std::optional<double> expiresAtSeconds(const QString &text)
{
    const std::optional<double> value = expiresAt(text);
    if (!value)
        return std::nullopt;
    return *value >= 1e11 ? *value / 1000 : *value;
}

WriteBack decideWriteBack(const QString &candidate, const std::optional<QString> &current, double nowSeconds)
{
    if (!current || !isValidLogin(candidate) || candidate == *current)
        return routine();
    const std::optional<double> candidateExpiry = expiresAtSeconds(candidate);
    const std::optional<double> currentExpiry = expiresAtSeconds(*current);
    if (!candidateExpiry || !currentExpiry || *candidateExpiry <= *currentExpiry)
        return routine();
    const std::optional<JSONValue> document = JSONValue::tryParse(current->toUtf8());
    const std::optional<JSONValue> here = login(*current);
    const std::optional<JSONValue> there = login(candidate);
    if (!document || !here || !isValidLogin(*current))
        return refused(QStringLiteral("the login here is not a valid login to refresh"));
    // Every value in the sandbox's file is the agent's to choose: the refresh token is the one
    // thing that ties it to this machine's login, as the agent was handed no other.
    if (stringMember(*there, "refreshToken") != stringMember(*here, "refreshToken"))
        return refused(QStringLiteral("its refresh token is not the one this computer handed in"));
    if (stringMember(*there, "accessToken") == stringMember(*here, "accessToken"))
        return routine();
    if (*candidateExpiry > nowSeconds + double(kLongestLoginAheadSeconds))
        return refused(QStringLiteral("it says it expires more than %1 hours from now").arg(kLongestLoginAheadSeconds / 3600));

    JSONValue::Object members = *document->objectValue();
    JSONValue::Object oauth = *here->objectValue();
    oauth[QStringLiteral("accessToken")] = *(*there)["accessToken"];
    oauth[QStringLiteral("expiresAt")] = *(*there)["expiresAt"];
    members[QStringLiteral("claudeAiOauth")] = JSONValue(std::move(oauth));
    const JSONValue merged(std::move(members));
    // Nothing but the refresh: the tool's own text is kept as it laid it out.
    if (JSONValue::tryParse(candidate.toUtf8()) == merged)
        return {WriteBack::Verdict::take, {}, candidate.toUtf8()};
    try {
        return {WriteBack::Verdict::take, {}, merged.encodedData()};
    } catch (...) {
        return refused(QStringLiteral("the refreshed login cannot be written"));
    }
}

bool shouldWriteBack(const QString &candidate, const std::optional<QString> &current, double nowSeconds)
{
    return decideWriteBack(candidate, current, nowSeconds).verdict == WriteBack::Verdict::take;
}

bool shouldWriteBack(const QString &candidate, const std::optional<QString> &current)
{
    return shouldWriteBack(candidate, current, double(QDateTime::currentSecsSinceEpoch()));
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
    const WriteBack decided = decideWriteBack(*candidate, current, double(QDateTime::currentSecsSinceEpoch()));
    if (decided.verdict == WriteBack::Verdict::refused) {
        qCWarning(lcKelvane).noquote() << "the Claude login in" << containerFile << "was not taken:" << decided.reason;
        return;
    }
    if (decided.verdict != WriteBack::Verdict::take)
        return;
    // The login as it was stays at hand, should the refreshed one not work.
    if (!AtomicFile::write(path + QStringLiteral(".previous"), *bytes, 0600))
        return;
    (void)AtomicFile::write(path, decided.merged, 0600);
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
