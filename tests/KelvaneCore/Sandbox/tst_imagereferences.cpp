/*
 * Checks the value code behind the sandbox's images: splitting a reference into parts, turning it
 * into a folder name and back, picking registry credentials, and wording errors and download
 * progress. Qt Test calls the private slots one by one; a slot ending in _data runs first and
 * fills a table, and the test of the same name then runs once for each row, reading the cells by
 * column name. So the type and name given to addColumn, the order of the streamed cells and the
 * QFETCH variables have to agree. The tests share no members, and each row stands alone.
 */
#include "Sandbox/ContainerDownloadProgress.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/ImageReference.h"
#include "Sandbox/RegistryAuth.h"

#include <QtTest/QtTest>

using namespace kelvane;

// Table cells travel through Qt's metatype system, so an optional used as a column type is
// declared to it. The macro specialises a Qt template and has to stand at global scope; the using
// directive above lets it name RegistryCredentials without its namespace.
Q_DECLARE_METATYPE(std::optional<RegistryCredentials>)
Q_DECLARE_METATYPE(std::optional<double>)

class tst_ImageReferences : public QObject
{
    Q_OBJECT

private slots:
    void parsesReferences_data();
    void parsesReferences();
    void refusesReferencesWithoutHost();
    void cacheKeysAreOnePerReference_data();
    void cacheKeysAreOnePerReference();
    void cacheKeysRefuseForeignNames_data();
    void cacheKeysRefuseForeignNames();
    void untaggedReferences_data();
    void untaggedReferences();
    void registryCredentials_data();
    void registryCredentials();
    void errorTexts_data();
    void errorTexts();
    void progressFigures_data();
    void progressFigures();
    void progressPhases();
    void downloadBracketsOverlap();
};

// A colon begins a tag only after the last slash; before that it belongs to the host's port. A
// reference without a tag gets "latest", so the parts of a parsed reference can be used without
// asking whether one was given.
void tst_ImageReferences::parsesReferences_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("repo");
    QTest::addColumn<QString>("tag");
    QTest::newRow("tag") << "host/org/name:1.2"
                         << "host"
                         << "org/name"
                         << "1.2";
    QTest::newRow("no tag") << "host/org/name"
                            << "host"
                            << "org/name"
                            << "latest";
    // A colon with nothing behind it counts as no tag, so an empty tag is never handed on.
    QTest::newRow("empty tag") << "host/org/name:"
                               << "host"
                               << "org/name"
                               << "latest";
    // The only colon stands before the first slash: the host is "host:5000" and the tag falls back
    // to "latest". Splitting at the last colon without looking for a slash would make
    // "5000/org/name" the tag.
    QTest::newRow("port") << "host:5000/org/name"
                          << "host:5000"
                          << "org/name"
                          << "latest";
    QTest::newRow("port and tag") << "127.0.0.1:5000/a/b/c:v5"
                                  << "127.0.0.1:5000"
                                  << "a/b/c"
                                  << "v5";
    // A digest fills the tag field whole, "sha256:" included. The "@" has to be looked for before
    // the colon: otherwise the split would fall inside the digest and leave "org/name@sha256" as
    // the repository. Sixty-four characters is the length of a SHA-256 in hex.
    const QString digest = QStringLiteral("sha256:") + QString(64, QLatin1Char('a'));
    QTest::newRow("digest") << "host/org/name@" + digest << "host"
                            << "org/name" << digest;
}

void tst_ImageReferences::parsesReferences()
{
    QFETCH(QString, reference);
    QFETCH(QString, host);
    QFETCH(QString, repo);
    QFETCH(QString, tag);
    const ImageReference parts = ImageReference::parse(reference);
    QCOMPARE(parts.host, host);
    QCOMPARE(parts.repo, repo);
    QCOMPARE(parts.tag, tag);
}

void tst_ImageReferences::refusesReferencesWithoutHost()
{
    // Failure is reported by throwing, so QFAIL is reached only if parse returned. Just
    // ContainerError is caught here; another exception type would escape the test instead of
    // passing.
    try {
        (void)ImageReference::parse(QStringLiteral("name:tag"));
        QFAIL("a reference without a host was accepted");
    } catch (const ContainerError &error) {
        // Without a slash there is nothing to take as the host. The message repeats the whole
        // reference, not a part of it, after the prefix that the errorTexts table also expects for
        // this kind.
        QCOMPARE(error.kind(), ContainerError::Kind::imagePullFailed);
        QCOMPARE(error.description(),
                 QStringLiteral("Failed to pull the sandbox base image: malformed image reference: name:tag"));
    }
}

void tst_ImageReferences::cacheKeysAreOnePerReference_data()
{
    // Pairs that one replacement of "/" and ":" by "_" maps to one name.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("colon and underscore") << "a/b:c"
                                          << "a/b_c";
    QTest::newRow("slash and underscore") << "a/b_c"
                                          << "a_b/c";
    QTest::newRow("colon and slash") << "a/b:c"
                                     << "a/b/c";
    QTest::newRow("port and path") << "host:5000/x"
                                   << "host/5000/x";
    // Guards the escape character itself. ":" is 3A in hex, so if the underscore were left as it
    // is, the literal text "_3A" in the first reference would give the same name as the escaped
    // colon in the second. The underscore therefore needs an escape of its own.
    QTest::newRow("escape lookalike") << "a/b_3Ac"
                                      << "a/b:c";
    // Keys must keep upper and lower case apart: folding them would give both references one
    // folder, and decode could not return "Org".
    QTest::newRow("case") << "host/Org/name"
                          << "host/org/name";
}

// The round trip is the stronger half of this test: if decode gives back each original, two
// references cannot share a key. The direct comparison comes first because its failure message
// shows the key they collided on.
void tst_ImageReferences::cacheKeysAreOnePerReference()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    const QString a = ImageCacheKey::encode(first);
    const QString b = ImageCacheKey::encode(second);
    QVERIFY2(a != b, qPrintable(a));
    QCOMPARE(ImageCacheKey::decode(a), std::optional<QString>(first));
    QCOMPARE(ImageCacheKey::decode(b), std::optional<QString>(second));
    // A key serves as a single folder name below "rootfs". With a leading dot it could be taken
    // for a ".pull-" or ".retired-" folder, and a slash would split it into two levels.
    for (const QString &key : {a, b}) {
        QVERIFY(!key.startsWith(QLatin1Char('.')));
        QVERIFY(!key.contains(QLatin1Char('/')));
    }
}

// decode has to be strict and take only names that encode can make. A caller listing the cache
// folder can then tell a cache from the other folders there by decoding the name.
void tst_ImageReferences::cacheKeysRefuseForeignNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("build folder") << ".pull-1234";
    QTest::newRow("retired folder") << ".retired-1234";
    // "/" is 2F in hex and escapes are written in upper case. Were "a_2fb" accepted too, two
    // folder names would stand for the one reference "a/b".
    QTest::newRow("lower-case escape") << "a_2fb";
    // An escape has two hex digits and this name ends after the first, so the length must be
    // checked before the digits are read.
    QTest::newRow("cut escape") << "a_2";
    // A raw colon is refused, so a key made from a tagged reference has to carry it escaped.
    QTest::newRow("colon") << "a:b";
}

void tst_ImageReferences::cacheKeysRefuseForeignNames()
{
    QFETCH(QString, name);
    QCOMPARE(ImageCacheKey::decode(name), std::nullopt);
}

// Only the tag is dropped; host, port and repository stay as written. In "host:5000/org/name" a
// slash follows the colon, which marks it as a port, so cutting there would leave just "host".
// Unlike parse, the function also takes a bare name without a host.
void tst_ImageReferences::untaggedReferences_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("untagged");
    QTest::newRow("tag") << "host/org/name:v5"
                         << "host/org/name";
    QTest::newRow("port, no tag") << "host:5000/org/name"
                                  << "host:5000/org/name";
    QTest::newRow("port and tag") << "host:5000/org/name:v1"
                                  << "host:5000/org/name";
    QTest::newRow("bare") << "name"
                          << "name";
}

void tst_ImageReferences::untaggedReferences()
{
    QFETCH(QString, reference);
    QFETCH(QString, untagged);
    QCOMPARE(untaggedReference(reference), untagged);
}

// The columns from envToken to stored follow the order of the RegistryAuthInputs fields. "none"
// means not set, which is a different input from a string that is set but empty. An expected value
// lists the user first, then the token.
void tst_ImageReferences::registryCredentials_data()
{
    QTest::addColumn<QString>("defaultImage");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<std::optional<QString>>("envToken");
    QTest::addColumn<std::optional<QString>>("envUser");
    QTest::addColumn<std::optional<QString>>("setting");
    QTest::addColumn<std::optional<QString>>("stored");
    QTest::addColumn<std::optional<RegistryCredentials>>("expected");
    const std::optional<QString> none;
    const std::optional<RegistryCredentials> nothing;
    const QString ghcr = QStringLiteral("ghcr.io/org/name:v5");
    const QString other = QStringLiteral("registry.example/org/name:v5");
    // A token belongs to the registry of the default image. The default is on ghcr.io here, so a
    // pull from docker.io gets no credentials although a token is set; otherwise the token would
    // be sent to whatever host a reference names.
    QTest::newRow("other host, token set")
        << ghcr << "docker.io/org/name:v1" << std::optional<QString>("t") << none << none << none << nothing;
    QTest::newRow("no slash") << ghcr << "name:tag" << std::optional<QString>("t") << none << none << none << nothing;
    // With no user from the environment or the setting, the user is the first part of the
    // repository: "org" in ghcr.io/org/name:v5.
    QTest::newRow("stored token, account as user")
        << ghcr << ghcr << none << none << none << std::optional<QString>("gh")
        << std::optional(RegistryCredentials{"org", "gh"});
    // An empty variable must not end the search, or the stored "gh" would be passed over for an
    // empty token.
    QTest::newRow("empty env token counts as unset")
        << ghcr << ghcr << std::optional<QString>("") << none << none << std::optional<QString>("gh")
        << std::optional(RegistryCredentials{"org", "gh"});
    // Each source holds a different text, so the result shows which one won: "t" beats the stored
    // "gh", and "u" beats both the setting "s" and the account "org".
    QTest::newRow("env token wins, env user wins")
        << ghcr << ghcr << std::optional<QString>("t") << std::optional<QString>("u") << std::optional<QString>("s")
        << std::optional<QString>("gh") << std::optional(RegistryCredentials{"u", "t"});
    // The empty user variable is skipped just like an empty token, and the setting comes next,
    // ahead of "org".
    QTest::newRow("setting before account")
        << ghcr << ghcr << std::optional<QString>("t") << std::optional<QString>("") << std::optional<QString>("s")
        << none << std::optional(RegistryCredentials{"s", "t"});
    // The reference is on the default image's own host and still gets nothing, because the stored
    // token is good for ghcr.io alone. The next row shows that the environment token has no such
    // tie.
    QTest::newRow("stored token only for the GitHub registry")
        << other << other << none << none << none << std::optional<QString>("gh") << nothing;
    QTest::newRow("env token on another default registry")
        << other << other << std::optional<QString>("t") << none << none << none
        << std::optional(RegistryCredentials{"org", "t"});
    QTest::newRow("nothing set") << ghcr << ghcr << none << none << none << none << nothing;
}

void tst_ImageReferences::registryCredentials()
{
    QFETCH(QString, defaultImage);
    QFETCH(QString, reference);
    QFETCH(std::optional<QString>, envToken);
    QFETCH(std::optional<QString>, envUser);
    QFETCH(std::optional<QString>, setting);
    QFETCH(std::optional<QString>, stored);
    QFETCH(std::optional<RegistryCredentials>, expected);
    // The inputs are filled by position and four of them have the same type, so swapping two of
    // those fields in the struct would still compile and quietly change what each column means.
    QCOMPARE(registryAuth(reference, RegistryAuthInputs{defaultImage, envToken, envUser, setting, stored}), expected);
}

// The factories run while the table is being built, so both cells are finished strings and the
// test itself only compares them. Changing a user-visible wording means changing its row here.
void tst_ImageReferences::errorTexts_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unavailable") << ContainerError::unavailable("no runc").description()
                                 << "Container runtime unavailable: no runc";
    QTest::newRow("notRunning") << ContainerError::notRunning("kelvane-1-beta").description()
                                << "Container \"kelvane-1-beta\" isn't running.";
    QTest::newRow("imagePullFailed") << ContainerError::imagePullFailed("x: y").description()
                                     << "Failed to pull the sandbox base image: x: y";
    QTest::newRow("rootfsBuildFailed") << ContainerError::rootfsBuildFailed("x: y").description()
                                       << "Failed to build the sandbox root filesystem: x: y";
    QTest::newRow("startFailed") << ContainerError::startFailed("z").description()
                                 << "Failed to start the container VM: z";
    QTest::newRow("gatewayUnavailable") << ContainerError::gatewayUnavailable().description()
                                        << "Couldn't determine the host gateway address for the container.";
}

void tst_ImageReferences::errorTexts()
{
    QFETCH(QString, description);
    QFETCH(QString, expected);
    QCOMPARE(description, expected);
}

// "received" and "total" go into the constructor; the stored pair is what it keeps. Negative
// numbers become 0, but a received count above the total is kept as it came.
void tst_ImageReferences::progressFigures_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("storedReceived");
    QTest::addColumn<qint64>("storedTotal");
    QTest::addColumn<std::optional<double>>("fraction");
    QTest::addColumn<std::optional<QString>>("detail");
    // A total of 0 means the size isn't known: there is no fraction, which would be a division by
    // zero, and no text either.
    QTest::newRow("negative") << qint64(-5) << qint64(-1) << qint64(0) << qint64(0) << std::optional<double>()
                              << std::optional<QString>();
    // Only the fraction is capped, at 1.0; the text shows the real counts. 3000000 / 1048576 is
    // about 2.86 and 2000000 / 1048576 about 1.91, rounded to 3 and 2.
    QTest::newRow("over the total") << qint64(3000000) << qint64(2000000) << qint64(3000000) << qint64(2000000)
                                    << std::optional<double>(1.0) << std::optional<QString>("3 / 2 MB");
    // One byte is a known total, so a fraction of 0.0 exists, even though the total rounds to 0 MB
    // in the text.
    QTest::newRow("nothing of one byte") << qint64(0) << qint64(1) << qint64(0) << qint64(1)
                                         << std::optional<double>(0.0) << std::optional<QString>("0 / 0 MB");
    // This row fixes the unit: 104857600 / 1048576 is exactly 100, while dividing by a million
    // would show 105. The fraction is 5 / 100 = 0.05.
    QTest::newRow("5 of 100 MB") << qint64(5242880) << qint64(104857600) << qint64(5242880) << qint64(104857600)
                                 << std::optional<double>(0.05) << std::optional<QString>("5 / 100 MB");
}

void tst_ImageReferences::progressFigures()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(qint64, storedReceived);
    QFETCH(qint64, storedTotal);
    QFETCH(std::optional<double>, fraction);
    QFETCH(std::optional<QString>, detail);
    const ContainerDownloadProgress progress(ContainerDownloadProgress::Phase::image, received, total);
    QCOMPARE(progress.receivedBytes(), storedReceived);
    QCOMPARE(progress.totalBytes(), storedTotal);
    // Comparing has_value first protects the dereference below: a mismatch makes QCOMPARE return
    // from the test, so past this line both optionals are filled or both are empty.
    QCOMPARE(progress.fraction().has_value(), fraction.has_value());
    if (fraction)
        QCOMPARE(*progress.fraction(), *fraction);
    QCOMPARE(progress.byteDetail(), detail);
}

void tst_ImageReferences::progressPhases()
{
    using Phase = ContainerDownloadProgress::Phase;
    // Each phase is checked in both directions, since a raw value that cannot be read back would
    // lose the phase. The label depends on the phase alone, so zero counts are enough.
    const QList<std::tuple<Phase, QString, QString>> phases{
        {Phase::kernel, "kernel", "Downloading runtime kernel"},
        {Phase::initfs, "initfs", "Downloading container runtime"},
        {Phase::image, "image", "Downloading sandbox image"},
        {Phase::unpack, "unpack", "Unpacking sandbox image"},
    };
    for (const auto &[phase, raw, label] : phases) {
        QCOMPARE(ContainerDownloadProgress::rawValue(phase), raw);
        QCOMPARE(ContainerDownloadProgress::phaseFromRawValue(raw), std::optional(phase));
        QCOMPARE(ContainerDownloadProgress(phase, 0, 0).label(), label);
    }
    // The lookup is exact, so a capital letter already makes the value unknown and gives nullopt.
    QCOMPARE(ContainerDownloadProgress::phaseFromRawValue("Image"), std::nullopt);
}

// begin and end work as counted brackets, and current() has a value while at least one is open.
// There is one set of counters for all open downloads, not one for each.
void tst_ImageReferences::downloadBracketsOverlap()
{
    using Phase = ContainerDownloadProgress::Phase;
    DownloadBrackets brackets;
    QCOMPARE(brackets.current(), std::nullopt);
    brackets.begin(Phase::image);
    brackets.addTotal(100);
    brackets.addReceived(40);
    QCOMPARE(brackets.current(), ContainerDownloadProgress(Phase::image, 40, 100));
    // A second download resets the counters to its own phase and keeps the bar up.
    brackets.begin(Phase::kernel);
    QCOMPARE(brackets.current(), ContainerDownloadProgress(Phase::kernel, 0, 0));
    // Two brackets are open now. A negative amount must not pull the count below 0.
    brackets.addReceived(-10);
    QCOMPARE(brackets.current(), ContainerDownloadProgress(Phase::kernel, 0, 0));
    // The first end closes only one of the two brackets, so progress is still reported; the second
    // end makes it go away.
    brackets.end();
    QVERIFY(brackets.current().has_value());
    brackets.end();
    QCOMPARE(brackets.current(), std::nullopt);
    // One end too many has to leave the depth at 0. At -1, the next begin would only bring it back
    // to 0 and its download would show no progress.
    brackets.end();
    QCOMPARE(brackets.depth(), 0);
    // Bytes that arrive after the last end must not bring the progress back.
    brackets.addReceived(5);
    QCOMPARE(brackets.current(), std::nullopt);
}

// The macro writes the main function. The class is defined in a .cpp, so the meta-object code for
// Q_OBJECT has to be included by hand below it, or the test would not link.
QTEST_MAIN(tst_ImageReferences)
#include "tst_imagereferences.moc"
