// The to-do views in the real window, offscreen, over a real store: the home page's groups and
// empty state, a row dragged with the mouse onto another group, the row's menus, the triage
// toggle and its badges, the project page's section, and the capture and edit sheets with their
// keys. Fails on any QML warning.

#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtCore/QPointer>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Builds an idea with a fixed id and with both timestamps set to `created`, so tests control
// identity and age. The triage fields keep their defaults; a test that needs them sets them on the
// returned value.
Todo idea(const QString &id, const QString &text, std::optional<ProjectID> project, double created)
{
    Todo t;
    t.id = TodoID(id);
    t.text = text;
    t.projectID = std::move(project);
    t.createdAt = Timestamp(created);
    t.updatedAt = Timestamp(created);
    return t;
}

// One complete app instance per test: store, theme, window state, QML engine and window. The
// member order matters. Each member is built from those above it, and destruction runs in reverse,
// so the engine and its QML objects go before the state, theme and store they were given.
struct TodoWindow
{
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    // Null until load() succeeds. The lookup helpers below dereference it unchecked, so load()
    // must come first.
    QQuickWindow *window = nullptr;
    // Added by its member initialiser, so every window has this project, even when load() is
    // called without ideas.
    Project alpha = fixture.addProject(QStringLiteral("P-alpha"), QStringLiteral("alpha"),
                                       fixture.environment.path(QStringLiteral("repos/alpha")));

    // Saves the given ideas, lets the store read them, and only then builds the window, so its
    // first frame already has the data. Returns false when no window came up; callers check that
    // before using the helpers.
    bool load(const QList<Todo> &todos = {})
    {
        // Writes straight to the database rather than through the store's addTodo(), which the
        // tests call with just a text and a project. This way the chosen ids, timestamps and
        // triage values are kept.
        for (const Todo &t : todos)
            await(fixture.database->saveTodo(t));
        await(fixture.store->loadTodos());
        window = loadMainWindow(engine, state, QSize(1100, 1000));
        return window != nullptr;
    }

    // Collects the visible items of that name from two searches and merges them without
    // duplicates. Visibility is the effective one, so an item under a hidden parent is left out.
    [[nodiscard]] QList<QQuickItem *> shown(const QString &name) const
    {
        QList<QQuickItem *> result;
        for (QQuickItem *item : itemsNamed(window->contentItem(), name)) {
            if (item->isVisible())
                result << item;
        }
        // The second search follows QObject ownership from the window instead of walking down from
        // the content item, because the two trees need not hold the same items. The contains()
        // check stops an item found by both from counting twice, which would break the size
        // comparisons in the tests.
        for (QQuickItem *item : window->findChildren<QQuickItem *>(name)) {
            if (item->isVisible() && !result.contains(item))
                result << item;
        }
        return result;
    }
    // Gives the first visible match or null, so it serves both for "is shown" and, negated, for
    // "is not shown". Wait for the item before dereferencing the result.
    [[nodiscard]] QQuickItem *one(const QString &name) const
    {
        const QList<QQuickItem *> found = shown(name);
        return found.isEmpty() ? nullptr : found.first();
    }
    // The visible row of a to-do.
    [[nodiscard]] QQuickItem *row(const QString &todoID) const
    {
        for (QQuickItem *item : shown(QStringLiteral("todoRow"))) {
            if (item->property("todoID").toString() == todoID)
                return item;
        }
        return nullptr;
    }
    [[nodiscard]] QQuickItem *group(const QString &name) const
    {
        // Groups are matched by their name property: the project's name, or "Unassigned" for ideas
        // without a project. A group that is not on screen gives null.
        for (QQuickItem *item : shown(QStringLiteral("todoGroup"))) {
            if (item->property("name").toString() == name)
                return item;
        }
        return nullptr;
    }
    // Finds the popup whether or not it is open, unlike opened(), so callers must still check its
    // "opened" or "visible" property.
    [[nodiscard]] QObject *popup(const QString &name) const { return window->findChild<QObject *>(name); }
    // The open one of the popups of that name (every row has its own).
    [[nodiscard]] QObject *opened(const QString &name) const
    {
        // Delegates have no QObject parent: look below every item of the visual tree.
        QList<QQuickItem *> all;
        collectAll(window->contentItem(), all);
        for (QQuickItem *item : all) {
            // Direct children are enough because the loop visits every item itself; a recursive
            // search from each one would only go over the same objects again.
            for (QObject *menu : item->findChildren<QObject *>(name, Qt::FindDirectChildrenOnly)) {
                // A popup's "opened" is true only when it is visible and no enter or exit
                // transition is running, so a menu still animating is not returned.
                if (menu->property("opened").toBool())
                    return menu;
            }
        }
        return nullptr;
    }
    // A visible item showing this text: menu entries, which carry no names of their own.
    [[nodiscard]] QQuickItem *withText(const QString &text) const
    {
        QList<QQuickItem *> all;
        collectAll(window->contentItem(), all);
        for (QQuickItem *item : all) {
            // The class check keeps out other items with the same text, such as a group titled
            // "alpha" behind a menu entry "alpha". Testing the class by name needs no private Qt
            // Quick Controls header.
            if (item->isVisible() && item->inherits("QQuickMenuItem") && item->property("text").toString() == text)
                return item;
        }
        return nullptr;
    }
    // Adds the item itself, then its children depth first. Hidden items are included, so callers
    // filter for visibility.
    static void collectAll(QQuickItem *item, QList<QQuickItem *> &all)
    {
        all << item;
        for (QQuickItem *child : item->childItems())
            collectAll(child, all);
    }
};

// Sends one key click per character to whatever has the focus, so wait for the editor's active
// focus first. Works for Latin-1 text only: toLatin1() turns any other character into 0. Line
// breaks are sent as separate Return clicks.
void typeText(QWindow *window, const QString &text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

// Limits the search to one row, group or section, as the same names occur in several of them. It
// adds no visibility check, so tests ask for isVisible() where that matters.
QQuickItem *inside(QQuickItem *root, const char *name)
{
    return itemNamed(root, QString::fromLatin1(name));
}

} // namespace

class TestTodoViews final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // Starts from an empty store and adds the ideas while the window is up, so it covers the live
    // change from empty state to groups as well as the groups themselves.
    void theHomeSectionShowsTheGroups()
    {
        TodoWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.one(QStringLiteral("todoEmpty")));
        QCOMPARE(w.one(QStringLiteral("todoEmpty"))->property("text").toString(),
                 QStringLiteral("No ideas yet — press Ctrl+T to jot one down."));
        QVERIFY(!w.one(QStringLiteral("triageButton")));
        QVERIFY(w.one(QStringLiteral("addIdeaButton")));

        // Two ideas for alpha and one without a project must give two groups: alpha with two rows
        // and Unassigned with one. The divider checks below rely on these counts.
        await(w.fixture.store->addTodo(QStringLiteral("<b>Fix</b> the login"), w.alpha.id()));
        await(w.fixture.store->addTodo(QStringLiteral("Write the docs"), std::nullopt));
        await(w.fixture.store->addTodo(QStringLiteral("Cache the avatars"), w.alpha.id()));
        QTRY_COMPARE(w.shown(QStringLiteral("todoGroup")).size(), 2);
        QVERIFY(!w.one(QStringLiteral("todoEmpty")));
        QVERIFY(w.one(QStringLiteral("triageButton")));
        QQuickItem *alpha = w.group(QStringLiteral("alpha"));
        QQuickItem *unassigned = w.group(QStringLiteral("Unassigned"));
        QVERIFY(alpha && unassigned);
        QCOMPARE(inside(alpha, "groupIcon")->property("name").toString(), QStringLiteral("folder"));
        QCOMPARE(inside(unassigned, "groupIcon")->property("name").toString(), QStringLiteral("tray"));
        // An idea's text is shown as written, never as markup.
        QQuickItem *first = itemsNamed(alpha, QStringLiteral("todoText")).value(0);
        QCOMPARE(first->property("text").toString(), QStringLiteral("<b>Fix</b> the login"));
        // The text property returns the same string in any format, so the format needs its own
        // check. QML's Text.PlainText has the value of Qt::PlainText, which lets the enum be
        // compared as an int.
        QCOMPARE(first->property("textFormat").toInt(), int(Qt::PlainText));
        // One divider between two rows, none under the last one or in a card of one.
        int dividers = 0;
        // The search can return hidden dividers too, so the visible ones are counted rather than
        // the items.
        for (QQuickItem *d : itemsNamed(alpha, QStringLiteral("rowDivider")))
            dividers += d->isVisible() ? 1 : 0;
        QCOMPARE(dividers, 1);
        for (QQuickItem *d : itemsNamed(unassigned, QStringLiteral("rowDivider")))
            QVERIFY(!d->isVisible());
        QVERIFY(inside(alpha, "groupDigest")->isVisible());
    }

    void aRowDraggedOntoAGroupMovesThere()
    {
        TodoWindow w;
        QVERIFY(w.load({idea(QStringLiteral("A1"), QStringLiteral("In alpha"), w.alpha.id(), 10),
                        idea(QStringLiteral("U1"), QStringLiteral("Loose idea"), std::nullopt, 20)}));
        QTRY_VERIFY(w.row(QStringLiteral("U1")));
        QQuickItem *grab = inside(w.row(QStringLiteral("U1")), "todoGrab");
        QQuickItem *alpha = w.group(QStringLiteral("alpha"));
        QQuickItem *card = inside(alpha, "todoCard");
        QVERIFY(grab && card);
        // The border is a grouped property, reached through its own QObject. It is 1 wide at rest
        // and 2 while the group is the drop target.
        QCOMPARE(card->property("border").value<QObject *>()->property("width").toReal(), 1.0);

        const QPoint from = centreOf(grab);
        const QPoint to = centreOf(card);
        QTest::mousePress(w.window, Qt::LeftButton, {}, from);
        // Moves in twelve parts, as a drag starts only once the pointer has travelled past a
        // threshold with the button down. Step 12 lands exactly on `to`; with a distance of 120
        // pixels each step would cover 10. The short wait lets the event loop handle each move.
        for (int step = 1; step <= 12; ++step) {
            QTest::mouseMove(w.window, from + (to - from) * step / 12);
            QTest::qWait(10);
        }
        // Released before the group has become the target, the row would have nowhere to drop, so
        // wait for the highlight first.
        QTRY_VERIFY(alpha->property("dropTargeted").toBool());
        QCOMPARE(card->property("border").value<QObject *>()->property("width").toReal(), 2.0);
        QTest::mouseRelease(w.window, Qt::LeftButton, {}, to);
        QTRY_COMPARE(w.fixture.store->todo(TodoID(QStringLiteral("U1")))->projectID, std::optional(w.alpha.id()));
        // U1 was the only idea without a project, so the Unassigned group disappears and alpha
        // alone remains.
        QTRY_COMPARE(w.shown(QStringLiteral("todoGroup")).size(), 1);
        // Looks the group up again instead of using `alpha`, since the list may have rebuilt its
        // items after the move.
        QVERIFY(!w.group(QStringLiteral("alpha"))->property("dropTargeted").toBool());
    }

    void aDragLeavingAGroupTakesTheHighlightAway()
    {
        TodoWindow w;
        QVERIFY(w.load({idea(QStringLiteral("A1"), QStringLiteral("In alpha"), w.alpha.id(), 10),
                        idea(QStringLiteral("U1"), QStringLiteral("Loose idea"), std::nullopt, 20)}));
        QTRY_VERIFY(w.row(QStringLiteral("A1")));
        QQuickItem *grab = inside(w.row(QStringLiteral("A1")), "todoGrab");
        QQuickItem *unassigned = w.group(QStringLiteral("Unassigned"));
        const QPoint from = centreOf(grab);
        const QPoint over = centreOf(inside(unassigned, "todoCard"));
        // Straight above the target card and 30 pixels over the top edge of the whole section, so
        // the point lies outside every group.
        const QPoint away(over.x(), int(w.one(QStringLiteral("todoSection"))->mapToScene({0, 0}).y()) - 30);
        QTest::mousePress(w.window, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 10; ++step) {
            QTest::mouseMove(w.window, from + (over - from) * step / 10);
            QTest::qWait(10);
        }
        QTRY_VERIFY(unassigned->property("dropTargeted").toBool());
        for (int step = 1; step <= 5; ++step) {
            QTest::mouseMove(w.window, over + (away - over) * step / 5);
            QTest::qWait(10);
        }
        QTRY_VERIFY(!unassigned->property("dropTargeted").toBool());
        QTest::mouseRelease(w.window, Qt::LeftButton, {}, away);
        // The idea is in alpha already, so a retrying comparison would pass at once. The fixed
        // wait gives an unwanted move time to reach the store before the check.
        QTest::qWait(50);
        QCOMPARE(w.fixture.store->todo(TodoID(QStringLiteral("A1")))->projectID, std::optional(w.alpha.id()));
    }

    // The steps build on each other: U1 is marked done, then A1 is moved out of alpha, edited and
    // finally deleted. A1's row is looked up before each menu, because the move puts it in another
    // group.
    void theRowMenusOpenAndAct()
    {
        TodoWindow w;
        QVERIFY(w.load({idea(QStringLiteral("A1"), QStringLiteral("In alpha"), w.alpha.id(), 10),
                        idea(QStringLiteral("U1"), QStringLiteral("Loose idea"), std::nullopt, 20)}));
        QTRY_VERIFY(w.row(QStringLiteral("U1")));
        QQuickItem *loose = w.row(QStringLiteral("U1"));
        // An idea without a project has to offer a choice of project, so its button opens a menu;
        // one that has a project dispatches directly.
        QCOMPARE(loose->property("dispatchForm").toString(), QStringLiteral("menu"));
        QCOMPARE(w.row(QStringLiteral("A1"))->property("dispatchForm").toString(), QStringLiteral("direct"));

        // The Dispatch menu of an unassigned idea lists the projects.
        clickCentre(w.window, inside(loose, "dispatchButton"));
        QObject *dispatchMenu = nullptr;
        // The assignment sits inside the macro so that the lookup is repeated on each try and the
        // pointer is kept once found. The extra parentheses mark the assignment as intended.
        QTRY_VERIFY((dispatchMenu = w.opened(QStringLiteral("dispatchMenu"))));
        QTRY_VERIFY(w.withText(QStringLiteral("alpha")));
        QTest::keyClick(w.window, Qt::Key_Escape);
        // Waits until the menu is fully gone, as an open popup could take the next click meant for
        // the row.
        QTRY_VERIFY(!dispatchMenu->property("visible").toBool());

        // The overflow menu: "Mark done" closes the idea.
        clickCentre(w.window, inside(loose, "todoMoreButton"));
        QQuickItem *done = nullptr;
        QTRY_VERIFY((done = w.one(QStringLiteral("doneItem"))));
        QVERIFY(w.one(QStringLiteral("editItem")));
        QVERIFY(w.one(QStringLiteral("deleteItem")));
        clickCentre(w.window, done);
        QTRY_COMPARE(w.fixture.store->todo(TodoID(QStringLiteral("U1")))->status, TodoStatus::done);

        // "Move to" opens its submenu; the unassigned entry takes the idea out of alpha.
        clickCentre(w.window, inside(w.row(QStringLiteral("A1")), "todoMoreButton"));
        QQuickItem *moveItem = nullptr;
        QTRY_VERIFY((moveItem = w.withText(QStringLiteral("Move to"))));
        QObject *more = w.opened(QStringLiteral("todoMoreMenu"));
        QVERIFY(more);
        // The idea leaves alpha: its row, and the menus with it, may be gone before they close.
        QPointer<QObject> move = more->findChild<QObject *>(QStringLiteral("moveMenu"));
        QVERIFY(move);
        clickCentre(w.window, moveItem);
        // The submenu must be fully open before its entry is clicked; during the transition the
        // entry could still be moving.
        QTRY_VERIFY(move->property("opened").toBool());
        QQuickItem *unassigned = nullptr;
        QTRY_VERIFY((unassigned = w.withText(QStringLiteral("Unassigned"))));
        clickCentre(w.window, unassigned);
        QTRY_COMPARE(w.fixture.store->todo(TodoID(QStringLiteral("A1")))->projectID, std::nullopt);
        // Either outcome counts as closed: the QPointer turns null if the menu was destroyed with
        // its row, otherwise the menu must have become invisible.
        QTRY_VERIFY(!move || !move->property("visible").toBool());

        // "Edit…" opens the edit sheet on that idea.
        clickCentre(w.window, inside(w.row(QStringLiteral("A1")), "todoMoreButton"));
        QQuickItem *edit = nullptr;
        QTRY_VERIFY((edit = w.one(QStringLiteral("editItem"))));
        clickCentre(w.window, edit);
        QObject *sheet = w.popup(QStringLiteral("editTodoSheet"));
        QTRY_VERIFY(sheet->property("opened").toBool());
        QCOMPARE(w.one(QStringLiteral("ideaEditor"))->property("text").toString(), QStringLiteral("In alpha"));
        // Keys go to the focused item, so typing before the editor has the focus would lose
        // characters.
        QTRY_VERIFY(w.one(QStringLiteral("ideaEditor"))->hasActiveFocus());
        // Ctrl+End puts the cursor behind the existing text, so typing " now" turns "In alpha"
        // into "In alpha now" wherever the cursor started.
        QTest::keyClick(w.window, Qt::Key_End, Qt::ControlModifier);
        typeText(w.window, QStringLiteral(" now"));
        QTest::keyClick(w.window, Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QTRY_COMPARE(w.fixture.store->todo(TodoID(QStringLiteral("A1")))->text, QStringLiteral("In alpha now"));

        // Delete asks nothing.
        clickCentre(w.window, inside(w.row(QStringLiteral("A1")), "todoMoreButton"));
        QQuickItem *remove = nullptr;
        QTRY_VERIFY((remove = w.one(QStringLiteral("deleteItem"))));
        clickCentre(w.window, remove);
        // The lookup comes back empty once the idea is deleted, with no confirmation step between
        // the click and the removal.
        QTRY_VERIFY(!w.fixture.store->todo(TodoID(QStringLiteral("A1"))));
    }

    // A is older but ranked 1 (low), B is newer and ranked 0 (critical). With the sort on, the
    // lower rank comes first, so B must stand above A.
    void theToggleSortsAndShowsTheBadges()
    {
        TodoWindow w;
        Todo a = idea(QStringLiteral("A"), QStringLiteral("Later"), std::nullopt, 10);
        a.triageLevel = TriageLevel::low;
        a.triageRank = 1;
        Todo b = idea(QStringLiteral("B"), QStringLiteral("Sooner"), std::nullopt, 20);
        b.triageLevel = TriageLevel::critical;
        b.triageRank = 0;
        b.triageReason = QStringLiteral("it crashes");
        QVERIFY(w.load({a, b}));
        QTRY_VERIFY(w.one(QStringLiteral("triageButton")));
        QQuickItem *button = w.one(QStringLiteral("triageButton"));
        QCOMPARE(inside(button, "triageText")->property("text").toString(), QStringLiteral("Triage"));
        QVERIFY(w.one(QStringLiteral("lightbulb")));
        QVERIFY(!w.one(QStringLiteral("triageBadge")));

        clickCentre(w.window, button);
        // Checked without a retry: the click has to switch the store's flag synchronously. The
        // label and badges follow through the QML bindings and are waited for.
        QVERIFY(w.fixture.store->triageSortEnabled());
        QTRY_COMPARE(inside(button, "triageText")->property("text").toString(), QStringLiteral("Triaged"));
        QTRY_COMPARE(w.shown(QStringLiteral("triageBadge")).size(), 2);
        // Impact order, and label cells of one width whatever the level.
        const QList<QQuickItem *> rows = w.shown(QStringLiteral("todoRow"));
        QCOMPARE(rows.size(), 2);
        // Compares scene positions, because the order of the items in a search result need not be
        // their order on screen. It retries until the layout has settled.
        QTRY_VERIFY(w.row(QStringLiteral("B"))->mapToScene({0, 0}).y() < w.row(QStringLiteral("A"))->mapToScene({0, 0}).y());
        const QList<QQuickItem *> badges = w.shown(QStringLiteral("triageBadge"));
        // The badge's parent is the label cell. Both cells share one width, at least that of the
        // wider badge, so the idea texts after them start at the same x whatever the level.
        QCOMPARE(badges[0]->parentItem()->width(), badges[1]->parentItem()->width());
        QVERIFY(badges[0]->parentItem()->width() >= qMax(badges[0]->width(), badges[1]->width()));
        const QList<QQuickItem *> texts = w.shown(QStringLiteral("todoText"));
        QCOMPARE(texts[0]->mapToScene({0, 0}).x(), texts[1]->mapToScene({0, 0}).x());

        clickCentre(w.window, button);
        QVERIFY(!w.fixture.store->triageSortEnabled());
        QTRY_VERIFY(!w.one(QStringLiteral("triageBadge")));
    }

    void theProjectPageShowsItsIdeas()
    {
        TodoWindow w;
        QVERIFY(w.load({idea(QStringLiteral("A1"), QStringLiteral("In alpha"), w.alpha.id(), 10),
                        idea(QStringLiteral("A2"), QStringLiteral("Also alpha"), w.alpha.id(), 20),
                        idea(QStringLiteral("U1"), QStringLiteral("Loose idea"), std::nullopt, 30)}));
        // Opens the project page through the store, without a click in the sidebar; the window
        // follows the store's open project.
        w.fixture.store->setOpenProjectID(w.alpha.id());
        QTRY_VERIFY(w.one(QStringLiteral("projectTodoSection")));
        QQuickItem *section = w.one(QStringLiteral("projectTodoSection"));
        QCOMPARE(inside(section, "projectTodoCount")->property("count").toInt(), 2);
        QVERIFY(inside(section, "triageButton")->isVisible());
        QVERIFY(inside(section, "projectTodoDigest")->isVisible());
        // Counted inside the section only: A1 and A2 belong to alpha, while U1 has no project and
        // must stay out.
        QCOMPARE(itemsNamed(section, QStringLiteral("todoRow")).size(), 2);
        // Its "Add idea" tags the sheet with the project.
        clickCentre(w.window, inside(section, "addIdeaButton"));
        QTRY_VERIFY(w.popup(QStringLiteral("quickTodoSheet"))->property("opened").toBool());
        QCOMPARE(w.fixture.store->quickTodoProjectID(), std::optional(w.alpha.id()));
        QCOMPARE(w.one(QStringLiteral("selectedProject"))->property("text").toString(), QStringLiteral("alpha"));
        QTest::keyClick(w.window, Qt::Key_Escape);
        // Closing with Escape must also clear the store's flag, not just hide the popup.
        QTRY_VERIFY(!w.fixture.store->quickTodoPresented());
    }

    // Runs the sheet twice in one window: first a two-line idea that is added and run, then a
    // plain add. The second round also shows that the first left no text behind.
    void theCaptureSheetKeys()
    {
        TodoWindow w;
        QVERIFY(w.load());
        QTest::keyClick(w.window, Qt::Key_T, Qt::ControlModifier);
        QObject *sheet = w.popup(QStringLiteral("quickTodoSheet"));
        QTRY_VERIFY(sheet->property("opened").toBool());
        QQuickItem *editor = w.one(QStringLiteral("ideaEditor"));
        QTRY_VERIFY(editor->hasActiveFocus());
        QVERIFY(w.one(QStringLiteral("ideaPlaceholder")));
        // Both buttons start disabled because the editor is empty. Text alone enables Save; Run
        // now needs a project as well.
        QVERIFY(!w.one(QStringLiteral("saveButton"))->isEnabled());
        QVERIFY(!w.one(QStringLiteral("runNowButton"))->isEnabled());

        // Return is a line break: nothing is added and the sheet stays.
        typeText(w.window, QStringLiteral("  first line"));
        QTest::keyClick(w.window, Qt::Key_Return);
        typeText(w.window, QStringLiteral("second line  "));
        QTest::keyClick(w.window, Qt::Key_Return);
        QVERIFY(!w.one(QStringLiteral("ideaPlaceholder")));
        QVERIFY(sheet->property("visible").toBool());
        QVERIFY(w.fixture.store->todos().isEmpty());
        QVERIFY(w.one(QStringLiteral("saveButton"))->isEnabled());
        // Without a project there is nothing to run.
        QVERIFY(!w.one(QStringLiteral("runNowButton"))->isEnabled());
        // The shortcut follows the same rule as the disabled button: without a project it must
        // neither add the idea nor close the sheet.
        QTest::keyClick(w.window, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(sheet->property("visible").toBool());

        // Choose the project from the sheet's menu, then Ctrl+Shift+Return adds and runs.
        clickCentre(w.window, w.one(QStringLiteral("ideaProjectButton")));
        QObject *menu = nullptr;
        QTRY_VERIFY((menu = w.opened(QStringLiteral("sheetProjectMenu"))));
        QQuickItem *alpha = nullptr;
        // The lambda searches again on each try, as the entries appear only when the menu is
        // shown. It looks at visible "menuEntry" items and leaves the one reading "alpha" in
        // `alpha` for the click below.
        QTRY_VERIFY([&] {
            for (QQuickItem *entry : w.shown(QStringLiteral("menuEntry")))
                if (entry->property("text").toString() == QLatin1String("alpha"))
                    alpha = entry;
            return alpha != nullptr;
        }());
        clickCentre(w.window, alpha);
        QTRY_COMPARE(w.one(QStringLiteral("selectedProject"))->property("text").toString(), QStringLiteral("alpha"));
        QTRY_VERIFY(w.one(QStringLiteral("runNowButton"))->isEnabled());
        // The click on the menu may have taken the focus, so it is put back in the editor before
        // the shortcut is sent.
        editor->forceActiveFocus();
        QTest::keyClick(w.window, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QVERIFY(!w.fixture.store->quickTodoPresented());
        QTRY_COMPARE(w.fixture.store->todos().size(), 1);
        // The outer blanks are trimmed and the inner break is kept: the two leading spaces, the
        // two trailing spaces and the last Return are gone, leaving "first line\nsecond line".
        QCOMPARE(w.fixture.store->todos().constFirst().text, QStringLiteral("first line\nsecond line"));
        // A chat starts on it in alpha and opens; the idea is dispatched into it.
        QTRY_COMPARE(w.fixture.store->todos().constFirst().status, TodoStatus::dispatched);
        // Prints the store's own error text on failure, which says more than a mismatch in the
        // comparisons below.
        QVERIFY2(!w.fixture.store->lastError(), qPrintable(w.fixture.store->lastErrorText()));
        QCOMPARE(w.fixture.store->todos().constFirst().projectID, std::optional(w.alpha.id()));
        // The chat now open must be the one recorded on the idea, which ties the navigation to the
        // dispatch.
        QCOMPARE(w.fixture.store->openSessionID(), w.fixture.store->todos().constFirst().dispatchedSessionID);
        // Leaves the chat that was just opened, so the second capture starts from the home page
        // again.
        w.fixture.store->goHome();

        // Ctrl+Return adds; the next sheet starts empty.
        QTest::keyClick(w.window, Qt::Key_T, Qt::ControlModifier);
        QTRY_VERIFY(sheet->property("opened").toBool());
        // Reads the editor through a new lookup rather than the `editor` pointer from the first
        // opening, as the sheet may have rebuilt its content.
        QCOMPARE(w.one(QStringLiteral("ideaEditor"))->property("text").toString(), QString());
        QTRY_VERIFY(w.one(QStringLiteral("ideaEditor"))->hasActiveFocus());
        typeText(w.window, QStringLiteral("another"));
        QTest::keyClick(w.window, Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        // The dispatched idea stays in the store's list, so the plain add brings the count from
        // one to two.
        QTRY_COMPARE(w.fixture.store->todos().size(), 2);
    }
};

// Supplies main(), which creates the application object and runs the slots. The .moc include after
// it is needed because a class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(TestTodoViews)
#include "tst_todoviews.moc"
