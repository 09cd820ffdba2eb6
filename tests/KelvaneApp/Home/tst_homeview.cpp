// The home page in the real window, offscreen, over the real store in a temporary HOME with the
// fake claude on PATH: the project picked in the bar's menu, the first message typed and sent
// with the submit key, and the new chat open in the chat screen with the agent's reply. Every
// menu of the bar opens and closes. Fails on any QML warning.
#include "App/AppGraph.h"
#include "Chat/TranscriptListModel.h"
#include "Theme/Icons.h"
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"

#include "Await.h"
#include "BackendFakes.h"
#include "GitFixture.h"
#include "PopupPlacement.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr int kLimitMs = 30000;

struct Application
{
    SettingsStore &settings;
    std::unique_ptr<AppGraph> graph;
    std::unique_ptr<Theme> theme;
    std::unique_ptr<MainWindowState> state;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;

    explicit Application(SettingsStore &s) : settings(s) {}
    ~Application()
    {
        // As the application does at quit: a chat's run that ends after the test would
        // otherwise finish against this test's settings, gone by then.
        if (graph)
            graph->stopRunsAtQuit();
        window = nullptr;
        engine.reset();
        state.reset();
        theme.reset();
        graph.reset();
    }

    bool open()
    {
        Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
        if (!built)
            return false;
        graph = std::move(built).value();
        theme = std::make_unique<Theme>(settings);
        state = std::make_unique<MainWindowState>(*graph->store, std::make_shared<QtDeadlineTimers>(), theme.get());
        engine = std::make_unique<QQmlApplicationEngine>();
        window = loadMainWindow(*engine, *state, QSize(1200, 900));
        if (!window)
            return false;
        await(graph->store->loadProjects());
        await(graph->store->loadSessions());
        return true;
    }

    [[nodiscard]] AppStore &store() const { return *graph->store; }

    [[nodiscard]] QQuickItem *visible(const QString &name) const
    {
        for (QQuickItem *item : itemsNamed(window->contentItem(), name))
            if (item->isVisible())
                return item;
        // Menus live in the window's overlay.
        for (QQuickItem *item : window->findChildren<QQuickItem *>(name))
            if (item->isVisible())
                return item;
        return nullptr;
    }

    // A menu entry is placed on the frames after the menu opens: clicked once it is placed.
    void clickSettled(const QString &name) const
    {
        QTRY_VERIFY2(placedForGood(window, visible(name)), qPrintable(name));
        QQuickItem *item = visible(name);
        QTest::mouseClick(window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }

    [[nodiscard]] QStringList transcriptKinds() const
    {
        QStringList kinds;
        TranscriptListModel *list = state->chatScreen()->transcript();
        for (int i = 0; i < list->count(); ++i)
            kinds << list->data(list->index(i), TranscriptListModel::KindRole).toString();
        return kinds;
    }
};

} // namespace

class TestHomeView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void everySymbolResolves();
    void startAChatFromTheHomePage();
    void everyMenuOpensAndCloses();
    void shipToggleSlidesWithAuto();
};

void TestHomeView::everySymbolResolves()
{
    const QStringList used{"folder", "folder.badge.plus", "bubble.left.and.bubble.right", "bolt", "bolt.fill",
                           "bolt.slash", "paperplane", "text.word.spacing", "snowflake", "arrow.triangle.branch",
                           "chevron.down", "shippingbox", "shippingbox.fill", "checkmark", "house", "sparkles",
                           "plus.circle"};
    for (const QString &name : used)
        QVERIFY2(Icons::knows(name), qPrintable(name));
}

void TestHomeView::startAChatFromTheHomePage()
{
    GitFixture git;
    git.makeRepository();
    FakeExecutables bin;
    bin.addLink(QStringLiteral("claude"), helperPath(QStringLiteral("fake_claude")));
    const FakeClaudeScenario scenario(
        git.env().root(),
        {QStringLiteral("read"),
         QStringLiteral(R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-1","tools":[],"model":"opus"})"),
         QStringLiteral(R"(out {"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"Tests written."}]}})"),
         QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"Tests written."})")});
    git.env().setVariable("FAKE_CLAUDE_SCENARIO", scenario.path().toUtf8());

    SettingsStore settings;
    Application app(settings);
    QVERIFY(app.open());
    // Two projects; the bar starts on the first by name, and the menu picks the other.
    QVERIFY(QDir().mkpath(git.path(QStringLiteral("other"))));
    git.git({QStringLiteral("init"), QStringLiteral("-q")}, git.path(QStringLiteral("other")));
    const auto other = await(app.store().addProject(QStringLiteral("another"), git.path(QStringLiteral("other")), GitRef("main")));
    const auto project = await(app.store().addProject(QStringLiteral("repo"), git.repo(), GitRef("main")));
    QVERIFY(other && project);
    QVERIFY(app.visible(QStringLiteral("homePage")));
    QQuickItem *projectButton = app.visible(QStringLiteral("projectMenuButton"));
    QVERIFY(projectButton);
    QTRY_COMPARE(app.state->home()->chatBar()->projectText(), QStringLiteral("another"));
    clickCentre(app.window, projectButton);
    app.clickSettled(QStringLiteral("choice-") + project->id().rawValue());
    QTRY_COMPARE(app.state->home()->chatBar()->projectText(), QStringLiteral("repo"));

    QQuickItem *field = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((field = app.visible(QStringLiteral("homeComposerText"))) && field->isEnabled(), kLimitMs);
    clickCentre(app.window, field);
    QTRY_VERIFY(field->hasActiveFocus());
    for (char c : QByteArrayLiteral("write the tests"))
        QTest::keyClick(app.window, c);
    QCOMPARE(app.store().homeDraft(), QStringLiteral("write the tests"));
    QTest::keyClick(app.window, Qt::Key_Return, Qt::ControlModifier);

    // The chat opens in the chat screen, in the picked project, and the agent answers there.
    QTRY_VERIFY2_WITH_TIMEOUT(app.visible(QStringLiteral("chatView")), qPrintable(app.store().lastErrorText()), kLimitMs);
    QVERIFY(!app.visible(QStringLiteral("homePage")));
    QVERIFY(app.store().homeDraft().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(app.store().openSession().has_value(), kLimitMs);
    QCOMPARE(app.store().openSession()->projectID(), project->id());
    QVERIFY(app.store().openSession()->worktreePath.has_value());
    QTRY_VERIFY2_WITH_TIMEOUT(app.transcriptKinds().contains(QStringLiteral("assistant")),
                              qPrintable(app.transcriptKinds().join(u' ')), kLimitMs);
    QVERIFY(scenario.values(QStringLiteral("stdin")).join(QLatin1Char('\n')).contains(QLatin1String("write the tests")));

    // Back home, the bar is empty and ready for the next chat.
    app.state->goHome();
    QTRY_VERIFY(app.visible(QStringLiteral("homePage")));
    QCOMPARE(app.visible(QStringLiteral("homeComposerText"))->property("text").toString(), QString());
}

void TestHomeView::everyMenuOpensAndCloses()
{
    GitFixture git;
    git.makeRepository();
    SettingsStore settings;
    Application app(settings);
    QVERIFY(app.open());
    QVERIFY(await(app.store().addProject(QStringLiteral("repo"), git.repo(), GitRef("main"))));
    QTRY_VERIFY(app.state->home()->chatBar()->branchEnabled());
    for (const auto &[button, menu] : QList<std::pair<QString, QString>>{{"projectMenuButton", "projectMenu"},
                                                                          {"branchMenuButton", "branchMenu"},
                                                                          {"homeModelMenuButton", "homeModelMenu"},
                                                                          {"homeEffortMenuButton", "homeEffortMenu"}}) {
        QQuickItem *item = app.visible(button);
        QVERIFY2(item, qPrintable(button));
        clickCentre(app.window, item);
        QObject *popup = app.window->findChild<QObject *>(menu);
        QVERIFY2(popup, qPrintable(menu));
        QTRY_VERIFY2(popup->property("opened").toBool(), qPrintable(menu));
        QTest::keyClick(app.window, Qt::Key_Escape);
        QTRY_VERIFY2(!popup->property("visible").toBool(), qPrintable(menu));
    }
    // The picker of files opens and closes.
    QObject *picker = app.window->findChild<QObject *>(QStringLiteral("homeAttachPicker"));
    QVERIFY(picker);
    clickCentre(app.window, app.visible(QStringLiteral("homeAttachButton")));
    QTRY_VERIFY(picker->property("visible").toBool());
    QMetaObject::invokeMethod(picker, "close");
    QTRY_VERIFY(!picker->property("visible").toBool());
    // New Project… opens the add-project sheet.
    clickCentre(app.window, app.visible(QStringLiteral("projectMenuButton")));
    app.clickSettled(QStringLiteral("choice-newProject"));
    QTRY_VERIFY(app.state->showingAddProject());
}

void TestHomeView::shipToggleSlidesWithAuto()
{
    GitFixture git;
    git.makeRepository();
    SettingsStore settings;
    Application app(settings);
    QVERIFY(app.open());
    QVERIFY(await(app.store().addProject(QStringLiteral("repo"), git.repo(), GitRef("main"))));
    QTRY_VERIFY(app.state->home()->chatBar()->hasProject());
    QVERIFY(!app.state->home()->chatBar()->autoOn());
    QQuickItem *slot = itemNamed(app.window->contentItem(), QStringLiteral("homeShipSlot"));
    QQuickItem *attach = app.visible(QStringLiteral("homeAttachButton"));
    QVERIFY(slot && attach);
    QVERIFY(!slot->isVisible());
    const qreal attachBefore = attach->mapToScene({0, 0}).x();

    // Auto on: the Ship toggle grows in from nothing and fades in; the attach button moves aside.
    clickCentre(app.window, app.visible(QStringLiteral("homeAutoToggle")));
    QTRY_VERIFY(app.state->home()->chatBar()->shipShown());
    QVERIFY(slot->property("reveal").toReal() < 1);
    QTRY_COMPARE(slot->property("reveal").toReal(), 1.0);
    QQuickItem *chip = itemNamed(slot, QStringLiteral("homeShipControl"));
    QVERIFY(chip && chip->isVisible());
    QCOMPARE(chip->opacity(), 1.0);
    QCOMPARE(chip->x(), 0.0);
    QTRY_VERIFY(attach->mapToScene({0, 0}).x() >= attachBefore + chip->width());

    // Auto off: it leaves the same way and takes no room once gone.
    clickCentre(app.window, app.visible(QStringLiteral("homeAutoToggle")));
    QTRY_VERIFY(!app.state->home()->chatBar()->shipShown());
    QVERIFY(slot->isVisible());
    QTRY_VERIFY(!slot->isVisible());
    QTRY_COMPARE(attach->mapToScene({0, 0}).x(), attachBefore);
}

QTEST_MAIN(TestHomeView)
#include "tst_homeview.moc"
