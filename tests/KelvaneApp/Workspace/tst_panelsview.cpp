/*
 * Drives the main window with synthesized mouse and key input and checks the panels around the
 * chat: adding, moving and resizing them, saving their layouts, and fitting the chat's header
 * beside them. Each test builds its own PanelsWindow, calls load() first because the window
 * pointer is null until then, and finds items by object name. Input goes through the window's
 * items and ends in the panel layout store, whose working() layout the tests read back; some tests
 * start from the store instead and look at the items. The QTRY checks wait because items, menus
 * and animations follow a change only after the event loop has run.
 */
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Terminal/TerminalSession.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"
#include "ThreadCpuTime.h"

#include <QtCore/QDir>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

#include <csignal>
#include <functional>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The real window over a real store with an open chat, offscreen; the writes of the panel
// layouts to the settings are counted.
struct PanelsWindow
{
    // Members are built in this order and destroyed in reverse. The theme needs the fixture's
    // settings and the state needs the store and the theme, while the engine, declared after them,
    // goes first, so no QML object is left bound to a state that is gone.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    // Null until load() succeeds; the lookups, settle() and drag() use it without a check.
    QQuickWindow *window = nullptr;
    // Counts from the moment load() connects to the settings, so set-up is counted too. Tests that
    // compare it put it back to 0 just before the gesture they measure.
    int writes = 0;

    // Adds one project with one chat, chat-a, and then builds the window over them. With openChat
    // false the chat exists but is not open. Call it once per object: a second call would connect
    // the counter again and count each write twice. The result is false when no window came up.
    bool load(QSize size = QSize(1440, 900), bool openChat = true, const std::function<void(Session &)> &adjust = {})
    {
        const Project project = fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   fixture.environment.path(QStringLiteral("repos/alpha")));
        // The adjust function runs after the worktree path is set, so a test can replace that path
        // as well as add a title or a branch.
        fixture.addSession(QStringLiteral("chat-a"), project.id(), {}, [&](Session &s) {
            s.worktreePath = fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"));
            if (adjust)
                adjust(s);
        });
        // Opened before the window is loaded, so the window comes up with the chat already there
        // and not with a change from the home page.
        if (openChat)
            fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        // The connection has no context object and ends with its sender. That is enough for the
        // captured this, as the settings belong to the fixture inside the same object.
        QObject::connect(&fixture.settings, &SettingsStore::valueChanged, [this](const QString &key) {
            if (key.startsWith(QLatin1String("kelvane.panels.")))
                ++writes;
        });
        window = loadMainWindow(engine, state, size);
        return window != nullptr;
    }
    [[nodiscard]] PanelLayoutStore &panels() const { return *state.panelLayouts(); }
    // The item may not exist yet right after a change, so callers that wait repeat the lookup
    // inside the QTRY expression and do not keep an early null.
    [[nodiscard]] QQuickItem *item(const QString &name) const { return itemNamed(window->contentItem(), name); }
    [[nodiscard]] QList<QQuickItem *> items(const QString &name) const { return itemsNamed(window->contentItem(), name); }
    template<class T = QObject>
    [[nodiscard]] T *object(const char *name) const
    {
        // Searches the QObject tree and not the item tree: Qt Quick's menus and other popups are
        // objects but not items, so item() would not find them.
        return window->findChild<T *>(QString::fromLatin1(name));
    }
    // Lays out and renders a frame, so that items stand where the next event will find them.
    void settle() const { (void)window->grabWindow(); }
    // A press, a movement in small steps, a release: as a hand drags.
    void drag(QPoint from, QPoint to, bool release = true) const
    {
        // With release false the button stays down after the last step, so that a test can look at
        // the state in mid-drag; it must then send the release itself.
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        const int steps = 12;
        for (int i = 1; i <= steps; ++i) {
            // Multiplying before dividing keeps the steps even and makes the last one land exactly
            // on the target. For a move of 60 pixels the steps are 5, 10, 15 and so on up to 60.
            const QPoint at = from + (to - from) * i / steps;
            QTest::mouseMove(window, at);
        }
        if (release)
            QTest::mouseRelease(window, Qt::LeftButton, {}, to);
    }
};

// The keys go to the window, which hands them to the item with active focus, so the field must
// have focus before the call. Only Latin-1 text works, because toLatin1() gives 0 for other
// characters.
void typePanelText(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

} // namespace

// Qt Test runs the private slots one after another in a single process, and a slot ending in _data
// supplies the rows for the slot it is named after. A SHELL set by one test therefore stays set
// for the tests that follow it.
class TestPanelsView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void emptyPlacesAreRails()
    {
        PanelsWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.item(QStringLiteral("paneledChatView")) && w.item(QStringLiteral("paneledChatView"))->isVisible());
        for (const char *slot : {"left", "right", "bottom"}) {
            QQuickItem *rail = w.item(QStringLiteral("edgeRail_") + QLatin1String(slot));
            QVERIFY2(rail && rail->isVisible(), slot);
            // The side rails are thin in width and the bottom one in height; the smaller of the
            // two is the thickness in both cases.
            QCOMPARE(qMin(rail->width(), rail->height()), 12.0);
        }
        // A click on a rail opens its add menu; an entry adds the panel there.
        clickCentre(w.window, w.item(QStringLiteral("edgeRail_right")));
        QObject *menu = nullptr;
        // The assignment sits inside the condition so that each retry looks the menu up again. A
        // popup's opened property turns true only when its opening is complete, so the entry is
        // not clicked during the transition.
        QTRY_VERIFY((menu = w.object("railMenu_right")) && menu->property("opened").toBool());
        QQuickItem *entry = w.item(QStringLiteral("addPanel_terminal"));
        QTRY_VERIFY(entry && entry->isVisible());
        clickCentre(w.window, entry);
        QTRY_COMPARE(w.panels().working().right.size(), 1);
        QCOMPARE(w.panels().working().right.first().kind, PanelKind::terminal);
        // A rail stands only for an empty place: with a panel on the right, its rail has to go.
        QTRY_VERIFY(!w.item(QStringLiteral("edgeRail_right"))->isVisible());
        // The subtitle is the last part of the chat's worktree path, which load() ends in
        // fix-login.
        QCOMPARE(w.item(QStringLiteral("panelSubtitle"))->property("text").toString(), QStringLiteral("fix-login"));
    }

    // Panels placed on the home page stand around the chat once one opens: the bottom row
    // under it, as tall as the model says, its header where the row is.
    void aChatOpenedLaterGetsItsPanelsLaidOut()
    {
        PanelsWindow w;
        QVERIFY(w.load(QSize(1440, 900), false));
        // The size changes while no chat is open, so the panels must later be laid out for 1100 by
        // 700 and not for the size the window was loaded with.
        w.window->resize(1100, 700);
        // A fixed shell keeps the result independent of the one set for the user who runs the
        // test.
        qputenv("SHELL", "/bin/sh");
        // The shell is to start in the chat's worktree, so the folder has to be on disk before the
        // panel and the chat come together.
        QVERIFY(QDir().mkpath(w.fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"))));
        setAppearance(w.fixture.settings, Appearance::light);
        // Leaves the terminal as the only panel, so the lookup of panelHeader below can mean just
        // one header.
        w.panels().clearWorking();
        w.panels().add(PanelKind::terminal, PanelSlot::bottom);
        // Comes last on purpose: the case under test is a chat that appears when the panels
        // already have their places.
        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        QTRY_VERIFY(w.item(QStringLiteral("paneledChatView")) && w.item(QStringLiteral("paneledChatView"))->isVisible());
        w.settle();
        QQuickItem *chat = w.item(QStringLiteral("chatView"));
        QQuickItem *header = w.item(QStringLiteral("panelHeader"));
        QVERIFY(chat && header);
        // Guards the comparison below, which a row collapsed to nothing could also pass.
        QVERIFY(w.state.panels()->bottomHeight() > 100);
        // The chat and the header have different parents, so both edges are brought to scene
        // coordinates before they are compared.
        const qreal chatBottom = chat->mapToScene(QPointF(0, chat->height())).y();
        const qreal headerTop = header->mapToScene(QPointF(0, 0)).y();
        QVERIFY2(headerTop >= chatBottom, qPrintable(QStringLiteral("header at %1, chat ends at %2").arg(headerTop).arg(chatBottom)));
    }

    // The terminal's view stays while chats change under it: each chat gets its own shell, and
    // coming back shows the one it left.
    void switchingChatsAndBackKeepsTheShell()
    {
        PanelsWindow w;
        qputenv("SHELL", "/bin/sh");
        // Both chats get the same worktree. Shells kept by folder would then be shared, so two
        // different process IDs show that the shell belongs to the chat.
        const QString worktree = w.fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"));
        QVERIFY(QDir().mkpath(worktree));
        QVERIFY(w.load());
        w.fixture.addSession(QStringLiteral("chat-b"), w.fixture.store->projects().first().id(), {},
                             [&](Session &s) { s.worktreePath = worktree; });
        w.panels().add(PanelKind::terminal, PanelSlot::bottom);
        // Gives the process ID only when the view exists, holds a terminal session and that
        // session is running, and -1 otherwise. Waiting for a value above 0 thus waits for all
        // three.
        const auto shownShell = [&w]() -> pid_t {
            QQuickItem *view = w.item(QStringLiteral("terminalView"));
            auto *session = view ? qobject_cast<TerminalSession *>(view->property("session").value<QObject *>()) : nullptr;
            return session && session->state() == TerminalSession::State::Running ? session->pid() : -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(shownShell() > 0, 10000);
        const pid_t first = shownShell();
        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-b")));
        // The comparison with the first shell is needed because the view may still show it for a
        // moment after the chat has changed.
        QTRY_VERIFY_WITH_TIMEOUT(shownShell() > 0 && shownShell() != first, 10000);
        const pid_t second = shownShell();
        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        QTRY_COMPARE_WITH_TIMEOUT(shownShell(), first, 10000);
        // Two sessions for two chats: coming back took the first one up again and did not start a
        // third.
        QCOMPARE(w.state.terminalPool()->size(), 2);
        // Signal 0 delivers nothing and only asks whether the process exists, which shows that the
        // hidden chat's shell lives on.
        QVERIFY(::kill(second, 0) == 0);
    }

    void dragAHeaderOntoARailAndOntoAStack()
    {
        PanelsWindow w;
        QVERIFY(w.load());
        const QUuid editor = w.panels().add(PanelKind::editor, PanelSlot::left);
        const QUuid terminal = w.panels().add(PanelKind::terminal, PanelSlot::bottom);
        // Both headers must exist before they are picked by position in the list.
        QTRY_COMPARE(w.items(QStringLiteral("panelHeader")).size(), 2);
        w.settle();
        // Adding the two panels is set-up; from here on only the drops are counted.
        w.writes = 0;

        // Takes the editor's header to be the first found; the comparison of the moved panel's ID
        // below would fail if it were the terminal's.
        QQuickItem *header = w.items(QStringLiteral("panelHeader")).first();
        QQuickItem *rail = w.item(QStringLiteral("edgeRail_right"));
        w.drag(centreOf(header) - QPoint(40, 0), centreOf(rail));
        QTRY_COMPARE(w.panels().working().right.size(), 1);
        QCOMPARE(w.panels().working().right.first().id, editor);
        QVERIFY(w.panels().working().left.isEmpty());
        // The panel leaves one column and joins another, yet the whole drop is saved as a single
        // write.
        QCOMPARE(w.writes, 1);
        QTRY_VERIFY(w.item(QStringLiteral("edgeRail_left"))->isVisible());

        QQuickItem *bottomHeader = nullptr;
        // The editor's header now stands in another column, so its order in the list says little.
        // The terminal's header is found by its panel's ID instead.
        for (QQuickItem *h : w.items(QStringLiteral("panelHeader"))) {
            // The items carry the ID in upper case and without braces, while QUuid writes lower
            // case, hence the conversion before comparing.
            if (h->property("instanceID").toString() == terminal.toString(QUuid::WithoutBraces).toUpper())
                bottomHeader = h;
        }
        QVERIFY(bottomHeader);
        // The right column has only just appeared and moved other items, so a frame is laid out
        // before the points for the drag are read.
        w.settle();
        QQuickItem *stack = w.item(QStringLiteral("panelStack_right"));
        // The drop point lies 80 pixels below the middle of the stack, under the editor, and the
        // terminal is expected after it as the last of the two.
        w.drag(centreOf(bottomHeader) - QPoint(40, 0), centreOf(stack) + QPoint(0, 80));
        QTRY_COMPARE(w.panels().working().right.size(), 2);
        QCOMPARE(w.panels().working().right.last().id, terminal);
        QVERIFY(w.panels().working().bottom.isEmpty());
        QCOMPARE(w.writes, 2);
    }

    void dragAHandleAndCancelADrag()
    {
        PanelsWindow w;
        QVERIFY(w.load());
        w.panels().add(PanelKind::fileExplorer, PanelSlot::left);
        QQuickItem *handle = nullptr;
        QTRY_VERIFY((handle = w.item(QStringLiteral("resizeHandle_left"))) && handle->isVisible());
        w.settle();
        w.writes = 0;
        const double start = w.state.panels()->leftWidth();
        const QPoint at = centreOf(handle);
        // The button stays down: what follows looks at the width while the drag is still going on.
        w.drag(at, at + QPoint(60, 0), false);
        // The model the window reads and the working layout in the store both follow the pointer
        // at once. Only the saving waits for the release, so the count below is still 0.
        QCOMPARE(w.state.panels()->leftWidth(), start + 60);
        QCOMPARE(w.panels().working().leftWidth, start + 60);
        QCOMPARE(w.writes, 0);
        QTest::mouseRelease(w.window, Qt::LeftButton, {}, at + QPoint(60, 0));
        QCOMPARE(w.writes, 1);
        w.settle();
        // The handle followed: it stands right of the column, at its new width.
        QQuickItem *view = w.item(QStringLiteral("paneledChatView"));
        // In the view's own coordinates the column starts at 0, so the handle's left edge equals
        // the column's width. Equality rules out a handle left behind at its old place.
        QTRY_COMPARE(handle->mapToItem(view, QPointF(0, 0)).x(), start + 60);

        // Esc during a drag puts the size back; the release after it changes nothing.
        const QPoint again = centreOf(handle);
        // The handle now stands at start + 60, so a drag 50 pixels to the left gives start + 10.
        w.drag(again, again + QPoint(-50, 0), false);
        QCOMPARE(w.panels().working().leftWidth, start + 10);
        QTest::keyClick(w.window, Qt::Key_Escape);
        QCOMPARE(w.panels().working().leftWidth, start + 60);
        // The button is still down here. Had the drag survived Esc, this move would have set the
        // width to start - 20.
        QTest::mouseMove(w.window, again + QPoint(-80, 0));
        QCOMPARE(w.panels().working().leftWidth, start + 60);
        QTest::mouseRelease(w.window, Qt::LeftButton, {}, again + QPoint(-80, 0));
        QCOMPARE(w.panels().working().leftWidth, start + 60);
        QVERIFY(w.state.panels()->resizingSlot().isEmpty());
        // Still the one write of the first drag: a cancelled drag saves nothing, not even the
        // width it put back.
        QCOMPARE(w.writes, 1);
    }

    // The Panels menu's kinds open their places; an entry adds that kind there.
    void addFromThePanelsMenu_data()
    {
        // The strings are the raw values of the panel kinds and slots and also parts of the menu's
        // object names, so one spelling serves both the lookup and the check.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("slot");
        QTest::newRow("files on the left") << "fileExplorer" << "left";
        QTest::newRow("editor on the right") << "editor" << "right";
        QTest::newRow("terminal at the bottom") << "terminal" << "bottom";
    }
    void addFromThePanelsMenu()
    {
        QFETCH(QString, kind);
        QFETCH(QString, slot);
        PanelsWindow w;
        QVERIFY(w.load());
        qputenv("SHELL", "/bin/sh");
        QVERIFY(QDir().mkpath(w.fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"))));
        QQuickItem *button = w.item(QStringLiteral("panelsButton"));
        QTRY_VERIFY(button && button->isVisible());
        clickCentre(w.window, button);
        // The submenus are looked up right after this without waiting, so the parent menu has to
        // be open first.
        QTRY_VERIFY(w.object("panelsMenu")->property("opened").toBool());
        // The menu's entry for the kind, which opens the kind's submenu.
        const QObject *kindMenu = w.window->findChild<QObject *>(QStringLiteral("addMenu_") + kind);
        QVERIFY(kindMenu);
        QQuickItem *opener = nullptr;
        // Walks the whole item tree and matches on the submenu the entry opens, not on a name. The
        // class is tested by its name, which needs no private Qt header.
        const std::function<void(QQuickItem *)> find = [&](QQuickItem *at) {
            if (at->inherits("QQuickMenuItem") && at->property("subMenu").value<QObject *>() == kindMenu)
                opener = at;
            for (QQuickItem *child : at->childItems())
                find(child);
        };
        // The comma operator repeats the walk on each retry and then tests what it found. The
        // extra parentheses keep the comma from splitting the macro's argument.
        QTRY_VERIFY((find(w.window->contentItem()), opener));
        clickCentre(w.window, opener);
        QTRY_VERIFY(kindMenu->property("opened").toBool());
        QQuickItem *entry = nullptr;
        QTRY_VERIFY((entry = w.item(QStringLiteral("add_") + kind + QLatin1Char('_') + slot)) && entry->isVisible());
        // Brings the pointer onto the entry before the press, as a hand does when it moves from
        // the parent menu into the submenu.
        QTest::mouseMove(w.window, centreOf(entry));
        clickCentre(w.window, entry);
        // Dereferenced without a check, so the rows must hold strings that are valid raw values.
        const PanelSlot place = *fromRawValue<PanelSlot>(slot);
        QTRY_COMPARE(w.panels().working().panels(place).size(), 1);
        QCOMPARE(w.panels().working().panels(place).first().kind, *fromRawValue<PanelKind>(kind));
        // Choosing an entry has to close the parent menu too, not just the submenu it stands in.
        QTRY_VERIFY(!w.object("panelsMenu")->property("visible").toBool());
    }

    void theMenuTheAlertAndTheSheet()
    {
        PanelsWindow w;
        QVERIFY(w.load());
        w.panels().add(PanelKind::terminal, PanelSlot::bottom);
        QQuickItem *button = w.item(QStringLiteral("panelsButton"));
        QTRY_VERIFY(button && button->isVisible());
        clickCentre(w.window, button);
        QObject *menu = nullptr;
        QTRY_VERIFY((menu = w.object("panelsMenu")) && menu->property("opened").toBool());
        // Nothing is saved yet, so the section for layouts is hidden, while the entry that clears
        // the panels is there with a terminal placed.
        QVERIFY(!w.item(QStringLiteral("layoutsSection"))->isVisible());
        QVERIFY(w.item(QStringLiteral("clearPanelsEntry"))->isVisible());
        QTest::keyClick(w.window, Qt::Key_Escape);
        // Visible stays true until the closing is complete, so waiting for it keeps the next click
        // from meeting a menu that is still on its way out.
        QTRY_VERIFY(!menu->property("visible").toBool());

        // Save Current Layout…: the alert opens with focus in its field.
        clickCentre(w.window, button);
        QTRY_VERIFY(menu->property("opened").toBool());
        clickCentre(w.window, w.item(QStringLiteral("saveLayoutEntry")));
        auto *alert = w.object("saveLayoutAlert");
        QTRY_VERIFY(alert->property("opened").toBool());
        QQuickItem *field = w.item(QStringLiteral("layoutNameField"));
        // Keys sent before the focus arrives would go to some other item and the name would lose
        // its first letters.
        QTRY_VERIFY(field->hasActiveFocus());
        typePanelText(w.window, QStringLiteral("Shell"));
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_VERIFY(!alert->property("visible").toBool());
        QCOMPARE(w.panels().saved().size(), 1);
        QCOMPARE(w.panels().saved().first().name, QStringLiteral("Shell"));

        // Cancel leaves nothing; the next opening starts empty.
        w.state.panels()->startSaveLayout();
        QTRY_VERIFY(alert->property("opened").toBool());
        typePanelText(w.window, QStringLiteral("Draft"));
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!w.state.panels()->savingLayout());
        QCOMPARE(w.panels().saved().size(), 1);

        // The menu lists the layout with its check mark; Manage Layouts… opens the sheet.
        clickCentre(w.window, button);
        QTRY_VERIFY(menu->property("opened").toBool());
        QVERIFY(w.item(QStringLiteral("layoutsSection"))->isVisible());
        // The layout was saved from the panels as they stand and nothing has moved since, so it is
        // the one marked as current.
        QCOMPARE(w.item(QStringLiteral("layoutEntry"))->property("symbol").toString(), QStringLiteral("checkmark"));
        clickCentre(w.window, w.item(QStringLiteral("manageLayoutsEntry")));
        auto *sheet = w.object("manageLayoutsSheet");
        QTRY_VERIFY(sheet->property("opened").toBool());
        // The sheet too puts the focus in its field, and the name typed below relies on that.
        QTRY_VERIFY(w.item(QStringLiteral("saveAsField"))->hasActiveFocus());
        QTRY_COMPARE(w.items(QStringLiteral("layoutRow")).size(), 1);
        // With no name typed there is nothing to save under, so the button is off.
        QVERIFY(!w.item(QStringLiteral("saveAsButton"))->isEnabled());
        typePanelText(w.window, QStringLiteral("Two"));
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(w.items(QStringLiteral("layoutRow")).size(), 2);

        // Rename opens with focus in its field; Esc leaves rename, not the sheet.
        clickCentre(w.window, w.items(QStringLiteral("layoutActions")).first());
        QQuickItem *rename = nullptr;
        QTRY_VERIFY((rename = w.item(QStringLiteral("renameLayoutEntry"))) && rename->isVisible());
        clickCentre(w.window, rename);
        QQuickItem *renameField = nullptr;
        // Visible alone is not enough: Esc is sent next and must reach the field, since anywhere
        // else in the sheet it could close the sheet.
        QTRY_VERIFY((renameField = w.item(QStringLiteral("renameLayoutField"))) && renameField->isVisible()
                    && renameField->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(w.state.manageLayouts()->renamingID().isEmpty());
        QVERIFY(sheet->property("visible").toBool());
        clickCentre(w.window, w.item(QStringLiteral("layoutsDone")));
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QVERIFY(!w.state.panels()->managingLayouts());
    }

    void moveAndResizeByKeyboard()
    {
        PanelsWindow w;
        QVERIFY(w.load());
        const QUuid editor = w.panels().add(PanelKind::editor, PanelSlot::left);
        QQuickItem *header = nullptr;
        QTRY_VERIFY((header = w.item(QStringLiteral("panelHeader"))) && header->isVisible());
        w.settle();
        // Gives the header focus as the Tab key would, so that the whole move is done without the
        // mouse. Shift+F10 is the customary key for a context menu.
        header->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(w.window, Qt::Key_F10, Qt::ShiftModifier);
        // Searched under this header and not under the window, so that the menu found is the one
        // belonging to this panel.
        auto *menu = header->findChild<QObject *>(QStringLiteral("panelHeaderMenu"));
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        // The first entry (this place) is disabled: Down lands on "Move to Right column".
        QTest::keyClick(w.window, Qt::Key_Down);
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(w.panels().working().right.size(), 1);
        QCOMPARE(w.panels().working().right.first().id, editor);

        QQuickItem *handle = nullptr;
        QTRY_VERIFY((handle = w.item(QStringLiteral("resizeHandle_right"))) && handle->isVisible());
        w.settle();
        handle->forceActiveFocus(Qt::TabFocusReason);
        w.writes = 0;
        const double start = w.panels().working().rightWidth;
        // Left widens the right column; each press steps, the release writes.
        QTest::keyPress(w.window, Qt::Key_Left);
        // A second press without a release in between stands for a key held down. Two presses add
        // 20, so one step is 10 pixels.
        QTest::keyPress(w.window, Qt::Key_Left);
        QCOMPARE(w.panels().working().rightWidth, start + 20);
        QCOMPARE(w.writes, 0);
        QTest::keyRelease(w.window, Qt::Key_Left);
        // However many steps were made, letting go of the key writes once, like the release of a
        // dragged handle.
        QCOMPARE(w.writes, 1);
        QCOMPARE(w.panels().working().rightWidth, start + 20);
    }

    void theChatKeepsItsWidthInTheSmallestWindow()
    {
        PanelsWindow w;
        QVERIFY(w.load(QSize(900, 560)));
        PanelLayout wide = w.panels().working();
        wide.left = {PanelInstance{QUuid::createUuid(), PanelKind::fileExplorer}};
        wide.right = {PanelInstance{QUuid::createUuid(), PanelKind::editor}};
        // The two columns ask for 1600 pixels together in a window 900 wide. For the chat to keep
        // its 360, they can have at most 540 between them.
        wide.leftWidth = 800;
        wide.rightWidth = 800;
        w.panels().setWorking(wide);
        QQuickItem *centre = w.item(QStringLiteral("chatCentre"));
        QTRY_VERIFY(centre->width() >= 360);
        // Only the widths shown are cut down; the layout keeps the 800 it was given, so fitting a
        // small window does not overwrite the chosen size.
        QCOMPARE(w.panels().working().leftWidth, 800.0);
    }

    // An editor on the right leaves the chat's header buttons inside the chat, clear of every
    // column, and the Git button still opens its menu.
    void headerButtonsStayInsideTheChat_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("900x560") << QSize(900, 560);
        QTest::newRow("1200x800") << QSize(1200, 800);
        QTest::newRow("1440x900") << QSize(1440, 900);
    }
    void headerButtonsStayInsideTheChat()
    {
        QFETCH(QSize, size);
        PanelsWindow w;
        // A long title and a long branch name make the header as crowded as it gets, the case in
        // which buttons would be pushed out.
        QVERIFY(w.load(size, true, [](Session &s) {
            s.title = QStringLiteral("Fix the login form's validation of long e-mail addresses");
            s.branch = QStringLiteral("kelvane/fix-the-login-forms-validation-of-long-addresses");
        }));
        w.panels().add(PanelKind::editor, PanelSlot::right);
        QQuickItem *column = nullptr;
        QTRY_VERIFY((column = w.item(QStringLiteral("panelStack_right"))) && column->isVisible());
        w.settle();
        // The buttons, the chat and the columns sit at different depths of the item tree; scene
        // coordinates make their rectangles comparable.
        const auto sceneRect = [](const QQuickItem *item) {
            return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        };
        const QRectF chat = sceneRect(w.item(QStringLiteral("chatView")));
        // The resize handle counts as a column of its own, because a handle reaching over the
        // chat's edge could cover a button even where the panel does not.
        QList<QRectF> columns{sceneRect(column), sceneRect(w.item(QStringLiteral("resizeHandle_right")))};
        for (const char *name : {"gitMenuButton", "exportButton", "renameButton"}) {
            QQuickItem *button = w.item(QString::fromLatin1(name));
            QVERIFY2(button && button->isVisible(), name);
            const QRectF at = sceneRect(button);
            QVERIFY2(chat.contains(at), qPrintable(QStringLiteral("%1 at %2..%3, the chat %4..%5")
                                                       .arg(QLatin1String(name))
                                                       .arg(at.left())
                                                       .arg(at.right())
                                                       .arg(chat.left())
                                                       .arg(chat.right())));
            // Lying inside the chat does not exclude this overlap, since a column could itself lie
            // over the chat.
            for (const QRectF &place : columns)
                QVERIFY2(!place.intersects(at), name);
        }
        // A button covered by another item would pass the checks on geometry, but the click would
        // not reach it.
        clickCentre(w.window, w.item(QStringLiteral("gitMenuButton")));
        QTRY_VERIFY(w.object("gitMenu")->property("opened").toBool());
    }

    // Where the chat works reads in the header's captions, which end before the buttons beside
    // them, cut where the header is narrow.
    void headerCaptionsEndBeforeTheButtons_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("slot");
        QTest::newRow("the smallest window, Files left") << QSize(900, 588) << int(PanelSlot::left);
        QTest::newRow("the smallest window, Terminal below") << QSize(900, 588) << int(PanelSlot::bottom);
        QTest::newRow("1200, an editor right") << QSize(1200, 800) << int(PanelSlot::right);
    }
    void headerCaptionsEndBeforeTheButtons()
    {
        QFETCH(QSize, size);
        QFETCH(int, slot);
        PanelsWindow w;
        // Replaces the worktree path from load() with a longer one, so that the folder's caption
        // needs room as well as the branch's.
        QVERIFY(w.load(size, true, [&](Session &s) {
            s.title = QStringLiteral("Fix the login form");
            s.branch = QStringLiteral("kelvane/fix-the-login-forms-validation-of-long-addresses");
            s.worktreePath = w.fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-the-login-forms-validation"));
        }));
        // The kind follows from the slot: an editor on the right, the files on the left, a
        // terminal at the bottom.
        w.panels().add(slot == int(PanelSlot::right) ? PanelKind::editor : slot == int(PanelSlot::left) ? PanelKind::fileExplorer
                                                                                                         : PanelKind::terminal,
                       PanelSlot(slot));
        QQuickItem *git = nullptr;
        QTRY_VERIFY((git = w.item(QStringLiteral("gitMenuButton"))) && git->isVisible());
        // A layout still pending would leave the captions at their old widths, and the edges read
        // below would be out of date.
        QTRY_VERIFY(!layoutPending(w.item(QStringLiteral("workPlace"))));
        w.settle();
        // The Git button's left edge is taken as the start of the whole row of buttons.
        const qreal buttons = git->mapToScene(QPointF(0, 0)).x();
        QQuickItem *cut = nullptr;
        for (const char *name : {"headerProject", "headerBranch", "headerWorktree"}) {
            QQuickItem *caption = w.item(QString::fromLatin1(name));
            QVERIFY2(caption && caption->isVisible(), name);
            const qreal right = caption->mapToScene(QPointF(caption->width(), 0)).x();
            QVERIFY2(right <= buttons, qPrintable(QStringLiteral("%1 ends at %2, the buttons start at %3")
                                                     .arg(QLatin1String(name)).arg(right).arg(buttons)));
            // Remembers that some caption was shortened; which one does not matter to the check
            // that follows.
            if (caption->property("truncated").toBool())
                cut = caption;
        }
        // In the smallest window the branch at least is cut to fit.
        if (size.width() < 1000)
            QVERIFY(cut);
    }

    // The header's buttons tell what they do below themselves: above, the text lay over the
    // build strip that runs just over the chat.
    void headerTooltipsLeaveTheBuildStripClear()
    {
        PanelsWindow w;
        QVERIFY(w.load(QSize(900, 588)));
        QQuickItem *strip = w.item(QStringLiteral("buildStrip"));
        // The height is checked because an empty rectangle intersects nothing, and the test below
        // would then pass with no strip at all.
        QVERIFY(strip && strip->isVisible() && strip->height() > 0);
        for (const char *name : {"gitMenuButton", "exportButton"}) {
            QQuickItem *button = nullptr;
            QTRY_VERIFY((button = w.item(QString::fromLatin1(name))) && button->isVisible());
            w.settle();
            // Only hovers, without a press, as that is what brings up the tip.
            QTest::mouseMove(w.window, centreOf(button));
            // A tip is named after its button, for example gitMenuButtonTip.
            auto *tip = w.object(qPrintable(QString::fromLatin1(name) + QStringLiteral("Tip")));
            QVERIFY2(tip, name);
            QTRY_VERIFY(tip->property("opened").toBool());
            // A popup's x and y are relative to the item it belongs to, here the button, so they
            // are mapped from there to the scene.
            const QPointF origin = button->mapToScene(QPointF(tip->property("x").toReal(), tip->property("y").toReal()));
            const QRectF shown(origin, QSizeF(tip->property("width").toReal(), tip->property("height").toReal()));
            const QRectF banner = strip->mapRectToScene(QRectF(0, 0, strip->width(), strip->height()));
            QVERIFY2(!shown.intersects(banner), qPrintable(QStringLiteral("%1's tip %2..%3, the strip %4..%5")
                                                               .arg(QLatin1String(name)).arg(shown.top()).arg(shown.bottom())
                                                               .arg(banner.top()).arg(banner.bottom())));
            // A tip kept clear of the strip must not run out of the window instead.
            QVERIFY(QRectF(0, 0, w.window->width(), w.window->height()).contains(shown));
            // Takes the pointer to the bottom left corner and waits for the tip to go, so that the
            // next button is tested with no other tip showing.
            QTest::mouseMove(w.window, QPoint(5, w.window->height() - 5));
            QTRY_VERIFY(!tip->property("visible").toBool());
        }
    }

    // How long the main thread takes per frame while a handle is dragged over three panels.
    void resizeFrameCost()
    {
        // Sets no limit on time, which would depend on the machine: the cost is printed, and only
        // the number of writes is checked.
        PanelsWindow w;
        QVERIFY(w.load());
        w.panels().add(PanelKind::fileExplorer, PanelSlot::left);
        w.panels().add(PanelKind::editor, PanelSlot::right);
        w.panels().add(PanelKind::terminal, PanelSlot::bottom);
        QQuickItem *handle = nullptr;
        QTRY_VERIFY((handle = w.item(QStringLiteral("resizeHandle_left"))) && handle->isVisible());
        (void)w.window->grabWindow();
        w.writes = 0;
        const QPoint from = centreOf(handle);
        QTest::mousePress(w.window, Qt::LeftButton, {}, from);
        const int frames = 60;
        qint64 total = 0;
        qint64 worst = 0;
        for (int i = 1; i <= frames; ++i) {
            // Counts the thread's CPU time and not the clock, so time spent waiting or given to
            // other processes stays out of the figure.
            const qint64 before = threadCpuNs();
            // Moves 2 pixels per frame, so each frame has a new width to lay out; the 60 frames
            // make 120 pixels.
            QTest::mouseMove(w.window, from + QPoint(i * 2, 0));
            (void)w.window->grabWindow(); // lays out and renders one frame
            const qint64 spent = threadCpuNs() - before;
            total += spent;
            worst = std::max(worst, spent);
        }
        QCOMPARE(w.writes, 0);
        QTest::mouseRelease(w.window, Qt::LeftButton, {}, from + QPoint(frames * 2, 0));
        QCOMPARE(w.writes, 1);
        // The totals are in nanoseconds; dividing by 1e6 gives milliseconds.
        qInfo("resize over three panels: %.2f ms mean, %.2f ms worst main-thread CPU per frame (%d frames, "
              "rendering by grabWindow)",
              double(total) / frames / 1e6, double(worst) / 1e6, frames);
    }
};

// The test class is declared in this source and not in a header, so its generated meta-object code
// has to be included after it.
QTEST_MAIN(TestPanelsView)
#include "tst_panelsview.moc"
