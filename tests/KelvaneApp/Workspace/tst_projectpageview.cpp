/*
 * Opens the main window on a store filled by a fixture and works the project page, its settings
 * sheet and its build console through named items and clicks. A test builds a PageWindow, adds its
 * chats, projects or Makefile, calls load(), then sets the open project in the store and waits for
 * the page to appear. What the page shows is read from the items, while effects are read from the
 * models in the window state or from the store. Bindings, popups and commands settle later than
 * the call that causes them, hence the many QTRY checks.
 */
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Used for waits on a real make process, which may need longer than the five seconds QTRY macros
// allow by default.
constexpr int kLimitMs = 20000;

// The real window over a real store, offscreen, with one project that has chats and a Makefile.
struct PageWindow
{
    // The order of these members matters: theme uses the fixture's settings, and state uses the
    // store and the theme. Destruction runs in reverse, so the QML engine goes before the objects
    // its window works with.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    // This is a copy of the record, good for its id and root path. Tests that check a saved change
    // read the project from the store again.
    Project project = fixture.addProject(QStringLiteral("web"), QStringLiteral("kelvane-web"),
                                         fixture.environment.path(QStringLiteral("repos/web")));

    PageWindow()
    {
        // Written before load(), so the file is in place when the page first looks at the project.
        // The file is closed when this local goes out of scope.
        QFile makefile(project.rootPath + QStringLiteral("/Makefile"));
        if (makefile.open(QIODevice::WriteOnly))
            makefile.write("build:\n\techo built; echo warned >&2\ntest:\n\ttrue\n");
    }

    void addChat(const QString &id, SessionStatus status, const QString &summary = {})
    {
        fixture.addSession(id, project.id(), {}, [&](Session &session) {
            session.title = id + QStringLiteral(" title");
            session.status = status;
            // An empty argument leaves the summary unset rather than storing an empty one.
            if (!summary.isEmpty())
                session.summary = summary;
        });
    }

    bool load(QSize size = QSize(1200, 800))
    {
        // The lookup helpers below use window without checking it, so a test must verify that this
        // returned true before it goes on.
        window = loadMainWindow(engine, state, size);
        return window != nullptr;
    }

    [[nodiscard]] QQuickItem *anywhere(const char *name) const
    {
        // findChild() follows QObject ownership, and an item can hang in the visual tree without
        // being owned along that path, so a miss is followed by a search from the content item.
        QQuickItem *found = window->findChild<QQuickItem *>(QString::fromLatin1(name));
        return found ? found : itemNamed(window->contentItem(), QString::fromLatin1(name));
    }
    [[nodiscard]] QString tileValue(const char *tile) const
    {
        // The search starts at the tile because the tiles name their value item alike. An item not
        // found gives an empty string, which lets a QTRY_COMPARE keep trying.
        QQuickItem *value = itemNamed(anywhere(tile), QStringLiteral("tileValue"));
        return value ? value->property("text").toString() : QString();
    }
    [[nodiscard]] bool visible(const char *name) const
    {
        QQuickItem *found = anywhere(name);
        // isVisible() is also false when an ancestor is hidden, and an item that does not exist
        // counts as not visible. A negated check therefore passes for either reason.
        return found && found->isVisible();
    }
    void click(const char *name) const
    {
        QQuickItem *found = anywhere(name);
        // A failed QVERIFY2 records the failure but returns only from click(); the calling test
        // continues with its next statement.
        QVERIFY2(found, name);
        QVERIFY2(found->isVisible(), name);
        clickCentre(window, found);
    }
};

} // namespace

class TestProjectPageView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void showsThePageOfTheOpenProject()
    {
        PageWindow w;
        // This chat has no disposition, so it needs the user, while the finished one is only
        // counted. That gives the tiles 2, 1, 1 and 0.
        w.addChat(QStringLiteral("asks"), SessionStatus::awaitingInput,
                  QStringLiteral("**Done:**\n- Parsed the *config*\n**Next:**\n- Ship `v2`"));
        w.addChat(QStringLiteral("done"), SessionStatus::finished);
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(w.project.id());
        QTRY_VERIFY(w.visible("projectPage"));
        QCOMPARE(w.anywhere("projectName")->property("text").toString(), QStringLiteral("kelvane-web"));
        QCOMPARE(w.anywhere("projectPath")->property("text").toString(), w.project.rootPath);
        QCOMPARE(w.anywhere("projectBranch")->property("text").toString(), QStringLiteral("main"));
        QVERIFY(!w.visible("controlActive"));
        QTRY_COMPARE(w.tileValue("chatsTile"), QStringLiteral("2"));
        QCOMPARE(w.tileValue("activeTile"), QStringLiteral("1"));
        QCOMPARE(w.tileValue("needsYouTile"), QStringLiteral("1"));
        QCOMPARE(w.tileValue("changedFilesTile"), QStringLiteral("0"));
        QVERIFY(w.visible("attentionSection"));
        QCOMPARE(itemsNamed(w.window->contentItem(), QStringLiteral("attentionRow")).size(), 1);
        QCOMPARE(itemsNamed(w.window->contentItem(), QStringLiteral("recentEntry")).size(), 2);
        // The two bullets of the summary; its two headings produce no lines.
        QCOMPARE(itemsNamed(w.window->contentItem(), QStringLiteral("digestLine")).size(), 2);
        QVERIFY(!w.visible("recentEmpty"));
        QVERIFY(w.anywhere("projectTodoSlot"));
        // The Makefile's one build command is a plain Build button; it has no run command.
        QTRY_VERIFY(w.visible("buildControl"));
        QVERIFY(!w.visible("runControl"));

        // A row opens its chat.
        w.click("attentionRow");
        // Only "asks" has an attention row, so the click can lead to no other chat.
        QTRY_COMPARE(w.fixture.store->openSessionIDText(), QStringLiteral("asks"));
    }

    // The name is shown whole beside the row's empty middle, however short; only one longer than
    // the row ends in an ellipsis, before the buttons.
    void theNameIsCutOnlyWhenTheRowIsFull_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("cut");
        QTest::newRow("short") << QStringLiteral("web-bare") << false;
        QTest::newRow("one letter") << QStringLiteral("w") << false;
        QTest::newRow("longer than the row")
            << QStringLiteral("platform-services-monorepo-with-every-team-and-its-tooling-in-one-tree") << true;
    }
    void theNameIsCutOnlyWhenTheRowIsFull()
    {
        QFETCH(QString, name);
        QFETCH(bool, cut);
        PageWindow w;
        // A second project carries the name under test, since the one made by PageWindow already
        // has a fixed name.
        const Project named = w.fixture.addProject(QStringLiteral("named"), name,
                                                   w.fixture.environment.path(QStringLiteral("repos/named")));
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(named.id());
        QTRY_VERIFY(w.visible("projectPage"));
        QQuickItem *label = w.anywhere("projectName");
        QTRY_COMPARE(label->property("text").toString(), name);
        QQuickItem *controls = w.anywhere("buildRunControls");
        // Widths and truncation mean nothing until layout has settled. The grab that follows
        // forces a frame to be rendered, and its image is thrown away.
        QTRY_VERIFY(!layoutPending(label) && !layoutPending(controls));
        (void)w.window->grabWindow();
        QCOMPARE(label->property("truncated").toBool(), cut);
        // The name and the buttons may sit in different parents, so both edges are mapped to scene
        // coordinates before they are compared.
        const QRectF at = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
        QVERIFY2(at.right() <= controls->mapToScene(QPointF(0, 0)).x(),
                 qPrintable(QStringLiteral("the name ends at %1, the buttons start at %2")
                                .arg(at.right()).arg(controls->mapToScene(QPointF(0, 0)).x())));
    }

    void emptyProjectShowsTheEmptyState()
    {
        PageWindow w;
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(w.project.id());
        // The empty notice takes the place of the recent card, so one must be visible and the
        // other not.
        QTRY_VERIFY(w.visible("recentEmpty"));
        QVERIFY(!w.visible("attentionSection"));
        QVERIFY(!w.visible("recentCard"));
        QCOMPARE(w.tileValue("chatsTile"), QStringLiteral("0"));
    }

    void settingsSheetOpensAndCancels()
    {
        PageWindow w;
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(w.project.id());
        QTRY_VERIFY(w.visible("projectSettingsButton"));
        w.click("projectSettingsButton");
        QTRY_VERIFY(w.state.projectSettings()->shown());
        QTRY_VERIFY(w.visible("settingsTitle"));
        QCOMPARE(w.anywhere("settingsTitle")->property("text").toString(), QStringLiteral("kelvane-web Settings"));
        // The service setting has not been switched on yet, so the hint shows and the sandbox
        // details stay hidden.
        QVERIFY(w.visible("serviceOffHint"));
        QVERIFY(!w.visible("sandboxDetails"));
        QVERIFY(w.visible("moveButton"));

        // The move sheet opens over the settings and closes back to them.
        w.click("moveButton");
        QTRY_VERIFY(w.state.projectSettings()->showingMove());
        // Closed through the model instead of a button; the checks that follow rely on the
        // settings sheet still being open beneath.
        w.state.projectSettings()->closeMove();
        QTRY_VERIFY(!w.state.projectSettings()->showingMove());

        (void)w.fixture.settings.setBool(SettingsKeys::kServiceEnabled, true);
        // The details need both the service setting and the project's own switch, which is set
        // here on the sheet's model.
        w.state.projectSettings()->setSandboxEnabled(true);
        QTRY_VERIFY(w.visible("sandboxDetails"));
        QVERIFY(w.visible("imageField"));

        // Copied just before Cancel, so the comparison at the end shows that cancelling leaves the
        // stored record as it was.
        const Project before = *w.fixture.store->project(w.project.id());
        w.click("settingsCancel");
        // The model's flag and the item are awaited separately, because a popup can remain visible
        // for a while after it is told to close.
        QTRY_VERIFY(!w.state.projectSettings()->shown());
        QTRY_VERIFY(!w.visible("settingsTitle"));
        QCOMPARE(*w.fixture.store->project(w.project.id()), before);
    }

    void settingsSheetSaves()
    {
        PageWindow w;
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(w.project.id());
        QTRY_VERIFY(w.visible("projectSettingsButton"));
        w.click("projectSettingsButton");
        QTRY_VERIFY(w.visible("settingsSave"));
        // Sets the edited value on the model directly; the click on Save is what must carry it to
        // the store.
        w.state.projectSettings()->setDefaultBranch(QStringLiteral("develop"));
        w.click("settingsSave");
        QTRY_VERIFY(!w.state.projectSettings()->shown());
        QTRY_COMPARE(w.fixture.store->project(w.project.id())->defaultBranch.value(), QStringLiteral("develop"));
        // The header follows the saved record.
        QTRY_COMPARE(w.anywhere("projectBranch")->property("text").toString(), QStringLiteral("develop"));
    }

    // The sheet at its tallest (the sandbox's details shown) scrolls its cards and keeps Cancel
    // and Save in sight below them, wholly inside the window and the sheet, and Save answers.
    void settingsSheetButtonsStayInSight_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1200 by 760") << QSize(1200, 760);
        QTest::newRow("the smallest window") << QSize(900, 560);
    }
    void settingsSheetButtonsStayInSight()
    {
        QFETCH(QSize, size);
        PageWindow w;
        (void)w.fixture.settings.setBool(SettingsKeys::kServiceEnabled, true);
        QVERIFY(w.load(size));
        w.fixture.store->setOpenProjectID(w.project.id());
        QTRY_VERIFY(w.visible("projectSettingsButton"));
        w.click("projectSettingsButton");
        QTRY_VERIFY(w.visible("settingsTitle"));
        w.state.projectSettings()->setSandboxEnabled(true);
        QTRY_VERIFY(w.visible("sandboxDetails") && w.visible("settingsSave"));
        QQuickItem *title = w.anywhere("settingsTitle");
        QTRY_VERIFY(!layoutPending(title));
        (void)w.window->grabWindow();
        const QRectF window(0, 0, w.window->width(), w.window->height());
        // The sheet is the popup item that holds the title.
        QQuickItem *sheet = title;
        // Climbs from the title until the parent is the content item or the popup overlay, leaving
        // the outermost item of the sheet. Stopping later would measure the whole window instead.
        while (sheet->parentItem() && sheet->parentItem() != w.window->contentItem()
               && !sheet->parentItem()->inherits("QQuickOverlay"))
            sheet = sheet->parentItem();
        // Only the part of the sheet inside the window counts, so a button on a sheet that runs
        // past the window's edge fails the check below.
        const QRectF shown = sheet->mapRectToScene(QRectF(0, 0, sheet->width(), sheet->height())).intersected(window);
        for (const char *name : {"settingsCancel", "settingsSave"}) {
            QQuickItem *button = w.anywhere(name);
            const QRectF at = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            QVERIFY2(shown.contains(at), qPrintable(QStringLiteral("%1 at %2..%3, the sheet shows %4..%5")
                                                        .arg(QLatin1String(name)).arg(at.top()).arg(at.bottom())
                                                        .arg(shown.top()).arg(shown.bottom())));
        }
        // Being in sight is not enough: the button must also take a click at this size and save
        // the change.
        w.state.projectSettings()->setDefaultBranch(QStringLiteral("develop"));
        w.click("settingsSave");
        QTRY_VERIFY(!w.state.projectSettings()->shown());
        QTRY_COMPARE(w.fixture.store->project(w.project.id())->defaultBranch.value(), QStringLiteral("develop"));
    }

    void buildOpensTheConsoleAndCloses()
    {
        // Set before the window is built, so whatever reads SHELL finds the same shell on each
        // machine. The value stays set for the rest of the process.
        qputenv("SHELL", "/bin/bash");
        PageWindow w;
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(w.project.id());
        QTRY_VERIFY(w.visible("buildControl"));
        QCOMPARE(w.anywhere("buildControl")->property("help").toString(), QStringLiteral("make build"));
        w.click("buildControl");
        BuildRunControlsModel *controls = w.state.projectPage()->buildRun();
        // console() is null while no console is open, so it serves as the sign of opening here and
        // of closing at the end.
        QTRY_VERIFY(controls->console());
        QTRY_VERIFY(w.visible("consoleTitle"));
        QTRY_COMPARE_WITH_TIMEOUT(controls->console()->badgeText(), QStringLiteral("Succeeded"), kLimitMs);
        QTRY_VERIFY(!w.visible("consoleStop"));
        QCOMPARE(w.anywhere("consoleBadgeText")->property("text").toString(), QStringLiteral("Succeeded"));
        // make prints the recipe line before running it, and the two echoes add "built" and,
        // through stderr, "warned": three lines at least.
        QTRY_VERIFY(itemsNamed(w.window->contentItem(), QStringLiteral("consoleLine")).size() >= 3);
        w.click("consoleClose");
        QTRY_VERIFY(!controls->console());
        QTRY_VERIFY(!w.visible("consoleTitle"));
    }

    void stopInTheConsoleEndsTheCommand()
    {
        qputenv("SHELL", "/bin/bash");
        PageWindow w;
        // Opening for writing truncates the Makefile from the constructor, leaving a single serve
        // target that yields a run command. It is closed before load() so that the full text is on
        // disk.
        QFile makefile(w.project.rootPath + QStringLiteral("/Makefile"));
        QVERIFY(makefile.open(QIODevice::WriteOnly));
        makefile.write("serve:\n\techo listening; sleep 300\n");
        makefile.close();
        QVERIFY(w.load());
        w.fixture.store->setOpenProjectID(w.project.id());
        QTRY_VERIFY(w.visible("runControl"));
        w.click("runControl");
        BuildRunControlsModel *controls = w.state.projectPage()->buildRun();
        QTRY_VERIFY(controls->console());
        // Waits for output so that Stop meets a command that has really started.
        QTRY_VERIFY_WITH_TIMEOUT(controls->console()->lines()->rowCount() >= 1, kLimitMs);
        QTRY_VERIFY(w.visible("consoleStop"));
        w.click("consoleStop");
        // The recipe sleeps for 300 seconds and the limit is 20, so the command cannot pass this
        // by finishing on its own.
        QTRY_VERIFY_WITH_TIMEOUT(!controls->console()->running(), kLimitMs);
        // Only the start of the text is compared; the rest may depend on how the command ended.
        QVERIFY(controls->console()->badgeText().startsWith(QLatin1String("Exited")));
        QVERIFY(controls->console()); // the sheet stays open after Stop
        w.click("consoleClose");
        QTRY_VERIFY(!controls->console());
    }
};

// Quick windows need a GUI application, which this macro provides, unlike the GUI-less one.
QTEST_MAIN(TestProjectPageView)
#include "tst_projectpageview.moc"
