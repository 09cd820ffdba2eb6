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

// The ink of an entry's first visible text against the menu's surface.
double entryContrast(QQuickItem *entry, const QColor &fill)
{
    QList<QQuickItem *> texts;
    collectTexts(entry, texts);
    if (texts.isEmpty())
        return -1;
    QColor ink = texts.first()->property("color").value<QColor>();
    qreal opacity = 1;
    for (QQuickItem *item = texts.first(); item && item != entry->parentItem(); item = item->parentItem())
        opacity *= item->opacity();
    ink.setAlphaF(ink.alphaF() * float(opacity));
    return Contrast::ratio(Contrast::over(ink, fill), fill);
}

// Every entry that shows text is turned off in turn: it must then be drawn apart from itself
// turned on, yet still read.
void checkDisabledEntriesStandApart(QObject *popup, const QColor &fill, const QString &name)
{
    const int count = popup->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QQuickItem *entry = nullptr;
        QMetaObject::invokeMethod(popup, "itemAt", Q_RETURN_ARG(QQuickItem *, entry), Q_ARG(int, i));
        if (!entry || !entry->inherits("QQuickMenuItem") || !entry->isVisible() || !entry->isEnabled())
            continue;
        const double on = entryContrast(entry, fill);
        if (on < 0)
            continue;
        entry->setEnabled(false);
        const double off = entryContrast(entry, fill);
        const QString what = name + QLatin1String(": \"") + entry->property("text").toString() + QLatin1String("\" ");
        // Below its own enabled contrast: a red entry turned off goes grey, a plain one fainter.
        QVERIFY2(off < on, qPrintable(what + QString::asprintf("off %.2f, on %.2f", off, on)));
        QVERIFY2(off >= Contrast::kLargeOrGraphic, qPrintable(what + QString::asprintf("off %.2f", off)));
        entry->setEnabled(true);
    }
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
            checkDisabledEntriesStandApart(popup, fill, name);
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(QMetaObject::invokeMethod(popup, "close"), qPrintable(name));
            QTRY_VERIFY2(!popup->property("visible").toBool(), qPrintable(name));
        }
        QVERIFY(menus > 0);
    }
};

QTEST_MAIN(TestPopupLook)
#include "tst_popuplook.moc"
