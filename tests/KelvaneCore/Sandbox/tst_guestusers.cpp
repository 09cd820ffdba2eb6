// The agents' guest users and the folders they share: what an agent user may write in a folder
// shared with the agents' group, before and after the sharing, and that neither the sharing nor
// a hand-over of a home reaches through a link to what lies outside.
#include "Sandbox/GuestUsers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace kelvane;

namespace {

// Opens the path for appending (made when missing, 0666 before the umask) in a child that runs
// as the agent user with the agents' group; 0 or the errno of the open.
int appendAsAgent(const QString &path, qint64 user)
{
    const QByteArray native = QFile::encodeName(path);
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {gid_t(GuestUsers::kSharedGroup)};
        if (::setgroups(1, groups) != 0 || ::setgid(gid_t(user)) != 0 || ::setuid(uid_t(user)) != 0)
            ::_exit(250);
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Made as a program makes a file (mode 0666 before the umask), then given the permissions.
void makeFile(const QString &path, std::optional<QFile::Permissions> permissions = std::nullopt)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x\n");
    file.close();
    if (permissions)
        QVERIFY(file.setPermissions(*permissions));
}

// An access ACL that lets the user read and write the file, as an earlier start of this program
// may have left it.
bool letUserWrite(const QString &path, uint32_t user)
{
    struct Entry
    {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 6, 0xFFFFFFFF}, {0x02, 6, user}, {0x04, 4, 0xFFFFFFFF}, {0x10, 6, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}};
    QByteArray bytes(4 + 8 * int(std::size(entries)), '\0');
    const uint32_t version = 2;
    std::memcpy(bytes.data(), &version, 4);
    for (size_t i = 0; i < std::size(entries); ++i) {
        std::memcpy(bytes.data() + 4 + 8 * i, &entries[i].tag, 2);
        std::memcpy(bytes.data() + 4 + 8 * i + 2, &entries[i].perm, 2);
        std::memcpy(bytes.data() + 4 + 8 * i + 4, &entries[i].id, 4);
    }
    return ::setxattr(QFile::encodeName(path).constData(), "system.posix_acl_access", bytes.constData(),
                      size_t(bytes.size()), 0)
           == 0;
}

uid_t ownerOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

} // namespace

class TestGuestUsers final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void usersOfChats();
    void sharedFolderAsAnAgentSeesIt_data();
    void sharedFolderAsAnAgentSeesIt();
    void handOverStopsAtLinks();
    void checkoutAsItsChatSeesIt_data();
    void checkoutAsItsChatSeesIt();
    void aFolderThatWasAnotherChatsCheckout();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    [[nodiscard]] QString path(const QString &relative) const { return m_dir->filePath(relative); }
};

void TestGuestUsers::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The temporary folder is this user's alone: the agent must be let through to it.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                     | QFile::ExeGroup | QFile::ExeOther));
}

void TestGuestUsers::usersOfChats()
{
    const qint64 first = GuestUsers::userFor(QStringLiteral("chat-1"));
    const qint64 second = GuestUsers::userFor(QStringLiteral("chat-2"));
    QVERIFY(GuestUsers::isAgentUser(first));
    QVERIFY(GuestUsers::isAgentUser(second));
    QVERIFY(first != second);
    QCOMPARE(GuestUsers::userFor(QStringLiteral("chat-1")), first);
    QVERIFY(!GuestUsers::isAgentUser(0));
    QVERIFY(!GuestUsers::isAgentUser(GuestUsers::kSharedGroup));
}

void TestGuestUsers::sharedFolderAsAnAgentSeesIt_data()
{
    QTest::addColumn<QString>("target"); // below the temporary folder
    QTest::addColumn<int>("error");      // of the agent's open, 0 when it may write

    QTest::newRow("a file there before") << "shared/notes.md" << 0;
    QTest::newRow("a new file in a folder there before") << "shared/src/new.txt" << 0;
    QTest::newRow("a file this computer made after") << "shared/later/made.txt" << 0;
    QTest::newRow("a new file in a folder this computer made after") << "shared/later/new.txt" << 0;
    QTest::newRow("a file outside, through a link") << "shared/secret-link" << EACCES;
    QTest::newRow("a new file outside, through a folder link") << "shared/outside-link/new.txt" << EACCES;
    QTest::newRow("an object of a repository there before") << "shared/.git/objects/ab/cdef" << EACCES;
    QTest::newRow("a new object in a repository there before") << "shared/.git/objects/ab/new" << EACCES;
    QTest::newRow("a worktree's .git file") << "shared/src/.git" << EACCES;
}

void TestGuestUsers::sharedFolderAsAnAgentSeesIt()
{
    if (::geteuid() != 0)
        QSKIP("running as another user needs root");
    QFETCH(QString, target);
    QFETCH(int, error);

    const QFile::Permissions readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    makeFile(path(QStringLiteral("shared/notes.md")), readable);
    QVERIFY(QDir().mkpath(path(QStringLiteral("shared/src"))));
    makeFile(path(QStringLiteral("shared/.git/objects/ab/cdef")), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    makeFile(path(QStringLiteral("shared/src/.git")), readable);
    makeFile(path(QStringLiteral("outside/secret")), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(QFile::setPermissions(path(QStringLiteral("outside")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                                       | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::link(path(QStringLiteral("outside/secret")), path(QStringLiteral("shared/secret-link"))));
    QVERIFY(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("shared/outside-link"))));

    const Result<> shared = GuestUsers::shareWithAgents(path(QStringLiteral("shared")));
    QVERIFY2(shared, qPrintable(shared.error()));
    // Made after the sharing, as git makes the files of a checkout.
    makeFile(path(QStringLiteral("shared/later/made.txt")));

    const qint64 agent = GuestUsers::userFor(QStringLiteral("chat-under-test"));
    QCOMPARE(appendAsAgent(path(target), agent), error);
    // What lies outside keeps its owner and its mode.
    QCOMPARE(QFile::permissions(path(QStringLiteral("outside/secret"))), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("outside/new.txt"))));
}

void TestGuestUsers::handOverStopsAtLinks()
{
    if (::geteuid() != 0)
        QSKIP("changing owners needs root");
    makeFile(path(QStringLiteral("home/.claude.json")), QFile::ReadOwner | QFile::WriteOwner);
    makeFile(path(QStringLiteral("home/projects/p/session.jsonl")), QFile::ReadOwner | QFile::WriteOwner);
    makeFile(path(QStringLiteral("outside/login")), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(QFile::link(path(QStringLiteral("outside/login")), path(QStringLiteral("home/login-link"))));
    QVERIFY(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("home/outside-link"))));

    const qint64 agent = GuestUsers::userFor(QStringLiteral("chat-home"));
    GuestUsers::handOver(path(QStringLiteral("home")), uid_t(agent), gid_t(agent));
    for (const char *owned : {"home", "home/.claude.json", "home/projects/p/session.jsonl"})
        QCOMPARE(qint64(ownerOf(path(QLatin1String(owned)))), agent);
    QCOMPARE(ownerOf(path(QStringLiteral("outside/login"))), ::geteuid());
    QCOMPARE(ownerOf(path(QStringLiteral("outside"))), ::geteuid());
}

void TestGuestUsers::checkoutAsItsChatSeesIt_data()
{
    // "a" or "b", each working in its worktree wt/<chat>; "stale", whose user an earlier start
    // of this program gave wt/c; "solo", working in wt/d in a container of its own.
    QTest::addColumn<QString>("chat");
    QTest::addColumn<QString>("target"); // below control/repo
    QTest::addColumn<int>("error");

    QTest::newRow("its own file") << "a"
                                  << "wt/a/work.txt" << 0;
    QTest::newRow("a new file in its own worktree") << "a"
                                                    << "wt/a/src/new.txt" << 0;
    QTest::newRow("a file this computer made there after") << "a"
                                                           << "wt/a/later/made.txt" << 0;
    QTest::newRow("another chat's file") << "b"
                                         << "wt/a/work.txt" << EACCES;
    QTest::newRow("a new file in another chat's worktree") << "b"
                                                           << "wt/a/src/new.txt" << EACCES;
    QTest::newRow("a file this computer made in another chat's worktree after") << "b"
                                                                                << "wt/a/later/made.txt" << EACCES;
    QTest::newRow("the project's checkout") << "a"
                                            << "README" << EACCES;
    QTest::newRow("a new file beside the worktrees") << "a"
                                                     << "wt/new.txt" << EACCES;
    QTest::newRow("a file outside, through a link") << "a"
                                                    << "wt/a/secret-link" << EACCES;
    QTest::newRow("its worktree's .git file") << "a"
                                              << "wt/a/.git" << EACCES;
    QTest::newRow("an object of the repository") << "a"
                                                 << ".git/objects/ab/cdef" << EACCES;
    QTest::newRow("a checkout within its own") << "a"
                                               << "wt/a/nested/file.txt" << EACCES;
    QTest::newRow("a worktree of a chat in a container of its own") << "solo"
                                                                    << "wt/d/work.txt" << 0;
    QTest::newRow("a worktree an earlier start gave its user") << "stale"
                                                               << "wt/c/work.txt" << EACCES;
}

// The Control folder as earlier runs shared it with the agents' group, then each chat given its
// worktree.
void TestGuestUsers::checkoutAsItsChatSeesIt()
{
    if (::geteuid() != 0)
        QSKIP("running as another user needs root");
    QFETCH(QString, chat);
    QFETCH(QString, target);
    QFETCH(int, error);

    const QFile::Permissions readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const QString repo = path(QStringLiteral("control/repo"));
    makeFile(repo + QStringLiteral("/README"), readable);
    makeFile(repo + QStringLiteral("/.git/objects/ab/cdef"), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    for (const QString &worktree :
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}) {
        makeFile(repo + QStringLiteral("/wt/") + worktree + QStringLiteral("/work.txt"), readable);
        makeFile(repo + QStringLiteral("/wt/") + worktree + QStringLiteral("/.git"), readable);
        QVERIFY(QDir().mkpath(repo + QStringLiteral("/wt/") + worktree + QStringLiteral("/src")));
    }
    makeFile(repo + QStringLiteral("/wt/a/nested/.git"), readable);
    makeFile(repo + QStringLiteral("/wt/a/nested/file.txt"), readable);
    makeFile(path(QStringLiteral("outside/secret")), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(QFile::link(path(QStringLiteral("outside/secret")), repo + QStringLiteral("/wt/a/secret-link")));
    QVERIFY(GuestUsers::shareWithAgents(path(QStringLiteral("control"))));

    const QHash<QString, qint64> users{{"a", GuestUsers::userFor(QStringLiteral("checkout-a"))},
                                       {"b", GuestUsers::userFor(QStringLiteral("checkout-b"))}};
    const qint64 stale = GuestUsers::userFor(QStringLiteral("checkout-stale"));
    QVERIFY(letUserWrite(repo + QStringLiteral("/wt/c/work.txt"), uint32_t(stale)));
    const qint64 solo = GuestUsers::userFor(QStringLiteral("checkout-solo"));
    QVERIFY(QDir().mkpath(path(QStringLiteral("home-solo"))));
    QVERIFY(GuestUsers::shareMounts({{repo + QStringLiteral("/wt/d"), QStringLiteral("/w"), false}},
                                    path(QStringLiteral("home-solo")), uid_t(solo), gid_t(solo)));
    for (auto it = users.cbegin(); it != users.cend(); ++it) {
        const Result<> shared = GuestUsers::shareCheckout({path(QStringLiteral("control"))},
                                                          repo + QStringLiteral("/wt/") + it.key(), uid_t(*it), true);
        QVERIFY2(shared, qPrintable(shared.error()));
    }
    makeFile(repo + QStringLiteral("/wt/a/later/made.txt"));

    QCOMPARE(appendAsAgent(repo + u'/' + target, chat == QLatin1String("stale")  ? stale
                                                 : chat == QLatin1String("solo") ? solo
                                                                                 : users[chat]),
             error);
    QCOMPARE(QFile::permissions(path(QStringLiteral("outside/secret"))),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

// A grant names its checkout by inode: a folder that once was another chat's checkout (its inode
// taken over by a new folder, or the checkout moved) is not that chat's when it is no checkout.
void TestGuestUsers::aFolderThatWasAnotherChatsCheckout()
{
    if (::geteuid() != 0)
        QSKIP("running as another user needs root");
    const QString control = path(QStringLiteral("control"));
    const QString wt = control + QStringLiteral("/repo/wt");
    for (const char *chat : {"a", "b", "c"})
        makeFile(wt + u'/' + QLatin1String(chat) + QStringLiteral("/.git"));
    QVERIFY(GuestUsers::shareWithAgents(control));
    const qint64 a = GuestUsers::userFor(QStringLiteral("former-a"));
    const qint64 b = GuestUsers::userFor(QStringLiteral("former-b"));
    const qint64 c = GuestUsers::userFor(QStringLiteral("former-c"));
    QVERIFY(GuestUsers::shareCheckout({control}, wt + QStringLiteral("/b"), uid_t(b), true));
    // b's checkout is no more; its folder, under the same inode, becomes a folder of a's work.
    QVERIFY(QFile::remove(wt + QStringLiteral("/b/.git")));
    QVERIFY(QDir().rename(wt + QStringLiteral("/b"), wt + QStringLiteral("/a/src")));
    QVERIFY(GuestUsers::shareCheckout({control}, wt + QStringLiteral("/a"), uid_t(a), true));
    // Another chat's start walks the work folders again.
    QVERIFY(GuestUsers::shareCheckout({control}, wt + QStringLiteral("/c"), uid_t(c), true));

    QCOMPARE(appendAsAgent(wt + QStringLiteral("/a/src/new.txt"), a), 0);
    QCOMPARE(appendAsAgent(wt + QStringLiteral("/a/src/other.txt"), b), EACCES);
}

QTEST_MAIN(TestGuestUsers)
#include "tst_guestusers.moc"
