/*
 * Checks that the bus holds at most one command: a newer post replaces the older, and the id
 * decides which one a consume clears. The chat name decides which chat can see it, and opening
 * another chat drops it. Each test builds its own bus, so no command passes between them.
 */
#include "Terminal/TerminalCommandBus.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;

class TestTerminalCommandBus : public QObject
{
    Q_OBJECT

private slots:
    void consumeClearsOnlyItsOwnCommand()
    {
        TerminalCommandBus bus;
        QSignalSpy changes(&bus, &TerminalCommandBus::pendingChanged);
        const QUuid first = bus.post(QStringLiteral("claude /login"), QStringLiteral("chat-a"));
        const QUuid second = bus.post(QStringLiteral("claude /login"), QStringLiteral("chat-a"));
        QVERIFY(first != second); // the same text posted again is a new command
        QCOMPARE(changes.count(), 2);
        // The second post has already taken the place of the first, so this id matches nothing and
        // must neither clear the bus nor notify.
        bus.consume(first);
        QVERIFY(bus.hasPending());
        QCOMPARE(bus.pending()->id, second);
        bus.consume(second);
        QVERIFY(!bus.hasPending());
        bus.consume(second);
        QCOMPARE(changes.count(), 3);
    }

    void pendingBelongsToItsChat()
    {
        TerminalCommandBus bus;
        bus.post(QStringLiteral("make"), QStringLiteral("chat-a"));
        QVERIFY(bus.pendingFor(QStringLiteral("chat-a")));
        QVERIFY(!bus.pendingFor(QStringLiteral("chat-b")));
        bus.chatOpened(QStringLiteral("chat-a"));
        QVERIFY(bus.hasPending());
        bus.chatOpened(QStringLiteral("chat-b"));
        QVERIFY(!bus.hasPending());
    }

    void sameValueDoesNotNotify()
    {
        TerminalCommandBus bus;
        QSignalSpy changes(&bus, &TerminalCommandBus::pendingChanged);
        const TerminalCommandBus::Pending pending{QUuid::createUuid(), QStringLiteral("ls"), QStringLiteral("c")};
        bus.setPending(pending);
        bus.setPending(pending);
        bus.setPending(std::nullopt);
        bus.setPending(std::nullopt);
        // One change for the set and one for the clear; the repeat of each is silent.
        QCOMPARE(changes.count(), 2);
    }
};

QTEST_MAIN(TestTerminalCommandBus)
#include "tst_terminalcommandbus.moc"
