// The Control panel's store over a real central store: only Control chats count, archived
// ones are left out, and a vanished chat opens nothing.

#include "Control/StoreControlPanel.h"

#include "AppStore/AppStore.h"
#include "Records/ControlFolder.h"

#include "Await.h"
#include "ShellStoreFixture.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

class TestStoreControlPanel final : public QObject
{
    Q_OBJECT

private slots:
    void countsOnlyControlChats()
    {
        ShellStoreFixture f;
        const Project control = f.addProject(QStringLiteral("C"), QStringLiteral("app"), ControlFolder::path() + QStringLiteral("/app"));
        const Project sibling = f.addProject(QStringLiteral("S"), QStringLiteral("near"), ControlFolder::path() + QStringLiteral("led/app"));
        f.addSession(QStringLiteral("c1"), control.id(), {}, [](Session &s) {
            s.title = QStringLiteral("ship-me");
            s.autoShip = true;
        });
        f.addSession(QStringLiteral("c2"), control.id(), {}, [](Session &s) { s.title = QStringLiteral("quiet"); });
        f.addSession(QStringLiteral("c3"), control.id(), {}, [](Session &s) {
            s.title = QStringLiteral("old");
            s.autoShip = true;
            s.archived = true;
        });
        f.addSession(QStringLiteral("o1"), sibling.id(), {}, [](Session &s) {
            s.title = QStringLiteral("elsewhere");
            s.autoShip = true;
        });
        StoreControlPanel panel(*f.store);
        const ControlSnapshot snapshot = await(panel.controlSnapshot());
        QVERIFY(!snapshot.container.serviceEnabled);
        QCOMPARE(snapshot.container.controlProjects, 1);
        QCOMPARE(snapshot.container.activeSessions, 2);
        QCOMPARE(snapshot.autoship.size(), 1);
        QCOMPARE(snapshot.autoship.front().title, QStringLiteral("ship-me"));
        QVERIFY(!snapshot.autoship.front().status);

        QVERIFY(!panel.openChat(SessionID(QStringLiteral("gone"))));
        QVERIFY(!f.store->openSessionID());
        QVERIFY(panel.openChat(SessionID(QStringLiteral("c2"))));
        QCOMPARE(f.store->openSessionID(), std::optional<SessionID>(SessionID(QStringLiteral("c2"))));
    }
};

QTEST_MAIN(TestStoreControlPanel)
#include "tst_storecontrolpanel.moc"
