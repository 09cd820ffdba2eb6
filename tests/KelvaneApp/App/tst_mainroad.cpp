// The main road through the application: the real window offscreen over the real store and
// its data folder in a temporary HOME, with the fake claude on PATH. A temporary git repository
// is added through the toolbar's add-project sheet and gets a chat; the prompt typed in the composer starts the agent, which asks to
// run a shell command; the approval bar's button answers; the tool's result and the final reply
// show, the sidebar's row reads the outcome, and the chat is still there, in the database and
// in its transcript file, after the window is closed and the application opened again.
#include "App/AppGraph.h"
#include "MainWindow/MainWindowState.h"
#include "Chat/TranscriptListModel.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"

#include "AppStoreFixture.h"
#include "Await.h"
#include "BackendFakes.h"
#include "GitFixture.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "TestEnvironment.h"

#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr int kLimitMs = 30000;

// The application as main() builds it, over the data folder of the temporary HOME.
struct Application
{
    SettingsStore &settings;
    std::unique_ptr<AppGraph> graph;
    std::unique_ptr<Theme> theme;
    std::unique_ptr<MainWindowState> state;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;

    explicit Application(SettingsStore &s) : settings(s) {}
    ~Application() { close(); }

    bool open()
    {
        Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
        if (!built)
            return false;
        graph = std::move(built).value();
        theme = std::make_unique<Theme>(settings);
        state = std::make_unique<MainWindowState>(*graph->store, std::make_shared<QtDeadlineTimers>(), theme.get());
        engine = std::make_unique<QQmlApplicationEngine>();
        window = loadMainWindow(*engine, *state);
        if (!window)
            return false;
        window->resize(1200, 900);
        // The launch's loading of projects and chats (the model probe is the launch task's
        // business and needs the real tools).
        await(graph->store->loadProjects());
        await(graph->store->loadSessions());
        return true;
    }

    void close()
    {
        // As the application does at quit, so no run outlives the settings it reads.
        if (graph)
            graph->stopRunsAtQuit();
        window = nullptr;
        engine.reset();
        state.reset();
        theme.reset();
        graph.reset();
    }

    [[nodiscard]] AppStore &store() const { return *graph->store; }

    // By the visual tree: list and repeater delegates are no QObject children of the window.
    [[nodiscard]] QList<QQuickItem *> items(const std::function<bool(QQuickItem *)> &match) const
    {
        QList<QQuickItem *> found;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
            if (match(item))
                found << item;
            for (QQuickItem *child : item->childItems())
                walk(child);
        };
        walk(window->contentItem());
        return found;
    }
    [[nodiscard]] QQuickItem *visible(const QString &name) const
    {
        const QList<QQuickItem *> found =
            items([&](QQuickItem *i) { return i->objectName() == name && i->isVisible(); });
        return found.isEmpty() ? nullptr : found.first();
    }
    void click(QQuickItem *item) const { clickCentre(window, item); }
    [[nodiscard]] QStringList transcriptKinds() const
    {
        QStringList kinds;
        TranscriptListModel *list = state->chatScreen()->transcript();
        for (int i = 0; i < list->count(); ++i)
            kinds << list->data(list->index(i), TranscriptListModel::KindRole).toString();
        return kinds;
    }
    [[nodiscard]] QVariantMap transcriptRow(const QString &kind, int nth = 0) const
    {
        const int i = transcriptIndex(kind, nth);
        TranscriptListModel *list = state->chatScreen()->transcript();
        return i < 0 ? QVariantMap() : list->data(list->index(i), TranscriptListModel::RowRole).toMap();
    }
    // The text the nth row of this kind streams (a reply's Markdown).
    [[nodiscard]] QString transcriptText(const QString &kind, int nth = 0) const
    {
        const int i = transcriptIndex(kind, nth);
        TranscriptListModel *list = state->chatScreen()->transcript();
        return i < 0 ? QString() : list->data(list->index(i), TranscriptListModel::TextRole).toString();
    }
    [[nodiscard]] int transcriptIndex(const QString &kind, int nth) const
    {
        TranscriptListModel *list = state->chatScreen()->transcript();
        for (int i = 0; i < list->count(); ++i) {
            const QVariantMap row = list->data(list->index(i), TranscriptListModel::RowRole).toMap();
            if (row.value(QStringLiteral("kind")).toString() == kind && nth-- == 0)
                return i;
        }
        return -1;
    }
};

QString sessionIDOf(QQuickItem *item)
{
    return item->property("sessionID").toString();
}

} // namespace

class TestMainRoad final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void chatWithAnApproval_data();
    void chatWithAnApproval();
};

void TestMainRoad::chatWithAnApproval_data()
{
    QTest::addColumn<QString>("button");      // the bar's button pressed
    QTest::addColumn<QString>("result");      // what the tool answered the agent
    QTest::addColumn<bool>("resultIsError");
    QTest::addColumn<QString>("reply");       // the agent's final reply
    QTest::addColumn<QString>("sent");        // the JSON the fake got from the approval server

    QTest::newRow("Allow") << "Allow" << "all 12 tests passed" << false << "All 12 tests pass."
                           << R"({"behavior":"allow","updatedInput":{"command":"make test"}})";
    QTest::newRow("Deny") << "Deny" << "Denied from Kelvane" << true << "I left the tests alone."
                          << R"({"behavior":"deny","message":"Denied from Kelvane"})";
}

void TestMainRoad::chatWithAnApproval()
{
    QFETCH(QString, button);
    QFETCH(QString, result);
    QFETCH(bool, resultIsError);
    QFETCH(QString, reply);
    QFETCH(QString, sent);

    GitFixture git;
    git.makeRepository();
    FakeExecutables bin;
    bin.addLink(QStringLiteral("claude"), helperPath(QStringLiteral("fake_claude")));
    const QString error = resultIsError ? QStringLiteral("true") : QStringLiteral("false");
    const FakeClaudeScenario scenario(
        git.env().root(),
        {QStringLiteral("read"),
         QStringLiteral(R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-1","tools":["Bash"],"model":"opus"})"),
         QStringLiteral(R"(out {"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"tool_use","id":"toolu_A","name":"Bash","input":{"command":"make test"}}]}})"),
         QStringLiteral(R"(approve A Bash {"command":"make test"})"),
         QStringLiteral(R"(out {"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_A","type":"tool_result","content":"%1","is_error":%2}]}})")
             .arg(result, error),
         QStringLiteral(R"(out {"type":"assistant","message":{"id":"msg_2","role":"assistant","content":[{"type":"text","text":"%1"}]}})")
             .arg(reply),
         QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"%1"})").arg(reply)});
    git.env().setVariable("FAKE_CLAUDE_SCENARIO", scenario.path().toUtf8());

    SettingsStore settings;
    Application app(settings);
    QVERIFY(app.open());

    // The repository is added from the window: the toolbar's button, its path and name typed
    // into the sheet, Return.
    const auto typeInto = [&](const QString &name, const QString &text) {
        QQuickItem *item = app.visible(name);
        QVERIFY2(item, qPrintable(name));
        app.click(item);
        QTRY_VERIFY(item->hasActiveFocus());
        for (const QChar c : text)
            QTest::keyClick(app.window, c.toLatin1());
    };
    QVERIFY(app.store().projects().isEmpty());
    app.click(app.visible(QStringLiteral("addProjectButton")));
    QTRY_VERIFY(app.visible(QStringLiteral("addProjectPath")));
    typeInto(QStringLiteral("addProjectPath"), git.repo());
    typeInto(QStringLiteral("addProjectName"), QStringLiteral("repo"));
    QTest::keyClick(app.window, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(app.store().projects().size(), 1, kLimitMs);
    QTRY_VERIFY(!app.visible(QStringLiteral("addProjectPath")));
    const std::optional<Project> project = app.store().projects().first();
    QCOMPARE(project->rootPath, git.repo());
    QCOMPARE(project->name, QStringLiteral("repo"));
    QCOMPARE(project->defaultBranch, GitRef("main"));

    // No window yet starts an empty chat (the home page is a placeholder), so this step goes
    // through the store.
    const auto id = await(app.store().newSession(*project));
    QVERIFY(id);
    QTRY_VERIFY_WITH_TIMEOUT(app.visible(QStringLiteral("chatView")), kLimitMs);

    // The prompt, typed into the composer and sent with Ctrl+Return (the default submit key).
    QQuickItem *field = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((field = app.visible(QStringLiteral("composerText"))) && field->isEnabled(), kLimitMs);
    app.click(field);
    QTRY_VERIFY(field->hasActiveFocus());
    for (char c : QByteArrayLiteral("run the tests"))
        QTest::keyClick(app.window, c);
    QTest::keyClick(app.window, Qt::Key_Return, Qt::ControlModifier);

    // The agent asks to run the command: the bar shows it. Return in the composer answers only
    // while the composer holds no draft.
    const auto stateOfTheRun = [&] {
        QStringList lines{QStringLiteral("banner: ") + app.store().lastErrorText(),
                          QStringLiteral("composer: ") + field->property("text").toString(),
                          QStringLiteral("approvals: %1").arg(app.store().openApprovals().size()),
                          QStringLiteral("rows: ") + app.transcriptKinds().join(u' ')};
        for (const QStringList &fields : scenario.record())
            if (fields.value(0) != QLatin1String("env"))
                lines << fields.join(u' ').left(200);
        return lines.join(u'\n');
    };
    QTRY_VERIFY2_WITH_TIMEOUT(app.visible(QStringLiteral("approvalBar")), qPrintable(stateOfTheRun()), kLimitMs);
    QVERIFY(app.visible(QStringLiteral("approvalSubtitle"))->property("text").toString().startsWith(QStringLiteral("Bash \u00B7 ")));
    QVERIFY(field->hasActiveFocus());
    QTest::keyClick(app.window, Qt::Key_X);
    QTest::keyClick(app.window, Qt::Key_Return);
    QTest::keyClick(app.window, Qt::Key_Enter);
    QTest::qWait(200);
    QVERIFY(!scenario.reply(QStringLiteral("A")));
    QVERIFY(app.visible(QStringLiteral("approvalBar")));
    QTest::keyClick(app.window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(app.window, Qt::Key_Backspace);
    QTRY_COMPARE(field->property("text").toString(), QString());

    const QList<QQuickItem *> buttons = app.items([&](QQuickItem *i) {
        return i->objectName().startsWith(QLatin1String("approvalButton")) && i->property("text").toString() == button;
    });
    QCOMPARE(buttons.size(), 1);
    app.click(buttons.first());

    QTRY_VERIFY_WITH_TIMEOUT(scenario.reply(QStringLiteral("A")).has_value(), kLimitMs);
    QCOMPARE(*scenario.reply(QStringLiteral("A")), sent);
    QVERIFY(scenario.values(QStringLiteral("stdin")).join(QLatin1Char('\n')).contains(QLatin1String("run the tests")));
    // The bar goes once the request is resolved; the tool's result and the reply show.
    QTRY_VERIFY_WITH_TIMEOUT(!app.visible(QStringLiteral("approvalBar")), kLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(app.transcriptText(QStringLiteral("markdown"), 0) == reply
                                 || app.transcriptText(QStringLiteral("markdown"), 1) == reply,
                             kLimitMs);
    const QVariantMap toolRow = app.transcriptRow(QStringLiteral("toolCall"));
    QVERIFY2(!toolRow.isEmpty(), qPrintable(app.transcriptKinds().join(u' ')));
    QTRY_VERIFY_WITH_TIMEOUT(app.visible(QStringLiteral("toolCallCard")), kLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(app.visible(QStringLiteral("markdownView")), kLimitMs);

    // The sidebar's row of the chat tells how the run ended.
    const auto sidebarRow = [&] {
        const QList<QQuickItem *> rows = app.items([&](QQuickItem *i) { return sessionIDOf(i) == id->rawValue(); });
        return rows.isEmpty() ? QString() : rows.first()->property("statusLabel").toString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(sidebarRow(), QStringLiteral("Done"), kLimitMs);

    // Closed and opened again: the database and the transcript file still hold the chat.
    app.close();
    QVERIFY(app.open());
    QVERIFY(app.store().summary(*id).has_value());
    const auto stored = await(app.graph->database->loadSession(*id));
    QVERIFY(stored);
    QFile transcript(stored->transcriptPath);
    QVERIFY2(transcript.open(QIODevice::ReadOnly), qPrintable(stored->transcriptPath));
    const QByteArray written = transcript.readAll();
    QVERIFY(written.contains(reply.toUtf8()));
    QVERIFY(written.contains("run the tests"));
    app.store().setOpenSessionID(*id);
    await(app.store().waitForOpenLoad());
    QTRY_VERIFY_WITH_TIMEOUT(app.transcriptText(QStringLiteral("markdown"), 0) == reply
                                 || app.transcriptText(QStringLiteral("markdown"), 1) == reply,
                             kLimitMs);
    QVERIFY(!app.transcriptRow(QStringLiteral("toolCall")).isEmpty());
    QVERIFY(!app.transcriptRow(QStringLiteral("userBubble")).isEmpty());
    QCOMPARE(app.transcriptRow(QStringLiteral("userBubble")).value("text").toString(), QStringLiteral("run the tests"));
    QTRY_COMPARE_WITH_TIMEOUT(sidebarRow(), QStringLiteral("Done"), kLimitMs);
}

QTEST_MAIN(TestMainRoad)
#include "tst_mainroad.moc"
