/*
 * Runs a ContainerEngine on a throw-away storage folder and checks what is left on disk after
 * pruning, retiring and launch clean-up, plus its default paths, its search for runc and the
 * container names it refuses. Most tests build the tree by hand first: caches below "rootfs",
 * named by encoded reference, and containers below "instances", each with an instance.json that
 * names its cache. They then make an engine through optionsFor, wait for its tasks with await, and
 * compare sorted folder listings. The buildID links the two sides, since it still identifies a
 * cache after its folder has been renamed.
 */
#include "Await.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/ImageReference.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Parent folders are made first because QFile doesn't create them. An existing file is cut to
// nothing, which launchSweepsKilledPulls uses to replace the image.json from makeCache. A failed
// QVERIFY returns from this helper alone: the test is marked as failed, but its caller carries on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A cache folder as a finished build leaves it.
void makeCache(const QString &root, const QString &reference, const QString &buildID)
{
    // The folder name is the encoded key, while image.json holds the reference in plain form. The
    // marker file stands in for an unpacked image, so a test can see whether the tree is still
    // there.
    const QString folder = root + "/rootfs/" + ImageCacheKey::encode(reference);
    writeFile(folder + "/tree/bin/marker", reference.toUtf8());
    writeFile(
        folder + "/image.json",
        QJsonDocument(QJsonObject{{"reference", reference}, {"buildID", buildID}, {"config", QJsonObject{}}}).toJson());
}

// An instance folder standing on a cache (overlay) or holding its own copy.
void makeInstance(const QString &root, const QString &name, const QString &reference, const QString &buildID,
                  bool overlay)
{
    // The mode says whether the container depends on a cache at all, and the buildID says on which
    // build of it. The key alone would not do, because a retired cache has lost that name.
    const QString folder = root + "/instances/" + name;
    QDir().mkpath(folder + "/rootfs");
    writeFile(folder + "/instance.json", QJsonDocument(QJsonObject{{"image", reference},
                                                                   {"mode", overlay ? "overlay" : "copy"},
                                                                   {"key", ImageCacheKey::encode(reference)},
                                                                   {"buildID", buildID}})
                                             .toJson());
}

QStringList entries(const QString &folder)
{
    // Names such as ".pull-" and ".retired-" begin with a dot and would be left out without the
    // Hidden flag. Sorting again matters because QDir ignores case by default, while the expected
    // lists are put in order by QStringList::sort.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.sort();
    return names;
}

// Builds the expected listing with the same encoder and the same sort order as entries(), so a
// test can give its references in whatever order reads best.
QStringList keys(const QStringList &references)
{
    QStringList names;
    for (const QString &reference : references)
        names << ImageCacheKey::encode(reference);
    names.sort();
    return names;
}

// Points the engine at the test's own folder. The default image matters as much as the root,
// because pruning measures the other caches against it.
ContainerEngine::Options optionsFor(const QString &root, const QString &defaultImage)
{
    ContainerEngine::Options options;
    options.storageRoot = root;
    options.defaultImage = defaultImage;
    return options;
}

} // namespace

class tst_ImageStore : public QObject
{
    Q_OBJECT

private slots:
    void prunesByRepository_data();
    void prunesByRepository();
    void reconcilesThisChannelsDisks();
    void reconcileWithoutInstancesOnlyPrunes();
    void cachesUnderInstancesAreRetiredNotDeleted();
    void defaultStorageRootIsInTheDataFolder();
    void defaultRuntimeFolderIsNeverShared_data();
    void defaultRuntimeFolderIsNeverShared();
    void launchSweepsKilledPulls_data();
    void launchSweepsKilledPulls();
    void sharedImageStoreMakesItsFolder();
    void runtimeCheck();
    void refusesContainerNamesThatWalk_data();
    void refusesContainerNamesThatWalk();
};

void tst_ImageStore::prunesByRepository_data()
{
    QTest::addColumn<QString>("defaultImage");
    QTest::addColumn<QStringList>("cached");
    QTest::addColumn<QStringList>("kept");
    // Only host/org/name:v4 has the default's host and repository with another tag. name_extra and
    // name/sub begin with the same text, so comparing by prefix would delete them as well;
    // other.io has the same path on another host.
    QTest::newRow("older tag goes, lookalike repositories stay")
        << "host/org/name:v5" << QStringList{"host/org/name:v4", "host/org/name_extra:v1", "host/org/other:v1",
                                             "host/org/name:v5", "other.io/org/name:v4",   "host/org/name/sub:v1"}
        << QStringList{"host/org/name_extra:v1", "host/org/other:v1", "host/org/name:v5", "other.io/org/name:v4",
                       "host/org/name/sub:v1"};
    // The default has no tag and its colon belongs to the port. Its own cache stays, the v1 of the
    // same repository goes, and "host" without the port is a different registry.
    QTest::newRow("port, no tag") << "host:5000/org/name"
                                  << QStringList{"host:5000/org/name", "host:5000/org/name:v1", "host/org/name:v1"}
                                  << QStringList{"host:5000/org/name", "host/org/name:v1"};
}

void tst_ImageStore::prunesByRepository()
{
    QFETCH(QString, defaultImage);
    QFETCH(QStringList, cached);
    QFETCH(QStringList, kept);
    QTemporaryDir temp;
    const QString root = temp.filePath("containers");
    int n = 0;
    for (const QString &reference : cached)
        makeCache(root, reference, QString::number(++n));
    // This folder could belong to a pull that is still running, so pruning has to leave it alone.
    // Only the launch clean-up, checked in launchSweepsKilledPulls, removes such folders.
    QDir().mkpath(root + "/rootfs/.pull-0A1B");
    ContainerEngine engine(optionsFor(root, defaultImage));
    await(engine.pruneObsoleteRootfs());
    QStringList expected = keys(kept);
    expected << ".pull-0A1B";
    expected.sort();
    QCOMPARE(entries(root + "/rootfs"), expected);
}

// The end of a container's name tells its channel. Of the four folders ending in "-beta", the two
// in the list passed to reconcileDisk stay and the other two go; the "-rc" one stays although it
// isn't listed. The same call also prunes, so the v4 cache disappears too.
void tst_ImageStore::reconcilesThisChannelsDisks()
{
    QTemporaryDir temp;
    const QString root = temp.filePath("containers");
    const QString current = "host/org/name:v5";
    makeCache(root, current, "5");
    makeCache(root, "host/org/name:v4", "4");
    for (const char *name : {"kelvane-1a2b3c4d-beta", "kelvane-0f0f0f0f-beta", "kelvane-0f0f0f0f-rc",
                             "kelvane-control-beta", "kelvane-control-claude-beta"})
        makeInstance(root, name, current, "5", false);
    // Has "-beta" in its name but is a plain file, so it must survive.
    writeFile(root + "/instances/notes-beta.txt", "a file, not a container");
    // A container folder that was never finished. It carries no channel ending and is removed all
    // the same.
    QDir().mkpath(root + "/instances/.new-DEAD");
    ContainerEngine engine(optionsFor(root, current));
    await(engine.reconcileDisk({"kelvane-1a2b3c4d-beta", "kelvane-control-claude-beta"}));
    QCOMPARE(entries(root + "/instances"), (QStringList{"kelvane-0f0f0f0f-rc", "kelvane-1a2b3c4d-beta",
                                                        "kelvane-control-claude-beta", "notes-beta.txt"}));
    QCOMPARE(entries(root + "/rootfs"), keys({current}));
}

// With no "instances" folder yet, the clean-up must neither fail nor create one, and must still
// get as far as pruning.
void tst_ImageStore::reconcileWithoutInstancesOnlyPrunes()
{
    QTemporaryDir temp;
    const QString root = temp.filePath("containers");
    makeCache(root, "host/org/name:v5", "5");
    makeCache(root, "host/org/name:v4", "4");
    ContainerEngine engine(optionsFor(root, "host/org/name:v5"));
    await(engine.reconcileDisk({}));
    QVERIFY(!QFileInfo::exists(root + "/instances"));
    QCOMPARE(entries(root + "/rootfs"), keys({"host/org/name:v5"}));
}

void tst_ImageStore::cachesUnderInstancesAreRetiredNotDeleted()
{
    // A container still stands on the old tag's cache and on the default's: neither is deleted
    // under it, and both go once no container names them.
    QTemporaryDir temp;
    const QString root = temp.filePath("containers");
    makeCache(root, "host/org/name:v5", "B5");
    makeCache(root, "host/org/name:v4", "B4");
    makeInstance(root, "kelvane-old-beta", "host/org/name:v4", "B4", true);
    makeInstance(root, "kelvane-cur-beta", "host/org/name:v5", "B5", true);
    ContainerEngine engine(optionsFor(root, "host/org/name:v5"));

    // Pruning retires v4, since the default is v5, and removeDefaultRootfs then retires v5 itself.
    // Each folder is renamed to ".retired-" plus its buildID, so the buildID in instance.json
    // still leads to it while the old name is free for a new build.
    await(engine.pruneObsoleteRootfs());
    await(engine.removeDefaultRootfs());
    QCOMPARE(entries(root + "/rootfs"), (QStringList{".retired-B4", ".retired-B5"}));
    // The tree has to come along whole, as a container's overlay is still standing on it.
    QCOMPARE(QFile(root + "/rootfs/.retired-B4/tree/bin/marker").exists(), true);

    // Nothing else names B4, so its cache goes together with the container. B5 stays because
    // kelvane-cur-beta uses it.
    await(engine.removeInstance("kelvane-old-beta"));
    QCOMPARE(entries(root + "/rootfs"), (QStringList{".retired-B5"}));
    // An empty list makes kelvane-cur-beta a leftover. Containers have to be removed before the
    // retired caches are looked at; in the other order B5 would still seem to be in use and would
    // outlast this call.
    await(engine.reconcileDisk({}));
    QCOMPARE(entries(root + "/rootfs"), QStringList());
    QCOMPARE(entries(root + "/instances"), QStringList());
}

void tst_ImageStore::defaultStorageRootIsInTheDataFolder()
{
    QTemporaryDir temp;
    // Set before the path is asked for, so the test looks into its own folder and not into the
    // user's real data.
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.path()));
    QCOMPARE(ContainerEngine::defaultStorageRoot(), temp.path() + "/Kelvane/containers");
    ContainerEngine engine;
    QCOMPARE(engine.storageRoot(), temp.path() + "/Kelvane/containers");
    // Creating the engine creates nothing.
    QVERIFY(!QFileInfo::exists(temp.path() + "/Kelvane"));
    qunsetenv("XDG_DATA_HOME");
}

void tst_ImageStore::defaultRuntimeFolderIsNeverShared_data()
{
    QTest::addColumn<QString>("runtime"); // what XDG_RUNTIME_DIR names, below the test's folder
    QTest::addColumn<bool>("used");
    QTest::newRow("private runtime folder") << "private" << true;
    // The empty text makes the test unset XDG_RUNTIME_DIR altogether.
    QTest::newRow("none") << "" << false;
    // A relative path would mean a different folder for each working directory; the XDG
    // specification says to ignore such values.
    QTest::newRow("relative") << "relative" << false;
    QTest::newRow("open to others") << "open" << false;
    // The folder behind the link is private, so this row passes only if the link itself is
    // examined and not just its target.
    QTest::newRow("a link to a private folder") << "link" << false;
    // The mode is as strict as in the private row, which leaves the owner as the one thing that
    // can rule the folder out.
    QTest::newRow("another user's") << "foreign" << false;
}

// Without a usable runtime folder (su, sudo, a console without a login manager) the runc folder
// lies below the data folder, never in a shared temporary folder.
void tst_ImageStore::defaultRuntimeFolderIsNeverShared()
{
    QFETCH(QString, runtime);
    QFETCH(bool, used);
    QTemporaryDir temp;
    const QString folder = temp.filePath(runtime);
    if (runtime == "private" || runtime == "open" || runtime == "foreign") {
        QVERIFY(QDir().mkpath(folder));
        // Qt's permission flags are hex digits for owner, current user, group and others: 0x7755
        // is rwxr-xr-x and 0x7700 is rwx------. They are set explicitly because the mode mkpath
        // leaves depends on the umask.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(runtime == "open" ? 0x7755 : 0x7700)));
    }
    if (runtime == "link") {
        QVERIFY(QDir().mkpath(temp.filePath("target")));
        QFile::setPermissions(temp.filePath("target"), QFileDevice::Permissions(0x7700));
        QVERIFY(QFile::link(temp.filePath("target"), folder));
    }
    // Giving a folder away needs root, so for other users this row is skipped, not failed.
    if (runtime == "foreign") {
        if (geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    }
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    // A failing QCOMPARE returns at once, so restoring the variables can't wait for the last line.
    // They belong to the whole process and would otherwise reach the rows and tests that follow.
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        qputenv("XDG_DATA_HOME", savedData);
    });
    if (runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime == "relative" ? runtime : folder));
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath("data")));
    // For user 1000 the accepted folder gives "<folder>/kelvane-runc-1000". In the refused cases
    // the path lies below the data folder set just above, inside the test's own directory.
    QCOMPARE(ContainerEngine::defaultRuntimeFolder(),
             used ? folder + QStringLiteral("/kelvane-runc-%1").arg(geteuid()) : temp.filePath("data/Kelvane/runc"));
}

void tst_ImageStore::launchSweepsKilledPulls_data()
{
    QTest::addColumn<bool>("listsLayers"); // the cache says which blobs it was built from
    QTest::newRow("caches list their layers") << true;
    QTest::newRow("a cache from before the lists") << false;
}

// No pull runs at launch: build folders and partial blobs are a killed pull's and go; a blob
// stays while a cache (a retired one too) was built from it, the others go. Without a list
// every blob stays.
void tst_ImageStore::launchSweepsKilledPulls()
{
    QFETCH(bool, listsLayers);
    QTemporaryDir temp;
    const QString root = temp.filePath("containers");
    const QString blobs = root + "/imagestore/blobs/sha256/";
    // One repeated hex letter at the length of a SHA-256 makes names shaped like real blobs, and
    // the letter tells the role when a listing differs.
    const QString config(64, 'c'), layer(64, 'a'), retiredLayer(64, 'b'), orphan(64, 'd');
    for (const QString &name : {config, layer, retiredLayer, orphan, QStringLiteral(".part-0A1B")})
        writeFile(blobs + name, "bytes");
    makeCache(root, "host/org/name:v5", "5");
    // Overwrites a cache's image.json with digests. The config digest is there in both rows; only
    // the layer list depends on the row. Without that list nobody can say which layers are in use,
    // so deleting one might break a later use of it.
    const auto describe = [&](const QString &folder, const QString &blob) {
        QJsonObject image{{"reference", "host/org/name:v5"}, {"buildID", "5"}, {"configDigest", "sha256:" + config},
                          {"config", QJsonObject{}}};
        if (listsLayers)
            image.insert("layers", QJsonArray{"sha256:" + blob});
        writeFile(folder + "/image.json", QJsonDocument(image).toJson());
    };
    describe(root + "/rootfs/" + ImageCacheKey::encode("host/org/name:v5"), layer);
    // Built by hand, as makeCache would name the folder by its key and not by its buildID.
    writeFile(root + "/rootfs/.retired-R/tree/bin/marker", "old");
    describe(root + "/rootfs/.retired-R", retiredLayer);
    // This container keeps ".retired-R" alive through its buildID "R", and the retired cache in
    // turn keeps retiredLayer. That is why the name is in the list passed to reconcileDisk below.
    makeInstance(root, "kelvane-old-beta", "host/org/name:v4", "R", true);
    writeFile(root + "/rootfs/.pull-DEAD/tree/bin/sh", "half");

    ContainerEngine engine(optionsFor(root, "host/org/name:v5"));
    await(engine.reconcileDisk({"kelvane-old-beta"}));
    QCOMPARE(entries(root + "/rootfs"), (QStringList{".retired-R", ImageCacheKey::encode("host/org/name:v5")}));
    // Five files were written. The ".part-" one goes in both rows; with lists the orphan goes too
    // and three remain, without them four.
    QStringList kept{config, layer, retiredLayer};
    if (!listsLayers)
        kept << orphan;
    kept.sort();
    QCOMPARE(entries(blobs), kept);
}

void tst_ImageStore::sharedImageStoreMakesItsFolder()
{
    QTemporaryDir temp;
    ContainerEngine engine(optionsFor(temp.filePath("containers"), "host/org/name:v5"));
    BlobStore &store = engine.sharedImageStore();
    // Comparing addresses shows that both calls give the same store. Its folders are made on first
    // use, since creating an engine alone writes nothing, as defaultStorageRootIsInTheDataFolder
    // checks.
    QCOMPARE(&store, &engine.sharedImageStore());
    QVERIFY(QFileInfo(temp.filePath("containers/imagestore/blobs/sha256")).isDir());
    // The "sha256:" prefix isn't part of the file name, because the folder above already says
    // which algorithm it is.
    QCOMPARE(store.path("sha256:" + QString(64, 'a')),
             temp.filePath("containers/imagestore/blobs/sha256/") + QString(64, 'a'));
}

void tst_ImageStore::runtimeCheck()
{
    QTemporaryDir temp;
    ContainerEngine::Options options = optionsFor(temp.filePath("containers"), "host/org/name:v5");
    // Limits the search to the temporary folder, so a runc installed on the machine can't change
    // the outcome.
    options.runtimeSearchPath = {temp.path()};
    ContainerEngine missing(options);
    // awaitWithin hands the exception back in the outcome, and it is thrown again below to get at
    // its type and text. The limit keeps a hanging check from blocking the whole run.
    const AwaitOutcome outcome = awaitWithin(missing.sharedVMM(), 10000);
    QVERIFY(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::unavailable);
        QCOMPARE(error.description(),
                 QStringLiteral("Container runtime unavailable: runc is not installed (Debian package runc)"));
    }
    // A runc on the search path passes, and the answer is kept.
    QFile fake(temp.filePath("runc"));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\n");
    fake.close();
    // A newly written file has no execute permission, and it is meant to pass for a program.
    fake.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Without root, runc depends on user namespaces, and this entry exists only when the kernel
    // has them. The first half needs no such condition, because there runc itself is missing.
    if (geteuid() != 0 && !QFileInfo::exists("/proc/self/ns/user"))
        QSKIP("no user namespaces here");
    ContainerEngine present(options);
    QCOMPARE(await(present.sharedVMM()).runc, temp.filePath("runc"));
    // Removing the file between two calls on one engine shows that the path is remembered: a fresh
    // search would fail as it did for the first engine.
    QVERIFY(fake.remove());
    QCOMPARE(await(present.sharedVMM()).runc, temp.filePath("runc"));
}

// A container's name becomes a folder below "instances". ".." would lead out of it, "a/b" would go
// one level deeper, a leading dot would collide with unfinished ".new-" folders, and an empty name
// would mean "instances" itself.
void tst_ImageStore::refusesContainerNamesThatWalk_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent") << "..";
    QTest::newRow("path") << "a/b";
    QTest::newRow("hidden") << ".new-x";
    QTest::newRow("empty") << "";
}

void tst_ImageStore::refusesContainerNamesThatWalk()
{
    QFETCH(QString, name);
    QTemporaryDir temp;
    ContainerEngine engine(optionsFor(temp.filePath("containers"), "host/org/name:v5"));
    const AwaitOutcome outcome =
        awaitWithin(engine.instanceRootfs(ContainerSpec({.name = name, .image = "host/org/name:v5"})), 10000);
    QVERIFY(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::rootfsBuildFailed);
    }
    // The refusal has to come before any work on the image, so not even the cache folder may exist
    // afterwards.
    QVERIFY(!QFileInfo::exists(temp.filePath("containers/rootfs")));
}

QTEST_MAIN(tst_ImageStore)
#include "tst_imagestore.moc"
