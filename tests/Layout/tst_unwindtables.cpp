// The unwinder finds a function's unwind entry by a binary search on start addresses. An entry of
// no length that starts where a function does can be found instead of the function's own, and then
// an exception thrown in that function ends the program. GCC leaves such entries for cold parts it
// split off empty; lld keeps them. This reads the built libraries' and application's tables.

#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

namespace {

struct UnwindEntry
{
    quint64 begin = 0;
    quint64 end = 0;
};

} // namespace

class TestUnwindTables final : public QObject
{
    Q_OBJECT

private slots:
    void noEntryIsEmpty_data()
    {
        QTest::addColumn<QString>("binary");
        const QStringList binaries = QStringLiteral(KELVANE_UNWIND_CHECKED_BINARIES).split(u'|', Qt::SkipEmptyParts);
        for (const QString &binary : binaries)
            QTest::newRow(qPrintable(QFileInfo(binary).fileName())) << binary;
    }

    void noEntryIsEmpty()
    {
        QFETCH(QString, binary);
        const QString readelf = QStandardPaths::findExecutable(QStringLiteral("readelf"));
        if (readelf.isEmpty())
            QSKIP("readelf (binutils) is not installed");
        QVERIFY2(QFileInfo::exists(binary), qPrintable(binary));

        QProcess process;
        process.start(readelf, {QStringLiteral("--debug-dump=frames"), binary});
        QVERIFY(process.waitForFinished(120'000));
        QCOMPARE(process.exitCode(), 0);

        static const QRegularExpression fde(QStringLiteral(R"(\bFDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.([0-9a-f]+))"));
        QList<UnwindEntry> entries;
        QMap<quint64, int> startingAt;
        const QByteArray output = process.readAllStandardOutput();
        for (const QByteArray &line : output.split('\n')) {
            const QRegularExpressionMatch match = fde.match(QString::fromLatin1(line));
            if (!match.hasMatch())
                continue;
            const UnwindEntry entry{match.captured(1).toULongLong(nullptr, 16), match.captured(2).toULongLong(nullptr, 16)};
            entries.append(entry);
            ++startingAt[entry.begin];
        }
        QVERIFY2(!entries.isEmpty(), "no unwind entries read");

        QStringList empty;
        for (const UnwindEntry &entry : std::as_const(entries)) {
            if (entry.end == entry.begin)
                empty.append(QStringLiteral("0x%1%2").arg(entry.begin, 0, 16).arg(
                    startingAt.value(entry.begin) > 1 ? QStringLiteral(" (hides the function there)") : QString()));
        }
        QVERIFY2(empty.isEmpty(), qPrintable(QStringLiteral("unwind entries of no length at ") + empty.join(u", ")));
    }
};

QTEST_GUILESS_MAIN(TestUnwindTables)
#include "tst_unwindtables.moc"
