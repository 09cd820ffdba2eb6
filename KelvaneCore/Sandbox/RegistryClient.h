#pragma once

#include "Async/AsyncLatch.h"
#include "Base/Error.h"
#include "Sandbox/ImageReference.h"
#include "Sandbox/RegistryAuth.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace kelvane {

class BlobStream;

// A failed registry step; the description says which and why.
class RegistryError final : public Error
{
public:
    explicit RegistryError(QString text)
        : m_text(std::move(text))
    {
        settleWhat();
    }
    [[nodiscard]] QString description() const override { return m_text; }

private:
    QString m_text;
};

// The content-addressed blobs of pulled images: <root>/blobs/sha256/<hex>. A blob is only ever
// put there after its digest and size were checked.
class BlobStore final
{
public:
    explicit BlobStore(QString root)
        : m_root(std::move(root))
    {
    }

    [[nodiscard]] const QString &root() const { return m_root; }
    [[nodiscard]] QString folder() const;
    // The file of a "sha256:<hex>" digest (which must be valid).
    [[nodiscard]] QString path(const QString &digest) const;
    [[nodiscard]] bool contains(const QString &digest) const;

    // "sha256:" and 64 lower-case hexadecimal digits.
    [[nodiscard]] static bool isValidDigest(const QString &digest);

private:
    QString m_root;
};

// One pulled image: the chosen manifest, its config and its layers, all in the blob store.
struct PulledImage final
{
    struct Layer
    {
        QString digest;
        QString mediaType;
        qint64 size = 0;
    };
    QString manifestDigest;
    QString configDigest;
    QByteArray config; // the image configuration JSON
    QList<Layer> layers;
};

// Pulls images over the registry protocol (version 2) on QtNetwork. Credentials and tokens go
// only to the registry's own origin: redirects are followed here, and a request that leaves
// that origin carries no Authorization header.
class RegistryClient final
{
public:
    struct Options
    {
        int maxConcurrentBlobs = 3;
        QString architecture;                // OCI name; empty: this machine's
        bool allowPlainHttpLoopback = false; // tests only: http to loopback hosts
    };
    // Bytes received, bytes announced: called as blobs are announced and arrive.
    using Progress = std::function<void(qint64 receivedDelta, qint64 totalDelta)>;

    RegistryClient(BlobStore store, Options options);
    ~RegistryClient();
    RegistryClient(const RegistryClient &) = delete;
    RegistryClient &operator=(const RegistryClient &) = delete;

    // Each layer of the manifest, in its order, with its blob's bytes as they are stored:
    // called once per layer, as soon as the manifest is read. A reader of the stream sees the
    // end only once the blob matched its digest; when it does not, or the pull fails before it
    // is there, its reads fail.
    using LayerReady = std::function<void(const PulledImage::Layer &layer, std::shared_ptr<BlobStream> bytes)>;

    // Throws RegistryError (or ContainerError for a malformed reference).
    [[nodiscard]] QCoro::Task<PulledImage> pull(QString reference, std::optional<RegistryCredentials> credentials,
                                                Progress progress, LayerReady layerReady = {});

    // The OCI name of this machine's processor ("amd64", "arm64", ...).
    [[nodiscard]] static QString hostArchitecture();

private:
    struct Pull;
    struct Response;
    struct Sink;

    QCoro::Task<Response> send(std::shared_ptr<Pull> pull, QUrl url, QByteArray accept, Sink *sink);
    QCoro::Task<void> authenticate(std::shared_ptr<Pull> pull);
    QCoro::Task<QByteArray> fetchManifest(std::shared_ptr<Pull> pull, QString reference, QString expectedDigest);
    QCoro::Task<void> downloadBlob(std::shared_ptr<Pull> pull, PulledImage::Layer blob);
    QCoro::Task<void> blobWorker(std::shared_ptr<Pull> pull);

    BlobStore m_store;
    Options m_options;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QHash<QString, AsyncLatch<bool>> m_fetching; // by digest: the download under way
};

} // namespace kelvane
