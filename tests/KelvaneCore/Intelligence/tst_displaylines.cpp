#include "Intelligence/DisplayLines.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::DisplayLines;

namespace {
const std::optional<QString> kNoRoot;
std::optional<QString> root(const char *path)
{
    return QString::fromUtf8(path);
}
} // namespace

class TestDisplayLines final : public QObject
{
    Q_OBJECT

private slots:
    void clipList_data();
    void clipList();
    void mergeFilePaths_data();
    void mergeFilePaths();
    void displayPath_data();
    void displayPath();
    void relativizePaths_data();
    void relativizePaths();
    void resolvedRoot();
    void filePathBody_data();
    void filePathBody();
    void terminated_data();
    void terminated();
};

void TestDisplayLines::clipList_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QStringList() << QString();
    QTest::newRow("four shown") << QStringList({"a", "b", "c", "d"}) << QStringLiteral("a, b, c, d");
    QTest::newRow("five") << QStringList({"a", "b", "c", "d", "e"}) << QStringLiteral("a, b, c, d +1 more");
    QTest::newRow("six, full stops") << QStringList({"ls.", "make test..", "c", "d", "e", "f"})
                                     << QStringLiteral("ls, make test, c, d +2 more");
    QTest::newRow("only a full stop") << QStringList({"..."}) << QString();
}

void TestDisplayLines::clipList()
{
    QFETCH(QStringList, items);
    QFETCH(QString, text);
    QCOMPARE(DisplayLines::clipList(items), text);
}

void TestDisplayLines::mergeFilePaths_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("text");
    QTest::newRow("neighbours only") << QStringList({"src/a.py", "src/b.py", "README.md", "src/c.py"})
                                     << QStringLiteral("a.py, b.py from src/; README.md; src/c.py");
    QTest::newRow("one in folder") << QStringList({"src/a.py"}) << QStringLiteral("src/a.py");
    QTest::newRow("bare names together") << QStringList({"a", "b"}) << QStringLiteral("a, b");
    QTest::newRow("tail") << QStringList({"x/1", "x/2", "x/3", "x/4", "x/5", "x/6"})
                          << QStringLiteral("1, 2, 3, 4 from x/ +2 more");
    QTest::newRow("nested folders differ") << QStringList({"a/b/c.py", "a/d.py"}) << QStringLiteral("a/b/c.py; a/d.py");
    QTest::newRow("empty") << QStringList() << QString();
}

void TestDisplayLines::mergeFilePaths()
{
    QFETCH(QStringList, paths);
    QFETCH(QString, text);
    QCOMPARE(DisplayLines::mergeFilePaths(paths), text);
}

void TestDisplayLines::displayPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<std::optional<QString>>("root");
    QTest::addColumn<QString>("shown");
    QTest::newRow("inside") << QStringLiteral("/w/app/src/a.py") << root("/w/app") << QStringLiteral("src/a.py");
    QTest::newRow("outside") << QStringLiteral("/etc/hosts") << root("/w/app") << QStringLiteral("hosts");
    QTest::newRow("the root itself") << QStringLiteral("/w/app") << root("/w/app") << QStringLiteral("app");
    QTest::newRow("no root") << QStringLiteral("/w/app/src/a.py") << kNoRoot << QStringLiteral("a.py");
    QTest::newRow("empty root") << QStringLiteral("/w/app/src/a.py") << root("") << QStringLiteral("a.py");
    // A sibling folder whose name merely starts with the root's name is outside it.
    QTest::newRow("sibling with the root as prefix") << QStringLiteral("/w/app-old/a.py") << root("/w/app")
                                                     << QStringLiteral("a.py");
    QTest::newRow("root with trailing slash") << QStringLiteral("/w/app/src/a.py") << root("/w/app/")
                                              << QStringLiteral("src/a.py");
    QTest::newRow("relative path") << QStringLiteral("src/a.py") << root("/w/app") << QStringLiteral("a.py");
}

void TestDisplayLines::displayPath()
{
    QFETCH(QString, path);
    QFETCH(std::optional<QString>, root);
    QFETCH(QString, shown);
    QCOMPARE(DisplayLines::displayPath(path, root), shown);
}

void TestDisplayLines::relativizePaths_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QString>>("root");
    QTest::addColumn<QString>("result");
    QTest::newRow("commands") << QStringLiteral("cd /w/app/src && ls /w/app/x") << root("/w/app")
                              << QStringLiteral("cd src && ls x");
    QTest::newRow("bare root stays") << QStringLiteral("ls /w/app") << root("/w/app") << QStringLiteral("ls /w/app");
    QTest::newRow("sibling stays") << QStringLiteral("ls /w/app-old/x") << root("/w/app")
                                   << QStringLiteral("ls /w/app-old/x");
    QTest::newRow("no root") << QStringLiteral("ls /w/app/x") << kNoRoot << QStringLiteral("ls /w/app/x");
}

void TestDisplayLines::relativizePaths()
{
    QFETCH(QString, text);
    QFETCH(std::optional<QString>, root);
    QFETCH(QString, result);
    QCOMPARE(DisplayLines::relativizePaths(text, root), result);
}

void TestDisplayLines::resolvedRoot()
{
    // Agents may report paths through the real folder of a symbolically linked worktree.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString real = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/real");
    QVERIFY(QDir().mkpath(real));
    const QString link = dir.path() + QStringLiteral("/link");
    QVERIFY(QFile::link(real, link));

    QCOMPARE(DisplayLines::displayPath(real + QStringLiteral("/src/a.py"), link), QStringLiteral("src/a.py"));
    QCOMPARE(DisplayLines::displayPath(link + QStringLiteral("/src/a.py"), link), QStringLiteral("src/a.py"));
    QCOMPARE(DisplayLines::displayPath(real + QStringLiteral("-old/a.py"), link), QStringLiteral("a.py"));
    QCOMPARE(DisplayLines::relativizePaths(QStringLiteral("cat %1/a %2/b").arg(link, real), link),
             QStringLiteral("cat a b"));
}

void TestDisplayLines::filePathBody_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<std::optional<FilePathBody>>("body");
    auto body = [](const char *verb, const char *paths) {
        return std::optional<FilePathBody>(FilePathBody{QString::fromUtf8(verb), QString::fromUtf8(paths)});
    };
    QTest::newRow("pair") << QStringLiteral("Read, Edited src/a.py") << body("Read, Edited", "src/a.py");
    QTest::newRow("pair wrote") << QStringLiteral("Read, Wrote a; b") << body("Read, Wrote", "a; b");
    QTest::newRow("read") << QStringLiteral("Read a.py, b.py from src/") << body("Read", "a.py, b.py from src/");
    QTest::newRow("wrote") << QStringLiteral("Wrote x") << body("Wrote", "x");
    QTest::newRow("edited") << QStringLiteral("Edited y") << body("Edited", "y");
    QTest::newRow("other verb") << QStringLiteral("Ran tests") << std::optional<FilePathBody>();
    QTest::newRow("nothing after verb") << QStringLiteral("Read ") << std::optional<FilePathBody>();
    QTest::newRow("verb alone") << QStringLiteral("Read") << std::optional<FilePathBody>();
    QTest::newRow("verb inside a word") << QStringLiteral("Readme x") << std::optional<FilePathBody>();
}

void TestDisplayLines::filePathBody()
{
    QFETCH(QString, line);
    QFETCH(std::optional<FilePathBody>, body);
    QCOMPARE(DisplayLines::filePathBody(line), body);
}

void TestDisplayLines::terminated_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");
    QTest::newRow("plain") << QStringLiteral("Done") << QStringLiteral("Done.");
    QTest::newRow("exclamation") << QStringLiteral("Done!") << QStringLiteral("Done!");
    QTest::newRow("question") << QStringLiteral("Done?") << QStringLiteral("Done?");
    QTest::newRow("ellipsis") << QString::fromUtf8("Done\u2026") << QString::fromUtf8("Done\u2026");
    QTest::newRow("padded") << QStringLiteral("  Done. ") << QStringLiteral("Done.");
    QTest::newRow("spaces only") << QStringLiteral("   ") << QString();
}

void TestDisplayLines::terminated()
{
    QFETCH(QString, text);
    QFETCH(QString, result);
    QCOMPARE(DisplayLines::terminated(text), result);
}

QTEST_GUILESS_MAIN(TestDisplayLines)
#include "tst_displaylines.moc"
