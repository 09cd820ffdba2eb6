/*
 * Tests what a container engine does when pulling an image goes wrong, by running it against a
 * scripted HTTP registry. A test builds a small image, publishes its manifest and blobs on that
 * server, then replaces single replies to provoke one fault. It drives the engine through its
 * asynchronous calls and checks the error, the requests the server saw, the reported progress or
 * the files left on disk. The good replies must be registered before the spoiled ones, since the
 * later reply for a path is meant to win. Servers, temporary folders and engines are local to each
 * test, so no state passes between them.
 */
#include "Await.h"
#include "OciTestImages.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/ImageReference.h"
#include "ScriptedHTTPServer.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Reply = ScriptedHTTPServer::Reply;

namespace {

// Repository part of the request paths; the image references in the tests spell out the same
// org/img and must stay in step with it.
const QByteArray kRepo = "org/img";

// Gives an architecture that is certain not to be the host's: amd64 on an arm64 host, arm64 on any
// other. An index offering only this one has nothing the host can use.
QString failureDecoyArchitecture()
{
    return RegistryClient::hostArchitecture() == QLatin1String("arm64") ? QStringLiteral("amd64")
                                                                        : QStringLiteral("arm64");
}

// Lists everything below the folder as sorted relative paths. Directories count too, so an empty
// leftover build folder is noticed, and Hidden and System bring in dot files and broken symlinks.
// A folder that does not exist gives an empty list.
QStringList filesUnder(const QString &folder)
{
    QStringList paths;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(folder).relativeFilePath(it.next());
    paths.sort();
    return paths;
}

// Builds a request path in the registry API layout: "/manifests/v1" becomes
// "/v2/org/img/manifests/v1".
QByteArray path(const QByteArray &tail)
{
    return "/v2/" + kRepo + tail;
}

// A registry on the scripted server: an image whose manifest and blobs the rows then spoil.
struct ScriptedImage
{
    TestImage image;
    // Kept as bytes so a test can edit or re-serve exactly what was published. Its digests
    // describe the intact image, which is why a spoiled blob no longer fits it.
    QByteArray manifest;

    // Registers the replies for a pull that succeeds. Blobs are addressed by the digest of the
    // bytes as sent, so for a layer that is the digest of the compressed data.
    void serve(ScriptedHTTPServer &server) const
    {
        // A 200 here means the registry asks for no login; rows that test authentication replace
        // this reply with a 401 challenge.
        server.setReply("/v2/", Reply{200, "{}", {}, 0, false});
        server.setReply(
            path("/manifests/v1"),
            Reply{200, manifest, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}}, 0, false});
        server.setReply(path("/blobs/" + sha256Digest(image.config).toUtf8()), Reply{200, image.config, {}, 0, false});
        for (const QByteArray &layer : image.layers)
            server.setReply(path("/blobs/" + sha256Digest(layer).toUtf8()), Reply{200, layer, {}, 0, false});
    }
};

// Builds the image for the host's own architecture, so that a platform mismatch cannot be the
// reason a row fails.
ScriptedImage scriptedImage(const QList<QList<LayerEntry>> &layers)
{
    ScriptedImage scripted;
    scripted.image = TestImage::of(layers, LayerCompression::gzip, RegistryClient::hostArchitecture());
    scripted.manifest = scripted.image.manifest();
    return scripted;
}

} // namespace

// Qt Test runs the private slots as tests, and calls failuresLeaveNothing_data first to fill the
// table that failuresLeaveNothing then runs through once per row.
class tst_ImagePullFailures : public QObject
{
    Q_OBJECT

private slots:
    void failuresLeaveNothing_data();
    void failuresLeaveNothing();
    void redirectElsewhereDropsTheToken();
    void plainHttpNeedsTheTestOption();
    void progressShowsThePull();

private:
    // Builds engine options for the scripted registry. With plain false the engine may not use
    // unencrypted http even on loopback; with withCredentials false the login callback names the
    // image but supplies no user or password.
    ContainerEngine::Options options(const QString &root, const QString &defaultImage, bool plain = true,
                                     bool withCredentials = true) const
    {
        ContainerEngine::Options o;
        o.storageRoot = root;
        o.defaultImage = defaultImage;
        o.allowPlainHttpLoopback = plain;
        o.instanceMode = ContainerEngine::InstanceMode::copy;
        // The secret comes before the user name in this initializer. The redirect test relies on
        // the pair: it expects the token service to receive "user:secret" as Basic credentials.
        o.authInputs = [defaultImage, withCredentials]() -> QCoro::Task<RegistryAuthInputs> {
            if (!withCredentials)
                co_return RegistryAuthInputs{defaultImage, {}, {}, {}, {}};
            co_return RegistryAuthInputs{defaultImage, QStringLiteral("secret"), QStringLiteral("user"), {}, {}};
        };
        return o;
    }
};

void tst_ImagePullFailures::failuresLeaveNothing_data()
{
    // The row value selects the fault in the test body, kind is the expected error kind as an int,
    // and text is a fragment the error detail must contain. A new row needs a matching branch
    // there, or it pulls an intact image and fails for want of an error.
    QTest::addColumn<QString>("row");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    using K = ContainerError::Kind;
    QTest::newRow("registry 500") << "500" << int(K::imagePullFailed) << "answered HTTP 500";
    QTest::newRow("manifest 404") << "404" << int(K::imagePullFailed) << "manifest org/img:v1 not found (HTTP 404)";
    QTest::newRow("manifest 401") << "manifest401" << int(K::imagePullFailed) << "(HTTP 401)";
    QTest::newRow("basic challenge, no credentials")
        << "basicNone" << int(K::imagePullFailed) << "asks for a user name";
    QTest::newRow("bearer refused") << "bearerRefused" << int(K::imagePullFailed) << "could not authenticate to";
    QTest::newRow("manifest digest mismatch")
        << "manifestDigest" << int(K::imagePullFailed) << "does not match its digest";
    QTest::newRow("blob digest mismatch")
        << "blobDigest" << int(K::imagePullFailed) << "content does not match its digest";
    QTest::newRow("later blob digest mismatch")
        << "laterBlobDigest" << int(K::imagePullFailed) << "content does not match its digest";
    QTest::newRow("truncated blob") << "truncated" << int(K::imagePullFailed) << "blob sha256:";
    QTest::newRow("blob 404") << "blob404" << int(K::imagePullFailed) << "HTTP 404";
    QTest::newRow("index without this platform") << "noPlatform" << int(K::imagePullFailed) << "no linux/";
    QTest::newRow("malformed digest") << "badDigest" << int(K::imagePullFailed) << "malformed digest";
    QTest::newRow("size of 2^63") << "size2^63" << int(K::imagePullFailed) << "has no size";
    QTest::newRow("size beyond qint64") << "size1e19" << int(K::imagePullFailed) << "has no size";
    QTest::newRow("fractional size") << "sizeHalf" << int(K::imagePullFailed) << "has no size";
    QTest::newRow("size as text") << "sizeText" << int(K::imagePullFailed) << "has no size";
    QTest::newRow("huge size, no digest") << "sizeNoDigest" << int(K::imagePullFailed) << "has no size";
    // These two rows expect a different kind: their blobs arrive complete and match their digests,
    // so the fault only shows when the layer is unpacked into a root filesystem.
    QTest::newRow("hostile layer") << "hostile" << int(K::rootfsBuildFailed) << "entry \"../evil\"";
    QTest::newRow("link out of the root") << "linkOut" << int(K::rootfsBuildFailed) << "entry \"up/evil\"";
}

void tst_ImagePullFailures::failuresLeaveNothing()
{
    QFETCH(QString, row);
    QFETCH(int, kind);
    QFETCH(QString, text);
    ScriptedHTTPServer server;
    const QString host = server.url().authority();
    const QString reference = host + QStringLiteral("/org/img:v1");
    // The storage root sits one level inside the temporary folder, so a file that escapes to its
    // parent still lands where the test can look for it and gets cleaned up.
    QTemporaryDir temp;
    const QString root = temp.filePath("containers");

    ScriptedImage scripted = scriptedImage({busyboxEntries()});
    // These rows need another image rather than another reply, so they are chosen before serving.
    // The first climbs out by its entry name; the second plants a symlink "up" to "../.." and then
    // writes through it, so no ".." appears in the file's own name.
    if (row == "hostile")
        scripted = scriptedImage({{LayerEntry::file("../evil", "x")}});
    else if (row == "linkOut")
        scripted = scriptedImage({{LayerEntry::symlink("up", "../.."), LayerEntry::file("up/evil", "x")}});
    else if (row == "laterBlobDigest")
        scripted = scriptedImage({busyboxEntries(), {LayerEntry::file("etc/late", "x")}});
    scripted.serve(server);
    // Taken from the intact layer of the image chosen above. Spoiled bytes served under this path
    // are still requested by the original digest, which is what makes the mismatch.
    const QByteArray layerPath = path("/blobs/" + sha256Digest(scripted.image.layers.first()).toUtf8());
    if (row == "500") {
        server.setReply("/v2/", Reply{500, "down", {}, 0, false});
    } else if (row == "404") {
        server.setReply(path("/manifests/v1"), Reply{404, "{}", {}, 0, false});
    } else if (row == "manifest401") {
        server.setReply(path("/manifests/v1"), Reply{401, "{}", {}, 0, false});
    } else if (row == "basicNone") {
        server.setReply("/v2/", Reply{401, "{}", {{"WWW-Authenticate", "Basic realm=\"r\""}}, 0, false});
    } else if (row == "bearerRefused") {
        server.setReply("/v2/", Reply{401,
                                      "{}",
                                      {{"WWW-Authenticate",
                                        "Bearer realm=\"" + server.url("/token").toEncoded() + "\",service=\"s\""}},
                                      0,
                                      false});
        // The body does hold a usable access_token, so a client that reads it without heeding the
        // 401 status would carry on and miss the expected error.
        server.setReply("/token", Reply{401, "{\"token\": 5, \"access_token\": \"x\"}", {}, 0, false});
    } else if (row == "manifestDigest") {
        server.setReply(
            path("/manifests/v1"),
            Reply{200, scripted.manifest, {{"Docker-Content-Digest", sha256Digest("other").toUtf8()}}, 0, false});
    } else if (row == "blobDigest") {
        QByteArray spoiled = scripted.image.layers.first();
        // XOR with a non-zero value always changes the byte, for example 0x0F becomes 0x5A, while
        // the length stays the same. Only the digest can reveal the damage, not a size check.
        spoiled[spoiled.size() / 2] = char(spoiled.at(spoiled.size() / 2) ^ 0x55);
        server.setReply(layerPath, Reply{200, spoiled, {}, 0, false});
    } else if (row == "laterBlobDigest") {
        // The first layer is unpacked while the second still downloads, and then turns out bad.
        QByteArray spoiled = scripted.image.layers.last();
        spoiled[spoiled.size() / 2] = char(spoiled.at(spoiled.size() / 2) ^ 0x55);
        server.setReply(path("/blobs/" + sha256Digest(scripted.image.layers.last()).toUtf8()),
                        Reply{200, spoiled, {}, 300, false});
    } else if (row == "truncated") {
        const QByteArray layer = scripted.image.layers.first();
        // Sends the first half of the layer but passes the full layer size as the last field, so
        // the transfer ends short of what was promised.
        server.setReply(layerPath, Reply{200, layer.left(layer.size() / 2), {}, 0, false, layer.size()});
    } else if (row == "blob404") {
        server.setReply(layerPath, Reply{404, "gone", {}, 0, false});
    } else if (row == "noPlatform") {
        const QByteArray index = indexOf({{scripted.manifest, failureDecoyArchitecture()}}, false);
        server.setReply(path("/manifests/v1"), Reply{200, index, {}, 0, false});
    } else if (row.startsWith(QLatin1String("size"))) {
        QJsonObject manifest = QJsonDocument::fromJson(scripted.manifest).object();
        QJsonObject config = manifest.value(QLatin1String("config")).toObject();
        const double size = config.value(QLatin1String("size")).toDouble();
        // 2^63 is one more than the largest qint64, 9223372036854775807. That maximum has no exact
        // double and rounds up to 2^63, so a range check done in doubles with "<=" would let this
        // value through. 1e19 is clearly beyond the range, and adding 0.5 to a size of 300 gives
        // 300.5, no whole byte count.
        const QJsonValue spoiled = row == "size2^63"   ? QJsonValue(0x1p63)
                                   : row == "size1e19" ? QJsonValue(1e19)
                                   : row == "sizeHalf" ? QJsonValue(size + 0.5)
                                                       : QJsonValue(QString::number(size));
        config.insert(QLatin1String("size"), spoiled);
        manifest.insert(QLatin1String("config"), config);
        // This row throws away the edited manifest and sends a fixed one, where an empty digest
        // comes together with the oversized size. The error must still be about the size.
        const QByteArray body = row == "sizeNoDigest"
                                    ? QByteArray(R"({"config":{"digest":"","size":1e19},"layers":[]})")
                                    : QJsonDocument(manifest).toJson(QJsonDocument::Compact);
        server.setReply(path("/manifests/v1"),
                        Reply{200, body, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}}, 0, false});
    } else if (row == "badDigest") {
        QByteArray manifest = scripted.manifest;
        // Swaps only the layer's digest and leaves the config's intact. Used as a file name, the
        // new value would climb out of the blob folder, so it has to be refused for its form.
        manifest.replace(sha256Digest(scripted.image.layers.first()).toUtf8(), "sha256:../../../x");
        server.setReply(path("/manifests/v1"), Reply{200, manifest, {}, 0, false});
    }

    // Credentials are withheld only for the basic challenge row, whose expected message is about
    // the missing user name.
    ContainerEngine engine(options(root, reference, true, row != "basicNone"));
    const ContainerSpec spec({.name = "kelvane-1-beta", .image = reference});
    const AwaitOutcome outcome = awaitWithin(engine.instanceRootfs(spec), 60000);
    // A timeout and an error are separate outcomes: the pull must have ended within the minute,
    // and ended by throwing.
    QVERIFY(outcome.finished);
    QVERIFY(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ContainerError &error) {
        QCOMPARE(int(error.kind()), kind);
        // The detail must open with the full image reference, so that a user can tell which pull
        // failed whatever the cause was.
        QVERIFY2(error.detail().startsWith(reference + QLatin1String(": ")), qPrintable(error.detail()));
        QVERIFY2(error.detail().contains(text), qPrintable(error.detail()));
    }
    QCOMPARE(engine.currentDownloadProgress(), std::nullopt);
    // No build folder, no cache, no instance, no partial blob; only verified blobs stay.
    QStringList left = filesUnder(root);
    // The two top folders may remain, but anything inside them stays in the list and fails the
    // test. The image store is skipped here because intact blobs may stay; the loop below checks
    // those.
    left.removeIf([](const QString &p) {
        return p == QLatin1String("rootfs") || p == QLatin1String("instances")
               || p.startsWith(QLatin1String("imagestore"));
    });
    QCOMPARE(left, QStringList());
    // Each file name must be the digest of its content. A partial or spoiled blob left here,
    // hidden or not, fails that comparison; if the folder was never created, the loop has nothing
    // to check.
    for (const QString &blob : QDir(root + "/imagestore/blobs/sha256").entryList(QDir::Files | QDir::Hidden)) {
        QFile file(root + "/imagestore/blobs/sha256/" + blob);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(sha256Digest(file.readAll()), QStringLiteral("sha256:") + blob);
    }
    // This path lies outside the storage root, so the listing above could not have shown a file
    // that escaped there.
    QVERIFY(!QFileInfo::exists(temp.filePath("evil")));
}

// Follows one pull through a bearer login and two redirects, then reads the recorded requests to
// see which of them carried the Authorization header.
void tst_ImagePullFailures::redirectElsewhereDropsTheToken()
{
    ScriptedHTTPServer server;
    const QString host = server.url().authority();
    const QString reference = host + QStringLiteral("/org/img:v1");
    ScriptedImage scripted = scriptedImage({busyboxEntries()});
    scripted.serve(server);
    server.setReply("/v2/", Reply{401,
                                  "{}",
                                  {{"WWW-Authenticate",
                                    "Bearer realm=\"" + server.url("/token").toEncoded() + "\",service=\"reg\""}},
                                  0,
                                  false});
    server.setReply("/token", Reply{200, "{\"access_token\": \"tok\"}", {}, 0, false});
    const QByteArray layer = scripted.image.layers.first();
    const QByteArray layerPath = path("/blobs/" + sha256Digest(layer).toUtf8());
    // The blob lives on a storage host: the same server under another name.
    const QByteArray elsewhere = "http://localhost:" + QByteArray::number(server.url().port()) + "/storage/layer";
    server.setReply(layerPath, Reply{307, {}, {{"Location", elsewhere}}, 0, false});
    server.setReply("/storage/layer", Reply{200, layer, {}, 0, false});
    // A redirect within the registry keeps it.
    const QByteArray configPath = path("/blobs/" + sha256Digest(scripted.image.config).toUtf8());
    // The Location is a bare path, so the request stays on the same host and port and must still
    // carry the token.
    server.setReply(configPath, Reply{307, {}, {{"Location", "/same/config"}}, 0, false});
    server.setReply("/same/config", Reply{200, scripted.image.config, {}, 0, false});

    QTemporaryDir temp;
    ContainerEngine engine(options(temp.filePath("containers"), reference));
    const CachedRootfs cache = await(engine.ensureCachedRootfs(reference));
    QVERIFY(QFileInfo(cache.tree + "/bin/busybox").isFile());

    // Keyed by path without the query, so "/token?service=reg" is found under "/token". When a
    // path is requested more than once, the last request's header replaces the earlier ones.
    QMap<QByteArray, QByteArray> authorizationByPath;
    for (const auto &request : server.requests())
        authorizationByPath.insert(
            request.target.left(request.target.indexOf('?') < 0 ? request.target.size() : request.target.indexOf('?')),
            request.header("Authorization"));
    // Needed before the next check: value() gives an empty array for an absent key, so the
    // comparison would also pass if the storage host had never been contacted.
    QVERIFY(authorizationByPath.contains("/storage/layer"));
    QCOMPARE(authorizationByPath.value("/storage/layer"), QByteArray());
    QCOMPARE(authorizationByPath.value(path("/manifests/v1")), QByteArray("Bearer tok"));
    QCOMPARE(authorizationByPath.value(layerPath), QByteArray("Bearer tok"));
    QCOMPARE(authorizationByPath.value("/same/config"), QByteArray("Bearer tok"));
    // The password went to the registry's own token service, as Basic.
    QCOMPARE(authorizationByPath.value("/token"), "Basic " + QByteArray("user:secret").toBase64());
}

void tst_ImagePullFailures::plainHttpNeedsTheTestOption()
{
    // Without the test option a loopback registry is spoken to over TLS: the first byte seen is
    // a TLS handshake record.
    QTcpServer listener;
    // No port is given, so the system picks a free one; the reference below reads it back.
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    QByteArray firstBytes;
    QObject::connect(&listener, &QTcpServer::newConnection, &listener, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            // The socket is captured by value because the loop variable is gone by the time data
            // arrives. The buffer is captured by reference and outlives the connection.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                firstBytes += socket->readAll();
                // Cutting the connection after the first bytes makes the pull fail at once instead
                // of waiting for a handshake answer that never comes.
                socket->abort();
            });
        }
    });
    const QString reference = QStringLiteral("127.0.0.1:%1/org/img:v1").arg(listener.serverPort());
    QTemporaryDir temp;
    {
        ContainerEngine engine(options(temp.filePath("containers"), reference, false));
        const AwaitOutcome outcome = awaitWithin(engine.ensureCachedRootfs(reference), 60000);
        QVERIFY(outcome.finished);
        QVERIFY(outcome.error);
        QVERIFY(!firstBytes.isEmpty());
        // 0x16 is the TLS record type for a handshake. A plain "GET" request would start with
        // 0x47, the letter G.
        QCOMPARE(firstBytes.at(0), char(0x16));
    }
    // With it, plain http still goes to loopback hosts only: a redirect to another host is
    // refused before anything is sent there.
    ScriptedHTTPServer server;
    const QString plainReference = server.url().authority() + QStringLiteral("/org/img:v1");
    scriptedImage({busyboxEntries()}).serve(server);
    // Names under .invalid never resolve, so an attempted request would fail with a lookup error.
    // The "only https" text checked below therefore shows that the redirect itself was refused.
    server.setReply(path("/manifests/v1"),
                    Reply{307, {}, {{"Location", "http://registry.invalid/v2/org/img/manifests/v1"}}, 0, false});
    ContainerEngine engine(options(temp.filePath("containers2"), plainReference));
    const AwaitOutcome outcome = awaitWithin(engine.ensureCachedRootfs(plainReference), 60000);
    QVERIFY(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::imagePullFailed);
        QVERIFY2(error.detail().contains(QLatin1String("only https")), qPrintable(error.detail()));
    }
}

void tst_ImagePullFailures::progressShowsThePull()
{
    ScriptedHTTPServer server;
    const QString reference = server.url().authority() + QStringLiteral("/org/img:v1");
    ScriptedImage scripted = scriptedImage({busyboxEntries()});
    scripted.serve(server);
    // The layer comes late, so the bar can be seen with the config received and the layer due.
    const QByteArray layer = scripted.image.layers.first();
    server.setReply(path("/blobs/" + sha256Digest(layer).toUtf8()), Reply{200, layer, {}, 1500, false});
    QTemporaryDir temp;
    ContainerEngine engine(options(temp.filePath("containers"), reference));
    // The task is held rather than awaited here, so the test can watch progress while the pull
    // runs. It is awaited further down, before the engine goes out of scope.
    auto pulling = engine.ensureCachedRootfs(reference);
    // Progress counts blob bytes only, not the manifest. With a config of 400 bytes and a layer of
    // 1000000, the state waited for is 400 of 1000400.
    const qint64 total = scripted.image.config.size() + layer.size();
    const auto expected =
        ContainerDownloadProgress(ContainerDownloadProgress::Phase::image, scripted.image.config.size(), total);
    // Runs the event loop while polling, which lets the pull advance. The layer's delay has to be
    // long enough for a poll to fall between the config's arrival and the layer's.
    QTRY_COMPARE_WITH_TIMEOUT(engine.currentDownloadProgress(), std::optional(expected), 30000);
    (void)await(std::move(pulling));
    QCOMPARE(engine.currentDownloadProgress(), std::nullopt);
    // Cached now: a second call fetches nothing and shows no progress.
    const qsizetype requests = server.requests().size();
    (void)await(engine.ensureCachedRootfs(reference));
    // An equal count shows that the second call did not even ask the registry for the manifest
    // again.
    QCOMPARE(server.requests().size(), requests);
    QCOMPARE(engine.currentDownloadProgress(), std::nullopt);
}

// The test class is declared in a source file, so its moc output has to be included after it;
// without that the meta-object code would be missing at link time.
QTEST_MAIN(tst_ImagePullFailures)
#include "tst_imagepullfailures.moc"
