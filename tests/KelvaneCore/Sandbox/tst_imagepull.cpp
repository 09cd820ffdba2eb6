/*
 * Pulls images from a real registry started on this computer and checks what a ContainerEngine
 * makes of them on disk. initTestCase pushes a small two-layer image under several tags,
 * compressions and manifest forms, with a twin for another platform. The cases then pull it and
 * look below the engine's storage root: rootfs holds the unpacked trees, imagestore the blobs,
 * instances the containers. pullsAndUnpacks and laterStartsNeedNoRegistry share one root, so the
 * first must fill it before the second stops the registry; the other cases work in roots of their
 * own.
 */
#include "Await.h"
#include "OciTestImages.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/ImageReference.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// One account serves the registry, the pusher and the engine's authInputs; all three must agree,
// or pushes and pulls are refused.
const QString kUser = QStringLiteral("kelvane");
const QString kPassword = QStringLiteral("pw-for-tests");

// A platform that is not this computer's: arm64 gives amd64, and every other host gives arm64. An
// image built for it must be passed over when an index offers both.
QString decoyArchitecture()
{
    return RegistryClient::hostArchitecture() == QLatin1String("arm64") ? QStringLiteral("amd64")
                                                                        : QStringLiteral("arm64");
}

// The SHA-256 of the bytes as 64 lower-case hex digits, which is also the file name of a blob
// under blobs/sha256.
QString hexDigest(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Text for QVERIFY2 when a pull gave no value. The null check comes first because rethrowing a
// null exception_ptr is undefined; an exception not derived from std::exception passes through to
// the caller.
QString failureOf(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("did not finish");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &thrown) {
        return QString::fromUtf8(thrown.what());
    }
}

// A file that cannot be opened gives "<missing>", so a comparison tells it from an empty file and
// the failure message shows which it was.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// busybox, then a layer that hides some of the first one's files.
QList<QList<LayerEntry>> sandboxLayers(const QString &architecture)
{
    using E = LayerEntry;
    QList<E> base = busyboxEntries();
    base << E::file("etc/hidden", "lower") << E::folder("opt") << E::folder("opt/dir") << E::file("opt/dir/x", "x")
         << E::folder("opt/dir/sub") << E::file("opt/dir/sub/y", "y");
    // etc/.wh.hidden removes the one file etc/hidden. opt/dir/.wh..wh..opq hides all that lower
    // layers put in opt/dir, here x and sub/y, but not its own layer's "new", although the marker
    // is listed after it. The arch file records the platform the image was built for, so a pull
    // can tell which manifest was chosen.
    const QList<E> upper{E::file("etc/.wh.hidden", ""), E::file("opt/dir/new", "n"),
                         E::file("opt/dir/.wh..wh..opq", ""), E::file("arch", architecture.toUtf8())};
    return {base, upper};
}

} // namespace

// Qt Test runs the slots in the order declared here, not in the order they are defined below, and
// the cases rely on it: initTestCase fills the registry and the last case takes it away.
class tst_ImagePull : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pullsAndUnpacks_data();
    void pullsAndUnpacks();
    void makesInstances_data();
    void makesInstances();
    void liveInstanceSurvivesRemovalAndPrune_data();
    void liveInstanceSurvivesRemovalAndPrune();
    void concurrentPullsBothSucceed_data();
    void concurrentPullsBothSucceed();
    void storedBlobsAreCheckedBeforeUse();
    void laterStartsNeedNoRegistry(); // stops the registry: the last case

private:
    [[nodiscard]] QString ref(const QString &tail) const { return m_registry.host() + QLatin1Char('/') + tail; }
    // Each engine gets its own storage root from the caller; the default image is v5 throughout,
    // which decides what removeDefaultRootfs drops.
    [[nodiscard]] ContainerEngine::Options options(const QString &root, ContainerEngine::InstanceMode mode) const;
    static void addModeRows();

    // Declared before the registry, so it is destroyed after it: the registry keeps its storage in
    // this folder.
    QTemporaryDir m_temp;
    LoopbackRegistry m_registry;
    // The root used by both pullsAndUnpacks and laterStartsNeedNoRegistry. Cases that drop caches
    // or clean up must stay out of it, or the last case finds nothing to start from.
    QString m_sharedRoot;
    std::optional<TestImage> m_sandbox; // kelvane/sandbox:v5 and :v4
};

ContainerEngine::Options tst_ImagePull::options(const QString &root, ContainerEngine::InstanceMode mode) const
{
    ContainerEngine::Options o;
    o.storageRoot = root;
    o.defaultImage = ref("kelvane/sandbox:v5");
    o.allowPlainHttpLoopback = true;
    o.instanceMode = mode;
    // The image reference is captured by value, so the callback depends neither on this object nor
    // on the local options, which are gone once the function returns.
    o.authInputs = [defaultImage = o.defaultImage]() -> QCoro::Task<RegistryAuthInputs> {
        co_return RegistryAuthInputs{defaultImage, kPassword, kUser, {}, {}};
    };
    return o;
}

void tst_ImagePull::initTestCase()
{
    if (!LoopbackRegistry::installed())
        QSKIP("docker-registry is not installed (Debian package docker-registry)");
    if (QStandardPaths::findExecutable("busybox").isEmpty())
        QSKIP("busybox is not installed (Debian package busybox-static)");
    QVERIFY(m_temp.isValid());
    QVERIFY(QDir().mkpath(m_temp.filePath("registry")));
    const QString problem = m_registry.start(m_temp.filePath("registry"), kUser, kPassword);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    m_sharedRoot = m_temp.filePath("shared");

    RegistryPusher pusher(m_registry.host(), kUser, kPassword);
    const QString host = RegistryClient::hostArchitecture();
    const TestImage gzip = TestImage::of(sandboxLayers(host), LayerCompression::gzip, host);
    const TestImage zstd = TestImage::of(sandboxLayers(host), LayerCompression::zstd, host);
    const TestImage decoy =
        TestImage::of(sandboxLayers(decoyArchitecture()), LayerCompression::gzip, decoyArchitecture());
    // Kept so that later cases can work out the blob names and contents the engine must have
    // stored.
    m_sandbox = gzip;
    // v5 and v4 are the same image under two tags: their blobs are equal, but their references,
    // and so their cache folders, differ. zstd has the same files in differently compressed
    // layers.
    for (const auto &[tag, image] : {std::pair{"v5", gzip}, {"v4", gzip}, {"zstd", zstd}})
        QCOMPARE(pusher.pushImage("kelvane/sandbox", tag, image), QString());
    // An index and a Docker list that name another platform first.
    QCOMPARE(pusher.pushImage("kelvane/multi", "host-oci", gzip), QString());
    // Both platforms' manifests go up before the index, under tags of their own, because an index
    // only points at manifests by digest and a registry may refuse one whose manifests it does not
    // hold.
    QCOMPARE(pusher.pushImage("kelvane/multi", "decoy-oci", decoy), QString());
    QCOMPARE(pusher.pushManifest("kelvane/multi", "oci",
                                 indexOf({{decoy.manifest(), decoyArchitecture()}, {gzip.manifest(), host}}, false),
                                 "application/vnd.oci.image.index.v1+json"),
             QString());
    // The same two images once more as Docker manifests, since the list below is built from
    // manifest(true), whose bytes are not those of the OCI form.
    QCOMPARE(pusher.pushManifest("kelvane/multi", "host-docker", gzip.manifest(true),
                                 "application/vnd.docker.distribution.manifest.v2+json"),
             QString());
    QCOMPARE(pusher.pushManifest("kelvane/multi", "decoy-docker", decoy.manifest(true),
                                 "application/vnd.docker.distribution.manifest.v2+json"),
             QString());
    QCOMPARE(
        pusher.pushManifest("kelvane/multi", "list",
                            indexOf({{decoy.manifest(true), decoyArchitecture()}, {gzip.manifest(true), host}}, true),
                            "application/vnd.docker.distribution.manifest.list.v2+json"),
        QString());
}

void tst_ImagePull::cleanupTestCase()
{
    // Overlay mounts that a case left behind, for instance after a failed check, have to go before
    // the temporary folder is deleted, as a mounted folder cannot be removed.
    unmountBelow(m_temp.path());
    m_registry.stop();
}

void tst_ImagePull::pullsAndUnpacks_data()
{
    QTest::addColumn<QString>("tail");
    QTest::newRow("gzip") << "kelvane/sandbox:v5";
    QTest::newRow("zstd") << "kelvane/sandbox:zstd";
    QTest::newRow("index, other platform first") << "kelvane/multi:oci";
    QTest::newRow("docker list, other platform first") << "kelvane/multi:list";
}

// Every row unpacks into the shared root, each reference under a folder named by its encoded key.
// Copy mode is set, but only the cache is made here, not an instance.
void tst_ImagePull::pullsAndUnpacks()
{
    QFETCH(QString, tail);
    ContainerEngine engine(options(m_sharedRoot, ContainerEngine::InstanceMode::copy));
    const CachedRootfs cache = await(engine.ensureCachedRootfs(ref(tail)));
    QCOMPARE(cache.folder, m_sharedRoot + "/rootfs/" + ImageCacheKey::encode(ref(tail)));
    QVERIFY(QFileInfo(cache.tree + "/bin/busybox").isExecutable());
    // With the other platform listed first, simply taking the first entry would leave the decoy's
    // architecture in this file.
    QCOMPARE(contentOf(cache.tree + "/arch"), RegistryClient::hostArchitecture().toUtf8());
    // The upper layer's whiteouts hid the lower files, and only those.
    QVERIFY(!QFileInfo::exists(cache.tree + "/etc/hidden"));
    QCOMPARE(contentOf(cache.tree + "/etc/passwd").left(5), QByteArray("root:"));
    // Hidden entries are listed as well, so a whiteout marker unpacked as an ordinary file would
    // fail here just as a surviving x or sub would.
    QCOMPARE(QDir(cache.tree + "/opt/dir").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"new"});
    QVERIFY(cache.imageConfig.contains("PATH=/usr/bin:/bin"));
    // Progress is reported only while a download runs; after the pull there must be none.
    QCOMPARE(engine.currentDownloadProgress(), std::nullopt);
    // Nothing half-made stays behind.
    QCOMPARE(QDir(m_sharedRoot + "/rootfs").entryList({".pull-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    QCOMPARE(QDir(m_sharedRoot + "/imagestore/blobs/sha256").entryList({".part-*"}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

void tst_ImagePull::addModeRows()
{
    // The mode travels as an int, which Qt Test can store without the enum being registered; the
    // cases cast it back.
    QTest::addColumn<int>("mode");
    QTest::newRow("overlay") << int(ContainerEngine::InstanceMode::overlay);
    QTest::newRow("copy") << int(ContainerEngine::InstanceMode::copy);
}

void tst_ImagePull::makesInstances_data()
{
    addModeRows();
}

// Follows one container through its life: first start, a second request while it is up, a stop and
// restart, then removal. A file written after the first start shows whether each later step
// returns the same disk or a new one.
void tst_ImagePull::makesInstances()
{
    QFETCH(int, mode);
    const auto instanceMode = ContainerEngine::InstanceMode(mode);
    if (instanceMode == ContainerEngine::InstanceMode::overlay && geteuid() != 0)
        QSKIP("overlay instances need root");
    // A root for each mode, so the second row does not find the first row's cache and instances.
    const QString root = m_temp.filePath(QStringLiteral("instances-%1").arg(mode));
    ContainerEngine engine(options(root, instanceMode));
    const ContainerSpec spec({.name = "kelvane-a1-beta", .image = ref("kelvane/sandbox:v5")});
    const InstanceRootfs first = await(engine.instanceRootfs(spec));
    QVERIFY(first.freshlyCloned);
    QCOMPARE(first.overlay, instanceMode == ContainerEngine::InstanceMode::overlay);
    // A copy lies on the container's own disk where it has one.
    const QString onDisk = first.disk.isEmpty() || first.overlay ? QString() : QStringLiteral("/disk");
    // An overlay is mounted at instances/<name>/rootfs even when the container has a disk; a copy
    // then lies at instances/<name>/disk/rootfs. Without a disk both use the first path.
    QCOMPARE(first.root, root + "/instances/kelvane-a1-beta" + onDisk + "/rootfs");
    QVERIFY(QFileInfo(first.root + "/bin/busybox").isExecutable());

    // The guest's writes stay in the container; the cache is never changed.
    QFile seed(first.root + "/etc/seeded");
    QVERIFY(seed.open(QIODevice::WriteOnly));
    seed.write("yes");
    seed.close();
    const QString cacheTree = root + "/rootfs/" + ImageCacheKey::encode(ref("kelvane/sandbox:v5")) + "/tree";
    QVERIFY(!QFileInfo::exists(cacheTree + "/etc/seeded"));
    // In an overlay the write must land in the upper folder, which is on the container's disk if
    // it has one and in the instance folder otherwise.
    if (first.overlay)
        QCOMPARE(contentOf((first.disk.isEmpty() ? first.instanceFolder : first.disk) + "/upper/etc/seeded"),
                 QByteArray("yes"));

    // Asked again without a release, the engine must hand back the existing instance; a fresh
    // clone would have lost the seeded file.
    const InstanceRootfs second = await(engine.instanceRootfs(spec));
    QVERIFY(!second.freshlyCloned);
    QCOMPARE(contentOf(second.root + "/etc/seeded"), QByteArray("yes"));

    // After a stop the same disk comes back.
    engine.releaseInstance("kelvane-a1-beta");
    const InstanceRootfs again = await(engine.instanceRootfs(spec));
    QVERIFY(!again.freshlyCloned);
    QCOMPARE(contentOf(again.root + "/etc/seeded"), QByteArray("yes"));

    await(engine.removeInstance("kelvane-a1-beta"));
    // Removal takes the whole instance folder, while the cache it came from stays for other
    // containers.
    QVERIFY(!QFileInfo::exists(first.instanceFolder));
    QVERIFY(QFileInfo(cacheTree + "/bin/busybox").isFile());
}

void tst_ImagePull::liveInstanceSurvivesRemovalAndPrune_data()
{
    addModeRows();
}

// Two containers stand on two caches, v5 as the default image and v4 as an older tag. Dropping
// both caches must take away their folders by name, yet leave what running and restarted
// containers read.
void tst_ImagePull::liveInstanceSurvivesRemovalAndPrune()
{
    QFETCH(int, mode);
    const auto instanceMode = ContainerEngine::InstanceMode(mode);
    if (instanceMode == ContainerEngine::InstanceMode::overlay && geteuid() != 0)
        QSKIP("overlay instances need root");
    const QString root = m_temp.filePath(QStringLiteral("live-%1").arg(mode));
    ContainerEngine engine(options(root, instanceMode));
    const ContainerSpec current({.name = "kelvane-cur-beta", .image = ref("kelvane/sandbox:v5")});
    const ContainerSpec old({.name = "kelvane-old-beta", .image = ref("kelvane/sandbox:v4")});
    const InstanceRootfs cur = await(engine.instanceRootfs(current));
    const InstanceRootfs older = await(engine.instanceRootfs(old));

    // The user recreates the Control containers and the launch clean-up prunes, while both run.
    await(engine.removeDefaultRootfs());
    await(engine.pruneObsoleteRootfs());
    QVERIFY(!QFileInfo::exists(root + "/rootfs/" + ImageCacheKey::encode(current.image())));
    QVERIFY(!QFileInfo::exists(root + "/rootfs/" + ImageCacheKey::encode(old.image())));
    // In overlay mode these files were never written by the guest, so they are read from the lower
    // tree: they open only while the dropped cache's files still exist somewhere.
    for (const InstanceRootfs &live : {cur, older}) {
        QVERIFY(QFileInfo(live.root + "/bin/busybox").isExecutable());
        QCOMPARE(contentOf(live.root + "/etc/passwd").left(5), QByteArray("root:"));
    }

    // Each restarts on what it stood on.
    for (const QString &name : {current.name(), old.name()})
        engine.releaseInstance(name);
    for (const ContainerSpec &spec : {current, old}) {
        const InstanceRootfs restarted = await(engine.instanceRootfs(spec));
        QVERIFY(!restarted.freshlyCloned);
        QVERIFY(QFileInfo(restarted.root + "/bin/busybox").isExecutable());
    }

    // A new container of the default image pulls it again.
    const InstanceRootfs fresh =
        await(engine.instanceRootfs(ContainerSpec({.name = "kelvane-new-beta", .image = current.image()})));
    QVERIFY(fresh.freshlyCloned);
    // The cache is back under its usual name, beside whatever the old containers still stand on.
    QVERIFY(QFileInfo(root + "/rootfs/" + ImageCacheKey::encode(current.image()) + "/tree/bin/busybox").isFile());

    // Once nobody stands on them, the dropped caches go.
    await(engine.reconcileDisk({"kelvane-new-beta"}));
    QCOMPARE(QDir(root + "/rootfs").entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{ImageCacheKey::encode(current.image())});
    QCOMPARE(QDir(root + "/instances").entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"kelvane-new-beta"});
    await(engine.removeInstance("kelvane-new-beta"));
}

// Needs the zstd row of pullsAndUnpacks to have filled the shared root, so it cannot pass when run
// alone.
void tst_ImagePull::laterStartsNeedNoRegistry()
{
    // Pulled once (above), then served without the network.
    m_registry.stop();
    ContainerEngine engine(options(m_sharedRoot, ContainerEngine::InstanceMode::automatic));
    const InstanceRootfs instance = await(
        engine.instanceRootfs(ContainerSpec({.name = "kelvane-offline-beta", .image = ref("kelvane/sandbox:zstd")})));
    QVERIFY(instance.freshlyCloned);
    QVERIFY(QFileInfo(instance.root + "/bin/busybox").isExecutable());
    QCOMPARE(engine.currentDownloadProgress(), std::nullopt);
    // What was never pulled cannot come now: the registry is really gone.
    const AwaitOutcome outcome = awaitWithin(engine.ensureCachedRootfs(ref("kelvane/sandbox:v4")), 60000);
    // v4 is the same image as v5, whose blobs are already in this root, but this reference has no
    // cache here and its tag can only be resolved by the registry. The check also guards the
    // rethrow, which must not get a null pointer.
    QVERIFY(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::imagePullFailed);
    }
    await(engine.removeInstance("kelvane-offline-beta"));
}

void tst_ImagePull::concurrentPullsBothSucceed_data()
{
    QTest::addColumn<QString>("second");
    QTest::newRow("one reference") << "kelvane/sandbox:v5";
    QTest::newRow("two tags of one image") << "kelvane/sandbox:v4";
}

// Two first starts at once on a fresh machine: both pulls succeed, whichever stores a blob
// first; one reference gives one tree. The launch clean-up then keeps the blobs the caches
// were built from.
void tst_ImagePull::concurrentPullsBothSucceed()
{
    QFETCH(QString, second);
    // Which pull stores a blob first varies from run to run, so the race is repeated, each round
    // in an empty root.
    for (int round = 0; round < 8; ++round) {
        QTemporaryDir temp;
        ContainerEngine engine(options(temp.filePath("containers"), ContainerEngine::InstanceMode::copy));
        // A QCoro task starts running when it is called, so both pulls are under way before the
        // first is awaited.
        QCoro::Task<CachedRootfs> one = engine.ensureCachedRootfs(ref("kelvane/sandbox:v5"));
        QCoro::Task<CachedRootfs> two = engine.ensureCachedRootfs(ref(second));
        // Both are awaited whatever the first one's outcome: a failure of one must not leave the
        // other running unawaited.
        AwaitOutcome firstOutcome = awaitWithin(std::move(one), int(kAwaitLimit.count()));
        AwaitOutcome otherOutcome = awaitWithin(std::move(two), int(kAwaitLimit.count()));
        QVERIFY2(firstOutcome.value, qPrintable(failureOf(firstOutcome.error)));
        QVERIFY2(otherOutcome.value, qPrintable(failureOf(otherOutcome.error)));
        const CachedRootfs first = *firstOutcome.value;
        const CachedRootfs other = *otherOutcome.value;
        // Two requests for one reference must end in the same build. Two tags give two builds,
        // although the image behind them is the same.
        QCOMPARE(first.buildID == other.buildID, second == QLatin1String("kelvane/sandbox:v5"));
        QCOMPARE(contentOf(other.tree + "/opt/dir/new"), QByteArray("n"));
        QStringList trees =
            QDir(temp.filePath("containers/rootfs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        // Sorted here and below by the same rule, as QDir's own order ignores case and could
        // differ from that of the expected list.
        trees.sort();
        QStringList expected{ImageCacheKey::encode(ref("kelvane/sandbox:v5"))};
        if (second != QLatin1String("kelvane/sandbox:v5"))
            expected << ImageCacheKey::encode(ref(second));
        expected.sort();
        QCOMPARE(trees, expected);

        const QString blobs = temp.filePath("containers/imagestore/blobs/sha256/");
        // Shaped like a real digest, 64 hex digits, but belonging to no image, so it is removed
        // for being unreferenced and not for an odd name.
        QFile orphan(blobs + QString(64, 'e'));
        QVERIFY(orphan.open(QIODevice::WriteOnly));
        orphan.close();
        // No containers are to be kept, yet the caches remain, and the config and layer blobs they
        // were built from must remain with them.
        await(engine.reconcileDisk({}));
        QVERIFY(!orphan.exists());
        QVERIFY(QFileInfo::exists(blobs + hexDigest(m_sandbox->config)));
        for (const QByteArray &layer : std::as_const(m_sandbox->layers))
            QVERIFY(QFileInfo::exists(blobs + hexDigest(layer)));
    }
}

// A blob already stored is used when it checks out (the file is not replaced) and fetched
// again when it does not (a pull killed before the rename was atomic left a short one).
void tst_ImagePull::storedBlobsAreCheckedBeforeUse()
{
    QTemporaryDir temp;
    const QString blobs = temp.filePath("containers/imagestore/blobs/sha256/");
    QVERIFY(QDir().mkpath(blobs));
    // The store is filled by hand before the engine exists: a whole config under its own digest,
    // and the first layer cut to half its length under the digest of the full one.
    const QString config = blobs + hexDigest(m_sandbox->config);
    QFile good(config);
    QVERIFY(good.open(QIODevice::WriteOnly));
    good.write(m_sandbox->config);
    good.close();
    const QString layer = blobs + hexDigest(m_sandbox->layers.first());
    QFile shortLayer(layer);
    QVERIFY(shortLayer.open(QIODevice::WriteOnly));
    shortLayer.write(m_sandbox->layers.first().left(m_sandbox->layers.first().size() / 2));
    shortLayer.close();
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(config).constData(), &before), 0);

    ContainerEngine engine(options(temp.filePath("containers"), ContainerEngine::InstanceMode::copy));
    const CachedRootfs cache = await(engine.ensureCachedRootfs(ref("kelvane/sandbox:v5")));
    QCOMPARE(contentOf(cache.tree + "/opt/dir/new"), QByteArray("n"));
    // The full bytes are back under the same name, so the short file was noticed and fetched again
    // rather than trusted for its name.
    QCOMPARE(contentOf(layer), m_sandbox->layers.first());
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(config).constData(), &after), 0);
    // A blob renamed into place would bring a new inode, so an unchanged one shows that the good
    // file was left where it was.
    QCOMPARE(after.st_ino, before.st_ino);
}

QTEST_MAIN(tst_ImagePull)
#include "tst_imagepull.moc"
