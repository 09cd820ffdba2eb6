#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "Sync/MessageEnvelope.h"
#include "Thrown.h"

#include <QtTest/QtTest>

using namespace kelvane;
using test::thrown;

Q_DECLARE_METATYPE(kelvane::ClientMsg)
Q_DECLARE_METATYPE(kelvane::HostMsg)

namespace {

const SessionID kChat(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));

WireSessionSummary summary()
{
    WireSessionSummary s;
    s.sessionID = kChat;
    s.projectID = ProjectID(QStringLiteral("P1"));
    s.projectName = QStringLiteral("Kelvane");
    s.backend = BackendID::codex;
    s.status = SessionStatus::running;
    s.title = QStringLiteral("Fix");
    s.lastSeq = 3;
    s.updatedAt = Timestamp(10.5);
    return s;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A map of the given text members, as a peer would send it.
QByteArray mapOf(std::initializer_list<std::pair<const char *, CodingValue>> members)
{
    CodingValue::Map map;
    for (const auto &[key, value] : members)
        map.push_back({QString::fromLatin1(key), value});
    return CBOREncoder::write(CodingValue(std::move(map)));
}

CodingValue text(const char *s)
{
    return CodingValue(QString::fromLatin1(s));
}

} // namespace

// Every case against bytes worked out by hand from the canonical form (sorted keys, "t" first),
// read back to an equal message.
class TestMessageEnvelope final : public QObject
{
    Q_OBJECT

private slots:
    void clientBytes_data();
    void clientBytes();
    void hostBytes_data();
    void hostBytes();
    void clientDecodeFailures_data();
    void clientDecodeFailures();
    void hostTags();
    void nullOptionalReadsAbsent();
    void sessionListKeepsOrder();
};

void TestMessageEnvelope::clientBytes_data()
{
    QTest::addColumn<ClientMsg>("message");
    QTest::addColumn<QByteArray>("bytes");
    using C = ClientMsg;
    QTest::newRow("hello") << C(Hello{1, QStringLiteral("phone-1"), QStringLiteral("Pocket"), DeviceScope::approve,
                                      QStringLiteral("tok")})
                           << hex("a661746568656c6c6f6864657669636549446770686f6e652d316970757368546f6b656e63746f6b6a73636f7065436c61696d67617070726f76656b6465766963654c6162656c66506f636b65746f70726f746f636f6c56657273696f6e01");
    QTest::newRow("subscribe") << C(Subscribe{kChat, 41, Verbosity::full}) << hex("a46174697375627363726962656873696e636553657118296973657373696f6e4944782443304646454530302d313233342d344142432d384445462d30313233343536373839414269766572626f736974796466756c6c");
    QTest::newRow("unsubscribe") << C(C::Unsubscribe{kChat}) << hex("a261746b756e7375627363726962656973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("approvalRespond") << C(C::ApprovalRespond{ApprovalID(QStringLiteral("A1")),
                                                             Decision::Deny{QStringLiteral("no")}})
                                     << hex("a361746f617070726f76616c526573706f6e64686465636973696f6ea264747970656464656e7966726561736f6e626e6f6a617070726f76616c4944624131");
    QTest::newRow("sendInput") << C(C::SendInput{kChat, AgentInput::fromText(QStringLiteral("hi"))})
                               << hex("a361746973656e64496e70757465696e707574a165706172747381a26474657874626869647479706564746578746973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("interrupt") << C(C::Interrupt{kChat}) << hex("a2617469696e746572727570746973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("startChat") << C(C::StartChat{StartChatRequest{ProjectID(QStringLiteral("P1")), QStringLiteral("go"),
                                                                  std::nullopt, std::nullopt, std::nullopt, true, false}})
                               << hex("a26174697374617274436861746772657175657374a4646175746ff4676d65737361676562676f6970726f6a65637449446250316b757365576f726b74726565f5");
    QTest::newRow("captureTodo") << C(C::CaptureTodo{CaptureTodoRequest{QStringLiteral("buy"), std::nullopt}})
                                 << hex("a261746b63617074757265546f646f6772657175657374a1647465787463627579");
    QTest::newRow("dispatchTodo") << C(C::DispatchTodo{TodoID(QStringLiteral("T1")), ProjectID(QStringLiteral("P1"))})
                                  << hex("a361746c6469737061746368546f646f66746f646f49446254316970726f6a6563744944625031");
    QTest::newRow("setTodoStatus") << C(C::SetTodoStatus{TodoID(QStringLiteral("T1")), TodoStatus::done})
                                   << hex("a361746d736574546f646f53746174757366746f646f49446254316a746f646f53746174757364646f6e65");
    QTest::newRow("deleteTodo") << C(C::DeleteTodo{TodoID(QStringLiteral("T1"))}) << hex("a261746a64656c657465546f646f66746f646f4944625431");
    QTest::newRow("renameSession") << C(C::RenameSession{kChat, QStringLiteral("New")}) << hex("a361746d72656e616d6553657373696f6e657469746c65634e65776973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setFavorite") << C(C::SetFavorite{kChat, true}) << hex("a361746b7365744661766f7269746564666c6167f56973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setArchived") << C(C::SetArchived{kChat, false}) << hex("a361746b736574417263686976656464666c6167f46973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("deleteSession") << C(C::DeleteSession{kChat}) << hex("a261746d64656c65746553657373696f6e6973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("integrate") << C(C::Integrate{kChat, IntegrationMode::squash}) << hex("a3617469696e74656772617465646d6f6465667371756173686973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("discard") << C(C::Discard{kChat}) << hex("a2617467646973636172646973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setSessionModel absent") << C(C::SetSessionModel{kChat, std::nullopt})
                                            << hex("a261746f73657453657373696f6e4d6f64656c6973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setSessionModel") << C(C::SetSessionModel{kChat, QStringLiteral("gpt")}) << hex("a361746f73657453657373696f6e4d6f64656c656d6f64656c636770746973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setSessionEffort") << C(C::SetSessionEffort{kChat, QStringLiteral("high")})
                                      << hex("a361747073657453657373696f6e4566666f7274666566666f727464686967686973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setSessionAuto") << C(C::SetSessionAuto{kChat, true}) << hex("a361746e73657453657373696f6e4175746f64666c6167f56973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setSessionAutoShip") << C(C::SetSessionAutoShip{kChat, false}) << hex("a361747273657453657373696f6e4175746f5368697064666c6167f46973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setSessionShipBranch") << C(C::SetSessionShipBranch{kChat, QStringLiteral("main")})
                                          << hex("a361747473657453657373696f6e536869704272616e6368666272616e6368646d61696e6973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("setSessionShipBranch absent") << C(C::SetSessionShipBranch{kChat, std::nullopt})
                                                 << hex("a261747473657453657373696f6e536869704272616e63686973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    QTest::newRow("listSessions") << C(C::ListSessions{}) << hex("a161746c6c69737453657373696f6e73");
    QTest::newRow("listDashboard") << C(C::ListDashboard{}) << hex("a161746d6c69737444617368626f617264");
    QTest::newRow("ping") << C(C::Ping{}) << hex("a161746470696e67");
}

void TestMessageEnvelope::clientBytes()
{
    QFETCH(ClientMsg, message);
    QFETCH(QByteArray, bytes);
    const QByteArray encoded = CBOREncoder().encode(message);
    QCOMPARE(encoded.toHex(), bytes.toHex());
    QCOMPARE(encoded.mid(1, 2), QByteArray("\x61t", 2)); // "t" is the first entry
    const ClientMsg decoded = CBORDecoder().decode<ClientMsg>(bytes);
    QCOMPARE(decoded.tag(), message.tag());
    QVERIFY(decoded == message);
}

void TestMessageEnvelope::hostBytes_data()
{
    QTest::addColumn<HostMsg>("message");
    QTest::addColumn<QByteArray>("bytes");
    using H = HostMsg;
    const Welcome welcome{1, DeviceScope::control, HostInfo{QStringLiteral("H"), QStringLiteral("Desk")},
                          WireCapabilities{true, {AlwaysScope::session, AlwaysScope::toolName}},
                          WireModelCatalog::empty()};
    QTest::newRow("welcome") << H(welcome) << hex("a661746777656c636f6d6564686f7374a266686f73744944614868686f73744e616d65644465736b6c6361706162696c6974696573a271616c6c6f77416c7761797353636f706573826773657373696f6e68746f6f6c4e616d657263616e4d6f64696679546f6f6c496e707574f56c6772616e74656453636f706567636f6e74726f6c6c6d6f64656c436174616c6f67a66667726f757073806d66616c6c6261636b4d6f64656c606e66616c6c6261636b4566666f72746468696768716f726368657374726153656e74696e656c696f7263686573747261726566666f7274446973706c61794e616d6573a0781c6f72636865737472615265717569726573436f6e74726f6c4e6f746578185265717569726573204b656c76616e6520436f6e74726f6c6f70726f746f636f6c56657273696f6e01");
    QTest::newRow("sessionList empty") << H(H::SessionList{}) << hex("a261746b73657373696f6e4c69737465696e70757480");
    QTest::newRow("sessionList") << H(H::SessionList{{summary()}}) << hex("a261746b73657373696f6e4c69737465696e70757481ae646175746ff4657469746c6563466978666272616e636860667374617475736772756e6e696e67676261636b656e6465636f646578676c61737453657103686172636869766564f4686175746f53686970f4686661766f72697465f46970726f6a65637449446250316973657373696f6e4944782443304646454530302d313233342d344142432d384445462d30313233343536373839414269757064617465644174fb40250000000000006b70726f6a6563744e616d65674b656c76616e657470656e64696e67417070726f76616c436f756e7400");
    QTest::newRow("snapshot") << H(SessionSnapshot{summary(), {}, {}, 7}) << hex("a5617468736e617073686f7466637572736f72076773756d6d617279ae646175746ff4657469746c6563466978666272616e636860667374617475736772756e6e696e67676261636b656e6465636f646578676c61737453657103686172636869766564f4686175746f53686970f4686661766f72697465f46970726f6a65637449446250316973657373696f6e4944782443304646454530302d313233342d344142432d384445462d30313233343536373839414269757064617465644174fb40250000000000006b70726f6a6563744e616d65674b656c76616e657470656e64696e67417070726f76616c436f756e74006c726563656e744576656e7473807070656e64696e67417070726f76616c7380");
    QTest::newRow("events") << H(EventBatch{kChat, {}}) << hex("a36174666576656e7473666576656e7473806973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    ApprovalRequest request;
    request.id = ApprovalID(QStringLiteral("A1"));
    request.sessionID = kChat;
    request.toolName = QStringLiteral("Bash");
    request.input = JSONValue::object({{QStringLiteral("cmd"), JSONValue("ls")}});
    request.title = QStringLiteral("Run ls");
    request.risk = Risk::execute;
    request.createdAt = Timestamp(2.0);
    QTest::newRow("approvalRequested") << H(request) << hex("a8617471617070726f76616c526571756573746564626964624131647269736b676578656375746565696e707574a163636d64626c73657469746c656652756e206c7368746f6f6c4e616d65644261736869637265617465644174fb40000000000000006973657373696f6e4944782443304646454530302d313233342d344142432d384445462d303132333435363738394142");
    const ApprovalResolved resolved{ApprovalID(QStringLiteral("A1")), Decision::Allow{std::nullopt},
                                    QStringLiteral("mac-ui"), Timestamp(1.5)};
    QTest::newRow("approvalResolved") << H(resolved) << hex("a5617470617070726f76616c5265736f6c766564626964624131686465636973696f6ea1647479706565616c6c6f7769646563696465644174fb3ff800000000000069646563696465644279666d61632d7569");
    QTest::newRow("sessionUpdated") << H(H::SessionUpdated{summary()}) << hex("af61746e73657373696f6e55706461746564646175746ff4657469746c6563466978666272616e636860667374617475736772756e6e696e67676261636b656e6465636f646578676c61737453657103686172636869766564f4686175746f53686970f4686661766f72697465f46970726f6a65637449446250316973657373696f6e4944782443304646454530302d313233342d344142432d384445462d30313233343536373839414269757064617465644174fb40250000000000006b70726f6a6563744e616d65674b656c76616e657470656e64696e67417070726f76616c436f756e7400");
    QTest::newRow("dashboard") << H(DashboardSnapshot::empty()) << hex("a561746964617368626f61726465746f646f738066636f756e7473a66563686174730066746f6b656e7300686d65737361676573006870726f6a65637473006a61637469766544617973006b616374697665436861747300686163746976697479806870726f6a6563747380");
    QTest::newRow("error") << H(WireError(WireError::Code::unauthorized, QStringLiteral("scope too low")))
                           << hex("a36174656572726f7264636f64656c756e617574686f72697a6564676d6573736167656d73636f706520746f6f206c6f77");
    QTest::newRow("unknown") << H(H::Unknown{QStringLiteral("futureThing")}) << hex("a161746b6675747572655468696e67");
    QTest::newRow("pong") << H(H::Pong{}) << hex("a1617464706f6e67");
    // Its bytes are pong's, and so it reads back as pong.
    QTest::newRow("unknown pong") << H(H::Unknown{QStringLiteral("pong")}) << hex("a1617464706f6e67");
}

void TestMessageEnvelope::hostBytes()
{
    QFETCH(HostMsg, message);
    QFETCH(QByteArray, bytes);
    const QByteArray encoded = CBOREncoder().encode(message);
    QCOMPARE(encoded.toHex(), bytes.toHex());
    const HostMsg decoded = CBORDecoder().decode<HostMsg>(bytes);
    QCOMPARE(decoded.tag(), message.tag());
    QVERIFY(decoded == message);
}

void TestMessageEnvelope::clientDecodeFailures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description");
    const auto chat = CodingValue(kChat.rawValue());
    using K = DecodingError::Kind;
    QTest::newRow("pong is no client tag") << mapOf({{"t", text("pong")}}) << int(K::DataCorrupted)
                                           << QStringLiteral("Unknown ClientMsg pong");
    QTest::newRow("tags compare exactly") << mapOf({{"t", text("Hello")}}) << int(K::DataCorrupted)
                                          << QStringLiteral("Unknown ClientMsg Hello");
    QTest::newRow("no tag") << mapOf({{"sessionID", chat}}) << int(K::KeyNotFound) << QString();
    QTest::newRow("tag not text") << mapOf({{"t", CodingValue::fromInt64(1)}}) << int(K::TypeMismatch) << QString();
    QTest::newRow("not a map") << hex("8100") << int(K::TypeMismatch) << QString();
    QTest::newRow("setFavorite without flag") << mapOf({{"t", text("setFavorite")}, {"sessionID", chat}})
                                              << int(K::KeyNotFound) << QString();
    QTest::newRow("renameSession without title") << mapOf({{"t", text("renameSession")}, {"sessionID", chat}})
                                                 << int(K::KeyNotFound) << QString();
    QTest::newRow("approvalRespond without decision")
        << mapOf({{"t", text("approvalRespond")}, {"approvalID", text("A1")}}) << int(K::KeyNotFound) << QString();
    QTest::newRow("hello without deviceLabel")
        << mapOf({{"t", text("hello")},
                  {"protocolVersion", CodingValue::fromInt64(1)},
                  {"deviceID", text("d")},
                  {"scopeClaim", text("view")}})
        << int(K::KeyNotFound) << QString();
    QTest::newRow("flag of the wrong kind") << mapOf({{"t", text("setArchived")}, {"sessionID", chat}, {"flag", text("true")}})
                                            << int(K::TypeMismatch) << QString();
    QTest::newRow("unknown scope") << mapOf({{"t", text("hello")},
                                             {"protocolVersion", CodingValue::fromInt64(1)},
                                             {"deviceID", text("d")},
                                             {"deviceLabel", text("l")},
                                             {"scopeClaim", text("admin")}})
                                   << int(K::DataCorrupted) << QString();
    QTest::newRow("unknown mode") << mapOf({{"t", text("integrate")}, {"sessionID", chat}, {"mode", text("Merge")}})
                                  << int(K::DataCorrupted) << QString();
}

void TestMessageEnvelope::clientDecodeFailures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(QString, description);
    const auto error = thrown<DecodingError>([&] { (void)CBORDecoder().decode<ClientMsg>(bytes); });
    QVERIFY(error);
    QCOMPARE(int(error->kind()), kind);
    if (!description.isEmpty())
        QCOMPARE(error->description(), description);
}

void TestMessageEnvelope::hostTags()
{
    // Unknown host tags never fail; known ones with an incomplete payload do.
    const HostMsg ping = CBORDecoder().decode<HostMsg>(mapOf({{"t", text("ping")}, {"sessionID", text("x")}}));
    QVERIFY(ping.as<HostMsg::Unknown>());
    QCOMPARE(ping.as<HostMsg::Unknown>()->tag, QStringLiteral("ping"));
    QVERIFY(!(ping == HostMsg(HostMsg::Pong{})));
    QVERIFY(thrown<DecodingError>([] { (void)CBORDecoder().decode<HostMsg>(mapOf({{"t", text("error")}})); }));
    QVERIFY(thrown<DecodingError>([] { (void)CBORDecoder().decode<HostMsg>(mapOf({{"code", text("malformed")}})); }));
    // A client ping with an extra key is still a ping.
    const ClientMsg clientPing = CBORDecoder().decode<ClientMsg>(mapOf({{"t", text("ping")}, {"sessionID", text("x")}}));
    QVERIFY(clientPing.as<ClientMsg::Ping>());
    // A welcome of an older host without a catalog offers no models.
    const HostMsg welcome = CBORDecoder().decode<HostMsg>(
        mapOf({{"t", text("welcome")},
               {"protocolVersion", CodingValue::fromInt64(1)},
               {"grantedScope", text("view")},
               {"host", CodingValue(CodingValue::Map{{QStringLiteral("hostID"), text("h")}, {QStringLiteral("hostName"), text("n")}})},
               {"capabilities", CodingValue(CodingValue::Map{{QStringLiteral("canModifyToolInput"), CodingValue(false)},
                                                             {QStringLiteral("allowAlwaysScopes"), CodingValue(CodingValue::Array{})}})}}));
    QVERIFY(welcome.as<Welcome>());
    QVERIFY(welcome.as<Welcome>()->modelCatalog == WireModelCatalog::empty());
}

void TestMessageEnvelope::nullOptionalReadsAbsent()
{
    const ClientMsg m = CBORDecoder().decode<ClientMsg>(
        mapOf({{"t", text("setSessionModel")}, {"sessionID", CodingValue(kChat.rawValue())}, {"model", CodingValue()}}));
    QVERIFY(m.as<ClientMsg::SetSessionModel>());
    QVERIFY(!m.as<ClientMsg::SetSessionModel>()->model);
}

void TestMessageEnvelope::sessionListKeepsOrder()
{
    WireSessionSummary second = summary();
    second.sessionID = SessionID(QStringLiteral("B"));
    second.title = QStringLiteral("Second");
    const HostMsg list(HostMsg::SessionList{{summary(), second}});
    const HostMsg back = CBORDecoder().decode<HostMsg>(CBOREncoder().encode(list));
    QVERIFY(back.as<HostMsg::SessionList>());
    QCOMPARE(back.as<HostMsg::SessionList>()->sessions.size(), 2);
    QCOMPARE(back.as<HostMsg::SessionList>()->sessions[1].title, QStringLiteral("Second"));
    QVERIFY(back == list);
}

QTEST_GUILESS_MAIN(TestMessageEnvelope)
#include "tst_messageenvelope.moc"
