#include "Coding/JSONCoding.h"
#include "Projects/ProjectCloner.h"
#include "Records/Project.h"
#include "TestEnvironment.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

Project makeProject(const QString &rootPath)
{
    return Project(ProjectID(QStringLiteral("P1")), QStringLiteral("App"), rootPath, "main", std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(700000000.0),
                   std::nullopt);
}

std::optional<DecodingError::Kind> decodingFailure(const QByteArray &json)
{
    try {
        (void)JSON::decode<Project>(json);
    } catch (const DecodingError &e) {
        return e.kind();
    }
    return std::nullopt;
}

// The folder tree the Control tests run in, below a temporary HOME:
//   .kelvane/control/repo          a Control repository
//   .kelvane/control/escape     -> outside     (a link out of the Control folder)
//   .kelvane/control-old/repo      a sibling whose name merely begins like it
//   links/intoControl           -> .kelvane/control/repo
//   outside/
class ControlTree
{
public:
    ControlTree()
    {
        QDir home(m_env.home());
        home.mkpath(QStringLiteral(".kelvane/control/repo"));
        home.mkpath(QStringLiteral(".kelvane/control-old/repo"));
        home.mkpath(QStringLiteral("outside"));
        home.mkpath(QStringLiteral("links"));
        QFile::link(home.filePath(QStringLiteral("outside")), home.filePath(QStringLiteral(".kelvane/control/escape")));
        QFile::link(home.filePath(QStringLiteral(".kelvane/control/repo")), home.filePath(QStringLiteral("links/intoControl")));
    }
    [[nodiscard]] QString path(const QString &relative) const { return m_env.home() + QLatin1Char('/') + relative; }
    test::TestEnvironment &env() { return m_env; }

private:
    test::TestEnvironment m_env;
};

} // namespace

class TestProjectRecord final : public QObject
{
    Q_OBJECT

private slots:
    void slug_data();
    void slug();
    void derivedPaths_data();
    void derivedPaths();
    void controlMembership_data();
    void controlMembership();
    void controlMembershipThroughLinkedHome();
    void controlledCacheRemembersUntilCleared();
    void effectiveOptions_data();
    void effectiveOptions();
    void optionsDecoding_data();
    void optionsDecoding();
    void resolvedImage_data();
    void resolvedImage();
    void resolvedPrelandHook_data();
    void resolvedPrelandHook();
    void projectCoding();
    void projectDecodingFailures_data();
    void projectDecodingFailures();
    void equality();
};

void TestProjectRecord::slug_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("expected");
    QTest::newRow("words") << "My Repo" << "repo" << "my-repo";
    QTest::newRow("padded low lines") << "  Hello__World  " << "repo" << "hello-world";
    QTest::newRow("dots") << "v1.2.3" << "repo" << "v1-2-3";
    QTest::newRow("slash and low line") << "feature/ABC_12" << "repo" << "feature-abc-12";
    QTest::newRow("punctuation dropped") << "foo!bar" << "repo" << "foobar";
    QTest::newRow("separators around a dropped mark") << "a - ! - b" << "repo" << "a-b";
    QTest::newRow("precomposed accents") << QStringLiteral("Caf\u00e9 D\u00e9j\u00e0") << "repo" << QStringLiteral("caf\u00e9-d\u00e9j\u00e0");
    QTest::newRow("tab joins") << "tab\there" << "repo" << "tabhere";
    QTest::newRow("line break joins") << "one\ntwo" << "repo" << "onetwo";
    QTest::newRow("ideographs and kana") << QStringLiteral("\u65e5\u672c \u30c6\u30b9\u30c8") << "x" << QStringLiteral("\u65e5\u672c-\u30c6\u30b9\u30c8");
    QTest::newRow("non-ASCII digits dropped") << QStringLiteral("v\u0663\u0664") << "x" << "v";
    QTest::newRow("emoji dropped") << QStringLiteral("rocket \U0001F680 ship") << "x" << "rocket-ship";
    QTest::newRow("greek capitals") << QStringLiteral("\u0391\u0392\u0393") << "x" << QStringLiteral("\u03b1\u03b2\u03b3");
    QTest::newRow("only marks") << "!!!" << "repo" << "repo";
    QTest::newRow("only hyphens") << "---" << "session" << "session";
    QTest::newRow("empty") << "" << "repo" << "repo";
    QTest::newRow("fallback unchanged") << "" << "X Y" << "X Y";
}

void TestProjectRecord::slug()
{
    QFETCH(QString, text);
    QFETCH(QString, fallback);
    QFETCH(QString, expected);
    QCOMPARE(Slug::sanitize(text, fallback), expected);
}

void TestProjectRecord::derivedPaths_data()
{
    QTest::addColumn<QString>("rootPath");
    QTest::addColumn<QString>("worktreeBase"); // "-" for none
    QTest::addColumn<QString>("slug");
    QTest::addColumn<QString>("worktrees");
    QTest::addColumn<QString>("trunk");
    QTest::newRow("own folder") << "/Users/me/Code/My App.v2" << "-" << "my-app-v2"
                                << "/Users/me/Code/My App.v2/.kelvane/worktrees" << "/Users/me/Code/My App.v2/.kelvane/trunk";
    QTest::newRow("shared base") << "/Users/me/Code/My App.v2" << "/Volumes/Work/wt" << "my-app-v2"
                                 << "/Volumes/Work/wt/my-app-v2" << "/Users/me/Code/My App.v2/.kelvane/trunk";
    QTest::newRow("base with trailing slash") << "/src/app" << "/wt/" << "app" << "/wt/app" << "/src/app/.kelvane/trunk";
    QTest::newRow("root with trailing slash") << "/src/app/" << "-" << "app"
                                              << "/src/app/.kelvane/worktrees" << "/src/app/.kelvane/trunk";
    QTest::newRow("file-system root") << "/" << "-" << "repo" << "/.kelvane/worktrees" << "/.kelvane/trunk";
    QTest::newRow("empty base counts as none") << "/src/app" << "" << "app" << "/src/app/.kelvane/worktrees" << "/src/app/.kelvane/trunk";
}

void TestProjectRecord::derivedPaths()
{
    QFETCH(QString, rootPath);
    QFETCH(QString, worktreeBase);
    QFETCH(QString, slug);
    QFETCH(QString, worktrees);
    QFETCH(QString, trunk);
    Project project = makeProject(rootPath);
    if (worktreeBase != QLatin1String("-"))
        project.worktreeBase = worktreeBase;
    QCOMPARE(project.repoSlug(), slug);
    QCOMPARE(project.resolvedWorktreeBase(), worktrees);
    QCOMPARE(project.resolvedTrunkPath(), trunk);
}

void TestProjectRecord::controlMembership_data()
{
    QTest::addColumn<QString>("path"); // below HOME
    QTest::addColumn<bool>("controlled");
    QTest::newRow("the folder itself") << ".kelvane/control" << true;
    QTest::newRow("the folder with a slash") << ".kelvane/control/" << true;
    QTest::newRow("a repository in it") << ".kelvane/control/repo" << true;
    QTest::newRow("not yet created") << ".kelvane/control/new/deeper" << true;
    QTest::newRow("sibling control-old") << ".kelvane/control-old/repo" << false;
    QTest::newRow("other letter case") << ".kelvane/Control/repo" << false;
    QTest::newRow("link into it") << "links/intoControl" << true;
    QTest::newRow("link out of it") << ".kelvane/control/escape" << false;
    QTest::newRow("below a link out") << ".kelvane/control/escape/sub" << false;
    QTest::newRow("dot-dot out") << ".kelvane/control/repo/../../control-old" << false;
    QTest::newRow("dot-dot in") << ".kelvane/control-old/../control/repo" << true;
    QTest::newRow("the home folder") << "" << false;
}

void TestProjectRecord::controlMembership()
{
    QFETCH(QString, path);
    QFETCH(bool, controlled);
    ControlTree tree;
    QCOMPARE(ProjectCloner::controlBase(), tree.path(QStringLiteral(".kelvane/control")));
    QCOMPARE(ProjectCloner::isControlled(tree.path(path)), controlled);
    QCOMPARE(makeProject(tree.path(path)).isKelvaneControlled(), controlled);
    ProjectCloner::ControlledCache cache;
    QCOMPARE(cache.isControlled(tree.path(path)), controlled);
    QCOMPARE(cache.isControlled(tree.path(path)), controlled);
}

// The file system is asked once per path: a link made afterwards counts once the cache is cleared.
void TestProjectRecord::controlledCacheRemembersUntilCleared()
{
    ControlTree tree;
    ProjectCloner::ControlledCache cache;
    const QString later = tree.path(QStringLiteral("links/later"));
    QVERIFY(!cache.isControlled(later));
    QVERIFY(cache.isControlled(tree.path(QStringLiteral(".kelvane/control/repo"))));
    QVERIFY(QFile::link(tree.path(QStringLiteral(".kelvane/control/repo")), later));
    QVERIFY(!cache.isControlled(later));
    cache.clear();
    QVERIFY(cache.isControlled(later));
    QVERIFY(cache.isControlled(tree.path(QStringLiteral(".kelvane/control/repo"))));
}

// HOME itself reached through a link: both sides resolve to the same real folder.
void TestProjectRecord::controlMembershipThroughLinkedHome()
{
    ControlTree tree;
    const QString realRepo = tree.path(QStringLiteral(".kelvane/control/repo"));
    const QString linkedHome = tree.env().path(QStringLiteral("linkedHome"));
    QVERIFY(QFile::link(tree.env().home(), linkedHome));
    tree.env().setVariable("HOME", linkedHome.toLocal8Bit());
    QCOMPARE(ProjectCloner::controlBase(), linkedHome + QStringLiteral("/.kelvane/control"));
    QVERIFY(ProjectCloner::isControlled(realRepo));
    QVERIFY(ProjectCloner::isControlled(linkedHome + QStringLiteral("/.kelvane/control/repo")));
    QVERIFY(!ProjectCloner::isControlled(linkedHome + QStringLiteral("/.kelvane/control-old")));
    QCOMPARE(FilePaths::resolvingSymlinks(linkedHome + QStringLiteral("/.kelvane/control/none/x/../y")),
             realRepo.left(realRepo.size() - 4) + QStringLiteral("none/y"));
}

void TestProjectRecord::effectiveOptions_data()
{
    QTest::addColumn<bool>("inControl");
    QTest::addColumn<std::optional<ProjectSandbox>>("sandbox");
    QTest::addColumn<bool>("tovrixEnabled");
    QTest::addColumn<std::optional<ProjectSandbox>>("effective");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("trunk");

    const ProjectSandbox controlDefault{true, std::nullopt, 900, true, false};
    const ProjectSandbox disabled{false, QStringLiteral("img:1"), 60, false, false};
    const ProjectSandbox enabled{true, QStringLiteral("img:1"), 60, false, false};
    const ProjectSandbox perSession{true, std::nullopt, 900, false, true};
    const std::optional<ProjectSandbox> none;

    QTest::newRow("control, nothing stored") << true << none << false << std::optional(controlDefault) << true << false;
    QTest::newRow("control, tovrix on") << true << none << true << std::optional(controlDefault) << true << true;
    QTest::newRow("control, stored disabled") << true << std::optional(disabled) << true << std::optional(enabled) << true << true;
    QTest::newRow("control, per-session") << true << std::optional(perSession) << true << std::optional(perSession) << false << false;
    QTest::newRow("outside, nothing stored") << false << none << true << none << false << false;
    QTest::newRow("outside, stored disabled") << false << std::optional(disabled) << true << none << false << false;
    QTest::newRow("outside, stored enabled") << false << std::optional(enabled) << true << std::optional(enabled) << false << false;
}

void TestProjectRecord::effectiveOptions()
{
    QFETCH(bool, inControl);
    QFETCH(std::optional<ProjectSandbox>, sandbox);
    QFETCH(bool, tovrixEnabled);
    QFETCH(std::optional<ProjectSandbox>, effective);
    QFETCH(bool, shared);
    QFETCH(bool, trunk);
    ControlTree tree;
    Project project = makeProject(tree.path(inControl ? QStringLiteral(".kelvane/control/repo") : QStringLiteral("outside")));
    project.sandbox = sandbox;
    project.tovrix = ProjectTovrix{tovrixEnabled, QStringLiteral("kelvane/trunk"), std::nullopt, 4};
    QCOMPARE(project.effectiveSandbox(), effective);
    QCOMPARE(project.usesSharedControlContainer(), shared);
    QCOMPARE(project.tovrixActive(), trunk);
    project.tovrix.reset();
    QVERIFY(!project.tovrixActive());
}

void TestProjectRecord::optionsDecoding_data()
{
    QTest::addColumn<QByteArray>("sandboxJSON");
    QTest::addColumn<QString>("sandbox"); // the decoded record, written out again; or the error
    QTest::newRow("empty object")
        << QByteArray("{}") << R"({"allowHostExec":false,"enabled":false,"idleTimeoutSeconds":900,"perSessionContainers":false})";
    QTest::newRow("null timeout") << QByteArray(R"({"enabled":true,"idleTimeoutSeconds":null})")
                                  << R"({"allowHostExec":false,"enabled":true,"idleTimeoutSeconds":900,"perSessionContainers":false})";
    QTest::newRow("everything")
        << QByteArray(R"({"enabled":true,"image":"x:1","idleTimeoutSeconds":-5,"allowHostExec":true,"perSessionContainers":true,"extra":1})")
        << R"({"allowHostExec":true,"enabled":true,"idleTimeoutSeconds":-5,"image":"x:1","perSessionContainers":true})";
    QTest::newRow("null image") << QByteArray(R"({"image":null})")
                                << R"({"allowHostExec":false,"enabled":false,"idleTimeoutSeconds":900,"perSessionContainers":false})";
    QTest::newRow("timeout as text") << QByteArray(R"({"idleTimeoutSeconds":"900"})") << "error";
    QTest::newRow("fraction") << QByteArray(R"({"idleTimeoutSeconds":1.5})") << "error";
    QTest::newRow("beyond 64 bits") << QByteArray(R"({"idleTimeoutSeconds":18446744073709551616})") << "error";
    QTest::newRow("enabled as number") << QByteArray(R"({"enabled":1})") << "error";
    QTest::newRow("not an object") << QByteArray("[]") << "error";
}

void TestProjectRecord::optionsDecoding()
{
    QFETCH(QByteArray, sandboxJSON);
    QFETCH(QString, sandbox);
    QString result;
    try {
        result = QString::fromUtf8(JSON::encode(JSON::decode<ProjectSandbox>(sandboxJSON)));
    } catch (const DecodingError &) {
        result = QStringLiteral("error");
    }
    QCOMPARE(result, sandbox);
}

void TestProjectRecord::resolvedImage_data()
{
    QTest::addColumn<std::optional<QString>>("image");
    QTest::addColumn<QString>("expected");
    const QString fallback = ProjectSandbox::defaultImage();
    QTest::newRow("absent") << std::optional<QString>() << fallback;
    QTest::newRow("empty") << std::optional(QString()) << fallback;
    QTest::newRow("spaces and tabs") << std::optional(QStringLiteral(" \t \u00a0")) << fallback;
    QTest::newRow("padded kept padded") << std::optional(QStringLiteral("  img:2 ")) << "  img:2 ";
    QTest::newRow("a line break is not blank") << std::optional(QStringLiteral("\n")) << "\n";
}

void TestProjectRecord::resolvedImage()
{
    QFETCH(std::optional<QString>, image);
    QFETCH(QString, expected);
    QVERIFY(ProjectSandbox::defaultImage().endsWith(QLatin1String(":v5")));
    QVERIFY(ProjectSandbox::kernelImage().endsWith(QLatin1String(":6.18.15-186")));
    ProjectSandbox sandbox;
    sandbox.image = image;
    QCOMPARE(sandbox.resolvedImage(), expected);
    // A developer's image in the environment stands for the default.
    test::TestEnvironment env;
    env.setVariable("KELVANE_SANDBOX_IMAGE", QByteArray(" 127.0.0.1:5000/kelvane/sandbox:dev "));
    QCOMPARE(ProjectSandbox::defaultImage(), QStringLiteral("127.0.0.1:5000/kelvane/sandbox:dev"));
}

void TestProjectRecord::resolvedPrelandHook_data()
{
    QTest::addColumn<QByteArray>("tovrixJSON");
    QTest::addColumn<QString>("trunkBranch");
    QTest::addColumn<std::optional<QString>>("hook");
    QTest::addColumn<qint64>("keepWarm");
    const std::optional<QString> none;
    QTest::newRow("empty object") << QByteArray("{}") << "kelvane/trunk" << none << qint64(4);
    QTest::newRow("blank branch") << QByteArray(R"({"trunkBranch":"   "})") << "kelvane/trunk" << none << qint64(4);
    QTest::newRow("null branch") << QByteArray(R"({"trunkBranch":null})") << "kelvane/trunk" << none << qint64(4);
    QTest::newRow("padded branch kept") << QByteArray(R"({"trunkBranch":" main "})") << " main " << none << qint64(4);
    QTest::newRow("padded hook trimmed") << QByteArray(R"({"prelandHook":"  make check  "})") << "kelvane/trunk"
                                         << std::optional(QStringLiteral("make check")) << qint64(4);
    QTest::newRow("blank hook") << QByteArray(R"({"prelandHook":"   "})") << "kelvane/trunk" << none << qint64(4);
    QTest::newRow("window 0") << QByteArray(R"({"keepWarmIdleSeconds":0})") << "kelvane/trunk" << none << qint64(0);
}

void TestProjectRecord::resolvedPrelandHook()
{
    QFETCH(QByteArray, tovrixJSON);
    QFETCH(QString, trunkBranch);
    QFETCH(std::optional<QString>, hook);
    QFETCH(qint64, keepWarm);
    const auto tovrix = JSON::decode<ProjectTovrix>(tovrixJSON);
    QVERIFY(!tovrix.enabled);
    QCOMPARE(tovrix.trunkBranch, trunkBranch);
    QCOMPARE(tovrix.resolvedPrelandHook(), hook);
    QCOMPARE(tovrix.keepWarmIdleSeconds, keepWarm);
    QCOMPARE(JSON::decode<ProjectTovrix>(JSON::encode(tovrix)), tovrix);
}

void TestProjectRecord::projectCoding()
{
    Project project = makeProject(QStringLiteral("/src/app"));
    QCOMPARE(QString::fromUtf8(JSON::encode(project)),
             QStringLiteral(R"({"createdAt":"2023-03-08T20:26:40Z","defaultBranch":{"value":"main"},"id":"P1",)"
                            R"("name":"App","rootPath":"/src/app","setupPolicy":"block"})"));
    QCOMPARE(JSON::decode<Project>(JSON::encode(project)), project);

    project.autoShipBranch = GitRef(QStringLiteral("release"));
    project.defaultBackend = BackendID::grok;
    project.worktreeBase = QStringLiteral("/wt");
    project.setupScript = QStringLiteral("make");
    project.setupPolicy = SetupPolicy::warn;
    project.sandbox = ProjectSandbox{true, std::nullopt, 30, true, false};
    project.tovrix = ProjectTovrix{true, QStringLiteral("trunk"), QStringLiteral("lint"), 2};
    project.archivedAt = Timestamp(700000100.0);
    const QByteArray full = JSON::encode(project);
    QVERIFY(full.contains(R"("autoShipBranch":{"value":"release"})"));
    QVERIFY(!full.contains(R"("image")"));
    QCOMPARE(JSON::decode<Project>(full), project);
    QCOMPARE(project.resolvedAutoShipBranch(), GitRef("release"));
    QVERIFY(project.isArchived());
}

void TestProjectRecord::projectDecodingFailures_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<DecodingError::Kind>>("failure");
    const QByteArray base = R"("id":"P1","name":"App","rootPath":"/a","createdAt":"2023-03-08T20:26:40Z")";
    const auto ok = std::optional<DecodingError::Kind>();
    QTest::newRow("minimal") << "{" + base + R"(,"defaultBranch":{"value":"main"},"setupPolicy":"warn"})" << ok;
    QTest::newRow("nulls for optionals")
        << "{" + base + R"(,"defaultBranch":{"value":"m"},"setupPolicy":"block","sandbox":null,"tovrix":null,"archivedAt":null,"worktreeBase":null})"
        << ok;
    QTest::newRow("no setup policy") << "{" + base + R"(,"defaultBranch":{"value":"main"}})"
                                     << std::optional(DecodingError::Kind::KeyNotFound);
    QTest::newRow("null name") << QByteArray(R"({"id":"P1","name":null,"rootPath":"/a","createdAt":"2023-03-08T20:26:40Z","defaultBranch":{"value":"m"},"setupPolicy":"block"})")
                               << std::optional(DecodingError::Kind::ValueNotFound);
    QTest::newRow("bare branch") << "{" + base + R"(,"defaultBranch":"main","setupPolicy":"block"})"
                                 << std::optional(DecodingError::Kind::TypeMismatch);
    QTest::newRow("unknown policy") << "{" + base + R"(,"defaultBranch":{"value":"m"},"setupPolicy":"Warn"})"
                                    << std::optional(DecodingError::Kind::DataCorrupted);
    QTest::newRow("unknown backend") << "{" + base + R"(,"defaultBranch":{"value":"m"},"setupPolicy":"warn","defaultBackend":"gemini"})"
                                     << std::optional(DecodingError::Kind::DataCorrupted);
    QTest::newRow("bad sandbox fails the project") << "{" + base + R"(,"defaultBranch":{"value":"m"},"setupPolicy":"warn","sandbox":{"enabled":"yes"}})"
                                                   << std::optional(DecodingError::Kind::TypeMismatch);
}

void TestProjectRecord::projectDecodingFailures()
{
    QFETCH(QByteArray, json);
    QFETCH(std::optional<DecodingError::Kind>, failure);
    QCOMPARE(decodingFailure(json), failure);
}

void TestProjectRecord::equality()
{
    const Project a = makeProject(QStringLiteral("/a"));
    Project b = a;
    QCOMPARE(a, b);
    b.sandbox = ProjectSandbox{};
    Project c = b;
    QVERIFY(a != b);
    c.sandbox->perSessionContainers = true;
    QVERIFY(b != c);
    Project d(ProjectID(QStringLiteral("P2")), a.name, a.rootPath, a.defaultBranch, a.autoShipBranch, a.defaultBackend,
              a.worktreeBase, a.setupScript, a.setupPolicy, a.sandbox, a.tovrix, a.createdAt, a.archivedAt);
    QVERIFY(a != d);
    QVERIFY(GitRef("main") != GitRef("Main"));
    QCOMPARE(qHash(GitRef("main")), qHash(GitRef(QStringLiteral("main"))));
}

QTEST_GUILESS_MAIN(TestProjectRecord)
#include "tst_projectrecord.moc"
