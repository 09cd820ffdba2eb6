/*
 * Feeds agent events to the transcript list model and compares its rows with an independent
 * answer: the whole history projected in one go, then filtered. The helpers build that answer,
 * make small events and record the model's structural signals as text, so a test can check both
 * what the rows are and how the change was announced. Calls to extend pass the full history so
 * far, not just the new tail. The count of full projections tells incremental work, where it must
 * stay at zero, from a replaced history.
 */
#include "Chat/TranscriptListModel.h"

#include "StreamedEvents.h"

#include <QtCore/QRandomGenerator>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;

namespace {

// The span borrows the list's storage, so it is valid only while the list lives unchanged; here it
// is passed straight into a call and not kept.
std::span<const AgentEvent> spanOf(const QList<AgentEvent> &events)
{
    return std::span<const AgentEvent>(events.cbegin(), events.cend());
}

// What the list must show: the whole history projected at once, then filtered.
QStringList expectedIds(const QList<AgentEvent> &history, TranscriptListModel::Filters filters,
                        const std::optional<QString> &root = std::nullopt)
{
    QStringList ids;
    for (const TranscriptItem &item : TranscriptProjection::items(spanOf(history), root).items) {
        // An item that is both a debug item and a lock event needs both settings on to be shown.
        if ((!filters.showDebug && item.isDebug()) || (!filters.showLock && item.isLockEvent()))
            continue;
        ids << item.id();
    }
    return ids;
}

// Reads through index() and data() as a view would, so the role lookup is tested together with the
// order of the rows.
QStringList shownIds(const TranscriptListModel &model)
{
    QStringList ids;
    for (int r = 0; r < model.rowCount(); ++r)
        ids << model.data(model.index(r), TranscriptListModel::ItemIdRole).toString();
    return ids;
}

// Compares whole items, not just ids: a streamed message keeps its id while its text grows, so
// stale text would slip past a comparison of ids.
bool sameItems(const TranscriptListModel &model, const QList<AgentEvent> &history, TranscriptListModel::Filters filters)
{
    std::vector<TranscriptItem> wanted;
    for (const TranscriptItem &item : TranscriptProjection::items(spanOf(history), std::nullopt).items) {
        if ((!filters.showDebug && item.isDebug()) || (!filters.showLock && item.isLockEvent()))
            continue;
        wanted.push_back(item);
    }
    // Checked first so that the row numbers below stay within `wanted`.
    if (int(wanted.size()) != model.rowCount())
        return false;
    for (int r = 0; r < model.rowCount(); ++r) {
        if (!(model.item(r) == wanted[size_t(r)]))
            return false;
    }
    return true;
}

// The structural signals of a model, one line each.
struct SignalLog
{
    // In order of emission; a test may clear it to look at a later step alone.
    QStringList lines;
    explicit SignalLog(TranscriptListModel &model)
    {
        // The lambdas hold `this`, so the log must stay at its address and live as long as the
        // model still changes.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex &, int a, int b) {
            lines << QStringLiteral("insert %1-%2").arg(a).arg(b);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex &, int a, int b) {
            lines << QStringLiteral("remove %1-%2").arg(a).arg(b);
        });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [this](const QModelIndex &a, const QModelIndex &b) {
            lines << QStringLiteral("changed %1-%2").arg(a.row()).arg(b.row());
        });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { lines << QStringLiteral("reset"); });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, [this] { lines << QStringLiteral("layout"); });
    }
};

// The sequence number also serves as the timestamp, so time rises in step with the order of
// events.
AgentEvent listEvent(quint64 seq, Kind kind)
{
    return AgentEvent(SessionID(QStringLiteral("CHAT")), seq, Timestamp(qint64(seq)), BackendID::claudeCode,
                      std::nullopt, std::move(kind));
}

// Chunks with the same message id land in one row: "Hel" and then "lo" for "m" change that row
// instead of adding a second.
Kind delta(const QString &message, const QString &text)
{
    return Kind::assistantText({message, text, true, std::nullopt});
}

Kind started(const QString &id, const QString &name = QStringLiteral("Read"))
{
    return Kind::toolCallStarted({id, name, JSONValue::object({}), std::nullopt});
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for the test of
// the same name.
class TestTranscriptListModel final : public QObject
{
    Q_OBJECT

private slots:
    // A long stream folded frame by frame: the rows always equal the whole history's
    // projection, the model passes the tester's checks at every change, and it is never reset.
    void streamsTenThousandEvents()
    {
        TranscriptListModel model(nullptr);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        SignalLog log(model);
        StreamedEvents stream;
        QList<AgentEvent> history;
        // The fixed seed makes the batch sizes repeat from run to run, so a failure can be
        // reproduced.
        QRandomGenerator random(32);
        const TranscriptListModel::Filters filters = model.filters();
        qsizetype checked = 0;
        // bounded(12) gives 0 to 11, so each round asks for 1 to 12 events and the loop may end
        // slightly past 10000.
        while (history.size() < 10000) {
            // As the store announces appended events: a few per frame.
            history.append(stream.take(1 + random.bounded(12)));
            model.extend(spanOf(history));
            QCOMPARE(model.eventCount(), size_t(history.size()));
            // The comparison projects the entire history, which costs more as it grows, so it runs
            // only about once per 997 events: after a check at 1003 events, the next comes at 2000
            // or just above.
            if (history.size() - checked >= 997) {
                checked = history.size();
                QCOMPARE(shownIds(model), expectedIds(history, filters));
                QVERIFY(sameItems(model, history, filters));
            }
        }
        // Covers the events that arrived after the last periodic check.
        QVERIFY(sameItems(model, history, filters));
        QVERIFY(!log.lines.contains(QStringLiteral("reset")));
        QVERIFY(!log.lines.contains(QStringLiteral("layout")));
        // Zero means that no extend fell back to projecting the history from its start.
        QCOMPARE(model.fullProjections(), qint64(0));
    }

    // Only the rows whose item changed are announced, where they are.
    void announcesOnlyWhatChanged_data()
    {
        QTest::addColumn<QList<AgentEvent>>("before");
        QTest::addColumn<QList<AgentEvent>>("added");
        // The trailing underscore avoids Qt's `signals` keyword, which is a macro.
        QTest::addColumn<QStringList>("signals_");

        // The user's text is row 0 and the reply row 1, hence the row numbers in the expected
        // signals.
        const QList<AgentEvent> chat{listEvent(1, Kind::userText({"u", "hi", false, std::nullopt})), listEvent(2, delta("m", "Hel"))};
        QTest::newRow("a delta changes the last row") << chat << QList<AgentEvent>{listEvent(3, delta("m", "lo"))}
                                                      << QStringList{"changed 1-1"};
        // Both chunks of "n" come in a single extend, so the row is inserted already complete,
        // with no change announced after it.
        QTest::newRow("a new message is one insert")
            << chat << QList<AgentEvent>{listEvent(3, delta("n", "Next")), listEvent(4, delta("n", " one"))}
            << QStringList{"insert 2-2"};
        QTest::newRow("a hidden usage row changes nothing")
            << chat << QList<AgentEvent>{listEvent(3, Kind::usage(Usage{1, {}, {}, 2, {}, {}, {}}))} << QStringList{};
        // A second call in a row: the single call's row becomes the group's row.
        QTest::newRow("two calls become a group")
            << (chat + QList<AgentEvent>{listEvent(3, started("a"))}) << QList<AgentEvent>{listEvent(4, started("b"))}
            << QStringList{"remove 2-2", "insert 2-2"};
    }
    void announcesOnlyWhatChanged()
    {
        QFETCH(QList<AgentEvent>, before);
        QFETCH(QList<AgentEvent>, added);
        QFETCH(QStringList, signals_);
        TranscriptListModel model(nullptr);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.extend(spanOf(before));
        // Attached only now, so that the rows inserted for `before` are not in the log.
        SignalLog log(model);
        const QList<AgentEvent> history = before + added;
        model.extend(spanOf(history));
        QCOMPARE(log.lines, signals_);
        QCOMPARE(shownIds(model), expectedIds(history, model.filters()));
    }

    // The two settings change the rows at once, by insertions and removals, without a new event.
    void filtersApplyAtOnce()
    {
        TranscriptListModel model(nullptr);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        StreamedEvents stream;
        const QList<AgentEvent> history = stream.take(StreamedEvents::kTurnLength * 3);
        model.extend(spanOf(history));
        SignalLog log(model);
        const QStringList hidden = shownIds(model);
        // From one step to the next a single flag flips. The last pair must bring back the rows
        // shown at the start, which is checked after the loop.
        for (const TranscriptListModel::Filters filters :
             {TranscriptListModel::Filters{true, true}, TranscriptListModel::Filters{true, false},
              TranscriptListModel::Filters{false, false}, TranscriptListModel::Filters{false, true}}) {
            model.setFilters(filters);
            QCOMPARE(shownIds(model), expectedIds(history, filters));
        }
        QCOMPARE(shownIds(model), hidden);
        // Without this, the check for resets would also pass if the filters had changed nothing.
        QVERIFY(!log.lines.isEmpty());
        QVERIFY(!log.lines.contains(QStringLiteral("reset")));
        // setFilters is given no events: the rows must come from items the model already holds.
        QCOMPARE(model.fullProjections(), qint64(0));
    }

    // A replaced history (a revert) is projected anew and the rows follow by id: the rows that
    // stay are kept, the dropped ones removed.
    void replacedHistoryKeepsCommonRows()
    {
        TranscriptListModel model(nullptr);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        StreamedEvents stream;
        const QList<AgentEvent> history = stream.take(StreamedEvents::kTurnLength * 2);
        model.extend(spanOf(history));
        // The number of rows the first turn shows is also the index of the first row that must go.
        const int firstTurnRows = int(expectedIds(history.first(StreamedEvents::kTurnLength), model.filters()).size());
        SignalLog log(model);
        const QList<AgentEvent> reverted = history.first(StreamedEvents::kTurnLength);
        model.reproject(spanOf(reverted), std::nullopt);
        QCOMPARE(shownIds(model), expectedIds(reverted, model.filters()));
        // The dropped tail is one removal, not one per row: with 5 rows in the first turn and 11
        // in both, the log reads "remove 5-10".
        QCOMPARE(log.lines, QStringList{QStringLiteral("remove %1-%2").arg(firstTurnRows).arg(
                                QString::number(expectedIds(history, model.filters()).size() - 1))});
        QCOMPARE(model.fullProjections(), qint64(1));

        // Reprojecting the same history announces nothing.
        log.lines.clear();
        // Items that compare equal must not be announced as changed, even though the history is
        // handed over anew.
        model.reproject(spanOf(reverted), std::nullopt);
        QCOMPARE(log.lines, QStringList{});
    }

    void rowRoles()
    {
        TranscriptListModel model(nullptr);
        const QList<AgentEvent> history{listEvent(7, Kind::userText({"u", "Fix <b>it</b>", false, std::nullopt})),
                                        listEvent(8, delta("m", "On it"))};
        model.extend(spanOf(history));
        QCOMPARE(model.roleNames().value(TranscriptListModel::ItemIdRole), QByteArray("itemId"));
        QCOMPARE(model.roleNames().value(TranscriptListModel::KindRole), QByteArray("kind"));
        QCOMPARE(model.roleNames().value(TranscriptListModel::RowRole), QByteArray("row"));
        // The id of a user's row is built from the event's sequence number, here 7, not from its
        // message id "u".
        QCOMPARE(model.data(model.index(0), TranscriptListModel::ItemIdRole).toString(), QStringLiteral("seq-7"));
        QCOMPARE(model.data(model.index(0), TranscriptListModel::KindRole).toString(), QStringLiteral("event"));
        QCOMPARE(model.data(model.index(1), TranscriptListModel::KindRole).toString(), QStringLiteral("assistant"));
        // The markup must come through as typed: the model neither escapes nor strips it.
        QCOMPARE(model.data(model.index(0), TranscriptListModel::RowRole).toMap().value("text").toString(),
                 QStringLiteral("Fix <b>it</b>"));
    }
};

// Creates only a core application, so the model has to work without a GUI. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestTranscriptListModel)
#include "tst_transcriptlistmodel.moc"
