// Holds the source tree to its layers: every library source sits in a subsystem folder, a folder
// includes only itself and folders of lower rank (so the folder graph has no cycle), and every
// test program has a name of its own. A sub-folder also sees the headers of the folder that holds
// it (the store's sub-folders implement the class declared there). The folders and ranks below
// are the layout's one record: a new subsystem adds its row here.

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtTest/QtTest>

#include <algorithm>
#include <functional>

namespace {

struct FolderRank
{
    const char *folder; // "<library>/<folder>"
    int rank;
};

// An include goes only to the same folder or to one of lower rank.
constexpr FolderRank kFolders[] = {
    // Values and protocols shared with the phone client.
    {"KelvaneProtocol/Base", 0},
    {"KelvaneProtocol/Async", 1},
    {"KelvaneProtocol/Coding", 2},
    {"KelvaneProtocol/Domain", 3},
    {"KelvaneProtocol/Activity", 4},
    {"KelvaneProtocol/Transport", 4},
    {"KelvaneProtocol/Sync", 5},
    // The application core without user interface.
    {"KelvaneCore/Util", 10},
    {"KelvaneCore/Platform", 11},
    {"KelvaneCore/Settings", 12},
    {"KelvaneCore/Records", 13},
    {"KelvaneCore/Process", 14},
    {"KelvaneCore/Git", 15},
    {"KelvaneCore/Metadata", 16},
    {"KelvaneCore/Commands", 17},
    {"KelvaneCore/Intelligence", 18},
    {"KelvaneCore/Conflicts", 19},
    {"KelvaneCore/Approvals", 20},
    {"KelvaneCore/Credentials", 21},
    {"KelvaneCore/ProviderStatus", 22},
    {"KelvaneCore/Sandbox", 23},
    {"KelvaneCore/Backends", 24},
    {"KelvaneCore/Backends/Claude", 25},
    {"KelvaneCore/Backends/Codex", 25},
    {"KelvaneCore/Backends/Grok", 25},
    {"KelvaneCore/Worktrees", 26},
    {"KelvaneCore/BuildRun", 26},
    {"KelvaneCore/Transcript", 27},
    {"KelvaneCore/Session", 28},
    {"KelvaneCore/Locks", 29},
    {"KelvaneCore/Trunk", 30},
    {"KelvaneCore/Projects", 31},
    {"KelvaneCore/Todos", 32},
    {"KelvaneCore/SyncHost", 33},
    // The central store: its sub-folders by concern below the folder of the class itself.
    {"KelvaneCore/AppStore/Control", 34},
    {"KelvaneCore/AppStore/Todos", 34},
    {"KelvaneCore/AppStore/Coordination", 35},
    {"KelvaneCore/AppStore/Projects", 36},
    {"KelvaneCore/AppStore/Dashboard", 36},
    {"KelvaneCore/AppStore/Chats", 37},
    {"KelvaneCore/AppStore/Remote", 38},
    {"KelvaneCore/AppStore", 40},
    // The application and its user interface.
    {"KelvaneApp/Theme", 50},
    {"KelvaneApp/Catalog", 50},
    {"KelvaneApp/Desktop", 50},
    {"KelvaneApp/TranscriptView", 55},
    {"KelvaneApp/Terminal", 55},
    {"KelvaneApp/Chat", 60},
    {"KelvaneApp/Composer", 62},
    {"KelvaneApp/Sidebar", 60},
    {"KelvaneApp/ModelProvider", 60},
    {"KelvaneApp/TodoViews", 60},
    {"KelvaneApp/Workspace", 60},
    {"KelvaneApp/StatusViews", 60},
    {"KelvaneApp/Updates", 60},
    {"KelvaneApp/Control", 62},
    {"KelvaneApp/Home", 66}, // its chat bar reuses the composer and the option menus
    {"KelvaneApp/SettingsWindow", 60},
    {"KelvaneApp/Sheets", 60},
    {"KelvaneApp/ApprovalBars", 65},
    {"KelvaneApp/ChatHeader", 65},
    {"KelvaneApp/MainWindow", 70},
    {"KelvaneApp/App", 80},
};

const QStringList kLibraries{QStringLiteral("KelvaneProtocol"), QStringLiteral("KelvaneCore"),
                             QStringLiteral("KelvaneApp")};
// Sources that may sit at a library's root.
const QSet<QString> kRootSources{QStringLiteral("KelvaneApp/main.cpp")};

struct SourceFile
{
    QString path; // relative to the project root
    QStringList quotedIncludes;
};

QHash<QString, int> folderRanks()
{
    QHash<QString, int> ranks;
    for (const FolderRank &f : kFolders)
        ranks.insert(QString::fromLatin1(f.folder), f.rank);
    return ranks;
}

QString folderOf(const QString &path)
{
    return path.section(QLatin1Char('/'), 0, -2);
}

// What the layering rules find wrong in a tree: one line per fault, in a stable order.
QStringList layeringFaults(const QList<SourceFile> &sources, const QStringList &testPaths,
                           const QHash<QString, int> &ranks)
{
    QStringList faults;
    QSet<QString> known;
    for (const SourceFile &s : sources)
        known.insert(s.path);

    const auto resolve = [&](const QString &from, const QString &include) -> QString {
        const QString local = QDir::cleanPath(folderOf(from) + QLatin1Char('/') + include);
        if (known.contains(local))
            return local;
        for (const QString &library : kLibraries) {
            const QString rooted = library + QLatin1Char('/') + include;
            if (known.contains(rooted))
                return rooted;
        }
        return {};
    };

    QMap<QString, QSet<QString>> graph;
    for (const SourceFile &s : sources) {
        const QString folder = folderOf(s.path);
        if (!ranks.contains(folder)) {
            if (!kRootSources.contains(s.path))
                faults << QStringLiteral("outside every folder: %1").arg(s.path);
            continue;
        }
        for (const QString &include : s.quotedIncludes) {
            const QString target = resolve(s.path, include);
            if (target.isEmpty())
                continue; // generated (moc) or outside the libraries
            const QString targetFolder = folderOf(target);
            if (targetFolder == folder || !ranks.contains(targetFolder))
                continue;
            if (folderOf(folder) == targetFolder && target.endsWith(QLatin1String(".h")))
                continue; // a header of the folder holding this one

            graph[folder].insert(targetFolder);
            if (ranks.value(targetFolder) >= ranks.value(folder)) {
                faults << QStringLiteral("include against the layers: %1 (%2, rank %3) includes \"%4\" (%5, rank %6)")
                              .arg(s.path, folder)
                              .arg(ranks.value(folder))
                              .arg(include, targetFolder)
                              .arg(ranks.value(targetFolder));
            }
        }
    }

    // Ranks rule out cycles as long as they are kept; the search still names one should a rank
    // table edit ever let one through.
    QHash<QString, int> state; // 1 on the path, 2 done
    QStringList path;
    std::function<void(const QString &)> visit = [&](const QString &node) {
        state[node] = 1;
        path << node;
        for (const QString &next : graph.value(node)) {
            if (state.value(next) == 1) {
                const QStringList cycle = path.mid(path.indexOf(next)) << next;
                faults << QStringLiteral("cycle between folders: %1").arg(cycle.join(QStringLiteral(" -> ")));
            } else if (state.value(next) == 0) {
                visit(next);
            }
        }
        path.removeLast();
        state[node] = 2;
    };
    for (auto it = graph.cbegin(); it != graph.cend(); ++it) {
        if (state.value(it.key()) == 0)
            visit(it.key());
    }

    QMap<QString, QStringList> byName;
    for (const QString &test : testPaths) {
        byName[test.section(QLatin1Char('/'), -1)] << test;
        const QString mirrored = folderOf(test).mid(int(qstrlen("tests/")));
        if (!ranks.contains(mirrored) && !test.startsWith(QLatin1String("tests/Layout/")))
            faults << QStringLiteral("test outside every folder: %1").arg(test);
    }
    for (auto it = byName.cbegin(); it != byName.cend(); ++it) {
        if (it.value().size() > 1)
            faults << QStringLiteral("test name used twice: %1").arg(it.value().join(QLatin1Char(' ')));
    }
    return faults;
}

QStringList quotedIncludes(const QByteArray &text)
{
    static const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s+\"([^\"]+)\""),
                                            QRegularExpression::MultilineOption);
    QStringList out;
    auto it = include.globalMatch(QString::fromUtf8(text));
    while (it.hasNext())
        out << it.next().captured(1);
    return out;
}

} // namespace

Q_DECLARE_METATYPE(QList<SourceFile>)

class TestLayering final : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void tree();
};

void TestLayering::rules_data()
{
    QTest::addColumn<QList<SourceFile>>("sources");
    QTest::addColumn<QStringList>("tests");
    QTest::addColumn<QStringList>("faults");

    const QStringList none;
    QTest::newRow("downward includes and own header")
        << QList<SourceFile>{{"KelvaneCore/Git/GitRunner.cpp", {"GitRunner.h", "Process/ProcessHandle.h", "Base/Timestamp.h"}},
                             {"KelvaneCore/Git/GitRunner.h", {}},
                             {"KelvaneCore/Process/ProcessHandle.h", {}},
                             {"KelvaneProtocol/Base/Timestamp.h", {}}}
        << QStringList{"tests/KelvaneCore/Git/tst_gitrunner.cpp"} << none;
    QTest::newRow("generated and library headers are not edges")
        << QList<SourceFile>{{"KelvaneCore/Git/GitRunner.cpp", {"GitRunner.moc", "simdjson.h"}}} << none << none;
    QTest::newRow("include of a higher folder")
        << QList<SourceFile>{{"KelvaneCore/Process/ProcessHandle.cpp", {"Git/GitRunner.h"}},
                             {"KelvaneCore/Git/GitRunner.h", {}}}
        << none
        << QStringList{"include against the layers: KelvaneCore/Process/ProcessHandle.cpp (KelvaneCore/Process, rank 14) "
                       "includes \"Git/GitRunner.h\" (KelvaneCore/Git, rank 15)"};
    QTest::newRow("equal ranks include each other")
        << QList<SourceFile>{{"KelvaneCore/Backends/Codex/A.cpp", {"Backends/Grok/B.h"}},
                             {"KelvaneCore/Backends/Grok/B.h", {"Backends/Codex/A.h"}},
                             {"KelvaneCore/Backends/Codex/A.h", {}}}
        << none
        << QStringList{"include against the layers: KelvaneCore/Backends/Codex/A.cpp (KelvaneCore/Backends/Codex, rank 25) "
                       "includes \"Backends/Grok/B.h\" (KelvaneCore/Backends/Grok, rank 25)",
                       "include against the layers: KelvaneCore/Backends/Grok/B.h (KelvaneCore/Backends/Grok, rank 25) "
                       "includes \"Backends/Codex/A.h\" (KelvaneCore/Backends/Codex, rank 25)",
                       "cycle between folders: KelvaneCore/Backends/Codex -> KelvaneCore/Backends/Grok -> "
                       "KelvaneCore/Backends/Codex"};
    QTest::newRow("core includes the application")
        << QList<SourceFile>{{"KelvaneCore/AppStore/AppStore.cpp", {"Theme/Theme.h"}}, {"KelvaneApp/Theme/Theme.h", {}}}
        << none
        << QStringList{"include against the layers: KelvaneCore/AppStore/AppStore.cpp (KelvaneCore/AppStore, rank 40) "
                       "includes \"Theme/Theme.h\" (KelvaneApp/Theme, rank 50)"};
    QTest::newRow("a sub-folder sees its folder's headers, nothing more of a higher rank")
        << QList<SourceFile>{{"KelvaneCore/AppStore/AppStore.h", {"AppStore/Chats/ChatCues.h"}},
                             {"KelvaneCore/AppStore/AppStore.cpp", {"AppStore.h", "AppStore/Remote/AppStoreBridge.h"}},
                             {"KelvaneCore/AppStore/Chats/ChatCues.h", {"AppStore/StoreValues.h"}},
                             {"KelvaneCore/AppStore/Chats/AppStoreChats.cpp",
                              {"AppStore/AppStore.h", "AppStore/AppStore.cpp", "AppStore/Remote/AppStoreBridge.h"}},
                             {"KelvaneCore/AppStore/StoreValues.h", {}},
                             {"KelvaneCore/AppStore/Remote/AppStoreBridge.h", {}}}
        << none
        << QStringList{"include against the layers: KelvaneCore/AppStore/Chats/AppStoreChats.cpp (KelvaneCore/AppStore/Chats, rank 37) "
                       "includes \"AppStore/AppStore.cpp\" (KelvaneCore/AppStore, rank 40)",
                       "include against the layers: KelvaneCore/AppStore/Chats/AppStoreChats.cpp (KelvaneCore/AppStore/Chats, rank 37) "
                       "includes \"AppStore/Remote/AppStoreBridge.h\" (KelvaneCore/AppStore/Remote, rank 38)",
                       "cycle between folders: KelvaneCore/AppStore -> KelvaneCore/AppStore/Chats -> KelvaneCore/AppStore"};
    QTest::newRow("sources outside every folder")
        << QList<SourceFile>{{"KelvaneCore/Loose.cpp", {}}, {"KelvaneCore/Nowhere/Thing.h", {}}, {"KelvaneApp/main.cpp", {}}}
        << none
        << QStringList{"outside every folder: KelvaneCore/Loose.cpp", "outside every folder: KelvaneCore/Nowhere/Thing.h"};
    QTest::newRow("tests: outside a folder, a name used twice")
        << QList<SourceFile>{} << QStringList{"tests/KelvaneCore/tst_loose.cpp", "tests/KelvaneCore/Git/tst_same.cpp",
                                              "tests/KelvaneCore/Process/tst_same.cpp"}
        << QStringList{"test outside every folder: tests/KelvaneCore/tst_loose.cpp",
                       "test name used twice: tests/KelvaneCore/Git/tst_same.cpp tests/KelvaneCore/Process/tst_same.cpp"};
}

void TestLayering::rules()
{
    QFETCH(QList<SourceFile>, sources);
    QFETCH(QStringList, tests);
    QFETCH(QStringList, faults);
    QCOMPARE(layeringFaults(sources, tests, folderRanks()), faults);
}

void TestLayering::tree()
{
    const QDir root(QStringLiteral(KELVANE_SOURCE_DIR));
    QList<SourceFile> sources;
    for (const QString &library : kLibraries) {
        QDirIterator it(root.filePath(library), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString full = it.next();
            QFile file(full);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(full));
            sources.append({root.relativeFilePath(full), quotedIncludes(file.readAll())});
        }
    }
    QVERIFY(sources.size() > 100);

    QStringList tests;
    QDirIterator it(root.filePath(QStringLiteral("tests")), {QStringLiteral("tst_*.cpp")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        tests << root.relativeFilePath(it.next());
    std::sort(sources.begin(), sources.end(), [](const SourceFile &a, const SourceFile &b) { return a.path < b.path; });
    std::sort(tests.begin(), tests.end());

    const QStringList faults = layeringFaults(sources, tests, folderRanks());
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("\n") + faults.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestLayering)
#include "tst_layering.moc"
