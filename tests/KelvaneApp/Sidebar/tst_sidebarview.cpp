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

const QString kHtmlTitle = QStringLiteral("<b>bold</b> <img src=\"http://example.invalid/x.png\">");
const QString kRtlTitle = QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD fix");
const QString kEmojiTitle = QStringLiteral("Ship it \U0001F680\U0001F525");

// The real window over a real store with a few projects and chats, offscreen.
struct SidebarWindow
{
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    std::unique_ptr<MainWindowState> state;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    void populate()
    {
        const Project web = fixture.addProject("web", "<i>web</i>", fixture.environment.path("repos/web"));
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

    bool load()
    {
        state = std::make_unique<MainWindowState>(*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme);
        window = loadMainWindow(engine, *state, QSize(1000, 1400)); // every row of the list in view
        return window != nullptr;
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
        QStringList expected;
        for (const SessionSummary &chat : w.fixture.store->summaries(ProjectID("web"))) {
            if (chat.id() != SessionID("html"))
                continue;
            for (const SidebarRules::MenuItem &item : SidebarRules::chatMenu(chat))
                if (!item.isDivider())
                    expected << item.title;
        }
        QVERIFY(!expected.isEmpty());
        QTRY_COMPARE(shownTitles(), expected);
    }

    void togglesFoldAndUnfold()
    {
        SidebarWindow w;
        w.populate();
        QVERIFY(w.load());
        QTRY_VERIFY(w.find("fold-collapse-web"));
        // Favourites first, then the latest message: the oldest chat is the one folded away.
        QVERIFY(w.find("chatRow-rtl"));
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

QTEST_MAIN(TestSidebarView)
#include "tst_sidebarview.moc"
