// Every menu of the window takes the theme, in both appearances: a popup does not follow the
// window's palette, so a menu left to the style kept a light surface under light text in the
// dark appearance (or the reverse). Each menu the home, project and chat screens declare is
// opened; its surface must be the theme's and its items' text must read on it.

#include "Theme/AppTheme.h"

#include "Await.h"
#include "QmlWarnings.h"
#include "ShellWindow.h"
#include "SidebarStoreData.h"

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

void collectTexts(QQuickItem *item, QList<QQuickItem *> &found)
{
    if (!item->isVisible())
        return;
    if (item->inherits("QQuickText") && !item->property("text").toString().trimmed().isEmpty())
        found << item;
    for (QQuickItem *child : item->childItems())
        collectTexts(child, found);
}

} // namespace

class TestPopupLook final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void menusTakeTheTheme_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("screen");
        for (const bool dark : {false, true}) {
            for (const char *screen : {"home", "project", "chat"})
                QTest::addRow("%s, %s", dark ? "dark" : "light", screen) << dark << QString::fromLatin1(screen);
        }
    }

    void menusTakeTheTheme()
    {
        QFETCH(bool, dark);
        QFETCH(QString, screen);
        ShellWindow w;
        setAppearance(w.fixture.settings, dark ? Appearance::dark : Appearance::light);
        const Project p = w.fixture.addProject(QStringLiteral("web"), QStringLiteral("web"),
                                               w.fixture.environment.path(QStringLiteral("repos/web")));
        addSidebarChat(w.fixture, QStringLiteral("chat"), p.id(), [](Session &s) { s.title = QStringLiteral("Fix it"); });
        QVERIFY(w.load());
        if (screen == QLatin1String("project"))
            w.fixture.store->openProject(p.id());
        if (screen == QLatin1String("chat")) {
            w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat")));
            await(w.fixture.store->waitForOpenLoad());
        }
        const QColor surface = w.theme.property("surface").value<QColor>();
        int menus = 0;
        for (QObject *popup : popupsUnder(w.window->contentItem())) {
            if (!popup->inherits("QQuickMenu"))
                continue;
            ++menus;
            const QString name = popup->objectName() + QLatin1Char(' ') + QString::fromLatin1(popup->metaObject()->className());
            QVERIFY2(QMetaObject::invokeMethod(popup, "open"), qPrintable(name));
            QTRY_VERIFY2(popup->property("opened").toBool(), qPrintable(name));
            auto *background = popup->property("background").value<QQuickItem *>();
            QVERIFY2(background, qPrintable(name));
            const QColor fill = Contrast::over(background->property("color").value<QColor>(), surface);
            QVERIFY2(Contrast::ratio(fill, surface) < 1.2,
                     qPrintable(name + QLatin1String(": surface ") + fill.name() + QLatin1String(" against ")
                                + surface.name()));
            QList<QQuickItem *> texts;
            collectTexts(popup->property("contentItem").value<QQuickItem *>(), texts);
            for (QQuickItem *text : std::as_const(texts)) {
                QColor ink = text->property("color").value<QColor>();
                ink.setAlphaF(ink.alphaF() * float(text->opacity()));
                const double ratio = Contrast::ratio(Contrast::over(ink, fill), fill);
                // A disabled entry is told apart from the others, the rest reads.
                QVERIFY2(ratio >= Contrast::kLargeOrGraphic,
                         qPrintable(name + QLatin1String(": \"") + text->property("text").toString()
                                    + QLatin1String("\" at ") + QString::number(ratio, 'f', 2)));
            }
            QVERIFY2(QMetaObject::invokeMethod(popup, "close"), qPrintable(name));
            QTRY_VERIFY2(!popup->property("visible").toBool(), qPrintable(name));
        }
        QVERIFY(menus > 0);
    }
};

QTEST_MAIN(TestPopupLook)
#include "tst_popuplook.moc"
