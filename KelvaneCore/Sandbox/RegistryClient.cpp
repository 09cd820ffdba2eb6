/*
 * Pulls a container image from a registry into a local blob store. pull() authenticates, fetches
 * the manifest, picks the platform's entry if that is an index, and then lets several workers take
 * blobs from one queue. Requests go through send(), which follows redirects itself, and a blob's
 * bytes pass through a Sink that writes, hashes and counts them. Blobs are written under temporary
 * names and renamed once size and digest match. Readers can follow a layer through its BlobStream
 * while it still arrives, and the first failure stops the pull.
 */
#include "RegistryClient.h"

#include "Async/AsyncLatch.h"
#include "Async/BlockingPool.h"
#include "Sandbox/BlobStream.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QSysInfo>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <openssl/evp.h>

namespace kelvane {

namespace {

// Limits how long a transfer may stand still, not how long it may take: Qt starts counting anew
// when bytes move.
constexpr int kTimeoutMs = 60000;
// The loop in send() makes at most six requests: the first and five redirects.
constexpr int kMaxRedirects = 5;
constexpr qint64 kMaxDocumentBytes = 4 << 20; // manifests, tokens, configs

// The manifest and index types asked for; the Docker list too, else a registry answers a list
// tag with a platform of its own choosing.
const QByteArray kManifestAccept =
    QByteArrayLiteral("application/vnd.oci.image.manifest.v1+json,application/vnd.oci.image.index.v1+json,"
                      "application/vnd.docker.distribution.manifest.v2+json,"
                      "application/vnd.docker.distribution.manifest.list.v2+json");

// No name is looked up: only "localhost" and literal loopback addresses count, and any other name
// gives a null address.
bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Fills in the scheme's default port and lowers the host's case, so that a URL without a port and
// one with :443 compare equal under https.
QString origin(const QUrl &url)
{
    return url.scheme() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':')
           + QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

QString sha256Digest(const QByteArray &bytes);

// The parameters of one challenge of a WWW-Authenticate header: scheme and key="value" pairs.
struct Challenge
{
    QString scheme;
    QHash<QString, QString> params;
};

Challenge parseChallenge(const QByteArray &header)
{
    Challenge challenge;
    const QString text = QString::fromLatin1(header).trimmed();
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    challenge.scheme = (space < 0 ? text : text.left(space)).toLower();
    // A quoted value may hold commas, an unquoted one ends at a comma or space. Bearer
    // realm="a",service="b,c" gives the scheme "bearer" and two parameters.
    static const QRegularExpression pair(QStringLiteral(R"re(([A-Za-z_]+)\s*=\s*(?:"([^"]*)"|([^,\s]*)))re"));
    auto it = pair.globalMatch(space < 0 ? QString() : text.mid(space + 1));
    while (it.hasNext()) {
        const auto match = it.next();
        // The start is -1 when the quoted form did not match, which tells an empty quoted value
        // from an unquoted one.
        challenge.params.insert(match.captured(1).toLower(),
                                match.capturedStart(2) >= 0 ? match.captured(2) : match.captured(3));
    }
    return challenge;
}

bool isLayerType(const QString &mediaType)
{
    static const QStringList known{
        QStringLiteral("application/vnd.oci.image.layer.v1.tar"),
        QStringLiteral("application/vnd.oci.image.layer.v1.tar+gzip"),
        QStringLiteral("application/vnd.oci.image.layer.v1.tar+zstd"),
        QStringLiteral("application/vnd.docker.image.rootfs.diff.tar.gzip"),
    };
    return known.contains(mediaType);
}

// SHA-256 through OpenSSL, which uses the processor's SHA instructions: Qt's own is a third
// of a loopback pull's time.
class Sha256 final
{
public:
    Sha256()
        : m_context(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
    }
    ~Sha256() { EVP_MD_CTX_free(m_context); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const QByteArray &bytes) { EVP_DigestUpdate(m_context, bytes.constData(), size_t(bytes.size())); }
    // Ends the computation: call it once, with no add() after it. The buffer has room for the
    // longest digest and is cut to the 32 bytes of SHA-256.
    [[nodiscard]] QByteArray result()
    {
        QByteArray digest(EVP_MAX_MD_SIZE, '\0');
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context, reinterpret_cast<unsigned char *>(digest.data()), &length);
        digest.truncate(int(length));
        return digest;
    }

private:
    EVP_MD_CTX *m_context;
};

QString sha256Digest(const QByteArray &bytes)
{
    Sha256 hash;
    hash.add(bytes);
    return QStringLiteral("sha256:") + QString::fromLatin1(hash.result().toHex());
}

// Whether the file holds exactly the blob: its size and its digest. Reads the whole file.
bool checksOut(const QString &path, qint64 size, const QString &digest)
{
    QFile file(path);
    // The size is compared first, which spares reading a file that cannot match.
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    Sha256 hash;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(1 << 20);
        // An empty read before the end is an error. Without this return the loop would not end.
        if (chunk.isEmpty())
            return false;
        hash.add(chunk);
    }
    return QStringLiteral("sha256:") + QString::fromLatin1(hash.result().toHex()) == digest;
}

} // namespace

QString BlobStore::folder() const
{
    return m_root + QLatin1String("/blobs/sha256");
}

QString BlobStore::path(const QString &digest) const
{
    // Drops the 7 characters of "sha256:". The rest becomes a file name, which is why pull()
    // checks each blob's digest with isValidDigest() before it gets here.
    return folder() + QLatin1Char('/') + digest.mid(7);
}

bool BlobStore::contains(const QString &digest) const
{
    // Tells only that a file of that name exists. Its content is checked by checksOut() before a
    // pull uses it.
    return QFileInfo(path(digest)).isFile();
}

bool BlobStore::isValidDigest(const QString &digest)
{
    static const QRegularExpression pattern(QStringLiteral("^sha256:[0-9a-f]{64}$"));
    return pattern.match(digest).hasMatch();
}

struct RegistryClient::Response
{
    int status = 0;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QString error;                         // transport error, empty when an answer came
};

// Where a blob's bytes go while they arrive.
struct RegistryClient::Sink
{
    QFile file;
    Sha256 hash;
    qint64 received = 0;
    // The size the manifest gives for the blob.
    qint64 limit = 0;
    bool overflow = false;
    bool writeFailed = false;
    Progress progress;
    std::shared_ptr<BlobStream> stream; // readers of the bytes written so far

    void take(const QByteArray &bytes)
    {
        // Once a flag is set, later bytes are dropped, so the file and the hash stay at the last
        // good piece until send() has aborted the reply.
        if (bytes.isEmpty() || overflow || writeFailed)
            return;
        // Checked before the write, so the file never grows past the announced size: with a limit
        // of 100 and 90 received, a piece of 11 is refused whole.
        if (received + bytes.size() > limit) {
            overflow = true;
            return;
        }
        received += bytes.size();
        hash.add(bytes);
        // The file is unbuffered: what it took is there for the stream's readers.
        if (file.write(bytes) != bytes.size())
            writeFailed = true;
        else if (stream)
            stream->grew(received);
        if (progress)
            progress(bytes.size(), 0);
    }
};

// The state of one pull, shared by pull() and its workers. The shared pointer keeps it alive until
// the last coroutine using it has ended.
struct RegistryClient::Pull
{
    QString reference;
    ImageReference parts;
    QUrl base; // scheme://host/
    std::optional<RegistryCredentials> credentials;
    QByteArray authorization; // for the registry's origin only
    Progress progress;
    std::deque<PulledImage::Layer> queue;
    LayerReady layerReady;
    QHash<QString, std::shared_ptr<BlobStream>> streams; // of the layers' blobs, by digest
    // Workers still at it. The one that brings this to 0 sets blobsDone.
    int running = 0;
    // The first failure, which is the one pull() throws. Once it is set, no worker takes another
    // blob.
    std::optional<RegistryError> failure;
    AsyncLatch<bool> blobsDone;

    [[nodiscard]] QUrl url(const QString &path) const
    {
        QUrl url = base;
        url.setPath(path);
        return url;
    }
};

RegistryClient::RegistryClient(BlobStore store, Options options)
    : m_store(std::move(store))
    , m_options(std::move(options))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    if (m_options.architecture.isEmpty())
        m_options.architecture = hostArchitecture();
    // Redirects are followed in send(), where each new address goes through the scheme check and
    // the decision about credentials again.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

RegistryClient::~RegistryClient() = default;

QString RegistryClient::hostArchitecture()
{
    const QString cpu = QSysInfo::currentCpuArchitecture();
    if (cpu == QLatin1String("x86_64"))
        return QStringLiteral("amd64");
    if (cpu == QLatin1String("i386"))
        return QStringLiteral("386");
    return cpu; // arm64, riscv64, ... use the same names
}

// Performs one GET with its redirects. With a sink, the body of a 200 answer goes there, while
// other bodies are collected in memory up to kMaxDocumentBytes. A transport error is returned in
// the response for the caller to word. A refused address, an oversized document or too many
// redirects throws.
QCoro::Task<RegistryClient::Response> RegistryClient::send(std::shared_ptr<Pull> pull, QUrl url, QByteArray accept,
                                                           Sink *sink)
{
    const QString registryOrigin = origin(pull->base);
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        // Inside the loop, so that a redirect cannot lead from https to plain http, except to
        // loopback where the options allow it.
        const bool plain = url.scheme() == QLatin1String("http");
        if (url.scheme() != QLatin1String("https")
            && !(plain && m_options.allowPlainHttpLoopback && isLoopbackHost(url.host())))
            throw RegistryError(QStringLiteral("refusing %1: only https is used").arg(url.toDisplayString()));
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(kTimeoutMs);
        if (!accept.isEmpty())
            request.setRawHeader("Accept", accept);
        // Credentials and tokens never leave the registry's own origin.
        if (!pull->authorization.isEmpty() && origin(url) == registryOrigin)
            request.setRawHeader("Authorization", pull->authorization);
        // The proxy belongs to the manager that all requests share, so it is set right before
        // get() with no co_await between, where another coroutine could change it.
        m_network->setProxy(isLoopbackHost(url.host()) ? QNetworkProxy(QNetworkProxy::NoProxy)
                                                       : QNetworkProxy(QNetworkProxy::DefaultProxy));
        QNetworkReply *reply = m_network->get(request);
        QByteArray body;
        bool tooLarge = false;
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, sink, &body, &tooLarge] {
            // The status is asked for with each piece, because the body of a redirect or an error
            // must not end up in the blob's file.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QByteArray bytes = reply->readAll();
            if (sink && status == 200) {
                sink->take(bytes);
                if (sink->overflow || sink->writeFailed)
                    reply->abort();
            } else if (body.size() + bytes.size() > kMaxDocumentBytes) {
                tooLarge = true;
                // Aborting finishes the reply and so resumes the co_await below. The flag then
                // tells this end from a network error.
                reply->abort();
            } else {
                body += bytes;
            }
        });
        co_await reply;
        // Deleted later and not at once, since the coroutine may be running inside a signal of
        // this very reply.
        const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(
            reply, [](QNetworkReply *r) { r->deleteLater(); });
        // The lambda refers to body and tooLarge, which belong to this round of the loop. Bytes it
        // has not taken yet are read below.
        QObject::disconnect(reply, &QNetworkReply::readyRead, nullptr, nullptr);
        Response response;
        response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray rest = reply->readAll();
        if (sink && response.status == 200)
            sink->take(rest);
        else
            body += rest;
        if (tooLarge)
            throw RegistryError(QStringLiteral("%1: the answer is too large").arg(url.toDisplayString()));
        if (sink && (sink->overflow || sink->writeFailed)) {
            // The abort came from here, so no transport error is reported. With 200 the caller
            // goes on to the sink's flags, which hold the true cause.
            response.status = 200;
            co_return response;
        }
        // No status means that no HTTP answer came at all.
        if (response.status == 0) {
            response.error = reply->errorString();
            co_return response;
        }
        // Header names have no fixed case, so they are stored in lower case, as the lookups
        // expect.
        for (const auto &[name, value] : reply->rawHeaderPairs())
            response.headers.insert(name.toLower(), value);
        response.body = body;
        if (response.status >= 300 && response.status < 400 && response.headers.contains("location")) {
            // A relative location is completed from the current address: "/x" stays on the same
            // host. A redirect status without a location is returned to the caller as it is.
            url = url.resolved(QUrl::fromEncoded(response.headers.value("location")));
            continue;
        }
        // A download can break off after its 200 status has come. For statuses such as 404 Qt sets
        // an error too, but those are left to the caller to judge by number.
        if (sink && response.status == 200 && reply->error() != QNetworkReply::NoError)
            response.error = reply->errorString();
        co_return response;
    }
    throw RegistryError(QStringLiteral("too many redirects"));
}

// Asks the registry's /v2/ without credentials and goes by the answer: 200 needs none, 401 names
// the scheme. Afterwards pull->authorization is empty, Basic or Bearer, and send() adds it to the
// later requests. It must therefore run before the first manifest is fetched.
QCoro::Task<void> RegistryClient::authenticate(std::shared_ptr<Pull> pull)
{
    const Response probe = co_await send(pull, pull->url(QStringLiteral("/v2/")), {}, nullptr);
    if (!probe.error.isEmpty())
        throw RegistryError(QStringLiteral("%1: %2").arg(pull->parts.host, probe.error));
    if (probe.status == 200)
        co_return;
    if (probe.status != 401)
        throw RegistryError(QStringLiteral("%1 answered HTTP %2").arg(pull->parts.host).arg(probe.status));
    const Challenge challenge = parseChallenge(probe.headers.value("www-authenticate"));
    // Left empty without credentials, in which case a bearer token is asked for anonymously.
    const QByteArray basic =
        pull->credentials
            ? "Basic "
                  + (pull->credentials->username + QLatin1Char(':') + pull->credentials->password).toUtf8().toBase64()
            : QByteArray();
    if (challenge.scheme == QLatin1String("basic")) {
        if (basic.isEmpty())
            throw RegistryError(
                QStringLiteral("%1 asks for a user name and password, and none is set").arg(pull->parts.host));
        pull->authorization = basic;
        co_return;
    }
    if (challenge.scheme != QLatin1String("bearer") || challenge.params.value(QStringLiteral("realm")).isEmpty())
        throw RegistryError(QStringLiteral("%1 asks for an unknown kind of authentication").arg(pull->parts.host));
    QUrl realm(challenge.params.value(QStringLiteral("realm")));
    // Starts from the realm's own query, so that parameters it already has are kept.
    QUrlQuery query(realm);
    if (challenge.params.contains(QStringLiteral("service")))
        query.addQueryItem(QStringLiteral("service"), challenge.params.value(QStringLiteral("service")));
    // For the repository "team/box" this is "repository:team/box:pull", which asks for reading
    // only.
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("repository:%1:pull").arg(pull->parts.repo));
    realm.setQuery(query);
    // The user's password goes to the token service only on the registry's own origin.
    pull->authorization = origin(realm) == origin(pull->base) ? basic : QByteArray();
    const Response answer = co_await send(pull, realm, {}, nullptr);
    // The password served this one request. What follows carries the token alone.
    pull->authorization.clear();
    if (!answer.error.isEmpty())
        throw RegistryError(QStringLiteral("token service: %1").arg(answer.error));
    const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
    // Token services use either name for the field. "token" wins when both are there.
    const QJsonValue token = object.contains(QLatin1String("token")) ? object.value(QLatin1String("token"))
                                                                     : object.value(QLatin1String("access_token"));
    if (answer.status != 200 || !token.isString() || token.toString().isEmpty())
        throw RegistryError(QStringLiteral("could not authenticate to %1/%2 (HTTP %3)")
                                .arg(pull->parts.host, pull->parts.repo)
                                .arg(answer.status));
    pull->authorization = "Bearer " + token.toString().toUtf8();
}

// Returns the manifest's bytes exactly as received, once their digest is checked. The caller
// hashes and parses the same bytes.
QCoro::Task<QByteArray> RegistryClient::fetchManifest(std::shared_ptr<Pull> pull, QString reference,
                                                      QString expectedDigest)
{
    const QString path = QStringLiteral("/v2/%1/manifests/%2").arg(pull->parts.repo, reference);
    const Response answer = co_await send(pull, pull->url(path), kManifestAccept, nullptr);
    if (!answer.error.isEmpty())
        throw RegistryError(QStringLiteral("manifest %1:%2: %3").arg(pull->parts.repo, reference, answer.error));
    if (answer.status != 200)
        throw RegistryError(
            QStringLiteral("manifest %1:%2 not found (HTTP %3)").arg(pull->parts.repo, reference).arg(answer.status));
    // Taken over the raw bytes: the same JSON written with other spacing would have another
    // digest.
    const QString actual = sha256Digest(answer.body);
    const QString announced = QString::fromLatin1(answer.headers.value("docker-content-digest"));
    // A digest the caller expects decides alone. For a tag there is none, so the registry's own
    // header is compared, if it sends one with sha256.
    if ((!expectedDigest.isEmpty() && actual != expectedDigest)
        || (expectedDigest.isEmpty() && announced.startsWith(QLatin1String("sha256:")) && announced != actual))
        throw RegistryError(
            QStringLiteral("manifest %1:%2 does not match its digest").arg(pull->parts.repo, reference));
    co_return answer.body;
}

// Brings one blob into the store in one of three ways: it waits for a running download of the same
// digest, uses a stored file that checks out, or downloads it to a temporary file and renames
// that. A failure is thrown, and blobWorker() passes it on to the blob's stream.
QCoro::Task<void> RegistryClient::downloadBlob(std::shared_ptr<Pull> pull, PulledImage::Layer blob)
{
    const QString target = m_store.path(blob.digest);
    // One download of a blob at a time: a second pull waits for it, then takes what it stored.
    for (auto fetching = m_fetching.constFind(blob.digest); fetching != m_fetching.cend();
         fetching = m_fetching.constFind(blob.digest)) {
        // Copied, because the entry may be removed during the wait. The iterator is not used
        // afterwards either: the loop looks the digest up again.
        const AsyncLatch<bool> latch = *fetching;
        co_await latch.wait();
    }
    // A blob that is there already is used when it checks out; one that does not is fetched anew.
    // Most are not there: only a file that is is read through on the thread pool.
    bool present = false;
    if (QFileInfo(target).isFile()) {
        QFuture<bool> checking =
            QtConcurrent::run(blockingPool(), [target, blob] { return checksOut(target, blob.size, blob.digest); });
        present = co_await checking;
    }
    // Null for the configuration blob, which has no readers, unless a layer has the same digest.
    const std::shared_ptr<BlobStream> stream = pull->streams.value(blob.digest);
    if (present) {
        if (stream) {
            const int readable = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_CLOEXEC);
            if (readable < 0)
                throw RegistryError(QStringLiteral("cannot read blob %1: %2")
                                        .arg(blob.digest, QString::fromLocal8Bit(strerror(errno))));
            // The file is already whole, so its readers get the full size and the success at once.
            stream->begin(readable);
            stream->grew(blob.size);
            stream->succeed();
        }
        if (pull->progress)
            pull->progress(blob.size, 0);
        co_return;
    }
    // Another pull may have begun this blob while the check above was suspended. Starting over
    // makes this one wait for it.
    if (m_fetching.contains(blob.digest)) {
        auto again = downloadBlob(pull, blob);
        co_return co_await again;
    }
    const AsyncLatch<bool> fetched;
    // No co_await stands between the lookup above and this entry, so two coroutines cannot both
    // start the download.
    m_fetching.insert(blob.digest, fetched);
    // Runs on success and on exceptions alike, or waiting pulls would hang. The entry goes before
    // the latch is set, because a woken waiter looks the digest up again.
    const auto release = qScopeGuard([this, digest = blob.digest, fetched] {
        m_fetching.remove(digest);
        fetched.set(true);
    });
    Sink sink;
    sink.limit = blob.size;
    sink.progress = pull->progress;
    // In the folder of the finished blobs, so that the rename stays within one file system. The
    // random part keeps attempts at the same blob apart.
    sink.file.setFileName(m_store.folder() + QLatin1String("/.part-")
                          + QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!sink.file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw RegistryError(QStringLiteral("cannot write %1: %2").arg(sink.file.fileName(), sink.file.errorString()));
    const QString partPath = sink.file.fileName();
    if (stream) {
        // Opened now: the readers keep reading it after the rename.
        const int readable = ::open(QFile::encodeName(partPath).constData(), O_RDONLY | O_CLOEXEC);
        if (readable < 0) {
            const QString reason = QString::fromLocal8Bit(strerror(errno));
            sink.file.close();
            QFile::remove(partPath);
            throw RegistryError(QStringLiteral("cannot read back blob %1: %2").arg(blob.digest, reason));
        }
        stream->begin(readable);
        sink.stream = stream;
    }
    QString problem;
    try {
        const Response answer =
            co_await send(pull, pull->url(QStringLiteral("/v2/%1/blobs/%2").arg(pull->parts.repo, blob.digest)),
                          QByteArrayLiteral("*/*"), &sink);
        sink.file.close();
        // Ordered from cause to consequence: a transfer that broke off also has the wrong size,
        // and a wrong size also gives a wrong digest. The first that applies is named.
        if (!answer.error.isEmpty())
            problem = answer.error;
        else if (answer.status != 200)
            problem = QStringLiteral("HTTP %1").arg(answer.status);
        else if (sink.writeFailed)
            problem = QStringLiteral("cannot write it");
        else if (sink.overflow || sink.received != blob.size)
            problem = QStringLiteral("size %1 instead of %2")
                          .arg(sink.overflow ? QStringLiteral("over") : QString::number(sink.received))
                          .arg(blob.size);
        else if (QStringLiteral("sha256:") + QString::fromLatin1(sink.hash.result().toHex()) != blob.digest)
            problem = QStringLiteral("content does not match its digest");
    } catch (...) {
        // Reached when send() throws, for example over a refused redirect: the temporary file must
        // not stay behind.
        QFile::remove(partPath);
        throw;
    }
    if (!problem.isEmpty()) {
        QFile::remove(partPath);
        throw RegistryError(QStringLiteral("blob %1: %2").arg(blob.digest, problem));
    }
    // One rename over whatever stands there: a reader never finds the blob missing.
    if (::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(target).constData()) != 0) {
        // Read before the removal, which may change errno.
        const QString reason = QString::fromLocal8Bit(strerror(errno));
        QFile::remove(partPath);
        throw RegistryError(QStringLiteral("cannot store blob %1: %2").arg(blob.digest, reason));
    }
    // Readers got the bytes before the digest was known. Only this tells them that the blob is
    // whole and matches.
    if (stream)
        stream->succeed();
}

// Takes blobs from the shared queue until it is empty or some worker has failed. Exceptions are
// caught here, because a worker that left without counting itself out would keep pull() waiting
// for good.
QCoro::Task<void> RegistryClient::blobWorker(std::shared_ptr<Pull> pull)
{
    while (!pull->queue.empty() && !pull->failure) {
        const PulledImage::Layer blob = pull->queue.front();
        pull->queue.pop_front();
        std::optional<RegistryError> failed;
        try {
            co_await downloadBlob(pull, blob);
        } catch (const RegistryError &error) {
            failed = error;
        } catch (const std::exception &error) {
            failed = RegistryError(QString::fromUtf8(error.what()));
        }
        if (failed) {
            // Only this blob's readers are told here. Streams of blobs still in the queue are
            // failed when pull() ends.
            if (const std::shared_ptr<BlobStream> stream = pull->streams.value(blob.digest))
                stream->fail(failed->description());
            // A later failure does not replace the first. Other workers finish the blob they are
            // at and then stop.
            if (!pull->failure)
                pull->failure = failed;
        }
    }
    if (--pull->running == 0)
        pull->blobsDone.set(true);
}

QCoro::Task<PulledImage> RegistryClient::pull(QString reference, std::optional<RegistryCredentials> credentials,
                                              Progress progress, LayerReady layerReady)
{
    auto state = std::make_shared<Pull>();
    // Kept on the heap, as the workers hold it too and run on beside this coroutine.
    state->reference = reference;
    state->parts = ImageReference::parse(reference);
    state->credentials = std::move(credentials);
    state->progress = std::move(progress);
    state->layerReady = std::move(layerReady);
    // Parsed as a URL to part the host from the port: "localhost:5000" is tested as "localhost".
    const bool plain =
        m_options.allowPlainHttpLoopback && isLoopbackHost(QUrl(QStringLiteral("http://") + state->parts.host).host());
    state->base =
        QUrl((plain ? QStringLiteral("http://") : QStringLiteral("https://")) + state->parts.host + QLatin1Char('/'));
    if (!state->base.isValid() || state->base.host().isEmpty())
        throw RegistryError(QStringLiteral("malformed registry host %1").arg(state->parts.host));

    co_await authenticate(state);

    const QString tagOrDigest = state->parts.tag;
    if (state->parts.isDigest() && !BlobStore::isValidDigest(tagOrDigest))
        throw RegistryError(QStringLiteral("malformed digest %1").arg(tagOrDigest));
    // A reference by digest is also the digest expected. For a tag nothing is known beforehand, so
    // an empty string is passed.
    QByteArray body = co_await fetchManifest(state, tagOrDigest, state->parts.isDigest() ? tagOrDigest : QString());
    PulledImage image;
    image.manifestDigest = sha256Digest(body);
    QJsonObject manifest = QJsonDocument::fromJson(body).object();
    if (manifest.value(QLatin1String("manifests")).isArray()) {
        // An index: the entry for this platform, wherever it stands in the list.
        QString chosen;
        for (const QJsonValue &entry : manifest.value(QLatin1String("manifests")).toArray()) {
            const QJsonObject platform = entry.toObject().value(QLatin1String("platform")).toObject();
            if (platform.value(QLatin1String("os")).toString() == QLatin1String("linux")
                && platform.value(QLatin1String("architecture")).toString() == m_options.architecture) {
                chosen = entry.toObject().value(QLatin1String("digest")).toString();
                break;
            }
        }
        if (chosen.isEmpty())
            throw RegistryError(QStringLiteral("no linux/%1 image in %2").arg(m_options.architecture, reference));
        if (!BlobStore::isValidDigest(chosen))
            throw RegistryError(QStringLiteral("malformed digest %1").arg(chosen));
        // The index names the entry by digest, so the manifest fetched must match it.
        body = co_await fetchManifest(state, chosen, chosen);
        image.manifestDigest = chosen;
        manifest = QJsonDocument::fromJson(body).object();
    }
    const QJsonObject config = manifest.value(QLatin1String("config")).toObject();
    const QJsonValue layers = manifest.value(QLatin1String("layers"));
    if (!layers.isArray() || !config.value(QLatin1String("digest")).isString())
        throw RegistryError(QStringLiteral("%1 has no image manifest").arg(reference));

    // Reads a blob's entry and refuses it without a usable size or digest. The digest becomes part
    // of a file path and the size bounds the download, so both are settled before anything is
    // fetched.
    const auto describe = [&](const QJsonObject &object) {
        // A whole number that fits qint64, or none: toInteger() converts no other double.
        PulledImage::Layer blob{object.value(QLatin1String("digest")).toString(),
                                object.value(QLatin1String("mediaType")).toString(),
                                object.value(QLatin1String("size")).toInteger(-1)};
        if (blob.size < 0)
            throw RegistryError(QStringLiteral("blob %1 has no size").arg(blob.digest));
        if (!BlobStore::isValidDigest(blob.digest))
            throw RegistryError(QStringLiteral("malformed digest %1").arg(blob.digest));
        return blob;
    };
    const PulledImage::Layer configBlob = describe(config);
    // The configuration is read into memory whole at the end, so it has the limit of the other
    // documents.
    if (configBlob.size > kMaxDocumentBytes)
        throw RegistryError(QStringLiteral("the image configuration is too large"));
    image.configDigest = configBlob.digest;
    for (const QJsonValue &layer : layers.toArray()) {
        PulledImage::Layer blob = describe(layer.toObject());
        // Checked for all layers before the first download, so an image that cannot be used costs
        // no transfer.
        if (!isLayerType(blob.mediaType))
            throw RegistryError(
                QStringLiteral("layer %1 has the unsupported type %2").arg(blob.digest, blob.mediaType));
        image.layers << blob;
    }

    if (!QDir().mkpath(m_store.folder()))
        throw RegistryError(QStringLiteral("cannot create %1").arg(m_store.folder()));
    // Whatever ends this pull decides every stream: a reader never waits for a blob that will
    // not come.
    const auto undecided = qScopeGuard([state] {
        const QString reason = state->failure ? state->failure->description() : QStringLiteral("the pull stopped");
        for (const std::shared_ptr<BlobStream> &stream : std::as_const(state->streams))
            stream->fail(reason);
    });
    for (const PulledImage::Layer &layer : std::as_const(image.layers)) {
        // An image may list the same layer twice. Both places then share one stream, as the blob
        // is downloaded once.
        if (!state->streams.contains(layer.digest))
            state->streams.insert(layer.digest, std::make_shared<BlobStream>());
    }
    // Called before the workers start, in the manifest's order, so that a caller can begin reading
    // a layer while it arrives. A layer listed twice is announced twice with the same stream.
    if (state->layerReady) {
        for (const PulledImage::Layer &layer : std::as_const(image.layers))
            state->layerReady(layer, state->streams.value(layer.digest));
    }
    QList<PulledImage::Layer> wanted{configBlob};
    wanted << image.layers;
    for (const PulledImage::Layer &blob : std::as_const(wanted)) {
        // Drops repeated digests: a configuration C with layers A, B, A gives the queue C, A, B.
        if (std::any_of(state->queue.cbegin(), state->queue.cend(),
                        [&](const auto &b) { return b.digest == blob.digest; }))
            continue;
        state->queue.push_back(blob);
        // Announces the bytes to expect in the second number, while arriving bytes are reported in
        // the first. The sums of both meet when all blobs are there.
        if (state->progress)
            state->progress(0, blob.size);
    }
    if (!state->queue.empty()) {
        // Three blobs with a maximum of 8 get three workers. A maximum of 0 still gives one.
        const int workers = std::clamp<int>(int(state->queue.size()), 1, std::max(1, m_options.maxConcurrentBlobs));
        // Set before the first worker starts: a worker runs at once until it has to wait, and with
        // a count still at 0 it could not tell who is the last.
        state->running = workers;
        for (int i = 0; i < workers; ++i)
            blobWorker(state);
        // Waits for every worker, also after a failure, so that none is still writing when the
        // pull returns.
        co_await state->blobsDone.wait();
        if (state->failure)
            throw *state->failure;
    }

    QFile configFile(m_store.path(configBlob.digest));
    if (!configFile.open(QIODevice::ReadOnly))
        throw RegistryError(QStringLiteral("cannot read the image configuration"));
    // Read back from the store, where downloadBlob() has put it or found it with a matching
    // digest.
    image.config = configFile.readAll();
    co_return image;
}

} // namespace kelvane
