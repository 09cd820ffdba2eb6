#include "BuildRun/BuildRunDetector.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace kelvane;
using Kind = BuildRunCommand::Kind;

namespace {

QString fixture(const QString &name)
{
    return QStringLiteral(KELVANE_FIXTURES_DIR "/buildrun/") + name;
}

QStringList idsOf(const QList<BuildRunCommand> &commands)
{
    QStringList ids;
    for (const BuildRunCommand &command : commands)
        ids << command.id();
    return ids;
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TestBuildRunDetector final : public QObject
{
    Q_OBJECT

private slots:
    void detectsFixtureFolders_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("Makefile") << "make"
                                  << QStringList{"Makefile|build|make all", "Makefile|build|make build",
                                                 "Makefile|run|make dev", "Makefile|run|make serve-docs"};
        QTest::newRow("package.json with scripts")
            << "npm"
            << QStringList{"package.json|build|npm run build", "package.json|run|npm run dev",
                           "package.json|run|npm start"};
        QTest::newRow("package.json without scripts") << "npm-noscripts" << QStringList{};
        QTest::newRow("malformed package.json beside a Makefile") << "npm-broken"
                                                                  << QStringList{"Makefile|build|make build"};
        QTest::newRow("CMakeLists.txt")
            << "cmake" << QStringList{"CMakeLists.txt|build|cmake -S . -B build && cmake --build build"};
        QTest::newRow("Cargo.toml") << "cargo"
                                    << QStringList{"Cargo.toml|build|cargo build", "Cargo.toml|run|cargo run"};
        QTest::newRow("go.mod") << "go" << QStringList{"go.mod|build|go build ./...", "go.mod|run|go run ."};
        QTest::newRow("pyproject.toml") << "pyproject" << QStringList{"pyproject.toml|build|python3 -m build"};
        QTest::newRow("no manifest") << "readme-only" << QStringList{};
        QTest::newRow("missing folder") << "no-such-folder" << QStringList{};
        // Builds of every manifest first, then the runs, each in manifest order.
        QTest::newRow("several manifests")
            << "mixed"
            << QStringList{"Makefile|build|make build", "package.json|build|npm run build",
                           "Cargo.toml|build|cargo build", "Makefile|run|make run", "package.json|run|npm run watch",
                           "Cargo.toml|run|cargo run"};
    }
    void detectsFixtureFolders()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, ids);
        QCOMPARE(idsOf(BuildRunDetector::detect(fixture(folder))), ids);
    }

    void labelsAreWhatTheUserSees()
    {
        const QList<BuildRunCommand> go = BuildRunDetector::detect(fixture(QStringLiteral("go")));
        QCOMPARE(go.size(), 2);
        QCOMPARE(go[0].label, QStringLiteral("go build"));
        QCOMPARE(go[0].kind, Kind::build);
        QCOMPARE(go[1].label, QStringLiteral("go run"));
        QCOMPARE(go[1].command, QStringLiteral("go run ."));
        const QList<BuildRunCommand> make = BuildRunDetector::detect(fixture(QStringLiteral("make")));
        QCOMPARE(make[0].label, make[0].command);
    }

    void onlyTheFirstMakefileIsRead()
    {
        QTemporaryDir dir;
        write(dir.filePath(QStringLiteral("Makefile")), "build:\n");
        write(dir.filePath(QStringLiteral("makefile")), "compile:\n");
        QCOMPARE(idsOf(BuildRunDetector::detect(dir.path())), QStringList{"Makefile|build|make build"});

        // Not UTF-8: no make commands at all, although the other candidate reads well.
        write(dir.filePath(QStringLiteral("Makefile")), "build:\n\xff\xfe\n");
        QCOMPARE(idsOf(BuildRunDetector::detect(dir.path())), QStringList{});
    }

    // The agent writes the worktree: a manifest that is a link is not read through, and a FIFO
    // in a manifest's place does not hold the detection.
    void manifestsAreReadWhereTheyAre()
    {
        QTemporaryDir outside;
        write(outside.filePath(QStringLiteral("Makefile")), "build:\n");
        write(outside.filePath(QStringLiteral("package.json")), R"({"scripts":{"start":"node ."}})");
        QTemporaryDir dir;
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("Makefile")), dir.filePath(QStringLiteral("Makefile"))));
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("package.json"))).constData(), 0644) == 0);
        QCOMPARE(idsOf(BuildRunDetector::detect(dir.path())), QStringList{});
    }

    void makeTargets_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("targets");
        QTest::newRow("special targets") << ".PHONY: build run\nbuild:\nrun:\n" << QStringList{"build", "run"};
        QTest::newRow("pattern and variable rules") << "%.o: %.c\n$(BIN): main.o\n" << QStringList{};
        QTest::newRow("assignments") << "CFLAGS = -O2\nPATHS = a:b\nX := 1\n" << QStringList{"X"};
        QTest::newRow("recipe line with a colon") << "\techo a: b\n" << QStringList{};
        QTest::newRow("indented with spaces") << "   lint: \n" << QStringList{"lint"};
        QTest::newRow("several targets") << "build test: deps\n" << QStringList{"build", "test"};
        QTest::newRow("tab inside the list") << "build\ttest: deps\n" << QStringList{"build\ttest"};
        QTest::newRow("runs of spaces") << "a   b:\n" << QStringList{"a", "b"};
        QTest::newRow("repeated names") << "build:\nbuild: more\nall: build\n" << QStringList{"build", "all"};
        QTest::newRow("comment and CR LF") << "# run: no\r\ndev:\r\n" << QStringList{"dev"};
        QTest::newRow("no colon") << "just text\n" << QStringList{};
    }
    void makeTargets()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, targets);
        QCOMPARE(BuildRunDetector::makeTargets(text), targets);
    }

    void npmScripts_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("sorted by code point") << QByteArray(R"({"scripts":{"b":"","a":"","B":"","dev":1}})")
                                              << QStringList{"B", "a", "b", "dev"};
        QTest::newRow("scripts is an array") << QByteArray(R"({"scripts":["build"]})") << QStringList{};
        QTest::newRow("no scripts") << QByteArray(R"({"name":"x"})") << QStringList{};
        QTest::newRow("top level is an array") << QByteArray(R"([{"scripts":{"build":""}}])") << QStringList{};
        QTest::newRow("not JSON") << QByteArray("build: yes") << QStringList{};
        QTest::newRow("empty") << QByteArray() << QStringList{};
    }
    void npmScripts()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, names);
        QCOMPARE(BuildRunDetector::npmScripts(json), names);
    }

    void classify_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind"); // -1: none
        QTest::newRow("build") << "build" << int(Kind::build);
        QTest::newRow("run words win") << "build:dev" << int(Kind::run);
        QTest::newRow("dev-build") << "dev-build" << int(Kind::run);
        QTest::newRow("prebuild") << "prebuild" << int(Kind::build);
        QTest::newRow("prune contains run") << "prune" << int(Kind::run);
        QTest::newRow("rerun") << "rerun" << int(Kind::run);
        QTest::newRow("distclean") << "distclean" << int(Kind::build);
        QTest::newRow("upper case") << "Release" << int(Kind::build);
        QTest::newRow("all") << "all" << int(Kind::build);
        QTest::newRow("install is not all") << "install" << -1;
        QTest::newRow("test") << "test" << -1;
        QTest::newRow("clean") << "clean" << -1;
    }
    void classify()
    {
        QFETCH(QString, name);
        QFETCH(int, kind);
        const std::optional<Kind> got = BuildRunDetector::classify(name);
        QCOMPARE(got ? int(*got) : -1, kind);
    }

    void dedupeKeepsTheFirstOfEachCommand()
    {
        const QList<BuildRunCommand> commands{
            {Kind::run, "make dev", "make dev", "Makefile"},
            {Kind::build, "make build", "make build", "Makefile"},
            {Kind::build, "again", "make dev", "package.json"},
            {Kind::build, "cargo build", "cargo build", "Cargo.toml"},
        };
        QCOMPARE(idsOf(BuildRunDetector::dedupe(commands)),
                 (QStringList{"Makefile|build|make build", "Cargo.toml|build|cargo build", "Makefile|run|make dev"}));
    }
};

QTEST_GUILESS_MAIN(TestBuildRunDetector)
#include "tst_buildrundetector.moc"
