#include "Coding/JSONCoding.h"
#include "Records/Session.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

const QUuid kMessageA(QStringLiteral("8D6B6C1A-4E0B-4E5D-9C39-9B3B1E3B7A10"));
const QUuid kMessageB(QStringLiteral("1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F"));

Project projectWith(std::optional<GitRef> autoShipBranch)
{
    return Project(ProjectID(QStringLiteral("P")), QStringLiteral("App"), QStringLiteral("/src/app"), "main",
                   std::move(autoShipBranch), std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block,
                   std::nullopt, std::nullopt, Timestamp(0.0), std::nullopt);
}

Session fullSession()
{
    Session s(SessionID(QStringLiteral("S1")), ProjectID(QStringLiteral("P1")), BackendID::codex, Timestamp(700000000.0));
    s.backendSessionID = QStringLiteral("thread-9");
    s.title = QStringLiteral("Fix the build");
    s.status = SessionStatus::awaitingApproval;
    s.worktreePath = QStringLiteral("/src/app/.kelvane/worktrees/fix");
    s.branch = QStringLiteral("kelvane/fix");
    s.baseSHA = QStringLiteral("abc123");
    s.parentRef = QStringLiteral("main");
    s.rootRef = QStringLiteral("main");
    s.parentSessionID = SessionID(QStringLiteral("S0"));
    s.model = QStringLiteral("gpt-5");
    s.effort = QStringLiteral("orchestra");
    s.lastSeq = 42;
    s.transcriptPath = QStringLiteral("/data/sessions/S1/transcript.jsonl");
    s.nativeTranscriptPath = QStringLiteral("/home/u/.codex/x.jsonl");
    s.diffStat = DiffStat{3, 10, 2};
    s.ahead = 1;
    s.behind = -4;
    s.autoMode = true;
    s.autoShip = true;
    s.shipBranch = QStringLiteral("release");
    s.favorite = true;
    s.archived = true;
    s.archivedAt = Timestamp(700000100.0);
    s.unseenCompletion = true;
    s.lastEventWasAutoship = true;
    s.autoShipFailed = true;
    s.autoShipConflict = true;
    s.summary = QStringLiteral("Fixed it");
    s.lastTurnDisposition = TurnDisposition::completed;
    s.setQueuedMessages({QueuedMessage{kMessageA, QStringLiteral("next"), {QueuedAttachment{kMessageB, QStringLiteral("a.png"), QStringLiteral("att/a.png")}}}});
    s.lastUserMessageAt = Timestamp(700000050.0);
    s.updatedAt = Timestamp(700000200.0);
    return s;
}

CodingValue withoutMember(const CodingValue &object, const QString &key)
{
    CodingValue::Map members;
    for (const CodingMapEntry &entry : *object.mapPtr()) {
        if (entry.key != key)
            members.push_back(entry);
    }
    return CodingValue(std::move(members));
}

CodingValue withMember(const CodingValue &object, const QString &key, CodingValue value)
{
    CodingValue::Map members = *withoutMember(object, key).mapPtr();
    members.push_back({key, std::move(value)});
    return CodingValue(std::move(members));
}

std::optional<DecodingError::Kind> decodingFailure(const CodingValue &tree)
{
    try {
        (void)JSON::decode<Session>(JSON::write(tree));
    } catch (const DecodingError &e) {
        return e.kind();
    }
    return std::nullopt;
}

} // namespace

class TestSessionRecord final : public QObject
{
    Q_OBJECT

private slots:
    void shipDestination_data();
    void shipDestination();
    void queuedMessage_data();
    void queuedMessage();
    void newChat();
    void equality();
    void coding();
    void requiredMembers_data();
    void requiredMembers();
    void badMembers_data();
    void badMembers();
};

void TestSessionRecord::shipDestination_data()
{
    QTest::addColumn<std::optional<QString>>("shipBranch");
    QTest::addColumn<std::optional<GitRef>>("projectAutoShip");
    QTest::addColumn<std::optional<QString>>("parentRef");
    QTest::addColumn<QString>("expected");
    const std::optional<QString> none;
    const std::optional<GitRef> noRef;
    QTest::newRow("own branch") << std::optional(QStringLiteral("release")) << std::optional(GitRef("prod")) << none << "release";
    QTest::newRow("own branch trimmed") << std::optional(QStringLiteral(" release/2 ")) << noRef << none << "release/2";
    QTest::newRow("own branch with line breaks") << std::optional(QStringLiteral("\nrelease\r\n")) << noRef << none << "release";
    QTest::newRow("blank own branch") << std::optional(QStringLiteral("   ")) << std::optional(GitRef("prod")) << std::optional(QStringLiteral("x")) << "prod";
    QTest::newRow("project autoship as stored") << none << std::optional(GitRef(" prod ")) << std::optional(QStringLiteral("x")) << " prod ";
    QTest::newRow("empty project autoship wins") << none << std::optional(GitRef("")) << std::optional(QStringLiteral("feature-x")) << "";
    QTest::newRow("parent ref") << none << noRef << std::optional(QStringLiteral("feature-x")) << "feature-x";
    QTest::newRow("default branch") << none << noRef << none << "main";
}

void TestSessionRecord::shipDestination()
{
    QFETCH(std::optional<QString>, shipBranch);
    QFETCH(std::optional<GitRef>, projectAutoShip);
    QFETCH(std::optional<QString>, parentRef);
    QFETCH(QString, expected);
    Session s(SessionID(QStringLiteral("S")), ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp(0.0));
    s.shipBranch = shipBranch;
    s.parentRef = parentRef;
    QCOMPARE(s.shipDestination(projectWith(projectAutoShip)).value(), expected);
}

void TestSessionRecord::queuedMessage_data()
{
    QTest::addColumn<QList<QueuedMessage>>("messages");
    QTest::addColumn<std::optional<QString>>("expected");
    const auto attachment = [](const char *name) { return QueuedAttachment{QUuid::createUuid(), QString::fromUtf8(name), QStringLiteral("att/x")}; };
    QTest::newRow("text and attachments")
        << QList<QueuedMessage>{{kMessageA, QStringLiteral("hello"), {}}, {kMessageB, QString(), {attachment("a.png"), attachment("b.txt")}}}
        << std::optional(QStringLiteral("hello\na.png, b.txt"));
    QTest::newRow("text wins over attachments")
        << QList<QueuedMessage>{{kMessageA, QStringLiteral("see this"), {attachment("a.png")}}} << std::optional(QStringLiteral("see this"));
    QTest::newRow("empty message dropped")
        << QList<QueuedMessage>{{kMessageA, QString(), {}}, {kMessageB, QStringLiteral("later"), {}}} << std::optional(QStringLiteral("later"));
    QTest::newRow("nothing to show") << QList<QueuedMessage>{{kMessageA, QString(), {}}} << std::optional<QString>();
    QTest::newRow("empty queue") << QList<QueuedMessage>{} << std::optional<QString>();
}

void TestSessionRecord::queuedMessage()
{
    QFETCH(QList<QueuedMessage>, messages);
    QFETCH(std::optional<QString>, expected);
    Session s(SessionID(QStringLiteral("S")), ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp(0.0));
    s.setQueuedMessages(messages);
    QCOMPARE(s.queuedMessage, expected);
    QCOMPARE(s.queuedMessages, messages);
}

void TestSessionRecord::newChat()
{
    const Session s(SessionID(QStringLiteral("S")), ProjectID(QStringLiteral("P")), BackendID::grok, Timestamp(12.5));
    QCOMPARE(s.id(), SessionID(QStringLiteral("S")));
    QCOMPARE(s.projectID(), ProjectID(QStringLiteral("P")));
    QCOMPARE(s.backend(), BackendID::grok);
    QCOMPARE(s.createdAt(), Timestamp(12.5));
    QCOMPARE(s.updatedAt, Timestamp(12.5));
    QCOMPARE(s.lastSeq, quint64(0));
    QVERIFY(!s.diffStat && !s.queuedMessage && s.queuedMessages.isEmpty());
}

void TestSessionRecord::equality()
{
    const Session a = fullSession();
    Session b = a;
    QCOMPARE(a, b);
    b.updatedAt = a.updatedAt.addingSeconds(0.001);
    QVERIFY(a != b);
    b = a;
    b.queuedMessages.first().attachments.clear();
    QVERIFY(a != b);
    b = a;
    b.diffStat = DiffStat{3, 10, 3};
    QVERIFY(a != b);
    Session other(SessionID(QStringLiteral("S1")), ProjectID(QStringLiteral("P1")), BackendID::codexExec, a.createdAt());
    QVERIFY(other != a);
}

void TestSessionRecord::coding()
{
    const Session full = fullSession();
    const QByteArray json = JSON::encode(full);
    QVERIFY(json.contains(R"("auto":true)"));
    QVERIFY(json.contains(R"("diffStat":{"added":10,"filesChanged":3,"removed":2})"));
    QVERIFY(json.contains(R"("queuedMessages":[{"attachments":[{"filename":"a.png","id":"1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F","relativePath":"att/a.png"}],"id":"8D6B6C1A-4E0B-4E5D-9C39-9B3B1E3B7A10","text":"next"}])"));
    QCOMPARE(JSON::decode<Session>(json), full);

    // Members in declaration order when the writer keeps the order.
    const Encoder encoder(JSONFormat::instance(JSONOptions::DateStrategy::Iso8601));
    QStringList keys;
    const CodingValue encoded = encoder.encode(full);
    for (const CodingMapEntry &entry : *encoded.mapPtr())
        keys.append(entry.key);
    QCOMPARE(keys.first(), QStringLiteral("id"));
    QCOMPARE(keys.size(), 37);
    QCOMPARE(keys.mid(34), (QStringList{"lastUserMessageAt", "createdAt", "updatedAt"}));

    const Session empty(SessionID(QStringLiteral("S")), ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp(0.0));
    const QByteArray minimal = JSON::encode(empty);
    QVERIFY(!minimal.contains("diffStat") && !minimal.contains("queuedMessage\""));
    QCOMPARE(JSON::decode<Session>(minimal), empty);
}

void TestSessionRecord::requiredMembers_data()
{
    QTest::addColumn<QString>("member");
    for (const char *member : {"id", "projectID", "backend", "title", "status", "lastSeq", "transcriptPath", "auto",
                               "autoShip", "favorite", "archived", "unseenCompletion", "lastEventWasAutoship",
                               "autoShipFailed", "autoShipConflict", "queuedMessages", "createdAt", "updatedAt"})
        QTest::newRow(member) << QString::fromLatin1(member);
}

void TestSessionRecord::requiredMembers()
{
    QFETCH(QString, member);
    const Encoder encoder(JSONFormat::instance(JSONOptions::DateStrategy::Iso8601));
    const CodingValue tree = encoder.encode(fullSession());
    QCOMPARE(decodingFailure(withoutMember(tree, member)), std::optional(DecodingError::Kind::KeyNotFound));
    QCOMPARE(decodingFailure(withMember(tree, member, CodingValue())), std::optional(DecodingError::Kind::ValueNotFound));
}

void TestSessionRecord::badMembers_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<CodingValue>("value");
    QTest::addColumn<std::optional<DecodingError::Kind>>("failure");
    const auto none = std::optional<DecodingError::Kind>();
    QTest::newRow("unknown backend") << "backend" << CodingValue(QStringLiteral("gemini")) << std::optional(DecodingError::Kind::DataCorrupted);
    QTest::newRow("status case") << "status" << CodingValue(QStringLiteral("Running")) << std::optional(DecodingError::Kind::DataCorrupted);
    QTest::newRow("unknown disposition") << "lastTurnDisposition" << CodingValue(QStringLiteral("done")) << std::optional(DecodingError::Kind::DataCorrupted);
    QTest::newRow("flag as number") << "favorite" << CodingValue::fromInt64(1) << std::optional(DecodingError::Kind::TypeMismatch);
    QTest::newRow("negative sequence") << "lastSeq" << CodingValue::fromInt64(-1) << std::optional(DecodingError::Kind::DataCorrupted);
    QTest::newRow("diff without removed") << "diffStat"
                                          << CodingValue(CodingValue::Map{{QStringLiteral("filesChanged"), CodingValue::fromInt64(1)},
                                                                          {QStringLiteral("added"), CodingValue::fromInt64(1)}})
                                          << std::optional(DecodingError::Kind::KeyNotFound);
    QTest::newRow("bad message id") << "queuedMessages"
                                    << CodingValue(CodingValue::Array{CodingValue(CodingValue::Map{
                                           {QStringLiteral("id"), CodingValue(QStringLiteral("not-a-uuid"))},
                                           {QStringLiteral("text"), CodingValue(QString())},
                                           {QStringLiteral("attachments"), CodingValue(CodingValue::Array{})}})})
                                    << std::optional(DecodingError::Kind::DataCorrupted);
    QTest::newRow("null optional") << "summary" << CodingValue() << none;
    QTest::newRow("null diff") << "diffStat" << CodingValue() << none;
}

void TestSessionRecord::badMembers()
{
    QFETCH(QString, member);
    QFETCH(CodingValue, value);
    QFETCH(std::optional<DecodingError::Kind>, failure);
    const Encoder encoder(JSONFormat::instance(JSONOptions::DateStrategy::Iso8601));
    QCOMPARE(decodingFailure(withMember(encoder.encode(fullSession()), member, value)), failure);
}

QTEST_GUILESS_MAIN(TestSessionRecord)
#include "tst_sessionrecord.moc"
