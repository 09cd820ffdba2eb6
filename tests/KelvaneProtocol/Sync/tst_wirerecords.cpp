#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "Sync/Dashboard.h"
#include "Sync/WireMessages.h"
#include "Sync/WireModelCatalog.h"
#include "Thrown.h"

#include <QtTest/QtTest>

using namespace kelvane;
using test::thrown;

Q_DECLARE_METATYPE(kelvane::CodingValue)

namespace {

CodingValue textValue(const QString &s)
{
    return CodingValue(s);
}

CodingValue::Map requiredSummary()
{
    return {{QStringLiteral("sessionID"), textValue(QStringLiteral("S"))},
            {QStringLiteral("projectID"), textValue(QStringLiteral("P"))},
            {QStringLiteral("projectName"), textValue(QStringLiteral("Proj"))},
            {QStringLiteral("backend"), textValue(QStringLiteral("grok"))},
            {QStringLiteral("status"), textValue(QStringLiteral("idle"))},
            {QStringLiteral("title"), textValue(QStringLiteral("T"))},
            {QStringLiteral("branch"), textValue(QString())},
            {QStringLiteral("lastSeq"), CodingValue::fromUInt64(9)},
            {QStringLiteral("updatedAt"), CodingValue(12.0)}};
}

CodingValue::Map without(CodingValue::Map map, const QString &key)
{
    std::erase_if(map, [&](const CodingMapEntry &e) { return e.key == key; });
    return map;
}

CodingValue::Map with(CodingValue::Map map, const QString &key, CodingValue value)
{
    map.push_back({key, std::move(value)});
    return map;
}

template<class T>
T decodeMap(const CodingValue::Map &map)
{
    return CBORDecoder().decode<T>(CBOREncoder::write(CodingValue(map)));
}

// The keys of the record's encoded map, in wire order.
template<class T>
QStringList keysOf(const T &record)
{
    const CodingValue tree = CBORDecoder::parse(CBOREncoder().encode(record));
    QStringList keys;
    for (const CodingMapEntry &e : *tree.mapPtr())
        keys.append(e.key);
    return keys;
}

WireModelCatalog::Model model(const char *sku, BackendID backend, QStringList efforts = {QStringLiteral("low")})
{
    return {QString::fromLatin1(sku), QStringLiteral("Name of ") + QString::fromLatin1(sku), backend, std::nullopt,
            100'000, std::move(efforts), QStringLiteral("Reasoning")};
}

} // namespace

class TestWireRecords final : public QObject
{
    Q_OBJECT

private slots:
    void summaryDefaults();
    void summaryFailures_data();
    void summaryFailures();
    void optionalKeys();
    void scopeOrder();
    void enumerationTexts_data();
    void enumerationTexts();
    void dashboardDefaults();
    void dashboardKeys();
    void catalogCoding();
    void emptyCatalogLookups();
    void catalogLookups();
    void orchestra_data();
    void orchestra();
};

void TestWireRecords::summaryDefaults()
{
    const WireSessionSummary s = decodeMap<WireSessionSummary>(requiredSummary());
    QCOMPARE(s.pendingApprovalCount, 0);
    QVERIFY(!s.favorite && !s.archived && !s.autoMode && !s.autoShip);
    QVERIFY(!s.disposition && !s.diffStat && !s.queuedMessage && !s.model && !s.effort && !s.shipBranch
            && !s.contextInputTokens);
    QCOMPARE(s.lastSeq, 9u);
    QCOMPARE(s.updatedAt, Timestamp(12.0));
    // The nine required keys and the five defaulted ones.
    QCOMPARE(keysOf(s).size(), 14);
    QVERIFY(!keysOf(s).contains(QStringLiteral("contextInputTokens")));
    // A defaulted key holding null reads as its default.
    QVERIFY(!decodeMap<WireSessionSummary>(with(requiredSummary(), QStringLiteral("favorite"), CodingValue())).favorite);
}

void TestWireRecords::summaryFailures_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<CodingValue>("value"); // null: the key is left out
    QTest::addColumn<int>("kind");
    QTest::newRow("no updatedAt") << QStringLiteral("updatedAt") << CodingValue() << int(DecodingError::Kind::KeyNotFound);
    QTest::newRow("no branch") << QStringLiteral("branch") << CodingValue() << int(DecodingError::Kind::KeyNotFound);
    QTest::newRow("favorite as text") << QStringLiteral("favorite") << textValue(QStringLiteral("true"))
                                      << int(DecodingError::Kind::TypeMismatch);
    QTest::newRow("unknown backend") << QStringLiteral("backend") << textValue(QStringLiteral("claude"))
                                     << int(DecodingError::Kind::DataCorrupted);
}

void TestWireRecords::summaryFailures()
{
    QFETCH(QString, key);
    QFETCH(CodingValue, value);
    QFETCH(int, kind);
    CodingValue::Map map = without(requiredSummary(), key);
    if (!value.isNull())
        map = with(map, key, value);
    const auto error = thrown<DecodingError>([&] { (void)decodeMap<WireSessionSummary>(map); });
    QVERIFY(error);
    QCOMPARE(int(error->kind()), kind);
}

void TestWireRecords::optionalKeys()
{
    const Hello hello = decodeMap<Hello>({{QStringLiteral("protocolVersion"), CodingValue::fromInt64(1)},
                                          {QStringLiteral("deviceID"), textValue(QStringLiteral("d"))},
                                          {QStringLiteral("deviceLabel"), textValue(QStringLiteral("l"))},
                                          {QStringLiteral("scopeClaim"), textValue(QStringLiteral("control"))}});
    QVERIFY(!hello.pushToken);
    QVERIFY(!keysOf(hello).contains(QStringLiteral("pushToken")));
    // 0 is a value, not absence.
    QVERIFY(keysOf(Subscribe{SessionID(QStringLiteral("S")), 0, Verbosity::coalesced}).contains(QStringLiteral("sinceSeq")));
    QVERIFY(!decodeMap<Subscribe>({{QStringLiteral("sessionID"), textValue(QStringLiteral("S"))},
                                   {QStringLiteral("verbosity"), textValue(QStringLiteral("full"))}})
                 .sinceSeq);
    QCOMPARE(keysOf(WireError(WireError::Code::unauthorized, QStringLiteral("scope too low"))),
             (QStringList{QStringLiteral("code"), QStringLiteral("message")}));
    const Welcome welcome;
    QVERIFY(keysOf(welcome).contains(QStringLiteral("modelCatalog")));
}

void TestWireRecords::scopeOrder()
{
    QVERIFY(DeviceScope::approve < DeviceScope::control);
    QVERIFY(!(DeviceScope::control < DeviceScope::control));
    QVERIFY(DeviceScope::control <= DeviceScope::control);
    QVERIFY(!(DeviceScope::view >= DeviceScope::approve));
    QVERIFY(DeviceScope::view < DeviceScope::approve);
}

void TestWireRecords::enumerationTexts_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<bool>("known");
    for (const char *raw : {"view", "approve", "control", "statusOnly", "coalesced", "full", "merge", "squash", "rebase"})
        QTest::newRow(raw) << QString::fromLatin1(raw) << true;
    QTest::newRow("View") << QStringLiteral("View") << false;
    QTest::newRow("Full") << QStringLiteral("Full") << false;
    QTest::newRow("admin") << QStringLiteral("admin") << false;
}

void TestWireRecords::enumerationTexts()
{
    QFETCH(QString, raw);
    QFETCH(bool, known);
    const bool decodes = fromRawValue<DeviceScope>(raw) || fromRawValue<Verbosity>(raw) || fromRawValue<IntegrationMode>(raw);
    QCOMPARE(decodes, known);
    if (!known) {
        const auto error = thrown<DecodingError>([&] { (void)CBORDecoder().decode<DeviceScope>(CBOREncoder::write(textValue(raw))); });
        QVERIFY(error);
        QCOMPARE(error->kind(), DecodingError::Kind::DataCorrupted);
    }
}

void TestWireRecords::dashboardDefaults()
{
    const auto zero = CodingValue::fromInt64(0);
    const CodingValue::Map counts{{QStringLiteral("projects"), CodingValue::fromInt64(1)},
                                  {QStringLiteral("chats"), CodingValue::fromInt64(2)},
                                  {QStringLiteral("activeChats"), zero},
                                  {QStringLiteral("messages"), CodingValue::fromInt64(4)},
                                  {QStringLiteral("activeDays"), CodingValue::fromInt64(5)}};
    QCOMPARE(decodeMap<DashboardCounts>(counts), (DashboardCounts{1, 2, 0, 4, 5, 0}));
    QVERIFY(thrown<DecodingError>([&] { (void)decodeMap<DashboardCounts>(without(counts, QStringLiteral("chats"))); }));

    const CodingValue::Map day{{QStringLiteral("day"), CodingValue(86400.0)}, {QStringLiteral("count"), CodingValue::fromInt64(3)}};
    QCOMPARE(decodeMap<ActivityDay>(day).tokens, 0);
    QVERIFY(thrown<DecodingError>([&] { (void)decodeMap<ActivityDay>(without(day, QStringLiteral("count"))); }));

    const CodingValue::Map project{{QStringLiteral("id"), textValue(QStringLiteral("P"))},
                                   {QStringLiteral("name"), textValue(QStringLiteral("n"))},
                                   {QStringLiteral("defaultBranch"), textValue(QStringLiteral("main"))},
                                   {QStringLiteral("sessionCount"), zero},
                                   {QStringLiteral("activeCount"), zero}};
    const WireProject p = decodeMap<WireProject>(project);
    QVERIFY(!p.isKelvaneControlled);
    QVERIFY(keysOf(p).contains(QStringLiteral("isKelvaneControlled")));

    // The envelope's tag beside a snapshot's keys is ignored.
    const DashboardSnapshot empty = DashboardSnapshot::empty();
    const CodingValue tree = CBORDecoder::parse(CBOREncoder().encode(empty));
    CodingValue::Map tagged = *tree.mapPtr();
    tagged.push_back({QStringLiteral("t"), textValue(QStringLiteral("dashboard"))});
    QCOMPARE(decodeMap<DashboardSnapshot>(tagged), empty);
}

void TestWireRecords::dashboardKeys()
{
    const WireTodo todo{TodoID(QStringLiteral("T")), QStringLiteral("x"), std::nullopt, std::nullopt, std::nullopt,
                        TodoStatus::open, std::nullopt, Timestamp(1.0)};
    QCOMPARE(keysOf(todo), (QStringList{QStringLiteral("id"), QStringLiteral("text"), QStringLiteral("status"),
                                        QStringLiteral("updatedAt")}));
    StartChatRequest start{ProjectID(QStringLiteral("P")), QStringLiteral("go"), std::nullopt, std::nullopt,
                           std::nullopt, false, std::nullopt};
    QCOMPARE(keysOf(start).size(), 3);
    const CodingValue tree = CBORDecoder::parse(CBOREncoder().encode(start));
    QVERIFY(thrown<DecodingError>([&] { (void)decodeMap<StartChatRequest>(without(*tree.mapPtr(), QStringLiteral("useWorktree"))); }));
    StartChatRequest withFalse = start;
    withFalse.autoMode = false;
    const StartChatRequest readFalse = CBORDecoder().decode<StartChatRequest>(CBOREncoder().encode(withFalse));
    QCOMPARE(readFalse.autoMode, std::optional<bool>(false));
    QVERIFY(!(readFalse == start));
    QCOMPARE(keysOf(CaptureTodoRequest{QStringLiteral("x"), std::nullopt}), QStringList{QStringLiteral("text")});

    const WireTodo other{TodoID(QStringLiteral("U")), QStringLiteral("y"), QStringLiteral("s"), ProjectID(QStringLiteral("P")),
                         QStringLiteral("Proj"), TodoStatus::done, SessionID(QStringLiteral("S")), Timestamp(2.0)};
    const DashboardSnapshot a{DashboardCounts{1, 1, 1, 1, 1, 1}, {ActivityDay{Timestamp(0.0), 2, 7}}, {}, {todo, other}};
    DashboardSnapshot b = a;
    std::swap(b.todos[0], b.todos[1]);
    QVERIFY(!(a == b));
    QCOMPARE(CBORDecoder().decode<DashboardSnapshot>(CBOREncoder().encode(a)), a);
    // Six zero counts and three empty lists.
    const CodingValue emptyTree = CBORDecoder::parse(CBOREncoder().encode(DashboardSnapshot::empty()));
    QCOMPARE(emptyTree.member(u"counts")->mapPtr()->size(), size_t(6));
    QCOMPARE(emptyTree.member(u"todos")->arrayPtr()->size(), size_t(0));
}

void TestWireRecords::catalogCoding()
{
    WireModelCatalog catalog = WireModelCatalog::empty();
    WireModelCatalog::Model badged = model("a", BackendID::claudeCode);
    badged.contextBadge = QStringLiteral("1M");
    catalog.groups = {{badged, model("b", BackendID::codex)}, {model("c", BackendID::grok)}};
    catalog.effortDisplayNames = {{QStringLiteral("xhigh"), QStringLiteral("Extra high")}, {QStringLiteral("low"), QStringLiteral("Low")}};
    QCOMPARE(CBORDecoder().decode<WireModelCatalog>(CBOREncoder().encode(catalog)), catalog);
    const WireModelCatalog::Model plain = model("d", BackendID::codex);
    QVERIFY(!keysOf(plain).contains(QStringLiteral("contextBadge")));
    QCOMPARE(CBORDecoder().decode<WireModelCatalog::Model>(CBOREncoder().encode(plain)), plain);
    const CodingValue tree = CBORDecoder::parse(CBOREncoder().encode(plain));
    QVERIFY(thrown<DecodingError>([&] { (void)decodeMap<WireModelCatalog::Model>(without(*tree.mapPtr(), QStringLiteral("contextWindow"))); }));
    // Groups in another order are another catalog.
    WireModelCatalog swapped = catalog;
    std::swap(swapped.groups[0], swapped.groups[1]);
    QVERIFY(!(swapped == catalog));
}

void TestWireRecords::emptyCatalogLookups()
{
    const WireModelCatalog c = WireModelCatalog::empty();
    QCOMPARE(c.orchestraSentinel, QStringLiteral("orchestra"));
    QCOMPARE(c.orchestraRequiresControlNote, QStringLiteral("Requires Kelvane Control"));
    QVERIFY(!c.model(QStringLiteral("x")));
    for (BackendID b : {BackendID::claudeCode, BackendID::codex, BackendID::codexExec, BackendID::grok})
        QVERIFY(c.models(b).isEmpty());
    QCOMPARE(c.efforts(QStringLiteral("x")), QStringList{QStringLiteral("high")});
    QCOMPARE(c.efforts(std::nullopt), QStringList{QStringLiteral("high")});
    QCOMPARE(c.displayName(std::nullopt), QString());
    QCOMPARE(c.displayName(QStringLiteral("x")), QStringLiteral("x"));
    QVERIFY(!c.contextBadge(QStringLiteral("x")));
    QCOMPARE(c.contextWindow(QStringLiteral("x")), 200'000);
    QCOMPARE(c.effortNoun(std::nullopt), QStringLiteral("Effort"));
    QCOMPARE(c.effortDisplayName(QStringLiteral("max")), QStringLiteral("max"));
}

void TestWireRecords::catalogLookups()
{
    WireModelCatalog c = WireModelCatalog::empty();
    c.fallbackModel = QStringLiteral("a");
    WireModelCatalog::Model first = model("a", BackendID::claudeCode);
    first.contextBadge = QStringLiteral("1M");
    WireModelCatalog::Model duplicate = model("a", BackendID::grok, {QStringLiteral("other")});
    duplicate.displayName = QStringLiteral("Second A");
    c.groups = {{first, model("b", BackendID::codex, {})},
                {model("e", BackendID::codexExec), duplicate, model("c", BackendID::codex)}};
    c.effortDisplayNames.insert(QStringLiteral("xhigh"), QStringLiteral("Extra high"));

    QCOMPARE(c.allModels().size(), 5);
    QCOMPARE(c.displayName(QStringLiteral("a")), QStringLiteral("Name of a"));
    QCOMPARE(c.displayName(std::nullopt), QStringLiteral("a")); // the fallback id itself
    QCOMPARE(c.efforts(QStringLiteral("a")), QStringList{QStringLiteral("low")});
    QCOMPARE(c.efforts(QStringLiteral("b")), QStringList()); // empty, not the fallback
    QCOMPARE(c.contextBadge(QStringLiteral("a")), std::optional<QString>(QStringLiteral("1M")));
    QCOMPARE(c.contextWindow(QStringLiteral("b")), 100'000);
    QCOMPARE(c.effortNoun(QStringLiteral("b")), QStringLiteral("Reasoning"));
    QCOMPARE(c.effortDisplayName(QStringLiteral("xhigh")), QStringLiteral("Extra high"));

    const auto skus = [](const QList<WireModelCatalog::Model> &models) {
        QStringList out;
        for (const auto &m : models)
            out.append(m.sku);
        return out;
    };
    QCOMPARE(skus(c.models(BackendID::codexExec)), (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    QCOMPARE(skus(c.models(BackendID::codex)), (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    QCOMPARE(skus(c.models(BackendID::grok)), QStringList{QStringLiteral("a")});
    QCOMPARE(skus(c.models(BackendID::claudeCode)), QStringList{QStringLiteral("a")});
}

void TestWireRecords::orchestra_data()
{
    QTest::addColumn<std::optional<QString>>("effort");
    QTest::addColumn<bool>("expected");
    QTest::newRow("lower") << std::optional<QString>(QStringLiteral("orchestra")) << true;
    QTest::newRow("capitals") << std::optional<QString>(QStringLiteral("ORCHESTRA")) << true;
    QTest::newRow("mixed") << std::optional<QString>(QStringLiteral("OrChEsTrA")) << true;
    QTest::newRow("leading space") << std::optional<QString>(QStringLiteral(" orchestra")) << false;
    QTest::newRow("trailing space") << std::optional<QString>(QStringLiteral("orchestra ")) << false;
    QTest::newRow("absent") << std::optional<QString>() << false;
    QTest::newRow("other") << std::optional<QString>(QStringLiteral("high")) << false;
}

void TestWireRecords::orchestra()
{
    QFETCH(std::optional<QString>, effort);
    QFETCH(bool, expected);
    QCOMPARE(WireModelCatalog::empty().isOrchestra(effort), expected);
}

QTEST_GUILESS_MAIN(TestWireRecords)
#include "tst_wirerecords.moc"
