// The trace log of long project jobs: the line format, the switch, rotation when a log opens,
// appending by several logs at once, and what is never written.

#include "Projects/MoveLog.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <thread>

using namespace kelvane;

namespace {

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void writeBytes(const QString &path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(QByteArray(size, 'x')) == size);
}

const QDateTime kStart(QDate(2025, 3, 1), QTime(14, 1, 54, 625));

} // namespace

class TestMoveLog final : public QObject
{
    Q_OBJECT

private slots:
    void formatsLines_data()
    {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("the documented line") << 12.5 << "clone complete; adopting upstream remote"
                                             << "[2025-03-01 14:02:07.125] [+   12.5s] [convert Widget] clone "
                                                "complete; adopting upstream remote";
        QTest::newRow("zero padded to seven") << 0.0 << "x" << "[2025-03-01 14:02:07.125] [+    0.0s] [convert Widget] x";
        QTest::newRow("long jobs widen the bracket") << 123456.78 << "x"
                                                     << "[2025-03-01 14:02:07.125] [+123456.8s] [convert Widget] x";
        QTest::newRow("line feeds kept") << 1.0 << "a\nb" << "[2025-03-01 14:02:07.125] [+    1.0s] [convert Widget] a\nb";
    }
    void formatsLines()
    {
        QFETCH(double, elapsed);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QDateTime at(QDate(2025, 3, 1), QTime(14, 2, 7, 125));
        QCOMPARE(MoveLog::format(at, elapsed, QStringLiteral("convert Widget"), text), expected);
    }

    void switchedOffTouchesNothing()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("support"));
        MoveLog log(QStringLiteral("move A"), folder, false);
        log.line(QStringLiteral("dropped"));
        log.finish(QStringLiteral("done"));
        QVERIFY(!log.isEnabled());
        QVERIFY(!log.filePath());
        QVERIFY(!QFileInfo::exists(folder));
    }

    void framesAJobAndStopsAfterFinish()
    {
        QTemporaryDir dir;
        QDateTime now = kStart;
        MoveLog log(QStringLiteral("move A"), dir.path(), true, [&now] { return now; });
        QVERIFY(log.isEnabled());
        now = now.addMSecs(2500);
        log.line(QStringLiteral("phase: Copying files"));
        log.finish(QStringLiteral("moved to /b/A"));
        log.line(QStringLiteral("after the end"));
        QVERIFY(log.isEnabled());

        const QStringList lines = linesOf(dir.filePath(QStringLiteral("SmartMove.log")));
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QStringLiteral("[2025-03-01 14:01:54.625] [+    0.0s] [move A] \u2550\u2550\u2550\u2550\u2550\u2550"
                                          "\u2550\u2550 move \u201Cmove A\u201D started \u2550\u2550\u2550\u2550\u2550"
                                          "\u2550\u2550\u2550"));
        QVERIFY(lines[1].endsWith(QStringLiteral("[+    2.5s] [move A] phase: Copying files")));
        QVERIFY(lines[2].endsWith(QStringLiteral("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 move \u201Cmove A\u201D "
                                                 "finished: moved to /b/A \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500")));
    }

    void rotatesOnlyAboveTheLimitWhenOpened_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("at the limit") << qint64(2000000) << false;
        QTest::newRow("one byte above") << qint64(2000001) << true;
    }
    void rotatesOnlyAboveTheLimitWhenOpened()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        QTemporaryDir dir;
        const QString current = dir.filePath(QStringLiteral("SmartMove.log"));
        const QString previous = dir.filePath(QStringLiteral("SmartMove.previous.log"));
        writeBytes(current, size);
        writeBytes(previous, 7); // an older one, replaced by a rotation

        MoveLog log(QStringLiteral("move A"), dir.path(), true);
        log.line(QStringLiteral("hello"));
        const qint64 added = QFileInfo(current).size() - (rotated ? 0 : size);
        if (rotated) {
            QCOMPARE(QFileInfo(previous).size(), size);
            QCOMPARE(linesOf(current).size(), 2);
        } else {
            QCOMPARE(QFileInfo(previous).size(), qint64(7));
            QCOMPARE(QFileInfo(current).size(), size + added);
        }
        QVERIFY(added > 0);
        // A running job grows the file past the limit; only the next job's log moves it aside.
        log.line(QString(3000, QLatin1Char('y')));
        QVERIFY(QFileInfo::exists(current));
    }

    void concurrentLogsKeepEveryLineWhole()
    {
        QTemporaryDir dir;
        MoveLog first(QStringLiteral("move A"), dir.path(), true);
        MoveLog second(QStringLiteral("move B"), dir.path(), true);
        constexpr int kLines = 400;
        const auto write = [](MoveLog *log, QChar fill) {
            for (int i = 0; i < kLines; ++i)
                log->line(QString(200, fill) + QString::number(i));
        };
        std::thread a(write, &first, QLatin1Char('a'));
        std::thread a2(write, &first, QLatin1Char('c'));
        std::thread b(write, &second, QLatin1Char('b'));
        a.join();
        a2.join();
        b.join();

        const QStringList lines = linesOf(dir.filePath(QStringLiteral("SmartMove.log")));
        QCOMPARE(lines.size(), 3 * kLines + 2);
        static const QRegularExpression whole(QStringLiteral(
            R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\+ *\d+\.\ds\] \[move (A|B)\] (a{200}|b{200}|c{200})\d+$)"));
        int counted = 0;
        for (const QString &line : lines) {
            if (line.contains(QStringLiteral("started")))
                continue;
            const QRegularExpressionMatch match = whole.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line.left(120)));
            QCOMPARE(match.captured(1) == QLatin1String("B"), match.captured(2).startsWith(QLatin1Char('b')));
            ++counted;
        }
        QCOMPARE(counted, 3 * kLines);
    }

    void neverWritesCredentials_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("secret");
        QTest::newRow("user and password in a URL")
            << "clone failed: fatal: https://alice:s3cret@github.com/a/b.git not found" << "s3cret";
        QTest::newRow("token as URL user") << "origin https://ghp_abcdefghijklmnop@github.com/a/b" << "ghp_abcdefghijklmnop";
        QTest::newRow("bare token") << "auth with github_pat_11AAAAAAAAAAAAAAAA failed" << "github_pat_11AAAAAAAAAAAAAAAA";
    }
    void neverWritesCredentials()
    {
        QFETCH(QString, text);
        QFETCH(QString, secret);
        QTemporaryDir dir;
        {
            MoveLog log(QStringLiteral("move A"), dir.path(), true);
            log.line(text);
        }
        QFile file(dir.filePath(QStringLiteral("SmartMove.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY(!written.contains(secret.toUtf8()));
        QVERIFY(written.contains("***"));
    }

    void aFileThatCannotBeOpenedDisablesTheLog()
    {
        QTemporaryDir dir;
        // A folder in the file's place.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("SmartMove.log")));
        MoveLog log(QStringLiteral("move A"), dir.path(), true);
        QVERIFY(!log.isEnabled());
        log.line(QStringLiteral("dropped"));
    }
};

QTEST_GUILESS_MAIN(TestMoveLog)
#include "tst_movelog.moc"
