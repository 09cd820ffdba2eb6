// The submodule paths of a checkout: what git itself would enter there, as the bytes git
// records, whatever they are.
#include "Await.h"
#include "Git/GitRunner.h"
#include "Git/Gitlinks.h"
#include "GitFixture.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

// Qt Test runs a slot once for each row of its _data partner, and the slots that need a repository
// build a new fixture inside the slot, so no row sees what another row did to its checkout.
class TestGitlinks final : public QObject
{
    Q_OBJECT

private slots:
    void ofCheckout_data();
    void ofCheckout();
    void readsWhatItIsAsked_data();
    void readsWhatItIsAsked();
    void addedOrChanged();
    void shown_data();
    void shown();
};

namespace {

// A QSet has no stable iteration order, so two equal sets could list differently; sorting by bytes
// makes them comparable with a fixed list.
QByteArrayList sorted(const QSet<QByteArray> &paths)
{
    QByteArrayList list(paths.cbegin(), paths.cend());
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

void TestGitlinks::ofCheckout_data()
{
    // change: what the user does after committing the submodule "lib"; expected: the paths.
    QTest::addColumn<QString>("change");
    // Must be written in byte order, since it is compared with the output of sorted().
    QTest::addColumn<QByteArrayList>("expected");
    QTest::newRow("committed") << QString() << QByteArrayList{"lib"};
    QTest::newRow("another added, not committed") << "add" << QByteArrayList{"lib", "vendor/more"};
    // Still in HEAD: a plain "git diff HEAD" looks at it.
    QTest::newRow("removed from the index") << "uncache" << QByteArrayList{"lib"};
    // An empty set is still a successful read: ofCheckout() first requires a value, then compares
    // it with the empty list.
    QTest::newRow("none in an unborn branch") << "orphan" << QByteArrayList();
    // Old archives unpack Latin-1 names; neither is UTF-8, and each is read as it is.
    QTest::newRow("the byte 0xff") << "\\377" << QByteArrayList{"lib", "vendor/\xff"};
    // The change column holds a printf octal escape, not the byte itself: \351 is 3*64 + 5*8 + 1 =
    // 233, or 0xe9, and \377 is 255, or 0xff. This way the raw byte never has to pass through a
    // QString.
    QTest::newRow("Latin-1 caf\\xe9") << "caf\\351" << QByteArrayList{"caf\xe9", "lib"};
}

void TestGitlinks::ofCheckout()
{
    QFETCH(QString, change);
    QFETCH(QByteArrayList, expected);

    GitFixture fx;
    fx.makeRepository();
    fx.addSubmodule(QStringLiteral("lib"));
    // Git by default refuses to clone a submodule over the file protocol, so it is allowed for
    // this one command. The new entry is staged only, so HEAD still knows just "lib".
    if (change == QLatin1String("add"))
        fx.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", fx.path("library"), "vendor/more"}, fx.repo());
    if (change == QLatin1String("uncache"))
        fx.git({"rm", "-q", "--cached", "lib"}, fx.repo());
    // An orphan checkout keeps the index as it was, so the entries are removed as well; otherwise
    // "lib" would still be found there.
    if (change == QLatin1String("orphan")) {
        fx.git({"checkout", "-q", "--orphan", "fresh"}, fx.repo());
        fx.git({"rm", "-q", "-r", "--cached", "."}, fx.repo());
    }
    if (change.contains(u'\\')) {
        const QString at = change == QLatin1String("\\377") ? QStringLiteral("vendor/") + change : change;
        // Mode 160000 marks a gitlink, and --cacheinfo records one straight in the index, so no
        // folder with such a name has to exist. It borrows the commit that "lib" points to, and
        // the shell's printf turns the octal escape into the raw byte.
        fx.sh(QStringLiteral("git update-index --add --cacheinfo 160000,$(git rev-parse HEAD:lib),\"$(printf '%1')\"; "
                             "git commit -q -m odd")
                  .arg(at),
              fx.repo());
    }
    const std::optional<GitLocation> checkout = GitLocation::ofMainCheckout(fx.repo());
    QVERIFY(checkout);
    const std::optional<QSet<QByteArray>> found = Gitlinks::ofCheckout(*checkout);
    QVERIFY(found);
    QCOMPARE(sorted(*found), expected);
    // The one reader, awaited, says the same.
    const std::optional<QSet<QByteArray>> read = await(Gitlinks::read(GitRunner(QStringLiteral("git")), *checkout));
    QVERIFY(read);
    QCOMPARE(sorted(*read), expected);
}

void TestGitlinks::readsWhatItIsAsked_data()
{
    // With "lib" committed and "more" only staged.
    QTest::addColumn<QString>("commit");
    QTest::addColumn<bool>("index");
    QTest::addColumn<bool>("read");
    // Not compared in a row where read is false.
    QTest::addColumn<QByteArrayList>("expected");
    QTest::newRow("HEAD alone") << "HEAD" << false << true << QByteArrayList{"lib"};
    QTest::newRow("the index alone") << QString() << true << true << QByteArrayList{"lib", "more"};
    QTest::newRow("a commit that is not there") << "nowhere" << false << false << QByteArrayList();
}

void TestGitlinks::readsWhatItIsAsked()
{
    QFETCH(QString, commit);
    QFETCH(bool, index);
    QFETCH(bool, read);
    QFETCH(QByteArrayList, expected);
    GitFixture fx;
    fx.makeRepository();
    fx.addSubmodule(QStringLiteral("lib"));
    fx.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", fx.path("library"), "more"}, fx.repo());
    const std::optional<GitLocation> checkout = GitLocation::ofMainCheckout(fx.repo());
    QVERIFY(checkout);
    // A disengaged optional leaves the index out, which is why the staged "more" is missing from
    // the "HEAD alone" row.
    const Gitlinks::Sources sources{commit, index ? std::optional<QString>(QString()) : std::nullopt};
    const std::optional<QSet<QByteArray>> found = await(Gitlinks::read(GitRunner(QStringLiteral("git")), *checkout, sources));
    // A failed read must give no value rather than an empty set, which would look like a commit
    // without submodules.
    QCOMPARE(found.has_value(), read);
    if (found)
        QCOMPARE(sorted(*found), expected);
}

// A commit's name before the changes (as "git log -1 -z --raw" prints it) is no change, a
// deletion is not added, and a path is its bytes.
void TestGitlinks::addedOrChanged()
{
    const QByteArray zeros(40, '0');
    const QByteArray one(40, '1');
    // After the commit's name, fields come in pairs: modes, object names and status, then the
    // path. README is dropped because its new mode is 100644, while "lib" stays because its new
    // mode is 160000.
    const QByteArrayList fields{"c0ffee", "\n:000000 160000 " + zeros + ' ' + one + " A", "caf\xe9",
                                ":100644 100644 " + one + ' ' + one + " M",        "README",
                                ":160000 000000 " + one + ' ' + zeros + " D",      "gone",
                                ":160000 160000 " + one + ' ' + zeros + " M",      "lib"};
    // With -z every field ends in a NUL, but join() only puts one between fields, so the last is
    // added here.
    const QByteArray output = fields.join('\0') + '\0';
    QCOMPARE(Gitlinks::addedOrChanged(output), (QByteArrayList{"caf\xe9", "lib"}));
}

void TestGitlinks::shown_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("text");
    QTest::newRow("UTF-8 as it is") << QByteArray("vendor/caf\xc3\xa9") << QStringLiteral("vendor/caf\u00e9");
    QTest::newRow("0xff written out") << QByteArray("vendor/\xff") << QStringLiteral("vendor/\\xFF");
    QTest::newRow("Latin-1 written out") << QByteArray("caf\xe9/x") << QStringLiteral("caf\\xE9/x");
    // 0xC3 opens a two-byte sequence, so without a second byte it is not valid UTF-8.
    QTest::newRow("a sequence cut short") << QByteArray("a\xc3") << QStringLiteral("a\\xC3");
}

void TestGitlinks::shown()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, text);
    QCOMPARE(Gitlinks::shown(path), text);
    // The expected answer is derived from the text column, so a row whose path really contains a
    // backslash followed by x would need a column of its own.
    QCOMPARE(Gitlinks::decodes(path), !text.contains(QLatin1String("\\x")));
}

QTEST_GUILESS_MAIN(TestGitlinks)
#include "tst_gitlinks.moc"
