// The Control pane and the conflict sheet on screen, offscreen, failing on any QML warning.

#include "AppStore/Coordination/PendingConflict.h"
#include "MainWindow/MainWindowState.h"
#include "Sidebar/SidebarRules.h"
#include "Control/ConflictSheetModel.h"
#include "Theme/Theme.h"

#include "Await.h"
#include "ControlFakes.h"
#include "LatchSleep.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlEngine>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Members are built top to bottom and destroyed bottom to top, and several depend on an earlier
// one: theme on settings, panel on store and now, sheet on pending. The window stands last so that
// it goes first, while the engine and the objects its properties point to still exist.
struct Pane
{
    SettingsStore settings;
    Theme theme{settings};
    Timestamp now{100'000};
    std::shared_ptr<InstantControlStore> store = std::make_shared<InstantControlStore>();
    // A test that needs its own sleep or clock replaces this before show(), because the window is
    // handed the bare pointer and would be left with a dangling one.
    std::unique_ptr<ControlPanel> panel = oneShotPanel(store, now);
    PendingConflict pending;
    ConflictSheetModel sheet{pending};
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    // Fill the store before calling this, since setShown(true) sets the panel fetching. The
    // finders below use window without a null check, so a test must stop on a false result, which
    // is why the calls sit in QVERIFY.
    bool show(QSize size = {})
    {
        // Both objects go in as plain pointers, so the Pane keeps ownership and must outlive the
        // window.
        window = createWindow(engine, kControlProbeSource, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Control/Probe.qml")),
                              {{QStringLiteral("panel"), QVariant::fromValue(panel.get())},
                               {QStringLiteral("sheetModel"), QVariant::fromValue(&sheet)}});
        // A default QSize is -1 by -1 and thus not valid, which selects the tall 320 by 1200 pane.
        // The sheet tests pass 900 by 560 instead.
        if (window)
            window->resize(size.isValid() ? size : QSize(320, 1200));
        // Shown last, so that the QML is already bound when the first snapshot comes in.
        panel->setShown(true);
        return window != nullptr;
    }
    QList<QQuickItem *> all(const QString &name) const { return itemsNamed(window->contentItem(), name); }
    // isVisible() is false as well when a parent is hidden, so items inside a hidden section don't
    // count here.
    QList<QQuickItem *> shown(const QString &name) const
    {
        QList<QQuickItem *> out;
        for (QQuickItem *item : all(name))
            if (item->isVisible())
                out << item;
        return out;
    }
    QQuickItem *find(const QString &name) const { return itemNamed(window->contentItem(), name); }
    // An item without a text property adds an empty string rather than being left out, so the list
    // length still equals the number of visible items.
    QStringList visibleTexts(const QString &name) const
    {
        QStringList out;
        for (QQuickItem *item : all(name))
            if (item->isVisible())
                out << item->property("text").toString();
        return out;
    }
    // The key goes to the window, which passes it to the item with active focus; a test sets or
    // checks the focus first.
    void key(int key) { QTest::keyClick(window.get(), Qt::Key(key)); }
};

// Every item of the tree under root, root included.
QList<QQuickItem *> treeOf(QQuickItem *root)
{
    // The list is its own work queue: the children of item i are appended while the loop runs,
    // giving root, then its children, then theirs. An index is used because appending may move the
    // storage and would break an iterator.
    QList<QQuickItem *> out{root};
    for (qsizetype i = 0; i < out.size(); ++i)
        out.append(out.at(i)->childItems());
    return out;
}

// Makes a prompt with the given number of matches; 2 gives sessions m0 and m1 titled "chat 0" and
// "chat 1". The asker's title holds markup on purpose, so that a headline which interprets tags
// can be told from one that prints them.
ConflictPrompt prompt(const QString &id, int matches)
{
    ConflictPrompt p;
    p.id = id;
    p.sessionID = SessionID(QStringLiteral("asker"));
    p.sessionTitle = QStringLiteral("fix-<b>login</b>");
    p.task = QStringLiteral("Rewrite the session middleware");
    for (int i = 0; i < matches; ++i)
        p.matches << ConflictMatch{SessionID(QStringLiteral("m%1").arg(i)), QStringLiteral("chat %1").arg(i),
                                   {QStringLiteral("src/a.ts")}, QStringLiteral("Both edit src/a.ts")};
    return p;
}

} // namespace

// The first test loads the main window over a store fixture; the others build a fresh Pane with a
// fake store, so no snapshot, prompt or release carries over from one test to the next. Checks
// that follow a click, key or fetch mostly use the QTRY forms, as the QML catches up in later
// turns of the event loop.
class TestControlPane final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // In the real window the Control mode shows the live panel of the store, and the panel
    // polls only while the mode is on; the store's pending prompt brings up the sheet.
    void theWindowShowsTheLivePanel()
    {
        ShellStoreFixture fixture;
        Theme theme{fixture.settings};
        MainWindowState state(*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme);
        // Declared after state so that the engine is destroyed first, while the objects its QML
        // reads are still there.
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(1000, 900));
        QVERIFY(window);
        QVERIFY(!state.controlPanel()->shown());
        state.sidebar()->selectMode(SidebarMode::control);
        QVERIFY(state.controlPanel()->shown());
        // The shown flag flips inside selectMode() and is checked plainly above; the pane's items
        // and the first snapshot may take some turns of the event loop, so these are waited for.
        QTRY_VERIFY(itemNamed(window->contentItem(), QStringLiteral("controlPane")));
        QTRY_VERIFY(state.controlPanel()->loaded());
        QCOMPARE(state.controlPanel()->summary(), QStringLiteral("Container service off"));
        // The sheet shows what the store's lock side asks.
        QCOMPARE(state.pendingConflict(), fixture.store->pendingConflict());
        // Presented on the store's own object, not through state, so the sheet can come up only if
        // the two are really connected.
        fixture.store->pendingConflict()->present(prompt(QStringLiteral("p1"), 1));
        // The headline may not exist yet, and the null check has to come before isVisible().
        QTRY_VERIFY(itemNamed(window->contentItem(), QStringLiteral("conflictHeadline"))
                    && itemNamed(window->contentItem(), QStringLiteral("conflictHeadline"))->isVisible());
        QVERIFY(await(fixture.store->resolveConflict(QStringLiteral("p1"), ConflictChoice::cancel)));
        // The sheet counts as closed whether its headline was destroyed or merely hidden.
        QTRY_VERIFY(!itemNamed(window->contentItem(), QStringLiteral("conflictHeadline"))
                    || !itemNamed(window->contentItem(), QStringLiteral("conflictHeadline"))->isVisible());
        state.sidebar()->selectMode(SidebarMode::recents);
        QVERIFY(!state.controlPanel()->shown());
        QTRY_VERIFY(!itemNamed(window->contentItem(), QStringLiteral("controlPane")));
    }

    // The state column is the case number of the switch in everyState(), so a new row needs a
    // matching case there.
    void everyState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("summary");
        QTest::newRow("loading") << 0 << QStringLiteral("Loading\u2026");
        QTest::newRow("service off") << 1 << QStringLiteral("Container service off");
        QTest::newRow("downloading") << 2 << QStringLiteral("No container");
        QTest::newRow("meters") << 3 << QStringLiteral("Container running");
        QTest::newRow("busy") << 4 << QStringLiteral("Container running \u00b7 2 holding 2 files \u00b7 3 shipping");
    }
    void everyState()
    {
        QFETCH(int, state);
        QFETCH(QString, summary);
        Pane p;
        // State 0 leaves the store's optional snapshot unset, and the panel stays in its loading
        // state with the spinner on.
        switch (state) {
        case 0: break;
        case 1: p.store->snapshot = ControlSnapshot{}; break;
        // An enabled service without a container reads "No container". The download comes from the
        // store beside the snapshot, not inside it: 12 of 340 MiB here.
        case 2:
            p.store->snapshot = ControlSnapshot{};
            p.store->snapshot->container.serviceEnabled = true;
            p.store->download = ContainerDownloadProgress(ContainerDownloadProgress::Phase::image, 12 << 20, 340 << 20);
            break;
        case 3: p.store->snapshot = runningSnapshot(95, 40); break;
        case 4:
            p.store->snapshot = busySnapshot(p.now);
            // These are the same two sessions whose Release buttons the tests below press, so the
            // banner must count 2.
            p.store->deadlocked = {SessionID(QStringLiteral("s2")), SessionID(QStringLiteral("s6"))};
            break;
        }
        QVERIFY(p.show());
        QTRY_COMPARE(p.visibleTexts(QStringLiteral("paneSummary")), QStringList{summary});
        // The spinner item has to exist in each state, since the result of find() is used without
        // a null check; only its visibility differs.
        QCOMPARE(p.find(QStringLiteral("controlSpinner"))->isVisible(), state == 0);
        // Unlike the spinner, this button must be missing from the tree, not just hidden, when
        // nobody holds a lock.
        QCOMPARE(bool(p.find(QStringLiteral("releaseAllButton"))), state == 4);
        if (state == 4) {
            // Waiting for the rows first matters because front() on the next line needs a
            // non-empty list.
            QTRY_COMPARE(p.shown(QStringLiteral("releaseButton")).size(), 2);
            QVERIFY(p.visibleTexts(QStringLiteral("deadlockText")).front().startsWith(QStringLiteral("Deadlock: 2 sessions")));
        }
    }

    // Polls that bring the same snapshot only age its rows: no delegate is made or destroyed.
    void unchangedPollRebuildsNoDelegate()
    {
        Pane p;
        LatchSleep sleeps;
        // Shared, because the clock lambda captures it by value and must still see the times set
        // later in the loop.
        auto now = std::make_shared<Timestamp>(p.now);
        p.panel = std::make_unique<ControlPanel>(p.store, sleeps.sleep(), [now] { return *now; });
        p.store->snapshot = busySnapshot(p.now);
        QVERIFY(p.show());
        QTRY_COMPARE(p.shown(QStringLiteral("releaseButton")).size(), 2);
        QQuickItem *pane = p.find(QStringLiteral("controlPane"));
        // The tree is recorded once no layout is pending; items still being created would
        // otherwise look like a rebuild later.
        QTRY_VERIFY(!layoutPending(pane));
        const QList<QQuickItem *> before = treeOf(pane);
        // A QPointer turns null when its item is destroyed. Comparing bare pointers alone could
        // miss a rebuild that happened to reuse the same address.
        QList<QPointer<QQuickItem>> watched;
        for (QQuickItem *item : before)
            watched << item;
        const QStringList agesBefore = p.visibleTexts(QStringLiteral("rowTrailing"));

        // Each round moves the clock 90 seconds, 270 in all, waits until the panel is asleep, then
        // lets that sleep end and waits for one more fetch.
        for (int poll = 1; poll <= 3; ++poll) {
            const int fetches = p.store->fetches;
            *now = now->addingSeconds(90);
            QTRY_VERIFY(!sleeps.pending->isEmpty());
            sleeps.pass();
            QTRY_COMPARE(p.store->fetches, fetches + 1);
        }
        // Shows that the polls did reach the screen; without it the test would also pass if the
        // rows had stopped updating.
        QTRY_VERIFY(p.visibleTexts(QStringLiteral("rowTrailing")) != agesBefore);
        for (const QPointer<QQuickItem> &item : std::as_const(watched))
            QVERIFY(item);
        // Same items in the same order, so nothing was added, removed or moved either.
        QCOMPARE(treeOf(pane), before);
    }

    void releaseByClickAndKey()
    {
        Pane p;
        p.store->snapshot = busySnapshot(p.now);
        QVERIFY(p.show());
        QTRY_COMPARE(p.shown(QStringLiteral("releaseButton")).size(), 2);
        // The second button belongs to s6 and the first to s2, which is why the released list ends
        // as s6, s2.
        clickCentre(p.window.get(), p.shown(QStringLiteral("releaseButton")).at(1));
        QTRY_COMPARE(p.store->released, QStringList{QStringLiteral("s6")});
        // Tab goes from the holder's line to its Release button.
        QQuickItem *release = p.shown(QStringLiteral("releaseButton")).at(0);
        // Two parents up from the button is the focusable line, so this depends on how deeply the
        // delegate nests its button.
        release->parentItem()->parentItem()->forceActiveFocus(Qt::TabFocusReason);
        p.key(Qt::Key_Tab);
        QTRY_VERIFY(release->hasActiveFocus());
        p.key(Qt::Key_Return);
        QTRY_COMPARE(p.store->released, (QStringList{QStringLiteral("s6"), QStringLiteral("s2")}));
    }

    // Return on a freshly opened dialog must release nothing; only a press on the confirm button
    // may.
    void releaseAllStartsOnCancel()
    {
        Pane p;
        p.store->snapshot = busySnapshot(p.now);
        QVERIFY(p.show());
        QTRY_VERIFY(p.find(QStringLiteral("releaseAllButton")));
        clickCentre(p.window.get(), p.find(QStringLiteral("releaseAllButton")));
        QObject *dialog = nullptr;
        // A popup is a plain QObject and not an item, so find() can't return it.
        for (QObject *popup : popupsUnder(p.window->contentItem()))
            if (popup->objectName() == QLatin1String("releaseAllDialog"))
                dialog = popup;
        QVERIFY(dialog);
        // opened turns true only when the popup is fully open, later than visible, so focus is
        // checked on a settled dialog.
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *cancel = dialog->findChild<QQuickItem *>(QStringLiteral("releaseAllCancel"));
        QVERIFY(cancel);
        QTRY_VERIFY(cancel->hasActiveFocus());
        p.key(Qt::Key_Return);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(p.store->released.isEmpty());

        // The dialog pointer from the first round is used again, so closing must hide the dialog
        // and not destroy it.
        clickCentre(p.window.get(), p.find(QStringLiteral("releaseAllButton")));
        QTRY_VERIFY(dialog->property("opened").toBool());
        clickCentre(p.window.get(), dialog->findChild<QQuickItem *>(QStringLiteral("releaseAllConfirm")));
        QTRY_COMPARE(p.store->released, (QStringList{QStringLiteral("s2"), QStringLiteral("s6")}));
    }

    void rowsOpenByClickEnterAndMenu()
    {
        Pane p;
        p.store->snapshot = busySnapshot(p.now);
        QVERIFY(p.show());
        QTRY_VERIFY(!p.all(QStringLiteral("rowTitle")).isEmpty());
        // Three parents up from the title is the whole row; a change in the delegate's nesting
        // must be followed here.
        QQuickItem *firstRow = p.all(QStringLiteral("rowTitle")).front()->parentItem()->parentItem()->parentItem();
        clickCentre(p.window.get(), firstRow);
        QTRY_COMPARE(p.store->opened, QStringList{QStringLiteral("s1")});
        firstRow->forceActiveFocus(Qt::TabFocusReason);
        // Key_Enter is the keypad key, distinct from the Key_Return the other tests send, so the
        // row has to handle it too.
        p.key(Qt::Key_Enter);
        QTRY_COMPARE(p.store->opened.size(), 2);
        p.key(Qt::Key_Menu);
        QObject *menu = nullptr;
        // The search starts at the row, so the menu must belong to that row.
        for (QObject *popup : popupsUnder(firstRow))
            if (popup->objectName() == QLatin1String("openChatMenu"))
                menu = popup;
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
    }

    void sheetReturnDefersEscapeDoesNothing()
    {
        Pane p;
        p.store->snapshot = ControlSnapshot{};
        QVERIFY(p.show(QSize(900, 560)));
        // The spy is attached before the prompt is presented, so no answer can slip past it.
        QSignalSpy resolved(&p.pending, &PendingConflict::resolved);
        p.pending.present(prompt(QStringLiteral("p1"), 2));
        QTRY_VERIFY(p.find(QStringLiteral("conflictHeadline")) && p.find(QStringLiteral("conflictHeadline"))->isVisible());
        QCOMPARE(p.visibleTexts(QStringLiteral("conflictHeadline")),
                 QStringList{QStringLiteral("\u201cfix-<b>login</b>\u201d wants to start a task that overlaps work already in progress.")});
        // The text property returns the tags whatever the format, so the comparison above can't
        // prove they are shown literally; the format can.
        QCOMPARE(p.find(QStringLiteral("conflictHeadline"))->property("textFormat").toInt(), int(Qt::PlainText));
        p.key(Qt::Key_Escape);
        QCOMPARE(resolved.size(), 0);
        QVERIFY(p.sheet.presented());
        p.key(Qt::Key_Return);
        QTRY_COMPARE(resolved.size(), 1);
        // The second argument of resolved is the choice made.
        QCOMPARE(resolved.front().at(1).value<ConflictChoice>(), ConflictChoice::defer);
        QVERIFY(!p.pending.pendingConflict());
        QTRY_VERIFY(!p.find(QStringLiteral("conflictHeadline")) || !p.find(QStringLiteral("conflictHeadline"))->isVisible());
    }

    void sheetOnePressIsOneCall()
    {
        Pane p;
        p.store->snapshot = ControlSnapshot{};
        QVERIFY(p.show(QSize(900, 560)));
        QSignalSpy resolved(&p.pending, &PendingConflict::resolved);
        p.pending.present(prompt(QStringLiteral("p1"), 2));
        QTRY_VERIFY(p.find(QStringLiteral("proceedButton")) && p.find(QStringLiteral("proceedButton"))->isVisible());
        QQuickItem *proceed = p.find(QStringLiteral("proceedButton"));
        // Taken once before the first click, so both presses hit the same point even if the button
        // moves or vanishes in between.
        const QPoint at = centreOf(proceed);
        QTest::mouseClick(p.window.get(), Qt::LeftButton, {}, at);
        QTest::mouseClick(p.window.get(), Qt::LeftButton, {}, at);
        // This passes as soon as one call has arrived; the count of 2 after the next prompt also
        // depends on the second press having added nothing.
        QTRY_COMPARE(resolved.size(), 1);
        QCOMPARE(resolved.front().at(1).value<ConflictChoice>(), ConflictChoice::proceed);
        // A new prompt takes presses again.
        p.pending.present(prompt(QStringLiteral("p2"), 1));
        // The buttons ignored the repeated press, so the test waits until the new prompt has made
        // them usable again.
        QTRY_VERIFY(p.find(QStringLiteral("waitButton"))->isEnabled());
        clickCentre(p.window.get(), p.find(QStringLiteral("waitButton")));
        QTRY_COMPARE(resolved.size(), 2);
        QCOMPARE(resolved.back().at(1).value<ConflictChoice>(), ConflictChoice::waitForAccess);
    }

    void thirtyMatchesKeepTheButtonsInTheWindow()
    {
        Pane p;
        p.store->snapshot = ControlSnapshot{};
        QVERIFY(p.show(QSize(900, 560)));
        p.pending.present(prompt(QStringLiteral("p1"), 30));
        QTRY_VERIFY(p.find(QStringLiteral("deferButton")) && p.find(QStringLiteral("deferButton"))->isVisible());
        for (const char *name : {"cancelTaskButton", "proceedButton", "waitButton", "deferButton"}) {
            QQuickItem *button = p.find(QString::fromLatin1(name));
            QTRY_VERIFY(!layoutPending(button));
            // Mapped to scene coordinates because the button's own position is relative to its
            // parent. The rectangle must lie wholly inside 900 by 560, so a button cut off at the
            // edge fails.
            const QRectF rect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            QVERIFY2(QRectF(0, 0, 900, 560).contains(rect), name);
        }
        QQuickItem *list = p.find(QStringLiteral("conflictMatches"));
        // Confirms that thirty matches really overflow the list and make it scroll; if they
        // fitted, the button check would prove nothing.
        QVERIFY(list->property("contentHeight").toReal() > list->height());
    }
};

QTEST_MAIN(TestControlPane)
#include "tst_controlpane.moc"
