#include "Platform/KernelRequirements.h"

#include <QtTest/QtTest>

#include <cerrno>

using namespace kelvane;

class TestKernelRequirements final : public QObject
{
    Q_OBJECT

private slots:
    void saysWhatIsMissing_data();
    void saysWhatIsMissing();
    void thisKernelHasIt();
};

void TestKernelRequirements::saysWhatIsMissing_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("text"); // empty: nothing is said
    const QString needs = QStringLiteral(", which Kelvane needs to start any program: agents, git, terminals and "
                                         "sandboxes will all fail to start. Kelvane needs Linux 5.3 or newer.");
    QTest::newRow("present") << 0 << "6.1.0" << QString();
    QTest::newRow("an old kernel") << ENOSYS << "4.19.0-26-amd64"
                                   << "This kernel (Linux 4.19.0-26-amd64) has no process descriptors (pidfd_open)" + needs;
    QTest::newRow("a filter refuses it")
        << EPERM << "5.10.0" << "This kernel (Linux 5.10.0) refuses process descriptors (pidfd_open: Operation not permitted)" + needs;
    QTest::newRow("release unknown") << ENOSYS << "" << "This kernel has no process descriptors (pidfd_open)" + needs;
    // The call is there; this process is short of something else.
    QTest::newRow("out of descriptors") << EMFILE << "6.1.0" << QString();
    QTest::newRow("out of memory") << ENOMEM << "6.1.0" << QString();
}

void TestKernelRequirements::saysWhatIsMissing()
{
    QFETCH(int, error);
    QFETCH(QString, release);
    QFETCH(QString, text);
    QCOMPARE(KernelRequirements::missingText(error, release), text);
}

void TestKernelRequirements::thisKernelHasIt()
{
    // The suite spawns through pidfds everywhere: here they work.
    QCOMPARE(KernelRequirements::missing(), QString());
}

QTEST_GUILESS_MAIN(TestKernelRequirements)
#include "tst_kernelrequirements.moc"
