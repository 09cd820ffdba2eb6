#include "Git/ConfigListingCache.h"

#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <sys/stat.h>
#include <time.h>

namespace kelvane {

namespace {

qint64 nanoseconds(const timespec &t) { return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// A path git printed or read, relative ones from folder.
QString absoluteFrom(const QString &folder, const QString &path)
{
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir(folder).absoluteFilePath(path));
}

QString canonical(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(path) : resolved;
}

std::optional<QString> nonEmpty(const QMap<QString, QString> &environment, const char *name)
{
    const auto found = environment.constFind(QLatin1String(name));
    if (found == environment.cend() || found->isEmpty())
        return std::nullopt;
    return *found;
}

bool isInclude(const QByteArray &key)
{
    const QByteArray folded = key.toLower();
    return folded == "include.path" || (folded.startsWith("includeif.") && folded.endsWith(".path"));
}

// A path git printed, as text; none when its bytes are not UTF-8 (it could not be named again).
std::optional<QString> pathText(QByteArrayView bytes)
{
    if (!bytes.isValidUtf8())
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

// Where an include names its file, as git resolves it; none for a form we do not follow.
std::optional<QString> includeTarget(const QString &value, const QString &includingFile,
                                     const QMap<QString, QString> &environment)
{
    if (value.startsWith(QLatin1String("~/"))) {
        const std::optional<QString> home = nonEmpty(environment, "HOME");
        if (!home)
            return std::nullopt;
        return QDir::cleanPath(*home + value.mid(1));
    }
    if (value.startsWith(u'~') || value.startsWith(QLatin1String("%(")) || value.isEmpty())
        return std::nullopt;
    return absoluteFrom(QFileInfo(includingFile).absolutePath(), value);
}

} // namespace

bool ConfigListingEntry::fromRepository() const
{
    return scope == "local" || scope == "worktree";
}

ConfigListingCache &ConfigListingCache::shared()
{
    static ConfigListingCache cache;
    return cache;
}

// A scope, an origin, then "key\nvalue" (or a bare key), each ended by NUL.
QList<ConfigListingEntry> ConfigListingCache::parse(const QByteArray &listing)
{
    QList<ConfigListingEntry> entries;
    const QByteArrayList fields = listing.split('\0');
    for (qsizetype i = 0; i + 2 < fields.size(); i += 3) {
        const QByteArray &entry = fields[i + 2];
        const qsizetype newline = entry.indexOf('\n');
        entries.append(ConfigListingEntry{fields[i], fields[i + 1], newline < 0 ? entry : entry.left(newline),
                                          newline < 0 ? QByteArray() : entry.mid(newline + 1)});
    }
    return entries;
}

qint64 ConfigListingCache::wallClockNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

QString ConfigListingCache::keyOf(const QString &executable, const std::optional<GitLocation> &at, const QString &cwd)
{
    const QChar nul(0);
    if (at)
        return executable + nul + QStringLiteral("at") + nul + at->workTree + nul + at->gitDir + nul + at->commonDir;
    return executable + nul + QStringLiteral("in") + nul + cwd;
}

ConfigListingCache::Stamp ConfigListingCache::stampOf(const QByteArray &path)
{
    Stamp stamp;
    stamp.path = path;
    struct stat info{};
    if (::stat(path.constData(), &info) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.mode = info.st_mode;
    // A folder (a main checkout's .git) changes with every lock file git makes in it; which
    // folder it is is what counts.
    if (S_ISDIR(info.st_mode))
        return stamp;
    stamp.size = info.st_size;
    stamp.modifiedNs = nanoseconds(info.st_mtim);
    stamp.changedNs = nanoseconds(info.st_ctim);
    return stamp;
}

std::optional<QList<ConfigListingEntry>> ConfigListingCache::find(const QString &key,
                                                                  const QMap<QString, QString> &environment)
{
    const QMutexLocker lock(&m_mutex);
    const auto found = m_listings.find(key);
    if (found == m_listings.end() || found->environment != environment)
        return std::nullopt;
    for (const Stamp &stamp : std::as_const(found->stamps)) {
        if (stampOf(stamp.path) != stamp) {
            m_listings.erase(found);
            return std::nullopt;
        }
    }
    return found->entries;
}

void ConfigListingCache::store(const QString &key, const QMap<QString, QString> &environment,
                               const std::optional<GitLocation> &at, const QString &cwd,
                               const QList<ConfigListingEntry> &entries, qint64 readStartNs,
                               const std::optional<QString> &systemFile)
{
    QStringList files;
    if (const std::optional<QString> system = nonEmpty(environment, "GIT_CONFIG_SYSTEM"))
        files << *system;
    else if (systemFile)
        files << *systemFile;
    else
        return;
    if (const std::optional<QString> global = nonEmpty(environment, "GIT_CONFIG_GLOBAL")) {
        files << *global;
    } else {
        const std::optional<QString> home = nonEmpty(environment, "HOME");
        if (home)
            files << *home + QStringLiteral("/.gitconfig");
        if (const std::optional<QString> xdg = nonEmpty(environment, "XDG_CONFIG_HOME"))
            files << *xdg + QStringLiteral("/git/config");
        else if (home)
            files << *home + QStringLiteral("/.config/git/config");
    }

    // Without a location git finds the repository from the folder, as GitLocation reads it;
    // the listing must then show that git read that repository's config.
    const std::optional<GitLocation> where = at ? at : GitLocation::ofMainCheckout(cwd);
    if (!where)
        return;
    if (!at) {
        files << FilePaths::appendingComponent(cwd, QStringLiteral(".git"))
              << FilePaths::appendingComponent(where->gitDir, QStringLiteral("commondir"));
    }
    const QString repositoryConfig = FilePaths::appendingComponent(where->commonDir, QStringLiteral("config"));
    files << repositoryConfig << FilePaths::appendingComponent(where->gitDir, QStringLiteral("config.worktree"))
          << FilePaths::appendingComponent(where->gitDir, QStringLiteral("HEAD"));

    const QString expected = canonical(repositoryConfig);
    bool readRepository = false;
    for (const ConfigListingEntry &entry : entries) {
        if (entry.origin == "command line:")
            continue;
        const std::optional<QString> origin = pathText(entry.origin);
        if (!origin || !entry.origin.startsWith("file:"))
            return;
        const QString file = absoluteFrom(cwd, origin->mid(5));
        files << file;
        if (entry.scope == "local" && canonical(file) == expected)
            readRepository = true;
        if (isInclude(entry.key)) {
            const std::optional<QString> value = pathText(entry.value);
            const std::optional<QString> target = value ? includeTarget(*value, file, environment) : std::nullopt;
            if (!target)
                return;
            files << *target;
        }
    }
    if (!readRepository)
        return;

    QList<Stamp> stamps;
    QSet<QString> seen;
    for (const QString &file : std::as_const(files)) {
        if (seen.contains(file))
            continue;
        seen.insert(file);
        Stamp stamp = stampOf(QFile::encodeName(file));
        // Changed in the moment of the reading: a later change could leave the same times.
        if (stamp.exists && (stamp.modifiedNs >= readStartNs - kRacyNs || stamp.changedNs >= readStartNs - kRacyNs))
            return;
        stamps.append(std::move(stamp));
    }

    const QMutexLocker lock(&m_mutex);
    if (m_listings.size() >= kMostListings)
        m_listings.clear();
    m_listings.insert(key, Listing{environment, std::move(stamps), entries});
}

std::optional<std::optional<QString>> ConfigListingCache::systemFile(const QString &executable, const QString &path) const
{
    const QMutexLocker lock(&m_mutex);
    const auto found = m_systemFiles.constFind(executable + QChar(0) + path);
    if (found == m_systemFiles.cend())
        return std::nullopt;
    return *found;
}

void ConfigListingCache::setSystemFile(const QString &executable, const QString &path, std::optional<QString> file)
{
    const QMutexLocker lock(&m_mutex);
    m_systemFiles.insert(executable + QChar(0) + path, std::move(file));
}

} // namespace kelvane
