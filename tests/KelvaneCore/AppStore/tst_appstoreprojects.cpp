// Registering a local repository as a project: the defaults of a new project, the duplicate
// check, and a failed save.

#include "AppStoreFixture.h"
#include "Await.h"
#include "Settings/SettingsKeys.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

// Drives the store's addProject through a new AppStoreFixture per data row and checks both the
// returned project and what the store then lists. Each _data function fills the table for the test
// of the same name, and Qt Test runs that test once per row. Settings, clock, existing projects
// and forced failures have to be in place before addProject is awaited, since the assertions
// describe the outcome of that one call. A refused or failed add comes back as an empty optional,
// with the reason in lastErrorText.
class TestAppStoreProjects final : public QObject
{
    Q_OBJECT

private slots:
    void newProjectDefaults_data();
    void newProjectDefaults();
    void duplicateCheck_data();
    void duplicateCheck();
    void failedSaveShowsTheBannerAndKeepsTheLists();
};

// The first three columns are settings, the fourth picks the folder, and the last two say which
// configurations the new project should carry. Tovrix needs the service, its own default and a
// folder inside Control together: the first row has the folder without the default, the third the
// default without the folder, and both expect none.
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
    // Everything that could turn the two features on is true here, so the disabled service alone
    // accounts for both being absent.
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
    QVERIFY(QDir().mkpath(root));
    // Set before the add, because createdAt is expected to equal this value exactly.
    f.clock = 123456;

    // The name is kept as typed, blanks included.
    const std::optional<Project> added =
        await(f.store->addProject(QStringLiteral(" App "), root, GitRef("develop")));
    // QVERIFY leaves the function on failure, so the dereferences below are reached only with a
    // value.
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
    // A feature that is off is expected as an empty optional, not as a configuration with enabled
    // set to false.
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
    // Compares the whole project, so the listed copy must agree with the one addProject returned.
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
    // Archiving frees the folder: the same path that the first row refuses is accepted here.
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
    QDir().mkpath(f.env.path(QStringLiteral("repos/two")));
    // The link and the second folder exist in every row, so rows differ only in the path added and
    // whether the first project is archived.
    QVERIFY(QFile::link(first.rootPath, f.env.path(QStringLiteral("repos/link"))));
    await(f.store->loadProjects());
    // Drops what the setup and the load logged, so that an empty log after a refusal speaks for
    // addProject alone.
    f.database->log.clear();

    const QString path = f.env.path(QStringLiteral("repos/") + added);
    const std::optional<Project> result = await(f.store->addProject(QStringLiteral("Second"), path, GitRef("main")));
    // A mismatch returns here, which keeps the else branch from dereferencing an empty result.
    QCOMPARE(!result.has_value(), refused);
    if (refused) {
        // The message names the project that holds the folder, not the rejected "Second".
        QCOMPARE(f.store->lastErrorText(), QStringLiteral("\u201Cone\u201D already uses that repository."));
        QVERIFY(f.database->log.isEmpty());
        QCOMPARE(f.store->projectsByID().size(), 1);
    } else {
        QVERIFY(!f.store->lastError());
        // Two are expected in the archived row as well, so projectsByID counts archived projects
        // too.
        QCOMPARE(f.store->projectsByID().size(), 2);
        QCOMPARE(result->rootPath, path);
    }
}

void TestAppStoreProjects::failedSaveShowsTheBannerAndKeepsTheLists()
{
    AppStoreFixture f;
    // Makes the save itself fail; the name given here reappears in the error text after the "Add
    // project failed: " prefix.
    f.database->failing.insert(QStringLiteral("saveProject"));
    // The spy counts only signals emitted after its construction, so it has to exist before the
    // add.
    QSignalSpy listed(f.store.get(), &AppStore::projectsChanged);
    const std::optional<Project> result =
        await(f.store->addProject(QStringLiteral("App"), f.env.path(QStringLiteral("repos/app")), GitRef("main")));
    QVERIFY(!result);
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("Add project failed: saveProject failed"));
    QCOMPARE(listed.count(), 0);
    // Reads through f.sqlite instead of the store, to show that nothing was stored, not merely
    // that nothing was listed.
    QVERIFY(await(f.sqlite->loadProjects()).isEmpty());
}

// Runs the tests under a QCoreApplication, which supplies an event loop without needing a display.
QTEST_GUILESS_MAIN(TestAppStoreProjects)
#include "tst_appstoreprojects.moc"
