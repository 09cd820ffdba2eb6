// The central store with its own lock and trunk sides over a real repository in the test home's
// Control folder: a chat created in a tovrix project works in the trunk checkout, its file
// changes land as they reach the store, and the trunk is integrated by itself once no chat
// works. The container service is on, as a Control chat runs only in its container (the fake
// backends take the container spec and run nowhere). Intervals are milliseconds; waits are bounded.

#include "AppStoreRepo.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Settings/SettingsKeys.h"

#include <QtCore/QFile>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

struct TrunkStore
{
    AppStoreFixture f{AppStoreFixture::Options{2, true}};
    GitFixture git;
    Project project = controlProject(QStringLiteral("web"));

    TrunkStore()
    {
        git.makeRepository();
        QDir(project.rootPath).removeRecursively();
        git.git({"clone", "-q", git.repo(), project.rootPath}, git.path(QString()));
        ProjectTovrix tovrix;
        tovrix.enabled = true;
        tovrix.keepWarmIdleSeconds = 0;
        project.tovrix = tovrix;
        await(f.sqlite->saveProject(project));
        QVERIFY(f.settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        f.store->setTovrixKeepWarmInterval(std::chrono::milliseconds(20));
        f.store->setTovrixAutoIntegrateDelay(std::chrono::milliseconds(20));
        // As at launch: the arbitration first, then the projects and chats.
        f.store->activateConflictArbitration();
        f.launch();
    }

    [[nodiscard]] std::shared_ptr<StoreTrunk> trunk() const { return f.store->storeTrunk(); }
    [[nodiscard]] QStringList notes(const SessionID &id) const
    {
        QStringList out;
        for (const AgentEvent &event : f.store->controller(id)->transcriptSoFar()) {
            if (const auto *note = event.kind().as<NoteEvent>())
                out << note->text;
        }
        return out;
    }
    [[nodiscard]] QString git_(const QStringList &args) const { return git.git(args, project.rootPath).trimmed(); }
};

} // namespace

class TestAppStoreTrunk final : public QObject
{
    Q_OBJECT

private slots:
    void trunkChatLandsAndTheTrunkIntegrates();
    void savingTheTrunkOptionsLooksAtItsWorkAgain();
};

void TestAppStoreTrunk::trunkChatLandsAndTheTrunkIntegrates()
{
    TrunkStore t;
    QVERIFY(t.trunk());
    const SessionID id = await(t.f.store->createSession({t.project, QStringLiteral("tidy-the-importer"), QStringLiteral("go")}));
    const QString trunkPath = t.project.resolvedTrunkPath();
    QCOMPARE(t.f.store->controller(id)->session().worktreePath, std::optional(trunkPath));
    const auto backend = t.f.backends->backends.value(id);
    QTRY_VERIFY(backend && !backend->runs.isEmpty());

    QSignalSpy changed(t.f.store.get(), &AppStore::tovrixStateChanged);
    {
        QFile file(trunkPath + QStringLiteral("/notes.md"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("A\n");
    }
    backend->release(AgentEvent::Kind::fileChange(
        FileChange{trunkPath + QStringLiteral("/notes.md"), FileChange::ChangeKind::add, std::nullopt, std::nullopt, std::nullopt}));
    QTRY_VERIFY(t.notes(id).size() == 1);
    const QString sha = t.git_({"rev-parse", "kelvane/trunk"});
    QCOMPARE(t.notes(id).first(), "tovrix: landed notes.md · " + sha.left(7));
    QVERIFY(t.f.store->tovrixHasPendingIntegration(t.project.id()));
    QVERIFY(!changed.isEmpty());
    // The chat still works: nothing is integrated while it does.
    QVERIFY(!t.trunk()->isAutoIntegrationScheduled(t.project.id()));

    backend->release(AgentEvent::Kind::runFinished(RunFinished{}));
    backend->end();
    QTRY_VERIFY2_WITH_TIMEOUT(!t.f.store->tovrixHasPendingIntegration(t.project.id()),
                              qPrintable(t.f.store->lastError().value_or("no banner") + " status="
                                         + QString::number(int(t.f.store->summaries().first().status)) + " scheduled="
                                         + QString::number(t.trunk()->isAutoIntegrationScheduled(t.project.id()))
                                         + " available=" + QString::number(t.trunk()->integrationAvailable(t.project.id()))),
                              30000);
    QCOMPARE(t.git_({"show", "main:notes.md"}), QStringLiteral("A"));
    QVERIFY(t.git_({"log", "-1", "--format=%B", "main"}).contains("Kelvane-Promote: 1"));
    QCOMPARE(t.f.store->lastError(), std::nullopt);
}

// A record left without its trunk options while the trunk still holds work: saving them switched
// off makes that work promotable at once, not only at the next launch.
void TestAppStoreTrunk::savingTheTrunkOptionsLooksAtItsWorkAgain()
{
    TrunkStore t;
    t.f.store->setTovrixAutoIntegrateDelay(std::chrono::hours(1));
    const ProjectID project = t.project.id();
    const SessionID id = await(t.f.store->createSession({t.project, QStringLiteral("notes"), QStringLiteral("go")}));
    const QString trunkPath = t.project.resolvedTrunkPath();
    const auto backend = t.f.backends->backends.value(id);
    QTRY_VERIFY(backend && !backend->runs.isEmpty());
    t.git.write(trunkPath, QStringLiteral("notes.md"), "A\n");
    backend->release(AgentEvent::Kind::fileChange(
        FileChange{trunkPath + QStringLiteral("/notes.md"), FileChange::ChangeKind::add, std::nullopt, std::nullopt, std::nullopt}));
    QTRY_VERIFY(t.f.store->tovrixHasPendingIntegration(project));
    backend->release(AgentEvent::Kind::runFinished(RunFinished{}));
    backend->end();

    Project dropped = t.project;
    dropped.tovrix.reset();
    await(t.f.sqlite->saveProject(dropped));
    t.f.trunkService.reset();
    t.f.restart();
    t.f.store->activateConflictArbitration();
    t.f.launch();
    QVERIFY(!t.f.store->tovrixHasPendingIntegration(project));

    Project off = t.project;
    off.tovrix->enabled = false;
    await(t.f.store->updateProject(off));
    QVERIFY(t.f.store->tovrixHasPendingIntegration(project));
    QVERIFY(await(t.f.store->promoteTovrixTrunk(project)));
    QCOMPARE(t.git_({"show", "main:notes.md"}), QStringLiteral("A"));
}

QTEST_MAIN(TestAppStoreTrunk)
#include "tst_appstoretrunk.moc"
