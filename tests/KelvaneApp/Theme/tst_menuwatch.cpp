#include "Theme/MenuWatch.h"

#include <QtTest/QtTest>

#include <memory>

using namespace kelvane;

class TestMenuWatch final : public QObject
{
    Q_OBJECT

private slots:
    // Open while any menu is: a submenu over its menu, each reported once; a menu destroyed
    // while open no longer counts.
    void countsTheOpenMenus()
    {
        MenuWatch watch;
        QSignalSpy changed(&watch, &MenuWatch::menuOpenChanged);
        QObject menu;
        auto submenu = std::make_unique<QObject>();
        watch.closed(&menu); // never opened
        QVERIFY(!watch.menuOpen());
        watch.opened(&menu);
        watch.opened(&menu);
        watch.opened(submenu.get());
        QVERIFY(watch.menuOpen());
        QCOMPARE(changed.count(), 1);
        watch.closed(&menu);
        QVERIFY(watch.menuOpen());
        submenu.reset();
        QVERIFY(!watch.menuOpen());
        QCOMPARE(changed.count(), 2);
        watch.opened(&menu);
        watch.closed(&menu);
        QVERIFY(!watch.menuOpen());
        QCOMPARE(changed.count(), 4);
    }
};

QTEST_GUILESS_MAIN(TestMenuWatch)
#include "tst_menuwatch.moc"
