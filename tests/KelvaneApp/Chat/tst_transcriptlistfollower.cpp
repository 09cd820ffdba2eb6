// The transcript list's follower, on a list and a glide that record what is asked of them and a
// follow controller on a clock of its own: the list's own changes keep it at its end while it
// follows, the user's moves are measured, and a jump glides or lands at once without being taken
// for the user scrolling. The user's wheel moves it by a few lines a notch; a wheel or drag that
// brings it back to its end resumes following.

#include "Chat/ScrollFollowController.h"
#include "Chat/TranscriptListFollower.h"

#include "ScriptedScheduler.h"

#include <QtGui/QStyleHints>
#include <QtGui/QWheelEvent>
#include <QtQuick/QQuickItem>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// A list whose content ends at originY + contentHeight and whose end, when laid out, is the
// footer's bottom edge.
class FollowedList final : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(qreal contentY READ contentY WRITE setContentY NOTIFY contentYChanged)
    Q_PROPERTY(qreal contentHeight READ contentHeight NOTIFY contentHeightChanged)
    Q_PROPERTY(qreal originY READ originY NOTIFY originYChanged)
    Q_PROPERTY(qreal topMargin READ topMargin NOTIFY topMarginChanged)
    Q_PROPERTY(qreal bottomMargin READ bottomMargin CONSTANT)
    Q_PROPERTY(int count READ count CONSTANT)
    Q_PROPERTY(QQuickItem *footerItem READ footerItem CONSTANT)
    Q_PROPERTY(bool draggingVertically MEMBER dragging NOTIFY draggingVerticallyChanged)
    Q_PROPERTY(bool moving MEMBER moving NOTIFY movingChanged)

public:
    static constexpr qreal kTop = 10;

    explicit FollowedList(QStringList *log)
        : m_log(log)
    {
        setHeight(400);
        m_last.setHeight(50);
        m_footer.setHeight(20);
    }

    [[nodiscard]] qreal contentY() const { return m_contentY; }
    void setContentY(qreal y)
    {
        if (y == m_contentY)
            return;
        m_contentY = y;
        emit contentYChanged();
    }
    [[nodiscard]] qreal contentHeight() const { return m_contentHeight; }
    void setContentHeight(qreal height)
    {
        m_contentHeight = height;
        placeFooter();
        emit contentHeightChanged();
    }
    [[nodiscard]] qreal originY() const { return m_originY; }
    void setOriginY(qreal y)
    {
        m_originY = y;
        placeFooter();
        emit originYChanged();
    }
    [[nodiscard]] qreal topMargin() const { return m_topMargin; }
    // The band above the first row, as the summary card above the rows gives it.
    void setTopMargin(qreal margin)
    {
        m_topMargin = margin;
        emit topMarginChanged();
    }
    [[nodiscard]] static qreal bottomMargin() { return 0; }
    [[nodiscard]] static int count() { return 5; }
    [[nodiscard]] QQuickItem *footerItem() { return &m_footer; }
    [[nodiscard]] qreal end() const { return std::max(m_originY - m_topMargin, m_originY + m_contentHeight - height()); }

    // A move and a growth at once, the move reported after the growth.
    void moveAndGrow(qreal y, qreal contentHeight)
    {
        m_contentY = y;
        setContentHeight(contentHeight);
        emit contentYChanged();
    }

    Q_INVOKABLE void positionViewAtEnd()
    {
        *m_log << QStringLiteral("end");
        // Asked for inside its own layout, a ListView keeps its position.
        if (!m_inLayout)
            setContentY(end());
    }
    // A layout pass that moves the origin and changes the rows, signalling as it goes.
    void layout(qreal originY, qreal contentHeight)
    {
        m_inLayout = true;
        setOriginY(originY);
        setContentHeight(contentHeight);
        m_inLayout = false;
    }
    Q_INVOKABLE void forceLayout() {}
    Q_INVOKABLE QQuickItem *itemAtIndex(int index) { return laidOut && index == count() - 1 ? &m_last : nullptr; }

    bool laidOut = true; // whether the last row is made
    bool dragging = false;
    bool moving = false;

signals:
    void contentYChanged();
    void contentHeightChanged();
    void originYChanged();
    void topMarginChanged();
    void modelChanged();
    void draggingVerticallyChanged();
    void movingChanged();

private:
    // The newest row right above the footer: it begins 70 above the end.
    void placeFooter()
    {
        m_footer.setY(m_originY + m_contentHeight - m_footer.height());
        m_last.setY(m_footer.y() - m_last.height());
    }

    QStringList *m_log;
    bool m_inLayout = false;
    qreal m_contentY = 0;
    qreal m_contentHeight = 0;
    qreal m_originY = 0;
    qreal m_topMargin = kTop;
    QQuickItem m_last;
    QQuickItem m_footer;
};

// An animation of the list's contentY: moved and finished by the test.
class FollowGlide final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qreal from MEMBER from)
    Q_PROPERTY(qreal to MEMBER to)
    Q_PROPERTY(int duration MEMBER duration)

public:
    explicit FollowGlide(QStringList *log)
        : m_log(log)
    {
    }

    qreal from = 0;
    qreal to = 0;
    int duration = 250;
    bool running = false;

public slots:
    void restart()
    {
        running = true;
        *m_log << QStringLiteral("glide %1 %2 in %3").arg(from).arg(to).arg(duration);
    }
    void stop()
    {
        if (running)
            *m_log << QStringLiteral("stop");
        running = false;
    }

signals:
    void finished();

private:
    QStringList *m_log;
};

class FollowerRig
{
public:
    FollowerRig()
        : list(&log)
        , glide(&log)
        , controller(nullptr)
    {
        controller.setScheduler(clock.hook());
        // A notch is three lines of 20.
        QGuiApplication::styleHints()->setWheelScrollLines(3);
        follower.setWheelLine(20);
        follower.setList(&list);
        follower.setGlide(&glide);
        follower.setFollow(&controller);
        QObject::connect(&controller, &ScrollFollowController::atBottomChanged,
                         [this] { log << QStringLiteral("bottom %1").arg(int(controller.atBottom())); });
        QObject::connect(&follower, &TranscriptListFollower::jumpingChanged,
                         [this] { log << QStringLiteral("jumping %1").arg(int(follower.jumping())); });
    }

    void advance(qint64 ms) { clock.advance(ms); }

    // "open", "shown" (the settle and reveal waited for), "rows <content height>",
    // "layout <origin> <content height>" (both in one layout pass of the list), "later" (what
    // was queued runs),
    // "origin <y>", "height <h>", "band <top margin>", "scroll <y>" (the user), "scroll-grow <y> <content height>",
    // "events", "button", "glide <y>" (the glide's move), "land", "unlaid", "at <y>" (checks
    // where the list is), "wheel <notches>" (up when positive), "hold" (the user takes hold of the
    // list), "drag <y>" (and moves it there), "let-go".
    void step(const QString &line)
    {
        const QStringList w = line.split(QLatin1Char(' '));
        const QString &op = w.first();
        if (op == QLatin1String("open")) {
            controller.chatOpened();
        } else if (op == QLatin1String("shown")) {
            advance(1000);
            QVERIFY(controller.revealed());
        } else if (op == QLatin1String("rows")) {
            list.setContentHeight(w[1].toDouble());
        } else if (op == QLatin1String("layout")) {
            list.layout(w[1].toDouble(), w[2].toDouble());
        } else if (op == QLatin1String("later")) {
            QCoreApplication::sendPostedEvents();
        } else if (op == QLatin1String("origin")) {
            list.setOriginY(w[1].toDouble());
        } else if (op == QLatin1String("band")) {
            list.setTopMargin(w[1].toDouble());
        } else if (op == QLatin1String("height")) {
            list.setHeight(w[1].toDouble());
        } else if (op == QLatin1String("scroll")) {
            list.setContentY(w[1].toDouble());
        } else if (op == QLatin1String("scroll-grow")) {
            list.moveAndGrow(w[1].toDouble(), w[2].toDouble());
        } else if (op == QLatin1String("events")) {
            controller.eventCountChanged();
        } else if (op == QLatin1String("button")) {
            controller.jumpButtonClicked();
        } else if (op == QLatin1String("glide")) {
            QVERIFY(glide.running);
            list.setContentY(w[1].toDouble());
        } else if (op == QLatin1String("land")) {
            QVERIFY(glide.running);
            list.setContentY(glide.to);
            glide.running = false;
            emit glide.finished();
        } else if (op == QLatin1String("unlaid")) {
            list.laidOut = false;
        } else if (op == QLatin1String("wheel")) {
            QWheelEvent turn(QPointF(), QPointF(), QPoint(), QPoint(0, 120 * w[1].toInt()), Qt::NoButton, Qt::NoModifier,
                             Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(&list, &turn);
            QVERIFY(turn.isAccepted());
        } else if (op == QLatin1String("hold")) {
            list.moving = true;
            emit list.movingChanged();
            list.dragging = true;
            emit list.draggingVerticallyChanged();
        } else if (op == QLatin1String("drag")) {
            list.setContentY(w[1].toDouble());
        } else if (op == QLatin1String("let-go")) {
            // As a flickable tells it: the drag ends, then the movement.
            list.dragging = false;
            emit list.draggingVerticallyChanged();
            list.moving = false;
            emit list.movingChanged();
        } else if (op == QLatin1String("at")) {
            QCOMPARE(list.contentY(), w[1].toDouble());
        } else {
            QFAIL(qPrintable(line));
        }
    }

    QStringList log;
    FollowedList list;
    FollowGlide glide;
    ScrollFollowController controller;
    TranscriptListFollower follower;
    test::ScriptedScheduler clock;
};

} // namespace

class TestTranscriptListFollower : public QObject
{
    Q_OBJECT

private slots:
    // A notch (120) is `lines` lines; a fine wheel's part of a notch moves its part; a touchpad's
    // pixels go as they come.
    void wheelStep_data()
    {
        QTest::addColumn<QPoint>("angle");
        QTest::addColumn<QPoint>("pixels");
        QTest::addColumn<int>("lines");
        QTest::addColumn<double>("step");
        QTest::newRow("a notch up") << QPoint(0, 120) << QPoint() << 3 << 60.0;
        QTest::newRow("a notch down") << QPoint(0, -120) << QPoint() << 3 << -60.0;
        QTest::newRow("five notches at once") << QPoint(0, 600) << QPoint() << 3 << 300.0;
        QTest::newRow("a third of a notch") << QPoint(0, 40) << QPoint() << 3 << 20.0;
        QTest::newRow("a touchpad's pixels") << QPoint(0, 240) << QPoint(0, -37) << 3 << -37.0;
        QTest::newRow("sideways") << QPoint(120, 0) << QPoint() << 3 << 0.0;
        QTest::newRow("no lines a notch") << QPoint(0, 120) << QPoint() << 0 << 0.0;
    }
    void wheelStep()
    {
        QFETCH(QPoint, angle);
        QFETCH(QPoint, pixels);
        QFETCH(int, lines);
        QFETCH(double, step);
        QCOMPARE(TranscriptListFollower::wheelStep(angle, pixels, 20, lines), step);
    }

    // The view is 400 high; a chat of 2000 px of rows has its end at 1600.
    void follows_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("atBottom");

        const QStringList shown{"open", "rows 2000", "shown", "at 1600"};
        QTest::newRow("opens at its end") << shown << QStringList{"end"} << true;
        // While hidden, the list is kept at its end as its rows come (the first report after
        // opening is measured like a scroll).
        QTest::newRow("kept at the end while hidden")
            << QStringList{"open", "rows 2000", "at 0", "rows 2400", "at 2000"} << QStringList{"end"} << true;
        // Rows made, an origin moved by a row laid out above, a shorter view: the list's own
        // changes while following stay at the end, none measured as a scroll away.
        QTest::newRow("own changes stay at the end")
            << shown + QStringList{"rows 2300", "at 1900", "origin 50", "at 1950", "height 300", "at 2050"}
            << QStringList{"end", "end", "end", "end"} << true;
        // Rows grown inside the list's layout, where its move to the end does nothing: a
        // streaming reply is still followed once the layout is done.
        QTest::newRow("grown inside a layout")
            << shown + QStringList{"layout 10 2300", "later", "at 1910", "layout 12 2400", "rows 2500", "later",
                                   "at 2112"}
            << QStringList{"end", "end", "end", "end", "end", "end", "end", "end"} << true;
        QTest::newRow("an event's jump is at once")
            << shown + QStringList{"events", "at 1600"} << QStringList{"end", "end"} << true;
        // The user's scroll is measured, and growth then leaves the list where the user left it.
        QTest::newRow("scrolled up, not followed")
            << shown + QStringList{"scroll 300", "rows 2500", "origin 40", "events", "at 300"}
            << QStringList{"end", "bottom 0"} << false;
        // A move that reaches the follower after a growth it came with is the user's.
        QTest::newRow("a move reported after its growth")
            << shown + QStringList{"scroll-grow 300 2200", "at 300"} << QStringList{"end", "bottom 0"} << false;
        // A long way glides; its moves on the way are not the user leaving the bottom, and the
        // list lands at its end.
        QTest::newRow("a long way glides")
            << shown + QStringList{"scroll 300", "button", "glide 800", "rows 2200", "land", "at 1800"}
            << QStringList{"end", "bottom 0", "jumping 1", "glide 300 1600 in 250", "jumping 0", "end", "bottom 1"}
            << true;
        QTest::newRow("a short way lands next frame")
            << shown + QStringList{"scroll 1520", "button", "land", "at 1600"}
            << QStringList{"end", "bottom 0", "jumping 1", "glide 1520 1600 in 1", "jumping 0", "end", "bottom 1"}
            << true;
        // A jump asked for while one glides waits for it to land, then goes on from there.
        QTest::newRow("a jump during a glide waits")
            << shown + QStringList{"scroll 300", "button",  "glide 700", "rows 3000", "button",
                                   "land",       "at 1600", "land",      "at 2600"}
            << QStringList{"end",
                           "bottom 0",
                           "jumping 1",
                           "glide 300 1600 in 250",
                           "jumping 0",
                           "jumping 1",
                           "glide 1600 2600 in 250",
                           "jumping 0",
                           "end",
                           "bottom 1"}
            << true;
        // The user moving the list off the glide's path stops it, and is measured.
        QTest::newRow("the user stops a glide")
            << shown + QStringList{"scroll 300", "button", "glide 500", "scroll 100", "rows 2600", "at 100"}
            << QStringList{"end", "bottom 0", "jumping 1", "glide 300 1600 in 250", "stop", "jumping 0"} << false;
        // An end not laid out is found by going there and back, not taken for the user moving
        // off the glide's path.
        QTest::newRow("the end found by going there")
            << shown + QStringList{"unlaid", "scroll 300", "button", "at 300", "land", "at 1600"}
            << QStringList{"end",       "bottom 0", "jumping 1", "end", "glide 300 1600 in 250",
                           "jumping 0", "end",      "bottom 1"}
            << true;
        // The band above the rows grows: a list at its top keeps its first row below the band,
        // one scrolled midway stays where the user left it, one at its end stays there.
        QTest::newRow("a band at the top")
            << shown + QStringList{"scroll -10", "band 60", "at -60"} << QStringList{"end", "bottom 0"} << false;
        QTest::newRow("a band midway")
            << shown + QStringList{"scroll 300", "band 60", "at 300"} << QStringList{"end", "bottom 0"} << false;
        QTest::newRow("a band at the end")
            << shown + QStringList{"band 60", "at 1600"} << QStringList{"end", "end"} << true;
        // A wheel notch is three lines, up or down. Up stops following at once.
        QTest::newRow("a notch up, three lines")
            << shown + QStringList{"wheel 1", "at 1540", "rows 2200", "at 1540"} << QStringList{"end", "bottom 0"}
            << false;
        // Down until the newest row (70 high with the footer) is in sight: following resumes, the
        // list lands at its end and the next rows are followed. A notch short of it is not back.
        QTest::newRow("a notch down to the newest row resumes")
            << shown + QStringList{"wheel 2", "at 1480", "rows 2100", "wheel -1", "wheel -1", "at 1600", "wheel -1",
                                   "at 1700", "rows 2200", "at 1800"}
            << QStringList{"end", "bottom 0", "bottom 1", "end", "end"} << true;
        // A notch past the end lands there, however far the end moved meanwhile.
        QTest::newRow("a notch down that meets the end")
            << shown + QStringList{"wheel 2", "rows 2300", "wheel -8", "at 1900"}
            << QStringList{"end", "bottom 0", "end", "bottom 1"} << true;
        QTest::newRow("a notch up at the top")
            << shown + QStringList{"scroll -10", "wheel 1", "at -10"} << QStringList{"end", "bottom 0"} << false;
        // A drag that ends down the list within the newest row resumes; one that ends up it, as
        // near the end, does not.
        QTest::newRow("a drag down to the newest row resumes")
            << shown + QStringList{"scroll 1300", "hold", "drag 1560", "let-go", "at 1600", "rows 2200", "at 1800"}
            << QStringList{"end", "bottom 0", "bottom 1", "end", "end"} << true;
        QTest::newRow("a drag up near the end stays")
            << shown + QStringList{"hold", "drag 1560", "let-go", "rows 2200", "at 1560"}
            << QStringList{"end", "bottom 0"} << false;
        // A hidden chat's animated jump is at once.
        QTest::newRow("hidden, at once") << QStringList{"open", "rows 2000", "button", "at 1600"} << QStringList{"end"}
                                         << true;
    }
    void follows()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, expected);
        QFETCH(bool, atBottom);
        FollowerRig rig;
        rig.log.clear();
        for (const QString &line : script) {
            rig.step(line);
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(line));
        }
        QCOMPARE(rig.log, expected);
        QCOMPARE(rig.controller.atBottom(), atBottom);
        QVERIFY(!rig.follower.jumping());
    }
};

QTEST_MAIN(TestTranscriptListFollower)
#include "tst_transcriptlistfollower.moc"
