// The trunk over a 5,000-file repository whose trunk holds 2,000 landings of ten chats on 300
// files (the median of 15 rounds each):
// - a landing of one file, against a plain "git add" and "git commit -- <path>" in the same
//   checkout in the same run;
// - one chat's diff statistics, against one "git log --name-only <base>..<trunk>".
//
//   build/tests/bench_trunk --benchmark_counters_tabular=true

#include "Trunk/TovrixTrunk.h"

#include "Await.h"
#include "GitFixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace kelvane;

namespace {

constexpr int kFiles = 5000;
constexpr int kTrunkCommits = 2000;
constexpr int kTrunkFiles = 300;
constexpr int kChats = 10;
constexpr int kRounds = 15;
const QString kTrunkBranch = QStringLiteral("kelvane/trunk");

QString fileName(int i)
{
    return QStringLiteral("src/d%1/f%2.txt").arg(i % 50).arg(i);
}

QByteArray blob(const QByteArray &content)
{
    return "data " + QByteArray::number(content.size()) + '\n' + content + '\n';
}

struct Scene
{
    Scene()
    {
        fx.makeRepository();
        root = fx.repo();
        for (int i = 0; i < kFiles; ++i)
            fx.write(root, fileName(i), QByteArray("line ") + QByteArray::number(i) + '\n');
        fx.commitAll(root, QStringLiteral("many files"));
        trunkPath = root + QStringLiteral("/.kelvane/trunk");
        test::await(trunk.ensureTrunk(root, trunkPath, kTrunkBranch, QStringLiteral("main")));

        // The trunk's history, written at once: each landing changes one of 300 files.
        const QByteArray mainSha = fx.git({QStringLiteral("rev-parse"), QStringLiteral("main")}, root).toUtf8();
        QByteArray stream;
        for (int c = 0; c < kTrunkCommits; ++c) {
            stream += "commit refs/heads/" + kTrunkBranch.toUtf8() + '\n';
            stream += "committer Kelvane <kelvane@localhost> " + QByteArray::number(1700000000 + c) + " +0000\n";
            stream += blob("landing " + QByteArray::number(c) + "\n\nKelvane-Session: C"
                           + QByteArray::number(c % kChats) + '\n');
            if (c == 0)
                stream += "from " + mainSha + '\n';
            stream += "M 100644 inline " + fileName(c % kTrunkFiles).toUtf8() + '\n';
            stream += blob("landed " + QByteArray::number(c) + '\n');
        }
        const QString streamFile = fx.path(QStringLiteral("trunk.fi"));
        QFile out(streamFile);
        if (!out.open(QIODevice::WriteOnly) || out.write(stream) != stream.size())
            qFatal("cannot write the import stream");
        out.close();
        QProcess import;
        import.setWorkingDirectory(root);
        import.setStandardInputFile(streamFile);
        import.start(QStringLiteral("git"), {QStringLiteral("fast-import"), QStringLiteral("--quiet"), QStringLiteral("--force")});
        if (!import.waitForFinished(600000) || import.exitCode() != 0)
            qFatal("fast-import failed: %s", import.readAllStandardError().constData());
        fx.git({QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("--hard")}, trunkPath);
    }

    test::GitFixture fx;
    TovrixTrunk trunk{GitRunner(QStringLiteral("git"))};
    QString root;
    QString trunkPath;
};

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

QCoro::Task<void> plainCommit(QString trunkPath, QString path)
{
    const GitRunner git(QStringLiteral("git"));
    const QStringList addArgs{QStringLiteral("add"), QStringLiteral("--"), path};
    const QStringList commitArgs{QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("plain"),
                                 QStringLiteral("--"), path};
    const GitCommandResult add = co_await git.run(addArgs, trunkPath);
    const GitCommandResult commit = co_await git.run(commitArgs, trunkPath);
    if (!add.ok() || !commit.ok())
        qFatal("plain commit failed: %s", qPrintable(commit.stderrText));
}

QCoro::Task<void> plainLog(QString root)
{
    const GitRunner git(QStringLiteral("git"));
    const QStringList args{QStringLiteral("log"), QStringLiteral("--name-only"), QStringLiteral("main..") + kTrunkBranch};
    const GitCommandResult log = co_await git.run(args, root);
    if (!log.ok())
        qFatal("git log failed");
}

void BM_Trunk(benchmark::State &state)
{
    Scene scene;
    std::vector<double> landMs;
    std::vector<double> plainMs;
    std::vector<double> statMs;
    std::vector<double> logMs;
    qint64 files = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            // Files the trunk's history does not touch, so that each round changes a file afresh.
            const QString landed = fileName(kTrunkFiles + 2 * round);
            const QString plain = fileName(kTrunkFiles + 2 * round + 1);
            scene.fx.write(scene.trunkPath, landed, "round " + QByteArray::number(round) + '\n');
            scene.fx.write(scene.trunkPath, plain, "round " + QByteArray::number(round) + '\n');

            QElapsedTimer wall;
            wall.start();
            const TovrLandResult result = test::await(scene.trunk.land(scene.trunkPath, SessionID(QStringLiteral("C1")),
                                                                       {landed}, QStringLiteral("tovrix edit"), std::nullopt));
            landMs.push_back(double(wall.nsecsElapsed()) / 1e6);
            if (result.kind != TovrLandResult::Kind::landed)
                qFatal("the landing did not land: %s", qPrintable(result.text));

            wall.restart();
            test::await(plainCommit(scene.trunkPath, plain));
            plainMs.push_back(double(wall.nsecsElapsed()) / 1e6);
        }
        for (int round = 0; round < kRounds; ++round) {
            QElapsedTimer wall;
            wall.start();
            const DiffStat stat = test::await(
                scene.trunk.sessionDiffStat(scene.root, kTrunkBranch, QStringLiteral("main"), SessionID(QStringLiteral("C3"))));
            statMs.push_back(double(wall.nsecsElapsed()) / 1e6);
            files = stat.filesChanged;

            wall.restart();
            test::await(plainLog(scene.root));
            logMs.push_back(double(wall.nsecsElapsed()) / 1e6);
        }
    }
    // C3 landed every tenth commit on the 300 files: 30 of them are its latest.
    if (files != kTrunkFiles / kChats)
        qFatal("C3 owns %lld files", files);
    state.counters["land_ms"] = median(landMs);
    state.counters["plain_commit_ms"] = median(plainMs);
    state.counters["land_ratio"] = median(landMs) / median(plainMs);
    state.counters["diffstat_ms"] = median(statMs);
    state.counters["log_ms"] = median(logMs);
    state.counters["diffstat_ratio"] = median(statMs) / median(logMs);
}

} // namespace

BENCHMARK(BM_Trunk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
