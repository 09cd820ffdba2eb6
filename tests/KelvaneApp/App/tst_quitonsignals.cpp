// A polite kill of the application (SIGTERM at logout, SIGINT from a terminal, SIGHUP) asks for
// its quit, so its quit stops the runs and containers; without the handler the signal would end
// this process.
#include "App/QuitOnSignals.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <csignal>

using namespace kelvane;

class TestQuitOnSignals final : public QObject
{
    Q_OBJECT

private slots:
    void politeSignalsAskForTheQuit_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void politeSignalsAskForTheQuit()
    {
        QFETCH(int, signalNumber);
        const QuitOnSignals quitting;
        QSignalSpy asked(&quitting, &QuitOnSignals::quitRequested);
        QCOMPARE(::raise(signalNumber), 0);
        QTRY_COMPARE(asked.size(), 1);
    }

    // The handlers go with the object: a second one can be made, and works.
    void aSecondOneWorksAfterTheFirstWent()
    {
        { const QuitOnSignals first; }
        const QuitOnSignals second;
        QSignalSpy asked(&second, &QuitOnSignals::quitRequested);
        QCOMPARE(::raise(SIGTERM), 0);
        QTRY_COMPARE(asked.size(), 1);
    }
};

QTEST_MAIN(TestQuitOnSignals)
#include "tst_quitonsignals.moc"
