// The state of the central store: its start values, and which writes notify the views.

#include "AppStoreFixture.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMetaProperty>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

class TestAppStoreState final : public QObject
{
    Q_OBJECT

private slots:
    void startValues();
    void constructionTouchesNothing();
    void notifiesOnRealChangesOnly_data();
    void notifiesOnRealChangesOnly();
    void lastErrorAndItsChat_data();
    void lastErrorAndItsChat();
    void valuesWithoutEqualityNotifyOnEveryWrite();
    void unknownToolSummaryScopeIsIgnored();
};

void TestAppStoreState::startValues()
{
    AppStoreFixture f;
    const AppStore &s = *f.store;
    QVERIFY(s.projects().isEmpty());
    QVERIFY(s.archivedProjects().isEmpty());
    QVERIFY(s.projectsByID().isEmpty());
    QVERIFY(s.summaries().isEmpty());
    QVERIFY(s.controllers().isEmpty());
    QVERIFY(!s.openSessionID());
    QVERIFY(!s.openProjectID());
    QVERIFY(!s.lastError());
    QVERIFY(!s.lastErrorSessionID());
    QVERIFY(s.homeDraft().isEmpty());
    QVERIFY(!s.quickTodoPresented());
    QVERIFY(s.openTranscript().isEmpty());
    QCOMPARE(s.openTranscriptVersion(), 0);
    QCOMPARE(s.summaryToken(), 0);
    QVERIFY(!s.openSession());
    QVERIFY(s.openSummary().isEmpty());
    QVERIFY(!s.summarizing());
    QVERIFY(s.summarizeToolCalls());
    QCOMPARE(s.toolSummaryScope(), ToolSummaryScope::bashOnly);
    QCOMPARE(s.toolSummaryScopeText(), QStringLiteral("bashOnly"));
    QVERIFY(dynamic_cast<const HeuristicIntelligence *>(s.intelligence().get()));
    QVERIFY(!s.defaultModel());
    QVERIFY(!s.defaultEffort());
    QVERIFY(!s.defaultAuto());
    QVERIFY(!s.defaultAutoShip());
    QVERIFY(!s.autoArchiveIdleInterval());
    QVERIFY(!s.archivedWorktreeCleanupInterval());
    QVERIFY(!s.chatStatusSoundHook());
    QVERIFY(!s.chatAlarmHook());
    QVERIFY(s.alarmingSessions().isEmpty());
    QCOMPARE(s.dashboard(), DashboardStats::empty());
    QVERIFY(!s.cloning());
    QCOMPARE(s.syncHostName(), QStringLiteral("Mac"));
    QVERIFY(!s.syncRunning());
    QCOMPARE(s.autoshipShippedTTL(), 300.0);
    QCOMPARE(s.lockReconcileInterval(), std::chrono::milliseconds(3000));
    QCOMPARE(s.tovrixKeepWarmInterval(), std::chrono::milliseconds(1000));
    QCOMPARE(s.tovrixAutoIntegrateDelay(), std::chrono::milliseconds(3000));
    QCOMPARE(AppStore::kAutoArchiveSweepInterval, std::chrono::seconds(60));
    QCOMPARE(AppStore::kMaxInterceptorEvents, 80);
    QCOMPARE(AppStore::kMaxCommandEvents, 250);
    QVERIFY(!s.moveProgress(ProjectID(QStringLiteral("P"))));
}

void TestAppStoreState::constructionTouchesNothing()
{
    AppStoreFixture f;
    QVERIFY(f.database->log.isEmpty());
    QVERIFY(f.containers->log.isEmpty());
    QVERIFY(f.locks->log.isEmpty());
    QVERIFY(f.trunk->log.isEmpty());
    QVERIFY(f.backends->made.isEmpty());
    QVERIFY(!QFileInfo::exists(f.env.path(QStringLiteral("sessions"))));
}

void TestAppStoreState::notifiesOnRealChangesOnly_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("first"); // differs from the start value
    QTest::addColumn<QVariant>("second");

    QTest::newRow("quickTodoPresented") << QByteArray("quickTodoPresented") << QVariant(true) << QVariant(false);
    QTest::newRow("quickTodoProjectID") << QByteArray("quickTodoProjectID") << QVariant("P1") << QVariant("P2");
    QTest::newRow("editingTodoID") << QByteArray("editingTodoID") << QVariant("T1") << QVariant("");
    QTest::newRow("openSessionID") << QByteArray("openSessionID") << QVariant("C1") << QVariant("C2");
    QTest::newRow("openProjectID") << QByteArray("openProjectID") << QVariant("P1") << QVariant("");
    QTest::newRow("lastError") << QByteArray("lastError") << QVariant("Boom") << QVariant("Bang");
    QTest::newRow("homeDraft") << QByteArray("homeDraft") << QVariant("draft") << QVariant("draft 2");
    QTest::newRow("summarizeToolCalls") << QByteArray("summarizeToolCalls") << QVariant(false) << QVariant(true);
    QTest::newRow("toolSummaryScope") << QByteArray("toolSummaryScope") << QVariant("all") << QVariant("bashOnly");
    QTest::newRow("defaultModel") << QByteArray("defaultModel") << QVariant("claude-opus") << QVariant("gpt-5");
    QTest::newRow("defaultEffort") << QByteArray("defaultEffort") << QVariant("high") << QVariant("");
    QTest::newRow("defaultAuto") << QByteArray("defaultAuto") << QVariant(true) << QVariant(false);
    QTest::newRow("defaultAutoShip") << QByteArray("defaultAutoShip") << QVariant(true) << QVariant(false);
    QTest::newRow("syncHostName") << QByteArray("syncHostName") << QVariant("Studio") << QVariant("Mac");
    QTest::newRow("recentChatLimit") << QByteArray("recentChatLimit") << QVariant(3) << QVariant(4);
}

void TestAppStoreState::notifiesOnRealChangesOnly()
{
    QFETCH(QByteArray, property);
    QFETCH(QVariant, first);
    QFETCH(QVariant, second);
    AppStoreFixture f;
    const QMetaObject *meta = f.store->metaObject();
    const QMetaProperty prop = meta->property(meta->indexOfProperty(property.constData()));
    QVERIFY(prop.isValid());
    QVERIFY(prop.isWritable());
    QVERIFY(prop.hasNotifySignal());
    QSignalSpy spy(f.store.get(), prop.notifySignal());

    QVERIFY(f.store->setProperty(property.constData(), first));
    QCOMPARE(spy.count(), 1);
    QVERIFY(f.store->setProperty(property.constData(), first));
    QCOMPARE(spy.count(), 1);
    QVERIFY(f.store->setProperty(property.constData(), second));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(f.store->property(property.constData()), second);
}

void TestAppStoreState::lastErrorAndItsChat_data()
{
    QTest::addColumn<QStringList>("steps"); // "error <text>", "clear", "chat <id>"
    QTest::addColumn<QString>("chat");      // lastErrorSessionID afterwards
    QTest::addColumn<int>("chatNotifications");

    QTest::newRow("text, then its chat") << QStringList{"error Send failed", "chat C1"} << "C1" << 1;
    QTest::newRow("the same text keeps the chat")
        << QStringList{"error Send failed", "chat C1", "error Send failed"} << "C1" << 1;
    QTest::newRow("another text drops it") << QStringList{"error Send failed", "chat C1", "error Other"} << "" << 2;
    QTest::newRow("clearing drops it") << QStringList{"error Send failed", "chat C1", "clear"} << "" << 2;
    QTest::newRow("chat before its text is lost") << QStringList{"chat C1", "error Send failed"} << "" << 2;
    QTest::newRow("clearing nothing changes nothing") << QStringList{"clear"} << "" << 0;
}

void TestAppStoreState::lastErrorAndItsChat()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, chat);
    QFETCH(int, chatNotifications);
    AppStoreFixture f;
    QSignalSpy chatChanged(f.store.get(), &AppStore::lastErrorSessionIDChanged);
    for (const QString &step : steps) {
        if (step.startsWith(QStringLiteral("error ")))
            f.store->setLastError(step.mid(6));
        else if (step == QStringLiteral("clear"))
            f.store->setLastError(std::nullopt);
        else
            f.store->setLastErrorSessionID(SessionID(step.mid(5)));
    }
    QCOMPARE(f.store->lastErrorSessionIDText(), chat);
    QCOMPARE(chatChanged.count(), chatNotifications);
}

void TestAppStoreState::valuesWithoutEqualityNotifyOnEveryWrite()
{
    AppStoreFixture f;
    QSignalSpy provider(f.store.get(), &AppStore::intelligenceChanged);
    QSignalSpy sound(f.store.get(), &AppStore::chatStatusSoundHookChanged);
    QSignalSpy alarm(f.store.get(), &AppStore::chatAlarmHookChanged);
    const auto same = std::make_shared<HeuristicIntelligence>();
    f.store->setIntelligence(same);
    f.store->setIntelligence(same);
    f.store->setChatStatusSoundHook({});
    f.store->setChatStatusSoundHook({});
    f.store->setChatAlarmHook({});
    QCOMPARE(provider.count(), 2);
    QCOMPARE(sound.count(), 2);
    QCOMPARE(alarm.count(), 1);
    QCOMPARE(f.store->intelligence(), same);
}

void TestAppStoreState::unknownToolSummaryScopeIsIgnored()
{
    AppStoreFixture f;
    QSignalSpy spy(f.store.get(), &AppStore::toolSummaryScopeChanged);
    f.store->setToolSummaryScopeText(QStringLiteral("everything"));
    QCOMPARE(f.store->toolSummaryScope(), ToolSummaryScope::bashOnly);
    QCOMPARE(spy.count(), 0);
}

QTEST_GUILESS_MAIN(TestAppStoreState)
#include "tst_appstorestate.moc"
