#include "Chat/ChatToolbarModel.h"
#include "Chat/TranscriptListModel.h"
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "Await.h"
#include "LeftFilesActions.h"
#include "OpenChatFixture.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "StreamedEvents.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QStyleHints>
#include <QtGui/QWheelEvent>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <algorithm>
#include <vector>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The real window over a real store with a chat whose agent streams on command, offscreen.
struct ChatWindow
{
    OpenChatFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    SessionID chat;
    std::unique_ptr<StreamedEvents> stream;

    bool load()
    {
        window = loadMainWindow(engine, state);
        return window != nullptr;
    }

    // A chat with `turns` whole turns streamed into it before it is opened.
    void startChat(int turns)
    {
        chat = fixture.startChat(QStringLiteral("Tidy the parser"));
        stream = std::make_unique<StreamedEvents>(chat);
        // Up to the last turn's end: the agent is still at work.
        release(qsizetype(turns) * StreamedEvents::kTurnLength - 1);
    }

    void release(qsizetype count)
    {
        const qsizetype before = fixture.store->controller(chat)->transcriptSoFar().size();
        for (qsizetype i = 0; i < count; ++i)
            fixture.backend(chat)->release(stream->nextKind());
        QVERIFY(OpenChatFixture::waitFor(
            [&] { return fixture.store->controller(chat)->transcriptSoFar().size() >= before + count; }));
    }

    // The window at 1000 × 700 over a chat with `turns` turns, opened, settled and at its end.
    [[nodiscard]] bool openAtTheEnd(int turns)
    {
        if (!load())
            return false;
        window->resize(1000, 700);
        startChat(turns);
        fixture.open(chat);
        return QTest::qWaitFor(
            [&] { return follow()->revealed() && !follow()->settling() && atEnd() && listIdle(); });
    }

    // A block of a few words of the reply, streamed and then whole: the end moves at once.
    void streamBlock(const QString &id, int number)
    {
        const QString text = QStringLiteral("Line %1 of the reply.").arg(number);
        fixture.backend(chat)->release(AgentEvent::Kind::assistantText({id, text.left(6), true, std::nullopt}));
        fixture.backend(chat)->release(AgentEvent::Kind::assistantText({id, text, false, std::nullopt}));
    }

    [[nodiscard]] QQuickItem *list() const { return window->findChild<QQuickItem *>(QStringLiteral("transcriptList")); }
    [[nodiscard]] QQuickItem *find(const char *name) const
    {
        // Delegates of a repeater are found through the visual tree only.
        if (auto *item = window->findChild<QQuickItem *>(QString::fromLatin1(name)))
            return item;
        return itemNamed(window->contentItem(), QString::fromLatin1(name));
    }
    [[nodiscard]] ScrollFollowController *follow() const { return state.chatScreen()->follow(); }

    // How far the end of the list is below the bottom edge of the view.
    [[nodiscard]] double distanceToEnd() const
    {
        QQuickItem *l = list();
        const double end = l->property("originY").toDouble() + l->property("contentHeight").toDouble() +
                           l->property("bottomMargin").toDouble();
        return end - (l->property("contentY").toDouble() + l->height());
    }
    [[nodiscard]] bool atEnd() const { return distanceToEnd() <= 24; }
    [[nodiscard]] bool listIdle() const
    {
        return !list()->property("moving").toBool() && !list()->property("flicking").toBool();
    }
    void scrollToTop() const { list()->setProperty("contentY", list()->property("originY").toDouble()); }
    // The rows the list has made: only those near the visible area.
    [[nodiscard]] int madeRows() const
    {
        int rows = 0;
        for (QQuickItem *child : list()->property("contentItem").value<QQuickItem *>()->childItems()) {
            if (child->property("itemId").isValid())
                ++rows;
        }
        return rows;
    }
};

// A turn of the mouse wheel over the item's centre, `notches` up (down when negative), stamped
// as a real wheel's events are: a list's own wheel handling ignores one no later than the last.
void turnWheel(QQuickWindow *window, QQuickItem *item, int notches)
{
    static ulong stamp = 1000;
    stamp += 40;
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    wheel.setTimestamp(stamp);
    QCoreApplication::sendEvent(window, &wheel);
}

} // namespace

class TestChatScreen final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // After a stop for a full disk the card of the files the run left shows over the composer;
    // a removal takes its row away and says what it freed, a refusal stays on its row.
    void leftFilesCardRemovesByRow()
    {
        ChatWindow w;
        QVERIFY(w.openAtTheEnd(1));
        const auto actions = std::make_shared<LeftFilesActions>(*w.fixture.store);
        actions->stops.insert(w.chat, LeftFilesActions::threeFiles(1));
        actions->answers.insert(0, {LeftFileRemoval::Kind::removed, quint64(2048) << 20, {}});
        actions->answers.insert(2, {LeftFileRemoval::Kind::sandboxRunning, 0, {}});
        w.state.chatScreen()->setActions(actions);
        QQuickItem *card = w.find("leftFilesCard");
        QVERIFY(card);
        QTRY_VERIFY(card->isVisible() && card->height() > 0);
        const auto rows = [&] { return itemsNamed(card, QStringLiteral("leftFileRow")); };
        QTRY_COMPARE(rows().size(), 3);
        const auto removeButton = [&](int row) { return itemNamed(rows().at(row), QStringLiteral("leftFileRemove")); };
        QVERIFY(w.find("leftFilesRemoveAll")->isVisible());
        // The composer stays whole in sight below it.
        QQuickItem *composer = w.find("composerText");
        QVERIFY(composer->mapToScene(QPointF(0, composer->height())).y() <= w.window->height());

        clickCentre(w.window, removeButton(0));
        QTRY_COMPARE(rows().size(), 2);
        QCOMPARE(w.find("leftFilesSummary")->property("text").toString(), "Removed 1 file, freed 2.0 GiB.");
        clickCentre(w.window, removeButton(1));
        QTRY_VERIFY(!removeButton(1)->isEnabled());
        QCOMPARE(rows().size(), 2);
        QVERIFY(w.state.chatScreen()->leftFiles()->data(w.state.chatScreen()->leftFiles()->index(1),
                                                        LeftFilesCard::NoteRole)
                    .toString()
                    .startsWith("Not removed: the sandbox runs again"));
        (void)w.window->grabWindow();

        clickCentre(w.window, w.find("leftFilesDismiss"));
        QTRY_VERIFY(!card->isVisible());
    }

    // A long chat opens hidden, settles, and shows up already at its end, having made only the
    // rows around the end.
    void opensAtTheEnd()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(40);
        w.fixture.open(w.chat);
        QVERIFY(w.find("chatView")->isVisible());
        QCOMPARE(w.find("transcriptList")->parentItem()->opacity(), 0.0);
        QTRY_VERIFY(w.follow()->revealed());
        QVERIFY2(w.atEnd(), qPrintable(QString::number(w.distanceToEnd())));
        QVERIFY(w.follow()->atBottom());
        QCOMPARE(w.find("transcriptList")->parentItem()->opacity(), 1.0);
        const int rows = w.state.chatScreen()->transcript()->count();
        QVERIFY(rows > 200);
        QVERIFY2(w.madeRows() < rows / 4, qPrintable(QString::number(w.madeRows())));
        QVERIFY(w.find("workingIndicator")->isVisible());
        QVERIFY(!w.find("jumpToBottomButton")->isVisible());
        QVERIFY(!w.find("emptyTranscript")->isVisible());
    }

    // New rows are followed while at the bottom; once the user scrolls up they are not, and the
    // jump button brings the list back.
    void followsOnlyAtTheBottom()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(20);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed() && !w.follow()->settling());

        for (int round = 0; round < 4; ++round) {
            w.release(StreamedEvents::kTurnLength);
            QTRY_VERIFY2(w.atEnd() && w.listIdle(), qPrintable(QString::number(w.distanceToEnd())));
            QVERIFY(w.follow()->atBottom());
        }

        w.scrollToTop();
        QTRY_VERIFY(!w.follow()->atBottom());
        QTRY_VERIFY(w.find("jumpToBottomButton")->isVisible());
        const double top = w.list()->property("contentY").toDouble();
        const int rows = w.state.chatScreen()->transcript()->count();
        w.release(StreamedEvents::kTurnLength);
        // The new rows have reached the list; then it stays where the user left it.
        QTRY_VERIFY(w.state.chatScreen()->transcript()->count() > rows);
        QTest::qWait(400);
        QCOMPARE(w.list()->property("contentY").toDouble(), top);
        QVERIFY(!w.follow()->atBottom());

        QQuickItem *button = w.find("jumpToBottomButton");
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(w.window, Qt::LeftButton, {}, centre.toPoint());
        QTRY_VERIFY(w.follow()->atBottom());
        QTRY_VERIFY(w.atEnd() && w.listIdle());
        QTRY_VERIFY(!w.find("jumpToBottomButton")->isVisible());
        // The keyboard is back in the composer, not on the button that went away.
        QQuickItem *composerText = w.find("composerText");
        QTRY_VERIFY(composerText->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Q);
        QCOMPARE(composerText->property("text").toString(), QStringLiteral("q"));

        // A send jumps to the end wherever the list was.
        w.scrollToTop();
        QTRY_VERIFY(!w.follow()->atBottom());
        w.state.chatScreen()->requestScrollToBottom();
        QTRY_VERIFY(w.follow()->atBottom() && w.atEnd());
    }

    // A steady fast stream is followed: the list's own moves while it glides to the end are not
    // the user scrolling away, so it stays at the bottom, close behind the end.
    void followsAFastStream()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.window->resize(1000, 700);
        w.startChat(4);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed() && !w.follow()->settling());

        // One event every 5 ms (three seconds at 200 per second) while the machine keeps up; a
        // busy one draws fewer frames per event, never a burst of them.
        constexpr int kEvents = 600;
        int released = 0;
        int leftTheBottom = 0;
        std::vector<double> behind; // px from the view's bottom to the end, sampled
        QTimer pump;
        pump.setInterval(5);
        QObject::connect(&pump, &QTimer::timeout, [&] {
            w.fixture.backend(w.chat)->release(w.stream->nextKind());
            ++released;
            leftTheBottom += w.follow()->atBottom() ? 0 : 1;
            if (released > 100) // past the first half second
                behind.push_back(w.distanceToEnd());
            if (released >= kEvents)
                pump.stop();
        });
        pump.start();
        QTRY_VERIFY_WITH_TIMEOUT(!pump.isActive(), 60000);
        QCOMPARE(leftTheBottom, 0);
        // The median: single samples jump with the list's estimate of the rows it has not made.
        QVERIFY(behind.size() > 20);
        std::sort(behind.begin(), behind.end());
        const double median = behind[behind.size() / 2];
        QVERIFY2(median < 1000, qPrintable(QString::number(median))); // about half a second of it
        QTRY_VERIFY(w.atEnd() && w.listIdle());
    }

    // The user stops following with the wheel however fast the reply streams: eight notches up
    // while short text blocks stream, the first before its scroll could take the list past the
    // follow threshold. The list stays where it was left and the jump button shows; the button
    // brings the following back.
    void aScrollUpDuringAFastStreamStays()
    {
        ChatWindow w;
        QVERIFY(w.openAtTheEnd(4));

        QQuickItem *list = w.list();
        const auto notchUp = [&] { turnWheel(w.window, list, 1); };
        // A block at every step: the end moves at once.
        int block = 0;
        const auto streamABlock = [&] {
            ++block;
            w.streamBlock(QStringLiteral("fast-%1").arg(block), block);
        };
        // Each notch lands between two blocks, with the frames between them drawn.
        for (int i = 0; i < 8; ++i) {
            streamABlock();
            notchUp();
            streamABlock();
            QTRY_VERIFY(!layoutPending(list));
        }
        QVERIFY(!w.follow()->atBottom());
        // More of the reply: the rows the user scrolled to stay in view.
        QTRY_VERIFY(w.listIdle());
        const auto topRow = [&] {
            int index = -1;
            QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, list->width() / 2),
                                      Q_ARG(qreal, list->property("contentY").toDouble() + list->height() / 2));
            return index;
        };
        const int left = topRow();
        QVERIFY(left >= 0);
        const double away = w.distanceToEnd();
        QVERIFY2(away > 24, qPrintable(QString::number(away)));
        for (int i = 0; i < 20; ++i)
            streamABlock();
        QTRY_VERIFY(w.distanceToEnd() > away);
        QTRY_VERIFY(!layoutPending(list) && w.listIdle());
        QCOMPARE(topRow(), left);
        QVERIFY(!w.follow()->atBottom());
        QQuickItem *button = w.find("jumpToBottomButton");
        QTRY_VERIFY(w.find("tailIndicators")->isVisible() && w.find("tailIndicators")->opacity() == 1);

        // The button: at the end again, and the stream followed.
        clickCentre(w.window, button);
        QTRY_VERIFY(w.follow()->atBottom() && w.atEnd());
        for (int i = 0; i < 10; ++i)
            streamABlock();
        QTRY_VERIFY(w.atEnd() && w.listIdle());
        QVERIFY(w.follow()->atBottom());
    }

    // A reply streams a block every 50 ms; the user wheels up, then back down until the newest
    // block is in sight, and keeps the wheel going: the list follows again, and the next blocks
    // stay in sight without the jump button.
    void aWheelBackToTheEndFollowsAgain()
    {
        ChatWindow w;
        QVERIFY(w.openAtTheEnd(4));

        QQuickItem *list = w.list();
        const auto notches = [&](int count) { turnWheel(w.window, list, count); };
        int blocks = 0;
        bool resumed = false;
        int leftAfterResuming = 0;
        QTimer pump;
        pump.setInterval(50);
        QObject::connect(&pump, &QTimer::timeout, [&] {
            ++blocks;
            w.streamBlock(QStringLiteral("wheel-%1").arg(blocks), blocks);
            leftAfterResuming += resumed && !w.follow()->atBottom() ? 1 : 0;
        });
        const auto nextBlock = [&] {
            const int seen = blocks;
            return QTest::qWaitFor([&] { return blocks > seen; }, 5000);
        };
        pump.start();

        // Up: following stops, and the end moves on without the list.
        notches(3);
        QVERIFY(!w.follow()->atBottom());
        for (int i = 0; i < 3; ++i)
            QVERIFY(nextBlock());
        QVERIFY(!w.follow()->atBottom());
        QVERIFY2(w.distanceToEnd() > 24, qPrintable(QString::number(w.distanceToEnd())));

        // Down, two notches a block, until the list follows again.
        for (int i = 0; i < 40 && !w.follow()->atBottom(); ++i) {
            QVERIFY(nextBlock());
            notches(-2);
        }
        QVERIFY(w.follow()->atBottom());
        resumed = true;
        QTRY_VERIFY(w.atEnd());

        // The wheel goes on a while, then rests: every next block is in sight.
        for (int i = 0; i < 12; ++i) {
            QVERIFY(nextBlock());
            if (i < 6)
                notches(-1);
            QTRY_VERIFY2(w.atEnd(), qPrintable(QString::number(w.distanceToEnd())));
        }
        pump.stop();
        QCOMPARE(leftAfterResuming, 0);
        QVERIFY(w.follow()->atBottom());
        QVERIFY(!w.find("jumpToBottomButton")->isVisible());
    }

    // Five notches in a long chat move the list by a few lines each, not by a screenful.
    void aWheelNotchIsAFewLines()
    {
        ChatWindow w;
        QVERIFY(w.openAtTheEnd(20));
        QQuickItem *list = w.list();
        const double before = list->property("contentY").toDouble();
        for (int i = 0; i < 5; ++i)
            turnWheel(w.window, list, 1);
        QTRY_VERIFY(w.listIdle() && list->property("contentY").toDouble() != before);
        const double moved = before - list->property("contentY").toDouble();
        const double line = QFontMetricsF(QGuiApplication::font()).lineSpacing();
        const int lines = QGuiApplication::styleHints()->wheelScrollLines();
        // Three lines of the rows' text a notch, give or take the text's size.
        QVERIFY2(moved >= 5 * lines * line * 0.5 && moved <= 5 * lines * line * 2, qPrintable(QString::number(moved)));
    }

    // With the advanced rows shown, a new prompt's reply streams in among the tool's own lines
    // (raw output lines, rate limits, usage): the list follows it to the end all the way.
    void followsAReplyWithAdvancedRows_data()
    {
        QTest::addColumn<int>("turns");
        QTest::addColumn<bool>("turnedOnInTheChat");
        // Between two events; a new chat's first lines then come before it is shown.
        QTest::addColumn<int>("interval");
        // A raw line of the tool's among every text block's parts.
        QTest::addColumn<bool>("rawLines");
        QTest::newRow("a new chat") << 0 << false << 40 << false;
        QTest::newRow("a chat with turns") << 3 << false << 40 << false;
        QTest::newRow("turned on in a chat with turns") << 3 << true << 40 << false;
        QTest::newRow("turned on in a long chat") << 30 << true << 40 << false;
        QTest::newRow("a new chat, streaming at once") << 0 << false << 5 << true;
        QTest::newRow("a chat with turns, streaming fast") << 3 << false << 5 << true;
    }
    void followsAReplyWithAdvancedRows()
    {
        QFETCH(int, turns);
        QFETCH(bool, turnedOnInTheChat);
        QFETCH(int, interval);
        QFETCH(bool, rawLines);
        ChatWindow w;
        const QString advanced(SettingsKeys::kShowDebugLines);
        QVERIFY(w.fixture.settings.setBool(advanced, !turnedOnInTheChat));
        QVERIFY(w.load());
        w.window->resize(rawLines ? 1440 : 1000, rawLines ? 800 : 700);
        if (turns > 0) {
            w.startChat(turns);
            w.fixture.finishTurn(w.chat);
            w.fixture.open(w.chat);
            QTRY_VERIFY(w.follow()->revealed() && !w.follow()->settling());
            QTRY_VERIFY(w.atEnd() && w.listIdle());
            if (turnedOnInTheChat) {
                // Rows come in all along the list, above the end in view.
                const int rows = w.state.chatScreen()->transcript()->count();
                QVERIFY(w.fixture.settings.setBool(advanced, true));
                QTRY_VERIFY(w.state.chatScreen()->transcript()->count() > rows);
                QTRY_VERIFY(w.listIdle());
                QVERIFY(w.follow()->atBottom());
            }
            // The prompt is sent (the list glides to its end), then the run's lines come.
            w.state.chatScreen()->requestScrollToBottom();
        } else {
            w.chat = w.fixture.startChat(QStringLiteral("Count"));
            w.fixture.open(w.chat);
        }
        using Kind = AgentEvent::Kind;
        const auto rawLine = [](const char *type, int n) {
            return Kind::raw(Raw{JSONValue::object({{QStringLiteral("type"), QString::fromLatin1(type)},
                                                   {QStringLiteral("n"), qint64(n)},
                                                   {QStringLiteral("session_id"), QStringLiteral("sess-1")}})});
        };
        std::vector<Kind> script{Kind::userText({QStringLiteral("u-next"), QStringLiteral("Count to sixteen"), false,
                                                 std::nullopt}),
                                 Kind::sessionStarted({QStringLiteral("sess-1"), QStringLiteral("claude-sonnet-4-5"),
                                                       QStringLiteral("/work/repo"), {}}),
                                 rawLine("system", 0), Kind::rateLimit({}), rawLine("system", 1)};
        // Each part a text block of its own, streamed and then whole, as the tool prints them.
        for (int part = 1; part <= 16; ++part) {
            const QString text = QStringLiteral("Part %1 of the answer, a line of its own.\n\n").arg(part);
            script.push_back(Kind::assistantText({QStringLiteral("msg-next"), text.left(10), true, std::nullopt}));
            if (rawLines)
                script.push_back(rawLine("stream_event", 100 + part));
            script.push_back(Kind::assistantText({QStringLiteral("msg-next"), text.mid(10), true, std::nullopt}));
            if (rawLines)
                script.push_back(rawLine("stream_event", 200 + part));
            script.push_back(Kind::assistantText({QStringLiteral("msg-next"), text, false, std::nullopt}));
            if (part % 4 == 0 || rawLines)
                script.push_back(rawLine("stream_event", part));
        }
        size_t next = 0;
        int leftTheBottom = 0;
        QTimer pump;
        pump.setInterval(interval);
        QObject::connect(&pump, &QTimer::timeout, [&] {
            w.fixture.backend(w.chat)->release(script[next++]);
            leftTheBottom += w.follow()->atBottom() ? 0 : 1;
            if (next >= script.size())
                pump.stop();
        });
        pump.start();
        QTRY_VERIFY_WITH_TIMEOUT(!pump.isActive(), 20000);
        QTRY_VERIFY2(w.atEnd() && w.listIdle(), qPrintable(QString::number(w.distanceToEnd())));
        QCOMPARE(leftTheBottom, 0);
        QVERIFY(w.follow()->atBottom());
        QVERIFY(!w.find("jumpToBottomButton")->isVisible());
    }

    // Following the end, a few more lines of a streaming reply bring the list to its new end at
    // the next frame, in one move: not after a glide, nor in one that moves it at every frame.
    void aShortWayToTheEndLandsAtOnce()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(4);
        // Into the next turn's reply: its deltas only lengthen the last row.
        w.release(5);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed() && !w.follow()->settling());
        QTRY_VERIFY(w.atEnd() && w.listIdle() && !w.list()->property("jumping").toBool());
        TranscriptListModel *rows = w.state.chatScreen()->transcript();
        QObject *glide = w.list()->findChild<QObject *>(QStringLiteral("endGlide"));
        QVERIFY(glide);
        qsizetype moved = 0;
        for (int delta = 0; delta < 8; ++delta) {
            QSignalSpy moves(w.list(), SIGNAL(contentYChanged()));
            const size_t events = rows->eventCount();
            w.release(1);
            QTRY_VERIFY(rows->eventCount() > events);
            // Landing at the next frame: no glide of a quarter second holds the list behind the end.
            if (w.list()->property("jumping").toBool())
                QVERIFY2(glide->property("duration").toInt() <= 16, qPrintable(glide->property("duration").toString()));
            QTRY_VERIFY(w.atEnd() && !w.list()->property("jumping").toBool());
            QVERIFY2(moves.count() <= 3, qPrintable(QString::number(moves.count())));
            moved += moves.count();
            QVERIFY(w.follow()->atBottom());
        }
        QVERIFY(moved > 0); // the reply grew by lines
    }

    // A settled chat whose agent has finished draws nothing more: nothing out of sight (the home
    // page's streak bolt among them, live since a chat ran today) keeps asking for frames.
    void anIdleChatDrawsNoFrames()
    {
        // A new chat's composer has the keyboard, and its caret blinks for a while as a focused
        // field should; what is looked for here is everything else.
        QStyleHints *hints = QGuiApplication::styleHints();
        const int flashTime = hints->cursorFlashTime();
        hints->setCursorFlashTime(0);
        const auto restore = qScopeGuard([&] { hints->setCursorFlashTime(flashTime); });
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(3);
        w.fixture.finishTurn(w.chat);
        // Today counts toward the streak: the badge behind the chat is live.
        await(w.fixture.store->loadDashboard());
        QTRY_VERIFY(w.state.home()->streakDays() >= 1);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed() && !w.follow()->settling());
        QTRY_VERIFY(!w.find("workingIndicator")->isVisible());
        QElapsedTimer clock;
        clock.start();
        qint64 lastFrame = 0;
        int frames = 0;
        QObject::connect(w.window, &QQuickWindow::frameSwapped, w.window, [&] {
            lastFrame = clock.elapsed();
            ++frames;
        });
        // The last glide and fades end, then the window stays still.
        QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() - lastFrame > 500, 5000);
        frames = 0;
        QTest::qWait(1000);
        QCOMPARE(frames, 0);
    }

    // Another chat gets a list of its own that opens at its end too.
    void anotherChatOpensAtItsEnd()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(20);
        const SessionID first = w.chat;
        w.fixture.open(first);
        QTRY_VERIFY(w.follow()->revealed() && !w.follow()->settling());
        w.scrollToTop();
        QTRY_VERIFY(!w.follow()->atBottom());

        w.startChat(30);
        w.fixture.open(w.chat);
        QVERIFY(!w.follow()->revealed());
        QTRY_VERIFY(w.follow()->revealed());
        QTRY_VERIFY(w.atEnd());
        QVERIFY(w.follow()->atBottom());
    }

    void emptyChatShowsNoListNorButton()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.fixture.store->setOpenSessionID(SessionID(QStringLiteral("no-such-chat")));
        QTRY_VERIFY(w.find("chatView")->isVisible());
        QVERIFY(!w.list()->isVisible());
        QVERIFY(!w.find("jumpToBottomButton")->isVisible());
        QVERIFY(!w.find("workingIndicator")->isVisible());
        // but a line in place of the rows, so the pane is not blank
        QQuickItem *empty = w.find("emptyTranscript");
        QVERIFY(empty && empty->isVisible());
        QVERIFY(!empty->property("text").toString().isEmpty());
    }

    // Every menu, dialog, sheet and file chooser the window declares opens and closes without
    // a warning (a QML module missing for one of them fails only when it opens).
    void everyPopupOpensAndCloses()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(1);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed());
        const QList<QObject *> popups = popupsUnder(w.window->contentItem());
        QStringList kinds;
        for (QObject *popup : popups)
            kinds << QString::fromLatin1(popup->metaObject()->className());
        QVERIFY2(std::any_of(popups.cbegin(), popups.cend(), [](QObject *p) { return p->inherits("QQuickFileDialog"); }),
                 qPrintable(kinds.join(QLatin1Char(' '))));
        QVERIFY2(popups.size() >= 10, qPrintable(kinds.join(QLatin1Char(' '))));
        for (QObject *popup : popups) {
            const QString name = popup->objectName() + QLatin1Char(' ') + QString::fromLatin1(popup->metaObject()->className());
            QVERIFY2(QMetaObject::invokeMethod(popup, "open"), qPrintable(name));
            QTRY_VERIFY2(popup->property("visible").toBool(), qPrintable(name));
            if (popup->inherits("QQuickPopup"))
                QTRY_VERIFY2(popup->property("opened").toBool(), qPrintable(name));
            QVERIFY2(QMetaObject::invokeMethod(popup, "close"), qPrintable(name));
            QTRY_VERIFY2(!popup->property("visible").toBool(), qPrintable(name));
        }
        // The attach button opens the file chooser, and Esc closes it.
        auto *picker = w.window->findChild<QObject *>(QStringLiteral("attachPicker"));
        QVERIFY(picker);
        clickCentre(w.window, w.find("attachButton"));
        QTRY_VERIFY(picker->property("visible").toBool());
        QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
        QTRY_VERIFY(!picker->property("visible").toBool());
        // The export button asks where to save the chat; Esc leaves without writing.
        auto *saver = w.window->findChild<QObject *>(QStringLiteral("exportDialog"));
        QVERIFY(saver);
        clickCentre(w.window, w.find("exportButton"));
        QTRY_VERIFY(saver->property("visible").toBool());
        QVERIFY(saver->property("selectedFile").toUrl().fileName().startsWith(QStringLiteral("kelvane-")));
        QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
        QTRY_VERIFY(!saver->property("visible").toBool());
        QVERIFY(!w.window->findChild<ChatToolbarModel *>(QStringLiteral("chatToolbarModel"))->exportPending());

        auto *settings = w.window->findChild<QQuickWindow *>(QStringLiteral("settingsWindow"));
        w.state.openSettings();
        QTRY_VERIFY(settings->isVisible());
        settings->close();
        QTRY_VERIFY(!w.state.showingSettings());
    }

    // Tab leaves the composer without typing a tab and the control it reaches shows a ring; the
    // window's shortcuts work from the composer; Esc stops the run unless a popup takes it.
    void keyboardInTheOpenChat()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(1);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed());
        QQuickItem *text = w.find("composerText");
        clickCentre(w.window, text);
        QTRY_VERIFY(text->hasActiveFocus());
        for (const char key : {'a', 'b'})
            QTest::keyClick(w.window, key);
        QTest::keyClick(w.window, Qt::Key_Tab);
        QCOMPARE(text->property("text").toString(), QStringLiteral("ab"));
        QVERIFY(!text->hasActiveFocus());
        QQuickItem *reached = w.window->activeFocusItem();
        QVERIFY(reached);
        QQuickItem *ring = itemNamed(reached, QStringLiteral("focusRing"));
        QVERIFY2(ring && ring->isVisible(), qPrintable(reached->objectName()));
        QTest::keyClick(w.window, Qt::Key_Backtab);
        QTRY_VERIFY(text->hasActiveFocus());

        // From the composer: Ctrl+T, then Esc closes the sheet and leaves the run alone.
        QTest::keyClick(w.window, Qt::Key_T, Qt::ControlModifier);
        QTRY_VERIFY(w.fixture.store->quickTodoPresented());
        auto *todo = w.window->findChild<QObject *>(QStringLiteral("quickTodoSheet"));
        QTRY_VERIFY(todo->property("opened").toBool());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!w.fixture.store->quickTodoPresented());
        QTRY_VERIFY(!todo->property("visible").toBool());
        QVERIFY(!w.fixture.backend(w.chat)->log.contains(QStringLiteral("interrupt")));

        clickCentre(w.window, text);
        QTRY_VERIFY(text->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(w.state.showingSettings());
        w.window->findChild<QQuickWindow *>(QStringLiteral("settingsWindow"))->close();
        QTRY_VERIFY(!w.state.showingSettings());
        // A window manager hands the focus back to the main window; offscreen, the test does.
        w.window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window));

        // The rename dialog opens with its field focused: typed text lands there.
        w.state.chatScreen()->beginRename();
        auto *rename = w.window->findChild<QObject *>(QStringLiteral("renameDialog"));
        QTRY_VERIFY(rename->property("opened").toBool());
        auto *field = rename->property("contentItem").value<QQuickItem *>();
        QTRY_VERIFY(field->hasActiveFocus());
        for (const char key : QByteArrayLiteral("Parser"))
            QTest::keyClick(w.window, key);
        QCOMPARE(w.state.chatScreen()->renameDraft(), QStringLiteral("Parser"));
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!rename->property("visible").toBool());
        QVERIFY(!w.fixture.backend(w.chat)->log.contains(QStringLiteral("interrupt")));

        clickCentre(w.window, text);
        QTRY_VERIFY(text->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(w.fixture.backend(w.chat)->log.contains(QStringLiteral("interrupt")));
    }

    // Return typed in the composer never answers the bar; the bar's shortcut takes the keyboard
    // to its prominent button, which Return then presses.
    void theApprovalBarByKeyboard()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(1);
        w.fixture.open(w.chat);
        ApprovalRequest request;
        request.id = ApprovalID(QStringLiteral("AP1"));
        request.sessionID = w.chat;
        request.toolName = QStringLiteral("Bash");
        request.input = JSONValue::object({{QStringLiteral("command"), QStringLiteral("make")}});
        request.title = QStringLiteral("Run make");
        w.fixture.backend(w.chat)->release(AgentEvent::Kind::approvalRequested(request));
        QTRY_VERIFY(w.find("approvalBar") && w.find("approvalBar")->isVisible());
        QQuickItem *text = w.find("composerText");
        clickCentre(w.window, text);
        QTRY_VERIFY(text->hasActiveFocus());
        const auto responses = [&] { return w.fixture.backend(w.chat)->log.filter(QStringLiteral("respond")); };
        // With a message being written, Return adds its line and answers nothing.
        QTest::keyClick(w.window, Qt::Key_X);
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(text->property("text").toString(), QStringLiteral("x\n"));
        QTest::keyClick(w.window, Qt::Key_Backspace);
        QTest::keyClick(w.window, Qt::Key_Backspace);
        QTRY_COMPARE(text->property("text").toString(), QString());
        QVERIFY(responses().isEmpty());
        // In the empty field Return presses Allow.
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(responses(), QStringList{QStringLiteral("respond AP1")});
        QCOMPARE(text->property("text").toString(), QString());
        QTRY_VERIFY(text->hasActiveFocus());

        w.fixture.backend(w.chat)->release(
            AgentEvent::Kind::approvalResolved({request.id, Decision::allow(), QStringLiteral("mac-ui"), Timestamp(2000)}));
        ApprovalRequest second = request;
        second.id = ApprovalID(QStringLiteral("AP2"));
        w.fixture.backend(w.chat)->release(AgentEvent::Kind::approvalRequested(second));
        QTRY_VERIFY(w.find("approvalBar") && w.find("approvalBar")->isVisible()
                    && w.find("approvalBar")->property("bar").value<QObject *>()->property("requestID").toString() == u"AP2");
        QTest::keyClick(w.window, Qt::Key_A, Qt::AltModifier);
        QQuickItem *focused = nullptr;
        QTRY_VERIFY((focused = w.window->activeFocusItem()) && focused->objectName().startsWith(QLatin1String("approvalButton")));
        QVERIFY(focused->property("highlighted").toBool());
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(responses(), (QStringList{QStringLiteral("respond AP1"), QStringLiteral("respond AP2")}));
    }

    // A screen reader finds the conversation: each row a node with its words and its kind, and
    // the summary card's text beside its title.
    void rowsAndCardReadAloud()
    {
        QAccessible::setActive(true);
        const auto inactive = qScopeGuard([] { QAccessible::setActive(false); });
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(2);
        w.fixture.backend(w.chat)->release(AgentEvent::Kind::assistantText(
            {QStringLiteral("msg-read"), QStringLiteral("The **parser** reads every file now."), false, std::nullopt}));
        w.fixture.finishTurn(w.chat);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed() && !w.follow()->settling());
        QTRY_VERIFY(!w.state.chatScreen()->summaryText().isEmpty());

        struct Node
        {
            QAccessible::Role role;
            QString name, description;
        };
        const auto nodes = [&] {
            std::vector<Node> found;
            std::function<void(QAccessibleInterface *, int)> walk = [&](QAccessibleInterface *node, int depth) {
                if (!node || depth > 60)
                    return;
                found.push_back({node->role(), node->text(QAccessible::Name), node->text(QAccessible::Description)});
                for (int i = 0; i < node->childCount(); ++i)
                    walk(node->child(i), depth + 1);
            };
            walk(QAccessible::queryAccessibleInterface(w.window), 0);
            return found;
        };
        const auto has = [&](const std::function<bool(const Node &)> &match) {
            const std::vector<Node> all = nodes();
            return std::any_of(all.cbegin(), all.cend(), match);
        };
        // The reply as words, its marks left out, told apart as a reply.
        QTRY_VERIFY(has([](const Node &n) {
            return n.name == u"The parser reads every file now." && n.description == u"Reply";
        }));
        QVERIFY(has([](const Node &n) { return n.description == u"Your message" && n.name.contains(u"go"); }));
        // The card's title, and the summary under it while the card is folded.
        // The last line of what the card shows (or, folded, of the summary), without its marks.
        ChatScreenModel *screen = w.state.chatScreen();
        QString summary = (screen->summaryCardBodyShown() ? screen->summaryCardBodyMarkdown() : screen->summaryText())
                              .trimmed()
                              .section(QLatin1Char('\n'), -1);
        summary.remove(QRegularExpression(QStringLiteral("^[-*]\\s+|[*_`#]")));
        QVERIFY(!summary.isEmpty());
        QTRY_VERIFY2(has([&](const Node &n) {
            return n.role == QAccessible::Button && n.name == w.state.chatScreen()->summaryCardTitle()
                   && n.description.contains(summary);
        }), qPrintable(summary));
    }

    // The summary card never lies over a row: beside the column when the pane is wide,
    // otherwise in a band at the top of the list, below which the first row starts. Rows
    // scrolled up pass out of sight under the band: nothing of them shows beside the card or
    // through it.
    void summaryCardBand_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("placement");
        QTest::newRow("smallest") << QSize(900, 560) << "above";
        QTest::newRow("1440") << QSize(1440, 900) << "above";
        QTest::newRow("wide") << QSize(1920, 1000) << "beside";
    }
    void summaryCardBand()
    {
        QFETCH(QSize, size);
        QFETCH(QString, placement);
        ChatWindow w;
        w.window = loadMainWindow(w.engine, w.state, size);
        QVERIFY(w.window);
        // Long enough that its top is far from its end.
        w.startChat(12);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed() && !w.follow()->settling());
        QQuickItem *card = w.find("summaryCard");
        QQuickItem *pane = w.find("transcriptPane");
        QTRY_COMPARE(w.state.chatScreen()->cardPlacement(), placement);
        QVERIFY(card->isVisible());
        QVERIFY(!w.state.chatScreen()->summaryText().contains(QStringLiteral("New chat")));
        QQuickItem *rows = w.list()->property("contentItem").value<QQuickItem *>();
        const auto cardRect = [&] { return card->mapRectToItem(pane, QRectF(0, 0, card->width(), card->height())); };
        const auto madeRows = [&] {
            QList<QQuickItem *> made;
            for (QQuickItem *row : rows->childItems())
                if (row->property("itemId").isValid() && row->isVisible())
                    made << row;
            return made;
        };
        const auto rowRect = [&](QQuickItem *row) { return row->mapRectToItem(pane, QRectF(0, 0, row->width(), row->height())); };
        // Whatever row lies over the card once the list and the card have settled.
        const auto rowOverTheCard = [&]() -> QString {
            for (QQuickItem *row : madeRows())
                if (rowRect(row).intersects(cardRect()))
                    return QStringLiteral("%1 over %2").arg(row->property("itemId").toString(),
                                                            QString::number(rowRect(row).top()));
            return {};
        };
        const auto topmostRow = [&] {
            double top = 1e9;
            for (QQuickItem *row : madeRows())
                top = std::min(top, rowRect(row).top());
            return top;
        };
        // What the window shows of a part of the pane; the card's spinner turns, so it is left out.
        const auto shown = [&](const QRectF &inPane) {
            QImage whole = w.window->grabWindow();
            const qreal ratio = whole.devicePixelRatio();
            if (QQuickItem *spinner = w.find("summarySpinner"); spinner && spinner->isVisible()) {
                const QRectF turning = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height()));
                QPainter(&whole).fillRect(QRectF(turning.topLeft() * ratio, turning.size() * ratio), Qt::magenta);
            }
            const QRect area = pane->mapRectToScene(inPane).toAlignedRect();
            return whole.copy(QRect(area.topLeft() * ratio, area.size() * ratio));
        };
        for (bool expanded : {true, false}) {
            w.state.chatScreen()->setSummaryExpanded(expanded);
            // As the scroll bar dragged to its top: once the rows there are made, the list stays.
            const auto toTop = [&] {
                w.list()->setProperty("contentY", w.list()->property("originY").toDouble()
                                                      - w.list()->property("topMargin").toDouble());
                (void)w.window->grabWindow();
                return w.list()->property("atYBeginning").toBool();
            };
            QTRY_VERIFY(toTop());
            QTRY_COMPARE(rowOverTheCard(), QString());
            if (placement == QLatin1String("beside")) {
                w.list()->setProperty("contentY", w.list()->property("contentY").toDouble() + 120);
                QTRY_COMPARE(rowOverTheCard(), QString());
                continue;
            }
            const QRectF atRest = cardRect();
            // A row the list made ahead of need is placed at a later pass and not drawn until then
            // (it waits at the top of the content, above the pane): the rows are read once placed.
            QTRY_VERIFY2(topmostRow() >= atRest.bottom(), qPrintable(QString::number(topmostRow())));
            // The card's surface without its rounded corners, and the band beside the card.
            const QRectF across = atRest.adjusted(10, 1, -10, -1);
            const QRectF down = atRest.adjusted(1, 10, -1, -10);
            const QRectF beside(0, 0, atRest.left() - 8, atRest.bottom());
            QVERIFY(beside.width() > 100);
            const QImage cardAcross = shown(across);
            const QImage cardDown = shown(down);
            const QImage emptyBand = shown(beside);

            // Far enough that rows with text at their start pass under the band.
            w.list()->setProperty("contentY", w.list()->property("contentY").toDouble() + atRest.bottom() + 150);
            QTRY_VERIFY2(!rowOverTheCard().isEmpty(), "no row scrolled under the card");
            QVERIFY2(shown(beside) == emptyBand, "a row shows in the card's band");
            QCOMPARE(cardRect(), atRest);
            QVERIFY2(shown(across) == cardAcross, "a row shows through the card");
            QVERIFY2(shown(down) == cardDown, "a row shows through the card");
        }
    }

    // An error longer than its row's three lines shows whole once expanded, and is copied whole:
    // the plain cause first, the tool's own words below it.
    void aLongErrorIsShownWholeAndCopied()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(1);
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.follow()->revealed());
        QStringList lines{QStringLiteral("The sandbox image has no `claude`: use an image that has it, or install it in the image.")};
        for (int i = 1; i <= 6; ++i)
            lines << QStringLiteral("claude exited with status 255: runtime line %1").arg(i);
        const QString message = lines.join(QLatin1Char('\n'));
        w.fixture.backend(w.chat)->release(AgentEvent::Kind::error({false, message, std::nullopt}));
        QQuickItem *expand = nullptr;
        QTRY_VERIFY((expand = w.find("eventLineExpand")) && expand->isVisible());
        // The error's row: the only one with more than three lines, so the only one to expand.
        QQuickItem *line = expand->parentItem()->parentItem();
        QCOMPARE(line->objectName(), QStringLiteral("eventLine"));
        QQuickItem *text = itemNamed(line, QStringLiteral("eventLineText"));
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), message);
        const qreal clipped = text->height();
        QVERIFY(clipped < text->implicitHeight());
        QCOMPARE(expand->property("text").toString(), QStringLiteral("Show all"));

        clickCentre(w.window, expand);
        QTRY_COMPARE(text->height(), text->implicitHeight());
        QTRY_COMPARE(expand->property("text").toString(), QStringLiteral("Show less"));

        QGuiApplication::clipboard()->clear();
        clickCentre(w.window, itemNamed(line, QStringLiteral("eventLineCopy")));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), message);

        clickCentre(w.window, expand);
        QTRY_COMPARE(text->height(), clipped);
    }

    // While the first turn runs the card says the agent is at work, not that the chat is new.
    void summaryOfARunningFirstTurn()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.chat = w.fixture.startChat(QStringLiteral("Tidy the parser"));
        w.fixture.open(w.chat);
        QTRY_VERIFY(!w.state.chatScreen()->summaryText().isEmpty());
        QVERIFY2(!w.state.chatScreen()->summaryText().contains(QStringLiteral("New chat")),
                 qPrintable(w.state.chatScreen()->summaryText()));
        QVERIFY(!w.state.chatScreen()->summaryText().contains(QStringLiteral("Replied to your message")));
        QVERIFY(w.state.chatScreen()->summaryText().contains(QStringLiteral("Working on your message")));
    }

    void dialogsFollowTheScreen()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(1);
        w.fixture.open(w.chat);
        ChatScreenModel *screen = w.state.chatScreen();
        // The dialog is made when first asked for, and stays.
        screen->beginRename();
        auto *rename = w.window->findChild<QObject *>(QStringLiteral("renameDialog"));
        QVERIFY(rename);
        QTRY_VERIFY(rename->property("opened").toBool());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!rename->property("visible").toBool());
        QVERIFY(!screen->renaming());
        screen->beginRename();
        QTRY_VERIFY(rename->property("opened").toBool());
        screen->cancelRename();
        QTRY_VERIFY(!rename->property("visible").toBool());
    }
};

QTEST_MAIN(TestChatScreen)
#include "tst_chatscreen.moc"
