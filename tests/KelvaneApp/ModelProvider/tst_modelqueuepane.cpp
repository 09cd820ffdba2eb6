/*
 * Drives the sidebar's Queue mode in a real window and reads the pane back through the object
 * names of its items. Requests are submitted to the process-wide local and cloud queues and stay
 * unfinished until the test releases them, so the running and waiting sections can be examined at
 * leisure. Those queues outlive a single window, which is why the freeze test thaws them and
 * finishes its requests before it ends. Changes in the items are polled for, while the state
 * behind them is checked directly.
 */
#include "Intelligence/ModelRequestQueue.h"
#include "MainWindow/MainWindowState.h"
#include "Sidebar/SidebarRules.h"
#include "Theme/Theme.h"

#include "GatedModelRequests.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Priority = ModelRequestQueue::Priority;

namespace {

// The real window in the sidebar's Queue mode, over the application's two queues.
struct QueueWindow
{
    // Members are built from the top down and destroyed from the bottom up: the theme needs the
    // fixture's settings, and the engine goes before the state and the store it displays.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    std::unique_ptr<MainWindowState> state;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    // Must succeed before all(), find() or texts() is called, as they use the window without
    // checking it.
    bool load()
    {
        state = std::make_unique<MainWindowState>(*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme);
        window = loadMainWindow(engine, *state, QSize(1000, 1200));
        return window != nullptr;
    }
    QList<QQuickItem *> all(const QString &name) const { return itemsNamed(window->contentItem(), name); }
    QQuickItem *find(const QString &name) const { return itemNamed(window->contentItem(), name); }
    // Hidden items are skipped, so the result is what a user would see, in the order itemsNamed()
    // returns it.
    QStringList texts(const QString &name) const
    {
        QStringList out;
        for (QQuickItem *item : all(name))
            if (item->isVisible())
                out << item->property("text").toString();
        return out;
    }
};

} // namespace

class TestModelQueuePane final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // The pane appears with the Queue mode and goes with it; idle queues show the placeholder.
    void followsTheSidebarMode()
    {
        QueueWindow w;
        QVERIFY(w.load());
        // Outside Queue mode the pane is not just hidden but does not exist, so the lookup gives
        // null.
        QVERIFY(!w.find(QStringLiteral("modelQueuePane")));
        QVERIFY(!w.state->queuePanel()->shown());
        w.state->sidebar()->selectMode(SidebarMode::intelligence);
        QTRY_VERIFY(w.find(QStringLiteral("modelQueuePane")));
        QVERIFY(w.state->queuePanel()->shown());
        QTRY_VERIFY(w.find(QStringLiteral("queueIdle")) && w.find(QStringLiteral("queueIdle"))->isVisible());
        QCOMPARE(w.texts(QStringLiteral("freezeLabel")), QStringList{QStringLiteral("Freeze")});
        w.state->sidebar()->selectMode(SidebarMode::recents);
        // The item disappears a little later than the mode changes, hence the polling; by then the
        // panel must also know it is no longer shown.
        QTRY_VERIFY(!w.find(QStringLiteral("modelQueuePane")));
        QVERIFY(!w.state->queuePanel()->shown());
    }

    // Rows of both queues in their sections; a click opens a row with its prompt and the
    // remote note, and the freeze button freezes both queues.
    void rowsOpenAndFreeze()
    {
        QueueWindow w;
        QVERIFY(w.load());
        GatedModelRequests requests;
        // A label that would change its look, and name a remote image, if it were read as markup.
        // The text property holds the same string either way, so the text format is checked
        // separately below.
        const QString html = QStringLiteral("<b>bold</b> <img src=\"http://example.invalid/x.png\">");
        requests.submit(ModelRequestQueue::shared(), html, Priority::interactive, QStringLiteral("Name this chat"));
        // Submitted without a label, so its row falls back to "AI request". It has to wait behind
        // the first request on the local queue.
        requests.submit(ModelRequestQueue::shared(), QString(), Priority::background);
        requests.submit(ModelRequestQueue::sharedCloud(), QStringLiteral("Summary"), Priority::completion,
                        QStringLiteral("Summarize <i>this</i>"));
        w.state->sidebar()->selectMode(SidebarMode::intelligence);
        QTRY_COMPARE(w.texts(QStringLiteral("requestLabel")).size(), 3);
        // Running rows come before waiting ones, so the cloud request submitted last is listed
        // ahead of the unlabelled one submitted second.
        QCOMPARE(w.texts(QStringLiteral("requestLabel")), (QStringList{html, QStringLiteral("Summary"), QStringLiteral("AI request")}));
        QCOMPARE(w.texts(QStringLiteral("sectionTitle")), (QStringList{QStringLiteral("RUNNING"), QStringLiteral("WAITING")}));
        // The window can hold several pane summaries, so one of them has to match.
        QVERIFY(w.texts(QStringLiteral("paneSummary")).contains(QStringLiteral("2 running · 1 waiting")));
        // The label is text, not markup.
        for (QQuickItem *label : w.all(QStringLiteral("requestLabel")))
            QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));

        const QList<QQuickItem *> toggles = w.all(QStringLiteral("requestToggle"));
        QCOMPARE(toggles.size(), 3);
        QVERIFY(!w.all(QStringLiteral("requestDetail")).at(1)->isVisible());
        // Index 1 is the second row, "Summary", which runs on the cloud queue.
        clickCentre(w.window, toggles.at(1));
        QTRY_VERIFY(w.all(QStringLiteral("requestDetail")).at(1)->isVisible());
        QVERIFY(w.all(QStringLiteral("remoteNote")).at(1)->isVisible());
        // Identifiers count from 0 within each queue, so this expects the first request the cloud
        // queue has had in this process.
        QVERIFY(w.state->queuePanel()->isExpanded(QStringLiteral("remote:0")));

        clickCentre(w.window, w.find(QStringLiteral("freezeButton")));
        // Both queues are frozen as soon as the click is handled; the label and the icon follow
        // through the event loop and are polled for.
        QVERIFY(ModelRequestQueue::shared().isFrozen());
        QVERIFY(ModelRequestQueue::sharedCloud().isFrozen());
        QTRY_COMPARE(w.texts(QStringLiteral("freezeLabel")), QStringList{QStringLiteral("Frozen")});
        QTRY_VERIFY(w.state->sidebar()->segments().at(1).toMap().value(QStringLiteral("icon")) == QStringLiteral("snowflake"));
        // The thaw comes before the requests are finished, because a frozen queue does not start
        // its waiting request.
        clickCentre(w.window, w.find(QStringLiteral("freezeButton")));
        QVERIFY(!ModelRequestQueue::shared().isFrozen());

        requests.finishAll();
        // With nothing running or waiting, the titles of those two sections are gone as well.
        QTRY_COMPARE(w.texts(QStringLiteral("sectionTitle")), QStringList{QStringLiteral("HISTORY")});
    }
};

QTEST_MAIN(TestModelQueuePane)
#include "tst_modelqueuepane.moc"
