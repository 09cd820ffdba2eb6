#include "OciTestImages.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>

#include <archive.h>
#include <archive_entry.h>

#include <crypt.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

namespace kelvane::test {

namespace {

la_ssize_t appendTo(archive *, void *buffer, const void *bytes, size_t size)
{
    static_cast<QByteArray *>(buffer)->append(static_cast<const char *>(bytes), qsizetype(size));
    return la_ssize_t(size);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QByteArray writeLayer(const QList<LayerEntry> &entries, LayerCompression compression)
{
    QByteArray out;
    archive *writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    if (compression == LayerCompression::gzip)
        archive_write_add_filter_gzip(writer);
    else if (compression == LayerCompression::zstd)
        archive_write_add_filter_zstd(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(writer, &out, nullptr, appendTo, nullptr);
    for (const LayerEntry &item : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.constData());
        archive_entry_set_perm(entry, mode_t(item.mode));
        archive_entry_set_mtime(entry, 1700000000, 0);
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        switch (item.kind) {
        case LayerEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, item.content.size());
            break;
        case LayerEntry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case LayerEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.constData());
            break;
        case LayerEntry::Kind::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.content.constData());
            archive_entry_set_size(entry, 0);
            break;
        case LayerEntry::Kind::charDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            break;
        case LayerEntry::Kind::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(writer, entry);
        if (item.kind == LayerEntry::Kind::file && !item.content.isEmpty())
            archive_write_data(writer, item.content.constData(), size_t(item.content.size()));
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

QString layerMediaType(LayerCompression compression)
{
    switch (compression) {
    case LayerCompression::none:
        return QStringLiteral("application/vnd.oci.image.layer.v1.tar");
    case LayerCompression::gzip:
        return QStringLiteral("application/vnd.oci.image.layer.v1.tar+gzip");
    case LayerCompression::zstd:
        return QStringLiteral("application/vnd.oci.image.layer.v1.tar+zstd");
    }
    return {};
}

QList<LayerEntry> busyboxEntries()
{
    QString busybox = QStandardPaths::findExecutable(QStringLiteral("busybox"));
    QList<LayerEntry> entries{
        LayerEntry::folder("bin"),
        LayerEntry::file("bin/busybox", readFile(busybox), 0755),
    };
    for (const char *applet : {"sh", "ls", "cat", "echo", "sleep", "true"})
        entries << LayerEntry::symlink(QByteArray("bin/") + applet, "busybox");
    entries << LayerEntry::folder("usr") << LayerEntry::folder("usr/bin")
            << LayerEntry::symlink("usr/bin/env", "/bin/busybox") << LayerEntry::folder("etc")
            << LayerEntry::file("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n") << LayerEntry::folder("tmp", 01777)
            << LayerEntry::folder("root", 0700);
    return entries;
}

QList<LayerEntry> programEntries(const QStringList &programs)
{
    QList<LayerEntry> entries;
    QSet<QByteArray> folders;
    QSet<QByteArray> files;
    const auto add = [&](const QString &path) {
        QByteArray relative = QFile::encodeName(path).mid(1);
        if (relative.isEmpty() || files.contains(relative))
            return;
        files.insert(relative);
        const QList<QByteArray> parts = relative.split('/');
        QByteArray folder;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            folder += (folder.isEmpty() ? QByteArray() : QByteArray("/")) + parts.at(i);
            if (!folders.contains(folder)) {
                folders.insert(folder);
                entries << LayerEntry::folder(folder);
            }
        }
        entries << LayerEntry::file(relative, readFile(QFileInfo(path).canonicalFilePath()), 0755);
    };
    static const QRegularExpression library(QStringLiteral(R"((/\S+) \(0x)"));
    for (const QString &program : programs) {
        const QString path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            continue;
        add(path);
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {path});
        ldd.waitForFinished(30000);
        auto it = library.globalMatch(QString::fromLocal8Bit(ldd.readAllStandardOutput()));
        while (it.hasNext())
            add(it.next().captured(1));
    }
    return entries;
}

QString sha256Digest(const QByteArray &bytes)
{
    return QStringLiteral("sha256:")
           + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray TestImage::manifest(bool docker) const
{
    QJsonArray layerList;
    for (qsizetype i = 0; i < layers.size(); ++i)
        layerList.append(
            QJsonObject{{"mediaType", docker ? "application/vnd.docker.image.rootfs.diff.tar.gzip" : layerTypes.at(i)},
                        {"digest", sha256Digest(layers.at(i))},
                        {"size", double(layers.at(i).size())}});
    const QJsonObject object{
        {"schemaVersion", 2},
        {"mediaType", docker ? "application/vnd.docker.distribution.manifest.v2+json"
                             : "application/vnd.oci.image.manifest.v1+json"},
        {"config", QJsonObject{{"mediaType", docker ? "application/vnd.docker.container.image.v1+json"
                                                    : "application/vnd.oci.image.config.v1+json"},
                               {"digest", sha256Digest(config)},
                               {"size", double(config.size())}}},
        {"layers", layerList},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

TestImage TestImage::of(const QList<QList<LayerEntry>> &layers, LayerCompression compression,
                        const QString &architecture)
{
    TestImage image;
    QJsonArray diffs;
    for (const auto &entries : layers) {
        image.layers << writeLayer(entries, compression);
        image.layerTypes << layerMediaType(compression);
        diffs.append(sha256Digest(writeLayer(entries, LayerCompression::none)));
    }
    image.config = QJsonDocument(QJsonObject{
                                     {"architecture", architecture},
                                     {"os", "linux"},
                                     {"config", QJsonObject{{"Env", QJsonArray{"PATH=/usr/bin:/bin"}}}},
                                     {"rootfs", QJsonObject{{"type", "layers"}, {"diff_ids", diffs}}},
                                 })
                       .toJson(QJsonDocument::Compact);
    return image;
}

QByteArray indexOf(const QList<std::pair<QByteArray, QString>> &manifestsAndArchitectures, bool dockerList)
{
    QJsonArray list;
    for (const auto &[manifest, architecture] : manifestsAndArchitectures)
        list.append(QJsonObject{
            {"mediaType", dockerList ? "application/vnd.docker.distribution.manifest.v2+json"
                                     : "application/vnd.oci.image.manifest.v1+json"},
            {"digest", sha256Digest(manifest)},
            {"size", double(manifest.size())},
            {"platform", QJsonObject{{"os", "linux"}, {"architecture", architecture}}},
        });
    return QJsonDocument(QJsonObject{
                             {"schemaVersion", 2},
                             {"mediaType", dockerList ? "application/vnd.docker.distribution.manifest.list.v2+json"
                                                      : "application/vnd.oci.image.index.v1+json"},
                             {"manifests", list},
                         })
        .toJson(QJsonDocument::Compact);
}

LoopbackRegistry::~LoopbackRegistry()
{
    stop();
}

bool LoopbackRegistry::installed()
{
    return !QStandardPaths::findExecutable(QStringLiteral("docker-registry")).isEmpty();
}

QString LoopbackRegistry::start(const QString &folder, const QString &user, const QString &password)
{
    QByteArray config =
        "version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n    rootdirectory: " + QFile::encodeName(folder)
        + "/storage\n  delete:\n    enabled: true\nhttp:\n  addr: 127.0.0.1:0\n";
    if (!user.isEmpty()) {
        QFile htpasswd(folder + QLatin1String("/htpasswd"));
        if (!htpasswd.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write htpasswd");
        htpasswd.write(user.toUtf8() + ':' + bcryptHash(password.toUtf8()) + '\n');
        htpasswd.close();
        config +=
            "auth:\n  htpasswd:\n    realm: kelvane-test\n    path: " + QFile::encodeName(htpasswd.fileName()) + "\n";
    }
    QFile configFile(folder + QLatin1String("/registry.yml"));
    if (!configFile.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the registry config");
    configFile.write(config);
    configFile.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    if (!m_cpus.isEmpty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int cpu : std::as_const(m_cpus))
            CPU_SET(cpu, &set);
        // Between fork and exec: every thread the registry makes inherits it.
        m_process->setChildProcessModifier([set] { sched_setaffinity(0, sizeof set, &set); });
    }
    m_process->start(QStringLiteral("docker-registry"), {QStringLiteral("serve"), configFile.fileName()});
    if (!m_process->waitForStarted(10000))
        return QStringLiteral("docker-registry did not start: ") + m_process->errorString();
    static const QRegularExpression listening(QStringLiteral(R"(listening on 127\.0\.0\.1:(\d+))"));
    QByteArray log;
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        m_process->waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
        log += m_process->readAll();
        const auto match = listening.match(QString::fromUtf8(log));
        if (match.hasMatch()) {
            m_port = quint16(match.captured(1).toUInt());
            // The rest of its log is not needed; keep the pipe from filling.
            QObject::connect(m_process.get(), &QProcess::readyRead, m_process.get(),
                             [p = m_process.get()] { p->readAll(); });
            return {};
        }
    }
    return QStringLiteral("docker-registry did not report its port: ") + QString::fromUtf8(log.right(2000));
}

void LoopbackRegistry::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process->processId()), SIGTERM);
        if (!m_process->waitForFinished(5000)) {
            ::kill(pid_t(m_process->processId()), SIGKILL);
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

namespace {

struct Answer
{
    int status = 0;
    QByteArray location;
    QString error;
};

Answer exchange(const QByteArray &verb, const QUrl &url, const QByteArray &authorization, const QByteArray &body,
                const QByteArray &contentType)
{
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QNetworkReply *reply = network.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.location = reply->rawHeader("Location");
    if (answer.status == 0)
        answer.error = reply->errorString();
    reply->deleteLater();
    return answer;
}

} // namespace

RegistryPusher::RegistryPusher(QString host, QString user, QString password)
    : m_host(std::move(host))
{
    if (!user.isEmpty())
        m_authorization = "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

QString RegistryPusher::pushBlob(const QString &repo, const QByteArray &blob)
{
    const QUrl base(QStringLiteral("http://%1/v2/%2/blobs/uploads/").arg(m_host, repo));
    const Answer started = exchange("POST", base, m_authorization, {}, {});
    if (started.status != 202)
        return QStringLiteral("upload start: HTTP %1 %2").arg(started.status).arg(started.error);
    QUrl location = base.resolved(QUrl::fromEncoded(started.location));
    QString query = location.query(QUrl::FullyEncoded);
    query += (query.isEmpty() ? QString() : QStringLiteral("&")) + QStringLiteral("digest=") + sha256Digest(blob);
    location.setQuery(query, QUrl::StrictMode);
    const Answer put = exchange("PUT", location, m_authorization, blob, "application/octet-stream");
    if (put.status != 201)
        return QStringLiteral("upload: HTTP %1 %2").arg(put.status).arg(put.error);
    return {};
}

QString RegistryPusher::pushManifest(const QString &repo, const QString &tag, const QByteArray &manifest,
                                     const QString &mediaType)
{
    const QUrl url(QStringLiteral("http://%1/v2/%2/manifests/%3").arg(m_host, repo, tag));
    const Answer put = exchange("PUT", url, m_authorization, manifest, mediaType.toUtf8());
    if (put.status != 201)
        return QStringLiteral("manifest %1: HTTP %2 %3").arg(tag).arg(put.status).arg(put.error);
    return {};
}

QString RegistryPusher::pushImage(const QString &repo, const QString &tag, const TestImage &image)
{
    QList<QByteArray> blobs{image.config};
    blobs << image.layers;
    for (const QByteArray &blob : std::as_const(blobs)) {
        if (QString problem = pushBlob(repo, blob); !problem.isEmpty())
            return problem;
    }
    return pushManifest(repo, tag, image.manifest(), QStringLiteral("application/vnd.oci.image.manifest.v1+json"));
}

void unmountBelow(const QString &folder)
{
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return;
    const QByteArray prefix = QFile::encodeName(QDir(folder).absolutePath());
    QList<QByteArray> targets;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const QByteArray target = fields.value(1);
        // Also an overlay of a layer below it bound elsewhere (a container's guest root).
        const bool overlayOfIt = fields.value(2) == "overlay" && fields.value(3).contains("upperdir=" + prefix + '/');
        if (target == prefix || target.startsWith(prefix + '/') || overlayOfIt)
            targets << target;
    }
    // Deepest first.
    std::sort(targets.begin(), targets.end(), [](const QByteArray &a, const QByteArray &b) { return a > b; });
    for (const QByteArray &target : std::as_const(targets))
        ::umount2(target.constData(), MNT_DETACH);
}

QByteArray bcryptHash(const QByteArray &password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt))
        return {};
    crypt_data data{};
    const char *hash = crypt_r(password.constData(), salt, &data);
    return hash ? QByteArray(hash) : QByteArray();
}

} // namespace kelvane::test
