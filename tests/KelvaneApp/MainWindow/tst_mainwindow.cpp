/*
 * Drives the main window with mouse clicks and key presses and checks that its QML items, the
 * window state and the store agree. Each test builds its own LoadedWindow, sets up what it needs
 * in the fixture, loads the window, then finds items by object name and acts on them. Changes run
 * both ways: input must reach the state and the store, and changes made there must show in the
 * items. What a click sets in the state or the store is often checked at once, while popups, focus
 * and page changes settle over later frames and are waited for with the QTRY macros.
 */
#include "Git/GitRunner.h"
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtCore/QDir>
#include <QtNetwork/QTcpServer>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlIncubationController>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The real window over a real store, offscreen.
struct LoadedWindow
{
    // The order of the members matters: the theme is built from the fixture's settings, and the
    // state from the store and the theme. Destruction runs backwards, so the engine goes first,
    // while the objects its QML is bound to still exist.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    // Null until load() succeeds. The helpers below use it unchecked, so a test loads the window
    // before it calls them.
    QQuickWindow *window = nullptr;

    // A page made a moment ago may still be making its lists' delegates over the next frames; the
    // engine does not go while it does.
    ~LoadedWindow()
    {
        // The destructor's body runs before the members are destroyed, so the engine still works
        // here. The wait ends after ten seconds even if objects are left, and an engine without a
        // controller needs no wait.
        if (QQmlIncubationController *incubation = engine.incubationController())
            QTest::qWaitFor([incubation] { return incubation->incubatingObjectCount() == 0; }, 10'000);
    }

    // Returns the outcome instead of checking it, so that the test can wrap it in QVERIFY and stop
    // there; a QVERIFY in here would only leave this helper.
    bool load()
    {
        window = loadMainWindow(engine, state);
        return window != nullptr;
    }

    // Follows QObject parents, not the visual tree, so list delegates may not be found this way.
    // Popups and dialogs are not QQuickItems: ask for QObject to reach them. Null means that no
    // such object exists now, which some tests check for.
    template<class T = QQuickItem>
    T *find(const char *name) const
    {
        return window->findChild<T *>(QString::fromLatin1(name));
    }

    // The name doubles as the failure message. A failed check records the failure and leaves only
    // this helper; the calling test runs on.
    void click(const char *name) const
    {
        QQuickItem *item = find(name);
        QVERIFY2(item, name);
        QVERIFY2(item->isVisible(), name);
        clickCentre(window, item);
    }

    // Clicks the field and types the text into it, key by key.
    void type(const char *field, const QString &text) const
    {
        click(field);
        // Keys go to the window and from there to whatever has the focus, so typing before the
        // field has it would send the first letters elsewhere.
        QTRY_VERIFY2(find(field)->hasActiveFocus(), field);
        // toLatin1() gives 0 for a character outside Latin-1, so the text passed in has to stay
        // within it.
        for (const QChar c : text)
            QTest::keyClick(window, c.toLatin1());
    }
    // The same over what the field holds.
    void retype(const char *field, const QString &text) const
    {
        click(field);
        QTRY_VERIFY2(find(field)->hasActiveFocus(), field);
        // Select all lets the first key typed replace the old text. With an empty text no key
        // follows, and the old content stays, selected.
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        for (const QChar c : text)
            QTest::keyClick(window, c.toLatin1());
    }

    // False both for a page that was not made and for one that is hidden. isVisible() also takes
    // the parents into account, so an item in a hidden page does not count as shown.
    [[nodiscard]] bool shownInDetail(const char *name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
};

} // namespace

class TestMainWindow final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void opensWithMinimumSizeAndPlaceholders()
    {
        LoadedWindow w;
        QVERIFY(w.load());
        // 900 by 560, also with the strip of a build that is not a release (as these tests are).
        QQuickItem *strip = w.find("buildStrip");
        // The strip must take up height here, or the minimum size below would not show that the
        // strip leaves it unchanged.
        QVERIFY(strip && strip->isVisible() && strip->height() > 0);
        QCOMPARE(w.window->minimumSize(), QSize(900, 560));
        QCOMPARE(w.window->title(), QStringLiteral("Kelvane"));
        QVERIFY(w.find("sidebar"));
        QVERIFY(w.find("detail"));
        QVERIFY(w.shownInDetail("homePage"));
        QVERIFY(!w.shownInDetail("projectPage"));
        QVERIFY(!w.shownInDetail("chatView"));
        QVERIFY(!w.find("errorBanner")->isVisible());
        QVERIFY(w.find("sidebar")->width() >= 320);
        // The state has to hold the width actually laid out, not just a wanted one.
        QCOMPARE(w.state.sidebarWidth(), w.find("sidebar")->width());
    }

    void toolbarDrivesTheWindow()
    {
        LoadedWindow w;
        const Project alpha = w.fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   w.fixture.environment.path(QStringLiteral("repos/alpha")));
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(alpha.id());
        // The page follows the store: setting the open project, without any click, is enough to
        // bring it up.
        QTRY_VERIFY(w.shownInDetail("projectPage"));
        QCOMPARE(w.window->title(), QStringLiteral("Alpha"));

        w.click("homeButton");
        // Checked without waiting, because the click's handler has already cleared the store's
        // open project; only the page change takes time.
        QVERIFY(!w.fixture.store->openProjectID());
        QTRY_VERIFY(w.shownInDetail("homePage"));
        QCOMPARE(w.window->title(), QStringLiteral("Kelvane"));

        w.click("toggleSidebarButton");
        QTRY_VERIFY(!w.find("sidebar")->isVisible());
        w.click("toggleSidebarButton");
        QTRY_VERIFY(w.find("sidebar")->isVisible());

        // The sheet object exists before it is first opened, so one pointer serves for both
        // openings in this test.
        auto *sheet = w.find<QObject>("addProjectSheet");
        QVERIFY(sheet);
        w.click("addProjectButton");
        QVERIFY(w.state.showingAddProject());
        // The state's flag is set at once, but a popup's opened turns true only when its enter
        // transition is over. Esc is sent after that, so that the sheet is there to take it.
        QTRY_VERIFY(sheet->property("opened").toBool());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        // Esc closes the popup from the QML side, and the flag has to follow. If it stayed set,
        // the next click would change nothing and the sheet would not show again.
        QVERIFY(!w.state.showingAddProject());
        // Shown again after it was closed.
        w.click("addProjectButton");
        QTRY_VERIFY(sheet->property("opened").toBool());
    }

    // Home and the project page are made only while they show: left for a chat and come back
    // to, each is scrolled where the user left it.
    void pagesComeBackWhereTheyWereLeft_data()
    {
        QTest::addColumn<bool>("projectPage");
        QTest::newRow("home") << false;
        QTest::newRow("project page") << true;
    }

    void pagesComeBackWhereTheyWereLeft()
    {
        // Runs once for each row above: false goes through home, true through the project page.
        QFETCH(bool, projectPage);
        LoadedWindow w;
        const Project alpha = w.fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   w.fixture.environment.path(QStringLiteral("repos/alpha")));
        // Enough recent chats for the project page to scroll.
        for (int i = 0; i < 12; ++i)
            w.fixture.addSession(QStringLiteral("chat-%1").arg(i), alpha.id());
        // Loaded directly rather than through load(), to pass the size: at 900 by 560 the pages
        // are short enough to have something to scroll. The result goes into w.window because the
        // helpers read it from there.
        w.window = loadMainWindow(w.engine, w.state, QSize(900, 560));
        QVERIFY(w.window);
        const char *const page = projectPage ? "projectPage" : "homePage";
        // Leads to the page under test the way the app does, both at first and on coming back.
        const auto showPage = [&] {
            if (projectPage)
                w.fixture.store->openProject(alpha.id());
            else
                w.state.goHome();
        };
        // Looks the view up afresh each time, since the page is destroyed and made again during
        // the test and a kept pointer would dangle. The view's contentItem is the flickable that
        // holds contentY.
        const auto scroller = [&]() -> QQuickItem * {
            auto *view = projectPage ? w.find("projectPage") : w.find("homeScroll");
            return view ? view->property("contentItem").value<QQuickItem *>() : nullptr;
        };
        // How far the page can scroll: content 900 high in a view 500 high gives 400. Without a
        // page it is 0, so the wait below simply goes on.
        const auto range = [&] {
            QQuickItem *flick = scroller();
            return flick ? flick->property("contentHeight").toReal() - flick->height() : 0.0;
        };

        showPage();
        QTRY_VERIFY(w.shownInDetail(page));
        // More than 150 leaves room for the offset of 120 set next, so that it is a real position
        // short of the end.
        QTRY_VERIFY2(range() > 150, qPrintable(QString::number(range())));
        QVERIFY(scroller()->setProperty("contentY", 120.0));

        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-3")));
        QTRY_VERIFY(w.shownInDetail("chatView"));
        // Waits until the page is gone, not just hidden. A page that was only hidden would keep
        // its offset by itself, and the last check would prove nothing.
        QTRY_VERIFY(!w.find(page));

        showPage();
        QTRY_VERIFY(w.shownInDetail(page));
        // Waited for, as the new page can take the offset only once its content is high enough
        // again.
        QTRY_COMPARE(scroller()->property("contentY").toReal(), 120.0);
    }

    void addsAProjectThroughTheSheet_data()
    {
        QTest::addColumn<bool>("clone");
        QTest::newRow("a repository on disk") << false;
        QTest::newRow("a clone into a chosen folder") << true;
    }

    void addsAProjectThroughTheSheet()
    {
        QFETCH(bool, clone);

        LoadedWindow w;
        const GitRunner git(QStringLiteral("git"));
        // The clone's source ends in .git, so that the default name checked later shows the ending
        // being dropped: app.git gives app.
        const QString repo = w.fixture.environment.path(clone ? QStringLiteral("remote/app.git") : QStringLiteral("repos/app"));
        QVERIFY(QDir().mkpath(repo));
        QStringList init{QStringLiteral("init"), QStringLiteral("-q")};
        if (clone)
            init << QStringLiteral("--bare");
        // A real repository without commits, made before the window loads. The clone row gets a
        // bare one, as a server would hold.
        await(git.checked(init, repo));
        QVERIFY(w.load());

        w.click("addProjectButton");
        auto *sheet = w.find<QObject>("addProjectSheet");
        QTRY_VERIFY(sheet->property("opened").toBool());
        QTRY_VERIFY(w.find("addProjectURL")->hasActiveFocus());
        auto *submit = w.find<QObject>("addProjectSubmit");
        // Nothing is typed yet, so there is nothing to add. The button is held as a plain QObject
        // because only its properties are read; the click goes by name.
        QVERIFY(!submit->property("enabled").toBool());
        // Disabled, it looks disabled and says why.
        const auto buttonText = [&] {
            // The palette is an object of its own, so the colour takes two steps: first the
            // palette, then its buttonText.
            return submit->property("palette").value<QObject *>()->property("buttonText").value<QColor>();
        };
        QCOMPARE(buttonText(), w.theme.disabledText());
        QVERIFY(w.find("addProjectSubmitHint")->isVisible());
        QCOMPARE(w.find<QObject>("addProjectSubmitHint")->property("hint").toString(),
                 QStringLiteral("Type or choose the repository\u2019s folder."));
        QVERIFY(!w.find("addProjectControl")->isEnabled());
        QVERIFY(!w.find("addProjectServiceNotice")->isVisible());
        const QString parent = w.fixture.environment.path(QStringLiteral("src"));
        if (clone) {
            w.type("addProjectURL", repo);
            // Text in the URL field turns the sheet to cloning: the service notice appears, the
            // branch goes, and the button says Clone instead of Add.
            QTRY_VERIFY(w.find("addProjectServiceNotice")->isVisible());
            QVERIFY(!w.find("addProjectBranch")->isVisible());
            QCOMPARE(submit->property("text").toString(), QStringLiteral("Clone"));
            // Labelled, and filled in: the repository's name in the projects folder.
            QCOMPARE(w.find<QObject>("addProjectPathLabel")->property("text").toString(), QStringLiteral("Clone into folder"));
            QCOMPARE(w.find<QObject>("addProjectPath")->property("text").toString(),
                     w.fixture.environment.home() + QStringLiteral("/Projects/app"));
            QCOMPARE(w.find<QObject>("addProjectName")->property("placeholderText").toString(), QStringLiteral("app"));
            // The URL alone is enough, since the folder is filled in and the name has a
            // placeholder to fall back on.
            QVERIFY(submit->property("enabled").toBool());
            // The folder typed is the clone's own.
            w.retype("addProjectPath", parent + QStringLiteral("/web"));
            // The placeholder follows the last part of the folder: from app to web once /web has
            // been typed over the default path.
            QTRY_COMPARE(w.find<QObject>("addProjectName")->property("placeholderText").toString(), QStringLiteral("web"));
        } else {
            // type() is enough here, as the path field is still empty without a URL; the clone
            // case has to replace the folder filled in.
            w.type("addProjectPath", repo);
            QVERIFY(w.find("addProjectBranch")->isVisible());
            QCOMPARE(submit->property("text").toString(), QStringLiteral("Add"));
            // The folder's name is the default name, as the chooser would have filled in.
            QTRY_VERIFY(submit->property("enabled").toBool());
            QCOMPARE(w.find<QObject>("addProjectName")->property("placeholderText").toString(), QStringLiteral("app"));
            QVERIFY(!w.find("addProjectSubmitHint")->isVisible());
            QVERIFY(buttonText() != w.theme.disabledText());
            w.type("addProjectName", QStringLiteral("App"));
        }
        QTRY_VERIFY(submit->property("enabled").toBool());
        w.click("addProjectSubmit");

        // The sheet closes only when the add has succeeded, and git runs for real in between,
        // hence the long limit.
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->property("visible").toBool(), 30000);
        QVERIFY(!w.state.showingAddProject());
        // A failure prints the store's own error text, which says more than a wrong project count
        // would.
        QVERIFY2(!w.fixture.store->lastError(), qPrintable(w.fixture.store->lastErrorText()));
        QCOMPARE(w.fixture.store->projects().size(), 1);
        const Project added = w.fixture.store->projects().first();
        // A clone without a name is named after its folder.
        QCOMPARE(added.name, clone ? QStringLiteral("web") : QStringLiteral("App"));
        // The clone lands in exactly the folder typed, with no further folder for the repository's
        // name inside it.
        QCOMPARE(added.rootPath, clone ? parent + QStringLiteral("/web") : repo);
        QVERIFY(!w.fixture.store->cloning());

        // Presented again, it starts from its initial values.
        w.click("addProjectButton");
        QTRY_VERIFY(sheet->property("opened").toBool());
        // Both fields were filled in on the first showing, so empty ones prove the reset.
        QCOMPARE(w.find<QObject>("addProjectURL")->property("text").toString(), QString());
        QCOMPARE(w.find<QObject>("addProjectPath")->property("text").toString(), QString());
        w.click("addProjectCancel");
        QTRY_VERIFY(!sheet->property("visible").toBool());
        // Still the one project: Cancel adds nothing.
        QCOMPARE(w.fixture.store->projects().size(), 1);
    }

    void aFailedAddKeepsTheSheetWithTheReason_data()
    {
        // The url and error columns are templates: their %1 and %2 are filled in by the test,
        // because the folder and the port are known only when it runs.
        QTest::addColumn<QString>("url");  // typed into the URL field; "" for a folder on disk
        QTest::addColumn<QString>("path"); // relative to the temporary home, or absolute
        QTest::addColumn<QString>("errorField");
        QTest::addColumn<QString>("error"); // %1: the path typed, %2: the refused port
        QTest::addColumn<QString>("detail"); // git's own words under a clone's error

        QTest::newRow("no such folder") << QString() << QStringLiteral("missing/app") << QStringLiteral("addProjectPathError")
                                        << QStringLiteral("No folder at \u201C%1\u201D") << QString();
        QTest::newRow("a folder without git")
            << QString() << QStringLiteral("plain") << QStringLiteral("addProjectPathError")
            << QStringLiteral("\u201C%1\u201D is not a git repository: choose its top folder, or clone it")
            << QString();
        // Needs no network: the address is the local machine, and the port is one the test has
        // just given up.
        QTest::newRow("a server that refuses") << QStringLiteral("http://127.0.0.1:%2/app.git") << QStringLiteral("src/app")
                                               << QStringLiteral("addProjectURLError")
                                               << QStringLiteral("Could not reach 127.0.0.1:%2: connection refused")
                                               << QString();
        // An absolute path in the URL field is cloned as well. This is the only row with a detail
        // line, which appears under the short reason.
        QTest::newRow("no repository there") << QStringLiteral("/nonexistent/app") << QStringLiteral("src/app")
                                             << QStringLiteral("addProjectURLError")
                                             << QStringLiteral("No git repository at \u201C/nonexistent/app\u201D")
                                             << QStringLiteral("fatal: repository '/nonexistent/app' does not exist");
    }

    void aFailedAddKeepsTheSheetWithTheReason()
    {
        // QFETCH makes local copies, so url and error can be changed below without touching the
        // table.
        QFETCH(QString, url);
        QFETCH(QString, path);
        QFETCH(QString, errorField);
        QFETCH(QString, error);
        QFETCH(QString, detail);

        LoadedWindow w;
        const QString folder = w.fixture.environment.path(path);
        // A clone's folder is the clone's to make.
        if (url.isEmpty() && !path.startsWith(QLatin1String("missing")))
            QVERIFY(QDir().mkpath(folder));
        // A loopback port nothing listens on any more.
        quint16 port = 0;
        {
            // Listening without a port number lets the system pick a free one. The probe closes at
            // the end of this block, after which a connection to that port is refused.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        url.replace(QStringLiteral("%2"), QString::number(port));
        error.replace(QStringLiteral("%1"), folder).replace(QStringLiteral("%2"), QString::number(port));
        QVERIFY(w.load());

        w.click("addProjectButton");
        auto *sheet = w.find<QObject>("addProjectSheet");
        QTRY_VERIFY(sheet->property("opened").toBool());
        if (!url.isEmpty())
            w.type("addProjectURL", url);
        // The path may hold a default taken from the URL, so it is replaced. In the rows without a
        // URL it is empty, and selecting all does no harm.
        w.retype("addProjectPath", folder);
        w.type("addProjectName", QStringLiteral("Mine"));
        auto *submit = w.find<QObject>("addProjectSubmit");
        // The button is enabled even for a folder that does not exist: the folder is checked on
        // submit, not while typing.
        QTRY_VERIFY(submit->property("enabled").toBool());
        w.click("addProjectSubmit");

        // The reason has to show at the field it concerns: the path for a folder on disk, the URL
        // for a clone.
        QTRY_VERIFY_WITH_TIMEOUT(w.find(qPrintable(errorField))->isVisible(), 30000);
        QCOMPARE(w.find<QObject>(qPrintable(errorField))->property("text").toString(), error);
        // Plain text, so that a path with angle brackets in it shows as typed and is not read as
        // markup.
        QCOMPARE(w.find<QObject>(qPrintable(errorField))->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(w.find<QObject>("addProjectURLErrorDetail")->property("text").toString(), detail);
        // Without a detail the line is hidden rather than left as an empty gap.
        QCOMPARE(w.find("addProjectURLErrorDetail")->isVisible(), !detail.isEmpty());
        // Open, as typed, and nothing over the window's composer.
        QVERIFY(sheet->property("visible").toBool());
        QVERIFY(w.state.showingAddProject());
        QCOMPARE(w.find<QObject>("addProjectURL")->property("text").toString(), url);
        QCOMPARE(w.find<QObject>("addProjectPath")->property("text").toString(), folder);
        QCOMPARE(w.find<QObject>("addProjectName")->property("text").toString(), QStringLiteral("Mine"));
        // The sheet shows this failure itself. In the store's lastError it would show a second
        // time, in the window's banner.
        QVERIFY(!w.fixture.store->lastError());
        QVERIFY(!w.find("errorBanner")->isVisible());
        QVERIFY(w.fixture.store->projects().isEmpty());
        // The store logs a failed clone; that is no fault of the window.
        QmlWarnings::taken().removeIf([](const QString &line) { return line.startsWith(QLatin1String("Clone of ")); });

        // Typing in the field the reason speaks of takes it away.
        w.type(url.isEmpty() ? "addProjectPath" : "addProjectURL", QStringLiteral("x"));
        QTRY_VERIFY(!w.find(qPrintable(errorField))->isVisible());
        w.click("addProjectCancel");
        QTRY_VERIFY(!sheet->property("visible").toBool());
    }

    void sidebarHintAndFolderChooser()
    {
        LoadedWindow w;
        QVERIFY(w.load());
        auto *sheet = w.find<QObject>("addProjectSheet");
        // A list delegate: found through the visual tree.
        const auto findHint = [&]() -> QQuickItem * {
            // A std::function, because a lambda held by auto cannot call itself. The walk goes
            // depth first and returns the first visible match, or null, so it can be repeated
            // until the delegate is made.
            std::function<QQuickItem *(QQuickItem *)> walk = [&](QQuickItem *item) -> QQuickItem * {
                if (item->objectName() == QLatin1String("addProjectHint") && item->isVisible())
                    return item;
                for (QQuickItem *child : item->childItems())
                    if (QQuickItem *found = walk(child))
                        return found;
                return nullptr;
            };
            return walk(w.window->contentItem());
        };
        QQuickItem *hint = nullptr;
        // Each try assigns again, so hint holds the item once the wait is over. The inner
        // parentheses mark the assignment as meant.
        QTRY_VERIFY((hint = findHint()));
        clickCentre(w.window, hint);
        QVERIFY(w.state.showingAddProject());
        QTRY_VERIFY(sheet->property("opened").toBool());

        auto *chooser = w.find<QObject>("addProjectFolderDialog");
        QVERIFY(chooser);
        w.click("addProjectChoose");
        QTRY_VERIFY(chooser->property("visible").toBool());
        // Called by name, since the chooser is held as a plain QObject; this stands for the user
        // cancelling it.
        QMetaObject::invokeMethod(chooser, "reject");
        QTRY_VERIFY(!chooser->property("visible").toBool());
        // A cancelled chooser leaves the path alone and the sheet beneath it open.
        QCOMPARE(w.find<QObject>("addProjectPath")->property("text").toString(), QString());
        QVERIFY(sheet->property("opened").toBool());
    }

    void shortcuts()
    {
        LoadedWindow w;
        const Project alpha = w.fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   w.fixture.environment.path(QStringLiteral("repos/alpha")));
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(alpha.id());
        QTest::keyClick(w.window, Qt::Key_T, Qt::ControlModifier);
        QVERIFY(w.fixture.store->quickTodoPresented());
        QCOMPARE(w.fixture.store->quickTodoProjectID(), std::optional(alpha.id()));
        auto *todo = w.find<QObject>("quickTodoSheet");
        QTRY_VERIFY(todo->property("opened").toBool());
        QTest::keyClick(w.window, Qt::Key_Escape);
        // Waited for before Ctrl+N, so that the next shortcut does not meet a sheet that is still
        // closing.
        QTRY_VERIFY(!w.fixture.store->quickTodoPresented());

        QTest::keyClick(w.window, Qt::Key_N, Qt::ControlModifier);
        // Home shows when neither a project nor a session is open, so both have to be cleared.
        QVERIFY(!w.fixture.store->openProjectID());
        QVERIFY(!w.fixture.store->openSessionID());
        QTRY_VERIFY(w.shownInDetail("homePage"));

        // A window of its own, already there but hidden before it is first asked for.
        auto *settings = w.find<QQuickWindow>("settingsWindow");
        QVERIFY(settings);
        QVERIFY(!settings->isVisible());
        QTest::keyClick(w.window, Qt::Key_Comma, Qt::ControlModifier);
        QVERIFY(w.state.showingSettings());
        QTRY_VERIFY(settings->isVisible());
        // Closed from its own side, as by its title bar. The state's flag has to follow, or the
        // shortcut could not show the window again.
        settings->close();
        QTRY_VERIFY(!w.state.showingSettings());
        QVERIFY(!settings->isVisible());
    }

    // While its repository is moved, the project page's New chat and Settings look disabled
    // and say why on hover; after the move they are as before.
    void aMovingProjectsPageLooksLocked()
    {
        LoadedWindow w;
        const Project p = w.fixture.addProject(QStringLiteral("A"), QStringLiteral("Alpha"),
                                               w.fixture.environment.path(QStringLiteral("a")));
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(p.id());
        QQuickItem *newChat = nullptr;
        // Found through the visual tree, and searched for again on each try, because the page is
        // made only after the project opens.
        QTRY_VERIFY((newChat = itemNamed(w.window->contentItem(), QStringLiteral("newChatButton"))) && newChat->isVisible());
        QQuickItem *settings = itemNamed(w.window->contentItem(), QStringLiteral("projectSettingsButton"));
        const auto ink = [](QQuickItem *button) { return button->property("foreground").value<QColor>(); };
        const QColor enabledInk = ink(settings);
        // Were the two colours the same, the comparisons during the move would pass without
        // showing anything.
        QVERIFY(enabledInk != w.theme.disabledText());

        // Keeps the move under way until endHeldMove() below, so the locked look can be checked
        // without racing a real move.
        QVERIFY(w.fixture.holdMove(p.id()));
        QTRY_VERIFY(!newChat->isEnabled());
        QVERIFY(!settings->isEnabled());
        for (QQuickItem *button : {newChat, settings}) {
            QCOMPARE(ink(button), w.theme.disabledText());
            QQuickItem *overlay = nullptr;
            // The overlay is known by its hint property rather than by a name: property() gives an
            // invalid variant for children that have none.
            for (QQuickItem *child : button->childItems())
                if (child->property("hint").isValid())
                    overlay = child;
            QVERIFY(overlay && overlay->isVisible());
            // The hint is the store's own refusal, so the page and the store give the same reason.
            QCOMPARE(overlay->property("hint").toString(), w.fixture.store->moveRefusal(p.id()).value_or(QString()));
        }

        QVERIFY(w.fixture.endHeldMove(p.id()));
        QTRY_VERIFY(newChat->isEnabled());
        // The colour taken before the move must come back exactly; being enabled again is not
        // enough.
        QCOMPARE(ink(settings), enabledInk);
    }

    void renameSheetAndDeleteAlert()
    {
        LoadedWindow w;
        const Project alpha = w.fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   w.fixture.environment.path(QStringLiteral("repos/alpha")));
        QVERIFY(w.load());
        auto *sheet = w.find<QObject>("renameSheet");
        QVERIFY(sheet);
        w.state.requestRename(alpha.id().rawValue());
        QTRY_VERIFY(sheet->property("opened").toBool());
        QTRY_VERIFY(w.find("renameField")->hasActiveFocus());
        // QByteArrayLiteral yields just the seven letters; looping over a plain string literal
        // would also send its closing null as a key. The name ends up as "renamed" with nothing of
        // "Alpha" left, so the first key must replace the old name.
        for (const char key : QByteArrayLiteral("renamed"))
            QTest::keyClick(w.window, key);
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(w.fixture.store->project(alpha.id())->name, QStringLiteral("renamed"));
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QVERIFY(!w.state.showingRename());

        auto *alert = w.find<QObject>("deleteAlert");
        QVERIFY(alert);
        w.state.requestDelete(alpha.id().rawValue());
        QTRY_VERIFY(alert->property("opened").toBool());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!w.state.showingDelete());
        // Esc must dismiss the alert without deleting.
        QVERIFY(w.fixture.store->project(alpha.id()));

        w.state.requestDelete(alpha.id().rawValue());
        QTRY_VERIFY(alert->property("opened").toBool());
        // the destructive button comes last, and is not the default
        QQuickItem *cancel = w.find("deleteProjectCancel");
        QQuickItem *confirm = w.find("deleteProjectConfirm");
        // Compared in scene coordinates, since each button's own x counts from its parent.
        QVERIFY(cancel->mapToScene({0, 0}).x() < confirm->mapToScene({0, 0}).x());
        QVERIFY(!confirm->property("highlighted").toBool());
        QVERIFY(!confirm->hasActiveFocus());
        // the keyboard starts on Cancel: Return there keeps the project
        QTRY_VERIFY(cancel->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_VERIFY(!w.state.showingDelete());
        QVERIFY(w.fixture.store->project(alpha.id()));

        // Tab moves to Delete, which Return then presses
        w.state.requestDelete(alpha.id().rawValue());
        QTRY_VERIFY(alert->property("opened").toBool());
        QTRY_VERIFY(cancel->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Tab);
        QTRY_VERIFY(confirm->hasActiveFocus());
        // visualFocus is true only when the focus came from the keyboard, which is when the user
        // needs to see where Return will land.
        QVERIFY(confirm->property("visualFocus").toBool());
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_VERIFY(!w.fixture.store->project(alpha.id()));
        QVERIFY(!w.state.showingDelete());
    }

    void relocationSheets()
    {
        LoadedWindow w;
        const Project alpha = w.fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   w.fixture.environment.path(QStringLiteral("repos/alpha")));
        QVERIFY(w.load());

        // The move sheet over the project settings sheet.
        auto *settingsSheet = w.find<QObject>("projectSettingsSheet");
        auto *move = w.find<QObject>("moveSheet");
        QVERIFY(settingsSheet && move);
        // The sheet gets the project itself, unlike the rename, delete and convert requests, which
        // take an id as a string.
        w.state.projectSettings()->open(alpha);
        QTRY_VERIFY(settingsSheet->property("opened").toBool());
        w.click("moveButton");
        QTRY_VERIFY(move->property("opened").toBool());
        QTRY_VERIFY(w.find("moveDestination")->hasActiveFocus());
        // Without a destination there is nothing to confirm, and no new location to show.
        QVERIFY(!w.find("moveConfirm")->isEnabled());
        QVERIFY(!w.find("moveNewLocation")->isVisible());
        for (const char key : QByteArrayLiteral("~/b"))
            QTest::keyClick(w.window, key);
        QTRY_VERIFY(w.find("moveNewLocation")->isVisible());
        // The tilde becomes the home folder and the project's folder name is added: ~/b for
        // repos/alpha gives b/alpha under home.
        QCOMPARE(w.find<QObject>("moveNewLocation")->property("text").toString(),
                 QStringLiteral("New location: ") + QDir::homePath() + QStringLiteral("/b/alpha"));
        QVERIFY(w.find("moveConfirm")->isEnabled());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!move->property("visible").toBool());
        // Esc reaches only the sheet on top: the move sheet closes while the settings beneath stay
        // open.
        QVERIFY(w.state.projectSettings()->shown());
        QVERIFY(!w.state.projectSettings()->showingMove());
        w.state.projectSettings()->cancel();
        QTRY_VERIFY(!settingsSheet->property("visible").toBool());

        // The convert sheet, first with the container service off.
        auto *convert = w.find<QObject>("convertSheet");
        QVERIFY(convert);
        w.state.requestConvert(alpha.id().rawValue());
        QTRY_VERIFY(convert->property("opened").toBool());
        QVERIFY(w.find("convertServiceNotice")->isVisible());
        QVERIFY(!w.find("convertConfirm")->isEnabled());
        QTest::keyClick(w.window, Qt::Key_Return);
        // Return must not get round the disabled button, so the sheet is still up.
        QVERIFY(w.state.showingConvert());
        QVERIFY(w.fixture.settings.setBool(SettingsKeys::kServiceEnabled, true));
        // The open sheet follows the setting: the notice goes and the button comes on without
        // showing the sheet again.
        QTRY_VERIFY(!w.find("convertServiceNotice")->isVisible());
        QVERIFY(w.find("convertConfirm")->isEnabled());
        // Kept to compare with: the sheet starts on keeping the copy, so choosing the other mode
        // must change the text and choosing this one must bring it back.
        const QString keepText = w.find<QObject>("convertModeDescription")->property("text").toString();
        w.click("convertMoveIn");
        QTRY_VERIFY(w.find<QObject>("convertModeDescription")->property("text").toString() != keepText);
        w.click("convertKeepCopy");
        QTRY_COMPARE(w.find<QObject>("convertModeDescription")->property("text").toString(), keepText);
        // Keep my copy: a clone, which fails here (the folder is no repository) after the sheet closed.
        w.click("convertConfirm");
        QTRY_VERIFY(!convert->property("visible").toBool());
        QVERIFY(!w.state.showingConvert());
        // The error comes from the clone, which runs on after the sheet has closed, so it is
        // waited for.
        QTRY_VERIFY(w.fixture.store->lastError().has_value());
        QVERIFY(w.fixture.store->lastError()->startsWith(QStringLiteral("Convert to Kelvane Control failed cloning the repo")));
        // A failed conversion leaves the project at its old folder.
        QCOMPARE(w.fixture.store->project(alpha.id())->rootPath, alpha.rootPath);

        // The failure must not leave the project stuck: the sheet can be asked for again.
        w.state.requestConvert(alpha.id().rawValue());
        QTRY_VERIFY(convert->property("opened").toBool());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!w.state.showingConvert());
    }

    void errorBanner()
    {
        LoadedWindow w;
        QVERIFY(w.load());
        // The tags are there on purpose: the banner has to show them as characters, not as bold
        // text.
        w.fixture.store->setLastError(QStringLiteral("Send failed: <b>no</b>"));
        QTRY_VERIFY(w.find("errorBanner")->isVisible());
        auto *text = w.find<QObject>("errorBannerText");
        QCOMPARE(text->property("text").toString(), QStringLiteral("Send failed: <b>no</b>"));
        // A text wider than the window wraps inside the banner.
        const QString longText = QStringLiteral("Clone failed: ") + QString(QStringLiteral("far too long words ")).repeated(20);
        // Twenty repeats make some 400 characters, too long for one line of the banner.
        w.fixture.store->setLastError(longText);
        QTRY_COMPARE(text->property("text").toString(), longText);
        QVERIFY(w.find("errorBanner")->width() <= w.find("detail")->width());
        QVERIFY(text->property("lineCount").toInt() > 1);
        // Never over the composer at the window's bottom.
        const QQuickItem *banner = w.find("errorBanner");
        // Mapped to the scene, because the banner's own coordinates say nothing of its place in
        // the window. Its bottom edge must stay in the upper half even with the long text.
        const QRectF at = banner->mapRectToScene(QRectF(0, 0, banner->width(), banner->height()));
        QVERIFY2(at.bottom() < w.window->height() / 2.0, qPrintable(QString::number(at.bottom())));
        QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
        w.click("errorBannerArea");
        // A click on the banner clears the error in the store, and the banner then hides because
        // the error is gone.
        QVERIFY(!w.fixture.store->lastError());
        QTRY_VERIFY(!w.find("errorBanner")->isVisible());
    }

    void followsTheAppearance()
    {
        LoadedWindow w;
        QVERIFY(w.load());
        // Dark from the start, before the appearance is set to follow the system.
        QCOMPARE(w.window->color(), AppTheme::background().dark);
        // Needed first: the system's light or dark should show in the window only when the
        // appearance is "system".
        QVERIFY(w.fixture.settings.setString(SettingsKeys::kAppearance, QStringLiteral("system")).ok());
        w.theme.setSystemDark(false);
        // The open window changes its colour by itself; light and then dark shows that it follows
        // both ways.
        QTRY_COMPARE(w.window->color(), AppTheme::background().light);
        w.theme.setSystemDark(true);
        QTRY_COMPARE(w.window->color(), AppTheme::background().dark);
    }
};

// Makes the main() that runs the private slots as tests; a slot ending in _data only supplies the
// rows for its namesake. The moc file is included below because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
