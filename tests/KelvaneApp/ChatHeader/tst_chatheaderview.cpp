/*
 * Tests the header and the composer controls as they are drawn, by finding QML items by object
 * name, clicking them and reading their properties. Most of the tests load a small window with
 * just these pieces over a screen model and a temporary store. A click travels from the item
 * through the models into the store, and the test then waits until the session record or the
 * redrawn item shows the result. Two tests use the whole main window, where room is shared with
 * side panels. Sessions are added before the window is loaded, and the chat is opened after it.
 */
#include "Chat/ChatScreenModel.h"
#include "ChatHeader/ChatHeaderModel.h"
#include "ChatHeader/ComposerControlsModel.h"
#include "ChatHeader/HeaderPlaces.h"
#include "ChatHeader/ModelMenus.h"
#include "ChatHeader/StatusLine.h"
#include "MainWindow/MainWindowState.h"
#include "Records/ControlFolder.h"
#include "Theme/Icons.h"
#include "Theme/Theme.h"

#include "PopupPlacement.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "RunEvents.h"
#include "ShellStoreFixture.h"
#include "ShellWindow.h"

#include <QtGui/QAccessible>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlProperty>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The header, the branch label and the controls row over one chat screen, in a window of their own.
constexpr auto kPieces = R"(
import QtQuick
import QtQuick.Layouts
import Kelvane

Window {
    id: win
    required property ChatScreenModel screen
    width: 1000
    height: 700
    visible: true
    color: Theme.background
    ColumnLayout {
        anchors.fill: parent
        ChatHeader { Layout.fillWidth: true; screen: win.screen }
        Item { Layout.fillHeight: true }
        ChatBranchLabel { screen: win.screen }
        ComposerControls { Layout.fillWidth: true; Layout.margins: 12; screen: win.screen }
    }
}
)";

// The order of the members is their order of construction: the theme needs the fixture's settings
// and the screen needs its store. Destruction runs backwards, so the window goes first, while the
// engine and the screen it is bound to still exist.
struct Pieces
{
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    ChatScreenModel screen{*fixture.store};
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    // The screen goes in as an initial property because the QML declares it required, and a
    // required property must be set at creation. Returns false if no window could be made; the
    // other helpers go through the window, so they need a successful load first.
    bool load()
    {
        window = createWindow(engine, kPieces, QUrl(QStringLiteral("qrc:/pieces.qml")),
                              {{QStringLiteral("screen"), QVariant::fromValue(&screen)}});
        return window != nullptr;
    }

    template<class T = QQuickItem>
    T *find(const QString &name) const
    {
        // Searches the whole object tree below the window and gives null if no object of that type
        // has the name. Menus and models are not items, so they need the type named, as in
        // find<QObject>.
        return window->findChild<T *>(name);
    }

    [[nodiscard]] bool shown(const QString &name) const
    {
        // An item's visible flag in Qt Quick also takes in its parents, so an item in a hidden
        // group counts as not shown. A missing item counts as not shown too.
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }

    void click(const QString &name) const
    {
        // A menu that has just opened is placed above its button on the next frames, and its
        // items are made anew when the store publishes a change: look the item up each time.
        QTRY_VERIFY2(shown(name) && placedForGood(window.get(), find(name)), qPrintable(name));
        QQuickItem *item = find(name);
        // The mouse event needs window coordinates, so the item's centre is mapped to the scene.
        // An item of 100 by 30 at (200, 40) is clicked at (250, 55).
        QTest::mouseClick(window.get(), Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }

    // The name of the visible symbol an item of a menu shows before its title.
    [[nodiscard]] QString markOf(const QString &itemName) const
    {
        // An absent item gives "no item" and an item without a visible symbol gives an empty
        // string, so a failure message tells the two apart.
        QQuickItem *item = find(itemName);
        if (!item)
            return QStringLiteral("no item");
        for (QObject *child : item->findChildren<QObject *>()) {
            auto *icon = qobject_cast<QQuickItem *>(child);
            // The class is matched by its registered name, which needs no header of the type. The
            // visibility test matters because an item may hold a symbol that is hidden at the
            // moment.
            if (icon && icon->inherits("kelvane::SymbolIcon") && icon->isVisible())
                return icon->property("name").toString();
        }
        return {};
    }
    [[nodiscard]] bool popupInsideWindow(const QString &menuName) const
    {
        // A menu is a popup, which has no geometry of its own in the item tree, so its background
        // item stands for its box. Touching the window's edge still counts as inside.
        QObject *menu = window->findChild<QObject *>(menuName);
        auto *content = menu ? menu->property("background").value<QQuickItem *>() : nullptr;
        if (!content || !content->isVisible())
            return false;
        const QRectF box = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
        return box.left() >= 0 && box.top() >= 0 && box.right() <= window->width() && box.bottom() <= window->height();
    }
    // The menu's items as their accessible texts, "off" after a disabled one.
    [[nodiscard]] QStringList menuTexts(const QString &menuName) const
    {
        // The texts are the items' object names, such as "choice-low", so they stay the same when
        // a caption changes. A disabled one reads "choice-low off".
        QStringList texts;
        QObject *menu = window->findChild<QObject *>(menuName);
        if (!menu)
            return {QStringLiteral("no menu")};
        const int count = menu->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem *item = nullptr;
            // Called by name through the meta-object system, since the menu is known here only as
            // a plain object. A place that yields no item is left out of the list.
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, i));
            if (!item)
                continue;
            if (item->objectName() == QLatin1String("choice-divider")) {
                texts << QStringLiteral("—");
                continue;
            }
            texts << item->objectName() + (item->isEnabled() ? QString() : QStringLiteral(" off"));
        }
        return texts;
    }
    // The items whose content is wider than the room the menu gives it (cut at the menu's edge).
    [[nodiscard]] QStringList cutItems(const QString &menuName) const
    {
        QStringList cut;
        QObject *menu = window->findChild<QObject *>(menuName);
        // A missing menu gives an empty list, the same answer as a menu with nothing cut. Wait for
        // the menu to open before asking.
        const int count = menu ? menu->property("count").toInt() : 0;
        for (int i = 0; i < count; ++i) {
            QQuickItem *item = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, i));
            auto *content = item ? item->property("contentItem").value<QQuickItem *>() : nullptr;
            // Half a pixel is allowed for rounding. Content 100 wide that wants 100.4 passes,
            // while one that wants 100.6 is reported.
            if (content && content->width() + 0.5 < content->implicitWidth())
                cut << item->objectName();
        }
        return cut;
    }
};

} // namespace

// The tests for menus and dialogs use the small window; those on the room in the header and on the
// header's place in the application load the main window.
class TestChatHeaderView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void everySymbolResolves()
    {
        // Names written out in QML can't be taken from a constant, so they are repeated here as
        // text and must be kept in step by hand. The others come from the constants the code
        // itself uses.
        QStringList used{QStringLiteral("pencil"), QStringLiteral("chevron.down"), QStringLiteral("arrow.triangle.merge"),
                         QStringLiteral("bolt.fill"), QStringLiteral("bolt.slash"), QStringLiteral("shippingbox"),
                         QStringLiteral("shippingbox.fill"), QString::fromUtf8(StatusLine::kWaitingIcon),
                         QString::fromUtf8(StatusLine::kBranchIcon), QString::fromUtf8(StatusLine::kTovrixIcon),
                         QString::fromUtf8(TurnReadoutRules::kClockIcon), QString::fromUtf8(ModelMenus::kCheckmark),
                         QString::fromUtf8(ModelMenus::kHouse), QString::fromUtf8(ModelMenus::kSparkles)};
        // The pill is read without a check for an empty result, so the list holds just the stages
        // that have one. Skipped is left out because it shows no pill.
        for (ShipStage stage : {ShipStage::queued, ShipStage::merging, ShipStage::merged, ShipStage::conflicted,
                                ShipStage::failed})
            used << StatusLine::shipPill(stage)->icon;
        for (const QString &name : used)
            QVERIFY2(Icons::knows(name), qPrintable(name));
    }

    void noChatShowsTitleAndRenameOnly()
    {
        Pieces p;
        QVERIFY(p.load());
        QCOMPARE(p.find("chatTitle")->property("text").toString(), QStringLiteral("Session"));
        QVERIFY(!p.shown("statusLine"));
        QVERIFY(!p.shown("workPlace"));
        QVERIFY(p.shown("renameButton"));
        // Auto can be seen without a chat, but Ship depends on Auto being on and stays hidden.
        QVERIFY(p.shown("autoToggle"));
        QVERIFY(!p.shown("shipControl"));
        // The button opens the screen's rename dialog, on an empty draft without a chat.
        p.click("renameButton");
        QVERIFY(p.screen.renaming());
        QCOMPARE(p.screen.renameDraft(), QString());
        p.screen.cancelRename();
    }

    void headerOfAChatWithMenus()
    {
        Pieces p;
        const Project project = p.fixture.addProject("p", "alpha", p.fixture.environment.path("repos/alpha"));
        // The two token numbers are added: 1000 + 234 = 1234, shown as "1.2K tokens". The first
        // alone would give 1K, so the sum is really tested.
        p.fixture.addSession("c1", project.id(),
                {AgentEvent::Kind::userText(TextChunk{QStringLiteral("m"), QStringLiteral("go")}), turnEnded(1000, 234),
                 runEnded(75000)},
                [](Session &s) {
                    // The tags are there on purpose: the title is the user's text and has to
                    // appear letter by letter, tags included.
                    s.title = QStringLiteral("<b>Fix</b> the parser");
                    s.branch = QStringLiteral("kelvane/fix");
                    s.worktreePath = QStringLiteral("/home/u/.kelvane/worktrees/fix-parser");
                    s.diffStat = DiffStat{2, 10, 3};
                    s.model = QStringLiteral("claude-opus-4-8[1m]");
                    s.effort = QStringLiteral("medium");
                });
        QVERIFY(p.load());
        p.fixture.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(p.fixture.store->waitForOpenLoad());

        QTRY_COMPARE(p.find("chatTitle")->property("text").toString(), QStringLiteral("<b>Fix</b> the parser"));
        // With the automatic text format Qt would take the tags for markup and draw bold text,
        // while the text property would still compare equal. So the format is checked as well.
        QCOMPARE(p.find("chatTitle")->property("textFormat").toInt(), int(Qt::PlainText));
        QVERIFY(p.shown("statusLine"));
        QCOMPARE(p.find("tokenCounter")->property("text").toString(), QStringLiteral("1.2K tokens"));
        QVERIFY(p.shown("turnTimer"));
        QCOMPARE(p.find("diffSummary")->property("text").toString(), QStringLiteral("\u00B7 2 files +10 \u22123"));
        QVERIFY(!p.find("diffSummary")->property("truncated").toBool());
        // Narrow, the counts end in an ellipsis inside the line rather than under the buttons.
        p.window->setWidth(420);
        QTRY_VERIFY(p.find("diffSummary")->property("truncated").toBool());
        QQuickItem *counts = p.find("diffSummary");
        // Without this a text squeezed to nothing would pass the next check, as its right edge
        // lies inside the line too.
        QVERIFY(counts->width() > 0);
        // The right edge is mapped into the status line's own coordinates, because the counts need
        // not be a direct child of it. The 0.5 is for rounding.
        QVERIFY(counts->mapToItem(p.find("statusLine"), QPointF(counts->width(), 0)).x()
                <= p.find("statusLine")->width() + 0.5);
        // Back to the full width, which also shows that the ellipsis goes away again. The clicks
        // and menu checks below run at this size.
        p.window->setWidth(1000);
        QTRY_VERIFY(!p.find("diffSummary")->property("truncated").toBool());
        QVERIFY(!p.shown("shipPill"));
        QVERIFY(!p.shown("waitingPill"));
        QVERIFY(p.shown("branchText"));
        QVERIFY(!p.shown("tovrixLabel"));
        // under the title: the project, the branch and the worktree's folder
        QVERIFY(p.shown("workPlace"));
        QCOMPARE(p.find("headerProject")->property("text").toString(), QStringLiteral("alpha"));
        QCOMPARE(p.find("headerBranch")->property("text").toString(), QStringLiteral("kelvane/fix"));
        // The caption is the last part of the worktree path, and the whole path is left to the
        // hint.
        QCOMPARE(p.find("headerWorktree")->property("text").toString(), QStringLiteral("fix-parser"));
        QCOMPARE(p.find("headerWorktree")->property("hint").toString(),
                 QStringLiteral("Worktree: /home/u/.kelvane/worktrees/fix-parser"));

        // The model made inside the QML is fetched so that the stages and waiting chats can be set
        // directly, without a real merge queue or lock.
        auto *header = p.find<ChatHeaderModel>("chatHeaderModel");
        QVERIFY(header);
        header->setShipStages({{SessionID(QStringLiteral("c1")), ShipStage::queued}});
        header->setWaitingForAccess({SessionID(QStringLiteral("c1"))});
        // Read without polling: the bindings have to follow the model's signal at once.
        QVERIFY(p.shown("shipPill"));
        QVERIFY(p.shown("waitingPill"));

        // The model chip named whole, badge included, to the accessibility tree and in its hint.
        QQuickItem *modelButton = p.find("modelMenuButton");
        QCOMPARE(QAccessible::queryAccessibleInterface(modelButton)->text(QAccessible::Name),
                 QStringLiteral("Model: Opus 4.8 1M"));
        // The tooltip text is an attached property, which a plain property() call can't reach.
        // Resolving the name "ToolTip" needs the button's QML context.
        QCOMPARE(QQmlProperty(modelButton, QStringLiteral("ToolTip.text"), qmlContext(modelButton)).read().toString(),
                 QStringLiteral("Model for the next turn: Opus 4.8 1M"));

        // The model menu: the Claude models, the chat's own checked.
        p.click("modelMenuButton");
        // A popup counts as opened only after its opening transition has ended, so the list is not
        // read while the menu is still coming in.
        QTRY_VERIFY(p.find<QObject>("modelMenu")->property("opened").toBool());
        QCOMPARE(p.menuTexts("modelMenu"), (QStringList{"choice-claude-opus-4-8[1m]", "choice-claude-opus-4-8",
                                                         "choice-claude-sonnet-4-6", "choice-claude-haiku-4-5"}));
        // the chat's model carries a drawn check mark, and the button's hint does not lie over the menu
        const QString current = QStringLiteral("choice-") + p.screen.effectiveModel();
        QTRY_VERIFY(p.find(current));
        QVERIFY2(p.markOf(current) == QLatin1String("checkmark"), qPrintable(p.markOf(current)));
        QVERIFY(p.find("modelMenuButton")->property("menuOpen").toBool());
        p.click("choice-claude-sonnet-4-6");
        // The record is checked before the label: the choice goes into the store, and the button's
        // new text comes back from there.
        QTRY_COMPARE(p.fixture.store->openSession()->model, std::optional<QString>(QStringLiteral("claude-sonnet-4-6")));
        QTRY_COMPARE(p.find("modelMenuButton")->property("label").toString(), QStringLiteral("Model: Sonnet 4.6"));

        // The effort menu outside Control: the Zezariruv item is disabled.
        p.click("effortMenuButton");
        QTRY_VERIFY(p.find<QObject>("effortMenu")->property("opened").toBool());
        // A single "off" is expected, on the last item. Outside Control it is listed but can't be
        // chosen.
        QCOMPARE(p.menuTexts("effortMenu"), (QStringList{"choice-low", "choice-medium", "choice-high", "choice-xhigh",
                                                          "choice-max", "—", "choice-orchestra off"}));
        // the menu of the rightmost chip stays inside the window
        QTRY_VERIFY(p.popupInsideWindow("effortMenu"));
        // ... and is as wide as its longest item, the Zezariruv one with its note
        QCOMPARE(p.cutItems("effortMenu"), QStringList());
        p.click("choice-max");
        QTRY_COMPARE(p.fixture.store->openSession()->effort, std::optional<QString>(QStringLiteral("max")));

        // Auto on shows the Ship control, disabled with its overlay; turning it on is refused.
        p.click("autoToggle");
        // Here Auto is on and Ship is off in the record. In this state the control is visible but
        // can't be switched on outside Control, and with Ship off there is no destination to show.
        QTRY_VERIFY(p.shown("shipControl"));
        QVERIFY(!p.find("shipButton")->isEnabled());
        QVERIFY(p.shown("shipOverlay"));
        QVERIFY(!p.shown("destinationButton"));

        // Renaming: the button starts the screen's dialog from the title; the new title comes
        // back through the store.
        p.click("renameButton");
        QVERIFY(p.screen.renaming());
        QCOMPARE(p.screen.renameDraft(), QStringLiteral("<b>Fix</b> the parser"));
        // The spaces around the draft are deliberate: confirming has to cut them, so the title
        // below is "Parser fix".
        p.screen.setRenameDraft(QStringLiteral("  Parser fix "));
        p.screen.confirmRename();
        QTRY_COMPARE(p.find("chatTitle")->property("text").toString(), QStringLiteral("Parser fix"));
    }

    void controlChatWithDestinationMenu()
    {
        Pieces p;
        // Nothing on the session marks it as a Control chat. The project's root lies under the
        // Control folder, and the locked Auto and usable Ship below follow from that.
        const Project project = p.fixture.addProject("ctl", "orchard", ControlFolder::path() + "/orchard");
        p.fixture.addSession("c1", project.id(), {}, [](Session &s) {
            s.title = QStringLiteral("Control chat");
            s.autoMode = true;
            s.autoShip = true;
            // Stored before the window loads, so the effort menu has to be locked from the record
            // alone, without a click in this test.
            s.effort = QStringLiteral("orchestra");
        });
        QVERIFY(p.load());
        p.fixture.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(p.fixture.store->waitForOpenLoad());
        QTRY_VERIFY(p.shown("destinationButton"));
        QVERIFY(!p.find("autoToggle")->isEnabled());
        QVERIFY(p.shown("autoOverlay"));
        QVERIFY(p.find("shipButton")->isEnabled());
        // No ship branch is stored yet, so this "main" is the default and not a choice.
        QCOMPARE(p.find("destinationButton")->property("label").toString(), QStringLiteral("main"));

        // The folder is no repository: the menu offers the default branch.
        p.click("destinationButton");
        QTRY_VERIFY(p.find<QObject>("destinationMenu")->property("opened").toBool());
        // Polled, because the branch list may still be on its way when the menu has opened.
        QTRY_COMPARE(p.menuTexts("destinationMenu"), (QStringList{"choice-Project default (main)", "—", "choice-main"}));
        p.click("choice-main");
        // Choosing the branch by its own item stores "main", although the button read the same
        // before. The first item would have left the record without a branch.
        QTRY_COMPARE(p.fixture.store->openSession()->shipBranch, std::optional<QString>(QStringLiteral("main")));

        // Zezariruv in force: every other effort is locked.
        p.click("effortMenuButton");
        QTRY_VERIFY(p.find<QObject>("effortMenu")->property("opened").toBool());
        QCOMPARE(p.menuTexts("effortMenu"), (QStringList{"choice-low off", "choice-medium off", "choice-high off",
                                                          "choice-xhigh off", "choice-max off", "—", "choice-orchestra"}));
        QCOMPARE(p.find("effortMenuButton")->property("label").toString(), QStringLiteral("Zezariruv"));
    }

    // The place captions end before the header's buttons in the smallest window with Files on
    // the left, however long the names.
    void placeCaptionsEndBeforeTheButtons_data()
    {
        // The first row is the tightest: with the Files panel 240 wide, at most 900 - 240 = 660 is
        // left for the chat. The second gives the header that room back, and the wide row checks
        // that plenty of space breaks nothing.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("files");
        QTest::newRow("smallest window, Files left") << QSize(900, 560) << true;
        QTest::newRow("smallest window") << QSize(900, 560) << false;
        QTest::newRow("wide") << QSize(1440, 900) << true;
    }
    void placeCaptionsEndBeforeTheButtons()
    {
        QFETCH(QSize, size);
        QFETCH(bool, files);
        ShellWindow w;
        // The project, branch and folder names are long so that their captions compete for the
        // room and have to be cut.
        const Project project = w.fixture.addProject("p", "kelvane-web-storefront", w.fixture.environment.path("repos/web"));
        w.fixture.addSession("c1", project.id(), {}, [&](Session &s) {
            s.title = QStringLiteral("Deploy the preview");
            s.branch = QStringLiteral("kelvane/deploy-the-preview-to-staging");
            s.worktreePath = w.fixture.environment.path("repos/web/.worktrees/deploy-the-preview-to-staging");
        });
        QVERIFY(w.load(size));
        PanelLayout layout;
        if (files)
            layout.left = {PanelInstance{QUuid::createUuid(), PanelKind::fileExplorer}};
        // The width is set in each row but matters only where a panel was put on the left.
        layout.leftWidth = 240;
        w.state->panelLayouts()->setWorking(layout);
        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(w.fixture.store->waitForOpenLoad());
        QQuickItem *git = nullptr;
        // The macro evaluates its condition again on each try, so the assignment inside it repeats
        // the lookup until the button exists and is visible.
        QTRY_VERIFY((git = w.window->findChild<QQuickItem *>(QStringLiteral("gitMenuButton"))) && git->isVisible());
        QQuickItem *worktree = w.window->findChild<QQuickItem *>(QStringLiteral("headerWorktree"));
        // Positions are final only after pending layout work has been done. The grab that follows
        // renders a frame, so the measurements below are of what is really drawn.
        QTRY_VERIFY(!layoutPending(git) && !layoutPending(worktree));
        (void)w.window->grabWindow();
        // The captions and the button have different parents, so their own coordinates can't be
        // compared; the scene is the common ground.
        const auto sceneRect = [](const QQuickItem *item) {
            return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        };
        const qreal buttons = sceneRect(git).left();
        for (const char *name : {"headerProject", "headerBranch", "headerWorktree"}) {
            QQuickItem *caption = w.window->findChild<QQuickItem *>(QString::fromLatin1(name));
            QVERIFY(caption);
            // A hidden caption takes no room, so it can't run under the button. The checks after
            // the loop set the limit on what may be hidden.
            if (!caption->isVisible())
                continue;
            // If the Git button starts at 600, a caption may end at 600.5 at most. The message
            // gives both places, which tells by how much a caption is too long.
            QVERIFY2(sceneRect(caption).right() <= buttons + 0.5,
                     qPrintable(QStringLiteral("%1 ends at %2, the Git button starts at %3")
                                    .arg(QLatin1String(name)).arg(sceneRect(caption).right()).arg(buttons)));
        }
        // Each piece that has room shows, cut to its stub at least.
        QVERIFY(w.window->findChild<QQuickItem *>(QStringLiteral("headerBranch"))->isVisible());
        QVERIFY(worktree->isVisible() && worktree->width() >= HeaderPlaces::kStub);
    }

    void mainWindowShowsTheHeader()
    {
        ShellStoreFixture f;
        const Project project = f.addProject("p", "alpha", f.environment.path("repos/alpha"));
        f.addSession("c1", project.id());
        Theme theme(f.settings);
        // The state is given the store and the theme, so it comes after both. The engine follows
        // it and is therefore destroyed first, while the objects its QML reads are still alive.
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state);
        QVERIFY(window);
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(f.store->waitForOpenLoad());
        QQuickItem *header = window->findChild<QQuickItem *>(QStringLiteral("chatHeader"));
        QVERIFY(header);
        // The window was loaded with no chat open, so the header and its status line have to come
        // up through the change of the open chat. Both are polled for that reason.
        QTRY_VERIFY(header->isVisible());
        QTRY_VERIFY(window->findChild<QQuickItem *>(QStringLiteral("statusLine"))->isVisible());
    }
};

QTEST_MAIN(TestChatHeaderView)
#include "tst_chatheaderview.moc"
