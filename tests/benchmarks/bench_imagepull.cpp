// Pulling and unpacking a sandbox image of about 150 MB (busybox, node and git with their
// libraries, zstd layers) from a loopback docker-registry through the container engine, beside
// the same blobs fetched by a bare QNetworkAccessManager loop and extracted by plain libarchive
// (no digest checks, no whiteouts, no confinement to the root). Then a container's root: an
// overlay on the cache (as root) against a copy of the tree.
//
//   taskset -c 10,11 build/tests/bench_imagepull --benchmark_counters_tabular=true --registry-cpus=2,3
//
// --registry-cpus keeps the registry off the processors the pull is measured on; without it the
// registry shares them.

#include "Await.h"
#include "OciTestImages.h"
#include "Sandbox/ContainerEngine.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// On first use, setup() starts a loopback registry and pushes a three-layer image to it, and both
// benchmarks take the image from there by its reference. BM_PullAndUnpack times bareSeconds()
// against oursSeconds() in a fresh folder per round, so neither finds an earlier download.
// BM_InstanceCreation pulls once and then times instances made from that cache. main() must fill
// registryCpus before the benchmarks run, since setup() reads it once, and it stops the registry
// afterwards through theSetup.
const QString kRepo = QStringLiteral("kelvane/bench");
QList<int> registryCpus;

// What the benchmarks share: one object on the heap, made by setup(). The registry keeps its data
// in a folder below temp, so temp has to outlast it.
struct Setup
{
    QTemporaryDir temp;
    LoopbackRegistry registry;
    qint64 imageBytes = 0; // compressed, as fetched
    qint64 treeBytes = 0;  // unpacked
    QString reference;
};

// Takes the host's own git-core folder as layer entries. Subfolders are walked, but links to
// folders are not followed. If the host has no such folder, only the entry for the folder itself
// comes back.
QList<LayerEntry> gitCore()
{
    QList<LayerEntry> entries{LayerEntry::folder("usr/lib/git-core")};
    QDirIterator it(QStringLiteral("/usr/lib/git-core"), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Layer paths are relative to the root, so the leading slash goes: "/usr/lib/git-core/x"
        // becomes "usr/lib/git-core/x".
        const QByteArray path = QFile::encodeName(info.filePath()).mid(1);
        // Links are tested first because isDir() follows them: a link to a folder would otherwise
        // be stored as a folder. symLinkTarget() gives an absolute path, so relative links become
        // absolute ones in the image.
        if (info.isSymLink())
            entries << LayerEntry::symlink(path, QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir())
            entries << LayerEntry::folder(path);
        else {
            // File contents are held in memory whole, and files get mode 0755 whatever their mode
            // on the host.
            QFile file(info.filePath());
            file.open(QIODevice::ReadOnly);
            entries << LayerEntry::file(path, file.readAll(), 0755);
        }
    }
    return entries;
}

// Stays null until setup() has succeeded, so main() can tell whether there is anything to end
// without starting it. It is still null, for example, when only BM_InstanceCreation ran and was
// skipped for want of root.
Setup *theSetup = nullptr;

// The static's initialiser runs on the first call only and sets theSetup along with it. A failed
// start or push throws before either pointer is set.
Setup &setup()
{
    static Setup *s = theSetup = [] {
        auto *made = new Setup;
        QDir().mkpath(made->temp.filePath("registry"));
        made->registry.setCpus(registryCpus);
        const QString problem = made->registry.start(made->temp.filePath("registry"));
        if (!problem.isEmpty())
            throw std::runtime_error(problem.toStdString());
        QList<LayerEntry> node = programEntries({QStringLiteral("node")});
        QList<LayerEntry> git = programEntries({QStringLiteral("git")});
        git << gitCore();
        const QList<QList<LayerEntry>> layers{busyboxEntries(), node, git};
        // Only file contents count; folders and links add nothing. A path present in two layers is
        // counted twice, as it is also unpacked twice.
        for (const auto &layer : layers)
            for (const LayerEntry &entry : layer)
                made->treeBytes += entry.kind == LayerEntry::Kind::file ? entry.content.size() : 0;
        const TestImage image = TestImage::of(layers, LayerCompression::zstd, RegistryClient::hostArchitecture());
        // Layer blobs only: the manifest and the image's configuration are left out of the MB
        // figures.
        for (const QByteArray &blob : image.layers)
            made->imageBytes += blob.size();
        RegistryPusher pusher(made->registry.host());
        if (const QString pushed = pusher.pushImage(kRepo, "v1", image); !pushed.isEmpty())
            throw std::runtime_error(pushed.toStdString());
        made->reference = made->registry.host() + QLatin1Char('/') + kRepo + QStringLiteral(":v1");
        return made;
    }();
    return *s;
}

// Fetches a URL and blocks in a local event loop until the reply has finished. With `into` the
// bytes go to that file and the returned array is empty; without it they are returned.
QByteArray get(QNetworkAccessManager &network, const QUrl &url, const QByteArray &accept, QFile *into)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!accept.isEmpty())
        request.setRawHeader("Accept", accept);
    QNetworkReply *reply = network.get(request);
    QByteArray body;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        if (into)
            into->write(reply->readAll());
        else
            body += reply->readAll();
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that had already finished would not emit finished() again, and the loop would then
    // never quit.
    if (!reply->isFinished())
        loop.exec();
    // Picks up bytes that arrived after the last readyRead was handled.
    if (into)
        into->write(reply->readAll());
    else
        body += reply->readAll();
    reply->deleteLater();
    return body;
}

// The bare loop: manifest, then every layer into a file (three at a time, as ours), then
// libarchive's own extraction of each, in order.
double bareSeconds(const QString &folder)
{
    // The clock covers the manifest, the downloads and the extraction, to match what oursSeconds()
    // times.
    QElapsedTimer clock;
    clock.start();
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    // If this is the first call of setup(), starting the registry and pushing the image fall
    // inside the clock. That happens in round 0, which is not counted.
    const QString base = QStringLiteral("http://%1/v2/%2/").arg(setup().registry.host(), kRepo);
    const QJsonObject manifest = QJsonDocument::fromJson(get(network, QUrl(base + "manifests/v1"),
                                                             "application/vnd.oci.image.manifest.v1+json", nullptr))
                                     .object();
    QStringList files;
    QList<QNetworkReply *> replies;
    QList<std::shared_ptr<QFile>> outputs;
    int pending = 0;
    QEventLoop loop;
    for (const QJsonValue &layer : manifest.value("layers").toArray()) {
        const QString digest = layer.toObject().value("digest").toString();
        // mid(7) cuts the "sha256:" prefix, so "sha256:ab12" is stored as "blob-ab12".
        auto out = std::make_shared<QFile>(folder + "/blob-" + digest.mid(7));
        out->open(QIODevice::WriteOnly);
        files << out->fileName();
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl(base + "blobs/" + digest)));
        // Handlers run only once the event loop turns, after this for loop has counted all the
        // layers. With three layers pending goes 3, 2, 1, 0, and only the last reply ends the
        // wait.
        ++pending;
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, out] { out->write(reply->readAll()); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, out, &pending, &loop] {
            out->write(reply->readAll());
            out->close();
            reply->deleteLater();
            if (--pending == 0)
                loop.quit();
        });
        outputs << out;
    }
    // With no layers nothing would ever call quit(), so the loop is not entered.
    if (pending > 0)
        loop.exec();
    const QString tree = folder + "/tree";
    QDir().mkpath(tree);
    archive *writer = archive_write_disk_new();
    archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM);
    // The entries have relative names and libarchive creates them below the current directory, so
    // the whole process moves into the tree for the extraction. `folder` must be absolute, or the
    // blob paths would no longer resolve.
    const QByteArray previous = QDir::currentPath().toLocal8Bit();
    if (chdir(QFile::encodeName(tree).constData()) != 0)
        throw std::runtime_error("chdir");
    // `files` keeps the manifest's order, not the order in which downloads ended, so a later layer
    // overwrites an earlier one.
    for (const QString &file : std::as_const(files)) {
        archive *reader = archive_read_new();
        archive_read_support_filter_all(reader);
        archive_read_support_format_tar(reader);
        archive_read_open_filename(reader, QFile::encodeName(file).constData(), 1 << 20);
        archive_entry *entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            archive_write_header(writer, entry);
            const void *block;
            size_t size;
            la_int64_t offset;
            // Blocks carry their offset, so holes in sparse files are kept as holes.
            while (archive_read_data_block(reader, &block, &size, &offset) == ARCHIVE_OK)
                archive_write_data_block(writer, block, size, offset);
            archive_write_finish_entry(writer);
        }
        archive_read_free(reader);
    }
    // Freeing the writer also closes it, which applies the folder times and modes libarchive had
    // put off. It does so by relative name, so this has to come before the change back to the
    // previous directory, and it belongs in the measured time.
    archive_write_free(writer);
    if (chdir(previous.constData()) != 0)
        throw std::runtime_error("chdir back");
    return double(clock.nsecsElapsed()) / 1e9;
}

// Engines given the same root share its image cache; a fresh root means a full pull.
ContainerEngine::Options optionsAt(const QString &root, ContainerEngine::InstanceMode mode)
{
    ContainerEngine::Options options;
    options.storageRoot = root;
    options.defaultImage = setup().reference;
    options.allowPlainHttpLoopback = true;
    options.instanceMode = mode;
    // Hands over empty inputs, so the pull does not depend on registry logins of the user running
    // the benchmark.
    options.authInputs = []() -> QCoro::Task<RegistryAuthInputs> { co_return RegistryAuthInputs{}; };
    return options;
}

// The engine and its options, and with them setup(), are made before the clock starts, so only the
// pull and unpacking are timed.
double oursSeconds(const QString &root)
{
    ContainerEngine engine(optionsAt(root, ContainerEngine::InstanceMode::copy));
    QElapsedTimer clock;
    clock.start();
    (void)await(engine.ensureCachedRootfs(setup().reference));
    return double(clock.nsecsElapsed()) / 1e9;
}

// Sorts its own copy. An even count averages the two middle values: 1, 2, 4, 8 gives 3. The list
// must not be empty.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// Rounds of one pull each way, the order alternating so that a change of load falls on both;
// a first round warms the registry's and this process's caches and is not counted.
void BM_PullAndUnpack(benchmark::State &state)
{
    // Rounds 0 to 6 run and round 0 is dropped. Of the six left, 1, 3 and 5 start with ours and 2,
    // 4 and 6 with bare, so an even number here keeps the orders balanced.
    constexpr int kRounds = 6;
    QList<double> ours;
    QList<double> bare;
    QList<double> shares;
    for (auto _ : state) {
        for (int round = 0; round <= kRounds; ++round) {
            QTemporaryDir dir;
            // bareSeconds() opens its blob files directly in this folder, so it must exist
            // beforehand.
            QDir().mkpath(dir.filePath("bare"));
            double b = 0;
            double o = 0;
            if (round % 2 == 0) {
                b = bareSeconds(dir.filePath("bare"));
                o = oursSeconds(dir.filePath("ours"));
            } else {
                o = oursSeconds(dir.filePath("ours"));
                b = bareSeconds(dir.filePath("bare"));
            }
            if (round == 0)
                continue;
            ours << o;
            bare << b;
            // Above 1 means ours was faster: bare 2 s against ours 2.5 s gives 0.8. Dividing
            // within a round compares two pulls made under similar load.
            shares << b / o;
        }
        state.SetIterationTime(median(ours));
    }
    const double mb = double(setup().imageBytes) / 1e6;
    state.counters["image_MB"] = mb;
    state.counters["tree_MB"] = double(setup().treeBytes) / 1e6;
    state.counters["ours_s"] = median(ours);
    state.counters["bare_s"] = median(bare);
    state.counters["ours_MB_per_s"] = mb / median(ours);
    state.counters["bare_MB_per_s"] = mb / median(bare);
    // Per round, bare time over ours: the median, and the spread of the rounds.
    state.counters["ours_share_of_bare"] = median(shares);
    state.counters["share_min"] = *std::min_element(shares.cbegin(), shares.cend());
    state.counters["share_max"] = *std::max_element(shares.cbegin(), shares.cend());
}

// Expects the image to be in the engine's cache already, so that the time is that of making the
// root and not of a pull.
double instanceSeconds(ContainerEngine &engine, const QString &name)
{
    QElapsedTimer clock;
    clock.start();
    (void)await(engine.instanceRootfs(ContainerSpec({.name = name, .image = setup().reference})));
    return double(clock.nsecsElapsed()) / 1e9;
}

void BM_InstanceCreation(benchmark::State &state)
{
    // Checked before setup() is reached, so a run without root starts no registry.
    if (geteuid() != 0) {
        state.SkipWithError("overlay instances need root");
        return;
    }
    constexpr int kRounds = 5;
    // Start values above any real time, so the first round replaces them; the fastest round is
    // what gets reported.
    double overlay = 1e9;
    double copy = 1e9;
    for (auto _ : state) {
        QTemporaryDir dir;
        // Both engines use the same root, so the single pull below serves both. Their instances
        // share it too, hence the different "o" and "c" names.
        ContainerEngine overlays(optionsAt(dir.filePath("c"), ContainerEngine::InstanceMode::overlay));
        ContainerEngine copies(optionsAt(dir.filePath("c"), ContainerEngine::InstanceMode::copy));
        (void)await(overlays.ensureCachedRootfs(setup().reference));
        for (int round = 0; round < kRounds; ++round) {
            const QString o = QStringLiteral("kelvane-o%1-beta").arg(round);
            const QString c = QStringLiteral("kelvane-c%1-beta").arg(round);
            overlay = std::min(overlay, instanceSeconds(overlays, o));
            copy = std::min(copy, instanceSeconds(copies, c));
            (void)await(overlays.removeInstance(o));
            (void)await(copies.removeInstance(c));
        }
        state.SetIterationTime(overlay);
        // An overlay still mounted would keep the temporary folder from being removed when `dir`
        // goes out of scope.
        unmountBelow(dir.path());
    }
    state.counters["overlay_ms"] = overlay * 1e3;
    state.counters["copy_ms"] = copy * 1e3;
    state.counters["overlay_share_of_copy"] = overlay / copy;
}

// The rounds are inside the benchmark, so one iteration is enough. Without UseManualTime() the
// values given to SetIterationTime() would not be the reported time.
BENCHMARK(BM_PullAndUnpack)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_InstanceCreation)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize() has taken its own flags out of argv, and --registry-cpus is among what remains.
    // "--registry-cpus=2,3" gives 2 and 3, and empty parts are skipped.
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (!arg.startsWith(QLatin1String("--registry-cpus=")))
            continue;
        for (const QString &cpu : arg.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
            registryCpus << cpu.toInt();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (theSetup) {
        // The set-up is never destroyed: its registry and folder are ended here.
        theSetup->registry.stop();
        // Removed only after the registry has stopped, since its data lies in this folder.
        theSetup->temp.remove();
    }
    return 0;
}
