/*
 * Drives the sidebar with synthetic mouse events and checks both the QML items and the store
 * behind them. A test makes its own SidebarWindow, calls populate() when it needs rows, then
 * load(), which builds the window state and the window; lookups, clicks and drags go through that
 * window, so load() has to come before them. Rows are found by names such as chatRow-rtl, and
 * outcomes are read from item properties, the store's open ids and its chat summaries. Effects
 * that need the event loop or an animation are awaited with the QTRY macros.
 */
#include "MainWindow/MainWindowState.h"
#include "Sidebar/SidebarRules.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "SidebarStoreData.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// As rich text this would show bold and request an image; as plain text the tags stay readable.
// titlesAreText() expects the string back unchanged.
const QString kHtmlTitle = QStringLiteral("<b>bold</b> <img src=\"http://example.invalid/x.png\">");
// Right-to-left letters followed by a Latin word, so one title mixes both directions.
const QString kRtlTitle = QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD fix");
// Both symbols lie above U+FFFF, so each takes two QChars in a QString; cutting between them would
// break the title.
const QString kEmojiTitle = QStringLiteral("Ship it \U0001F680\U0001F525");

// The real window over a real store with a few projects and chats, offscreen.
struct SidebarWindow
{
    // Member order matters: the theme is built from the fixture's settings, and the state refers
    // to the fixture's store and to the theme. Destruction runs in reverse, so the engine with its
    // QML goes before the objects that QML reads.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    std::unique_ptr<MainWindowState> state;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    // The data fixes the order the fold test relies on: html is the favourite, then fourth (10 s
    // ago), emoji (20 s) and rtl (30 s). The old chat is archived and stays out of sight until its
    // fold is opened. Tests call this before load().
    void populate()
    {
        const Project web = fixture.addProject("web", "<i>web</i>", fixture.environment.path("repos/web"));
        // A project without chats whose second argument is 200 letters long, so the window also
        // has to cope with an overlong text.
        fixture.addProject("empty", QString(200, QLatin1Char('L')), fixture.environment.path("repos/empty"));
        addSidebarChat(fixture, "html", web.id(), [](Session &s) {
            s.title = kHtmlTitle;
            s.favorite = true;
            s.diffStat = DiffStat{2, 12, 3};
        });
        addSidebarChat(fixture, "rtl", web.id(), [](Session &s) {
            s.title = kRtlTitle;
            s.lastTurnDisposition = TurnDisposition::completed;
            s.unseenCompletion = true;
            s.lastUserMessageAt = Timestamp::now().addingSeconds(-30);
        });
        addSidebarChat(fixture, "emoji", web.id(), [](Session &s) {
            s.title = kEmojiTitle;
            s.status = SessionStatus::finished;
            s.autoMode = true;
            s.lastUserMessageAt = Timestamp::now().addingSeconds(-20);
        });
        addSidebarChat(fixture, "fourth", web.id(), [](Session &s) {
            s.title = QStringLiteral("Fourth");
            s.status = SessionStatus::error;
            s.lastUserMessageAt = Timestamp::now().addingSeconds(-10);
        });
        addSidebarChat(fixture, "old", web.id(), [](Session &s) {
            s.title = QStringLiteral("Old");
            s.archived = true;
        });
    }

    // By default every row of the list is in view.
    bool load(QSize size = QSize(1000, 1400))
    {
        state = std::make_unique<MainWindowState>(*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme);
        window = loadMainWindow(engine, *state, size);
        return window != nullptr;
    }

    // The lookup is dereferenced unchecked, so the id must belong to a chat the store holds.
    [[nodiscard]] SessionSummary chat(const QString &id) const { return *fixture.store->summary(SessionID(id)); }
    // The row's swipe state (position -1 to 1, complete once it rests open).
    [[nodiscard]] QObject *swipeOf(const QString &row) const
    {
        // Null when the row is not in the window, so callers can poll this or test the pointer.
        QQuickItem *item = find(row);
        return item ? item->property("swipe").value<QObject *>() : nullptr;
    }

    // A press, a movement in small steps, a release: as a hand drags.
    void drag(QPoint from, QPoint to) const
    {
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        const int steps = 12;
        // Multiplying before dividing makes the last step land exactly on the target: a drag of
        // -120 moves -10 first and -120 at step 12.
        for (int i = 1; i <= steps; ++i)
            QTest::mouseMove(window, from + (to - from) * i / steps);
        QTest::mouseRelease(window, Qt::LeftButton, {}, to);
    }
    // Drags the row sideways by a share of its width (negative: to the left), from its middle
    // for a leftward drag and from near its left edge for a rightward one.
    void swipe(const QString &name, double share) const
    {
        QQuickItem *item = find(name);
        // A failed QVERIFY2 records the failure and leaves this helper, not the test that called
        // it.
        QVERIFY2(item, qPrintable(name));
        const QPoint centre = centreOf(item);
        const int width = int(item->width());
        // Starting 8 px from the left edge leaves room for a long rightward drag. On a row 200
        // wide, a share of 0.95 runs from 8 to 198 and stays on the row; from the middle it would
        // end at 290.
        const QPoint from(share < 0 ? centre.x() : int(item->mapToScene(QPointF(8, 0)).x()), centre.y());
        drag(from, from + QPoint(int(share * width), 0));
    }

    // List delegates have no QObject parent in the window: walk the visual tree instead.
    QList<QQuickItem *> all(const QString &name) const { return itemsNamed(window->contentItem(), name); }
    QQuickItem *find(const QString &name) const { return itemNamed(window->contentItem(), name); }

    void click(const QString &name, Qt::MouseButton button = Qt::LeftButton) const
    {
        QQuickItem *item = find(name);
        QVERIFY2(item, qPrintable(name));
        QVERIFY2(item->isVisible(), qPrintable(name));
        clickCentre(window, item, button);
    }
};

} // namespace

// Test slots share no window or store: each one builds a fresh SidebarWindow, so they may run
// singly or in another order.
class TestSidebarView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void loadsEmpty()
    {
        SidebarWindow w;
        QVERIFY(w.load());
        QTRY_VERIFY(w.find("segment-recents"));
        QVERIFY(w.find("sidebarList"));
    }

    // A chat can have two rows, one under its project and one in the recents; both must follow the
    // store's open chat, whichever of them was clicked.
    void clickingARowOpensItsChat()
    {
        SidebarWindow w;
        w.populate();
        QVERIFY(w.load());
        QTRY_VERIFY(w.find("chatRow-rtl"));
        w.click("chatRow-rtl");
        QCOMPARE(w.fixture.store->openSessionID(), std::optional(SessionID("rtl")));
        QTRY_VERIFY(w.find("chatRow-rtl")->property("selected").toBool());
        QVERIFY(w.find("chatRow-recents-rtl")->property("selected").toBool());

        // The recents row opens the same chat; clicking the open chat again changes nothing.
        w.click("chatRow-recents-html");
        QCOMPARE(w.fixture.store->openSessionID(), std::optional(SessionID("html")));
        w.click("chatRow-html");
        QCOMPARE(w.fixture.store->openSessionID(), std::optional(SessionID("html")));

        // An open project and an open chat exclude each other here: the header click clears the
        // session id and sets the project id.
        w.click("projectHeader-web");
        QCOMPARE(w.fixture.store->openSessionID(), std::nullopt);
        QCOMPARE(w.fixture.store->openProjectID(), std::optional(ProjectID("web")));
    }

    void titlesAreText()
    {
        SidebarWindow w;
        w.populate();
        QVERIFY(w.load());
        QTRY_VERIFY(w.find("chatRow-html"));
        QStringList titles;
        for (QQuickItem *item : w.all("chatTitle")) {
            QCOMPARE(item->property("textFormat").toInt(), int(Qt::PlainText));
            titles << item->property("text").toString();
        }
        QVERIFY(titles.contains(kHtmlTitle));
        QVERIFY(titles.contains(kRtlTitle));
        QVERIFY(titles.contains(kEmojiTitle));
        // Every symbol the sidebar draws is one the table knows.
        for (QQuickItem *glyph : w.all("glyph"))
            QVERIFY2(glyph->property("known").toBool(), qPrintable(glyph->property("name").toString()));
    }

    // A row's menu makes its items when it opens, with the row's current actions.
    void rightClickShowsTheChatsMenu()
    {
        SidebarWindow w;
        w.populate();
        QVERIFY(w.load());
        QTRY_VERIFY(w.find("chatRow-html"));
        // Items are matched by class name because QQuickMenuItem is declared in Qt's private
        // headers. Hidden and disabled entries are left out, and the order of the walk is kept,
        // since the comparison below depends on it.
        const auto shownTitles = [&w] {
            QStringList titles;
            QList<QQuickItem *> items;
            collectItems(w.window->contentItem(), QString(), items);
            for (QQuickItem *item : items) {
                if (item->inherits("QQuickMenuItem") && item->isVisible() && item->isEnabled())
                    titles << item->property("text").toString();
            }
            return titles;
        };
        QVERIFY(shownTitles().isEmpty());
        w.click("chatRow-html", Qt::RightButton);
        // The expected titles come from the same rules the menu is meant to follow, applied to the
        // chat's present summary. Dividers are dropped because shownTitles() collects menu items
        // alone.
        QStringList expected;
        for (const SessionSummary &chat : w.fixture.store->summaries(ProjectID("web"))) {
            if (chat.id() != SessionID("html"))
                continue;
            for (const SidebarRules::MenuItem &item : SidebarRules::chatMenu(chat))
                if (!item.isDivider())
                    expected << item.title;
        }
        // Without this check, two empty lists would compare equal and the test would pass with no
        // menu at all.
        QVERIFY(!expected.isEmpty());
        QTRY_COMPARE(shownTitles(), expected);
    }

    // Each swipe action is the menu's store call: the trailing side's revealed button by a click,
    // the leading side's by a full swipe, which then closes the row again.
    void swipeActionsAct_data()
    {
        // An empty button marks a full swipe that acts by itself; otherwise the drag opens the row
        // and the named button is clicked.
        QTest::addColumn<QString>("chat");
        QTest::addColumn<double>("share");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("value");
        QTest::newRow("archive") << "fourth" << -0.6 << "swipe_archive" << "archived" << true;
        QTest::newRow("archive from the recents") << "recents-emoji" << -0.6 << "swipe_archive" << "archived" << true;
        QTest::newRow("favourite by a full swipe") << "emoji" << 0.95 << "" << "favorite" << true;
        QTest::newRow("unfavourite by a full swipe") << "html" << 0.95 << "" << "favorite" << false;
    }
    void swipeActionsAct()
    {
        QFETCH(QString, chat);
        QFETCH(double, share);
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(bool, value);
        SidebarWindow w;
        w.populate();
        QVERIFY(w.load());
        const QString rowName = QStringLiteral("chatRow-") + chat;
        // Takes the part after the last hyphen: "recents-emoji" gives "emoji" and "fourth" stays
        // whole. The chat ids used here must therefore hold no hyphen.
        const QString id = chat.section(QLatin1Char('-'), -1);
        QTRY_VERIFY(w.find(rowName));
        // Reads the store anew on each call, so QTRY_COMPARE can poll it.
        const auto current = [&] {
            const SessionSummary summary = w.chat(id);
            return field == QLatin1String("archived") ? summary.archived : summary.favorite;
        };
        // The chat must start with the opposite value, or a swipe that does nothing would pass.
        QCOMPARE(current(), !value);
        w.swipe(rowName, share);
        if (!button.isEmpty()) {
            QObject *swipe = w.swipeOf(rowName);
            QVERIFY(swipe);
            QTRY_VERIFY(swipe->property("complete").toBool());
            QCOMPARE(swipe->property("position").toDouble(), share < 0 ? -1.0 : 1.0);
            // The search is limited to this row, as another row can have a button of the same
            // name.
            QQuickItem *action = itemNamed(w.find(rowName), button);
            QVERIFY(action);
            QVERIFY(action->isVisible());
            clickCentre(w.window, action);
        }
        QTRY_COMPARE(current(), value);
        QCOMPARE(w.fixture.store->openSessionID(), std::nullopt);
        if (button.isEmpty()) {
            // The favourite row stays in the list: it closes again after acting.
            QTRY_VERIFY(w.swipeOf(rowName));
            QTRY_COMPARE(w.swipeOf(rowName)->property("position").toDouble(), 0.0);
        }
    }

    // A click on a row that stands open closes it and opens nothing; the next click opens the
    // chat, and the menu still opens on the row.
    void aClickClosesAnOpenRow()
    {
        SidebarWindow w;
        w.populate();
        QVERIFY(w.load());
        QTRY_VERIFY(w.find("chatRow-fourth"));
        w.swipe("chatRow-fourth", -0.6);
        QObject *swipe = w.swipeOf("chatRow-fourth");
        QTRY_VERIFY(swipe->property("complete").toBool());
        QQuickItem *title = nullptr;
        for (QQuickItem *item : itemsNamed(w.find("chatRow-fourth"), QStringLiteral("chatTitle")))
            title = item;
        QVERIFY(title);
        // Clicks the title's own centre, wherever the opened row has moved it, and not the
        // revealed button; the archived check below confirms that.
        clickCentre(w.window, title);
        QTRY_COMPARE(swipe->property("position").toDouble(), 0.0);
        QCOMPARE(w.fixture.store->openSessionID(), std::nullopt);
        QVERIFY(!w.chat("fourth").archived);
        w.click("chatRow-fourth");
        QCOMPARE(w.fixture.store->openSessionID(), std::optional(SessionID("fourth")));
    }

    // A drag that starts up or down is the list's scroll: no row moves aside or opens, whatever
    // sideways wobble the hand adds after.
    void aVerticalDragScrolls()
    {
        SidebarWindow w;
        w.populate();
        const ProjectID web("web");
        // Adds enough chats to overflow the low window. more13 has the earliest message time of
        // the new ones, 113 s ago.
        for (int i = 0; i < 14; ++i) {
            addSidebarChat(w.fixture, QStringLiteral("more%1").arg(i), web, [i](Session &s) {
                s.title = QStringLiteral("More %1").arg(i);
                s.lastUserMessageAt = Timestamp::now().addingSeconds(-100 - i);
            });
        }
        QVERIFY(w.load(QSize(1000, 560)));
        QTRY_VERIFY(w.find("chatRow-recents-more13"));
        QQuickItem *list = w.find("sidebarList");
        QVERIFY(list);
        // With over 200 px to scroll, the 144 px drag cannot run into the end of the list.
        QTRY_VERIFY(list->property("contentHeight").toDouble() > list->height() + 200);
        const QPoint from = centreOf(w.find("chatRow-recents-more13"));
        QTest::mousePress(w.window, Qt::LeftButton, {}, from);
        const int steps = 12;
        // Steps 1 to 6 go straight up, 12 px each; steps 7 to 12 also drift right by 8 px each.
        // The release is therefore at 48 right and 144 up, with the direction long decided.
        for (int i = 1; i <= steps; ++i)
            QTest::mouseMove(w.window, from + QPoint(i > steps / 2 ? (i - steps / 2) * 8 : 0, -12 * i));
        QTest::mouseRelease(w.window, Qt::LeftButton, {}, from + QPoint(48, -12 * steps));
        QTRY_VERIFY(list->property("contentY").toDouble() > 40);
        // Waits for the list to come to rest before the rows are read.
        QTRY_VERIFY(!list->property("moving").toBool());
        for (QQuickItem *item : itemsNamed(list, QStringLiteral("chatTitle"))) {
            // Climbs from the title to the enclosing row; reaching the top without a match leaves
            // null and fails the check below.
            QQuickItem *chatRow = item;
            while (chatRow && !chatRow->objectName().startsWith(QLatin1String("chatRow-")))
                chatRow = chatRow->parentItem();
            QVERIFY(chatRow);
            QCOMPARE(chatRow->property("swipe").value<QObject *>()->property("position").toDouble(), 0.0);
        }
        QCOMPARE(w.fixture.store->openSessionID(), std::nullopt);
        QVERIFY(w.chat("html").favorite);
        QVERIFY(!w.chat("html").archived);
    }

    void togglesFoldAndUnfold()
    {
        SidebarWindow w;
        w.populate();
        QVERIFY(w.load());
        QTRY_VERIFY(w.find("fold-collapse-web"));
        // Favourites first, then the latest message: the oldest chat is the one folded away.
        QVERIFY(w.find("chatRow-rtl"));
        // Of the four unarchived chats three stay, and the button's text counts the one folded
        // away. The recents row of rtl has another name, so it does not disturb the check for
        // absence.
        w.click("fold-collapse-web");
        QTRY_VERIFY(!w.find("chatRow-rtl"));
        QVERIFY(w.find("chatRow-fourth"));
        QCOMPARE(w.find("fold-collapse-web")->property("text").toString(), QStringLiteral("Show 1 more"));

        QVERIFY(!w.find("chatRow-old"));
        w.click("fold-archived-web");
        QTRY_VERIFY(w.find("chatRow-old"));
        QCOMPARE(w.find("chatRow-old")->opacity(), 0.7);

        w.click("segment-control");
        QCOMPARE(w.state->sidebar()->mode(), SidebarMode::control);
        QTRY_VERIFY(!w.find("chatRow-recents-html"));
    }
};

// QTEST_MAIN supplies main() with the application object the window needs. The .moc include must
// follow because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestSidebarView)
#include "tst_sidebarview.moc"
