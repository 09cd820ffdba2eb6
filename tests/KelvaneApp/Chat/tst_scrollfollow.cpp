#include "Chat/ScrollFollowController.h"

#include "ScriptedScheduler.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// Runs the controller over a script of geometry and events on a clock of its own, and records
// what it asks of the list and how its state moves.
class Harness
{
public:
    Harness() : controller(nullptr)
    {
        controller.setScheduler(clock.hook());
        QObject::connect(&controller, &ScrollFollowController::jumpRequested, [this](bool animated) {
            log << (animated ? QStringLiteral("jump animated") : QStringLiteral("jump"));
        });
        QObject::connect(&controller, &ScrollFollowController::keepAtEnd, [this] { log << QStringLiteral("keep"); });
        QObject::connect(&controller, &ScrollFollowController::atBottomChanged, [this] {
            log << QStringLiteral("bottom %1").arg(int(controller.atBottom()));
        });
        QObject::connect(&controller, &ScrollFollowController::settlingChanged, [this] {
            log << QStringLiteral("settling %1").arg(int(controller.settling()));
        });
        QObject::connect(&controller, &ScrollFollowController::revealedChanged, [this] {
            log << QStringLiteral("revealed %1").arg(int(controller.revealed()));
        });
    }

    void advance(qint64 ms) { clock.advance(ms); }

    // "open", "geom <content> <height> <y>", "events", "busy <0|1>", "approval <id|->",
    // "request", "button", "user" (a wheel turned up or the list held), "down <newest row>" (the
    // user's wheel or drag moved the list down), "wait <ms>".
    void step(const QString &line)
    {
        const QStringList w = line.split(QLatin1Char(' '));
        const QString &op = w.first();
        if (op == QLatin1String("open"))
            controller.chatOpened();
        else if (op == QLatin1String("geom"))
            controller.updateGeometry(w[1].toDouble(), w[2].toDouble(), w[3].toDouble());
        else if (op == QLatin1String("events"))
            controller.eventCountChanged();
        else if (op == QLatin1String("busy"))
            controller.busyChanged(w[1] == QLatin1String("1"));
        else if (op == QLatin1String("approval"))
            controller.firstApprovalChanged(w[1] == QLatin1String("-") ? std::nullopt : std::optional(w[1]));
        else if (op == QLatin1String("request"))
            controller.scrollToBottomRequested();
        else if (op == QLatin1String("button"))
            controller.jumpButtonClicked();
        else if (op == QLatin1String("user"))
            controller.userScrolled();
        else if (op == QLatin1String("down"))
            controller.userScrolledDown(w[1].toDouble());
        else if (op == QLatin1String("wait"))
            advance(w[1].toLongLong());
        else
            QFAIL(qPrintable(line));
    }

    ScrollFollowController controller;
    QStringList log;
    test::ScriptedScheduler clock;
};

} // namespace

class TestScrollFollow final : public QObject
{
    Q_OBJECT

private slots:
    void atBottom_data()
    {
        QTest::addColumn<double>("contentHeight");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("contentY");
        QTest::addColumn<bool>("atBottom");
        QTest::newRow("at the end") << 1000.0 << 400.0 << 600.0 << true;
        QTest::newRow("24 above") << 1000.0 << 400.0 << 576.0 << true;
        QTest::newRow("24.5 above") << 1000.0 << 400.0 << 575.5 << false;
        QTest::newRow("content shorter than the view") << 100.0 << 400.0 << 0.0 << true;
        QTest::newRow("at the top of a long list") << 5000.0 << 400.0 << 0.0 << false;
    }
    void atBottom()
    {
        QFETCH(double, contentHeight);
        QFETCH(double, height);
        QFETCH(double, contentY);
        QFETCH(bool, atBottom);
        QCOMPARE(ScrollFollowController::isAtBottom(contentHeight, height, contentY), atBottom);
    }

    // Back at the end by the user's own scroll down: the newest row in sight, within a third
    // of the view at most and the follow threshold at least.
    void backAtEnd_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<double>("newestRow");
        QTest::addColumn<double>("height");
        QTest::addColumn<bool>("back");
        QTest::newRow("at the end") << 0.0 << 60.0 << 600.0 << true;
        QTest::newRow("the newest row's top at the bottom edge") << 60.0 << 60.0 << 600.0 << true;
        QTest::newRow("a pixel short of the newest row") << 61.0 << 60.0 << 600.0 << false;
        QTest::newRow("the newest row not made: the threshold") << 24.0 << 0.0 << 600.0 << true;
        QTest::newRow("past the threshold, no newest row") << 25.0 << 0.0 << 600.0 << false;
        QTest::newRow("a short newest row: the threshold") << 20.0 << 10.0 << 600.0 << true;
        QTest::newRow("a long newest row, a third of the view in") << 200.0 << 900.0 << 600.0 << true;
        QTest::newRow("a long newest row, deeper in") << 201.0 << 900.0 << 600.0 << false;
    }
    void backAtEnd()
    {
        QFETCH(double, distance);
        QFETCH(double, newestRow);
        QFETCH(double, height);
        QFETCH(bool, back);
        QCOMPARE(ScrollFollowController::backAtEnd(distance, newestRow, height), back);
    }

    // An animated jump glides only when it is longer than a quarter of the view; a shorter one
    // lands at once, in either direction.
    void glides_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<double>("height");
        QTest::addColumn<bool>("glides");
        QTest::newRow("a new line") << 20.0 << 800.0 << false;
        QTest::newRow("a quarter of the view") << 200.0 << 800.0 << false;
        QTest::newRow("just over a quarter") << 200.5 << 800.0 << true;
        QTest::newRow("up, short") << -150.0 << 800.0 << false;
        QTest::newRow("up, far") << -3000.0 << 800.0 << true;
        QTest::newRow("a small view") << 120.0 << 400.0 << true;
        QTest::newRow("no view yet") << 10.0 << 0.0 << true;
        QTest::newRow("nowhere to go") << 0.0 << 0.0 << false;
    }
    void glides()
    {
        QFETCH(double, distance);
        QFETCH(double, height);
        QFETCH(bool, glides);
        QCOMPARE(ScrollFollowController::glides(distance, height), glides);
    }

    void rules_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("expected");

        // Opening: hidden and settling; the layout settles for 80 ms and the list is revealed
        // at its end, early.
        QTest::newRow("early reveal once the height is stable")
            << QStringList{"open", "geom 2000 400 1600", "wait 50", "geom 2100 400 1600", "wait 79", "wait 1",
                           "wait 300"}
            << QStringList{"keep", "jump", "revealed 1", "settling 0"};
        // A height that keeps changing: revealed by the opening's own steps after 0.45 s.
        QTest::newRow("late reveal while the height keeps moving")
            << QStringList{"open", "geom 1000 400 600", "wait 60", "geom 1100 400 700", "wait 60", "geom 1200 400 800",
                           "wait 60", "geom 1300 400 900", "wait 60", "geom 1400 400 1000", "wait 60",
                           "geom 1500 400 1100", "wait 60", "geom 1600 400 1200", "wait 60", "geom 1700 400 1300",
                           "wait 60"}
            << QStringList{"settling 0", "jump", "revealed 1"};
        // While settling, leaving the bottom is not recorded and jumps are not animated.
        QTest::newRow("settling ignores scrolling away")
            << QStringList{"open", "geom 2000 400 1600", "geom 2000 400 100", "events", "wait 500", "events"}
            << QStringList{"jump", "jump", "revealed 1", "settling 0", "jump"};
        // What settling ignored is not taken for the state: the first scroll away after it counts.
        QTest::newRow("settled, the first scroll away counts")
            << QStringList{"open", "geom 2000 400 1600", "geom 2000 400 100", "wait 500", "geom 2000 400 90"}
            << QStringList{"jump", "revealed 1", "settling 0", "bottom 0"};
        // Settled but not yet shown: a stream's rows laid out in passes move the list off its
        // end, and no one scrolled a list they cannot see: it is kept at its end. A scroll
        // alone still counts.
        QTest::newRow("hidden, a pass that moves the list keeps the end")
            << QStringList{"open", "geom 1000 400 600", "wait 60", "geom 1100 400 700", "wait 60", "geom 1200 400 800",
                           "wait 60", "geom 1300 400 900", "wait 60", "geom 1400 400 1000", "wait 60",
                           "geom 1600 400 1010", "wait 100", "events"}
            << QStringList{"settling 0", "keep", "jump", "revealed 1", "jump"};
        QTest::newRow("hidden, a scroll alone leaves the end")
            << QStringList{"open", "geom 1000 400 600", "wait 60", "geom 1100 400 700", "wait 60", "geom 1200 400 800",
                           "wait 60", "geom 1300 400 900", "wait 60", "geom 1400 400 1000", "wait 60",
                           "geom 1400 400 500", "wait 100", "events"}
            << QStringList{"settling 0", "bottom 0", "jump", "revealed 1"};
        // After settling, scrolling up stops the automatic jumps; a send still jumps.
        QTest::newRow("scrolled up: no automatic jumps")
            << QStringList{"open",       "geom 2000 400 1600", "wait 500",   "geom 2000 400 1000", "events",
                           "busy 1",     "approval A1",        "request",    "button",             "geom 2000 400 1590",
                           "events"}
            << QStringList{"jump", "revealed 1", "settling 0", "bottom 0", "jump animated", "jump animated", "bottom 1",
                           "jump"};
        // A scroll the user begins stops following before the list has moved past the threshold,
        // and the list is no longer kept at the end; near the end is not back: the very end is.
        QTest::newRow("the user's scroll stops following at once")
            << QStringList{"open", "geom 2000 400 1600", "wait 500", "user", "geom 2000 400 1590", "events",
                           "geom 2100 400 1590", "events", "geom 2100 400 1699", "events"}
            << QStringList{"jump", "revealed 1", "settling 0", "bottom 0", "bottom 1", "jump"};
        // Scrolled away, the user's own scroll down that brings the newest row in sight resumes
        // following and lands at the end; one short of it, or a list's own report that near,
        // does not.
        QTest::newRow("a scroll down to the newest row resumes")
            << QStringList{"open", "geom 2000 400 1600", "wait 500", "user", "geom 2000 400 1400", "geom 2100 400 1450",
                           "down 60", "geom 2100 400 1640", "down 60", "events"}
            << QStringList{"jump", "revealed 1", "settling 0", "bottom 0", "bottom 1", "jump", "jump"};
        QTest::newRow("near the end by itself is not back")
            << QStringList{"open", "geom 2000 400 1600", "wait 500", "user", "geom 2000 400 1560", "events"}
            << QStringList{"jump", "revealed 1", "settling 0", "bottom 0"};
        QTest::newRow("following, a scroll down asks for no jump")
            << QStringList{"open", "geom 2000 400 1600", "wait 500", "down 60"}
            << QStringList{"jump", "revealed 1", "settling 0"};
        QTest::newRow("the button brings the following back")
            << QStringList{"open", "geom 2000 400 1600", "wait 500", "user", "events", "button", "geom 2000 400 1600",
                           "events"}
            << QStringList{"jump", "revealed 1", "settling 0", "bottom 0", "jump animated", "bottom 1", "jump"};
        // No one scrolls a list they cannot see; a new chat follows from its start.
        QTest::newRow("hidden, the wheel does not count")
            << QStringList{"open", "user", "geom 2000 400 1600", "wait 500", "events"}
            << QStringList{"jump", "revealed 1", "settling 0", "jump"};
        QTest::newRow("a chat opened after a scroll away follows")
            << QStringList{"open", "geom 2000 400 1600", "wait 500", "user", "open", "geom 2000 400 1590", "wait 500",
                           "events"}
            << QStringList{"jump", "revealed 1", "settling 0", "bottom 0", "settling 1", "revealed 0", "bottom 1",
                           "jump", "revealed 1", "settling 0", "jump"};
        // New events land at once: a glide at every tall row would move the list at every frame
        // of a fast stream. A run starting or an approval arriving may glide.
        QTest::newRow("at the bottom: each trigger jumps")
            << QStringList{"open", "geom 2000 400 1600", "wait 500", "events", "busy 1", "busy 0", "approval A1",
                           "approval -"}
            << QStringList{"jump", "revealed 1", "settling 0", "jump", "jump animated", "jump animated"};
        // Growing content, or a shorter view, while at the bottom keeps the end in view.
        QTest::newRow("growing content keeps the end")
            << QStringList{"open", "geom 2000 400 1600", "wait 500", "geom 2300 400 1600", "geom 2300 400 1900",
                           "geom 2300 300 1900"}
            << QStringList{"jump", "revealed 1", "settling 0", "keep", "keep"};
        // A chat opened during the settle of another: the first one's late steps do nothing.
        QTest::newRow("a new chat during the settle")
            << QStringList{"open", "wait 200", "open", "wait 200", "wait 200", "wait 100"}
            << QStringList{"settling 0", "jump", "revealed 1"};
        QTest::newRow("reopened after the reveal")
            << QStringList{"open", "wait 500", "geom 3000 400 0", "open", "wait 500"}
            << QStringList{"settling 0", "jump", "revealed 1", "bottom 0", "settling 1", "revealed 0", "bottom 1",
                           "settling 0", "jump", "revealed 1"};
    }
    void rules()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, expected);
        Harness h;
        for (const QString &line : script)
            h.step(line);
        QCOMPARE(h.log, expected);
    }
};

QTEST_GUILESS_MAIN(TestScrollFollow)
#include "tst_scrollfollow.moc"
