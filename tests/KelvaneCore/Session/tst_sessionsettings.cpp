// The session controller's setters: which calls are refused, which stamp updatedAt, which save.
#include "Await.h"
#include "SessionControllerFixture.h"

#include <QtTest/QTest>

using namespace kelvane;
using Fixture = test::SessionControllerFixture;
using Call = std::function<QCoro::Task<void>(SessionController &)>;
using Change = std::function<void(Session &, Timestamp before)>;
using Setup = std::function<void(Session &)>;

Q_DECLARE_METATYPE(Call)
Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Setup)

namespace {

std::optional<QString> text(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace

class TestSessionSettings final : public QObject
{
    Q_OBJECT

private slots:
    void setters_data();
    void setters();
    void withoutAStoreNothingIsSaved();
    void isBlankAPIKey_data();
    void isBlankAPIKey();
};

void TestSessionSettings::setters_data()
{
    QTest::addColumn<bool>("control");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<Call>("call");
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("stamps");
    QTest::addColumn<bool>("saves");

    const Setup plain = [](Session &) {};
    const Change none = [](Session &, Timestamp) {};
    const auto row = [](const char *name, bool control, Setup setup, Call call, Change change, bool stamps,
                        bool saves) { QTest::newRow(name) << control << setup << call << change << stamps << saves; };

    row(
        "rename, padded", false, plain, [](SessionController &c) { return c.rename(QStringLiteral("  Fix login\n")); },
        [](Session &s, Timestamp) { s.title = QStringLiteral("Fix login"); }, true, true);
    row(
        "rename, blank", false, plain, [](SessionController &c) { return c.rename(QStringLiteral(" \n\t")); }, none,
        false, false);
    row(
        "setModel", false, plain, [](SessionController &c) { return c.setModel(text("opus")); },
        [](Session &s, Timestamp) { s.model = QStringLiteral("opus"); }, true, true);
    row(
        "setModel, absent", false, [](Session &s) { s.model = QStringLiteral("opus"); },
        [](SessionController &c) { return c.setModel(std::nullopt); }, [](Session &s, Timestamp) { s.model.reset(); },
        true, true);

    const Setup orchestra = [](Session &s) { s.effort = QStringLiteral("orchestra"); };
    row(
        "effort lock, high", true, orchestra, [](SessionController &c) { return c.setEffort(text("high")); }, none,
        false, false);
    row(
        "effort lock, none", true, orchestra, [](SessionController &c) { return c.setEffort(std::nullopt); }, none,
        false, false);
    row(
        "effort lock, ultracode", true, orchestra, [](SessionController &c) { return c.setEffort(text(" Ultracode")); },
        [](Session &s, Timestamp) { s.effort = QStringLiteral(" Ultracode"); }, true, true);
    row(
        "effort outside Control", false, orchestra, [](SessionController &c) { return c.setEffort(text("high")); },
        [](Session &s, Timestamp) { s.effort = QStringLiteral("high"); }, true, true);
    row(
        "effort into Zezariruv", true, [](Session &s) { s.effort = QStringLiteral("high"); },
        [](SessionController &c) { return c.setEffort(text("orchestra")); },
        [](Session &s, Timestamp) { s.effort = QStringLiteral("orchestra"); }, true, true);

    row(
        "setSummary", false, plain, [](SessionController &c) { return c.setSummary(QStringLiteral(" Adds login. ")); },
        [](Session &s, Timestamp) { s.summary = QStringLiteral(" Adds login. "); }, true, true);

    const Setup awaiting = [](Session &s) { s.status = SessionStatus::awaitingInput; };
    row(
        "disposition while running", false, [](Session &s) { s.status = SessionStatus::running; },
        [](SessionController &c) { return c.setDisposition(TurnDisposition::completed); }, none, false, false);
    row(
        "disposition awaiting input", false, awaiting,
        [](SessionController &c) { return c.setDisposition(TurnDisposition::completed); },
        [](Session &s, Timestamp) { s.lastTurnDisposition = TurnDisposition::completed; }, true, true);
    row(
        "disposition again", false,
        [](Session &s) {
            s.status = SessionStatus::awaitingInput;
            s.lastTurnDisposition = TurnDisposition::completed;
        },
        [](SessionController &c) { return c.setDisposition(TurnDisposition::completed); }, none, false, false);

    const Setup shipping = [](Session &s) {
        s.autoMode = true;
        s.autoShip = true;
    };
    row(
        "auto off", false, shipping, [](SessionController &c) { return c.setAuto(false); },
        [](Session &s, Timestamp) {
            s.autoMode = false;
            s.autoShip = false;
        },
        true, true);
    row(
        "auto on", false, plain, [](SessionController &c) { return c.setAuto(true); },
        [](Session &s, Timestamp) { s.autoMode = true; }, true, true);
    row(
        "autoship on outside Control", false, plain, [](SessionController &c) { return c.setAutoShip(true); }, none,
        false, false);
    row(
        "autoship on in Control", true,
        [](Session &s) {
            s.autoShipFailed = true;
            s.autoShipConflict = true;
        },
        [](SessionController &c) { return c.setAutoShip(true); },
        [](Session &s, Timestamp) {
            s.autoShip = true;
            s.autoMode = true;
            s.autoShipFailed = false;
            s.autoShipConflict = false;
        },
        true, true);
    row(
        "autoship off keeps auto", true, shipping, [](SessionController &c) { return c.setAutoShip(false); },
        [](Session &s, Timestamp) { s.autoShip = false; }, true, true);

    row(
        "ship branch, padded", false, plain, [](SessionController &c) { return c.setShipBranch(text(" release/2\n")); },
        [](Session &s, Timestamp) { s.shipBranch = QStringLiteral("release/2"); }, true, true);
    const Setup branched = [](Session &s) { s.shipBranch = QStringLiteral("release/1"); };
    row(
        "ship branch, blank", false, branched, [](SessionController &c) { return c.setShipBranch(text("   ")); },
        [](Session &s, Timestamp) { s.shipBranch.reset(); }, true, true);
    row(
        "ship branch, absent", false, branched, [](SessionController &c) { return c.setShipBranch(std::nullopt); },
        [](Session &s, Timestamp) { s.shipBranch.reset(); }, true, true);

    row(
        "mark failed", true, shipping, [](SessionController &c) { return c.markAutoShipFailed(); },
        [](Session &s, Timestamp) {
            s.autoShip = false;
            s.autoShipFailed = true;
        },
        true, true);
    row(
        "clear failed", false, [](Session &s) { s.autoShipFailed = true; },
        [](SessionController &c) { return c.clearAutoShipFailed(); },
        [](Session &s, Timestamp) { s.autoShipFailed = false; }, false, true);
    row(
        "clear failed, not failed", false, plain, [](SessionController &c) { return c.clearAutoShipFailed(); }, none,
        false, false);
    row(
        "mark conflict", true, shipping, [](SessionController &c) { return c.markAutoShipConflict(); },
        [](Session &s, Timestamp) { s.autoShipConflict = true; }, true, true);
    row(
        "clear conflict", false, [](Session &s) { s.autoShipConflict = true; },
        [](SessionController &c) { return c.clearAutoShipConflict(); },
        [](Session &s, Timestamp) { s.autoShipConflict = false; }, false, true);
    row(
        "clear conflict, none", false, plain, [](SessionController &c) { return c.clearAutoShipConflict(); }, none,
        false, false);

    row(
        "unseen", false, plain, [](SessionController &c) { return c.setUnseenCompletion(true); },
        [](Session &s, Timestamp) { s.unseenCompletion = true; }, false, true);
    row(
        "unseen, same", false, plain, [](SessionController &c) { return c.setUnseenCompletion(false); }, none, false,
        false);
    row(
        "favorite", false, plain, [](SessionController &c) { return c.setFavorite(true); },
        [](Session &s, Timestamp) { s.favorite = true; }, true, true);

    row(
        "archive", false, plain, [](SessionController &c) { return c.setArchived(true); },
        [](Session &s, Timestamp before) {
            s.archived = true;
            s.archivedAt = before.addingSeconds(1);
        },
        true, true);
    const Setup archived = [](Session &s) {
        s.archived = true;
        s.archivedAt = Timestamp(700);
    };
    row(
        "archive again keeps the time", false, archived, [](SessionController &c) { return c.setArchived(true); }, none,
        true, true);
    row(
        "unarchive", false, archived, [](SessionController &c) { return c.setArchived(false); },
        [](Session &s, Timestamp) {
            s.archived = false;
            s.archivedAt.reset();
        },
        true, true);

    row(
        "parent", false, plain,
        [](SessionController &c) { return c.setParent(text("kelvane/base"), SessionID(QStringLiteral("PARENT"))); },
        [](Session &s, Timestamp) {
            s.parentRef = QStringLiteral("kelvane/base");
            s.parentSessionID = SessionID(QStringLiteral("PARENT"));
        },
        true, true);
    row(
        "parent cleared", false,
        [](Session &s) {
            s.parentRef = QStringLiteral("main");
            s.parentSessionID = SessionID(QStringLiteral("PARENT"));
        },
        [](SessionController &c) { return c.setParent(std::nullopt, std::nullopt); },
        [](Session &s, Timestamp) {
            s.parentRef.reset();
            s.parentSessionID.reset();
        },
        true, true);

    row(
        "diff stat", false, plain,
        [](SessionController &c) {
            return c.setDiffStat(DiffStat{2, 10, 3});
        },
        [](Session &s, Timestamp) {
            s.diffStat = DiffStat{2, 10, 3};
        },
        false, true);
    row(
        "diff stat, same", false,
        [](Session &s) {
            s.diffStat = DiffStat{2, 10, 3};
        },
        [](SessionController &c) {
            return c.setDiffStat(DiffStat{2, 10, 3});
        },
        none, false, false);
}

void TestSessionSettings::setters()
{
    QFETCH(bool, control);
    QFETCH(Setup, setup);
    QFETCH(Call, call);
    QFETCH(Change, change);
    QFETCH(bool, stamps);
    QFETCH(bool, saves);

    Fixture::Options options;
    options.projectRoot = control ? QStringLiteral(".kelvane/control/repo") : QStringLiteral("code/repo");
    options.session = [&](Session &s, const auto &) { setup(s); };
    Fixture f(options);
    const Session before = f.controller->session();
    const Timestamp tick = f.lastTick();

    QVERIFY(test::awaitWithin(call(*f.controller), 5000).finished);

    Session expected = before;
    change(expected, tick);
    if (stamps)
        expected.updatedAt = f.lastTick();
    QCOMPARE(f.controller->session(), expected);
    QCOMPARE(f.controller->session().updatedAt == before.updatedAt, !stamps);
    QCOMPARE(f.store->savedSessions, saves ? QList<Session>{expected} : QList<Session>{});
    QVERIFY(f.controller->transcriptSoFar().isEmpty()); // setters publish nothing
}

void TestSessionSettings::withoutAStoreNothingIsSaved()
{
    Fixture::Options options;
    options.withStore = false;
    Fixture f(options);
    QVERIFY(test::awaitWithin(f.controller->rename(QStringLiteral("New name")), 5000).finished);
    QVERIFY(test::awaitWithin(f.controller->setFavorite(true), 5000).finished);
    QCOMPARE(f.controller->session().title, QStringLiteral("New name"));
    QVERIFY(f.controller->session().favorite);
    QCOMPARE(f.store->log, QStringList{});
}

void TestSessionSettings::isBlankAPIKey_data()
{
    QTest::addColumn<std::optional<QString>>("value");
    QTest::addColumn<bool>("blank");

    QTest::newRow("absent") << std::optional<QString>() << false;
    QTest::newRow("empty") << text("") << true;
    QTest::newRow("blanks and line breaks") << text(" \t\n \r\n") << true;
    QTest::newRow("a key") << text(" sk-ant-123 ") << false;
}

void TestSessionSettings::isBlankAPIKey()
{
    QFETCH(std::optional<QString>, value);
    QFETCH(bool, blank);
    QCOMPARE(SessionController::isBlankAPIKey(value), blank);
}

QTEST_GUILESS_MAIN(TestSessionSettings)
#include "tst_sessionsettings.moc"
