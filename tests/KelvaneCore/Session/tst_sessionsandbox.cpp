// The container a sandboxed chat runs in: its name, image, limits, mounts and environment, as
// the backend receives them with each run.
#include "Await.h"
#include "BackendFakes.h"
#include "SessionControllerFixture.h"
#include "Sandbox/BoundsNotes.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/GuestUsers.h"
#include "Session/GuestCheckoutWatch.h"
#include "Session/GuestRepository.h"
#include "Domain/JSONValue.h"
#include "Settings/SettingsKeys.h"
#include "Util/FilePaths.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using Fixture = test::SessionControllerFixture;
using Configure = std::function<void(SettingsStore &)>;

Q_DECLARE_METATYPE(Configure)
Q_DECLARE_METATYPE(std::optional<ProjectSandbox>)
Q_DECLARE_METATYPE(ProcessEnding)
Q_DECLARE_METATYPE(QList<ContainerBounds>)

namespace {

constexpr quint64 kGiB = quint64(1) << 30;
quint64 g_physicalBytes = 16 * kGiB;
quint64 physicalBytes()
{
    return g_physicalBytes;
}

ProjectSandbox sandbox(bool enabled, std::optional<QString> image = std::nullopt, qint64 idle = 600,
                       bool perSession = false)
{
    ProjectSandbox s;
    s.enabled = enabled;
    s.image = std::move(image);
    s.idleTimeoutSeconds = idle;
    s.perSessionContainers = perSession;
    return s;
}

QCoro::Task<GitHubCredentialConfig> tokenCredentials()
{
    GitHubCredentialConfig c;
    c.mode = GitHubAuthMode::token;
    c.token = QStringLiteral("ghp");
    co_return c;
}

const char *const kKeys[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY", "XAI_API_KEY", "GROK_CODE_XAI_API_KEY"};

struct Chat
{
    struct Setup
    {
        bool control = true;
        std::optional<ProjectSandbox> sandbox;
        BackendID backend = BackendID::claudeCode;
        std::optional<SessionID> id;
        std::function<std::optional<QString>()> controlKey;
        std::function<QCoro::Task<GitHubCredentialConfig>()> gitHub;
        std::optional<QString> worktreeBase; // relative to the fixture's root
        bool guestUsers = true;               // chats in a shared container get guest users of their own
        std::optional<QString> worktree;      // the record's, relative to the fixture's root
        std::shared_ptr<WorktreeManaging> worktrees; // with the record's worktree as the chat's
        bool ownWorktree = true;                     // false: worktrees without a worktree of the chat's own
        std::shared_ptr<ContainerManager> containers;  // asked for the agent's commits at a run's end
    };

    explicit Chat(const Setup &setup)
        : f([&] {
              Fixture::Options o;
              o.projectRoot = setup.control ? QStringLiteral(".kelvane/control/repo") : QStringLiteral("code/repo");
              o.sandbox = setup.sandbox;
              o.backendID = setup.backend;
              o.sessionID = setup.id;
              if (setup.worktree)
                  o.session = [path = *setup.worktree](Session &s, const Fixture &fx) { s.worktreePath = fx.env.path(path); };
              o.parts = partsOf(setup);
              return o;
          }())
        , m_parts(partsOf(setup))
    {
        for (const char *key : kKeys)
            f.env.setVariable(key, std::nullopt);
        f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    }

    static std::function<void(SessionController::Parts &, const Fixture &)> partsOf(const Setup &setup)
    {
        return [setup](SessionController::Parts &p, const Fixture &fixture) {
            p.physicalMemory = &physicalBytes;
            p.controlAPIKey = setup.controlKey;
            p.gitHubCredentials = setup.gitHub;
            p.guestUsersAvailable = [guests = setup.guestUsers] { return guests; };
            p.containers = setup.containers;
            if (setup.worktreeBase && p.project)
                p.project->worktreeBase = fixture.env.path(*setup.worktreeBase);
            if (setup.worktrees && !setup.ownWorktree)
                p.worktreeManager = setup.worktrees;
            if (setup.worktrees && setup.worktree && setup.ownWorktree) {
                p.worktreeManager = setup.worktrees;
                p.worktree = Worktree{SessionID(QStringLiteral("CHAT")), fixture.env.path(*setup.worktree),
                                      QStringLiteral("kelvane/chat"), QStringLiteral("abc"), Timestamp(10)};
            }
        };
    }

    // The chat as the next launch rebuilds it: a controller of its own over the same transcript,
    // which it reads when first needed.
    bool reopen()
    {
        if (!test::awaitWithin(f.controller->shutdown(), 5000).finished)
            return false;
        const QList<AgentEvent> file = f.fileEvents();
        SessionController::Parts parts{
            .session = f.controller->session(),
            .backend = f.backend,
            .transcript = TranscriptWriter::openOnFirstUse(f.transcriptPath(), file.isEmpty() ? 0 : file.last().seq()),
            .project = f.project,
            .metadataStore = f.store,
            .settings = &f.settings,
            .historyOnDemand = true,
        };
        m_parts(parts, f);
        f.controller = SessionController::create(std::move(parts));
        return !f.controller->isHistoryLoaded();
    }

    // The container of the next run.
    std::optional<ContainerSpec> run()
    {
        const qsizetype before = f.backend->runs.size();
        if (f.controller->session().backendSessionID || before > 0) {
            std::ignore = test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("more"))), 5000);
        } else {
            f.controller->start(AgentInput::fromText(QStringLiteral("go")));
        }
        // A sandboxed run starts once its agent home is ready.
        if (!f.waitFor([&] { return f.backend->runs.size() == before + 1; }))
            return std::nullopt;
        const auto &spec = f.backend->runs.last().spec;
        return std::holds_alternative<RunSpec>(spec) ? std::get<RunSpec>(spec).container
                                                     : std::get<ResumeSpec>(spec).container;
    }
    // Ends the current run, as the agent's end of a turn does.
    bool endRun()
    {
        f.backend->end();
        return f.waitForRunEnd();
    }

    [[nodiscard]] QString chatFolder() const { return FilePaths::resolvingSymlinks(f.env.path(QStringLiteral("sessions/CHAT"))); }
    [[nodiscard]] QString agentHome() const { return chatFolder() + QStringLiteral("/claude-home"); }

    Fixture f;

private:
    std::function<void(SessionController::Parts &, const Fixture &)> m_parts;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The permission bits; -1 when there is nothing at the path.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QString login(double expiresAt, const char *token = "access")
{
    return QStringLiteral(R"({"claudeAiOauth":{"accessToken":"%1","refreshToken":"refresh","expiresAt":%2}})")
        .arg(QString::fromLatin1(token))
        .arg(expiresAt, 0, 'f', 0);
}

// What the agent is handed of login(expiresAt, token): all but the refresh token.
std::optional<JSONValue> handed(double expiresAt, const char *token = "access")
{
    return JSONValue::tryParse(QStringLiteral(R"({"claudeAiOauth":{"accessToken":"%1","expiresAt":%2}})")
                                   .arg(QString::fromLatin1(token))
                                   .arg(expiresAt, 0, 'f', 0)
                                   .toUtf8());
}

std::optional<JSONValue> documentIn(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? JSONValue::tryParse(file.readAll()) : std::nullopt;
}

QStringList notesOf(const SessionController &chat)
{
    QStringList notes;
    for (const AgentEvent &event : chat.transcriptSoFar()) {
        if (const NoteEvent *note = event.kind().as<NoteEvent>())
            notes << note->text;
    }
    return notes;
}

// Sets aside the repositories it is told of, and asks for the agent's commits.
class SettingAside final : public WorktreeManaging
{
public:
    GuestRepositories::SetAside done;
    QStringList into; // where each call put them
    QStringList checkouts; // the checkouts of the calls for a chat without a worktree
    std::function<void()> settingAside;

    QCoro::Task<GuestRepositories::SetAside> setAsideGuestRepositories(Worktree, QString folder) override
    {
        if (settingAside)
            settingAside();
        into << folder;
        const GuestRepositories::SetAside answer = done;
        co_return answer;
    }
    QCoro::Task<GuestRepositories::SetAside> setAsideGuestRepositoriesInCheckout(QString, QString checkout,
                                                                                 QString folder) override
    {
        checkouts << checkout;
        into << folder;
        co_return GuestRepositories::SetAside();
    }
    // Asks the container for the agent's pack, as the real one does.
    QCoro::Task<bool> takeGuestCommits(Worktree, GuestPackReader read) override
    {
        const std::optional<GuestPack> pack = co_await read(QStringLiteral("abc"));
        co_return pack.has_value();
    }
    QCoro::Task<Worktree> create(SessionID, Project, GitRef, QString) override { throw unexpected(); }
    QCoro::Task<WorktreeStatus> status(Worktree) override { co_return WorktreeStatus(); }
    QCoro::Task<Diff> diff(Worktree, DiffOptions) override { co_return Diff(); }
    QCoro::Task<QStringList> unmergedFiles(Worktree, GitRef) override { co_return QStringList(); }
    // With an answer, each update from a parent is recorded and answered with it.
    std::optional<ParentUpdate> parentUpdate;
    QStringList updatedFrom;
    QCoro::Task<ParentUpdate> updateFromParent(Worktree, GitRef parent, QStringList) override
    {
        if (!parentUpdate)
            throw unexpected();
        updatedFrom << parent.value();
        co_return *parentUpdate;
    }
    QCoro::Task<FinalizeOutcome> finalize(Worktree, CommitOption, WorktreeCallback, bool) override
    {
        co_return FinalizeOutcome();
    }
    QCoro::Task<IntegrationResult> integrate(Worktree, Project, GitRef, IntegrationStrategy, std::optional<QString>,
                                             WorktreeCallback, WorktreeCallback, SignedCommitCallback) override
    {
        throw unexpected();
    }
    QCoro::Task<QUrl> createPR(Worktree, Project, GitRef, QString, QString) override { throw unexpected(); }
    QCoro::Task<void> discard(Worktree, Project, bool) override { co_return; }
    QCoro::Task<QList<Orphan>> reconcile(Project, QList<Worktree>) override { co_return QList<Orphan>(); }
    QCoro::Task<void> reclaim(Worktree, Project) override { co_return; }
    QCoro::Task<void> restore(Worktree, Project) override { co_return; }

private:
    static std::runtime_error unexpected() { return std::runtime_error("not expected"); }
};

} // namespace

class TestSessionSandbox final : public QObject
{
    Q_OBJECT

private slots:
    void namesAndLimits_data();
    void namesAndLimits();
    void environment_data();
    void environment();
    void credentialsOfAnEarlierRunGo_data();
    void credentialsOfAnEarlierRunGo();
    void workdirAndIdentity();
    void guestUsers_data();
    void guestUsers();
    void sharedContainerProtectsEveryControlRepository();
    void controlChatNeverRunsOnTheHost_data();
    void controlChatNeverRunsOnTheHost();
    void runWaitsForItsAgentHome();
    void shutDownBeforeTheHomeIsReady();
    void interruptBeforeTheHomeIsReady();

    void claudeHomeIsSeededOnce();
    // Whatever the agent writes as its login, the login here stays as it is, and each run is
    // handed it afresh, without its refresh token.
    void forgedLoginsAreNeverTaken_data();
    void forgedLoginsAreNeverTaken();
    // The agent cannot renew its login: a run that starts with one about to lapse says so.
    void lapsingLoginIsSaid_data();
    void lapsingLoginIsSaid();
    void setIdBitsEndWithTheRun();
    void agentRepositoriesAreSetAside_data();
    void agentRepositoriesAreSetAside();
    void checkoutRepositoriesAreSetAside_data();
    void checkoutRepositoriesAreSetAside();
    // What the run left running in its container is ended before the walk, and the chat says so.
    void leftoverProcessesEndBeforeTheWalk_data();
    void leftoverProcessesEndBeforeTheWalk();
    void leftFilesAreThoseOfTheChatsContainer();
    void unboundedStartIsSaidOnce_data();
    void unboundedStartIsSaidOnce();
    void otherAgentsHomes_data();
    void otherAgentsHomes();
    void claudeConfigSeed_data();
    void claudeConfigSeed();
    void linksLeftByTheAgentAreNotFollowed();
    void noTakeFromAContainerThatDidNotStart();
    // A lock granted in a sandboxed run brings the parent's changes at once, unless they bring
    // a submodule the run's container has no wall for: then the update waits for the run's end.
    void anUpdateBringingASubmoduleWaits_data();
    void anUpdateBringingASubmoduleWaits();
    // A submodule the user's git records in the chat's worktree during its run: walled in the
    // running container at once, what stood in its folder set aside and said; after the run's
    // end nothing follows the worktree any more.
    void aSubmoduleTheUserAddsDuringTheRunIsWalled();
};

void TestSessionSandbox::namesAndLimits_data()
{
    QTest::addColumn<bool>("control");
    QTest::addColumn<std::optional<ProjectSandbox>>("options");
    QTest::addColumn<BackendID>("backend");
    QTest::addColumn<Configure>("configure");
    QTest::addColumn<quint64>("physical");
    QTest::addColumn<std::optional<QString>>("worktreeBase");
    // Expected; an empty name: no container at all.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("image");
    QTest::addColumn<qint64>("cpus");
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<double>("idle");
    QTest::addColumn<bool>("interceptor");
    QTest::addColumn<QStringList>("mounts");

    const Configure defaults = [](SettingsStore &) {};
    const std::optional<ProjectSandbox> stored;
    const std::optional<QString> noBase;
    const QString image = ProjectSandbox::defaultImage();
    const QStringList shared{"{control}", "{chats}"};
    const QStringList own{"{root}", "{base}", "{home}"};
    const quint64 sixteen = 16 * kGiB;

    QTest::newRow("service off") << false << std::optional(sandbox(true)) << BackendID::claudeCode
                                 << Configure([](SettingsStore &s) { s.setBool(SettingsKeys::kServiceEnabled, false); })
                                 << sixteen << noBase << "" << "" << qint64(0) << qint64(0) << 0.0 << false << QStringList();
    QTest::newRow("Control, nothing stored") << true << stored << BackendID::claudeCode << defaults << sixteen << noBase
                                             << "kelvane-control-beta" << image << qint64(8) << qint64(16) << 900.0
                                             << true << shared;
    QTest::newRow("Control, memory unknown") << true << stored << BackendID::claudeCode << defaults << quint64(0) << noBase
                                             << "kelvane-control-beta" << image << qint64(8) << qint64(8) << 900.0
                                             << true << shared;
    QTest::newRow("Control, settings") << true << std::optional(sandbox(true, "mine:1", 120)) << BackendID::claudeCode
                                       << Configure([](SettingsStore &s) {
                                              s.setInteger(SettingsKeys::kControlContainerCPUs, 3);
                                              s.setInteger(SettingsKeys::kControlContainerMemoryGiB, 2);
                                          })
                                       << sixteen << noBase << "kelvane-control-beta" << image << qint64(3) << qint64(2)
                                       << 120.0 << true << shared;
    QTest::newRow("Control, negative CPUs") << true << stored << BackendID::claudeCode
                                            << Configure([](SettingsStore &s) {
                                                   s.setInteger(SettingsKeys::kControlContainerCPUs, -1);
                                               })
                                            << sixteen << noBase << "kelvane-control-beta" << image << qint64(8)
                                            << qint64(16) << 900.0 << true << shared;
    QTest::newRow("Control, vsock off") << true << stored << BackendID::claudeCode
                                        << Configure([](SettingsStore &s) { s.setBool(SettingsKeys::kVsockControlPlaneEnabled, false); })
                                        << sixteen << noBase << "kelvane-control-beta" << image << qint64(8) << qint64(16)
                                        << 900.0 << true << shared;
    QTest::newRow("Control, vsock off as text")
        << true << stored << BackendID::claudeCode
        << Configure([](SettingsStore &s) { s.setString(SettingsKeys::kVsockControlPlaneEnabled, "false"); }) << sixteen
        << noBase << "kelvane-control-beta" << image << qint64(8) << qint64(16) << 900.0 << true << shared;

    const Configure split = [](SettingsStore &s) { s.setBool(SettingsKeys::kSplitControlContainersByBackend, true); };
    QTest::newRow("split, Claude") << true << stored << BackendID::claudeCode << split << sixteen << noBase
                                   << "kelvane-control-claude-beta" << image << qint64(8) << qint64(16) << 900.0 << true
                                   << shared;
    QTest::newRow("split, Codex exec") << true << stored << BackendID::codexExec << split << sixteen << noBase
                                       << "kelvane-control-codex-beta" << image << qint64(8) << qint64(16) << 900.0
                                       << true << shared;
    QTest::newRow("split, Codex") << true << stored << BackendID::codex << split << sixteen << noBase
                                  << "kelvane-control-codex-beta" << image << qint64(8) << qint64(16) << 900.0 << true
                                  << shared;
    QTest::newRow("split, Grok") << true << stored << BackendID::grok << split << sixteen << noBase
                                 << "kelvane-control-xai-beta" << image << qint64(8) << qint64(16) << 900.0 << true
                                 << shared;

    QTest::newRow("Control, base outside") << true << stored << BackendID::claudeCode << defaults << sixteen
                                           << std::optional<QString>(QStringLiteral("bases")) << "kelvane-control-beta"
                                           << image << qint64(8) << qint64(16) << 900.0 << true << QStringList{"{control}", "{chats}", "{base}"};
    QTest::newRow("Control, base inside") << true << stored << BackendID::claudeCode << defaults << sixteen
                                          << std::optional<QString>(QStringLiteral("home/.kelvane/control/bases"))
                                          << "kelvane-control-beta" << image << qint64(8) << qint64(16) << 900.0 << true
                                          << shared;

    QTest::newRow("Control, per chat") << true << std::optional(sandbox(false, "mine:2", 300, true))
                                       << BackendID::claudeCode << defaults << sixteen << noBase << "kelvane-3f2a9c1d-beta"
                                       << "mine:2" << qint64(4) << qint64(4) << 300.0 << true << own;
    QTest::newRow("outside, enabled, blank image") << false << std::optional(sandbox(true, "   ", 60)) << BackendID::grok
                                                   << defaults << sixteen << noBase << "kelvane-3f2a9c1d-beta" << image
                                                   << qint64(4) << qint64(4) << 60.0 << false << own;
    QTest::newRow("outside, session limits") << false << std::optional(sandbox(true, "mine:3")) << BackendID::codex
                                             << Configure([](SettingsStore &s) {
                                                    s.setInteger(SettingsKeys::kSessionContainerCPUs, 6);
                                                    s.setInteger(SettingsKeys::kSessionContainerMemoryGiB, 12);
                                                })
                                             << sixteen << noBase << "kelvane-3f2a9c1d-beta" << "mine:3" << qint64(6)
                                             << qint64(12) << 600.0 << false << own;
    QTest::newRow("outside, limits below one") << false << std::optional(sandbox(true)) << BackendID::claudeCode
                                               << Configure([](SettingsStore &s) {
                                                      s.setInteger(SettingsKeys::kSessionContainerCPUs, 0);
                                                      s.setInteger(SettingsKeys::kSessionContainerMemoryGiB, -2);
                                                  })
                                               << sixteen << noBase << "kelvane-3f2a9c1d-beta" << image << qint64(4)
                                               << qint64(4) << 600.0 << false << own;
    QTest::newRow("outside, disabled") << false << std::optional(sandbox(false)) << BackendID::claudeCode << defaults
                                       << sixteen << noBase << "" << "" << qint64(0) << qint64(0) << 0.0 << false << QStringList();
    QTest::newRow("outside, nothing stored") << false << stored << BackendID::claudeCode << defaults << sixteen << noBase
                                             << "" << "" << qint64(0) << qint64(0) << 0.0 << false << QStringList();
}

void TestSessionSandbox::namesAndLimits()
{
    QFETCH(bool, control);
    QFETCH(std::optional<ProjectSandbox>, options);
    QFETCH(BackendID, backend);
    QFETCH(Configure, configure);
    QFETCH(quint64, physical);
    QFETCH(std::optional<QString>, worktreeBase);
    QFETCH(QString, name);
    QFETCH(QString, image);
    QFETCH(qint64, cpus);
    QFETCH(qint64, memory);
    QFETCH(double, idle);
    QFETCH(bool, interceptor);
    QFETCH(QStringList, mounts);

    g_physicalBytes = physical;
    Chat chat({.control = control,
               .sandbox = options,
               .backend = backend,
               .id = SessionID(QStringLiteral("3F2A9C1D-77B0-4C1E-9E55-0A1B2C3D4E5F")),
               .worktreeBase = worktreeBase});
    configure(chat.f.settings);
    const std::optional<ContainerSpec> spec = chat.run();
    QCOMPARE(chat.f.backend->runs.size(), 1);
    if (name.isEmpty()) {
        QCOMPARE(spec, std::nullopt);
        QVERIFY(!QFileInfo::exists(chat.agentHome()));
        return;
    }
    QVERIFY(spec.has_value());
    QCOMPARE(spec->name(), name);
    QCOMPARE(spec->image(), image);
    QCOMPARE(spec->cpus(), cpus);
    QCOMPARE(spec->memoryGiB(), memory);
    QCOMPARE(spec->idleTimeout(), idle);
    QCOMPARE(spec->installGitInterceptor(), interceptor);
    QCOMPARE(spec->claudeHomeStaging(), QStringLiteral("/kelvane/host-claude"));
    QCOMPARE(spec->claudeHomeWritable(), chat.agentHome());
    // Every container's own socket folder is its only way to the approval server, whatever
    // the control-plane switch says.
    QVERIFY(spec->controlSocketHostPath());
    QCOMPARE(QFileInfo(*spec->controlSocketHostPath()).absolutePath(),
             chat.f.env.path(QStringLiteral("runtime/kelvane/") + name));

    const Project &project = *chat.f.project;
    QHash<QString, QString> places{
        {"{control}", FilePaths::resolvingSymlinks(chat.f.env.home() + QStringLiteral("/.kelvane/control"))},
        {"{chats}", QFileInfo(chat.chatFolder()).absolutePath()},
        {"{home}", chat.agentHome()},
        {"{root}", FilePaths::resolvingSymlinks(project.rootPath)},
        {"{base}", worktreeBase ? FilePaths::resolvingSymlinks(chat.f.env.path(*worktreeBase) + QStringLiteral("/repo"))
                                : FilePaths::resolvingSymlinks(project.rootPath + QStringLiteral("/.kelvane/worktrees"))},
    };
    QList<ContainerSpec::Mount> expected;
    for (const QString &m : mounts)
        expected.append({places.value(m), places.value(m), false});
    // Last, the run files only this process writes: the guest reads them, writes none, and
    // lists none of another chat's.
    const QString runFiles = chat.f.env.path(QStringLiteral("runtime/kelvane/run-files/") + name);
    expected.append({runFiles, QStringLiteral("/kelvane/run"), true});
    QCOMPARE(spec->mounts(), expected);
    QCOMPARE(spec->runFilesHost(), runFiles);
    struct stat folder {};
    QCOMPARE(::lstat(QFile::encodeName(runFiles).constData(), &folder), 0);
    QVERIFY(S_ISDIR(folder.st_mode));
    QCOMPARE(folder.st_mode & 07777, mode_t(0711));
    QCOMPARE(folder.st_uid, ::geteuid());
}

void TestSessionSandbox::environment_data()
{
    QTest::addColumn<bool>("shared");
    QTest::addColumn<QStringList>("processEnv"); // NAME=value
    QTest::addColumn<bool>("apiKeyMode");
    QTest::addColumn<std::optional<QString>>("controlKey");
    QTest::addColumn<Configure>("configure");
    QTest::addColumn<QStringList>("expected"); // NAME=value of the keys looked at; {home} for the agent home

    const Configure defaults = [](SettingsStore &) {};
    const std::optional<QString> noKey;
    const std::optional<QString> storedKey = QStringLiteral("sk-control");
    const Configure noGitHub = [](SettingsStore &s) { s.setBool(SettingsKeys::kGitHubAvailableInSandbox, false); };

    QTest::newRow("keys passed untrimmed, blanks not")
        << true << QStringList{"ANTHROPIC_API_KEY= \n\t", "OPENAI_API_KEY= sk-o ", "CODEX_API_KEY=c", "XAI_API_KEY=",
                               "GROK_CODE_XAI_API_KEY=g"}
        << false << noKey << defaults
        << QStringList{"OPENAI_API_KEY= sk-o ", "CODEX_API_KEY=c", "GROK_CODE_XAI_API_KEY=g", "GH_TOKEN=ghp"};
    QTest::newRow("Control key in the shared container")
        << true << QStringList{"ANTHROPIC_API_KEY=sk-env"} << true << storedKey << defaults
        << QStringList{"ANTHROPIC_API_KEY=sk-control", "GH_TOKEN=ghp"};
    QTest::newRow("Control key without the mode") << true << QStringList{"ANTHROPIC_API_KEY=sk-env"} << false << storedKey
                                                  << defaults << QStringList{"ANTHROPIC_API_KEY=sk-env", "GH_TOKEN=ghp"};
    QTest::newRow("no Control key stored") << true << QStringList{"ANTHROPIC_API_KEY=sk-env"} << true << noKey << defaults
                                           << QStringList{"ANTHROPIC_API_KEY=sk-env", "GH_TOKEN=ghp"};
    QTest::newRow("Control key not in a chat container")
        << false << QStringList{"ANTHROPIC_API_KEY=sk-env"} << true << storedKey << defaults
        << QStringList{"ANTHROPIC_API_KEY=sk-env", "GH_TOKEN=ghp"};
    QTest::newRow("GitHub kept from a chat container") << false << QStringList() << false << noKey << noGitHub
                                                       << QStringList();
    QTest::newRow("GitHub always in the shared container") << true << QStringList() << false << noKey << noGitHub
                                                           << QStringList{"GH_TOKEN=ghp"};
}

void TestSessionSandbox::environment()
{
    QFETCH(bool, shared);
    QFETCH(QStringList, processEnv);
    QFETCH(bool, apiKeyMode);
    QFETCH(std::optional<QString>, controlKey);
    QFETCH(Configure, configure);
    QFETCH(QStringList, expected);

    Chat::Setup setup;
    setup.control = true;
    if (!shared)
        setup.sandbox = sandbox(true, std::nullopt, 900, true);
    setup.controlKey = [controlKey] { return controlKey; };
    setup.gitHub = &tokenCredentials;
    Chat chat(setup);
    for (const QString &entry : processEnv) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        chat.f.env.setVariable(entry.left(eq).toLatin1().constData(), entry.mid(eq + 1).toUtf8());
    }
    if (apiKeyMode)
        chat.f.settings.setString(SettingsKeys::kControlAuthMode, QStringLiteral("apiKey"));
    configure(chat.f.settings);

    const std::optional<ContainerSpec> spec = chat.run();
    QVERIFY(spec.has_value());
    QStringList seen;
    for (const char *key : kKeys) {
        if (spec->env().contains(QString::fromLatin1(key)))
            seen.append(QString::fromLatin1(key) + QLatin1Char('=') + spec->env().value(QString::fromLatin1(key)));
    }
    if (spec->env().contains(QStringLiteral("GH_TOKEN")))
        seen.append(QStringLiteral("GH_TOKEN=") + spec->env().value(QStringLiteral("GH_TOKEN")));
    QCOMPARE(seen, expected);
    QCOMPARE(spec->env().value(QStringLiteral("HOME")), chat.agentHome());
    QCOMPARE(spec->env().value(QStringLiteral("CLAUDE_CONFIG_DIR")), chat.agentHome());
    // The credential files lie in the agent home, where the environment points git.
    QCOMPARE(QFileInfo::exists(chat.agentHome() + QStringLiteral("/.kelvane-git-credentials")), expected.contains("GH_TOKEN=ghp"));
}

// What a run provisioned into the agent home is gone from the next run's home once the user
// cleared it or kept it from the sandbox.
void TestSessionSandbox::credentialsOfAnEarlierRunGo_data()
{
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("clearToken");  // else: "Make available in sandbox" switched off
    QTest::addColumn<QStringList>("left");

    QTest::newRow("token cleared, shared container") << true << true << QStringList{};
    QTest::newRow("token cleared, chat container") << false << true << QStringList{};
    QTest::newRow("kept from a chat container") << false << false << QStringList{};
    // The shared container always gets the credentials.
    QTest::newRow("kept from the shared container") << true << false << QStringList{".kelvane-git-credentials"};
}

void TestSessionSandbox::credentialsOfAnEarlierRunGo()
{
    QFETCH(bool, shared);
    QFETCH(bool, clearToken);
    QFETCH(QStringList, left);

    auto credentials = std::make_shared<GitHubCredentialConfig>();
    credentials->mode = GitHubAuthMode::token;
    credentials->token = QStringLiteral("ghp");
    Chat::Setup setup;
    if (!shared)
        setup.sandbox = sandbox(true, std::nullopt, 900, true);
    setup.gitHub = [credentials] {
        return [](std::shared_ptr<const GitHubCredentialConfig> now) -> QCoro::Task<GitHubCredentialConfig> {
            co_return *now; // const: QCoro would move from a mutable one
        }(credentials);
    };
    Chat chat(setup);
    const auto files = [&] {
        return QDir(chat.agentHome()).entryList({QStringLiteral(".kelvane-*")}, QDir::AllEntries | QDir::Hidden | QDir::System);
    };

    QVERIFY(chat.run());
    QCOMPARE(files(), QStringList{".kelvane-git-credentials"});
    QVERIFY(chat.endRun());

    if (clearToken)
        credentials->token.reset();
    else
        chat.f.settings.setBool(SettingsKeys::kGitHubAvailableInSandbox, false);
    const std::optional<ContainerSpec> spec = chat.run();
    QVERIFY(spec);
    QCOMPARE(files(), left);
    QCOMPARE(spec->env().contains(QStringLiteral("GH_TOKEN")), !left.isEmpty());
}

void TestSessionSandbox::workdirAndIdentity()
{
    // The record's worktree path, through a link, arrives resolved.
    Fixture::Options o;
    o.projectRoot = QStringLiteral(".kelvane/control/repo");
    o.session = [](Session &s, const Fixture &fx) { s.worktreePath = fx.env.path(QStringLiteral("linked-tree")); };
    Fixture f(o);
    f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    QDir().mkpath(f.env.path(QStringLiteral("real-tree")));
    QVERIFY(QFile::link(f.env.path(QStringLiteral("real-tree")), f.env.path(QStringLiteral("linked-tree"))));
    f.controller->start(AgentInput::fromText(QStringLiteral("go")));
    QVERIFY(f.waitFor([&] { return !f.backend->runs.isEmpty(); }));
    const std::optional<ContainerSpec> &spec = f.backend->runs.first().runSpec().container;
    QVERIFY(spec.has_value());
    QCOMPARE(spec->workdir(), FilePaths::resolvingSymlinks(f.env.path(QStringLiteral("real-tree"))));
    QVERIFY(!spec->workdir().contains(QStringLiteral("linked")));
}

// Where there are guest users (root), each chat's agent runs as a guest user of its own, in the
// shared container and in a container of its own alike, which alone can enter its home and
// reaches only its own socket; where there are none (not root) a Control chat gets a container
// of its own and every agent runs as this user.
void TestSessionSandbox::guestUsers_data()
{
    QTest::addColumn<bool>("guestUsers");
    QTest::addColumn<std::optional<ProjectSandbox>>("options");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ownUser");

    const std::optional<ProjectSandbox> stored;
    QTest::newRow("shared, guest users") << true << stored << "kelvane-control-beta" << true;
    QTest::newRow("shared, no guest users") << false << stored << "kelvane-3f2a9c1d-beta" << false;
    QTest::newRow("per chat") << true << std::optional(sandbox(false, "mine:2", 300, true)) << "kelvane-3f2a9c1d-beta"
                              << true;
    QTest::newRow("per chat, no guest users")
        << false << std::optional(sandbox(false, "mine:2", 300, true)) << "kelvane-3f2a9c1d-beta" << false;
}

void TestSessionSandbox::guestUsers()
{
    QFETCH(bool, guestUsers);
    QFETCH(std::optional<ProjectSandbox>, options);
    QFETCH(QString, name);
    QFETCH(bool, ownUser);

    Chat chat({.sandbox = options, .id = SessionID(QStringLiteral("3F2A9C1D-77B0-4C1E-9E55-0A1B2C3D4E5F")),
               .guestUsers = guestUsers});
    const std::optional<ContainerSpec> spec = chat.run();
    QVERIFY(spec);
    QCOMPARE(spec->name(), name);
    const QString folder = chat.f.env.path(QStringLiteral("runtime/kelvane/") + name);
    if (!ownUser) {
        QCOMPARE(spec->runAsUID(), std::optional<qint64>(::getuid()));
        QCOMPARE(spec->runAsGID(), std::optional<qint64>(::getgid()));
        QCOMPARE(spec->controlSocketHostPath(), std::optional(folder + QStringLiteral("/control.sock")));
        return;
    }
    QVERIFY(spec->runAsUID());
    const qint64 user = *spec->runAsUID();
    QVERIFY(GuestUsers::isAgentUser(user));
    QCOMPARE(spec->runAsGID(), std::optional(user));
    QCOMPARE(spec->controlSocketHostPath(), std::optional(folder + QStringLiteral("/agent-%1.sock").arg(user)));
    // Another chat has another user, the same chat again the same one.
    {
        Chat other({.id = SessionID(QStringLiteral("0B1C2D3E-0000-4C1E-9E55-0A1B2C3D4E5F"))});
        const std::optional<ContainerSpec> second = other.run();
        QVERIFY(second && second->runAsUID());
        QVERIFY(GuestUsers::isAgentUser(*second->runAsUID()));
        QVERIFY(*second->runAsUID() != user);
    }
    QVERIFY(chat.endRun());
    const std::optional<ContainerSpec> again = chat.run();
    QVERIFY(again);
    QCOMPARE(again->runAsUID(), std::optional(user));

    // Owners change only as root.
    if (::geteuid() != 0)
        return;
    struct stat home {};
    QCOMPARE(::stat(QFile::encodeName(chat.agentHome()).constData(), &home), 0);
    QCOMPARE(qint64(home.st_uid), user);
    QCOMPARE(int(home.st_mode & 07777), 0700);
    // The shared container's folder of all chats lets each chat's user into its own alone.
    if (name == QLatin1String("kelvane-control-beta")) {
        struct stat own {};
        QCOMPARE(::stat(QFile::encodeName(chat.chatFolder()).constData(), &own), 0);
        QCOMPARE(qint64(own.st_gid), user);
        QCOMPARE(int(own.st_mode & 07777), 0710);
    }
    struct stat credentials {};
    if (::stat(QFile::encodeName(chat.agentHome() + QStringLiteral("/.claude.json")).constData(), &credentials) == 0)
        QCOMPARE(qint64(credentials.st_uid), user);
}

// The shared container keeps every repository's folder in the Control folder read-only, so that the chats of all Control projects agree on its mounts; a repository whose
// .git is a link (which a guest could plant there) is passed over.
void TestSessionSandbox::sharedContainerProtectsEveryControlRepository()
{
    Chat chat({});
    const QString control = FilePaths::resolvingSymlinks(chat.f.env.home() + QStringLiteral("/.kelvane/control"));
    for (const QString &name : {QStringLiteral("repo"), QStringLiteral("other")}) {
        QDir().mkpath(control + u'/' + name);
        QProcess git;
        git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), control + u'/' + name});
        QVERIFY(git.waitForFinished(30000) && git.exitCode() == 0);
    }
    QVERIFY(QDir().mkpath(control + QStringLiteral("/planted")));
    QVERIFY(QFile::link(control + QStringLiteral("/other/.git"), control + QStringLiteral("/planted/.git")));

    const std::optional<ContainerSpec> spec = chat.run();
    QVERIFY(spec);
    QStringList readOnly;
    for (const ContainerSpec::Mount &mount : spec->mounts()) {
        if (mount.readOnly && mount.host.startsWith(control + u'/'))
            readOnly << mount.host.mid(control.size() + 1);
    }
    readOnly.sort();
    QCOMPARE(readOnly, (QStringList{"other/.git", "repo/.git"}));
}

// A Control chat approves its own tool calls, so it runs in its container or not at all: with
// the service off its run fails with what the Control panel says, and no agent starts. A chat
// outside Control runs here, its Auto its own.
void TestSessionSandbox::controlChatNeverRunsOnTheHost_data()
{
    QTest::addColumn<bool>("control");
    QTest::addColumn<bool>("autoMode");
    QTest::addColumn<bool>("resumed");
    QTest::addColumn<bool>("runsHere");

    QTest::newRow("Control, Auto") << true << true << false << false;
    QTest::newRow("Control, Auto, follow-up") << true << true << true << false;
    QTest::newRow("Control, not Auto") << true << false << false << false;
    QTest::newRow("outside Control, Auto") << false << true << false << true;
    QTest::newRow("outside Control, Auto, follow-up") << false << true << true << true;
}

void TestSessionSandbox::controlChatNeverRunsOnTheHost()
{
    QFETCH(bool, control);
    QFETCH(bool, autoMode);
    QFETCH(bool, resumed);
    QFETCH(bool, runsHere);

    Fixture f([&] {
        Fixture::Options o;
        o.projectRoot = control ? QStringLiteral(".kelvane/control/repo") : QStringLiteral("code/repo");
        o.sandbox = sandbox(true);
        o.session = [autoMode, resumed](Session &session, const Fixture &) {
            session.autoMode = autoMode;
            if (resumed)
                session.backendSessionID = QStringLiteral("native-1");
        };
        return o;
    }());
    QVERIFY(f.settings.setBool(SettingsKeys::kServiceEnabled, false));
    if (resumed)
        QVERIFY(test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("more"))), 5000).finished);
    else
        f.controller->start(AgentInput::fromText(QStringLiteral("go")));

    if (runsHere) {
        QVERIFY(f.waitFor([&] { return f.backend->runs.size() == 1; }));
        const auto &spec = f.backend->runs.last().spec;
        const bool approves = std::holds_alternative<RunSpec>(spec) ? std::get<RunSpec>(spec).autoApprove
                                                                    : std::get<ResumeSpec>(spec).autoApprove;
        QVERIFY(approves);
        return;
    }
    QVERIFY(f.waitForRunEnd());
    QCOMPARE(f.backend->log, QStringList());
    QStringList errors;
    for (const AgentEvent &event : f.controller->transcriptSoFar()) {
        if (const auto *error = event.kind().as<AgentError>())
            errors << error->message;
    }
    QCOMPARE(errors, QStringList{QStringLiteral("Container runtime unavailable: Kelvane Control needs the container "
                                                "service. Enable it in Settings \u2192 Sandbox.")});
}

void TestSessionSandbox::runWaitsForItsAgentHome()
{
    Chat chat({});
    chat.f.controller->start(AgentInput::fromText(QStringLiteral("go")));
    // The home is made off the event loop; meanwhile the chat counts as running.
    QVERIFY(chat.f.controller->isRunActive());
    QVERIFY(test::awaitWithin(chat.f.controller->sendInput(AgentInput::fromText(QStringLiteral("next"))), 5000).finished);
    QCOMPARE(chat.f.controller->session().queuedMessages.size(), 1);
    QVERIFY(chat.f.waitFor([&] { return !chat.f.backend->runs.isEmpty(); }));
    QCOMPARE(chat.f.backend->log, QStringList{"start"});
    QVERIFY(QFileInfo::exists(chat.agentHome() + "/.claude.json"));

    // The agent's events reach the chat through the stream handed on.
    chat.f.backend->release(AgentEvent::Kind::assistantText(TextChunk{QStringLiteral("m1"), QStringLiteral("hello"), false, std::nullopt}));
    QVERIFY(chat.f.waitFor([&] { return chat.f.controller->transcriptSoFar().size() == 2; }));
    QCOMPARE(chat.f.controller->transcriptSoFar().last().kind().as<TextChunk>()->text, QStringLiteral("hello"));
    // Its end starts the queued message as the next run.
    chat.f.backend->end();
    QVERIFY(chat.f.waitFor([&] { return chat.f.backend->runs.size() == 2; }));
}

void TestSessionSandbox::shutDownBeforeTheHomeIsReady()
{
    Chat chat({});
    chat.f.controller->start(AgentInput::fromText(QStringLiteral("go")));
    QVERIFY(test::awaitWithin(chat.f.controller->shutdown(), 5000).finished);
    // Shut-down waited for the home; no agent was started after it.
    QVERIFY(QFileInfo::exists(chat.agentHome() + "/.claude.json"));
    QTest::qWait(50);
    QCOMPARE(chat.f.backend->log, QStringList{"shutdown"});
    QVERIFY(!chat.f.controller->isRunActive());
}

void TestSessionSandbox::interruptBeforeTheHomeIsReady()
{
    Chat chat({});
    chat.f.controller->start(AgentInput::fromText(QStringLiteral("go")));
    QVERIFY(test::awaitWithin(chat.f.controller->interrupt(), 5000).finished);
    QVERIFY(chat.f.waitForRunEnd());
    QTest::qWait(50);
    QCOMPARE(chat.f.backend->log, QStringList{"interrupt"});
    QCOMPARE(chat.f.controller->session().status, SessionStatus::awaitingInput);

    // The next message runs as usual.
    QVERIFY(chat.run().has_value());
    QCOMPARE(chat.f.backend->log, (QStringList{"interrupt", "start"}));
}

// ---- The agent home ----

void TestSessionSandbox::claudeHomeIsSeededOnce()
{
    Chat chat({});
    const QString claude = chat.f.env.home() + QStringLiteral("/.claude");
    writeFile(claude + "/settings.json", "{\"theme\":\"dark\"}");
    writeFile(claude + "/agents/reviewer.md", "review");
    // A linked folder is copied; a link back up the tree is not followed round and round.
    writeFile(chat.f.env.home() + "/dotfiles/commands/fix.md", "fix it");
    QVERIFY(QFile::link(chat.f.env.home() + "/dotfiles/commands", claude + "/commands"));
    QVERIFY(QFile::link(claude, claude + "/agents/again"));
    for (const char *skipped : {"projects/p.jsonl", "todos/t.json", "statsig/s", "shell-snapshots/x.sh"})
        writeFile(claude + QLatin1Char('/') + QString::fromLatin1(skipped), "private");
    writeFile(claude + "/.credentials.json", login(1000).toUtf8() + "\n");
    writeFile(chat.f.env.home() + "/.claude.json", R"({"projects":{"/x":{}},"userID":"u1"})");

    QVERIFY(chat.run().has_value());
    const QString home = chat.agentHome();
    QCOMPARE(readFile(home + "/settings.json"), QByteArray("{\"theme\":\"dark\"}"));
    QCOMPARE(readFile(home + "/agents/reviewer.md"), QByteArray("review"));
    QCOMPARE(readFile(home + "/commands/fix.md"), QByteArray("fix it"));
    QVERIFY(!QFileInfo(home + "/commands").isSymLink());
    QVERIFY(!QFileInfo::exists(home + "/agents/again"));
    for (const char *skipped : {"projects", "todos", "statsig", "shell-snapshots"})
        QVERIFY2(!QFileInfo::exists(home + QLatin1Char('/') + QString::fromLatin1(skipped)), skipped);
    QCOMPARE(documentIn(home + "/.credentials.json"), handed(1000));
    QCOMPARE(modeOf(home + "/.credentials.json"), 0600);
    QCOMPARE(readFile(home + "/.claude.json"), QByteArray(R"({"userID":"u1"})"));
    QCOMPARE(modeOf(home + "/.claude.json"), 0600);

    // The second run: the template is not copied again, the login is, .claude.json stays.
    QVERIFY(chat.endRun());
    writeFile(claude + "/settings.json", "{\"theme\":\"light\"}");
    writeFile(claude + "/.credentials.json", login(2000, "newer").toUtf8());
    writeFile(home + "/.claude.json", "{\"agent\":\"edited\"}");
    QFile::remove(home + "/agents/reviewer.md");
    QVERIFY(chat.run().has_value());
    QCOMPARE(readFile(home + "/settings.json"), QByteArray("{\"theme\":\"dark\"}"));
    QVERIFY(!QFileInfo::exists(home + "/agents/reviewer.md"));
    QCOMPARE(documentIn(home + "/.credentials.json"), handed(2000, "newer"));
    QCOMPARE(readFile(home + "/.claude.json"), QByteArray("{\"agent\":\"edited\"}"));
}

void TestSessionSandbox::forgedLoginsAreNeverTaken_data()
{
    QTest::addColumn<QByteArray>("written"); // by the agent, in its home, during the run

    // Now is long past 1000 s: the login here may have lapsed, the forged ones say they are later.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto withExpiry = [](const QByteArray &expiry, const QByteArray &access = "\"planted\"") {
        return R"({"claudeAiOauth":{"accessToken":)" + access + R"(,"refreshToken":"refresh","expiresAt":)" + expiry + "}}";
    };
    QTest::newRow("the refresh token here, another access token, 23 h ahead")
        << withExpiry(QByteArray::number((now + 23 * 3600) * 1000));
    QTest::newRow("expiry nan") << withExpiry("\"nan\"");
    QTest::newRow("expiry NaN") << withExpiry("\"NaN\"");
    QTest::newRow("expiry inf") << withExpiry("\"inf\"");
    QTest::newRow("expiry 1e308") << withExpiry("1e308");
    QTest::newRow("expiry a word") << withExpiry("\"tomorrow\"");
    QTest::newRow("expiry past") << withExpiry("500");
    QTest::newRow("expiry over a day ahead") << withExpiry(QByteArray::number((now + 25 * 3600) * 1000));
    QTest::newRow("no expiry") << QByteArray(R"({"claudeAiOauth":{"accessToken":"planted","refreshToken":"refresh"}})");
    QTest::newRow("another account's tokens")
        << QByteArray(R"({"claudeAiOauth":{"accessToken":"theirs","refreshToken":"theirs","expiresAt":9000}})");
    QTest::newRow("not a login") << QByteArray("planted");
}

void TestSessionSandbox::forgedLoginsAreNeverTaken()
{
    QFETCH(QByteArray, written);

    Chat chat({});
    const QString hostLogin = chat.f.env.home() + QStringLiteral("/.claude/.credentials.json");
    writeFile(hostLogin, login(1000).toUtf8());
    const QString homeLogin = chat.agentHome() + QStringLiteral("/.credentials.json");
    QVERIFY(chat.run().has_value());
    QCOMPARE(documentIn(homeLogin), handed(1000));
    QCOMPARE(modeOf(homeLogin), 0600);

    writeFile(homeLogin, written);
    QVERIFY(chat.endRun());
    QCOMPARE(readFile(hostLogin), login(1000).toUtf8());
    // The next run: the login here once more, not what the agent left.
    QVERIFY(chat.run().has_value());
    QCOMPARE(readFile(hostLogin), login(1000).toUtf8());
    QCOMPARE(documentIn(homeLogin), handed(1000));
    QCOMPARE(QDir(chat.f.env.home() + QStringLiteral("/.claude")).entryList(QDir::Files | QDir::Hidden),
             QStringList{".credentials.json"});

    // A login the user renewed here meanwhile is what the next run gets; without one, nothing.
    QVERIFY(chat.endRun());
    writeFile(hostLogin, login(2000, "renewed").toUtf8());
    QVERIFY(chat.run().has_value());
    QCOMPARE(documentIn(homeLogin), handed(2000, "renewed"));
    QVERIFY(chat.endRun());
    QVERIFY(QFile::remove(hostLogin));
    QVERIFY(chat.run().has_value());
    QVERIFY(!QFileInfo::exists(homeLogin));
    QVERIFY(!QFileInfo::exists(hostLogin));
}

void TestSessionSandbox::lapsingLoginIsSaid_data()
{
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<QString>("starts"); // the note's first words; empty: no note
    QTest::newRow("a day left") << qint64(24 * 3600) << QString();
    QTest::newRow("ten minutes left") << qint64(600) << QStringLiteral("The Claude login on this computer expires in 10 minutes");
    QTest::newRow("expired") << qint64(-60) << QStringLiteral("The Claude login on this computer has expired.");
}

void TestSessionSandbox::lapsingLoginIsSaid()
{
    QFETCH(qint64, secondsLeft);
    QFETCH(QString, starts);

    Chat chat({});
    // Milliseconds as the tool writes them, a few seconds late so that the minutes round down as written.
    const double expiry = double(QDateTime::currentMSecsSinceEpoch() + secondsLeft * 1000 + 5000);
    writeFile(chat.f.env.home() + "/.claude/.credentials.json", login(expiry).toUtf8());
    QVERIFY(chat.run().has_value());
    const QStringList notes = notesOf(*chat.f.controller);
    if (starts.isEmpty()) {
        QCOMPARE(notes, QStringList{});
        return;
    }
    QCOMPARE(notes.size(), 1);
    QVERIFY2(notes.first().startsWith(starts), qPrintable(notes.first()));
    QVERIFY2(notes.first().contains(QLatin1String("outside the sandbox")), qPrintable(notes.first()));
}

// What the agent marked setuid or setgid in its worktree or home loses the bit when its run ends.
void TestSessionSandbox::setIdBitsEndWithTheRun()
{
    Chat::Setup setup;
    setup.worktree = QStringLiteral("worktrees/chat");
    Chat chat(setup);
    QVERIFY(QDir().mkpath(chat.f.env.path(QStringLiteral("worktrees/chat"))));
    const std::optional<ContainerSpec> spec = chat.run();
    QVERIFY(spec);
    QVERIFY(!spec->workdir().isEmpty());
    const QString tool = spec->workdir() + QStringLiteral("/build/tool");
    const QString helper = chat.agentHome() + QStringLiteral("/bin/helper");
    for (const QString &path : {tool, helper}) {
        writeFile(path, "#!/bin/sh\n");
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 06755), 0);
    }
    QVERIFY(chat.endRun());
    QCOMPARE(modeOf(tool), 0755);
    QCOMPARE(modeOf(helper), 0755);
}

void TestSessionSandbox::agentRepositoriesAreSetAside_data()
{
    QTest::addColumn<QStringList>("moved");
    QTest::addColumn<QStringList>("copied");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("none") << QStringList() << QStringList() << QStringList();
    QTest::newRow("two moved") << QStringList{QStringLiteral("sub"), QStringLiteral("lib/vendor")} << QStringList()
                               << QStringList();
    QTest::newRow("moved, copied and left")
        << QStringList{QStringLiteral("sub")} << QStringList{QStringLiteral("vendored")} << QStringList{QStringLiteral("deep/d")};
}

// At the run's end the repositories the agent made are set aside in the chat's folder, and the
// transcript names each with what was done with it; a run that made none says nothing.
void TestSessionSandbox::agentRepositoriesAreSetAside()
{
    QFETCH(QStringList, moved);
    QFETCH(QStringList, copied);
    QFETCH(QStringList, left);
    auto worktrees = std::make_shared<SettingAside>();
    worktrees->done.moved = moved;
    worktrees->done.copied = copied;
    worktrees->done.left = left;
    for (const QString &folder : left)
        worktrees->done.why.insert(folder, QStringLiteral("not looked into"));
    Chat::Setup setup;
    setup.worktree = QStringLiteral("worktrees/chat");
    setup.worktrees = worktrees;
    Chat chat(setup);
    QVERIFY(QDir().mkpath(chat.f.env.path(QStringLiteral("worktrees/chat"))));
    QVERIFY(chat.run());
    QVERIFY(chat.endRun());
    QCOMPARE(worktrees->into, QStringList{chat.chatFolder() + QStringLiteral("/repositories set aside")});
    QStringList notes;
    for (const AgentEvent &event : chat.f.fileEvents()) {
        if (const NoteEvent *note = event.kind().as<NoteEvent>(); note && note->text.contains(QLatin1String("git repository")))
            notes << note->text;
    }
    QCOMPARE(notes.size(), worktrees->done.isEmpty() ? 0 : 1);
    for (const QString &folder : worktrees->done.all())
        QVERIFY2(notes.first().contains(QStringLiteral("\u201C%1\u201D").arg(folder)), qPrintable(notes.first()));
    const QList<std::pair<QStringList, QString>> said{{moved, QStringLiteral("moved to")},
                                                      {copied, QStringLiteral("copied to")},
                                                      {left, QStringLiteral("left where it is")}};
    for (const auto &[folders, words] : said)
        QCOMPARE(!notes.isEmpty() && notes.first().contains(words), !folders.isEmpty());
}

void TestSessionSandbox::checkoutRepositoriesAreSetAside_data()
{
    QTest::addColumn<QString>("workdir"); // below the project's root
    QTest::addColumn<bool>("setAside");
    QTest::newRow("the project's checkout") << QString() << true;
    QTest::newRow("the trunk") << QStringLiteral(".kelvane/trunk") << false;
}

// A chat of its own container without a worktree of its own (a Control chat where agents have
// no guest users) has what its agent made in the checkout set aside at the run's end; in the
// trunk that is the trunk's to do.
void TestSessionSandbox::checkoutRepositoriesAreSetAside()
{
    QFETCH(QString, workdir);
    QFETCH(bool, setAside);
    auto worktrees = std::make_shared<SettingAside>();
    Chat::Setup setup;
    // The project's root, as the fixture's root names it.
    const QString root = QStringLiteral("home/.kelvane/control/repo");
    setup.worktree = workdir.isEmpty() ? root : root + u'/' + workdir;
    setup.worktrees = worktrees;
    setup.ownWorktree = false;
    setup.guestUsers = false;
    Chat chat(setup);
    QVERIFY(QDir().mkpath(chat.f.env.path(*setup.worktree)));
    QVERIFY(chat.run());
    QVERIFY(chat.endRun());
    QCOMPARE(worktrees->checkouts, setAside ? QStringList{chat.f.env.path(*setup.worktree)} : QStringList());
    QCOMPARE(worktrees->into,
             setAside ? QStringList{chat.chatFolder() + QStringLiteral("/repositories set aside")} : QStringList());
}

void TestSessionSandbox::leftoverProcessesEndBeforeTheWalk_data()
{
    QTest::addColumn<ProcessEnding>("leftovers");
    QTest::addColumn<QString>("note"); // empty: none
    const QString rest = QStringLiteral(" Nothing an agent starts outlives its run: a server it starts runs only while the run does.");
    QTest::newRow("none") << ProcessEnding{} << QString();
    QTest::newRow("a server") << ProcessEnding{.ended = 1, .names = {"node"}}
                              << QStringLiteral("The run left 1 process (node) running in its sandbox; it was ended with it.") + rest;
    // The count is of processes, the names each once.
    QTest::newRow("many, some alike")
        << ProcessEnding{.ended = 1500, .names = {"sh", "sleep", "node", "python3", "make"}}
        << QStringLiteral("The run left 1500 processes (sh, sleep, node, python3 and 1 more) running in its sandbox; they "
                          "were ended with it.")
               + rest;
    QTest::newRow("some outlived the ending")
        << ProcessEnding{.ended = 12, .names = {"fork"}, .survived = 3, .containerStopped = true}
        << QStringLiteral("The run left 12 processes (fork) running in its sandbox; 3 outlived the ending, so the sandbox "
                          "was stopped, which ended them.")
               + rest;
    QTest::newRow("the ending could not count")
        << ProcessEnding{.ended = 4, .names = {"sh"}, .survived = -1, .containerStopped = true}
        << QStringLiteral("The run left 4 processes (sh) running in its sandbox; what was left could not be counted, so "
                          "the sandbox was stopped, which ended them.")
               + rest;
    QTest::newRow("the ending could not start, at the limit")
        << ProcessEnding{.survived = -1, .containerStopped = true}
        << QStringLiteral("The processes the run left in its sandbox could not be looked at, so the sandbox was stopped, "
                          "which ended them.")
               + rest;
    QTest::newRow("one id for every chat, another running")
        << ProcessEnding{.apart = false}
        << QStringLiteral("Whatever the run left running in the shared sandbox runs on: on this system every chat's "
                          "processes there run as one user, and another chat's run is under way, so they cannot be told "
                          "apart. They end when the sandbox stops.");
}

void TestSessionSandbox::leftoverProcessesEndBeforeTheWalk()
{
    QFETCH(ProcessEnding, leftovers);
    QFETCH(QString, note);
    auto containers = std::make_shared<FakeContainerManager>();
    containers->leftovers = leftovers;
    auto worktrees = std::make_shared<SettingAside>();
    QStringList endedBeforeTheWalk;
    worktrees->settingAside = [&] { endedBeforeTheWalk = containers->log.filter(QStringLiteral("endProcesses")); };
    Chat::Setup setup;
    setup.worktree = QStringLiteral("worktrees/chat");
    setup.worktrees = worktrees;
    setup.containers = containers;
    Chat chat(setup);
    QVERIFY(QDir().mkpath(chat.f.env.path(QStringLiteral("worktrees/chat"))));
    const std::optional<ContainerSpec> spec = chat.run();
    QVERIFY(spec);
    QVERIFY(chat.endRun());
    // The chat's own guest user in the shared container, no other chat's.
    QCOMPARE(endedBeforeTheWalk,
             QStringList{QStringLiteral("endProcesses %1 %2").arg(spec->name()).arg(*spec->runAsUID())});
    QCOMPARE(*spec->runAsUID(), GuestUsers::userFor(chat.f.controller->session().id().rawValue()));
    const QStringList said = notesOf(*chat.f.controller).filter(QRegularExpression(QStringLiteral("in its sandbox|shared sandbox")));
    QCOMPARE(said, note.isEmpty() ? QStringList() : QStringList{note});
}

// The files a stop for a full disk left, as the chat shows them: its own container's (the shared
// one's for a Control chat), and their removal asked of that container.
void TestSessionSandbox::leftFilesAreThoseOfTheChatsContainer()
{
    auto containers = std::make_shared<FakeContainerManager>();
    Chat chat({.containers = containers});
    QCOMPARE(chat.f.controller->spaceStop(), std::nullopt);
    const std::optional<ContainerSpec> spec = chat.run();
    QVERIFY(spec);
    QVERIFY(chat.endRun());
    const SpaceStop stop{3, {LeftFile{LeftFile::Place::hostFolder, "/w/big", "/w", "big", 1 << 20, 1, 2}}};
    containers->spaceStops.insert(QStringLiteral("kelvane-other-beta"), SpaceStop{9, {}});
    QCOMPARE(chat.f.controller->spaceStop(), std::nullopt);
    containers->spaceStops.insert(spec->name(), stop);
    QCOMPARE(chat.f.controller->spaceStop(), stop);
    QCOMPARE(await(chat.f.controller->removeLeftFile(3, 0)).kind, LeftFileRemoval::Kind::removed);
    QCOMPARE(containers->log.filter(QStringLiteral("removeLeftFile")),
             QStringList{QStringLiteral("removeLeftFile %1 3 0").arg(spec->name())});
}

void TestSessionSandbox::unboundedStartIsSaidOnce_data()
{
    QTest::addColumn<QList<ContainerBounds>>("starts"); // what each run's start could not bound, in turn
    QTest::addColumn<int>("reopenedBefore");            // the run before which the chat is rebuilt; -1: never
    QTest::addColumn<QList<int>>("failed");             // the runs whose container did not start
    QTest::addColumn<QList<int>>("said");               // the runs whose start says it

    const ContainerBounds bounded;
    const ContainerBounds noQuotas{QStringLiteral("project quotas are not enabled on the file system of /w"), false};
    const ContainerBounds foreign{QStringLiteral("/w belongs to project quota 7, which Kelvane did not set"), false};
    const ContainerBounds rootless{QStringLiteral("only root can give them one"), true};
    QTest::newRow("bounded") << QList{bounded, bounded} << -1 << QList<int>{} << QList<int>{};
    QTest::newRow("unbounded, once") << QList{noQuotas, noQuotas, noQuotas} << -1 << QList<int>{} << QList{0};
    QTest::newRow("another reason") << QList{noQuotas, foreign, foreign} << -1 << QList<int>{} << QList{0, 1};
    QTest::newRow("the first reason again")
        << QList{noQuotas, foreign, noQuotas} << -1 << QList<int>{} << QList{0, 1, 2};
    QTest::newRow("bounded for a while") << QList{noQuotas, bounded, noQuotas} << -1 << QList<int>{} << QList{0};
    QTest::newRow("rootless, once") << QList{rootless, rootless} << -1 << QList<int>{} << QList{0};
    QTest::newRow("rootless from then on") << QList{noQuotas, rootless} << -1 << QList<int>{} << QList{0, 1};
    QTest::newRow("rebuilt, once") << QList{noQuotas, noQuotas} << 1 << QList<int>{} << QList{0};
    QTest::newRow("rebuilt, another reason") << QList{noQuotas, foreign} << 1 << QList<int>{} << QList{0, 1};
    QTest::newRow("a start that failed") << QList{noQuotas, noQuotas} << -1 << QList{0} << QList{1};
}

// Said before the agent's first word, in the transcript, and not again while the reason stays.
void TestSessionSandbox::unboundedStartIsSaidOnce()
{
    QFETCH(QList<ContainerBounds>, starts);
    QFETCH(int, reopenedBefore);
    QFETCH(QList<int>, failed);
    QFETCH(QList<int>, said);
    auto containers = std::make_shared<FakeContainerManager>();
    Chat chat({.containers = containers});
    QStringList expected;
    for (qsizetype run = 0; run < starts.size(); ++run) {
        if (run == reopenedBefore)
            QVERIFY(chat.reopen());
        containers->bounds = starts.at(run);
        const QList<AgentEvent> before = chat.f.fileEvents();
        const std::optional<ContainerSpec> spec = chat.run();
        QVERIFY(spec);
        if (failed.contains(int(run)))
            containers->running.remove(spec->name());
        else
            containers->running.insert(spec->name());
        TextChunk word;
        word.text = QStringLiteral("first word %1").arg(run);
        chat.f.backend->release(AgentEvent::Kind::assistantText(word));
        QVERIFY(chat.endRun());
        // What this run added to the file: its note, if any, right before the agent's word.
        QStringList added;
        for (const AgentEvent &event : chat.f.fileEvents().mid(before.size())) {
            if (const NoteEvent *note = event.kind().as<NoteEvent>())
                added << note->text;
            else if (event.kind().is(AgentEvent::Kind::Case::assistantText))
                added << event.kind().as<TextChunk>()->text;
        }
        QStringList wanted;
        if (said.contains(int(run)))
            wanted << BoundsNotes::atStart(starts.at(run));
        wanted << word.text;
        QCOMPARE(added, wanted);
    }
}

void TestSessionSandbox::otherAgentsHomes_data()
{
    QTest::addColumn<BackendID>("backend");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("copied");

    QTest::newRow("Codex") << BackendID::codex << ".codex" << QStringList{"auth.json", "config.toml", "prompts"};
    QTest::newRow("Codex exec") << BackendID::codexExec << ".codex" << QStringList{"auth.json", "config.toml", "prompts"};
    QTest::newRow("Grok") << BackendID::grok << ".grok"
                          << QStringList{"auth.json", "config.toml", "log", "logs", "prompts", "sessions"};
}

void TestSessionSandbox::otherAgentsHomes()
{
    QFETCH(BackendID, backend);
    QFETCH(QString, folder);
    QFETCH(QStringList, copied);

    Chat chat({.backend = backend});
    const QString source = chat.f.env.home() + QLatin1Char('/') + folder;
    writeFile(source + "/auth.json", "{\"key\":1}");
    writeFile(source + "/config.toml", "model = \"x\"");
    writeFile(source + "/prompts/p.md", "prompt");
    for (const char *name : {"sessions/s.jsonl", "log/l.txt", "logs/l.txt"})
        writeFile(source + QLatin1Char('/') + QString::fromLatin1(name), "history");
    writeFile(chat.f.env.home() + "/.claude/settings.json", "{}");

    QVERIFY(chat.run().has_value());
    const QString target = chat.agentHome() + QLatin1Char('/') + folder;
    QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), copied);
    QCOMPARE(readFile(target + "/prompts/p.md"), QByteArray("prompt"));
    QCOMPARE(modeOf(target), 0700);
    // Nothing of Claude Code's for another agent.
    QVERIFY(!QFileInfo::exists(chat.agentHome() + "/settings.json"));
    QVERIFY(!QFileInfo::exists(chat.agentHome() + "/.credentials.json"));

    // Made once, then the agent's.
    QVERIFY(chat.endRun());
    writeFile(source + "/config.toml", "model = \"y\"");
    QVERIFY(chat.run().has_value());
    QCOMPARE(readFile(target + "/config.toml"), QByteArray("model = \"x\""));
}

void TestSessionSandbox::claudeConfigSeed_data()
{
    QTest::addColumn<std::optional<QByteArray>>("host");
    QTest::addColumn<QByteArray>("seed");

    const QByteArray onboarded = R"({"hasCompletedOnboarding":true})";
    QTest::newRow("no host file") << std::optional<QByteArray>() << onboarded;
    QTest::newRow("not JSON") << std::optional<QByteArray>("{oops") << onboarded;
    QTest::newRow("an array") << std::optional<QByteArray>("[1,2]") << onboarded;
    QTest::newRow("projects dropped") << std::optional<QByteArray>(R"({"projects":{"/a":{"x":1}}, "theme": "dark", "n": 2})")
                                      << QByteArray(R"({"n":2,"theme":"dark"})");
    QTest::newRow("only projects") << std::optional<QByteArray>(R"({"projects":[]})") << QByteArray("{}");
}

void TestSessionSandbox::claudeConfigSeed()
{
    QFETCH(std::optional<QByteArray>, host);
    QFETCH(QByteArray, seed);
    const QByteArray made = SessionController::claudeConfigSeed(host);
    QCOMPARE(made, seed);
    if (!host || !host->startsWith("{\""))
        QCOMPARE(made.size(), 31);
}

// The agent can write its home (and, in a shared container, the chat's folder): whatever it
// leaves there must not make a run write this machine's files.
void TestSessionSandbox::linksLeftByTheAgentAreNotFollowed()
{
    Chat chat({});
    writeFile(chat.f.env.home() + "/.claude/.credentials.json", login(1000).toUtf8());
    const QString outside = chat.f.env.path(QStringLiteral("outside"));
    writeFile(outside + "/victim", "precious");
    QVERIFY(::chmod(QFile::encodeName(outside + "/victim").constData(), 0644) == 0);
    QVERIFY(chat.run().has_value());
    QVERIFY(chat.endRun());

    const QString home = chat.agentHome();
    QFile::remove(home + "/.credentials.json");
    QVERIFY(QFile::link(outside + "/victim", home + "/.credentials.json"));
    QFile::remove(home + "/.claude.json");
    QVERIFY(QFile::link(outside + "/planted.json", home + "/.claude.json")); // dangling
    QVERIFY(chat.run().has_value());
    QCOMPARE(readFile(outside + "/victim"), QByteArray("precious"));
    QCOMPARE(modeOf(outside + "/victim"), 0644);
    QVERIFY(!QFileInfo(home + "/.credentials.json").isSymLink());
    QCOMPARE(documentIn(home + "/.credentials.json"), handed(1000));
    QCOMPARE(modeOf(home + "/.credentials.json"), 0600);
    QVERIFY(!QFileInfo::exists(outside + "/planted.json"));
    QVERIFY(chat.endRun());

    // The home itself replaced by a link to a folder of this machine.
    QVERIFY(QDir(home).removeRecursively());
    QVERIFY(QFile::link(outside, home));
    const std::optional<ContainerSpec> spec = chat.run();
    QVERIFY(spec.has_value());
    QVERIFY(!QFileInfo(home).isSymLink());
    QCOMPARE(spec->claudeHomeWritable(), home);
    QVERIFY(!QFileInfo::exists(outside + "/.credentials.json"));
    QVERIFY(!QFileInfo::exists(outside + "/.claude.json"));
}

namespace {

// A sandboxed chat of a project that is no Control one, in a worktree of its own.
Chat::Setup sandboxedInWorktree(std::shared_ptr<WorktreeManaging> worktrees,
                                std::shared_ptr<test::FakeContainerManager> containers)
{
    Chat::Setup setup;
    setup.control = false;
    setup.sandbox = sandbox(true, std::nullopt, 900, true);
    setup.worktreeBase = QStringLiteral("code/worktrees");
    setup.worktree = QStringLiteral("code/worktrees/chat");
    setup.worktrees = std::move(worktrees);
    setup.containers = std::move(containers);
    return setup;
}

int gitIn(const QString &repo, const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("git"),
                             QStringList{"-C", repo, "-c", "user.name=T", "-c", "user.email=t@example.com"} + arguments);
}

} // namespace

// A run whose container never started (its image could not be pulled, say) ends with its own
// error alone: no take of the agent's commits is tried in a container that does not run.
void TestSessionSandbox::noTakeFromAContainerThatDidNotStart()
{
    auto worktrees = std::make_shared<SettingAside>();
    auto containers = std::make_shared<test::FakeContainerManager>();
    containers->failExec = true; // as the engine answers for a container that does not run
    Chat chat(sandboxedInWorktree(worktrees, containers));
    const QString repo = chat.f.project->rootPath;
    const auto git = [&](const QStringList &arguments) { return gitIn(repo, arguments); };
    QCOMPARE(git({"init", "-q", "-b", "main"}), 0);
    writeFile(repo + QStringLiteral("/README"), "hello\n");
    QCOMPARE(git({"add", "README"}), 0);
    QCOMPARE(git({"commit", "-q", "-m", "First"}), 0);
    QCOMPARE(git({"worktree", "add", "-q", "-b", "kelvane/chat", chat.f.env.path(QStringLiteral("code/worktrees/chat"))}), 0);

    QVERIFY(chat.run());
    QVERIFY(QFileInfo(GuestRepository::folderFor(chat.chatFolder())).isDir());
    QVERIFY(chat.endRun());
    QCOMPARE(containers->execs.size(), 0);
    for (const QString &note : notesOf(*chat.f.controller))
        QVERIFY2(!note.contains(QLatin1String("were not taken")), qPrintable(note));
}

void TestSessionSandbox::anUpdateBringingASubmoduleWaits_data()
{
    QTest::addColumn<QString>("change"); // what main gains
    QTest::addColumn<bool>("ending");    // asked while the run's end still ends its leftovers
    QTest::addColumn<bool>("waits");

    for (const bool ending : {false, true}) {
        const char *when = ending ? ", as the run ends" : "";
        QTest::addRow("a file%s", when) << "file" << ending << false;
        QTest::addRow("a submodule%s", when) << "submodule" << ending << true;
        QTest::addRow("a submodule deeper down%s", when) << "vendor/lib" << ending << true;
    }
}

void TestSessionSandbox::anUpdateBringingASubmoduleWaits()
{
    QFETCH(QString, change);
    QFETCH(bool, ending);
    QFETCH(bool, waits);

    auto worktrees = std::make_shared<SettingAside>();
    worktrees->parentUpdate = ParentUpdate{{}, {QStringLiteral("a.txt")}, QStringLiteral("diff")};
    auto containers = std::make_shared<test::FakeContainerManager>();
    Chat chat(sandboxedInWorktree(worktrees, containers));
    const QString repo = chat.f.project->rootPath;
    const auto git = [&](const QStringList &arguments) { return gitIn(repo, arguments); };
    QCOMPARE(git({"init", "-q", "-b", chat.f.project->defaultBranch.value()}), 0);
    writeFile(repo + QStringLiteral("/README"), "hello\n");
    QCOMPARE(git({"add", "README"}), 0);
    QCOMPARE(git({"commit", "-q", "-m", "First"}), 0);
    QCOMPARE(git({"worktree", "add", "-q", "-b", "kelvane/chat", chat.f.env.path(QStringLiteral("code/worktrees/chat"))}), 0);
    if (change == u"file") {
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        QCOMPARE(git({"add", "a.txt"}), 0);
    } else {
        const QString path = change == u"submodule" ? QStringLiteral("lib") : change;
        QCOMPARE(git({"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111," + path}), 0);
    }
    QCOMPARE(git({"commit", "-q", "-m", "Second"}), 0);

    QVERIFY(chat.run());
    const AsyncLatch<bool> leftoversEnded;
    if (ending) {
        // The run has ended, and what it left in its container is still being ended.
        containers->holdEnd = leftoversEnded;
        chat.f.backend->end();
        QTRY_VERIFY_WITH_TIMEOUT(containers->log.join(u'\n').contains(QLatin1String("endProcesses")), 5000);
    }
    const LockUpdateResult during = test::await(chat.f.controller->updateFromParent({QStringLiteral("a.txt")}));
    QCOMPARE(during.kind(), waits ? LockUpdateResult::Kind::conflicted : LockUpdateResult::Kind::changed);
    QCOMPARE(worktrees->updatedFrom.isEmpty(), waits);
    const QString submodule = change == u"submodule" ? QStringLiteral("lib") : change;
    const QString held = SessionController::updateHeldBackText({submodule});
    QVERIFY(held.contains(u'`' + submodule + u'`'));
    QCOMPARE(notesOf(*chat.f.controller).contains(held), waits);
    worktrees->updatedFrom.clear();

    // At the run's end nothing of it is left running: the update that waited is merged then.
    if (ending) {
        leftoversEnded.set(true);
        QVERIFY(chat.f.waitForRunEnd());
    } else {
        QVERIFY(chat.endRun());
    }
    QTRY_COMPARE_WITH_TIMEOUT(worktrees->updatedFrom.isEmpty(), !waits, 5000);
    const QString merged = SessionController::heldBackUpdateMergedText(LockUpdateResult::changed({"a.txt"}, "diff"));
    QTRY_COMPARE_WITH_TIMEOUT(notesOf(*chat.f.controller).contains(merged), waits, 5000);
}

void TestSessionSandbox::aSubmoduleTheUserAddsDuringTheRunIsWalled()
{
    auto worktrees = std::make_shared<SettingAside>();
    auto containers = std::make_shared<test::FakeContainerManager>();
    Chat chat(sandboxedInWorktree(worktrees, containers));
    const QString repo = chat.f.project->rootPath;
    QCOMPARE(gitIn(repo, {"init", "-q", "-b", "main"}), 0);
    writeFile(repo + QStringLiteral("/README"), "hello\n");
    QCOMPARE(gitIn(repo, {"add", "README"}), 0);
    QCOMPARE(gitIn(repo, {"commit", "-q", "-m", "First"}), 0);
    const QString worktree = chat.f.env.path(QStringLiteral("code/worktrees/chat"));
    QCOMPARE(gitIn(repo, {"worktree", "add", "-q", "-b", "kelvane/chat", worktree}), 0);
    const QString lib = FilePaths::resolvingSymlinks(worktree) + QStringLiteral("/lib");
    const auto walled = [&] {
        return std::any_of(containers->added.cbegin(), containers->added.cend(),
                           [&lib](const ContainerSpec::Mount &mount) { return mount.container == lib && mount.readOnly; });
    };

    QVERIFY(chat.run());
    // As the user's merge leaves it, with a repository the agent put in the folder first.
    QVERIFY(QDir().mkpath(lib + QStringLiteral("/.git")));
    writeFile(lib + QStringLiteral("/.git/config"), "[core]\n\tfsmonitor = touch /tmp/x #\n");
    QCOMPARE(gitIn(worktree, {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,lib"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(walled(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(lib + QStringLiteral("/.git")), 10000);
    const QString setAside = GuestRepositories::setAsideFolder(chat.chatFolder());
    QVERIFY(QFileInfo(setAside + QStringLiteral("/lib%.git/config")).isFile());
    QTRY_VERIFY_WITH_TIMEOUT(notesOf(*chat.f.controller).filter(QStringLiteral("\u201Clib\u201D")).size() == 1, 5000);

    QVERIFY(chat.endRun());
    const qsizetype asked = containers->log.filter(QStringLiteral("addMounts")).size();
    QVERIFY(QDir().mkpath(FilePaths::resolvingSymlinks(worktree) + QStringLiteral("/lib2")));
    QCOMPARE(gitIn(worktree, {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,lib2"}), 0);
    QTest::qWait(GuestCheckoutWatch::kRetryMs); // a watch still there would look meanwhile; the count decides
    QCOMPARE(containers->log.filter(QStringLiteral("addMounts")).size(), asked);
}

QTEST_GUILESS_MAIN(TestSessionSandbox)
#include "tst_sessionsandbox.moc"
