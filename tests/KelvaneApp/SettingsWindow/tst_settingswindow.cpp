/*
 * Drives the settings window as a user would, inside the real main window's QML. Each test makes
 * its own LoadedWindow, whose load() must succeed before any item is looked up. The test then
 * opens the settings by key or through the window state, clicks items found by name, and compares
 * their properties with the model, the stored settings and the theme. A wait is used where a click
 * or key has to travel through the event loop; a plain compare means the change must already have
 * arrived.
 */
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "SettingsWindow/AgentsTabModel.h"
#include "SettingsWindow/SettingsWindowModel.h"
#include "Theme/AppTheme.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtGui/QAccessible>
#include <QtGui/QFontMetrics>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlProperty>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The main window over a real store, with a probe that answers at once.
struct LoadedWindow
{
    // The order of these members matters. Each is built from those above it: the theme reads the
    // fixture's settings, and the state takes the store and the theme. Destruction runs the other
    // way, so the engine and its QML go while the state they use still exists.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    // Neither window is owned here. Both stay null until load() fills them, and settings is a
    // child object of window, so it can't outlive it.
    QQuickWindow *window = nullptr;
    QQuickWindow *settings = nullptr;

    bool load()
    {
        // Set before the QML loads, so a probe started during loading already gets this answer.
        // The lambda captures nothing, so its coroutine doesn't depend on the lambda staying
        // alive. The Agents tab is later expected to show one row for each of these three
        // statuses.
        state.settingsWindow()->setProbe([]() -> QCoro::Task<QList<ProviderStatus>> {
            co_return QList<ProviderStatus>{{BackendID::claudeCode, QStringLiteral("Claude Code"), QStringLiteral("claude"), true, true},
                                            {BackendID::codex, QStringLiteral("Codex"), QStringLiteral("codex"), true, false},
                                            {BackendID::grok, QStringLiteral("Grok Build"), QStringLiteral("grok"), false, false}};
        });
        window = loadMainWindow(engine, state);
        // The lookup below needs a window. Returning false here makes the caller's QVERIFY end the
        // test before settings is dereferenced.
        if (!window)
            return false;
        settings = window->findChild<QQuickWindow *>(QStringLiteral("settingsWindow"));
        return settings != nullptr;
    }

    // Needs a successful load(), because settings is dereferenced without a check. The search
    // covers only the settings window's content, not the main window's.
    [[nodiscard]] QQuickItem *inSettings(const QString &name) const { return itemNamed(settings->contentItem(), name); }
    [[nodiscard]] QQuickItem *tabButton(const QString &label) const
    {
        // The item name is built from the tab's visible label, so "General" looks for
        // "settingsTab_General". Changing a label therefore changes the name looked up here too.
        return inSettings(QStringLiteral("settingsTab_") + label);
    }
};

} // namespace

class TestSettingsWindow final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // One pass through the window's whole life: opened by Ctrl+comma, each tab clicked in turn,
    // resized, then closed by Escape. It stays a single test because each stage starts from the
    // state the last one left.
    void ctrlCommaOpensAndTheTabsWalk()
    {
        LoadedWindow w;
        QVERIFY(w.load());
        QVERIFY(!w.settings->isVisible());
        QTest::keyClick(w.window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(w.settings->isVisible());
        // Visible is not yet on screen. The clicks below are sent to positions in the window, so
        // it has to be exposed and laid out first.
        QVERIFY(QTest::qWaitForWindowExposed(w.settings));
        QCOMPARE(w.settings->title(), QStringLiteral("Kelvane Settings"));
        QVERIFY(w.settings->flags().testFlag(Qt::WindowStaysOnTopHint));
        // Equal minimum and maximum widths fix the width at 520, while the height has only its
        // minimum checked. The resize near the end relies on both.
        QCOMPARE(w.settings->minimumWidth(), 520);
        QCOMPARE(w.settings->maximumWidth(), 520);
        QCOMPARE(w.settings->minimumHeight(), 560);
        SettingsWindowModel *model = w.state.settingsWindow();
        QCOMPARE(model->selection(), SettingsWindowModel::kGeneralTag);
        QVERIFY(w.inSettings(QStringLiteral("versionLine"))->isVisible());

        const auto pages = w.inSettings(QStringLiteral("settingsPages"));
        QVERIFY(pages);
        const QList<SettingsWindowModel::Tab> &tabs = SettingsWindowModel::tabList();
        // The position is used as well as the tag: the page shown must have the same index as the
        // tab has in tabList(). A page added or moved on one side only fails here.
        for (qsizetype position = 0; position < tabs.size(); ++position) {
            const SettingsWindowModel::Tab &tab = tabs.at(position);
            QQuickItem *button = w.tabButton(tab.label);
            QVERIFY2(button && button->isVisible(), qPrintable(tab.label));
            clickCentre(w.settings, button);
            // Only the selection is waited for. The page index and the title are compared straight
            // after, so they must change together with it, and the title must not take on the
            // tab's name.
            QTRY_COMPARE(model->selection(), tab.tag);
            QCOMPARE(pages->property("currentIndex").toInt(), int(position));
            QCOMPARE(w.settings->title(), QStringLiteral("Kelvane Settings"));
            // A tab with pending text shows that text in place of finished content. Several pages
            // may hold an item of this name, so one counts only if it is visible and its text is
            // this tab's.
            if (!tab.pending.isEmpty()) {
                const QList<QQuickItem *> texts = itemsNamed(pages, QStringLiteral("pendingText"));
                const bool shown = std::any_of(texts.cbegin(), texts.cend(), [&](QQuickItem *t) {
                    return t->isVisible() && t->property("text").toString() == tab.pending;
                });
                QVERIFY2(shown, qPrintable(tab.label));
            }
            if (tab.tag == SettingsWindowModel::kAgentsTag) {
                QTRY_COMPARE(itemsNamed(pages, QStringLiteral("providerRow")).size(), 3);
                // The default model shown and named whole, its badge included.
                QQuickItem *picker = nullptr;
                // The menus share one item name, so the accessible name is what tells them apart.
                // It starts with the setting's title and goes on with the chosen value, hence the
                // prefix test here and the whole string below.
                for (QQuickItem *menu : itemsNamed(pages, QStringLiteral("settingMenu"))) {
                    const QString name = QAccessible::queryAccessibleInterface(menu)->text(QAccessible::Name);
                    if (name.startsWith(QLatin1String("Default model")))
                        picker = menu;
                }
                QVERIFY(picker);
                QCOMPARE(QAccessible::queryAccessibleInterface(picker)->text(QAccessible::Name),
                         QStringLiteral("Default model: Opus 4.8 1M"));
                QCOMPARE(picker->property("displayText").toString(), QStringLiteral("Opus 4.8 1M"));
            }
        }

        // Back to General; made taller, the content grows in height but stays 520 wide.
        clickCentre(w.settings, w.tabButton(QStringLiteral("General")));
        // General is selected again before measuring, so both heights belong to the same page.
        QTRY_COMPARE(model->selection(), SettingsWindowModel::kGeneralTag);
        const qreal heightBefore = pages->height();
        // 700 is wider than the maximum of 520 and 900 is taller than the minimum of 560. Only the
        // height may grow, so the pages' width is compared with exactly 520.
        w.settings->resize(700, 900);
        QTRY_VERIFY(pages->height() > heightBefore);
        QCOMPARE(pages->width(), 520.0);

        QTest::keyClick(w.settings, Qt::Key_Escape);
        QTRY_VERIFY(!w.settings->isVisible());
        // The state's flag is checked besides the window, so that closing by key is known to reach
        // the state and not only to hide the window.
        QVERIFY(!w.state.showingSettings());
    }

    void theTabsAndSegmentsReadInBothLooks_data() { addAppearanceRows(); }

    // Every tab's name fits, with no tooltip repeating it; the selected tab's name and symbol read on the selection; the
    // chosen segment of a picker stands apart from the others and its name reads on it.
    void theTabsAndSegmentsReadInBothLooks()
    {
        QFETCH(bool, dark);
        LoadedWindow w;
        // Written before load(), so the window is first shown in the look under test and no colour
        // is read halfway through a change.
        setAppearance(w.fixture.settings, dark ? Appearance::dark : Appearance::light);
        QVERIFY(w.load());
        w.state.openSettings();
        QTRY_VERIFY(w.settings->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(w.settings));
        // Reads the colour by property name, so the same helper serves backgrounds, labels and
        // symbols whatever their item type.
        const auto colour = [](QQuickItem *item) { return item->property("color").value<QColor>(); };
        for (const SettingsWindowModel::Tab &tab : SettingsWindowModel::tabList()) {
            QQuickItem *button = w.tabButton(tab.label);
            QQuickItem *label = itemNamed(button, QStringLiteral("tabLabel"));
            QVERIFY2(label && !label->property("truncated").toBool(), qPrintable(tab.label));
            // ToolTip.text is an attached property. Its name can be resolved only through the
            // imports of the button's own QML context, which is why the context is passed along.
            const QString tooltip = QQmlProperty(button, QStringLiteral("ToolTip.text"), qmlContext(button)).read().toString();
            QVERIFY2(tooltip != tab.label, qPrintable(tab.label));
        }
        QQuickItem *selected = w.tabButton(QStringLiteral("General"));
        const QColor fill = colour(itemNamed(selected, QStringLiteral("tabBackground")));
        const QColor under = w.theme.property("sidebar").value<QColor>();
        // The fill may be translucent, so it is first laid over the sidebar colour behind it.
        // Contrast is then measured against the colour seen, not against the raw fill.
        const QColor shown = Contrast::over(fill, under);
        const double label = Contrast::ratio(colour(itemNamed(selected, QStringLiteral("tabLabel"))), shown);
        QVERIFY2(label >= Contrast::kText, qPrintable(QString::number(label)));
        const double symbol = Contrast::ratio(colour(itemNamed(selected, QStringLiteral("tabSymbol"))), shown);
        // The symbol is held to the limit for graphics, the label above to the one for text.
        QVERIFY2(symbol >= Contrast::kLargeOrGraphic, qPrintable(QString::number(symbol)));

        const QList<QQuickItem *> segments = itemsNamed(w.settings->contentItem(), QStringLiteral("settingSegment"));
        QVERIFY(segments.size() >= 2);
        QQuickItem *chosen = nullptr;
        QQuickItem *other = nullptr;
        // Keeps the last checked and the last unchecked segment met. Both pointers are set only if
        // each kind exists, which the next check makes sure of before they are used.
        for (QQuickItem *segment : segments)
            (segment->property("checked").toBool() ? chosen : other) = segment;
        QVERIFY(chosen && other);
        const QColor surface = w.theme.property("surface").value<QColor>();
        // Segments lie on the surface colour rather than the sidebar, so both fills are laid over
        // that before they are compared with each other and with their labels.
        const QColor chosenFill = Contrast::over(colour(itemNamed(chosen, QStringLiteral("segmentBackground"))), surface);
        const QColor otherFill = Contrast::over(colour(itemNamed(other, QStringLiteral("segmentBackground"))), surface);
        const double apart = Contrast::ratio(chosenFill, otherFill);
        QVERIFY2(apart >= Contrast::kLargeOrGraphic, qPrintable(QString::number(apart)));
        const double chosenText = Contrast::ratio(colour(itemNamed(chosen, QStringLiteral("segmentLabel"))), chosenFill);
        QVERIFY2(chosenText >= Contrast::kText, qPrintable(QString::number(chosenText)));
        const double otherText = Contrast::ratio(colour(itemNamed(other, QStringLiteral("segmentLabel"))), otherFill);
        QVERIFY2(otherText >= Contrast::kText, qPrintable(QString::number(otherText)));
    }

    // Follows a setting in both directions: a click on a switch must reach the stored key, and a
    // key written directly must reach the theme and both windows.
    void aSwitchWritesItsKeyAndTheLookFollowsAtOnce()
    {
        LoadedWindow w;
        QVERIFY(w.load());
        w.state.openSettings();
        QTRY_VERIFY(w.settings->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(w.settings));
        clickCentre(w.settings, w.tabButton(QStringLiteral("Sandbox")));
        QTRY_COMPARE(w.state.settingsWindow()->selection(), SettingsWindowModel::kSandboxTag);
        QQuickItem *pages = w.inSettings(QStringLiteral("settingsPages"));
        QList<QQuickItem *> switches;
        // Only visible switches are kept, so those on pages not shown don't count towards the two
        // expected. Their order then matters: the first is the service, the second depends on it.
        for (QQuickItem *s : itemsNamed(pages, QStringLiteral("settingSwitch"))) {
            if (s->isVisible())
                switches << s;
        }
        QCOMPARE(switches.size(), 2);
        QVERIFY(!switches.at(1)->isEnabled()); // "Sandbox new projects by default" waits for the service
        clickCentre(w.settings, switches.at(0));
        // The value read is optional, so this tells a key that was written as true from one that
        // was never written.
        QTRY_COMPARE(w.fixture.settings.boolValue(SettingsKeys::kServiceEnabled), std::optional(true));
        QTRY_VERIFY(switches.at(1)->isEnabled());

        // A change of the appearance shows in both windows at once.
        QVERIFY(w.fixture.settings.setString(SettingsKeys::kAppearance, QStringLiteral("light")).ok());
        // No wait here: the theme must have followed by the time setString() returns, and both
        // windows' colours with it.
        QVERIFY(!w.theme.dark());
        QCOMPARE(w.settings->color(), w.theme.background());
        QCOMPARE(w.window->color(), w.theme.background());
        // An unknown value is stored without an error, and the theme then turns dark. Coming from
        // light, the change can be seen.
        QVERIFY(w.fixture.settings.setString(SettingsKeys::kAppearance, QStringLiteral("nonsense")).ok());
        QVERIFY(w.theme.dark());
        QCOMPARE(w.settings->color(), w.theme.background());
        // The size is read before the write and only growth is asked for, so the test doesn't fix
        // the point sizes themselves.
        const qreal before = w.settings->property("font").value<QFont>().pointSizeF();
        QVERIFY(w.fixture.settings.setString(SettingsKeys::kTextSize, QStringLiteral("xxLarge")).ok());
        QVERIFY(w.settings->property("font").value<QFont>().pointSizeF() > before);
    }
};

// Windows need a GUI application, which this macro creates before running the tests. The moc file
// is included below because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
