#include "ModelProvider/ModelQueueRules.h"

#include <QtTest/QtTest>

#include <cmath>

using namespace kelvane;
using namespace kelvane::ModelQueueRules;

namespace {

Request req(quint64 id, bool cloud, Priority priority = Priority::background, double enqueued = 0,
            std::optional<double> started = std::nullopt, std::optional<double> finished = std::nullopt)
{
    Request r;
    r.id = id;
    r.isCloud = cloud;
    r.priority = priority;
    r.enqueuedAt = Timestamp(enqueued);
    if (started)
        r.startedAt = Timestamp(*started);
    if (finished)
        r.finishedAt = Timestamp(*finished);
    return r;
}

QStringList ids(const QList<Request> &requests)
{
    QStringList out;
    for (const Request &r : requests)
        out << r.traceID();
    return out;
}

} // namespace

Q_DECLARE_METATYPE(kelvane::ModelQueueRules::Kind)
Q_DECLARE_METATYPE(kelvane::ModelRequestQueue::Request)

class TestModelQueueRules final : public QObject
{
    Q_OBJECT

private slots:
    void elapsedTime_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0s";
        QTest::newRow("just under a minute") << 59.9 << "59s";
        QTest::newRow("a minute") << 60.0 << "1m 00s";
        QTest::newRow("75 s") << 75.0 << "1m 15s";
        QTest::newRow("no hours unit") << 3725.0 << "62m 05s";
        QTest::newRow("not a number") << std::nan("") << "0s";
    }
    void elapsedTime()
    {
        QFETCH(double, seconds);
        QTEST(elapsed(seconds), "text");
    }

    void status_data()
    {
        QTest::addColumn<Request>("request");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("position"); // 0: none
        QTest::addColumn<double>("now");
        QTest::addColumn<QString>("text");
        const Request waiting = req(1, false, Priority::background, 100);
        QTest::newRow("waiting under a second") << waiting << Kind::waiting << 2 << 100.6 << "Waiting · position 2";
        QTest::newRow("waiting 75 s") << waiting << Kind::waiting << 2 << 175.0 << "Waiting 1m 15s · position 2";
        QTest::newRow("waiting, no position") << waiting << Kind::waiting << 0 << 110.0 << "Waiting 10s";
        QTest::newRow("clock behind the queue") << waiting << Kind::waiting << 1 << 90.0 << "Waiting · position 1";
        const Request running = req(2, false, Priority::interactive, 0, 100.0);
        QTest::newRow("running under a second") << running << Kind::running << 0 << 100.5 << "Running";
        QTest::newRow("running 59.9 s") << running << Kind::running << 0 << 159.9 << "Running for 59s";
        QTest::newRow("running 60 s") << running << Kind::running << 0 << 160.0 << "Running for 1m 00s";
        QTest::newRow("ran 0.4 s") << req(3, false, Priority::background, 0, 10.0, 10.4) << Kind::history << 0 << 500.0
                                   << "Completed";
        QTest::newRow("no start time") << req(4, false, Priority::background, 0, std::nullopt, 10.0) << Kind::history
                                       << 0 << 500.0 << "Completed";
        QTest::newRow("ran 62 minutes") << req(5, true, Priority::background, 0, 10.0, 3735.0) << Kind::history << 0
                                        << 9000.0 << "Completed · ran for 62m 05s";
    }
    void status()
    {
        QFETCH(Request, request);
        QFETCH(Kind, kind);
        QFETCH(int, position);
        QFETCH(double, now);
        QTEST(statusText(request, kind, position ? std::optional<int>(position) : std::nullopt, Timestamp(now)), "text");
    }

    void shownTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("output"); // "<none>": no output block
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        QTest::newRow("blank") << " \n\t \n" << "No prompt detail for this request." << "<none>";
        QTest::newRow("trimmed") << "\n  Name this chat \n" << "Name this chat" << "Name this chat";
        QTest::newRow("exactly 1,500") << QString(1500, QLatin1Char('a')) << QString(1500, QLatin1Char('a'))
                                       << QString(1500, QLatin1Char('a'));
        QTest::newRow("1,501 cut") << QString(1501, QLatin1Char('a')) << QString(1500, QLatin1Char('a')) + u'…'
                                   << QString(1500, QLatin1Char('a')) + u'…';
        // A family emoji is one character of eight UTF-16 units: 1,500 of them are shown whole.
        QTest::newRow("user-perceived characters") << family.repeated(1500) << family.repeated(1500)
                                                   << family.repeated(1500);
        QTest::newRow("1,501 clusters") << family.repeated(1501) << family.repeated(1500) + u'…'
                                        << family.repeated(1500) + u'…';
    }
    void shownTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, output);
        QTEST(detailText(text), "detail");
        QCOMPARE(outputText(text).value_or(QStringLiteral("<none>")), output);
    }

    void otherTexts()
    {
        QCOMPARE(outputText(std::nullopt), std::nullopt);
        QCOMPARE(displayLabel(QString()), QStringLiteral("AI request"));
        QCOMPARE(displayLabel(QStringLiteral(" ")), QStringLiteral(" "));
        QCOMPARE(freezeLabel(true), QStringLiteral("Frozen"));
        QCOMPARE(freezeLabel(false), QStringLiteral("Freeze"));
        QCOMPARE(freezeHelp(true), QStringLiteral("Resume model processing"));
        QCOMPARE(priorityMeaning(Priority::completion),
                 QStringLiteral("Wrapping up a finished turn — runs ahead of background backlog work."));
    }

    void summary_data()
    {
        QTest::addColumn<int>("running");
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("history");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << 0 << 0 << 0 << "Idle";
        QTest::newRow("only history") << 0 << 0 << 5 << "Idle";
        QTest::newRow("two running") << 2 << 0 << 3 << "2 running";
        QTest::newRow("one and three") << 1 << 3 << 0 << "1 running · 3 waiting";
        QTest::newRow("only waiting") << 0 << 4 << 0 << "0 running · 4 waiting";
    }
    void summary()
    {
        QFETCH(int, running);
        QFETCH(int, waiting);
        QFETCH(int, history);
        Snapshot s;
        quint64 id = 0;
        for (int i = 0; i < running; ++i)
            s.running << req(id++, false);
        for (int i = 0; i < waiting; ++i)
            s.waiting << req(id++, false);
        for (int i = 0; i < history; ++i)
            s.history << req(id++, false);
        QTEST(footerSummary(s), "text");
    }

    void merging()
    {
        Snapshot local;
        Snapshot remote;
        // Running: a missing start time first; equal times keep local ahead.
        local.running = {req(1, false, Priority::background, 0, 50.0)};
        remote.running = {req(1, true, Priority::background, 0, 20.0), req(2, true, Priority::background, 0),
                          req(3, true, Priority::background, 0, 50.0)};
        // Waiting: priority first, then arrival; equal keys keep local ahead.
        local.waiting = {req(4, false, Priority::background, 5), req(5, false, Priority::completion, 7)};
        remote.waiting = {req(4, true, Priority::interactive, 9), req(5, true, Priority::completion, 7),
                          req(6, true, Priority::completion, 6)};
        remote.frozen = true;
        const Snapshot m = merged(local, remote);
        QCOMPARE(ids(m.running), (QStringList{"remote:2", "remote:1", "local:1", "remote:3"}));
        QCOMPARE(ids(m.waiting), (QStringList{"remote:4", "remote:6", "local:5", "remote:5", "local:4"}));
        QVERIFY(m.frozen);
        QVERIFY(!merged(local, {}).frozen);
    }

    // 30 finished in each queue: the 50 most recently finished across both, newest first, and
    // a request without a finish time last.
    void mergedHistory()
    {
        Snapshot local;
        Snapshot remote;
        for (int i = 29; i >= 0; --i) {
            local.history << req(i, false, Priority::background, 0, 0.0, 2.0 * i);
            remote.history << req(i, true, Priority::background, 0, 0.0, 2.0 * i + 1);
        }
        const Snapshot m = merged(local, remote);
        QCOMPARE(m.history.size(), 50);
        QCOMPARE(m.history.first().traceID(), QStringLiteral("remote:29"));
        QCOMPARE(m.history.at(1).traceID(), QStringLiteral("local:29"));
        QCOMPARE(m.history.last().traceID(), QStringLiteral("local:5"));

        Snapshot few;
        few.history = {req(7, false, Priority::background, 0, 0.0), req(8, false, Priority::background, 0, 0.0, 1.0)};
        QCOMPARE(ids(merged(few, {}).history), (QStringList{"local:8", "local:7"}));
    }
};

QTEST_GUILESS_MAIN(TestModelQueueRules)
#include "tst_modelqueuerules.moc"
