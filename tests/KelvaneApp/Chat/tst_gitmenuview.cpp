// The chat toolbar's "Git" menu in the main window, offscreen: under the window's palette an
// item that cannot be used is drawn apart from one that can.

#include "Await.h"
#include "QmlWarnings.h"
#include "ShellWindow.h"

#include <QtQuick/QQuickItem>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

class TestGitMenuView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void itemsReadAsTheirState_data()
    {
        QTest::addColumn<int>("appearance");
        QTest::newRow("light") << int(Appearance::light);
        QTest::newRow("dark") << int(Appearance::dark);
    }
    void itemsReadAsTheirState()
    {
        QFETCH(int, appearance);
        ShellWindow w;
        setAppearance(w.fixture.settings, Appearance(appearance));
        const Project p = w.fixture.addProject(QStringLiteral("web"), QStringLiteral("web"),
                                               w.fixture.environment.path(QStringLiteral("repos/web")));
        // A worktree without a branch: the path items can be used, the branch item cannot.
        w.fixture.addSession(QStringLiteral("c1"), p.id(), {}, [](Session &s) {
            s.title = QStringLiteral("Fix the parser");
            s.worktreePath = QStringLiteral("/tmp/web-fix");
        });
        QVERIFY(w.load());
        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(w.fixture.store->waitForOpenLoad());
        QObject *menu = nullptr;
        QTRY_VERIFY((menu = w.window->findChild<QObject *>(QStringLiteral("gitMenu"))));
        QVERIFY(QMetaObject::invokeMethod(menu, "open"));
        QTRY_VERIFY(menu->property("opened").toBool());

        const auto textColour = [&](const char *name) {
            QQuickItem *entry = w.window->findChild<QQuickItem *>(QString::fromLatin1(name));
            QObject *content = entry ? entry->property("contentItem").value<QObject *>() : nullptr;
            return content ? content->property("color").value<QColor>() : QColor();
        };
        QQuickItem *branch = w.window->findChild<QQuickItem *>(QStringLiteral("copyBranchItem"));
        QQuickItem *path = w.window->findChild<QQuickItem *>(QStringLiteral("copyPathItem"));
        QVERIFY(branch && path);
        QVERIFY(!branch->isEnabled());
        QVERIFY(path->isEnabled());
        QCOMPARE(textColour("copyBranchItem"), w.theme.secondaryText());
        QCOMPARE(textColour("copyPathItem"), w.theme.primaryText());
    }
};

QTEST_MAIN(TestGitMenuView)
#include "tst_gitmenuview.moc"
