#include "Intelligence/HeuristicSummary.h"
#include "Intelligence/Intelligence.h"

#include <QtTest/QtTest>

using namespace kelvane;
using Kind = AgentEvent::Kind;

namespace {

AgentEvent agentEvent(Kind kind)
{
    return AgentEvent(SessionID(QStringLiteral("S")), 0, Timestamp(), BackendID::claudeCode, std::nullopt, std::move(kind));
}
ToolCall providerCall(const char *name, const char *argument, const char *value)
{
    return ToolCall{QStringLiteral("id"), QString::fromUtf8(name),
                    JSONValue::object({{QString::fromUtf8(argument), JSONValue(value)}}), std::nullopt};
}
Session providerSession(SessionStatus status)
{
    Session s(SessionID(QStringLiteral("S")), ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp());
    s.status = status;
    return s;
}

// A model-backed provider overrides what it does better; everything else stays the default.
class BashOnlyProvider final : public IntelligenceProviding
{
public:
    QCoro::Task<QString> summarize(Session, QList<AgentEvent>) override { co_return QStringLiteral("model card"); }
    QCoro::Task<std::optional<QString>> sessionName(QString) override { co_return QStringLiteral("Model title"); }
    using IntelligenceProviding::sessionName;
    QCoro::Task<QString> summarizeBashCommand(QString) override { co_return QStringLiteral("Listed files"); }
};

} // namespace

class TestIntelligenceProvider final : public QObject
{
    Q_OBJECT

private slots:
    void titles();
    void bashCommands_data();
    void bashCommands();
    void toolFamilies();
    void groupKeyIgnored();
    void chatOnHeuristics();
    void defaultsBelongToTheContract();
};

void TestIntelligenceProvider::titles()
{
    HeuristicIntelligence heuristic;
    IntelligenceProviding &provider = heuristic;
    const QString clear = QStringLiteral("Please fix the login redirect loop in Safari when the session cookie expires");
    QCOMPARE(QCoro::waitFor(provider.sessionName(clear)), std::optional<QString>());
    QCOMPARE(QCoro::waitFor(provider.sessionName(clear, QStringLiteral("The user's requests so far"))),
             std::optional<QString>());
    QCOMPARE(QCoro::waitFor(heuristic.sessionName(QString(), QString())), std::optional<QString>());
}

void TestIntelligenceProvider::bashCommands_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("plain") << QStringLiteral("ls -la /w/app");
    QTest::newRow("empty") << QString();
    QTest::newRow("padded, multi-line") << QStringLiteral("  cat <<EOF\nx\nEOF  ");
}

void TestIntelligenceProvider::bashCommands()
{
    QFETCH(QString, command);
    HeuristicIntelligence provider;
    const QString summary = QCoro::waitFor(provider.summarizeBashCommand(command));
    QCOMPARE(summary, command);
    QCOMPARE(summary.isNull(), command.isNull());
}

void TestIntelligenceProvider::toolFamilies()
{
    HeuristicIntelligence provider;
    QCOMPARE(QCoro::waitFor(provider.summarizeToolFamily({}, QStringLiteral("/w/app"))), QStringList());
    const QList<ToolCall> calls = {providerCall("Bash", "command", "make"), providerCall("Read", "file_path", "/w/app/src/a.py"),
                                   providerCall("Bash", "command", "ctest"), providerCall("Grep", "pattern", "TODO|FIXME"),
                                   providerCall("Read", "file_path", "/w/app/src/b.py")};
    QCOMPARE(QCoro::waitFor(provider.summarizeToolFamily(calls, QStringLiteral("/w/app"))),
             QStringList({"Ran make, ctest", "Read a.py, b.py from src/", "Searched for TODO or FIXME"}));
    QCOMPARE(QCoro::waitFor(provider.summarizeToolFamily(calls, std::nullopt)),
             QStringList({"Ran make, ctest", "Read a.py, b.py", "Searched for TODO or FIXME"}));
}

void TestIntelligenceProvider::groupKeyIgnored()
{
    HeuristicIntelligence provider;
    const QStringList texts = {"Fix crash on launch", "Update the README"};
    const QList<TriageInput> todos = {{TodoID(QStringLiteral("a")), texts[0]}, {TodoID(QStringLiteral("b")), texts[1]}};
    const QString gist = QCoro::waitFor(provider.summarizeTodos(texts, QString()));
    QCOMPARE(gist, QStringLiteral("2 ideas: Fix crash on launch; Update the README"));
    QCOMPARE(QCoro::waitFor(provider.summarizeTodos(texts, QStringLiteral("PROJECT-1"))), gist);

    const QList<TriageItem> triage = QCoro::waitFor(provider.triageTodos(todos, QString()));
    QCOMPARE(triage, QList<TriageItem>({{TodoID(QStringLiteral("a")), TriageLevel::critical, 0, std::nullopt},
                                        {TodoID(QStringLiteral("b")), TriageLevel::medium, 1, std::nullopt}}));
    QCOMPARE(QCoro::waitFor(provider.triageTodos(todos, QStringLiteral("PROJECT-1"))), triage);
    QCOMPARE(QCoro::waitFor(provider.triageTodos({}, QString())), QList<TriageItem>());
}

// What a chat needs of the provider, answered without a model.
void TestIntelligenceProvider::chatOnHeuristics()
{
    HeuristicIntelligence provider;
    const QList<AgentEvent> events = {
        agentEvent(Kind::userText(TextChunk{QStringLiteral("u"), QStringLiteral("Fix the parser"), false, std::nullopt})),
        agentEvent(Kind::toolCallCompleted(providerCall("Edit", "file_path", "/w/app/parser.py"))),
        agentEvent(Kind::assistantText(TextChunk{QStringLiteral("a"), QStringLiteral("Fixed. Want me to add tests?"), false,
                                            std::nullopt})),
    };
    QCOMPARE(QCoro::waitFor(provider.summarize(providerSession(SessionStatus::awaitingInput), events)),
             QStringLiteral("**Just now:**\n- Edited 1 file (parser.py)\n**Next:**\n- Send your next instruction"));

    const HeuristicSummary::Turn turn = HeuristicSummary::lastTurn(events);
    QCOMPARE(QCoro::waitFor(provider.classifyTurn(*turn.reply)), TurnDisposition::awaitingInput);
    QCOMPARE(QCoro::waitFor(provider.classifyTurn(QStringLiteral("All tests pass."))), TurnDisposition::completed);
    QCOMPARE(QCoro::waitFor(provider.summarizeTodo(QStringLiteral("Add dark mode.\nAlso check contrast"))),
             QStringLiteral("Add dark mode"));
    QCOMPARE(QCoro::waitFor(provider.mergeBashSummaries({QStringLiteral("make"), QStringLiteral("ctest.")})),
             QStringLiteral("Ran make, ctest"));
    QCOMPARE(QCoro::waitFor(provider.updateTrunkSummary(QStringLiteral("add OAuth login"),
                                                        QStringLiteral("Chat: x\nGoal: Fix the parser."))),
             QStringLiteral("add OAuth login; Fix the parser"));
}

void TestIntelligenceProvider::defaultsBelongToTheContract()
{
    BashOnlyProvider model;
    IntelligenceProviding &provider = model;
    QCOMPARE(QCoro::waitFor(provider.summarizeBashCommand(QStringLiteral("ls"))), QStringLiteral("Listed files"));
    QCOMPARE(QCoro::waitFor(provider.sessionName(QStringLiteral("x"))), std::optional<QString>(QStringLiteral("Model title")));
    QCOMPARE(QCoro::waitFor(provider.sessionName(QStringLiteral("x"), QStringLiteral("y"))), std::optional<QString>());
    QCOMPARE(QCoro::waitFor(provider.mergeBashSummaries({})), QStringLiteral("Ran"));
    QCOMPARE(QCoro::waitFor(provider.updateTrunkSummary(QString(), QStringLiteral("Goal: a"))), QStringLiteral("a"));
}

QTEST_GUILESS_MAIN(TestIntelligenceProvider)
#include "tst_intelligenceprovider.moc"
