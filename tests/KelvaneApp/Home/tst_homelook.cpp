// The home chat bar as it is drawn, light and dark: the send key and the worktree box read on
// the bar whether the bar can send or not, and a chip's hint gives way to its open menu.

#include "Theme/AppTheme.h"

#include "QmlWarnings.h"
#include "ShellWindow.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlExpression>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

struct HomeWindow : ShellWindow
{
    bool load()
    {
        fixture.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), fixture.environment.path(QStringLiteral("a")));
        return ShellWindow::load();
    }
    [[nodiscard]] QQuickItem *find(const QString &name) const
    {
        for (QQuickItem *item : itemsNamed(window->contentItem(), name))
            if (item->isVisible())
                return item;
        return nullptr;
    }
    [[nodiscard]] QColor themed(const char *name) const { return theme.property(name).value<QColor>(); }
    [[nodiscard]] static bool hintShown(QQuickItem *item)
    {
        QQmlExpression shown(qmlContext(item), item, QStringLiteral("ToolTip.visible"));
        return shown.evaluate().toBool();
    }
};

} // namespace

class TestHomeLook final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void theSendKeyAndTheWorktreeBoxRead_data() { addAppearanceRows(); }

    void theSendKeyAndTheWorktreeBoxRead()
    {
        QFETCH(bool, dark);
        HomeWindow w;
        setAppearance(w.fixture.settings, dark ? Appearance::dark : Appearance::light);
        QVERIFY(w.load());
        QQuickItem *send = nullptr;
        QTRY_VERIFY((send = w.find(QStringLiteral("homeSendButton"))));
        const QColor bar = w.themed("background");
        const auto keyContrast = [&] {
            auto *glyph = send->property("contentItem").value<QQuickItem *>();
            QColor key = glyph->property("color").value<QColor>();
            key.setAlphaF(key.alphaF() * float(send->opacity() * glyph->opacity()));
            return Contrast::ratio(Contrast::over(key, bar), bar);
        };
        // Nothing typed: the bar cannot send, and the key it names still reads.
        QVERIFY(!send->isEnabled());
        QVERIFY2(keyContrast() >= Contrast::kLargeOrGraphic, qPrintable(QString::number(keyContrast())));
        w.state->home()->chatBar()->composer()->setText(QStringLiteral("go"));
        QTRY_VERIFY(send->isEnabled());
        QVERIFY2(keyContrast() >= Contrast::kLargeOrGraphic, qPrintable(QString::number(keyContrast())));

        QQuickItem *box = w.find(QStringLiteral("worktreeBox"));
        QVERIFY(box);
        const QColor edge = Contrast::over(box->property("border").value<QObject *>()->property("color").value<QColor>(), bar);
        QVERIFY2(Contrast::ratio(edge, bar) >= Contrast::kLargeOrGraphic,
                 qPrintable(QString::number(Contrast::ratio(edge, bar))));
    }

    // The model chip's hint shows on hover and goes while the chip's menu is open: above the
    // chip, it lay over the menu's last item.
    void aChipsHintGivesWayToItsMenu()
    {
        HomeWindow w;
        QVERIFY(w.load());
        QQuickItem *chip = nullptr;
        QTRY_VERIFY((chip = w.find(QStringLiteral("homeModelMenuButton"))));
        QTest::mouseMove(w.window, centreOf(chip));
        QTRY_VERIFY(HomeWindow::hintShown(chip));
        clickCentre(w.window, chip);
        auto *menu = w.window->findChild<QObject *>(QStringLiteral("homeModelMenu"));
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        QVERIFY(!HomeWindow::hintShown(chip));
    }
};

QTEST_MAIN(TestHomeLook)
#include "tst_homelook.moc"
