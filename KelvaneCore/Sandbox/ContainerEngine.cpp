#include "ContainerEngine.h"

#include "Async/BlockingPool.h"
#include "Credentials/GitHubCredentialStore.h"
#include "Platform/SupportPaths.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/Project.h"
#include "Sandbox/BlobStream.h"
#include "Sandbox/DiskFloor.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/FileTree.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/ImageReference.h"
#include "Sandbox/InstanceDisk.h"
#include "Sandbox/LayerUnpacker.h"
#include "Sandbox/ProcessIdentity.h"
#include "Util/FileError.h"
#include "Util/TreeRemoval.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSaveFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QUuid>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {

Q_LOGGING_CATEGORY(lcImages, "com.kelvane.sandbox.images")

const QString kRecordFile = QStringLiteral("instance.json");
const QString kImageFile = QStringLiteral("image.json");
const QString kRetiredPrefix = QStringLiteral(".retired-");
const QString kBuildPrefix = QStringLiteral(".pull-");
const QString kNewInstancePrefix = QStringLiteral(".new-");
const QString kDiskImage = QStringLiteral("/disk.ext4");
const QString kDiskMount = QStringLiteral("/disk");

QString freshUUID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw FileError::fromErrno(QStringLiteral("cannot create"), path);
}

QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool writeJson(const QString &path, const QJsonObject &object)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return file.commit();
}

// A container name becomes a folder name: nothing that walks elsewhere.
bool isSafeName(const QString &name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/'))
           && !name.contains(QChar(0)) && name.toUtf8().size() <= 200;
}

bool isMountPoint(const QString &path)
{
    struct stat self;
    struct stat parent;
    const QByteArray encoded = QFile::encodeName(path);
    const QByteArray up = QFile::encodeName(QFileInfo(path).absolutePath());
    if (lstat(encoded.constData(), &self) != 0 || lstat(up.constData(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev;
}

// Whether an overlay can be mounted here (not, for instance, with the storage on an overlay).
bool probeOverlay(const QString &parent)
{
    const QString probe = parent + QLatin1String("/.probe-") + freshUUID();
    bool works = false;
    if (QDir().mkpath(probe + QLatin1String("/lower")) && QDir().mkpath(probe + QLatin1String("/upper"))
        && QDir().mkpath(probe + QLatin1String("/work")) && QDir().mkpath(probe + QLatin1String("/merged"))) {
        const QByteArray target = QFile::encodeName(probe + QLatin1String("/merged"));
        const QByteArray data =
            QFile::encodeName(QStringLiteral("lowerdir=%1/lower,upperdir=%1/upper,workdir=%1/work").arg(probe));
        works = ::mount("overlay", target.constData(), "overlay", 0, data.constData()) == 0;
        if (works)
            ::umount2(target.constData(), MNT_DETACH);
        else
            qCInfo(lcImages) << "overlay mounts do not work here, containers get copies:" << strerror(errno);
    }
    std::ignore = TreeRemoval::remove(probe);
    return works;
}

// The folders made on a new disk: an overlay's upper and work folders; a copy brings its own.
// A disk made ahead is taken only with the same ones.
QStringList foldersOnDisk(bool overlay)
{
    return overlay ? QStringList{QStringLiteral("upper"), QStringLiteral("work")} : QStringList{};
}

// Its unmount and deletion block: on the pool.
void discardSpareDisk(std::shared_ptr<SpareDisk> spare)
{
    (void)QtConcurrent::run(blockingPool(), [spare = std::move(spare)]() mutable { spare.reset(); });
}

QCoro::Task<bool> removeInBackground(QString path)
{
    QFuture<bool> removing = QtConcurrent::run(blockingPool(), [path] { return TreeRemoval::remove(path).ok(); });
    co_return co_await removing;
}

} // namespace

struct ContainerEngine::InstanceRecord
{
    QString name;
    QString image;
    bool overlay = false;
    QString key;
    QString buildID;
};

ContainerEngine::ContainerEngine(Options options)
    : m_root(options.storageRoot ? *options.storageRoot : defaultStorageRoot())
    , m_defaultImage(options.defaultImage.isEmpty() ? ProjectSandbox::defaultImage() : options.defaultImage)
    , m_options(std::move(options))
    , m_runtimeFolder(m_options.runtimeFolder.isEmpty() ? defaultRuntimeFolder() : m_options.runtimeFolder)
    , m_token(freshUUID())
{
    liveEngineTokens().insert(m_token);
    // Guest roots left bound by an engine of this store that ended without stopping its
    // containers; those of another live one stay. Unmounting takes milliseconds a root: off
    // this thread, beside whatever the launch does meanwhile; a start awaits it.
    if (::geteuid() == 0) {
        m_guestRootsReleasing = QtConcurrent::run(
            blockingPool(), [folder = QFileInfo(guestRootPath(QStringLiteral("x"))).absolutePath(),
                             bundles = m_runtimeFolder + QLatin1String("/bundles"), token = m_token,
                             tokens = liveEngineTokens()] {
                const QDir bound(folder);
                for (const QString &name : bound.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
                    if (!ownedElsewhereBy(bundles, name, token, tokens))
                        unbindGuestRootAt(bound.filePath(name));
                }
            });
    }
}

ContainerEngine::ContainerEngine()
    : ContainerEngine(Options{})
{
}

// The layers' bytes handed from the pull (on this thread) to the unpacker (on a worker), in order.
struct ContainerEngine::LayerFeed final
{
    void push(std::shared_ptr<BlobStream> layer)
    {
        const std::lock_guard lock(m_mutex);
        if (m_closed) {
            layer->fail(QStringLiteral("the build stopped"));
            return;
        }
        m_layers.push_back(layer);
        m_pushed.push_back(std::move(layer));
        m_changed.notify_one();
    }
    // No more layers: the unpacker finishes with what it has. A layer that is not all there by
    // now never will be: a reader waiting for it stops.
    void close()
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        for (const std::shared_ptr<BlobStream> &layer : m_pushed)
            layer->fail(QStringLiteral("the build stopped"));
        m_changed.notify_one();
    }
    [[nodiscard]] std::unique_ptr<LayerSource> next()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_layers.empty() || m_closed; });
        if (m_layers.empty())
            return nullptr;
        const std::shared_ptr<BlobStream> layer = std::move(m_layers.front());
        m_layers.pop_front();
        return layer->reader();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<BlobStream>> m_layers;
    std::vector<std::shared_ptr<BlobStream>> m_pushed; // all of them, to stop on close
    bool m_closed = false;
};

ContainerEngine::~ContainerEngine()
{
    // Short, and it must not unmount what the next engine of this store binds.
    m_guestRootsReleasing.waitForFinished();
    // A disk made ahead goes with its engine: unmounted, its file deleted. Taken out of the
    // future, so that it goes here and not with the pool's last reference.
    if (m_spareDisk) {
        m_spareDisk->waitForFinished();
        (void)m_spareDisk->takeResult();
        m_spareDisk.reset();
    }
    liveEngineTokens().remove(m_token);
    // A container left running is a leftover for the next engine to remove; nothing execs
    // into it any more.
    for (auto it = m_live.keyBegin(); it != m_live.keyEnd(); ++it)
        unbindGuestRoot(*it);
    // An unpacker still waiting for layers stops with an error; the pool waits for it.
    for (const std::weak_ptr<LayerFeed> &feed : std::as_const(m_feeds)) {
        if (const std::shared_ptr<LayerFeed> open = feed.lock())
            open->close();
    }
}

QString ContainerEngine::defaultStorageRoot()
{
    return SupportPaths::dataDirectory() + QLatin1String("/containers");
}

QCoro::Task<ContainerRuntime> ContainerEngine::sharedVMM()
{
    // A copy: co_return moves from what it is given.
    if (m_runtime)
        co_return ContainerRuntime(*m_runtime);
    QString runc;
    if (m_options.runtimeSearchPath.isEmpty()) {
        runc = QStandardPaths::findExecutable(QStringLiteral("runc"));
        if (runc.isEmpty())
            runc = QStandardPaths::findExecutable(QStringLiteral("runc"),
                                                  {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    } else {
        runc = QStandardPaths::findExecutable(QStringLiteral("runc"), m_options.runtimeSearchPath);
    }
    if (runc.isEmpty())
        throw ContainerError::unavailable(QStringLiteral("runc is not installed (Debian package runc)"));
    if (geteuid() != 0 && !QFileInfo::exists(QStringLiteral("/proc/self/ns/user")))
        throw ContainerError::unavailable(
            QStringLiteral("this kernel has no user namespaces, and Kelvane does not run as root"));
    const QString helper = m_options.guestHelper.isEmpty() ? QStringLiteral(KELVANE_GUEST_HELPER) : m_options.guestHelper;
    if (!QFileInfo(helper).isExecutable())
        throw ContainerError::unavailable(QStringLiteral("the container helper %1 is missing: build Kelvane again").arg(helper));
    m_runtime = ContainerRuntime{runc, helper};
    co_return ContainerRuntime(*m_runtime);
}

BlobStore &ContainerEngine::sharedImageStore()
{
    if (!m_imageStore) {
        const QString folder = m_root + QLatin1String("/imagestore");
        makeFolder(folder + QLatin1String("/blobs/sha256"));
        m_imageStore.emplace(folder);
        m_registry = std::make_unique<RegistryClient>(
            *m_imageStore, RegistryClient::Options{3, m_options.architecture, m_options.allowPlainHttpLoopback});
    }
    return *m_imageStore;
}

QCoro::Task<RegistryAuthInputs> ContainerEngine::gatherAuthInputs(QString defaultImage, const SettingsStore *settings,
                                                                  GitHubCredentialStore *credentials)
{
    RegistryAuthInputs inputs;
    inputs.defaultImage = std::move(defaultImage);
    if (qEnvironmentVariableIsSet("KELVANE_REGISTRY_TOKEN"))
        inputs.envToken = qEnvironmentVariable("KELVANE_REGISTRY_TOKEN");
    if (qEnvironmentVariableIsSet("KELVANE_REGISTRY_USER"))
        inputs.envUser = qEnvironmentVariable("KELVANE_REGISTRY_USER");
    if (settings)
        inputs.usernameSetting = ContainerServiceSettings::registryUsername(*settings);
    if (credentials) {
        auto loading = credentials->load(GitHubSecret::token);
        const GitHubSecretLoad token = co_await loading;
        inputs.storedGitHubToken = token.value;
    }
    co_return inputs;
}

std::optional<CachedRootfs> ContainerEngine::cachedAt(const QString &folder) const
{
    const QJsonObject image = readJson(folder + QLatin1Char('/') + kImageFile);
    const QString tree = folder + QLatin1String("/tree");
    if (image.isEmpty() || !QFileInfo(tree).isDir())
        return std::nullopt;
    return CachedRootfs{folder, tree, image.value(QLatin1String("buildID")).toString(),
                        QJsonDocument(image.value(QLatin1String("config")).toObject()).toJson(QJsonDocument::Compact)};
}

QCoro::Task<CachedRootfs> ContainerEngine::ensureCachedRootfs(QString imageRef)
{
    const QString cacheFolder = rootfsFolder() + QLatin1Char('/') + ImageCacheKey::encode(imageRef);
    if (auto cached = cachedAt(cacheFolder))
        co_return *cached;
    // One build per reference at a time: a second caller takes the first one's tree, or builds
    // itself when that build failed.
    for (auto building = m_building.constFind(cacheFolder); building != m_building.cend();
         building = m_building.constFind(cacheFolder)) {
        const AsyncLatch<bool> latch = *building;
        co_await latch.wait();
        if (auto cached = cachedAt(cacheFolder))
            co_return *cached;
    }
    makeFolder(rootfsFolder());
    const AsyncLatch<bool> done;
    m_building.insert(cacheFolder, done);
    m_downloads.begin(ContainerDownloadProgress::Phase::image);
    std::exception_ptr failure;
    try {
        CachedRootfs built = co_await buildRootfs(imageRef, cacheFolder);
        m_downloads.end();
        m_building.remove(cacheFolder);
        done.set(true);
        co_return built;
    } catch (...) {
        failure = std::current_exception();
    }
    m_downloads.end();
    m_building.remove(cacheFolder);
    done.set(false);
    std::rethrow_exception(failure);
}

QCoro::Task<CachedRootfs> ContainerEngine::buildRootfs(QString imageRef, QString cacheFolder)
{
    const QString buildID = freshUUID();
    const QString build = rootfsFolder() + QLatin1Char('/') + kBuildPrefix + buildID;
    std::exception_ptr failure;
    try {
        try {
            (void)sharedImageStore();
            makeFolder(build + QLatin1String("/tree"));
        } catch (const Error &error) {
            throw ContainerError::rootfsBuildFailed(imageRef + QLatin1String(": ") + error.userText());
        }
        std::optional<RegistryCredentials> credentials;
        if (m_options.authInputs) {
            auto gathering = m_options.authInputs();
            credentials = registryAuth(imageRef, co_await gathering);
        } else {
            auto gathering = gatherAuthInputs(m_defaultImage, nullptr, nullptr);
            credentials = registryAuth(imageRef, co_await gathering);
        }
        // Each layer is unpacked from its bytes as they arrive, once those below it are, into
        // the build folder: that becomes the cache only when every blob matched its digest.
        const auto feed = std::make_shared<LayerFeed>();
        m_feeds.removeIf([](const std::weak_ptr<LayerFeed> &f) { return f.expired(); });
        m_feeds << feed;
        const bool asRoot = geteuid() == 0;
        // On a pool of its own: the worker waits for layers as long as the download lasts.
        QFuture<QString> unpacking =
            QtConcurrent::run(m_unpackers.get(), [tree = build + QLatin1String("/tree"), feed, asRoot] {
                try {
                    LayerUnpacker::unpack(tree, [&feed] { return feed->next(); }, {asRoot});
                    return QString();
                } catch (const ContainerError &error) {
                    return error.detail();
                } catch (const std::exception &error) {
                    return QString::fromUtf8(error.what());
                }
            });
        // Also when this task is dropped half way: the worker must not wait for layers for ever.
        const auto closeFeed = qScopeGuard([feed] { feed->close(); });
        PulledImage image;
        std::exception_ptr pullFailure;
        try {
            auto pulling = m_registry->pull(
                imageRef, credentials,
                [this](qint64 received, qint64 total) {
                    if (total)
                        m_downloads.addTotal(total);
                    if (received)
                        m_downloads.addReceived(received);
                },
                [feed](const PulledImage::Layer &, std::shared_ptr<BlobStream> bytes) {
                    feed->push(std::move(bytes));
                });
            image = co_await pulling;
        } catch (const ContainerError &) {
            pullFailure = std::current_exception();
        } catch (const std::exception &error) {
            pullFailure = std::make_exception_ptr(
                ContainerError::imagePullFailed(imageRef + QLatin1String(": ") + QString::fromUtf8(error.what())));
        }
        // Awaited either way: the build folder goes only once nothing writes into it.
        feed->close();
        if (!pullFailure)
            m_downloads.enterPhase(ContainerDownloadProgress::Phase::unpack);
        const QString unpackError = co_await unpacking;
        if (pullFailure)
            std::rethrow_exception(pullFailure);
        if (!unpackError.isEmpty())
            throw ContainerError::rootfsBuildFailed(imageRef + QLatin1String(": ") + unpackError);
        QStringList layerDigests; // what the cache keeps of the blob store
        for (const PulledImage::Layer &layer : std::as_const(image.layers))
            layerDigests << layer.digest;

        QJsonObject description{
            {QStringLiteral("reference"), imageRef},
            {QStringLiteral("buildID"), buildID},
            {QStringLiteral("manifestDigest"), image.manifestDigest},
            {QStringLiteral("configDigest"), image.configDigest},
            {QStringLiteral("layers"), QJsonArray::fromStringList(layerDigests)},
            {QStringLiteral("config"), QJsonDocument::fromJson(image.config).object()},
        };
        if (!writeJson(build + QLatin1Char('/') + kImageFile, description))
            throw ContainerError::rootfsBuildFailed(imageRef + QLatin1String(": cannot write ") + kImageFile);
        // A cache is never replaced: when another build got there first, that one is used.
        if (auto existing = cachedAt(cacheFolder)) {
            co_await removeInBackground(build);
            co_return *existing;
        }
        if (::rename(QFile::encodeName(build).constData(), QFile::encodeName(cacheFolder).constData()) != 0)
            throw ContainerError::rootfsBuildFailed(imageRef + QLatin1String(": cannot move the build into place: ")
                                                    + QString::fromLocal8Bit(strerror(errno)));
        co_return *cachedAt(cacheFolder);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await removeInBackground(build);
    std::rethrow_exception(failure);
}

QList<ContainerEngine::InstanceRecord> ContainerEngine::instanceRecords() const
{
    QList<InstanceRecord> records;
    const QDir dir(instancesFolder());
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QJsonObject object = readJson(dir.filePath(name) + QLatin1Char('/') + kRecordFile);
        records << InstanceRecord{name, object.value(QLatin1String("image")).toString(),
                                  object.value(QLatin1String("mode")).toString() == QLatin1String("overlay"),
                                  object.value(QLatin1String("key")).toString(),
                                  object.value(QLatin1String("buildID")).toString()};
    }
    return records;
}

bool ContainerEngine::overlayWanted()
{
    switch (m_options.instanceMode) {
    case InstanceMode::overlay:
        return true;
    case InstanceMode::copy:
        return false;
    case InstanceMode::automatic:
        break;
    }
    // Overlay options are split at "," and ":", so such a storage root gets copies.
    if (geteuid() != 0 || m_root.contains(QLatin1Char(',')) || m_root.contains(QLatin1Char(':')))
        return false;
    if (!m_overlayWorks)
        m_overlayWorks = probeOverlay(instancesFolder());
    return *m_overlayWorks;
}

void ContainerEngine::mountOverlay(const QString &instanceFolder, const QString &lowerTree, const QString &upperBase)
{
    const QString target = instanceFolder + QLatin1String("/rootfs");
    if (isMountPoint(target))
        return;
    const QByteArray data = QFile::encodeName(
        QStringLiteral("lowerdir=%1,upperdir=%2/upper,workdir=%2/work").arg(lowerTree, upperBase));
    if (::mount("overlay", QFile::encodeName(target).constData(), "overlay", 0, data.constData()) != 0)
        throw ContainerError::rootfsBuildFailed(
            QStringLiteral("cannot mount the overlay of %1: %2")
                .arg(QFileInfo(instanceFolder).fileName(), QString::fromLocal8Bit(strerror(errno))));
}

QString ContainerEngine::diskTemplatePath(std::optional<quint64> bytes) const
{
    return instancesFolder() + QStringLiteral("/.disk-%1.ext4").arg(bytes.value_or(m_options.instanceDiskBytes));
}

QCoro::Task<bool> ContainerEngine::diskWanted()
{
    if (m_options.instanceDiskBytes == 0)
        co_return false;
    if (!m_diskProblem) {
        QFuture<QString> probing =
            QtConcurrent::run(blockingPool(), [parent = instancesFolder(), path = diskTemplatePath(),
                                               bytes = m_options.instanceDiskBytes] {
                return InstanceDisk::probe(parent, path, bytes);
            });
        const QString problem = co_await probing;
        // Another start may have probed meanwhile.
        if (!m_diskProblem) {
            m_diskProblem = problem;
            if (!problem.isEmpty())
                qCWarning(lcImages).noquote()
                    << "containers get no disk of their own, their writes go unbounded to" << m_root + u':'
                    << problem;
        }
    }
    co_return m_diskProblem->isEmpty();
}

QCoro::Task<void> ContainerEngine::mountDisk(QString instanceFolder)
{
    const QString target = instanceFolder + kDiskMount;
    if (isMountPoint(target))
        co_return;
    QFuture<QString> mounting = QtConcurrent::run(blockingPool(), [instanceFolder, target] {
        if (!QDir().mkpath(target))
            return QStringLiteral("cannot create ") + target;
        return InstanceDisk::mount(instanceFolder + kDiskImage, target);
    });
    const QString problem = co_await mounting;
    if (!problem.isEmpty())
        throw ContainerError::rootfsBuildFailed(
            QStringLiteral("the disk of %1: %2").arg(QFileInfo(instanceFolder).fileName(), problem));
}

std::shared_ptr<SpareDisk> ContainerEngine::takeSpareDisk(const QStringList &folders)
{
    if (!m_spareDisk || !m_spareDisk->isFinished())
        return nullptr;
    std::shared_ptr<SpareDisk> spare = m_spareDisk->takeResult();
    m_spareDisk.reset();
    // Not made for want of room is no failure: the next start tries again.
    if (!spare && !m_spareUnfit->load())
        m_spareDisksFail = true;
    if (spare && spare->folders() != folders) {
        discardSpareDisk(std::move(spare));
        return nullptr;
    }
    return spare;
}

namespace {

struct StorageRoom final
{
    quint64 aboveFloor = 0;
    quint64 floor = 0;
};

// What the storage can still give above its floor once the other disks that may still grow take
// what they may (blocks on the pool).
std::optional<StorageRoom> storageRoom(const QString &folder, const QStringList &images, const QString &templatePath)
{
    const std::optional<DiskSpace> space = DiskFloor::systemFreeSpace(folder);
    if (!space)
        return std::nullopt;
    const quint64 floor = DiskFloor::floorFor(space->totalBytes);
    quint64 room = space->freeBytes > floor ? space->freeBytes - floor : 0;
    for (const QString &image : images)
        room -= std::min(room, InstanceDisk::unclaimedBytes(image));
    // The next disk made ahead takes what its template has written, and so may the template
    // of a smaller size that this one's needs.
    struct stat st {};
    if (::stat(QFile::encodeName(templatePath).constData(), &st) == 0)
        room -= std::min(room, 2 * quint64(st.st_blocks) * 512);
    return StorageRoom{room, floor};
}

} // namespace

void ContainerEngine::prepareSpareDisk()
{
    if (m_closing || m_spareDisk || m_spareDisksFail || !m_diskProblem || !m_diskProblem->isEmpty())
        return;
    const QString image =
        instancesFolder() + QLatin1Char('/') + SpareDiskName{ProcessIdentity::current(), m_token}.fileName();
    const QStringList folders = foldersOnDisk(overlayWanted());
    m_spareUnfit->store(false);
    // Only at a size the next start can take: a disk of the full size, which it takes only
    // while the room gives its share whole.
    m_spareDisk = QtConcurrent::run(blockingPool(), [from = diskTemplatePath(), image, folders,
                                                     folder = instancesFolder(), images = claimingDiskImages({}),
                                                     reserved = reservedBytes({}), bytes = m_options.instanceDiskBytes,
                                                     unfit = m_spareUnfit]() -> std::shared_ptr<SpareDisk> {
        const std::optional<StorageRoom> room = storageRoom(folder, images, from);
        if (room && InstanceDisk::sizeFor(bytes, room->aboveFloor - std::min(room->aboveFloor, reserved)) < bytes) {
            unfit->store(true);
            return nullptr;
        }
        QString problem;
        std::shared_ptr<SpareDisk> spare = SpareDisk::make(from, image, folders, &problem);
        if (!spare)
            qCInfo(lcImages).noquote() << "new containers' disks are not made ahead:" << problem;
        return spare;
    });
}

QStringList ContainerEngine::claimingDiskImages(const QString &except) const
{
    QStringList images;
    for (const QString &other : m_live.keys() + m_starting.keys()) {
        if (other != except && isSafeName(other))
            images << instancesFolder() + QLatin1Char('/') + other + kDiskImage;
    }
    return images;
}

quint64 ContainerEngine::reservedBytes(const QString &except) const
{
    quint64 reserved = 0;
    for (auto it = m_diskReservations.cbegin(); it != m_diskReservations.cend(); ++it) {
        if (it.key() != except)
            reserved += it.value();
    }
    return reserved;
}


QCoro::Task<quint64> ContainerEngine::diskRoomFor(QString name, QString *where)
{
    // The other disks that may still grow: those of the containers live or starting here, and
    // the new ones being made (which have no image under their name yet).
    QFuture<std::optional<StorageRoom>> measuring =
        QtConcurrent::run(blockingPool(), storageRoom, instancesFolder(), claimingDiskImages(name), diskTemplatePath());
    const std::optional<StorageRoom> room = co_await measuring;
    if (!room)
        co_return std::numeric_limits<quint64>::max(); // unknown: the watch is all there is
    // Made meanwhile or under way: counted whole, as they take nearly nothing yet.
    quint64 left = room->aboveFloor;
    left -= std::min(left, reservedBytes(name));
    *where = QStringLiteral("%1 is free above the %2 kept free on %3")
                 .arg(DiskFloor::formatBytes(left), DiskFloor::formatBytes(room->floor), m_root);
    co_return left;
}

QCoro::Task<InstanceRootfs> ContainerEngine::reopenInstance(QString name)
{
    const QString folder = instancesFolder() + QLatin1Char('/') + name;
    InstanceRootfs result{folder, folder + QLatin1String("/rootfs"), {}, false, false};
    const QJsonObject record = readJson(folder + QLatin1Char('/') + kRecordFile);
    result.overlay = record.value(QLatin1String("mode")).toString() == QLatin1String("overlay");
    // Containers made before disks of their own keep their root on the storage's file system.
    if (record.value(QLatin1String("disk")).toBool()) {
        // Its size was fixed when it was made: what it may still take has to fit now.
        QString where;
        const quint64 room = co_await diskRoomFor(name, &where);
        QFuture<quint64> reading = QtConcurrent::run(blockingPool(), [image = folder + kDiskImage] {
            return InstanceDisk::unclaimedBytes(image);
        });
        if (const quint64 unclaimed = co_await reading; unclaimed > room)
            co_await shrinkDisk(name, folder + kDiskImage, room, where);
        result.disk = folder + kDiskMount;
        co_await mountDisk(folder);
        if (!result.overlay)
            result.root = result.disk + QLatin1String("/rootfs");
    }
    // A start that fails from here on leaves nothing mounted.
    auto unmountOnFailure = qScopeGuard([&] { unmountInstanceAt(folder); });
    if (result.overlay) {
        // The cache it was made from, also when that has since been dropped for new pulls.
        const QString key = record.value(QLatin1String("key")).toString();
        const QString buildID = record.value(QLatin1String("buildID")).toString();
        std::optional<CachedRootfs> lower = cachedAt(rootfsFolder() + QLatin1Char('/') + key);
        if (!lower || lower->buildID != buildID)
            lower = cachedAt(rootfsFolder() + QLatin1Char('/') + kRetiredPrefix + buildID);
        if (!lower || key.isEmpty() || buildID.isEmpty())
            throw ContainerError::rootfsBuildFailed(
                QStringLiteral("%1: the root filesystem of %2 is gone").arg(record.value(QLatin1String("image")).toString(), name));
        if (!result.disk.isEmpty()) {
            // Made on the disk at its first mount; a disk that lost them gets them again.
            if (!QDir().mkpath(result.disk + QLatin1String("/upper")) || !QDir().mkpath(result.disk + QLatin1String("/work")))
                throw ContainerError::rootfsBuildFailed(
                    QStringLiteral("cannot create the upper folders on the disk of %1").arg(name));
        }
        mountOverlay(folder, lower->tree, result.disk.isEmpty() ? folder : result.disk);
    }
    unmountOnFailure.dismiss();
    co_return result;
}

QCoro::Task<void> ContainerEngine::shrinkDisk(QString name, QString image, quint64 room, QString where)
{
    // Its size was fixed when it was made, with more room than there is now: it keeps what it
    // holds and gets its share of what is left, as a new disk would.
    QFuture<std::variant<quint64, QString>> shrinking = QtConcurrent::run(blockingPool(), [image, room] {
        struct stat st {};
        if (::lstat(QFile::encodeName(image).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::variant<quint64, QString>(QStringLiteral("%1 is gone").arg(image));
        const quint64 taken = quint64(st.st_blocks) * 512;
        const quint64 bytes = InstanceDisk::shrunkSizeFor(quint64(st.st_size), taken, room);
        std::variant<quint64, QString> shrunk = InstanceDisk::shrink(image, bytes);
        // What it may take now has to fit, as much as it was shrunk.
        if (std::holds_alternative<quint64>(shrunk) && InstanceDisk::unclaimedBytes(image) > room)
            return std::variant<quint64, QString>(
                QStringLiteral("it holds too much to be shrunk to fit (%1 at the least)")
                    .arg(DiskFloor::formatBytes(std::get<quint64>(shrunk))));
        return shrunk;
    });
    const std::variant<quint64, QString> shrunk = co_await shrinking;
    if (const QString *problem = std::get_if<QString>(&shrunk))
        throw ContainerError::startFailed(
            QStringLiteral("this computer's disk is too full for this sandbox: its own disk could not be made to fit "
                           "(%1), and only %2. Free some space there and send the message again.")
                .arg(*problem, where));
    qCInfo(lcImages).noquote() << "the disk of" << name << "was shrunk to" << DiskFloor::formatBytes(std::get<quint64>(shrunk))
                               << "to fit:" << where;
}

QCoro::Task<void> ContainerEngine::makeNewDisk(QString name, QString fresh, bool overlay)
{
    QString where;
    const quint64 room = co_await diskRoomFor(name, &where);
    const quint64 bytes = InstanceDisk::sizeFor(m_options.instanceDiskBytes, room);
    if (bytes == 0)
        throw ContainerError::startFailed(
            QStringLiteral("this computer's disk is too full for a new sandbox: its own disk needs at least %1, and "
                           "only %2. Free some space there, or archive or delete chats whose sandboxes are no longer "
                           "needed (their disks go with them).")
                .arg(DiskFloor::formatBytes(std::min(InstanceDisk::kSmallestBytes, m_options.instanceDiskBytes)), where));
    if (bytes < m_options.instanceDiskBytes)
        qCInfo(lcImages).noquote() << "the disk of" << name << "gets" << DiskFloor::formatBytes(bytes) << "instead of"
                                   << DiskFloor::formatBytes(m_options.instanceDiskBytes) + u':' << where;
    // Until the start is done (or failed) this disk counts for the others' room.
    m_diskReservations.insert(name, bytes);
    // Mounted here, once: the rename that puts the folder into place carries the mount along.
    makeFolder(fresh + kDiskMount);
    const QStringList onDisk = foldersOnDisk(overlay);
    if (bytes == m_options.instanceDiskBytes) {
        if (std::shared_ptr<SpareDisk> spare = takeSpareDisk(onDisk)) {
            const QString problem = spare->take(fresh + kDiskImage, fresh + kDiskMount);
            if (problem.isEmpty())
                co_return;
            qCWarning(lcImages).noquote() << "the disk made ahead is spoilt, a new one is made:" << problem;
            discardSpareDisk(std::move(spare));
        }
    }
    QFuture<QString> making = QtConcurrent::run(
        blockingPool(), [from = diskTemplatePath(bytes), bytes, image = fresh + kDiskImage, target = fresh + kDiskMount, onDisk] {
            if (QString problem = InstanceDisk::ensureTemplate(from, bytes); !problem.isEmpty())
                return problem;
            return InstanceDisk::create(from, image, target, onDisk);
        });
    if (const QString problem = co_await making; !problem.isEmpty())
        throw ContainerError::rootfsBuildFailed(QStringLiteral("the disk of %1: %2").arg(name, problem));
}

QCoro::Task<void> ContainerEngine::buildNewRoot(ContainerSpec spec, CachedRootfs cache, QString fresh, bool overlay,
                                                bool disk)
{
    if (overlay) {
        if (!disk) {
            makeFolder(fresh + QLatin1String("/upper"));
            makeFolder(fresh + QLatin1String("/work"));
        }
        makeFolder(fresh + QLatin1String("/rootfs"));
    } else {
        QFuture<QString> copying = QtConcurrent::run(
            blockingPool(), [from = cache.tree, to = fresh + (disk ? kDiskMount : QString()) + QLatin1String("/rootfs")] {
                return FileTree::copyTree(from, to);
            });
        if (const QString copyError = co_await copying; !copyError.isEmpty())
            throw ContainerError::rootfsBuildFailed(spec.image() + QLatin1String(": ") + copyError);
    }
    const QJsonObject record{{QStringLiteral("image"), spec.image()},
                             {QStringLiteral("mode"), overlay ? QStringLiteral("overlay") : QStringLiteral("copy")},
                             {QStringLiteral("key"), QFileInfo(cache.folder).fileName()},
                             {QStringLiteral("buildID"), cache.buildID},
                             {QStringLiteral("disk"), disk}};
    if (!writeJson(fresh + QLatin1Char('/') + kRecordFile, record))
        throw FileError::fromErrno(QStringLiteral("cannot write"), fresh + QLatin1Char('/') + kRecordFile);
}

QCoro::Task<void> ContainerEngine::discardNewInstance(QString fresh)
{
    unmountInstanceAt(fresh);
    // A disk still mounted (by a namespace made meanwhile) keeps its folder for the clean-up.
    if (!isMountPoint(fresh + kDiskMount))
        co_await removeInBackground(fresh);
}

QCoro::Task<InstanceRootfs> ContainerEngine::instanceRootfs(ContainerSpec spec)
{
    const QString name = spec.name();
    if (!isSafeName(name))
        throw ContainerError::rootfsBuildFailed(QStringLiteral("\"%1\" cannot name a container folder").arg(name));
    makeFolder(instancesFolder());
    const QString folder = instancesFolder() + QLatin1Char('/') + name;
    // 1. A container made before: its disk and root mounted again.
    if (QFileInfo(folder).isDir()) {
        auto reopening = reopenInstance(name);
        co_return co_await reopening;
    }
    auto caching = ensureCachedRootfs(spec.image());
    const CachedRootfs cache = co_await caching;
    // Another call may have made the same container while this one waited.
    if (QFileInfo(folder).isDir()) {
        auto again = instanceRootfs(spec);
        co_return co_await again;
    }
    const QString fresh = instancesFolder() + QLatin1Char('/') + kNewInstancePrefix + freshUUID();
    InstanceRootfs result{folder, folder + QLatin1String("/rootfs"), {}, overlayWanted(), true};
    const bool disk = co_await diskWanted();
    std::exception_ptr failure;
    bool lost = false; // another call made the container first
    try {
        makeFolder(fresh);
        // 2. Its disk, sized to what the storage can give.
        if (disk) {
            auto making = makeNewDisk(name, fresh, result.overlay);
            co_await making;
        }
        // 3. Its root on it, and the record.
        auto building = buildNewRoot(spec, cache, fresh, result.overlay, disk);
        co_await building;
        // 4. Into place.
        lost = QFileInfo(folder).exists()
               || ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(folder).constData()) != 0;
    } catch (...) {
        failure = std::current_exception();
    }
    // Under its name from here on, among the disks of the starts.
    m_diskReservations.remove(name);
    // 5. Discarded on failure.
    if (failure || lost) {
        co_await discardNewInstance(fresh);
        if (failure)
            std::rethrow_exception(failure);
        auto again = instanceRootfs(spec);
        co_return co_await again;
    }
    auto unmountOnFailure = qScopeGuard([&] { unmountInstanceAt(folder); });
    if (disk) {
        result.disk = folder + kDiskMount;
        if (!result.overlay)
            result.root = result.disk + QLatin1String("/rootfs");
    }
    if (result.overlay)
        mountOverlay(folder, cache.tree, disk ? result.disk : folder);
    unmountOnFailure.dismiss();
    co_return result;
}

namespace {

const QString kGuestRoots = QStringLiteral("/run/kelvane-guests");

// A folder of this user's that only the guest roots' group may pass through besides it.
void makePassage(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0710) != 0 && errno != EEXIST)
        throw ContainerError::startFailed(
            QStringLiteral("cannot create %1: %2").arg(folder, QString::fromLocal8Bit(strerror(errno))));
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    const bool owned = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    const bool set = owned && ::fchown(fd, ::geteuid(), gid_t(GuestUsers::kGuestRoot)) == 0 && ::fchmod(fd, 0710) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!set)
        throw ContainerError::startFailed(QStringLiteral("%1 is not a folder of this user").arg(folder));
}

} // namespace

QString ContainerEngine::guestRootPath(const QString &name) const
{
    // One folder per storage root: two stores may hold containers of the same name.
    const QByteArray key = QCryptographicHash::hash(QFile::encodeName(m_root), QCryptographicHash::Sha256).toHex();
    return kGuestRoots + QLatin1Char('/') + QString::fromLatin1(key.left(16)) + QLatin1Char('/') + name;
}

QString ContainerEngine::bindGuestRoot(const QString &name, const QString &root)
{
    const QString path = guestRootPath(name);
    makePassage(kGuestRoots);
    makePassage(QFileInfo(path).absolutePath());
    const QByteArray target = QFile::encodeName(path);
    if (::mkdir(target.constData(), 0700) != 0 && errno != EEXIST)
        throw ContainerError::startFailed(
            QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    // Left by a run that ended without its stop.
    if (isMountPoint(path))
        ::umount2(target.constData(), MNT_DETACH);
    // Private: its removal must not reach the copy of it in the container's mount namespace.
    if (::mount(QFile::encodeName(root).constData(), target.constData(), nullptr, MS_BIND, nullptr) != 0
        || ::mount(nullptr, target.constData(), nullptr, MS_PRIVATE, nullptr) != 0) {
        const int code = errno;
        unbindGuestRoot(name);
        throw ContainerError::startFailed(
            QStringLiteral("cannot bind the root of %1: %2").arg(name, QString::fromLocal8Bit(strerror(code))));
    }
    return path;
}

void ContainerEngine::unbindGuestRoot(const QString &name)
{
    unbindGuestRootAt(guestRootPath(name));
}

void ContainerEngine::unbindGuestRootAt(const QString &guestRoot)
{
    if (isMountPoint(guestRoot) && ::umount2(QFile::encodeName(guestRoot).constData(), MNT_DETACH) != 0)
        qCWarning(lcImages) << "cannot unmount" << guestRoot << strerror(errno);
    ::rmdir(QFile::encodeName(guestRoot).constData());
    ::rmdir(QFile::encodeName(QFileInfo(guestRoot).absolutePath()).constData()); // when it was the last
}

void ContainerEngine::unmountInstanceAt(const QString &instanceFolder)
{
    // The overlay first: it stands on the disk. The disk's loop device goes with its unmount.
    for (const QString &point : {instanceFolder + QLatin1String("/rootfs"), instanceFolder + kDiskMount}) {
        if (isMountPoint(point) && ::umount2(QFile::encodeName(point).constData(), MNT_DETACH) != 0)
            qCWarning(lcImages) << "cannot unmount" << point << strerror(errno);
    }
}

void ContainerEngine::releaseInstance(const QString &name)
{
    if (!isSafeName(name))
        return;
    unbindGuestRoot(name);
    unmountInstanceAt(instancesFolder() + QLatin1Char('/') + name);
}

QCoro::Task<void> ContainerEngine::leftoverGuestRootsReleased()
{
    if (!m_guestRootsReleasing.isFinished()) {
        const QFuture<void> releasing = m_guestRootsReleasing;
        co_await releasing;
    }
}

QCoro::Task<void> ContainerEngine::releaseLeftovers(QStringList names)
{
    co_await leftoverGuestRootsReleased();
    struct Release
    {
        QString guestRoot;
        QString instanceFolder;
        QString bundle;
    };
    QList<Release> releases;
    QStringList held;
    const auto done = std::make_shared<AsyncLatch<bool>>();
    for (const QString &name : std::as_const(names)) {
        if (!isSafeName(name) || isBusy(name))
            continue;
        releases.append({guestRootPath(name), instancesFolder() + QLatin1Char('/') + name, bundleFolder(name)});
        m_stopping.insert(name, done);
        held << name;
    }
    if (releases.isEmpty())
        co_return;
    QFuture<void> releasing = QtConcurrent::run(blockingPool(), [releases] {
        for (const Release &release : releases) {
            unbindGuestRootAt(release.guestRoot);
            unmountInstanceAt(release.instanceFolder);
            std::ignore = TreeRemoval::remove(release.bundle);
        }
    });
    co_await releasing;
    for (const QString &name : std::as_const(held))
        m_stopping.remove(name);
    done->set(true);
}

QCoro::Task<std::optional<DiskContents>> ContainerEngine::diskContents(QString name, QString onFileSystemOf,
                                                                        qint64 sinceNanoseconds, int count)
{
    if (!isSafeName(name) || isBusy(name))
        co_return std::nullopt;
    const QString folder = instancesFolder() + QLatin1Char('/') + name;
    const QJsonObject record = readJson(folder + QLatin1Char('/') + kRecordFile);
    if (!record.value(QLatin1String("disk")).toBool())
        co_return std::nullopt;
    const bool overlay = record.value(QLatin1String("mode")).toString() == QLatin1String("overlay");
    // A start of the name waits, so that this unmount never takes its disk away.
    const auto done = std::make_shared<AsyncLatch<bool>>();
    m_stopping.insert(name, done);
    QFuture<std::optional<DiskContents>> looking =
        QtConcurrent::run(blockingPool(), [folder, onFileSystemOf, overlay, sinceNanoseconds, count]() -> std::optional<DiskContents> {
            const QString image = folder + kDiskImage;
            const QString target = folder + kDiskMount;
            struct stat st {};
            struct stat there {};
            if (::lstat(QFile::encodeName(image).constData(), &st) != 0 || !S_ISREG(st.st_mode)
                || ::stat(QFile::encodeName(onFileSystemOf).constData(), &there) != 0 || there.st_dev != st.st_dev)
                return std::nullopt;
            DiskContents contents{quint64(st.st_blocks) * 512, {}};
            const bool mounted = isMountPoint(target);
            if (!mounted && !InstanceDisk::mount(image, target).isEmpty())
                return contents;
            // Named as the guest sees them.
            const QString top = target + (overlay ? QLatin1String("/upper") : QLatin1String("/rootfs"));
            contents.largest = DiskFloor::largestFiles({top}, sinceNanoseconds, count);
            for (LargeFile &file : contents.largest)
                file.path = file.path.mid(top.size());
            if (!mounted)
                InstanceDisk::unmount(target);
            return contents;
        });
    std::optional<DiskContents> contents = co_await looking;
    m_stopping.remove(name);
    done->set(true);
    co_return contents;
}

QCoro::Task<LeftFileRemoval> ContainerEngine::removeFromStoppedDisk(QString name, QByteArray relative, quint64 inode)
{
    if (!isSafeName(name))
        co_return LeftFileRemoval::refusal(QStringLiteral("no container of that name"));
    if (isBusy(name))
        co_return LeftFileRemoval{LeftFileRemoval::Kind::sandboxRunning, 0, {}};
    const QString folder = instancesFolder() + QLatin1Char('/') + name;
    const QJsonObject record = readJson(folder + QLatin1Char('/') + kRecordFile);
    if (!record.value(QLatin1String("disk")).toBool())
        co_return LeftFileRemoval::refusal(QStringLiteral("the sandbox has no disk of its own any more"));
    const bool overlay = record.value(QLatin1String("mode")).toString() == QLatin1String("overlay");
    // As for diskContents: a start of the name waits for the unmount.
    const auto done = std::make_shared<AsyncLatch<bool>>();
    m_stopping.insert(name, done);
    QFuture<LeftFileRemoval> removing =
        QtConcurrent::run(blockingPool(), [folder, overlay, relative, inode]() -> LeftFileRemoval {
            const QString image = folder + kDiskImage;
            const QString target = folder + kDiskMount;
            struct stat st {};
            if (::lstat(QFile::encodeName(image).constData(), &st) != 0 || !S_ISREG(st.st_mode))
                return LeftFileRemoval::refusal(QStringLiteral("the sandbox's disk is gone"));
            const bool mounted = isMountPoint(target);
            if (!mounted) {
                if (const QString problem = InstanceDisk::mount(image, target); !problem.isEmpty())
                    return LeftFileRemoval::refusal(QStringLiteral("its disk cannot be mounted: ") + problem);
            }
            // The device is the disk's as mounted now: a loop device of another number than at
            // the stop is still the same disk.
            const QString top = target + (overlay ? QLatin1String("/upper") : QLatin1String("/rootfs"));
            LeftFileRemoval removal = LeftFileRemoval::removeBelow(top, relative, std::nullopt, inode);
            // The mount's discards come later and in part: the freed blocks go out of the image now.
            if (removal.kind == LeftFileRemoval::Kind::removed) {
                if (const QString problem = InstanceDisk::trim(target); !problem.isEmpty())
                    qCInfo(lcImages).noquote() << "the freed blocks stay in the image:" << problem;
            }
            if (!mounted)
                InstanceDisk::unmount(target);
            return removal;
        });
    LeftFileRemoval removal = co_await removing;
    m_stopping.remove(name);
    done->set(true);
    co_return removal;
}

QCoro::Task<void> ContainerEngine::removeInstance(QString name)
{
    if (!isSafeName(name))
        co_return;
    co_await leftoverGuestRootsReleased();
    releaseInstance(name);
    const QString folder = instancesFolder() + QLatin1Char('/') + name;
    // Never delete through a mount that is still there.
    if (isMountPoint(folder + QLatin1String("/rootfs")) || isMountPoint(folder + kDiskMount))
        co_return;
    co_await removeInBackground(folder);
    co_await deleteUnusedRetired();
}

QCoro::Task<void> ContainerEngine::dropCache(QString folderName)
{
    const QString folder = rootfsFolder() + QLatin1Char('/') + folderName;
    const std::optional<CachedRootfs> cache = cachedAt(folder);
    const QList<InstanceRecord> records = instanceRecords();
    const bool used = cache && !cache->buildID.isEmpty()
                      && std::any_of(records.cbegin(), records.cend(),
                                     [&](const InstanceRecord &r) { return r.overlay && r.buildID == cache->buildID; });
    if (used) {
        // Containers standing on it keep it under a name no reference leads to.
        const QString retired = rootfsFolder() + QLatin1Char('/') + kRetiredPrefix + cache->buildID;
        if (::rename(QFile::encodeName(folder).constData(), QFile::encodeName(retired).constData()) != 0)
            qCWarning(lcImages) << "cannot retire" << folder << strerror(errno);
        co_return;
    }
    co_await removeInBackground(folder);
}

QCoro::Task<void> ContainerEngine::deleteUnusedRetired()
{
    const QList<InstanceRecord> records = instanceRecords();
    const QDir dir(rootfsFolder());
    for (const QString &name : dir.entryList({kRetiredPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden)) {
        const QString id = name.mid(kRetiredPrefix.size());
        const bool used = std::any_of(records.cbegin(), records.cend(),
                                      [&](const InstanceRecord &r) { return r.overlay && r.buildID == id; });
        if (!used)
            co_await removeInBackground(dir.filePath(name));
    }
}

QCoro::Task<void> ContainerEngine::reconcileDisk(QSet<QString> keepNames)
{
    const QDir dir(instancesFolder());
    if (dir.exists()) {
        // A killed run's disk made ahead: its mount and loop device went with the process.
        for (const QString &name :
             dir.entryList({QString(SpareDiskName::kPrefix) + QLatin1Char('*')}, QDir::Files | QDir::Hidden)) {
            if (SpareDiskName::isLeftover(name, liveEngineTokens()) && !QFile::remove(dir.filePath(name)))
                qCWarning(lcImages) << "cannot delete" << dir.filePath(name);
        }
        for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (name.startsWith(kNewInstancePrefix)) {
                // Left by a start that died, maybe with its disk still mounted.
                unmountInstanceAt(dir.filePath(name));
                if (!isMountPoint(dir.filePath(name) + kDiskMount))
                    co_await removeInBackground(dir.filePath(name));
                continue;
            }
            // A container another live Kelvane started keeps its disk.
            if (name.endsWith(kContainerChannelSuffix) && !keepNames.contains(name) && !ownedElsewhere(name)) {
                auto removing = removeInstance(name);
                co_await removing;
            }
        }
    }
    auto pruning = pruneObsoleteRootfs();
    co_await pruning;
    auto sweeping = sweepImageStore();
    co_await sweeping;
}

QCoro::Task<void> ContainerEngine::sweepImageStore()
{
    // Build folders and partial blobs are left only by a pull that was killed; one under way here
    // keeps its own.
    if (!m_building.isEmpty())
        co_return;
    const QDir rootfs(rootfsFolder());
    for (const QString &name : rootfs.entryList({kBuildPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden))
        co_await removeInBackground(rootfs.filePath(name));
    const QDir blobs(m_root + QLatin1String("/imagestore/blobs/sha256"));
    for (const QString &name : blobs.entryList({QStringLiteral(".part-*")}, QDir::Files | QDir::Hidden | QDir::System))
        co_await removeInBackground(blobs.filePath(name));

    // A blob stays while a cache was built from it (also a retired one that instances stand on).
    QSet<QString> referenced;
    for (const QString &name : rootfs.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (name.startsWith(kBuildPrefix))
            continue;
        const QJsonObject image = readJson(rootfs.filePath(name) + QLatin1Char('/') + kImageFile);
        if (image.isEmpty())
            continue;
        // Built before caches listed their layers: which blobs it came from is unknown.
        if (!image.value(QLatin1String("layers")).isArray())
            co_return;
        referenced.insert(image.value(QLatin1String("configDigest")).toString().mid(7));
        for (const QJsonValue &layer : image.value(QLatin1String("layers")).toArray())
            referenced.insert(layer.toString().mid(7));
    }
    for (const QString &name : blobs.entryList(QDir::Files)) {
        if (!m_building.isEmpty())
            co_return; // a pull began meanwhile and may want any of them
        if (!referenced.contains(name) && BlobStore::isValidDigest(QStringLiteral("sha256:") + name))
            co_await removeInBackground(blobs.filePath(name));
    }
}

QCoro::Task<void> ContainerEngine::pruneObsoleteRootfs()
{
    std::optional<ImageReference> current;
    try {
        current = ImageReference::parse(m_defaultImage);
    } catch (const ContainerError &) {
    }
    const QDir dir(rootfsFolder());
    if (current && dir.exists()) {
        for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const std::optional<QString> reference = ImageCacheKey::decode(name);
            if (!reference || *reference == m_defaultImage)
                continue;
            std::optional<ImageReference> parts;
            try {
                parts = ImageReference::parse(*reference);
            } catch (const ContainerError &) {
                continue;
            }
            // The same repository under another tag; another image's caches stay.
            if (parts->host == current->host && parts->repo == current->repo) {
                auto dropping = dropCache(name);
                co_await dropping;
            }
        }
    }
    auto sweeping = deleteUnusedRetired();
    co_await sweeping;
}

QCoro::Task<void> ContainerEngine::removeDefaultRootfs()
{
    auto dropping = dropCache(ImageCacheKey::encode(m_defaultImage));
    co_await dropping;
}

} // namespace kelvane
