// The submodule paths of a checkout: what git itself would enter there.
#include "Git/Gitlinks.h"
#include "GitFixture.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

class TestGitlinks final : public QObject
{
    Q_OBJECT

private slots:
    void ofCheckout_data();
    void ofCheckout();
};

void TestGitlinks::ofCheckout_data()
{
    // change: what the user does after committing the submodule "lib"; expected: the paths.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("committed") << QString() << QStringList{"lib"};
    QTest::newRow("another added, not committed") << "add" << QStringList{"lib", "vendor/more"};
    // Still in HEAD: a plain "git diff HEAD" looks at it.
    QTest::newRow("removed from the index") << "uncache" << QStringList{"lib"};
    QTest::newRow("none in an unborn branch") << "orphan" << QStringList();
}

void TestGitlinks::ofCheckout()
{
    QFETCH(QString, change);
    QFETCH(QStringList, expected);

    GitFixture fx;
    fx.makeRepository();
    fx.addSubmodule(QStringLiteral("lib"));
    if (change == QLatin1String("add"))
        fx.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", fx.path("library"), "vendor/more"}, fx.repo());
    if (change == QLatin1String("uncache"))
        fx.git({"rm", "-q", "--cached", "lib"}, fx.repo());
    if (change == QLatin1String("orphan")) {
        fx.git({"checkout", "-q", "--orphan", "fresh"}, fx.repo());
        fx.git({"rm", "-q", "-r", "--cached", "."}, fx.repo());
    }
    const std::optional<GitLocation> checkout = GitLocation::ofMainCheckout(fx.repo());
    QVERIFY(checkout);
    const std::optional<QSet<QString>> found = Gitlinks::ofCheckout(*checkout);
    QVERIFY(found);
    QStringList paths(found->cbegin(), found->cend());
    paths.sort();
    QCOMPARE(paths, expected);
}

QTEST_GUILESS_MAIN(TestGitlinks)
#include "tst_gitlinks.moc"
