#include "Conflicts/LockPath.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestLockPath final : public QObject
{
    Q_OBJECT

private slots:
    void normalize_data();
    void normalize();
    void normalizeAllCollapses();
    void overlaps_data();
    void overlaps();
};

void TestLockPath::normalize_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "src/a.c"
                           << "src/a.c";
    QTest::newRow("dot slash and trailing slash, spaces around") << " ./src/ "
                                                                 << "src";
    QTest::newRow("repeated dot slash") << "././src"
                                        << "src";
    QTest::newRow("leading slashes") << "//src/a"
                                     << "src/a";
    QTest::newRow("dot slash only before the slashes") << "/./src"
                                                       << "src";
    QTest::newRow("tabs") << "\tsrc\t"
                          << "src";
    QTest::newRow("no-break space") << QStringLiteral("\u00A0src\u00A0") << "src";
    QTest::newRow("ideographic and thin spaces") << QStringLiteral("\u3000src\u2009") << "src";
    QTest::newRow("line breaks are kept") << "src\n"
                                          << "src\n";
    QTest::newRow("inner space kept") << "my dir/a b.txt"
                                      << "my dir/a b.txt";
    QTest::newRow("dot segment") << "src/./a.c"
                                 << "src/a.c";
    QTest::newRow("dot-dot segment") << "lib/../src/a.c"
                                     << "src/a.c";
    QTest::newRow("dot-dot at the end") << "src/a/.."
                                        << "src";
    QTest::newRow("empty pieces") << "a//b"
                                  << "a/b";
    QTest::newRow("climbs above the root") << "../etc/passwd"
                                           << "";
    QTest::newRow("climbs after descending") << "a/../../b"
                                             << "";
    QTest::newRow("back to the root") << "a/.."
                                      << "";
    QTest::newRow("dot alone") << "."
                               << "";
    QTest::newRow("blank") << " \t "
                           << "";
    QTest::newRow("slash alone") << "/"
                                 << "";
    QTest::newRow("dots inside a name") << "a/..b/c..d"
                                        << "a/..b/c..d";
    QTest::newRow("space after the dot slash") << "./ a"
                                               << "a";
    QTest::newRow("dot slash after the space") << "./ ./a"
                                               << "a";
    QTest::newRow("space uncovered by a climb") << "x/../ a"
                                                << "a";
}

void TestLockPath::normalize()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(LockPath::normalize(path), expected);
    // One file, one name: the name is its own normal form.
    QCOMPARE(LockPath::normalize(expected), expected);
}

void TestLockPath::normalizeAllCollapses()
{
    const QSet<QString> set = LockPath::normalizeAll({"./src/", "src", " src", "", "../x", "lib/../src"});
    QCOMPARE(set, QSet<QString>{"src"});
}

void TestLockPath::overlaps_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("expected");

    QTest::newRow("equal") << "src"
                           << "src" << true;
    QTest::newRow("directory and file below") << "src"
                                              << "src/a/b.txt" << true;
    QTest::newRow("file and directory above") << "src/a/b.txt"
                                              << "src" << true;
    QTest::newRow("whole components only") << "src/a"
                                           << "src/ab" << false;
    QTest::newRow("prefix of a name") << "src"
                                      << "srcx/main.c" << false;
    QTest::newRow("empty pieces dropped") << "a//b"
                                          << "a/b" << true;
    QTest::newRow("siblings") << "src/a"
                              << "src/b" << false;
    QTest::newRow("empty overlaps nothing") << ""
                                            << "src" << false;
    QTest::newRow("empty with empty") << ""
                                      << "" << false;
    QTest::newRow("slashes only") << "/"
                                  << "src" << false;
}

void TestLockPath::overlaps()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, expected);
    QCOMPARE(LockPath::overlaps(a, b), expected);
    QCOMPARE(LockPath::overlaps(b, a), expected);
}

QTEST_MAIN(TestLockPath)
#include "tst_lockpath.moc"
