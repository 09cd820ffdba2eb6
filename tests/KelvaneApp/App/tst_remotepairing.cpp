// Remote access end to end over real loopback TCP: a real store whose chat runs the fake claude,
// its sync host and listener, and phones played by the sync client. A phone pairs with the
// code's one-time secret and reconnects with its key; it lists and watches chats, answers a tool
// call, starts a chat and keeps a to-do. A second phone with the same code, a revoked phone and
// a switched-off host get nowhere.
#include "AppStore/AppStore.h"
#include "Sync/SyncClient.h"
#include "Transport/PairingPayload.h"

#include "AppStoreFixture.h"
#include "Await.h"
#include "FakeClaudeStore.h"
#include "SyncHostFakes.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr int kPairingLimitMs = 20000;

const QString kInit = QStringLiteral(
    R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-1","tools":["Bash"],"model":"opus"})");
const QString kDone = QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"Done."})");

// One phone's connection: a TCP socket to the host on loopback, the client over it, and every
// event it reported so far, with waits for the next one of a kind.
class Phone final
{
public:
    Phone(quint16 port, const QByteArray &hostKey, SyncClient::Mode mode, QString deviceID, DeviceIdentity identity)
        : m_identity(std::move(identity))
    {
        m_channel = connectLoopback(port);
        if (!m_channel)
            return;
        m_client = SyncClient::create(m_channel, m_identity, hostKey, std::move(mode), deviceID,
                                      deviceID + QStringLiteral("'s phone"), DeviceScope::control);
        m_pump = pump(m_client->start(), m_seen);
    }
    ~Phone()
    {
        if (m_client)
            m_client->disconnect();
    }

    [[nodiscard]] bool connected() const { return m_client != nullptr; }
    template<class T>
    void send(T message)
    {
        m_client->send(ClientMsg(ClientMsg::Payload(std::move(message))));
    }
    [[nodiscard]] const QList<SyncClient::Event> &seen() const { return *m_seen; }

    // The first event from `from` on that the test accepts; its index, -1 after the limit.
    qsizetype waitFor(const std::function<bool(const SyncClient::Event &)> &accept, qsizetype from = 0)
    {
        qsizetype found = -1;
        (void)AppStoreFixture::waitFor(
            [&] {
                for (qsizetype i = from; i < m_seen->size(); ++i) {
                    if (accept(m_seen->at(i))) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            kPairingLimitMs);
        return found;
    }
    template<class T>
    const T *waitForKind(qsizetype from = 0, const std::function<bool(const T &)> &accept = {})
    {
        const qsizetype at = waitFor(
            [&](const SyncClient::Event &event) {
                const T *value = event.as<T>();
                return value && (!accept || accept(*value));
            },
            from);
        return at < 0 ? nullptr : m_seen->at(at).as<T>();
    }
    [[nodiscard]] bool closed() { return waitFor([](const SyncClient::Event &e) { return e.is<SyncClient::Event::Closed>(); }) >= 0; }
    [[nodiscard]] bool welcomed() const
    {
        return std::any_of(m_seen->cbegin(), m_seen->cend(),
                           [](const SyncClient::Event &e) { return e.is<SyncClient::Event::Ready>(); });
    }
    [[nodiscard]] qsizetype count() const { return m_seen->size(); }

private:
    static QCoro::Task<void> pump(SyncClient::Events events, std::shared_ptr<QList<SyncClient::Event>> seen)
    {
        while (std::optional<SyncClient::Event> event = co_await events.next())
            seen->append(*event);
    }

    DeviceIdentity m_identity;
    std::shared_ptr<FrameChannel> m_channel;
    std::shared_ptr<SyncClient> m_client;
    std::shared_ptr<QList<SyncClient::Event>> m_seen = std::make_shared<QList<SyncClient::Event>>();
    QCoro::Task<void> m_pump;
};

// The desktop: a real store running the fake `claude`, with remote access on loopback.
struct Desk : FakeClaudeStore
{
    std::optional<Project> project;

    explicit Desk(const QStringList &steps) : FakeClaudeStore(steps, AppStoreFixture::loopbackRemoteAccess())
    {
        project = await(store->addProject(QStringLiteral("repo"), git.repo(), GitRef("main")));
    }
    ~Desk()
    {
        if (store) {
            await(store->stopSyncServer());
            await(store->stopAllRuns());
        }
    }

    // A pairing code's payload, freshly asked for.
    PairingPayload pairingCode()
    {
        await(store->beginPairing());
        return PairingPayload::fromQRString(store->pairingQR().value_or(QString()));
    }
};

} // namespace

class TestRemotePairing final : public QObject
{
    Q_OBJECT

private slots:
    void aPhonePairsWatchesAndSteers();
    void revocationAndSwitchingOffCloseLiveConnections();
};

void TestRemotePairing::aPhonePairsWatchesAndSteers()
{
    Desk desk(QStringList{QStringLiteral("read"), kInit, R"(approve A Bash {"command":"make test"})", kDone});
    QVERIFY(desk.project);
    await(desk.store->startSyncServer());
    QVERIFY(desk.store->syncRunning());
    const quint16 port = *desk.store->syncPort();
    const PairingPayload code = desk.pairingCode();
    QCOMPARE(code.lanPort, std::optional(port));

    // Pairing with the code's secret.
    const DeviceIdentity phoneKey = DeviceIdentity::generate();
    auto phone = std::make_unique<Phone>(port, code.hostStaticKey, SyncClient::Mode::pair(code.pairingSecret),
                                         QStringLiteral("PHONE-1"), phoneKey);
    QVERIFY(phone->connected());
    const auto *ready = phone->waitForKind<SyncClient::Event::Ready>();
    QVERIFY(ready);
    QCOMPARE(ready->welcome.grantedScope, DeviceScope::control);
    QCOMPARE(ready->welcome.host.hostName, QStringLiteral("Test Machine"));
    QVERIFY(ready->welcome.capabilities.canModifyToolInput);

    // The same code again, on another phone: the secret is spent.
    Phone second(port, code.hostStaticKey, SyncClient::Mode::pair(code.pairingSecret), QStringLiteral("PHONE-2"),
                 DeviceIdentity::generate());
    QVERIFY(second.closed());
    QVERIFY(!second.welcomed());

    await(desk.store->endPairing());
    QCOMPARE(desk.store->pairedDevices().size(), 1);
    QCOMPARE(desk.store->pairedDevices().first().deviceID, QStringLiteral("PHONE-1"));
    QCOMPARE(desk.store->pairedDevices().first().label, QStringLiteral("PHONE-1's phone"));

    // Reconnecting with its key alone.
    phone.reset();
    phone = std::make_unique<Phone>(port, code.hostStaticKey, SyncClient::Mode::reconnect(), QStringLiteral("PHONE-1"),
                                    phoneKey);
    QVERIFY(phone->waitForKind<SyncClient::Event::Ready>());

    // A chat of the desk asks before it runs a command.
    const auto id = await(desk.store->startChat(*desk.project, QStringLiteral("run the tests"), std::nullopt,
                                                std::nullopt, std::nullopt, false, false, false, {}));
    QVERIFY(id);
    QVERIFY(AppStoreFixture::waitFor([&] { return !desk.store->openApprovals().isEmpty(); }, kPairingLimitMs));
    const ApprovalID approvalID = desk.store->openApprovals().first().id;

    // Listed, then watched: the snapshot carries the waiting request.
    qsizetype mark = phone->count();
    phone->send(ClientMsg::ListSessions{});
    const auto *list = phone->waitForKind<SyncClient::Event::SessionList>(mark);
    QVERIFY(list);
    QVERIFY(std::any_of(list->sessions.cbegin(), list->sessions.cend(),
                        [&](const WireSessionSummary &s) { return s.sessionID == *id && s.projectName == QStringLiteral("repo"); }));
    mark = phone->count();
    phone->send(Subscribe{*id, std::nullopt, Verbosity::full});
    const auto *snapshot = phone->waitForKind<SessionSnapshot>(mark);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->summary.sessionID, *id);
    QCOMPARE(snapshot->pendingApprovals.size(), 1);
    QCOMPARE(snapshot->pendingApprovals.first().id, approvalID);

    // The phone allows it: the tool runs, and the answer is recorded as the phone's.
    mark = phone->count();
    phone->send(ClientMsg::ApprovalRespond{approvalID, Decision::allow()});
    const auto *resolved = phone->waitForKind<ApprovalResolved>(mark);
    QVERIFY(resolved);
    QCOMPARE(resolved->id, approvalID);
    // Kept apart from the desktop's own names, whatever id the phone chose.
    QCOMPARE(resolved->decidedBy, QStringLiteral("device:PHONE-1"));
    QVERIFY(AppStoreFixture::waitFor([&] { return desk.scenario->reply(QStringLiteral("A")).has_value(); }, kPairingLimitMs));
    QCOMPARE(*desk.scenario->reply(QStringLiteral("A")), QStringLiteral(R"({"behavior":"allow","updatedInput":{"command":"make test"}})"));
    // Answering it again is refused.
    mark = phone->count();
    phone->send(ClientMsg::ApprovalRespond{approvalID, Decision::deny()});
    const auto *refused = phone->waitForKind<WireError>(mark);
    QVERIFY(refused);
    QCOMPARE(refused->code(), WireError::Code::alreadyResolved);

    // A chat started from the phone opens on the desk; the dashboard follows.
    mark = phone->count();
    StartChatRequest start;
    start.projectID = desk.project->id();
    start.message = QStringLiteral("write the changelog");
    start.useWorktree = false;
    phone->send(ClientMsg::StartChat{start});
    QVERIFY(phone->waitForKind<DashboardSnapshot>(mark));
    QVERIFY(AppStoreFixture::waitFor([&] { return desk.store->controllers().size() == 2; }, kPairingLimitMs));
    // The store opens the new chat after it registered its controller.
    QVERIFY(AppStoreFixture::waitFor(
        [&] { return desk.store->openSessionID() && *desk.store->openSessionID() != *id; }, kPairingLimitMs));

    // A to-do kept from the phone.
    mark = phone->count();
    phone->send(ClientMsg::CaptureTodo{{QStringLiteral("update the docs"), desk.project->id()}});
    const auto *withTodo = phone->waitForKind<DashboardSnapshot>(
        mark, [](const DashboardSnapshot &d) { return d.todos.size() == 1; });
    QVERIFY(withTodo);
    const TodoID todo = withTodo->todos.first().id;
    QCOMPARE(withTodo->todos.first().projectName, std::optional<QString>(QStringLiteral("repo")));
    mark = phone->count();
    phone->send(ClientMsg::SetTodoStatus{todo, TodoStatus::done});
    QVERIFY(phone->waitForKind<DashboardSnapshot>(
        mark, [](const DashboardSnapshot &d) { return d.todos.size() == 1 && d.todos.first().status == TodoStatus::done; }));
    QCOMPARE(desk.store->todo(todo)->status, TodoStatus::done);
    mark = phone->count();
    phone->send(ClientMsg::DeleteTodo{todo});
    QVERIFY(phone->waitForKind<DashboardSnapshot>(mark, [](const DashboardSnapshot &d) { return d.todos.isEmpty(); }));
    QVERIFY(desk.store->todos().isEmpty());
}

void TestRemotePairing::revocationAndSwitchingOffCloseLiveConnections()
{
    Desk desk(QStringList{QStringLiteral("read"), kInit, kDone});
    await(desk.store->startSyncServer());
    const quint16 port = *desk.store->syncPort();
    const PairingPayload first = desk.pairingCode();
    const DeviceIdentity key = DeviceIdentity::generate();
    Phone revoked(port, first.hostStaticKey, SyncClient::Mode::pair(first.pairingSecret), QStringLiteral("GONE"), key);
    QVERIFY(revoked.waitForKind<SyncClient::Event::Ready>());
    const PairingPayload second = desk.pairingCode();
    Phone kept(port, second.hostStaticKey, SyncClient::Mode::pair(second.pairingSecret), QStringLiteral("KEPT"),
               DeviceIdentity::generate());
    QVERIFY(kept.waitForKind<SyncClient::Event::Ready>());
    await(desk.store->endPairing());
    QCOMPARE(desk.store->pairedDevices().size(), 2);

    // Revoked: its live connection ends at once, its next one is refused; the other stays.
    await(desk.store->revokeDevice(QStringLiteral("GONE")));
    QVERIFY(revoked.closed());
    QCOMPARE(desk.store->pairedDevices().size(), 1);
    QCOMPARE(desk.store->pairedDevices().first().deviceID, QStringLiteral("KEPT"));
    Phone again(port, first.hostStaticKey, SyncClient::Mode::reconnect(), QStringLiteral("GONE"), key);
    QVERIFY(again.closed());
    QVERIFY(!again.welcomed());
    const qsizetype mark = kept.count();
    kept.send(ClientMsg::ListSessions{});
    QVERIFY(kept.waitForKind<SyncClient::Event::SessionList>(mark));

    // Switched off: every connection ends, also one still in its handshake.
    Phone halfway(port, first.hostStaticKey, SyncClient::Mode::pair(first.pairingSecret), QStringLiteral("LATE"),
                  DeviceIdentity::generate());
    await(desk.store->stopSyncServer());
    QVERIFY(kept.closed());
    QVERIFY(halfway.closed());
    QVERIFY(!halfway.welcomed());
    QVERIFY(!desk.store->syncRunning());
    // Nothing listens any more.
    Phone refused(port, first.hostStaticKey, SyncClient::Mode::reconnect(), QStringLiteral("KEPT"),
                  DeviceIdentity::generate());
    QVERIFY(!refused.connected() || refused.closed());
}

QTEST_MAIN(TestRemotePairing)
#include "tst_remotepairing.moc"
