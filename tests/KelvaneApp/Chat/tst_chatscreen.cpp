#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "OpenChatFixture.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "StreamedEvents.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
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

    [[nodiscard]] QQuickItem *list() const { return window->findChild<QQuickItem *>(QStringLiteral("transcriptList")); }
    [[nodiscard]] QQuickItem *find(const char *name) const
    {
        return window->findChild<QQuickItem *>(QString::fromLatin1(name));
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

} // namespace

class TestChatScreen final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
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
        w.release(StreamedEvents::kTurnLength);
        QTest::qWait(400);
        QCOMPARE(w.list()->property("contentY").toDouble(), top);
        QVERIFY(!w.follow()->atBottom());

        QQuickItem *button = w.find("jumpToBottomButton");
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(w.window, Qt::LeftButton, {}, centre.toPoint());
        QTRY_VERIFY(w.follow()->atBottom());
        QTRY_VERIFY(w.atEnd() && w.listIdle());
        QTRY_VERIFY(!w.find("jumpToBottomButton")->isVisible());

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

        constexpr int kEvents = 600; // three seconds at 200 per second
        QElapsedTimer clock;
        clock.start();
        int released = 0;
        int leftTheBottom = 0;
        std::vector<double> behind; // px from the view's bottom to the end, sampled
        QTimer pump;
        pump.setInterval(5);
        QObject::connect(&pump, &QTimer::timeout, [&] {
            const int due = std::min(kEvents, int(clock.elapsed() / 5) + 1);
            for (; released < due; ++released)
                w.fixture.backend(w.chat)->release(w.stream->nextKind());
            leftTheBottom += w.follow()->atBottom() ? 0 : 1;
            if (clock.elapsed() > 500)
                behind.push_back(w.distanceToEnd());
            if (released >= kEvents)
                pump.stop();
        });
        pump.start();
        QTRY_VERIFY_WITH_TIMEOUT(!pump.isActive(), 20000);
        QCOMPARE(leftTheBottom, 0);
        // The median: single samples jump with the list's estimate of the rows it has not made.
        QVERIFY(behind.size() > 20);
        std::sort(behind.begin(), behind.end());
        const double median = behind[behind.size() / 2];
        QVERIFY2(median < 1000, qPrintable(QString::number(median))); // about half a second of it
        QTRY_VERIFY(w.atEnd() && w.listIdle());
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

    void dialogsFollowTheScreen()
    {
        ChatWindow w;
        QVERIFY(w.load());
        w.startChat(1);
        w.fixture.open(w.chat);
        ChatScreenModel *screen = w.state.chatScreen();
        auto *rename = w.window->findChild<QObject *>(QStringLiteral("renameDialog"));
        screen->beginRename();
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
