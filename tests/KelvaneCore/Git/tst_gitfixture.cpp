#include "GitFixture.h"
#include "Thrown.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <stdexcept>

using namespace kelvane;

// A scene whose set-up failed before it made its folder hands the git fixture an empty path:
// the fixture refuses it rather than run git in, or write below, whatever folder the program
// happens to be in.
class TestGitFixture final : public QObject
{
    Q_OBJECT

private slots:
    void emptyFolderIsRefused_data();
    void emptyFolderIsRefused();
};

void TestGitFixture::emptyFolderIsRefused_data()
{
    QTest::addColumn<QString>("helper");
    QTest::newRow("git") << "git";
    QTest::newRow("gitResult") << "gitResult";
    QTest::newRow("commitAll") << "commitAll";
    QTest::newRow("write") << "write";
}

void TestGitFixture::emptyFolderIsRefused()
{
    QFETCH(QString, helper);

    test::GitFixture fx;
    fx.makeRepository();
    fx.write(fx.repo(), QStringLiteral("README"), "the user's edit\n");
    const QString headBefore = fx.git({"rev-parse", "HEAD"}, fx.repo());
    const QString statusBefore = fx.git({"status", "--porcelain"}, fx.repo());
    // The program stands in a repository, as a test run from a checkout of the sources does.
    const QString workingFolder = QDir::currentPath();
    QVERIFY(QDir::setCurrent(fx.repo()));
    const auto back = qScopeGuard([&] { QDir::setCurrent(workingFolder); });
    // Where an empty folder would put the file: below the root, here inside the fixture.
    const QString stray = fx.path(QStringLiteral("stray.txt"));

    const auto refused = test::thrown<std::invalid_argument>([&] {
        const QStringList commit{QStringLiteral("commit"), QStringLiteral("-qam"), QStringLiteral("stray commit")};
        if (helper == QLatin1String("git"))
            (void)fx.git(commit, QString());
        else if (helper == QLatin1String("gitResult"))
            (void)fx.gitResult(commit, QString());
        else if (helper == QLatin1String("commitAll"))
            (void)fx.commitAll(QString(), QStringLiteral("stray commit"));
        else
            (void)fx.write(QString(), stray.mid(1), "stray\n");
    });

    QCOMPARE(fx.git({"rev-parse", "HEAD"}, fx.repo()), headBefore);
    QCOMPARE(fx.git({"status", "--porcelain"}, fx.repo()), statusBefore);
    QVERIFY(!QFileInfo::exists(stray));
    QVERIFY(refused.has_value());
    QVERIFY2(QString::fromUtf8(refused->what()).contains(QLatin1String("no folder")), refused->what());
}

QTEST_GUILESS_MAIN(TestGitFixture)
#include "tst_gitfixture.moc"
