/*
 * Builds small guest roots in a temporary folder, has GuestSeed write into them from outside, and
 * reads the result back from disk. Most tests are table-driven: a row gives the root as layout
 * lines, buildGuest() turns them into files, links and pipes, and the test calls write(),
 * addAgentUser() or makeMountPoints() and compares contents, modes or the error's text. A second
 * folder beside the root stands for the host; where links could lead out, a snapshot of it before
 * and after shows whether anything escaped. init() makes both folders anew, so no row sees what
 * another left.
 */
#include "FolderSnapshot.h"
#include "Sandbox/CommandTracer.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/GuestSeed.h"
#include "Util/FileError.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace kelvane;

namespace {

// A guest root described by lines: "f path content" a file (\n for a line break), "x path" an
// executable file, "d path" a folder, "l path target" a link, "p path" a named pipe. The word
// OUTSIDE in a link target stands for the folder beside the root.
void buildGuest(const QString &root, const QString &outside, const QStringList &layout)
{
    // The first word is the kind and the second the path, so a path cannot hold a space. Parent
    // folders are made on the way, which is why a layout can name "x usr/bin/node" without listing
    // usr or usr/bin.
    for (const QString &line : layout) {
        const QStringList words = line.split(QLatin1Char(' '));
        const QString path = root + QLatin1Char('/') + words.at(1);
        QDir().mkpath(QFileInfo(path).absolutePath());
        const QString kind = words.at(0);
        if (kind == QLatin1String("d")) {
            QDir().mkpath(path);
        } else if (kind == QLatin1String("l")) {
            // The target goes into the link as written and need not exist, so a layout can hold
            // dangling, circular or upward links.
            QString target = words.at(2);
            target.replace(QLatin1String("OUTSIDE"), outside);
            QVERIFY(QFile::link(target, path));
        } else if (kind == QLatin1String("p")) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Joining the remaining words gives the content its spaces back. The replacement takes
            // the two characters backslash and n: content ending in two backslashes and an n
            // becomes one backslash and a line break, which is how the rows write a continued
            // line.
            QString content = words.mid(2).join(QLatin1Char(' '));
            content.replace(QLatin1String("\\n"), QLatin1String("\n"));
            file.write(content.toUtf8());
            file.close();
            if (kind == QLatin1String("x"))
                QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }
    }
}

// A file that cannot be opened reads as "<missing>", so that a row can tell an absent file from an
// empty one.
QByteArray guestBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Takes the mode of the path itself, not of a link's target, with the set-ID and sticky bits
// included; -1 matches no mode, so an absent file fails the comparison.
int guestMode(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The line expected for agentSpec(): user 1234 and group 99 here must stay the same as the IDs
// given there.
const QByteArray kAgentLine = "kelvane:x:1234:99:Kelvane Agent:/tmp:/bin/bash\n";
const QByteArray kSafeAll = "[safe]\n\tdirectory = *\n";

ContainerSpec agentSpec(bool interceptors = false)
{
    return ContainerSpec(
        {.name = "g", .image = "i", .installGitInterceptor = interceptors, .runAsUID = 1234, .runAsGID = 99});
}

} // namespace

class tst_GuestSeed : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void accountsAndGitConfig_data();
    void accountsAndGitConfig();
    void linksStayInsideTheRoot_data();
    void linksStayInsideTheRoot();
    void interceptorsNeedEnvAndNode_data();
    void interceptorsNeedEnvAndNode();
    void unwritableGuestFails_data();
    void unwritableGuestFails();
    void largeFilesRefused_data();
    void largeFilesRefused();
    void modesIgnoreTheUmask();
    void agentUserFromThisSide_data();
    void agentUserFromThisSide();
    void mountPointsInsideTheRoot_data();
    void mountPointsInsideTheRoot();

private:
    // Replaced by init() before a test function or row runs; the assignment deletes the former
    // folder with what it held.
    std::unique_ptr<QTemporaryDir> m_temp;
    QString m_root;
    QString m_outside;
};

void tst_GuestSeed::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    // The root and the outside folder are siblings, so a link that climbs one level above the root
    // and names "outside" would reach the real one if it were followed as this machine does.
    m_root = m_temp->filePath("root");
    m_outside = m_temp->filePath("outside");
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QDir().mkpath(m_outside));
}

void tst_GuestSeed::accountsAndGitConfig_data()
{
    // Without a user ID the spec names nobody to enter, and the expected passwd is "<missing>":
    // the file must not even be created.
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<bool>("withUid");
    QTest::addColumn<QByteArray>("passwd");    // afterwards
    QTest::addColumn<QByteArray>("gitconfig"); // afterwards

    const QByteArray rootLine = "root:x:0:0:root:/root:/bin/sh\n";
    QTest::newRow("empty root") << QStringList{} << true << kAgentLine << kSafeAll;
    QTest::newRow("another id only") << QStringList{"f etc/passwd " + rootLine.trimmed() + "\\n"} << true
                                     << rootLine + kAgentLine << kSafeAll;
    // The agent's line must not run on from the last entry: the missing line break is added first,
    // so the result equals that of the row above.
    QTest::newRow("no final line break") << QStringList{"f etc/passwd " + rootLine.trimmed()} << true
                                         << rootLine + kAgentLine << kSafeAll;
    // An entry that has the user ID already is enough, whatever its name, group or home: nothing
    // is appended.
    QTest::newRow("the id has an entry") << QStringList{"f etc/passwd me:x:1234:5::/home/me:/bin/sh\\n"} << true
                                         << QByteArray("me:x:1234:5::/home/me:/bin/sh\n") << kSafeAll;
    // Here 1234 stands in the fourth field, the group, and the user is 7. Only the third field
    // counts, so the agent still gets its line.
    QTest::newRow("the id only as a group") << QStringList{"f etc/passwd me:x:7:1234::/:/bin/sh\\n"} << true
                                            << "me:x:7:1234::/:/bin/sh\n" + kAgentLine << kSafeAll;
    QTest::newRow("no user id") << QStringList{} << false << QByteArray("<missing>") << kSafeAll;
    // Git ignores case in section names and needs no spaces around the equals sign, so this
    // already says the same as the seed's own lines and stays as it is.
    QTest::newRow("git trusts everything already") << QStringList{"f etc/gitconfig [Safe]\\n  directory=*\\n"} << false
                                                   << QByteArray("<missing>") << QByteArray("[Safe]\n  directory=*\n");
    // Neither value will do: the one under [safe] names a single folder, and the "*" belongs to
    // [core]. The file also lacks its final line break, which comes before the added section.
    QTest::newRow("git trusts one folder")
        << QStringList{"f etc/gitconfig [safe]\\n directory = /work\\n[core]\\n directory = *"} << false
        << QByteArray("<missing>") << "[safe]\n directory = /work\n[core]\n directory = *\n" + kSafeAll;
    // A backslash at the end of a value continues it on the next line.
    QTest::newRow("last value ends in a backslash") << QStringList{"f etc/gitconfig [user]\\n\tname = x\\"} << false
                                                    << QByteArray("<missing>") << "[user]\n\tname = x\\\n\n" + kSafeAll;
    // The line break is there, but the backslash before it carries the value on to the next line.
    // An empty line has to end the value first, or the added [safe] would become part of the name.
    QTest::newRow("last value continued, line ended")
        << QStringList{"f etc/gitconfig [user]\\n\tname = x\\\\n"} << false << QByteArray("<missing>")
        << "[user]\n\tname = x\\\n\n" + kSafeAll;
    // The backslash pulls "[safe]" into the name's value, and the directory line after it then
    // belongs to [user]. A search for the text alone would find the section; git does not, so it
    // is added.
    QTest::newRow("the section inside a continued value")
        << QStringList{"f etc/gitconfig [user]\\n\tname = x\\\\n[safe]\\n\tdirectory = *\\n"} << false
        << QByteArray("<missing>") << "[user]\n\tname = x\\\n[safe]\n\tdirectory = *\n" + kSafeAll;
    // For git an empty safe.directory drops the values before it, so the earlier "*" no longer
    // holds and another must follow.
    QTest::newRow("an empty value empties the list")
        << QStringList{"f etc/gitconfig [safe]\\n\tdirectory = *\\n\tdirectory =\\n"} << false
        << QByteArray("<missing>") << "[safe]\n\tdirectory = *\n\tdirectory =\n" + kSafeAll;
    // Two backslashes are one literal backslash and do not continue the line, so a single line
    // break is enough here, with no empty line after it.
    QTest::newRow("an escaped backslash ends the value")
        << QStringList{"f etc/gitconfig [user]\\n\tname = x\\\\"} << false << QByteArray("<missing>")
        << "[user]\n\tname = x\\\\\n" + kSafeAll;
}

// Seeded twice, as a guest whose first start failed after the seed is: the second changes nothing.
void tst_GuestSeed::accountsAndGitConfig()
{
    QFETCH(QStringList, layout);
    QFETCH(bool, withUid);
    QFETCH(QByteArray, passwd);
    QFETCH(QByteArray, gitconfig);
    buildGuest(m_root, m_outside, layout);
    const ContainerSpec spec = withUid ? agentSpec() : ContainerSpec({.name = "g", .image = "i"});
    for (int round = 0; round < 2; ++round) {
        // No interceptors are asked for in this spec, so the outcome counts as complete although
        // the root has neither node nor env.
        const GuestSeed::Outcome outcome = GuestSeed::write(m_root, spec, {});
        QVERIFY(outcome.complete);
    }
    QCOMPARE(guestBytes(m_root + "/etc/passwd"), passwd);
    QCOMPARE(guestBytes(m_root + "/etc/gitconfig"), gitconfig);
    // As the guest's git reads it: the last value (after any empty one) is "*".
    QProcess git;
    git.start("git", {"config", "--file", m_root + "/etc/gitconfig", "--get-all", "safe.directory"});
    QVERIFY(git.waitForFinished(30000));
    QCOMPARE(git.exitCode(), 0);
    const QByteArrayList values = git.readAllStandardOutput().split('\n');
    // The output ends in a line break, so the split leaves an empty last element and the last
    // value is the one before it: "/work", "*", "" has size 3, and index 1 is "*".
    QCOMPARE(values.value(values.size() - 2), QByteArray("*"));
}

void tst_GuestSeed::linksStayInsideTheRoot_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("passwdAt"); // where the agent's line lands, below the root
    QTest::addColumn<QString>("gitAt");    // where the git interceptor lands, below the root

    // What the interceptors need to be installed at all. The env link is absolute and must be
    // looked up below the root, where busybox is.
    const QStringList tools{"x usr/bin/node", "x bin/busybox", "l usr/bin/env /bin/busybox"};
    QTest::newRow("folder linked inside") << tools + QStringList{"d usr/etc", "l etc /usr/etc"} << "usr/etc/passwd"
                                          << "usr/local/bin/git";
    // Going up stops at the root, as it does for a process inside the guest: the four steps up
    // from etc end there, and the line lands in outside/passwd below it.
    QTest::newRow("file linked up and out")
        << tools + QStringList{"d etc", "l etc/passwd ../../../../outside/passwd"} << "outside/passwd"
        << "usr/local/bin/git";
    // The place depends on the temporary folder's name, which is not known in the table; the empty
    // string has the test work it out.
    QTest::newRow("file linked to a path of this machine")
        << tools + QStringList{"d etc", "l etc/passwd OUTSIDE/passwd"} << QString() << "usr/local/bin/git";
    // From usr/local, three steps up and "outside" is the real folder beside the root. Taken
    // inside the root, the third step goes nowhere and the interceptor lands in the root's own
    // outside folder.
    QTest::newRow("folder linked out of the root")
        << tools + QStringList{"d usr/local", "l usr/local/bin ../../../outside"} << "etc/passwd"
        << "outside/git";
    // Written through, the link would put the interceptor over the real git, which it runs.
    QTest::newRow("interceptor place linked to the real git")
        << tools + QStringList{"x usr/bin/git real", "l usr/local/bin/git /usr/bin/git"} << "etc/passwd"
        << "usr/local/bin/git";
}

// The image's links are followed as the guest follows them, inside its root: nothing beside
// the root changes.
void tst_GuestSeed::linksStayInsideTheRoot()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, passwdAt);
    QFETCH(QString, gitAt);
    {
        // A write that got out through a link would change this file or add one beside it, and the
        // snapshot comparison would show it.
        QFile kept(m_outside + "/passwd");
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("host:x:0:0::/:/bin/sh\n");
    }
    buildGuest(m_root, m_outside, layout);
    const QStringList outsideBefore = test::folderSnapshot(m_outside);
    // Without its leading slash the absolute path can be appended to the root: "/tmp/a/outside"
    // gives "tmp/a/outside/passwd" below it.
    if (passwdAt.isEmpty())
        passwdAt = m_outside.mid(1) + "/passwd"; // that path, taken inside the root
    const GuestSeed::Outcome outcome = GuestSeed::write(m_root, agentSpec(true), {"PATH=/usr/bin:/bin"});
    QVERIFY2(outcome.complete, qPrintable(outcome.missing));
    QCOMPARE(test::folderSnapshot(m_outside), outsideBefore);
    QCOMPARE(guestBytes(m_root + "/" + passwdAt), kAgentLine);
    QCOMPARE(guestBytes(m_root + "/" + gitAt), ContainerEngine::gitInterceptorSource().toUtf8());
    // A link at the interceptor's own name is replaced by a file, whereas linked folders on the
    // way to it are followed.
    QVERIFY(!QFileInfo(m_root + "/" + gitAt).isSymLink());
    if (QFileInfo::exists(m_root + "/usr/bin/git"))
        QCOMPARE(guestBytes(m_root + "/usr/bin/git"), QByteArray("real"));
}

void tst_GuestSeed::interceptorsNeedEnvAndNode_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QStringList>("imageEnv");
    QTest::addColumn<QString>("missing"); // empty: installed

    const QString env = "l usr/bin/env /bin/busybox";
    // PATH is picked out of the image's variables by name, so its position after LANG does not
    // matter, and node is found in a folder that only this PATH lists.
    QTest::newRow("node on the image's path") << QStringList{"x bin/busybox", env, "x opt/node/bin/node"}
                                              << QStringList{"LANG=C", "PATH=/opt/node/bin:/usr/bin"} << "";
    QTest::newRow("node on the default path")
        << QStringList{"x bin/busybox", env, "x usr/local/bin/node"} << QStringList{} << "";
    // The folder on the path is itself a link, so the search has to resolve it inside the root to
    // arrive at usr/bin/node.
    QTest::newRow("node through a linked folder")
        << QStringList{"x bin/busybox", env, "x usr/bin/node", "l sbin usr/bin"} << QStringList{"PATH=/sbin"} << "";
    // The missing programs are one string with a space before each name, hence the leading space
    // in the expected values.
    QTest::newRow("no node") << QStringList{"x bin/busybox", env} << QStringList{} << " node";
    QTest::newRow("node off the path") << QStringList{"x bin/busybox", env, "x usr/bin/node"}
                                       << QStringList{"PATH=/bin"} << " node";
    QTest::newRow("node not executable") << QStringList{"x bin/busybox", env, "f usr/bin/node"} << QStringList{}
                                         << " node";
    QTest::newRow("no env") << QStringList{"x usr/bin/node"} << QStringList{} << " /usr/bin/env";
    // The link exists but its target does not, so env counts as missing; node is absent too, and
    // both are named, env first.
    QTest::newRow("env a dangling link") << QStringList{"l usr/bin/env /bin/busybox"} << QStringList{}
                                         << " /usr/bin/env node";
}

void tst_GuestSeed::interceptorsNeedEnvAndNode()
{
    QFETCH(QStringList, layout);
    QFETCH(QStringList, imageEnv);
    QFETCH(QString, missing);
    buildGuest(m_root, m_outside, layout);
    const GuestSeed::Outcome outcome = GuestSeed::write(m_root, agentSpec(true), imageEnv);
    QCOMPARE(outcome.missing, missing);
    QCOMPARE(outcome.complete, missing.isEmpty());
    // The rest of the seed is there either way.
    QCOMPARE(guestBytes(m_root + "/etc/passwd"), kAgentLine);
    const QString git = m_root + "/usr/local/bin/git";
    // Nothing is installed by halves: with either program missing, neither the git interceptor nor
    // the folder of the tracer's scripts may appear, since a script that cannot start would break
    // the guest's git.
    if (!missing.isEmpty()) {
        QVERIFY(!QFileInfo::exists(git));
        QVERIFY(!QFileInfo::exists(m_root + "/usr/local/lib/kelvane"));
        return;
    }
    const QString gh = m_root + "/usr/local/bin/gh";
    const QString poster = m_root + QString(CommandTracer::posterPath);
    const QString tracer = m_root + QString(CommandTracer::traceScriptPath);
    QCOMPARE(guestBytes(git), ContainerEngine::gitInterceptorSource().toUtf8());
    QCOMPARE(guestBytes(gh), ContainerEngine::ghInterceptorSource().toUtf8());
    QCOMPARE(guestBytes(poster), CommandTracer::batchPosterSource().toUtf8());
    QCOMPARE(guestBytes(tracer), CommandTracer::traceScriptSource().toUtf8());
    QCOMPARE(guestMode(git), 0755);
    QCOMPARE(guestMode(gh), 0755);
    QCOMPARE(guestMode(poster), 0755);
    // The trace script is readable and executable for everyone and writable for nobody, unlike the
    // other three.
    QCOMPARE(guestMode(tracer), 0555);
    // No temporary file is left beside them.
    for (const QString &folder : {m_root + "/usr/local/bin", m_root + QString(CommandTracer::libDir)})
        QCOMPARE(QDir(folder).entryList({".kelvane-seed-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
}

void tst_GuestSeed::unwritableGuestFails_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("named"); // in the error's text

    QTest::newRow("etc a file") << QStringList{"f etc x"} << "/etc/gitconfig";
    QTest::newRow("passwd a folder") << QStringList{"d etc/passwd"} << "/etc/passwd in the guest is not a file";
    // Opened, a pipe with no writer would block the start.
    QTest::newRow("passwd a pipe") << QStringList{"p etc/passwd"} << "/etc/passwd in the guest is not a file";
    // The two links point at each other, one by an absolute and one by a relative target.
    // Following them has to end in an error, not go on for ever.
    QTest::newRow("links in a circle") << QStringList{"l etc/passwd /etc/other", "l etc/other passwd"} << "/etc/passwd";
    // The layout makes git a folder with a folder inside it, so no file can be put in its place.
    QTest::newRow("interceptor place a folder")
        << QStringList{"x bin/busybox", "l usr/bin/env /bin/busybox", "x usr/bin/node", "d usr/local/bin/git/x"}
        << "/usr/local/bin/git";
}

void tst_GuestSeed::unwritableGuestFails()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, named);
    buildGuest(m_root, m_outside, layout);
    try {
        (void)GuestSeed::write(m_root, agentSpec(true), {});
        // Reached only when write() returns normally; a failure must come as a FileError that
        // names the path, or the row does not pass.
        QFAIL("the seed was written");
    } catch (const FileError &error) {
        QVERIFY2(error.description().contains(named), qPrintable(error.description()));
    }
}

void tst_GuestSeed::largeFilesRefused_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("agentUser"); // written from this side into a live guest

    QTest::newRow("passwd") << "/etc/passwd" << false;
    QTest::newRow("gitconfig") << "/etc/gitconfig" << false;
    QTest::newRow("group, live guest") << "/etc/group" << true;
    QTest::newRow("passwd, live guest") << "/etc/passwd" << true;
}

// A sparse file costs an image nothing and would cost the application its size: it is refused
// before it is read, by name.
void tst_GuestSeed::largeFilesRefused()
{
    QFETCH(QString, file);
    QFETCH(bool, agentUser);
    QVERIFY(QDir().mkpath(m_root + "/etc"));
    // Both account files are valid at first, so the one enlarged below is the only thing that can
    // be refused.
    for (const char *name : {"/etc/passwd", "/etc/group"}) {
        QFile small(m_root + name);
        QVERIFY(small.open(QIODevice::WriteOnly));
        small.write("root:x:0:0:root:/root:/bin/sh\n");
    }
    QFile large(m_root + file);
    // ReadWrite keeps the valid first line where the file exists, and creates the file for the
    // gitconfig row. Growing it to 1152 MiB then adds only a hole, so it takes hardly any disk
    // space while far exceeding the 4 MiB limit.
    QVERIFY(large.open(QIODevice::ReadWrite));
    QVERIFY(large.resize(qint64(1152) * 1024 * 1024));
    large.close();
    try {
        if (agentUser)
            GuestSeed::addAgentUser(m_root, 1'600'000'123, 1'600'000'123);
        else
            (void)GuestSeed::write(m_root, agentSpec(), {});
        QFAIL("the large file was read");
    } catch (const FileError &error) {
        QVERIFY2(error.description().contains(file + " in the guest is larger than 4 MiB"),
                 qPrintable(error.description()));
    }
    // The refused file keeps its size: it was neither cut short nor replaced.
    QCOMPARE(QFileInfo(m_root + file).size(), qint64(1152) * 1024 * 1024);
}

// The application may run with a strict umask: what the seed makes is still open to the agent.
void tst_GuestSeed::modesIgnoreTheUmask()
{
    buildGuest(m_root, m_outside, {"x bin/busybox", "l usr/bin/env /bin/busybox", "x usr/bin/node"});
    // Set only after the guest is built, so it affects just what the seed makes. Under 077 a plain
    // create would turn 0755 into 0700 and 0644 into 0600, closed to the agent. The umask belongs
    // to the whole process, so it is put back before the first check, which returns from the test
    // when it fails.
    const mode_t previous = ::umask(077);
    const GuestSeed::Outcome outcome = GuestSeed::write(m_root, agentSpec(true), {});
    ::umask(previous);
    QVERIFY(outcome.complete);
    QCOMPARE(guestMode(m_root + "/etc"), 0755);
    QCOMPARE(guestMode(m_root + "/etc/passwd"), 0644);
    QCOMPARE(guestMode(m_root + "/etc/gitconfig"), 0644);
    QCOMPARE(guestMode(m_root + "/usr/local"), 0755);
    QCOMPARE(guestMode(m_root + "/usr/local/bin"), 0755);
    QCOMPARE(guestMode(m_root + "/usr/local/lib/kelvane"), 0755);
    QCOMPARE(guestMode(m_root + "/usr/local/bin/git"), 0755);
}

void tst_GuestSeed::agentUserFromThisSide_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("passwdAt"); // below the root
    QTest::addColumn<QString>("groupAt");

    QTest::newRow("the image's files")
        << QStringList{"f etc/passwd root:x:0:0::/:/bin/sh\\n", "f etc/group root:x:0:\\n"} << "etc/passwd"
        << "etc/group";
    // As a guest's root or agent could leave them in a live guest.
    QTest::newRow("passwd linked up and out")
        << QStringList{"d etc", "l etc/passwd ../../../../outside/passwd"} << "outside/passwd" << "etc/group";
    // As for passwd above, an empty place stands for the outside folder's path below the root,
    // which the test fills in.
    QTest::newRow("group linked to a path of this machine")
        << QStringList{"d etc", "l etc/group OUTSIDE/group"} << "etc/passwd" << QString();
}

// A live guest's agent user gets its entries from this side, through the guest's links taken
// inside its root; a second time adds nothing.
void tst_GuestSeed::agentUserFromThisSide()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, passwdAt);
    QFETCH(QString, groupAt);
    // Files that exist outside under both names, so that a write following a link out of the root
    // would alter them.
    for (const char *name : {"/passwd", "/group"}) {
        QFile kept(m_outside + QLatin1String(name));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("host:x:0:\n");
    }
    buildGuest(m_root, m_outside, layout);
    const QStringList outsideBefore = test::folderSnapshot(m_outside);
    if (groupAt.isEmpty())
        groupAt = m_outside.mid(1) + "/group";
    // A file that is not there yet counts as empty, so one comparison covers both appending to the
    // image's file and creating it.
    const QByteArray passwdBefore = guestBytes(m_root + "/" + passwdAt).replace("<missing>", "");
    const QByteArray groupBefore = guestBytes(m_root + "/" + groupAt).replace("<missing>", "");
    for (int round = 0; round < 2; ++round)
        GuestSeed::addAgentUser(m_root, 1600000007, 1600000007);
    QCOMPARE(test::folderSnapshot(m_outside), outsideBefore);
    QCOMPARE(guestBytes(m_root + "/" + passwdAt),
             passwdBefore + "kelvane-1600000007:x:1600000007:1600000007:Kelvane Agent:/tmp:/bin/sh\n");
    // Two groups are expected: one with a fixed name and the ID 1600000000, and one with the
    // user's own ID. Both appear once although the call ran twice.
    QCOMPARE(guestBytes(m_root + "/" + groupAt),
             groupBefore + "kelvane-agents:x:1600000000:\nkelvane-1600000007:x:1600000007:\n");
}

void tst_GuestSeed::mountPointsInsideTheRoot_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QStringList>("folders"); // made below the root; OUTSIDE: that path, taken inside it
    QTest::addColumn<QStringList>("files");

    QTest::newRow("missing") << QStringList{"d etc"} << QStringList{"proc", "mnt/deep/rw"}
                             << QStringList{"etc/resolv.conf"};
    QTest::newRow("there already") << QStringList{"d proc", "d mnt/deep/rw", "f etc/resolv.conf x"}
                                   << QStringList{"proc", "mnt/deep/rw"} << QStringList{"etc/resolv.conf"};
    // The link climbs above the root, where it stops, so /mnt/deep/rw has to be made as
    // outside/deep/rw below the root.
    QTest::newRow("folder linked out of the root")
        << QStringList{"l mnt ../../outside", "d etc"} << QStringList{"proc", "outside/deep/rw"}
        << QStringList{"etc/resolv.conf"};
    QTest::newRow("folder linked to a path of this machine")
        << QStringList{"l mnt OUTSIDE", "d etc"} << QStringList{"proc", "OUTSIDE/deep/rw"}
        << QStringList{"etc/resolv.conf"};
}

// What runc mounts onto, made in the guest's root before it starts: a folder, or an empty file
// for a bound file, through the guest's links taken inside its root.
void tst_GuestSeed::mountPointsInsideTheRoot()
{
    QFETCH(QStringList, layout);
    QFETCH(QStringList, folders);
    QFETCH(QStringList, files);
    buildGuest(m_root, m_outside, layout);
    const QStringList outsideBefore = test::folderSnapshot(m_outside);
    QFile source(m_temp->filePath("resolv.conf"));
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.close();
    // The source decides what is made: /proc has none and the second has a folder, so both become
    // folders, while the third is bound from a file and needs a file to be mounted onto.
    GuestSeed::makeMountPoints(m_root, {{"/proc", {}},
                                        {"/mnt/deep/rw", m_temp->path()},
                                        {"/etc/resolv.conf", source.fileName()}});
    QCOMPARE(test::folderSnapshot(m_outside), outsideBefore);
    for (QString folder : folders) {
        // The row cannot know the temporary path, so it is filled in here without its leading
        // slash, to be taken below the root.
        folder.replace("OUTSIDE", m_outside.mid(1));
        QVERIFY2(QFileInfo(m_root + "/" + folder).isDir(), qPrintable(folder));
    }
    for (const QString &file : files)
        QVERIFY2(QFileInfo(m_root + "/" + file).isFile(), qPrintable(file));
}

QTEST_MAIN(tst_GuestSeed)
#include "tst_guestseed.moc"
