// Registering a local repository as a project: the defaults of a new project, the duplicate
// check, a folder that is no work tree, and a failed save. Cloning one from a URL, from bare
// repositories in the temporary home: the refusals, the Control folder and a chosen parent,
// failed clones and saves, one clone at a time, credentials kept out of the banner and the log,
// and a store that goes away while git runs.

#include "AppStoreFixture.h"
#include "Await.h"
#include "GitFixture.h"
#include "Projects/ProjectCloner.h"
#include "Settings/SettingsKeys.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

void initRepository(const QString &folder)
{
    QDir().mkpath(folder);
    await(GitRunner(QStringLiteral("git")).checked({QStringLiteral("init"), QStringLiteral("-q")}, folder));
}

// Every message logged while it lives.
class LogCapture final
{
public:
    LogCapture() { s_lines.clear(); m_previous = qInstallMessageHandler(&LogCapture::handle); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    [[nodiscard]] QString text() const { return s_lines.join(u'\n'); }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { s_lines << message; }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

class TestAppStoreProjects final : public QObject
{
    Q_OBJECT

private slots:
    void newProjectDefaults_data();
    void newProjectDefaults();
    void duplicateCheck_data();
    void duplicateCheck();
    void failedSaveShowsTheBannerAndKeepsTheLists();
    void onlyAWorkTreeIsRegistered_data();
    void onlyAWorkTreeIsRegistered();
    void theFolderTypedFollowsTheCloneFolderRule_data();
    void theFolderTypedFollowsTheCloneFolderRule();

    void cloneRefusals_data();
    void cloneRefusals();
    void clonesIntoTheControlFolder();
    void clonesIntoTheFolderTyped();
    void aFailedCloneLeavesNoFolder();
    void aFailedSaveRemovesTheClone();
    void oneCloneAtATime();
    void credentialsInTheURLStayOutOfBannerAndLog();
    void theStoreGoingAwayMeanwhileLeavesNothingBehind();
};

void TestAppStoreProjects::newProjectDefaults_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("sandboxDefault");
    QTest::addColumn<bool>("tovrixDefault");
    QTest::addColumn<bool>("inControlFolder");
    QTest::addColumn<bool>("sandbox");
    QTest::addColumn<bool>("tovrix");

    QTest::newRow("both defaults off") << true << false << false << true << false << false;
    QTest::newRow("sandbox by default") << true << true << false << false << true << false;
    QTest::newRow("trunk outside Control") << true << false << true << false << false << false;
    QTest::newRow("trunk inside Control") << true << false << true << true << false << true;
    QTest::newRow("service off wins") << false << true << true << true << false << false;
}

void TestAppStoreProjects::newProjectDefaults()
{
    QFETCH(bool, service);
    QFETCH(bool, sandboxDefault);
    QFETCH(bool, tovrixDefault);
    QFETCH(bool, inControlFolder);
    QFETCH(bool, sandbox);
    QFETCH(bool, tovrix);

    AppStoreFixture f;
    std::ignore = f.settings.setBool(SettingsKeys::kServiceEnabled, service);
    std::ignore = f.settings.setBool(SettingsKeys::kSandboxByDefault, sandboxDefault);
    std::ignore = f.settings.setBool(SettingsKeys::kTovrixByDefault, tovrixDefault);
    const QString root = inControlFolder ? f.env.home() + QStringLiteral("/.kelvane/control/app")
                                         : f.env.path(QStringLiteral("repos/app"));
    initRepository(root);
    f.clock = 123456;

    // The name is kept as typed, blanks included.
    const std::optional<Project> added =
        await(f.store->addProject(QStringLiteral(" App "), root, GitRef("develop")));
    QVERIFY(added);
    QCOMPARE(added->name, QStringLiteral(" App "));
    QCOMPARE(added->rootPath, root);
    QCOMPARE(added->defaultBranch, GitRef("develop"));
    QCOMPARE(added->defaultBackend, std::optional(BackendID::claudeCode));
    QCOMPARE(added->setupPolicy, SetupPolicy::block);
    QVERIFY(!added->autoShipBranch);
    QVERIFY(!added->worktreeBase);
    QVERIFY(!added->setupScript);
    QVERIFY(!added->archivedAt);
    QCOMPARE(added->createdAt, Timestamp(123456));
    QCOMPARE(added->sandbox.has_value(), sandbox);
    if (sandbox) {
        ProjectSandbox expected;
        expected.enabled = true;
        expected.idleTimeoutSeconds = 900;
        expected.allowHostExec = true;
        expected.perSessionContainers = false;
        QCOMPARE(*added->sandbox, expected);
    }
    QCOMPARE(added->tovrix.has_value(), tovrix);
    if (tovrix) {
        QVERIFY(added->tovrix->enabled);
        QCOMPARE(added->tovrix->trunkBranch, QStringLiteral("kelvane/trunk"));
        QCOMPARE(added->tovrix->keepWarmIdleSeconds, 4);
        QVERIFY(!added->tovrix->prelandHook);
    }
    // Saved, then listed from what was saved.
    QCOMPARE(f.store->projects().size(), 1);
    QCOMPARE(f.store->projects().first(), *added);
    QCOMPARE(f.store->projectsModel()->count(), 1);
    QVERIFY(!f.store->lastError());
}

void TestAppStoreProjects::duplicateCheck_data()
{
    QTest::addColumn<QString>("existing"); // relative to the repos folder
    QTest::addColumn<bool>("existingArchived");
    QTest::addColumn<QString>("added"); // "link" adds through a link to the existing folder
    QTest::addColumn<bool>("refused");

    QTest::newRow("the same folder") << "one" << false << "one" << true;
    QTest::newRow("a link to it") << "one" << false << "link" << true;
    QTest::newRow("a trailing separator") << "one" << false << "one/" << true;
    QTest::newRow("an archived project's folder") << "one" << true << "one" << false;
    QTest::newRow("another folder") << "one" << false << "two" << false;
}

void TestAppStoreProjects::duplicateCheck()
{
    QFETCH(QString, existing);
    QFETCH(bool, existingArchived);
    QFETCH(QString, added);
    QFETCH(bool, refused);

    AppStoreFixture f;
    const Project first = f.makeProject(QStringLiteral("one"), existingArchived ? std::optional(Timestamp(5)) : std::nullopt);
    initRepository(first.rootPath);
    initRepository(f.env.path(QStringLiteral("repos/two")));
    QVERIFY(QFile::link(first.rootPath, f.env.path(QStringLiteral("repos/link"))));
    await(f.store->loadProjects());
    f.database->log.clear();

    const QString path = f.env.path(QStringLiteral("repos/") + added);
    const std::optional<Project> result = await(f.store->addProject(QStringLiteral("Second"), path, GitRef("main")));
    QCOMPARE(!result.has_value(), refused);
    if (refused) {
        QCOMPARE(f.store->lastErrorText(), QStringLiteral("\u201Cone\u201D already uses that repository."));
        QVERIFY(f.database->log.isEmpty());
        QCOMPARE(f.store->projectsByID().size(), 1);
    } else {
        QVERIFY(!f.store->lastError());
        QCOMPARE(f.store->projectsByID().size(), 2);
        QCOMPARE(result->rootPath, path);
    }
}

void TestAppStoreProjects::failedSaveShowsTheBannerAndKeepsTheLists()
{
    AppStoreFixture f;
    f.database->failing.insert(QStringLiteral("saveProject"));
    initRepository(f.env.path(QStringLiteral("repos/app")));
    QSignalSpy listed(f.store.get(), &AppStore::projectsChanged);
    const std::optional<Project> result =
        await(f.store->addProject(QStringLiteral("App"), f.env.path(QStringLiteral("repos/app")), GitRef("main")));
    QVERIFY(!result);
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("Add project failed: saveProject failed"));
    QCOMPARE(listed.count(), 0);
    QVERIFY(await(f.sqlite->loadProjects()).isEmpty());
}

void TestAppStoreProjects::onlyAWorkTreeIsRegistered_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("reason");

    // %1: the path.
    QTest::newRow("no such folder") << "missing" << "No folder at \u201C%1\u201D.";
    QTest::newRow("a plain folder") << "plain"
                                    << "\u201C%1\u201D is not a git repository: choose its top folder, or clone it.";
    QTest::newRow("a bare repository") << "bare.git" << "\u201C%1\u201D is a bare repository: add a checkout of it.";
    QTest::newRow("a file") << "file" << "\u201C%1\u201D is a file, not a folder.";
}

void TestAppStoreProjects::onlyAWorkTreeIsRegistered()
{
    QFETCH(QString, folder);
    QFETCH(QString, reason);

    AppStoreFixture f;
    QDir().mkpath(f.env.path(QStringLiteral("repos/plain")));
    QDir().mkpath(f.env.path(QStringLiteral("repos/bare.git")));
    await(GitRunner(QStringLiteral("git")).checked({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare")},
                                                   f.env.path(QStringLiteral("repos/bare.git"))));
    QFile file(f.env.path(QStringLiteral("repos/file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const QString path = f.env.path(QStringLiteral("repos/") + folder);
    QVERIFY(!await(f.store->addProject(QStringLiteral("App"), path, GitRef("main"))));
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("Add project failed: ") + reason.arg(path));
    QVERIFY(await(f.sqlite->loadProjects()).isEmpty());
    QVERIFY(f.store->projects().isEmpty());
}

void TestAppStoreProjects::theFolderTypedFollowsTheCloneFolderRule_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("root"); // relative to the home; empty when refused
    QTest::addColumn<QString>("banner");

    QTest::newRow("~/") << "~/code/tiny-web" << "/code/tiny-web" << "";
    QTest::newRow("blanks and a trailing separator") << " ~/code/tiny-web/\n" << "/code/tiny-web" << "";
    QTest::newRow("the home itself") << "~" << "" << "";
    QTest::newRow("relative") << "code/tiny-web" << "-"
                              << "Type the folder\u2019s full path, starting with / or ~.";
    QTest::newRow("another user's home") << "~nobody/tiny-web" << "-"
                                         << "Type the folder\u2019s full path, starting with / or ~.";
}

void TestAppStoreProjects::theFolderTypedFollowsTheCloneFolderRule()
{
    QFETCH(QString, typed);
    QFETCH(QString, root);
    QFETCH(QString, banner);

    AppStoreFixture f;
    QCOMPARE(QDir::homePath(), f.env.home());
    initRepository(f.env.home() + (root == QLatin1String("-") ? QStringLiteral("/code/tiny-web") : root));

    const std::optional<Project> added = await(f.store->addProject(QStringLiteral("Web"), typed, GitRef("main")));
    if (root == QLatin1String("-")) {
        QVERIFY(!added);
        QCOMPARE(f.store->lastErrorText(), banner);
        QVERIFY(f.store->projects().isEmpty());
        return;
    }
    QVERIFY2(added, qPrintable(f.store->lastErrorText()));
    QCOMPARE(added->rootPath, f.env.home() + root);
}

void TestAppStoreProjects::cloneRefusals_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("control");
    QTest::addColumn<QString>("parent"); // the clone's folder relative to the home; "-" for none, "./" as typed
    QTest::addColumn<QString>("banner"); // %1: the destination

    QTest::newRow("blank URL") << " \n " << true << "-" << "Enter a git URL to clone.";
    QTest::newRow("no folder") << "file:///x/app.git" << false << "-"
                               << "Choose a folder to clone into, or enable Kelvane Control.";
    QTest::newRow("blank folder") << "file:///x/app.git" << false << "  "
                                  << "Choose a folder to clone into, or enable Kelvane Control.";
    QTest::newRow("relative folder") << "file:///x/app.git" << false << "./src/app"
                                     << "Type the folder\u2019s full path, starting with / or ~.";
    // No other folder name is tried beside the one typed.
    QTest::newRow("destination exists") << "file:///x/app.git" << false << "src/taken/"
                                        << "Can't clone: \u201C%1\u201D already exists.";
    QTest::newRow("a project uses it") << "file:///x/gone.git/" << true << "-"
                                       << "\u201CGone\u201D already uses that location.";
}

void TestAppStoreProjects::cloneRefusals()
{
    QFETCH(QString, url);
    QFETCH(bool, control);
    QFETCH(QString, parent);
    QFETCH(QString, banner);

    AppStoreFixture f;
    QDir().mkpath(f.env.home() + QStringLiteral("/src/taken"));
    // A registered project whose folder in the Control folder is gone meanwhile.
    Project gone = f.makeProject(QStringLiteral("Gone"));
    gone.rootPath = f.env.home() + QStringLiteral("/.kelvane/control/gone");
    await(f.sqlite->saveProject(gone));
    await(f.store->loadProjects());
    QSignalSpy cloning(f.store.get(), &AppStore::cloningChanged);

    const std::optional<QString> given =
        parent == QLatin1String("-")
            ? std::nullopt
            : std::optional(parent.trimmed().isEmpty() || parent.startsWith(QLatin1String("./")) ? parent
                                                                                                 : f.env.home() + u'/' + parent);
    QVERIFY(!await(f.store->addClonedProject(QStringLiteral("N"), url, control, given)));
    QCOMPARE(f.store->lastErrorText(),
             banner.contains(QLatin1String("%1")) ? banner.arg(f.env.home() + QStringLiteral("/src/taken")) : banner);
    QCOMPARE(cloning.count(), 0);
    QCOMPARE(f.store->projects().size(), 1);
    QVERIFY(!QFileInfo::exists(ProjectCloner::controlBase() + QStringLiteral("/gone")));
}

void TestAppStoreProjects::clonesIntoTheControlFolder()
{
    // The store's home last: git's own home only serves to make the repositories.
    GitFixture git;
    const QString bare = git.makeBareWithBranch(QStringLiteral("team/Widget_Tools.git"), QStringLiteral("trunk"),
                                                QStringLiteral("README"), "hi\n");
    AppStoreFixture f;
    std::ignore = f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    std::ignore = f.settings.setBool(SettingsKeys::kTovrixByDefault, true);
    const QString url = QUrl::fromLocalFile(bare).toString() + u'/';
    QSignalSpy cloning(f.store.get(), &AppStore::cloningChanged);
    f.clock = 4242;

    // The Control folder does not exist yet; the first clone makes it. A blank name is the
    // folder's.
    const std::optional<Project> first = await(f.store->addClonedProject(QStringLiteral("  "), url, true, QStringLiteral("/ignored")));
    QVERIFY2(first, qPrintable(f.store->lastErrorText()));
    const QString control = f.env.home() + QStringLiteral("/.kelvane/control");
    QCOMPARE(first->rootPath, control + QStringLiteral("/widget-tools"));
    QCOMPARE(first->name, QStringLiteral("widget-tools"));
    QCOMPARE(first->defaultBranch, GitRef("trunk"));
    QCOMPARE(first->createdAt, Timestamp(4242));
    QVERIFY(first->tovrix && first->tovrix->enabled);
    QVERIFY(!first->sandbox);
    QCOMPARE(GitFixture::read(first->rootPath + QStringLiteral("/README")), QByteArray("hi\n"));
    QCOMPARE(cloning.count(), 2);
    QVERIFY(!f.store->cloning());
    QVERIFY(!f.store->lastError());
    QCOMPARE(f.gitHub->provisions, 1);
    QCOMPARE(f.gitHub->cleanUps, 1);

    // The same repository again: the next free name, the given name trimmed.
    const std::optional<Project> second = await(f.store->addClonedProject(QStringLiteral(" Tools "), url, true, std::nullopt));
    QVERIFY2(second, qPrintable(f.store->lastErrorText()));
    QCOMPARE(second->rootPath, control + QStringLiteral("/widget-tools-2"));
    QCOMPARE(second->name, QStringLiteral("Tools"));
    QCOMPARE(f.store->projects().size(), 2);
    QCOMPARE(await(f.sqlite->loadProjects()).size(), 2);
}

// The folder typed is the clone's own, and names the project when no name is given.
void TestAppStoreProjects::clonesIntoTheFolderTyped()
{
    // The store's home last: git's own home only serves to make the repositories.
    GitFixture git;
    const QString bare = git.makeBareWithBranch(QStringLiteral("app.git"), QStringLiteral("main"),
                                                QStringLiteral("f"), "x\n");
    AppStoreFixture f;
    std::ignore = f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    std::ignore = f.settings.setBool(SettingsKeys::kTovrixByDefault, true);
    std::ignore = f.settings.setBool(SettingsKeys::kSandboxByDefault, true);
    const QString folder = f.env.home() + QStringLiteral("/clones/web");
    const std::optional<Project> added =
        await(f.store->addClonedProject(QStringLiteral("  "), bare, false, QStringLiteral(" ") + folder + QStringLiteral("/ ")));
    QVERIFY2(added, qPrintable(f.store->lastErrorText()));
    QCOMPARE(added->rootPath, folder);
    QCOMPARE(added->name, QStringLiteral("web"));
    QCOMPARE(added->defaultBranch, GitRef("main"));
    // Outside Control no trunk; the sandbox default holds everywhere.
    QVERIFY(!added->tovrix);
    QVERIFY(added->sandbox && added->sandbox->enabled);
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/f")));

    const std::optional<Project> named =
        await(f.store->addClonedProject(QStringLiteral("App"), bare, false, f.env.home() + QStringLiteral("/clones/app")));
    QVERIFY2(named, qPrintable(f.store->lastErrorText()));
    QCOMPARE(named->rootPath, f.env.home() + QStringLiteral("/clones/app"));
    QCOMPARE(named->name, QStringLiteral("App"));

    // "~" is the home folder, not a folder of that name beside the application.
    const std::optional<Project> home = await(f.store->addClonedProject(QString(), bare, false, QStringLiteral("~/clones/tilde")));
    QVERIFY2(home, qPrintable(f.store->lastErrorText()));
    QCOMPARE(home->rootPath, f.env.home() + QStringLiteral("/clones/tilde"));
}

void TestAppStoreProjects::aFailedCloneLeavesNoFolder()
{
    AppStoreFixture f;
    const QString parent = f.env.home() + QStringLiteral("/src");
    QSignalSpy cloning(f.store.get(), &AppStore::cloningChanged);
    const QString missing = f.env.path(QStringLiteral("missing.git"));
    QVERIFY(!await(f.store->addClonedProject(QString(), missing, false, parent + QStringLiteral("/missing"))));
    // Plain words, not git's nor the error's inner form.
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("Clone failed: No git repository at \u201C%1\u201D").arg(missing));
    QVERIFY(!QFileInfo::exists(parent + QStringLiteral("/missing")));
    // The parent, once made, stays.
    QVERIFY(QFileInfo(parent).isDir());
    QCOMPARE(cloning.count(), 2);
    QVERIFY(!f.store->cloning());
    QVERIFY(f.store->projects().isEmpty());
    QCOMPARE(f.gitHub->cleanUps, 1);
}

void TestAppStoreProjects::aFailedSaveRemovesTheClone()
{
    // The store's home last: git's own home only serves to make the repositories.
    GitFixture git;
    const QString bare = git.makeBareWithBranch(QStringLiteral("app.git"), QStringLiteral("main"),
                                                QStringLiteral("f"), "x\n");
    AppStoreFixture f;
    f.database->failing.insert(QStringLiteral("saveProject"));
    QVERIFY(!await(f.store->addClonedProject(QString(), bare, true, std::nullopt)));
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("Add project failed: saveProject failed"));
    QVERIFY(!QFileInfo::exists(ProjectCloner::controlBase() + QStringLiteral("/app")));
    QVERIFY(!f.store->cloning());
    QVERIFY(f.store->projects().isEmpty());
}

void TestAppStoreProjects::oneCloneAtATime()
{
    // The store's home last: git's own home only serves to make the repositories.
    GitFixture git;
    const QString bare = git.makeBareWithBranch(QStringLiteral("app.git"), QStringLiteral("main"),
                                                QStringLiteral("f"), "x\n");
    AppStoreFixture f;
    auto first = f.store->addClonedProject(QString(), bare, true, std::nullopt);
    QVERIFY(f.store->cloning());
    // Refused at once and silently, even a request that would itself be refused.
    QVERIFY(!await(f.store->addClonedProject(QString(), QStringLiteral("  "), true, std::nullopt)));
    QVERIFY(!f.store->lastError());
    QVERIFY(await(std::move(first)));
    QVERIFY(!f.store->cloning());
    QCOMPARE(f.store->projects().size(), 1);
}

void TestAppStoreProjects::credentialsInTheURLStayOutOfBannerAndLog()
{
    AppStoreFixture f;
    for (const char *proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        f.env.setVariable(proxy, std::nullopt);
    LogCapture log;
    // Nothing listens on port 1 of the loopback: git fails at once, naming the URL.
    const QString url = QStringLiteral("https://me:hunter2-token@127.0.0.1:1/team/app.git");
    QVERIFY(!await(f.store->addClonedProject(QString(), url, true, std::nullopt)));
    const QString banner = f.store->lastErrorText();
    QCOMPARE(banner, QStringLiteral("Clone failed: Could not reach 127.0.0.1:1: connection refused"));
    // The log keeps the whole command, its credentials redacted.
    QVERIFY2(log.text().contains(QLatin1String("https://***@127.0.0.1:1/team/app.git")), qPrintable(log.text()));
    QVERIFY2(!log.text().contains(QLatin1String("hunter2")), qPrintable(log.text()));
    QVERIFY(!QFileInfo::exists(ProjectCloner::controlBase() + QStringLiteral("/app")));
}

void TestAppStoreProjects::theStoreGoingAwayMeanwhileLeavesNothingBehind()
{
    // The store's home last: git's own home only serves to make the repositories.
    GitFixture git;
    const QString bare = git.makeBareWithBranch(QStringLiteral("app.git"), QStringLiteral("main"),
                                                QStringLiteral("f"), "x\n");
    AppStoreFixture f;
    auto cloning = f.store->addClonedProject(QString(), bare, true, std::nullopt);
    QVERIFY(f.store->cloning());
    f.store.reset();
    const auto ended = awaitWithin(std::move(cloning), 30000);
    QVERIFY(ended.finished);
    QVERIFY(!ended.value.value_or(std::nullopt));
    QCOMPARE(f.gitHub->cleanUps, 1);
    QVERIFY(!QFileInfo::exists(ProjectCloner::controlBase() + QStringLiteral("/app")));
    QVERIFY(await(f.sqlite->loadProjects()).isEmpty());
}

QTEST_GUILESS_MAIN(TestAppStoreProjects)
#include "tst_appstoreprojects.moc"
