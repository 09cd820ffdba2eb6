// One application per data folder: a second start finds the lock held, asks the first to come
// to the front and says so; a lock whose process died is taken over.
#include "App/SingleInstance.h"
#include "Await.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr std::chrono::milliseconds kAnswerLimit{10'000};

// The PID of a process that has ended and been reaped.
qint64 deadPID()
{
    QProcess done;
    done.start(QStringLiteral("/bin/true"), {});
    if (!done.waitForStarted())
        return 0;
    const qint64 pid = done.processId();
    done.waitForFinished();
    return pid;
}

} // namespace

class TestSingleInstance final : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_temp.emplace();
        QVERIFY(m_temp->isValid());
        m_data = m_temp->filePath(QStringLiteral("data/Kelvane"));
        m_sockets = m_temp->filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(m_sockets));
    }

    void secondStartRaisesTheFirst()
    {
        SingleInstance first(m_data, m_sockets);
        QCOMPARE(first.claim(), SingleInstance::Claim::first);
        QSignalSpy raised(&first, &SingleInstance::raiseRequested);

        SingleInstance second(m_data, m_sockets);
        QCOMPARE(second.claim(), SingleInstance::Claim::heldElsewhere);
        QCOMPARE(second.holderPID(), qint64(::getpid()));
        QVERIFY(await(second.askHolderToRaise(kAnswerLimit)));
        QCOMPARE(raised.size(), 1);
        QCOMPARE(second.secondStartMessage(true),
                 QStringLiteral("Kelvane is already running (PID %1) on %2: its window was brought to the front.")
                     .arg(::getpid())
                     .arg(m_data));

        // Asking does not hand the lock over.
        SingleInstance third(m_data, m_sockets);
        QCOMPARE(third.claim(), SingleInstance::Claim::heldElsewhere);
    }

    // A lock and a socket a killed run left are taken over.
    void leftoversOfADeadRunAreTakenOver()
    {
        const qint64 dead = deadPID();
        QVERIFY(dead > 0);
        QVERIFY(QDir().mkpath(m_data));
        SingleInstance probe(m_data, m_sockets);
        QFile lock(probe.lockPath());
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(dead) + "\nkelvane\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        lock.close();
        QFile socket(probe.serverPath());
        QVERIFY(socket.open(QIODevice::WriteOnly));
        socket.close();

        SingleInstance first(m_data, m_sockets);
        QCOMPARE(first.claim(), SingleInstance::Claim::first);
        QSignalSpy raised(&first, &SingleInstance::raiseRequested);
        SingleInstance second(m_data, m_sockets);
        QCOMPARE(second.claim(), SingleInstance::Claim::heldElsewhere);
        QVERIFY(await(second.askHolderToRaise(kAnswerLimit)));
        QCOMPARE(raised.size(), 1);
    }

    // Without a socket (no private socket folder) the holder cannot be asked: the second start
    // says so instead of waiting.
    void holderWithoutASocket()
    {
        SingleInstance first(m_data, QString());
        QCOMPARE(first.claim(), SingleInstance::Claim::first);
        SingleInstance second(m_data, m_sockets);
        QCOMPARE(second.claim(), SingleInstance::Claim::heldElsewhere);
        QVERIFY(!await(second.askHolderToRaise(kAnswerLimit)));
        QVERIFY2(second.secondStartMessage(false).endsWith(QStringLiteral(", and did not answer; this start ends.")),
                 qPrintable(second.secondStartMessage(false)));
    }

    void releasedWithItsOwner()
    {
        {
            SingleInstance first(m_data, m_sockets);
            QCOMPARE(first.claim(), SingleInstance::Claim::first);
        }
        QVERIFY(!QFile::exists(SingleInstance(m_data, m_sockets).serverPath()));
        SingleInstance next(m_data, m_sockets);
        QCOMPARE(next.claim(), SingleInstance::Claim::first);
    }

    // The data folder cannot be made: the lock is not the one to say why (the store is).
    void noFolderForTheLock()
    {
        QFile blocker(m_temp->filePath(QStringLiteral("data")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        SingleInstance first(m_data, m_sockets);
        QCOMPARE(first.claim(), SingleInstance::Claim::failed);
        QVERIFY(!first.problem().isEmpty());
    }

private:
    std::optional<QTemporaryDir> m_temp;
    QString m_data;
    QString m_sockets;
};

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
