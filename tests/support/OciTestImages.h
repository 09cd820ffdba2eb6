#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace kelvane::test {

// One entry of a test layer, written by libarchive.
struct LayerEntry
{
    enum class Kind { file, folder, symlink, hardlink, charDevice, fifo };
    Kind kind = Kind::file;
    QByteArray path;
    QByteArray content; // file bytes, or the link target
    int mode = 0644;

    static LayerEntry file(QByteArray path, QByteArray content, int mode = 0644)
    {
        return {Kind::file, std::move(path), std::move(content), mode};
    }
    static LayerEntry folder(QByteArray path, int mode = 0755) { return {Kind::folder, std::move(path), {}, mode}; }
    static LayerEntry symlink(QByteArray path, QByteArray target)
    {
        return {Kind::symlink, std::move(path), std::move(target), 0777};
    }
    static LayerEntry hardlink(QByteArray path, QByteArray target)
    {
        return {Kind::hardlink, std::move(path), std::move(target), 0644};
    }
};

enum class LayerCompression { none, gzip, zstd };

// A tar layer of the entries, in their order.
[[nodiscard]] QByteArray writeLayer(const QList<LayerEntry> &entries, LayerCompression compression);
[[nodiscard]] QString layerMediaType(LayerCompression compression);

// A small root filesystem from this machine's static busybox: /bin/busybox with applet links
// (sh, ls, cat, echo, sleep, true), /usr/bin/env, /etc/passwd, /tmp 1777.
[[nodiscard]] QList<LayerEntry> busyboxEntries();
// The files of these programs and of every library ldd lists for them, at their own paths.
[[nodiscard]] QList<LayerEntry> programEntries(const QStringList &programs);

[[nodiscard]] QString sha256Digest(const QByteArray &bytes);

// An image as blobs: its config and layers, and the manifest naming them.
struct TestImage
{
    QByteArray config;
    QList<QByteArray> layers;
    QList<QString> layerTypes;
    // An OCI manifest, or with docker a Docker one (gzip layers only).
    [[nodiscard]] QByteArray manifest(bool docker = false) const;
    static TestImage of(const QList<QList<LayerEntry>> &layers, LayerCompression compression,
                        const QString &architecture);
};

// An index listing manifests by digest and platform, OCI or Docker list.
[[nodiscard]] QByteArray indexOf(const QList<std::pair<QByteArray, QString>> &manifestsAndArchitectures,
                                 bool dockerList);

// Debian's docker-registry on 127.0.0.1 (a free port), storage and (with a user) a bcrypt
// htpasswd in the folder. Stopped by its PID when destroyed.
class LoopbackRegistry final
{
public:
    LoopbackRegistry() = default;
    ~LoopbackRegistry();
    LoopbackRegistry(const LoopbackRegistry &) = delete;
    LoopbackRegistry &operator=(const LoopbackRegistry &) = delete;

    [[nodiscard]] static bool installed();
    // Processors the registry is held to, set before start(): a benchmark keeps it off the
    // processors it measures. Empty: those of this process.
    void setCpus(QList<int> cpus) { m_cpus = std::move(cpus); }
    // The reason when it did not come up.
    [[nodiscard]] QString start(const QString &folder, const QString &user = {}, const QString &password = {});
    void stop();
    [[nodiscard]] QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    [[nodiscard]] bool running() const { return m_process && m_process->state() == QProcess::Running; }

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QList<int> m_cpus;
};

// Pushes blobs and manifests over plain http, as a client without tools would.
class RegistryPusher final
{
public:
    RegistryPusher(QString host, QString user = {}, QString password = {});

    // The reason when it failed.
    [[nodiscard]] QString pushBlob(const QString &repo, const QByteArray &blob);
    [[nodiscard]] QString pushManifest(const QString &repo, const QString &tag, const QByteArray &manifest,
                                       const QString &mediaType);
    // Every blob, then the manifest.
    [[nodiscard]] QString pushImage(const QString &repo, const QString &tag, const TestImage &image);

private:
    QString m_host;
    QByteArray m_authorization;
};

// Unmounts every mount at or below the folder, and every overlay whose upper layer lies below
// it wherever it is bound (test clean-up of overlays).
void unmountBelow(const QString &folder);

// "$2b$04$…" for the password, through the C library's crypt.
[[nodiscard]] QByteArray bcryptHash(const QByteArray &password);

} // namespace kelvane::test
