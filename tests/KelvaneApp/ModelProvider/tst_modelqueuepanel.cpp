/*
 * Exercises the panel's logic without a window: requests go into two private queues, the monitor
 * observes both, and the panel turns what it sees into three list models. Time is a number the
 * tests advance by hand, so durations can be compared exactly. poll() brings the rows in line with
 * the queues and tick() only refreshes the times shown; calling them directly spares the tests
 * from waiting on timers. Open rows and the stopped clock belong to the panel, while being frozen
 * belongs to the queues.
 */
#include "Intelligence/ModelQueueMonitor.h"
#include "ModelProvider/ModelQueuePanel.h"

#include "GatedModelRequests.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QtTest>

#include <limits>

using namespace kelvane;
using Priority = ModelRequestQueue::Priority;

namespace {

// Both queues and the panel on one hand-set clock; each list model is watched by a tester.
struct Panel
{
    // Seconds, read by both queues and the panel through lambdas that capture this object. It is
    // declared first so that it exists before anything can ask for the time.
    double now = 1000;
    // One request runs at a time here, so a second one has to wait; the remote queue below has
    // practically no limit.
    ModelRequestQueue local{1, false, [this] { return Timestamp(now); }};
    ModelRequestQueue remote{std::numeric_limits<qint64>::max(), true, [this] { return Timestamp(now); }};
    test::GatedModelRequests requests;
    // The monitor refers to the two queues and the panel to the monitor, so this order also makes
    // sure each is destroyed before what it uses.
    ModelQueueMonitor monitor{local, remote};
    ModelQueuePanel panel{monitor, [this] { return Timestamp(now); }};
    // Reports a test failure if the model's signals and its contents disagree, for instance when
    // rows move without being announced.
    QAbstractItemModelTester runningTester{panel.runningRows(), QAbstractItemModelTester::FailureReportingMode::QtTest};
    QAbstractItemModelTester waitingTester{panel.waitingRows(), QAbstractItemModelTester::FailureReportingMode::QtTest};
    QAbstractItemModelTester historyTester{panel.historyRows(), QAbstractItemModelTester::FailureReportingMode::QtTest};

    // A test may end frozen or with requests still open. Thawing first lets held requests start;
    // all are then finished while the queues still exist.
    ~Panel()
    {
        monitor.setFrozen(false);
        requests.finishAll();
    }

    // Reads one role from each row as text; a boolean role comes out as "true" or "false".
    [[nodiscard]] static QStringList column(const ModelRequestListModel *rows, int role)
    {
        QStringList out;
        for (int i = 0; i < rows->rowCount(); ++i)
            out << rows->data(rows->index(i), role).toString();
        return out;
    }
    [[nodiscard]] QStringList ids(const ModelRequestListModel *rows) const
    {
        return column(rows, ModelRequestListModel::TraceIDRole);
    }
    [[nodiscard]] QStringList statuses(const ModelRequestListModel *rows) const
    {
        return column(rows, ModelRequestListModel::StatusTextRole);
    }
};

} // namespace

class TestModelQueuePanel final : public QObject
{
    Q_OBJECT

private slots:
    // Shown: the spinner until the first pass, which comes from the event loop; then idle.
    void showingAndIdle()
    {
        Panel p;
        QVERIFY(!p.panel.loaded());
        QCOMPARE(p.panel.summary(), QStringLiteral("Idle"));
        p.panel.setShown(true);
        // Showing the panel does not make the pass itself; the polling line after this runs the
        // event loop that does.
        QVERIFY(!p.panel.loaded());
        QTRY_VERIFY(p.panel.loaded());
        QVERIFY(p.panel.idle());
        QCOMPARE(p.panel.summary(), QStringLiteral("Idle"));

        // Frozen and empty is still idle.
        p.panel.toggleFrozen();
        // A direct call makes the pass at once, so the result can be checked on the next line.
        p.panel.poll();
        QVERIFY(p.panel.idle());

        // Only history: not idle, yet the summary says Idle.
        p.panel.toggleFrozen();
        p.requests.submit(p.local, QStringLiteral("done"), Priority::background);
        p.requests.finish(QStringLiteral("done"), QStringLiteral("Title"));
        p.panel.poll();
        QVERIFY(!p.panel.idle());
        // The summary counts running and waiting requests, not finished ones.
        QCOMPARE(p.panel.summary(), QStringLiteral("Idle"));
        QCOMPARE(p.ids(p.panel.historyRows()), QStringList{QStringLiteral("local:0")});
        QCOMPARE(Panel::column(p.panel.historyRows(), ModelRequestListModel::OutputTextRole),
                 QStringList{QStringLiteral("Title")});
    }

    // The sections, their order and the positions; an open row stays open while it moves
    // from waiting to running to history, and the rows' times advance with the clock.
    void rowsFollowTheQueues()
    {
        Panel p;
        p.panel.setShown(true);
        p.requests.submit(p.local, QStringLiteral("first"), Priority::background);
        p.now += 1;
        p.requests.submit(p.local, QStringLiteral("background"), Priority::background);
        p.requests.submit(p.remote, QStringLiteral("remote"), Priority::completion, QStringLiteral(" prompt "));
        p.now += 1;
        p.requests.submit(p.local, QStringLiteral("urgent"), Priority::interactive);
        p.panel.poll();
        // Numbers are given per queue in order of submission: "first" is local:0, "background"
        // local:1 and "urgent" local:2, while the remote queue starts again at 0.
        QCOMPARE(p.ids(p.panel.runningRows()), (QStringList{"local:0", "remote:0"}));
        // The interactive request overtakes the background one submitted a second earlier, and the
        // positions follow this order.
        QCOMPARE(p.ids(p.panel.waitingRows()), (QStringList{"local:2", "local:1"}));
        // The clock stands at 1002. "background" was submitted at 1001 and has waited 1s; "urgent"
        // has waited 0s, so its time is left out.
        QCOMPARE(p.statuses(p.panel.waitingRows()),
                 (QStringList{"Waiting · position 1", "Waiting 1s · position 2"}));
        QCOMPARE(p.panel.summary(), QStringLiteral("2 running · 2 waiting"));
        QCOMPARE(Panel::column(p.panel.runningRows(), ModelRequestListModel::DetailTextRole),
                 (QStringList{"No prompt detail for this request.", "prompt"}));

        p.panel.toggleExpanded(QStringLiteral("local:1"));
        QVERIFY(p.panel.waitingRows()->data(p.panel.waitingRows()->index(1), ModelRequestListModel::ExpandedRole).toBool());

        // The clock moves from 1002 to 1077. "first" began at 1000 and "remote" at 1001, which
        // gives 77 and 76 seconds.
        p.now += 75;
        p.panel.tick();
        QCOMPARE(p.statuses(p.panel.runningRows()), (QStringList{"Running for 1m 17s", "Running for 1m 16s"}));

        // Finishing "first" frees the single local slot for "urgent"; finishing that in turn lets
        // "background" start, at 1077.
        p.requests.finish(QStringLiteral("first"));
        p.requests.finish(QStringLiteral("urgent"));
        p.panel.poll();
        // Rows are not grouped by queue: the remote request has run since 1001, the local one just
        // started.
        QCOMPARE(p.ids(p.panel.runningRows()), (QStringList{"remote:0", "local:1"}));
        QCOMPARE(Panel::column(p.panel.runningRows(), ModelRequestListModel::ExpandedRole),
                 (QStringList{"false", "true"}));
        // Both ended at 1077; the one finished second is listed first.
        QCOMPARE(p.ids(p.panel.historyRows()), (QStringList{"local:2", "local:0"}));

        p.now += 3;
        p.requests.finish(QStringLiteral("background"), QStringLiteral("  "));
        p.panel.poll();
        QCOMPARE(p.ids(p.panel.historyRows()).first(), QStringLiteral("local:1"));
        QCOMPARE(Panel::column(p.panel.historyRows(), ModelRequestListModel::ExpandedRole).first(),
                 QStringLiteral("true"));
        // The run time counts from the start at 1077 to 1080, not from the submission at 1001. The
        // blank output is shown as none.
        QCOMPARE(p.statuses(p.panel.historyRows()).first(), QStringLiteral("Completed · ran for 3s"));
        QCOMPARE(Panel::column(p.panel.historyRows(), ModelRequestListModel::OutputTextRole).first(), QString());

        // Open rows are remembered by identifier, so the same call closes the row in whichever
        // section it has reached.
        p.panel.toggleExpanded(QStringLiteral("local:1"));
        QCOMPARE(Panel::column(p.panel.historyRows(), ModelRequestListModel::ExpandedRole).first(),
                 QStringLiteral("false"));
    }

    // Freezing stops the displayed clock at once and pauses both queues; thawing lets the
    // times jump to the present.
    void freezeStopsTheClock()
    {
        Panel p;
        p.panel.setShown(true);
        p.requests.submit(p.remote, QStringLiteral("remote"), Priority::background);
        p.panel.poll();
        QSignalSpy frozen(&p.panel, &ModelQueuePanel::frozenChanged);
        // The clock reads 1005 when the freeze comes, and the row started at 1000 shows 5s without
        // a tick or a poll.
        p.now += 5;
        p.panel.toggleFrozen();
        QVERIFY(p.panel.frozen());
        QCOMPARE(frozen.count(), 1);
        QCOMPARE(p.panel.freezeLabel(), QStringLiteral("Frozen"));
        QVERIFY(p.remote.isFrozen() && p.local.isFrozen());
        QCOMPARE(p.statuses(p.panel.runningRows()), QStringList{QStringLiteral("Running for 5s")});

        // Real time goes on to 1065, but neither a tick nor a poll may move the displayed time
        // past the stop.
        p.now += 60;
        p.panel.tick();
        p.panel.poll();
        QCOMPARE(p.statuses(p.panel.runningRows()), QStringList{QStringLiteral("Running for 5s")});
        // A request arriving while frozen waits, even on the queue without a limit.
        p.requests.submit(p.remote, QStringLiteral("held"), Priority::interactive);
        p.panel.poll();
        QCOMPARE(p.ids(p.panel.waitingRows()), QStringList{QStringLiteral("remote:1")});

        // Thawing refreshes the rows at once: 1065 - 1000 is 65 seconds, with the seconds padded
        // to two digits. The held request appears as running after the next poll.
        p.panel.toggleFrozen();
        QVERIFY(!p.panel.frozenAt());
        QCOMPARE(p.statuses(p.panel.runningRows()), QStringList{QStringLiteral("Running for 1m 05s")});
        p.panel.poll();
        QCOMPARE(p.ids(p.panel.runningRows()), (QStringList{"remote:0", "remote:1"}));
    }

    // Opened while the monitor was already frozen: the clock stops at the first pass.
    // Hidden: the open rows and the stopped clock are forgotten, the queues stay frozen.
    void openedFrozenAndHidden()
    {
        Panel p;
        p.requests.submit(p.local, QStringLiteral("a"), Priority::background);
        // The freeze goes through the monitor while the panel is hidden, so the panel has not
        // noted a time for it.
        p.monitor.setFrozen(true);
        p.now += 10;
        p.panel.setShown(true);
        QVERIFY(!p.panel.frozenAt());
        p.panel.poll();
        // The stop is the time of the first pass, 1010, not of the freeze at 1000. The row
        // therefore still shows 10s when the clock reads 1040.
        QCOMPARE(p.panel.frozenAt(), std::optional(Timestamp(p.now)));
        p.now += 30;
        p.panel.poll();
        QCOMPARE(p.statuses(p.panel.runningRows()), QStringList{QStringLiteral("Running for 10s")});
        p.panel.toggleExpanded(QStringLiteral("local:0"));

        p.panel.setShown(false);
        QVERIFY(!p.panel.loaded());
        QVERIFY(!p.panel.frozenAt());
        QVERIFY(!p.panel.isExpanded(QStringLiteral("local:0")));
        QCOMPARE(p.panel.runningRows()->rowCount(), 0);
        QVERIFY(p.local.isFrozen());
        // The panel reports frozen from the queues' state, so it can be true while frozenAt() is
        // empty.
        QVERIFY(p.panel.frozen());
    }

    void historyOfBothQueuesCutTo50()
    {
        Panel p;
        // Each round finishes one request per queue at the same second, 60 in all. The newest 50
        // are rounds 29 down to 5, and as local precedes remote within a round, the last row is
        // remote:5.
        for (int i = 0; i < 30; ++i) {
            p.now += 1;
            p.requests.submit(p.local, QStringLiteral("l%1").arg(i), Priority::background);
            p.requests.finish(QStringLiteral("l%1").arg(i));
            p.requests.submit(p.remote, QStringLiteral("r%1").arg(i), Priority::background);
            p.requests.finish(QStringLiteral("r%1").arg(i));
        }
        // Shown only after everything has finished: the history is kept by the queues and does not
        // depend on the panel having watched.
        p.panel.setShown(true);
        p.panel.poll();
        const QStringList history = p.ids(p.panel.historyRows());
        QCOMPARE(history.size(), 50);
        QCOMPARE(history.first(), QStringLiteral("local:29")); // same instant: local first
        QCOMPARE(history.at(1), QStringLiteral("remote:29"));
        QCOMPARE(history.last(), QStringLiteral("remote:5"));
    }
};

QTEST_GUILESS_MAIN(TestModelQueuePanel)
#include "tst_modelqueuepanel.moc"
