#include "Await.h"
#include "FakeModelServer.h"
#include "Intelligence/ModelIntelligenceProvider.h"
#include "Intelligence/ModelPrompts.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <QCoro/QCoroSignal>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtNetwork/QNetworkAccessManager>
#include <QtTest/QtTest>

using namespace kelvane;
using test::FakeModelServer;
using Priority = ModelRequestQueue::Priority;
using Failure = FakeModelServer::Failure;

namespace {

// Rows whose answer is whatever the model-free answer of the same inputs is.
const QString kSameAsOff = QStringLiteral("=off");

enum class Job { summarize, name, rename, todoGist, todoNote, turn, triage, command, merge, toolFamily, trunk };

AgentEvent modelAgentEvent(AgentEvent::Kind kind)
{
    return AgentEvent(SessionID(QStringLiteral("S")), 0, Timestamp(), BackendID::claudeCode, std::nullopt,
                      std::move(kind));
}

// "u:" user text, "a:" the agent's reply.
QList<AgentEvent> events(const QStringList &lines)
{
    QList<AgentEvent> out;
    for (const QString &line : lines) {
        TextChunk chunk{QStringLiteral("m"), line.mid(2), false, std::nullopt};
        out << modelAgentEvent(line.startsWith(QLatin1String("u:")) ? AgentEvent::Kind::userText(chunk)
                                                               : AgentEvent::Kind::assistantText(chunk));
    }
    return out;
}

// "Tool:argument"; the argument is the one each tool's description reads.
QList<ToolCall> calls(const QStringList &specs)
{
    QList<ToolCall> out;
    for (const QString &spec : specs) {
        const QString name = spec.section(QLatin1Char(':'), 0, 0);
        const QString argument = spec.section(QLatin1Char(':'), 1);
        const char *key = name == QLatin1String("Grep")   ? "pattern"
                          : name == QLatin1String("Bash") ? "command"
                                                          : "file_path";
        out << ToolCall{QStringLiteral("c%1").arg(out.size()), name,
                        JSONValue::object({{QString::fromLatin1(key), JSONValue(argument)}}), std::nullopt};
    }
    return out;
}

QList<TriageInput> triageInputs(const QStringList &texts)
{
    QList<TriageInput> out;
    for (const QString &text : texts)
        out << TriageInput{TodoID(QStringLiteral("t%1").arg(out.size() + 1)), text};
    return out;
}

QString shown(const QList<TriageItem> &items)
{
    QStringList out;
    for (const TriageItem &item : items)
        out << QStringLiteral("%1 %2 %3 %4")
                   .arg(item.id.rawValue(), toRawValue(item.level))
                   .arg(item.rank)
                   .arg(item.reason.value_or(QStringLiteral("-")));
    return out.join(QStringLiteral("; "));
}

// Every job's answer as one comparable text.
QCoro::Task<QString> runJob(IntelligenceProviding &provider, Job job, QStringList args,
                            QString group = QStringLiteral("P1"))
{
    switch (job) {
    case Job::summarize: {
        Session session(SessionID(QStringLiteral("S")), ProjectID(QStringLiteral("P")), BackendID::claudeCode,
                        Timestamp());
        auto task = provider.summarize(session, events(args));
        co_return co_await task;
    }
    case Job::name: {
        auto task = provider.sessionName(args.value(0));
        const std::optional<QString> title = co_await task;
        co_return title.value_or(QStringLiteral("<none>"));
    }
    case Job::rename: {
        auto task = provider.sessionName(args.value(0), args.value(1));
        const std::optional<QString> title = co_await task;
        co_return title.value_or(QStringLiteral("<none>"));
    }
    case Job::todoGist: {
        auto task = provider.summarizeTodos(args, group);
        co_return co_await task;
    }
    case Job::todoNote: {
        auto task = provider.summarizeTodo(args.value(0));
        co_return co_await task;
    }
    case Job::turn: {
        auto task = provider.classifyTurn(args.value(0));
        const TurnDisposition disposition = co_await task;
        co_return toRawValue(disposition);
    }
    case Job::triage: {
        auto task = provider.triageTodos(triageInputs(args), group);
        const QList<TriageItem> items = co_await task;
        co_return shown(items);
    }
    case Job::command: {
        auto task = provider.summarizeBashCommand(args.value(0));
        co_return co_await task;
    }
    case Job::merge: {
        auto task = provider.mergeBashSummaries(args);
        co_return co_await task;
    }
    case Job::toolFamily: {
        auto task = provider.summarizeToolFamily(calls(args), QStringLiteral("/w"));
        const QStringList lines = co_await task;
        co_return lines.join(QLatin1Char('|'));
    }
    case Job::trunk: {
        auto task = provider.updateTrunkSummary(args.value(0), args.value(1));
        co_return co_await task;
    }
    }
    co_return QString();
}

class FixedEndpoints final : public ModelEndpointSource
{
public:
    ModelEndpoint local{ModelRoute::local, {}, {}, {}};
    ModelEndpoint remote{ModelRoute::remote, {}, {}, {}};
    int reads = 0;

    QCoro::Task<ModelEndpoint> endpoint(ModelRoute route) override
    {
        ++reads;
        // A copy first: the compiler moves from the operand of `co_return a ? b : c`.
        ModelEndpoint endpoint = route == ModelRoute::local ? local : remote;
        co_return endpoint;
    }
};

// Answers for routing: which route was asked and which one was sent a prompt.
class RoutingClient final : public LanguageModelClient
{
public:
    bool localAvailable = true;
    bool remoteAvailable = true;
    QList<ModelRoute> asked;
    QList<ModelRoute> prompted;

    QCoro::Task<ModelAvailability> availability(ModelEndpoint endpoint) override
    {
        asked << endpoint.route;
        const bool up = endpoint.route == ModelRoute::local ? localAvailable : remoteAvailable;
        co_return ModelAvailability{
            up, {QStringLiteral("m")}, QStringLiteral("m"), up ? QString() : QStringLiteral("down")};
    }
    QCoro::Task<std::optional<QString>> respond(ModelEndpoint endpoint, QString, QString) override
    {
        prompted << endpoint.route;
        co_return QStringLiteral("Checked the working tree");
    }
    QCoro::Task<std::optional<QJsonObject>> respondGuided(ModelEndpoint endpoint, QString, QString, QString,
                                                          QJsonObject) override
    {
        prompted << endpoint.route;
        co_return std::nullopt;
    }
};

// A client that holds the next availability check until the test opens the gate.
class Gate final : public QObject
{
    Q_OBJECT
signals:
    void opened();
};

class GatedClient final : public LanguageModelClient
{
public:
    explicit GatedClient(std::shared_ptr<LanguageModelClient> inner) : m_inner(std::move(inner)) {}
    bool holdNext = false;
    int held = 0;
    Gate gate;

    QCoro::Task<ModelAvailability> availability(ModelEndpoint endpoint) override
    {
        if (std::exchange(holdNext, false)) {
            ++held;
            co_await qCoro(&gate, &Gate::opened);
        }
        auto checking = m_inner->availability(std::move(endpoint));
        co_return co_await checking;
    }
    QCoro::Task<std::optional<QString>> respond(ModelEndpoint endpoint, QString instructions, QString prompt) override
    {
        return m_inner->respond(std::move(endpoint), std::move(instructions), std::move(prompt));
    }
    QCoro::Task<std::optional<QJsonObject>> respondGuided(ModelEndpoint endpoint, QString instructions, QString prompt,
                                                          QString schemaName, QJsonObject schema) override
    {
        return m_inner->respondGuided(std::move(endpoint), std::move(instructions), std::move(prompt),
                                      std::move(schemaName), std::move(schema));
    }

private:
    std::shared_ptr<LanguageModelClient> m_inner;
};

// A provider on its own queues against the fake server, with the choice the test sets.
struct Rig
{
    FakeModelServer server;
    QNetworkAccessManager network;
    std::shared_ptr<LanguageModelClient> client;
    std::shared_ptr<FixedEndpoints> endpoints = std::make_shared<FixedEndpoints>();
    ModelRequestQueue localQueue{1, false, [] { return Timestamp(100); }};
    ModelRequestQueue remoteQueue{64, true, [] { return Timestamp(100); }};
    IntelligenceChoice choice = IntelligenceChoice::local;
    bool onAC = true;
    std::unique_ptr<ModelIntelligenceProvider> provider;

    explicit Rig(std::shared_ptr<LanguageModelClient> replacement = nullptr)
    {
        client = replacement ? std::move(replacement)
                             : std::make_shared<OpenAICompatibleClient>(
                                 &network,
                                 LanguageModelLimits{std::chrono::milliseconds(1'000), std::chrono::milliseconds(600)});
        endpoints->local.url = server.baseURL();
        ModelIntelligenceProvider::Services services;
        services.client = client;
        services.endpoints = endpoints;
        services.choice = [this] { return choice; };
        services.onACPower = [this] { return onAC; };
        services.localQueue = &localQueue;
        services.remoteQueue = &remoteQueue;
        provider = std::make_unique<ModelIntelligenceProvider>(std::move(services));
    }

    QString run(Job job, const QStringList &args) { return test::await(runJob(*provider, job, args)); }
};

// What the same provider answers with the model switched off: the fallback of every failure.
QString offAnswer(Job job, const QStringList &args)
{
    Rig rig;
    rig.choice = IntelligenceChoice::off;
    const QString answer = rig.run(job, args);
    if (rig.server.chatCalls() != 0 || rig.server.modelListCalls() != 0 || rig.endpoints->reads != 0)
        qFatal("the model was asked although it is off");
    return answer;
}

QString triageAnswer(const QJsonArray &items)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(QJsonDocument::Compact));
}

QJsonObject verdict(QJsonValue number, QJsonValue level, QJsonValue reason)
{
    QJsonObject out;
    if (!number.isUndefined())
        out.insert(QStringLiteral("number"), number);
    if (!level.isUndefined())
        out.insert(QStringLiteral("level"), level);
    if (!reason.isUndefined())
        out.insert(QStringLiteral("reason"), reason);
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Job)

class TestModelIntelligenceProvider final : public QObject
{
    Q_OBJECT

private slots:
    void firstLine_data();
    void firstLine();
    void sanitizeName_data();
    void sanitizeName();
    void storedChoice_data();
    void storedChoice();
    void routes_data();
    void routes();
    void jobs_data();
    void jobs();
    void failuresGiveTheModelFreeAnswer_data();
    void failuresGiveTheModelFreeAnswer();
    void answersOutOfBoundsGiveTheModelFreeAnswer_data();
    void answersOutOfBoundsGiveTheModelFreeAnswer();
    void refusals_data();
    void refusals();
    void triage_data();
    void triage();
    void coalescedRequestsOfOneGroup_data();
    void coalescedRequestsOfOneGroup();
    void aLateRouteDoesNotReplaceANewerRequest_data() { coalescedRequestsOfOneGroup_data(); }
    void aLateRouteDoesNotReplaceANewerRequest();
    void queuedRequestKeepsItsRoute();
    void turnSendsTheLast600Characters();
};

void TestModelIntelligenceProvider::firstLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("bold bullet after blank lines") << "\n\n- **Ran the test suite** -\nmore\n"
                                                   << "Ran the test suite";
    QTest::newRow("bullet and tab") << "\t\u2022 Listed the files\t"
                                    << "Listed the files";
    QTest::newRow("markers only") << "- -\n\u2022 * \t\n**"
                                  << "";
    QTest::newRow("other line breaks") << "\u2028 \r\nChecked it\u2029rest"
                                       << "Checked it";
    QTest::newRow("empty") << ""
                           << "";
}

void TestModelIntelligenceProvider::firstLine()
{
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(ModelIntelligenceProvider::firstLine(text), line);
}

void TestModelIntelligenceProvider::sanitizeName_data()
{
    using Opt = std::optional<QString>;
    QTest::addColumn<QString>("answer");
    QTest::addColumn<Opt>("title");
    QTest::newRow("title prefix") << "Title: Fix Login Button Tap" << Opt(QStringLiteral("Fix Login Button Tap"));
    QTest::newRow("runs on into the next example")
        << "Toolbar Styling Polish request: \"make it blue\"" << Opt(QStringLiteral("Toolbar Styling Polish"));
    QTest::newRow("typographic quotes and backticks")
        << "\u201CFix `Login` Button\u201D" << Opt(QStringLiteral("Fix Login Button"));
    QTest::newRow("apostrophes at the ends, spaces inside")
        << "'Fix   Login\tButton'" << Opt(QStringLiteral("Fix Login Button"));
    QTest::newRow("first non-empty line")
        << "\n\nSettings Tab Layout\nsecond line" << Opt(QStringLiteral("Settings Tab Layout"));
    QTest::newRow("clipped at a word") << "Refactor The Entire Transcript Projection Pipeline Into Smaller Pieces"
                                       << Opt(QStringLiteral("Refactor The Entire Transcript Projection"));
    QTest::newRow("only quotes and apostrophes") << "\"\" ' `` '" << Opt();
    QTest::newRow("empty") << "" << Opt();
}

void TestModelIntelligenceProvider::sanitizeName()
{
    using Opt = std::optional<QString>;
    QFETCH(QString, answer);
    QFETCH(Opt, title);
    QCOMPARE(ModelIntelligenceProvider::sanitizeName(answer), title);
    if (title)
        QVERIFY(title->size() <= 48);
}

void TestModelIntelligenceProvider::storedChoice_data()
{
    QTest::addColumn<QVariant>("stored"); // invalid: unset
    QTest::addColumn<int>("choice");
    QTest::newRow("unset") << QVariant() << int(IntelligenceChoice::local);
    QTest::newRow("onDevice") << QVariant(QStringLiteral("onDevice")) << int(IntelligenceChoice::local);
    QTest::newRow("names no choice") << QVariant(QStringLiteral("cloud")) << int(IntelligenceChoice::local);
    QTest::newRow("not a string") << QVariant(true) << int(IntelligenceChoice::local);
    QTest::newRow("remote") << QVariant(QStringLiteral("privateCloudCompute")) << int(IntelligenceChoice::remote);
    QTest::newRow("energy aware") << QVariant(QStringLiteral("energyAware")) << int(IntelligenceChoice::energyAware);
    QTest::newRow("off") << QVariant(QStringLiteral("off")) << int(IntelligenceChoice::off);
}

void TestModelIntelligenceProvider::storedChoice()
{
    QFETCH(QVariant, stored);
    QFETCH(int, choice);
    SettingsStore settings;
    if (stored.typeId() == QMetaType::QString)
        QVERIFY(settings.setString(SettingsKeys::kIntelligenceModel, stored.toString()).ok());
    else if (stored.isValid())
        QVERIFY(settings.setBool(SettingsKeys::kIntelligenceModel, stored.toBool()).ok());
    QCOMPARE(int(IntelligenceChoices::current(settings)), choice);
}

void TestModelIntelligenceProvider::routes_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<bool>("onAC");
    QTest::addColumn<bool>("localUp");
    QTest::addColumn<bool>("remoteUp");
    QTest::addColumn<QString>("localURL");
    QTest::addColumn<QString>("asked");    // the routes whose availability was checked
    QTest::addColumn<QString>("prompted"); // and the one sent the prompt
    using C = IntelligenceChoice;
    const QString loop = QStringLiteral("http://127.0.0.1:9/v1");
    QTest::newRow("local") << int(C::local) << true << true << true << loop << "local"
                           << "local";
    QTest::newRow("remote") << int(C::remote) << true << true << true << loop << "remote"
                            << "remote";
    QTest::newRow("remote down, local up: no crossing") << int(C::remote) << true << true << false << loop << "remote"
                                                        << "";
    QTest::newRow("local down, remote up: no crossing") << int(C::local) << true << false << true << loop << "local"
                                                        << "";
    QTest::newRow("energy aware on mains") << int(C::energyAware) << true << true << true << loop << "local"
                                           << "local";
    QTest::newRow("energy aware on battery") << int(C::energyAware) << false << true << true << loop << "remote"
                                             << "remote";
    QTest::newRow("off") << int(C::off) << true << true << true << loop << ""
                         << "";
    // An address that is not on loopback is never asked, whatever it would answer.
    QTest::newRow("local address on the network") << int(C::local) << true << true << true << "http://10.0.0.7:8080/v1"
                                                  << ""
                                                  << "";
    QTest::newRow("local address unset") << int(C::local) << true << true << true << ""
                                         << ""
                                         << "";
}

void TestModelIntelligenceProvider::routes()
{
    QFETCH(int, choice);
    QFETCH(bool, onAC);
    QFETCH(bool, localUp);
    QFETCH(bool, remoteUp);
    QFETCH(QString, localURL);
    QFETCH(QString, asked);
    QFETCH(QString, prompted);
    auto client = std::make_shared<RoutingClient>();
    client->localAvailable = localUp;
    client->remoteAvailable = remoteUp;
    Rig rig(client);
    rig.choice = IntelligenceChoice(choice);
    rig.onAC = onAC;
    rig.endpoints->local.url = localURL;
    rig.endpoints->remote.url = QStringLiteral("https://models.example.com/v1");
    const QString answer = rig.run(Job::command, {QStringLiteral("git status")});
    const auto names = [](const QList<ModelRoute> &routes) {
        QStringList out;
        for (const ModelRoute route : routes)
            out << (route == ModelRoute::local ? QStringLiteral("local") : QStringLiteral("remote"));
        return out.join(QLatin1Char(','));
    };
    QCOMPARE(names(client->asked), asked);
    QCOMPARE(names(client->prompted), prompted);
    QCOMPARE(rig.localQueue.snapshot().history.size(), prompted == QLatin1String("local") ? 1 : 0);
    QCOMPARE(rig.remoteQueue.snapshot().history.size(), prompted == QLatin1String("remote") ? 1 : 0);
    QCOMPARE(answer, prompted.isEmpty() ? QStringLiteral("git status") : QStringLiteral("Checked the working tree"));
}

void TestModelIntelligenceProvider::jobs_data()
{
    QTest::addColumn<Job>("job");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("answer");   // what the model writes
    QTest::addColumn<QString>("expected"); // kSameAsOff: the model-free answer
    QTest::addColumn<int>("calls");
    QTest::addColumn<QString>("instructions"); // unchecked when empty
    QTest::addColumn<QString>("prompt");       // unchecked when empty
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("priority");
    namespace P = ModelPrompts;
    const QString examples = P::kTitleExamples.toString();
    const int interactive = int(Priority::interactive);
    const int background = int(Priority::background);
    const int completion = int(Priority::completion);
    const int bash = int(Priority::bashSummary);

    // Titles.
    QTest::newRow("chat name") << Job::name << QStringList{"fix the login button not tapping"}
                               << "<think>short title</think>Title: \"Fix Login Button Tap\""
                               << "Fix Login Button Tap" << 1 << P::kTitleInstructions.toString()
                               << examples + "fix the login button not tapping\"\nTitle:"
                               << "Chat name" << interactive;
    QTest::newRow("chat name rejected") << Job::name << QStringList{"fix the login button not tapping"}
                                        << "I'm sorry, but I can't help with that request today" << kSameAsOff << 1
                                        << QString() << QString() << "Chat name" << interactive;
    QTest::newRow("chat name of only quotes")
        << Job::name << QStringList{"fix the login button"} << "\" '' \"" << kSameAsOff << 1 << QString() << QString()
        << "Chat name" << interactive;
    QTest::newRow("chat rename") << Job::rename << QStringList{"fix it", "Edited src/login.cpp"}
                                 << "Login Redirect Fix Request: \"next\""
                                 << "Login Redirect Fix" << 1 << P::kRenameInstructions.toString()
                                 << "Opening request: \"fix it\"\n\nWhat the agent has done so far:\nEdited "
                                    "src/login.cpp\n\nTitle:"
                                 << "Chat rename" << background;
    QTest::newRow("chat rename rejected") << Job::rename << QStringList{"fix it", "Edited a file"} << "Fix Fix Login"
                                          << "<none>" << 1 << QString() << QString() << "Chat rename" << background;
    // The session summary.
    QTest::newRow("summary") << Job::summarize << QStringList{"u:fix the login bug", "a:Fixed the redirect."}
                             << "  **Just now:**\n- Fixed the login redirect  \n"
                             << "**Just now:**\n- Fixed the login redirect" << 1 << P::kSummaryInstructions.toString()
                             << QString() << "Session summary" << completion;
    QTest::newRow("summary without a request") << Job::summarize << QStringList{"a:Hello there."} << "x" << kSameAsOff
                                               << 0 << QString() << QString() << QString() << 0;
    QTest::newRow("summary left empty") << Job::summarize << QStringList{"u:fix it"} << "<think>nothing</think>"
                                        << kSameAsOff << 1 << QString() << QString() << "Session summary" << completion;
    // To-dos.
    QTest::newRow("group digest") << Job::todoGist << QStringList{"  fix login ", "", "add dark mode"}
                                  << "Login fixes and a dark mode.\n"
                                  << "Login fixes and a dark mode." << 1 << P::kDigestInstructions.toString()
                                  << "- fix login\n- add dark mode"
                                  << "To-do group gist" << background;
    QTest::newRow("group digest of one") << Job::todoGist << QStringList{"fix login", "  "} << "x" << kSameAsOff << 0
                                         << QString() << QString() << QString() << 0;
    QTest::newRow("group digest of blanks") << Job::todoGist << QStringList{" ", ""} << "x"
                                            << "" << 0 << QString() << QString() << QString() << 0;
    QTest::newRow("note of eight words") << Job::todoNote << QStringList{"one two three four five six seven eight"}
                                         << "x" << kSameAsOff << 0 << QString() << QString() << QString() << 0;
    QTest::newRow("note of nine words") << Job::todoNote
                                        << QStringList{"  make the login page remember the last user name\n"}
                                        << "\n\n  Remember the last login name  \nmore"
                                        << "Remember the last login name" << 1 << P::kNoteInstructions.toString()
                                        << "make the login page remember the last user name"
                                        << "To-do summary" << background;
    QTest::newRow("blank note") << Job::todoNote << QStringList{" \n "} << "x"
                                << "" << 0 << QString() << QString() << QString() << 0;
    // Turn verdicts.
    QTest::newRow("turn awaiting") << Job::turn << QStringList{"  Shall I go on?\n"} << "awaiting input"
                                   << "awaitingInput" << 1 << P::kTurnInstructions.toString() << "Shall I go on?"
                                   << "Turn status" << completion;
    QTest::newRow("turn with both words")
        << Job::turn << QStringList{"Done. Merge it?"} << "DONE, or rather AWAITING"
        << "awaitingInput" << 1 << QString() << QString() << "Turn status" << completion;
    QTest::newRow("turn done") << Job::turn << QStringList{"Should I? No: all done, tests pass."} << "done"
                               << "completed" << 1 << QString() << QString() << "Turn status" << completion;
    QTest::newRow("turn neither word") << Job::turn << QStringList{"Which branch should I use?"} << "maybe"
                                       << kSameAsOff << 1 << QString() << QString() << "Turn status" << completion;
    QTest::newRow("turn blank") << Job::turn << QStringList{" \n\t"} << "AWAITING"
                                << "completed" << 0 << QString() << QString() << QString() << 0;
    // Tool calls.
    QTest::newRow("command") << Job::command << QStringList{"git status"} << "- **Checked the working tree** -"
                             << "Checked the working tree" << 1 << P::kCommandInstructions.toString() << "git status"
                             << "Command summary" << bash;
    QTest::newRow("command echoed") << Job::command << QStringList{"git status"} << "Ran git status."
                                    << "git status" << 1 << QString() << QString() << "Command summary" << bash;
    QTest::newRow("merge") << Job::merge << QStringList{"Built the app", "Ran the test suite"}
                           << "Built and tested the app"
                           << "Built and tested the app" << 1 << P::kMergeInstructions.toString()
                           << "Per-command summaries, in order:\n- Built the app\n- Ran the test suite"
                           << "Command summary" << bash;
    QTest::newRow("merge not grounded") << Job::merge << QStringList{"Built the app", "Ran the test suite"}
                                        << "Deployed everything to production" << kSameAsOff << 1 << QString()
                                        << QString() << "Command summary" << bash;
    QTest::newRow("merge of one") << Job::merge << QStringList{"- Built the app\nand more"} << "x"
                                  << "Built the app" << 0 << QString() << QString() << QString() << 0;
    QTest::newRow("merge of none") << Job::merge << QStringList{} << "x" << kSameAsOff << 0 << QString() << QString()
                                   << QString() << 0;
    QTest::newRow("searches") << Job::toolFamily << QStringList{"Grep:auth", "Grep:login"}
                              << "Searched for authentication"
                              << "Searched for authentication" << 1 << P::kSearchInstructions.toString() << QString()
                              << "Search summary" << background;
    QTest::newRow("mixed group, several lines")
        << Job::toolFamily << QStringList{"Grep:auth", "Read:/w/src/a.cpp"} << "one\n- two\n\u2022  three"
        << "one|two|three" << 1
        << P::kToolRunOpening.toString() + "searched for" + P::kToolRunMiddle.toString() + "Searched for"
               + P::kToolRunClosing.toString()
        << "searched for \u201cauth\u201d\nread /w/src/a.cpp"
        << "Tool summary" << background;
    QTest::newRow("group answer of markers")
        << Job::toolFamily << QStringList{"Read:/w/a.cpp", "Read:/w/b.cpp"} << "- -\n\u2022\n**" << kSameAsOff << 1
        << QString() << QString() << "Tool summary" << background;
    // The trunk.
    QTest::newRow("first trunk landing") << Job::trunk << QStringList{"", "Add login page"}
                                         << "* Add the login page\nmore"
                                         << "Add the login page" << 1 << P::kTrunkInstructions.toString()
                                         << "Summary so far:\n(nothing yet \u2014 this is the first change)\n\nLatest "
                                            "change just landed:\nAdd login page\n\nUpdated summary:"
                                         << "Trunk summary" << background;
    QTest::newRow("later trunk landing") << Job::trunk << QStringList{" Add login page ", " Fix logout\n"}
                                         << "Add login page; fix logout"
                                         << "Add login page; fix logout" << 1 << QString()
                                         << "Summary so far:\nAdd login page\n\nLatest change just landed:\nFix "
                                            "logout\n\nUpdated summary:"
                                         << "Trunk summary" << background;
    QTest::newRow("blank digest") << Job::trunk << QStringList{"  Fix A  ", " "} << "x"
                                  << "Fix A" << 0 << QString() << QString() << QString() << 0;
}

void TestModelIntelligenceProvider::jobs()
{
    QFETCH(Job, job);
    QFETCH(QStringList, args);
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    QFETCH(int, calls);
    QFETCH(QString, instructions);
    QFETCH(QString, prompt);
    QFETCH(QString, label);
    QFETCH(int, priority);
    Rig rig;
    rig.server.setAnswer(answer);
    const QString result = rig.run(job, args);
    QCOMPARE(result, expected == kSameAsOff ? offAnswer(job, args) : expected);
    QCOMPARE(rig.server.chatCalls(), calls);
    const ModelRequestQueue::Snapshot snapshot = rig.localQueue.snapshot();
    QCOMPARE(snapshot.history.size(), calls);
    if (calls == 0) {
        // Skipped inputs never read the setting or ask the server.
        QCOMPARE(rig.server.modelListCalls(), 0);
        return;
    }
    const FakeModelServer::Chat &chat = rig.server.chats().first();
    if (!instructions.isEmpty())
        QCOMPARE(chat.instructions, instructions);
    if (!prompt.isEmpty())
        QCOMPARE(chat.prompt, prompt);
    QCOMPARE(chat.body.value(QLatin1String("model")).toString(), QStringLiteral("fake-model"));
    const ModelRequestQueue::Request &request = snapshot.history.first();
    QCOMPARE(request.label, label);
    QCOMPARE(int(request.priority), priority);
    QCOMPARE(request.detail, chat.prompt);
    const QString kept = LanguageModel::withoutReasoning(answer);
    QCOMPARE(request.result, kept.isEmpty() ? std::optional<QString>() : std::optional<QString>(kept));
}

void TestModelIntelligenceProvider::failuresGiveTheModelFreeAnswer_data()
{
    QTest::addColumn<Job>("job");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("chatFailure");
    QTest::addColumn<int>("listFailure");
    const QList<std::pair<Job, QStringList>> jobs{
        {Job::summarize, {"u:fix the login bug", "a:Fixed the redirect."}},
        {Job::name, {"fix the login button not tapping"}},
        {Job::rename, {"fix it", "Edited src/login.cpp"}},
        {Job::todoGist, {"fix login", "add dark mode"}},
        {Job::todoNote, {"make the login page remember the last user name"}},
        {Job::turn, {"Shall I go on?"}},
        {Job::triage, {"fix the crash on save", "polish the icon"}},
        {Job::command, {"git status"}},
        {Job::merge, {"Built the app", "Ran the test suite"}},
        {Job::toolFamily, {"Read:/w/a.cpp", "Read:/w/b.cpp"}},
        {Job::trunk, {"Add login page", "Fix logout"}},
    };
    const QList<std::pair<const char *, std::pair<Failure, Failure>>> failures{
        {"500", {Failure::serverError, Failure::none}},
        {"malformed JSON", {Failure::malformedJSON, Failure::none}},
        {"wrong shape", {Failure::noContent, Failure::none}},
        {"never-ending answer", {Failure::endless, Failure::none}},
        {"no answer", {Failure::silent, Failure::none}},
        {"model list fails", {Failure::none, Failure::serverError}},
    };
    for (const auto &[job, args] : jobs) {
        for (const auto &[name, failure] : failures) {
            QTest::addRow("job %d, %s", int(job), name) << job << args << int(failure.first) << int(failure.second);
        }
    }
}

void TestModelIntelligenceProvider::failuresGiveTheModelFreeAnswer()
{
    QFETCH(Job, job);
    QFETCH(QStringList, args);
    QFETCH(int, chatFailure);
    QFETCH(int, listFailure);
    Rig rig;
    // What a model would say if it answered: never the expected result.
    rig.server.setAnswer(QStringLiteral("Checked Everything Twice"));
    rig.server.setChatFailure(Failure(chatFailure));
    rig.server.setModelListFailure(Failure(listFailure));
    const auto outcome = test::awaitWithin(runJob(*rig.provider, job, args), 5'000);
    QVERIFY2(outcome.finished, "a failing model must not hold the job up");
    QCOMPARE(*outcome.value, offAnswer(job, args));
    QCOMPARE(rig.server.chatCalls(), Failure(listFailure) == Failure::none ? 1 : 0);
    // The queue is free again for the next request.
    QTRY_VERIFY(rig.localQueue.snapshot().isEmpty());
}

void TestModelIntelligenceProvider::answersOutOfBoundsGiveTheModelFreeAnswer_data()
{
    QTest::addColumn<Job>("job");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("answer");
    const QStringList chat{"u:fix the login bug", "a:Fixed the redirect."};
    const QString refusal = QStringLiteral("I'm sorry, but I can't help with that request.");
    const QString bullet = QStringLiteral("- Fixed the login redirect\n");
    const auto lines = [](const QString &first, const QString &line, int count) {
        QString out = first + u'\n';
        for (int i = 0; i < count; ++i)
            out += line + u'\n';
        return out;
    };
    const QString longLine = QStringLiteral("Checked the working tree ") + QString(300, u'x');

    QTest::newRow("summary refused") << Job::summarize << chat << refusal;
    QTest::newRow("summary refused in bold")
        << Job::summarize << chat << QStringLiteral("**I\u2019m sorry**, I can\u2019t summarize this session.");
    QTest::newRow("summary of 2.5 MiB") << Job::summarize << chat
                                        << lines(QStringLiteral("**Just now:**"), bullet.trimmed(), 100'000);
    QTest::newRow("summary of 30 bullets") << Job::summarize << chat
                                           << lines(QStringLiteral("**Just now:**"), bullet.trimmed(), 30);
    QTest::newRow("summary bullet of 400 characters")
        << Job::summarize << chat << QStringLiteral("**Just now:**\n- ") + QString(400, u'w');
    QTest::newRow("chat name of 20 KB") << Job::name << QStringList{"fix the login button not tapping"}
                                        << lines(QStringLiteral("Fix Login Button Tap"), QString(100, u'z'), 200);
    QTest::newRow("digest refused") << Job::todoGist << QStringList{"fix login", "add dark mode"}
                                    << QStringLiteral("I apologize, but I cannot summarize these ideas.");
    QTest::newRow("digest of 600 characters") << Job::todoGist << QStringList{"fix login", "add dark mode"}
                                              << QStringLiteral("Login fixes ") + QString(600, u'y');
    QTest::newRow("note refused") << Job::todoNote << QStringList{"make the login page remember the last user name"}
                                  << QStringLiteral("Sorry, I can't do that.");
    QTest::newRow("turn verdict of 500 characters")
        << Job::turn << QStringList{"Shall I go on?"} << QStringLiteral("DONE ").repeated(100);
    QTest::newRow("command refused") << Job::command << QStringList{"git status"} << refusal;
    QTest::newRow("command line of 325 characters") << Job::command << QStringList{"git status"} << longLine;
    QTest::newRow("command of ten lines")
        << Job::command << QStringList{"git status"}
        << lines(QStringLiteral("Checked the working tree"), QStringLiteral("It lists the files."), 9);
    QTest::newRow("merge of 20 KB") << Job::merge << QStringList{"Built the app", "Ran the test suite"}
                                    << lines(QStringLiteral("Built and tested the app"), QString(100, u'z'), 200);
    QTest::newRow("tool lines, twenty") << Job::toolFamily << QStringList{"Read:/w/a.cpp", "Read:/w/b.cpp"}
                                        << lines(QStringLiteral("Read a.cpp and b.cpp"), QStringLiteral("Read more"), 19);
    QTest::newRow("trunk refused") << Job::trunk << QStringList{"Add login page", "Fix logout"}
                                   << QStringLiteral("As an AI language model, I cannot see your changes.");
}

void TestModelIntelligenceProvider::answersOutOfBoundsGiveTheModelFreeAnswer()
{
    QFETCH(Job, job);
    QFETCH(QStringList, args);
    QFETCH(QString, answer);
    Rig rig;
    rig.server.setAnswer(answer);
    const QString given = rig.run(job, args);
    if (job == Job::summarize) {
        // The card says the model's answer was not used: a regenerated card shows a change.
        const QString note = ModelAnswerBounds::isRefusal(answer)
                                 ? QStringLiteral("_The model declined to summarize; this one is Kelvane's own._")
                                 : QStringLiteral("_The model's summary was too long for the card; this one is "
                                                  "Kelvane's own._");
        QCOMPARE(given, offAnswer(job, args) + QStringLiteral("\n\n") + note);
    } else {
        QCOMPARE(given, offAnswer(job, args));
    }
    QCOMPARE(rig.server.chatCalls(), 1);
    // The queue's history still shows what the model said.
    QCOMPARE(rig.localQueue.snapshot().history.first().result, std::optional<QString>(answer.trimmed()));
}

void TestModelIntelligenceProvider::refusals_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("refusal");
    QTest::newRow("apology") << "I'm sorry, but I can't help with that request." << true;
    QTest::newRow("typographic apostrophe") << "I\u2019m unable to summarize this." << true;
    QTest::newRow("in bold, in a bullet") << "- **Sorry, I cannot** do that" << true;
    QTest::newRow("declined on a later line") << "Ran the test suite\nI can't help with more" << false;
    QTest::newRow("a state called sorry") << "Sorry state of the parser tidied" << false;
    QTest::newRow("work that was unable to run") << "Unable to reproduce the crash; added a test" << false;
    QTest::newRow("an outcome") << "Checked the working tree" << false;
}

void TestModelIntelligenceProvider::refusals()
{
    QFETCH(QString, answer);
    QFETCH(bool, refusal);
    QCOMPARE(ModelAnswerBounds::isRefusal(answer), refusal);
}

void TestModelIntelligenceProvider::triage_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("usesTheRanking");
    const QJsonArray good{verdict(2, QStringLiteral("CRITICAL"), QStringLiteral("data loss")),
                          verdict(1, QStringLiteral("LOW"), QStringLiteral("cosmetic"))};
    QTest::newRow("ranking") << triageAnswer(good) << true;
    QTest::newRow("ranking in a fence") << "```json\n" + triageAnswer(good) + "\n```" << true;
    QTest::newRow("no verdicts") << triageAnswer({}) << false;
    QTest::newRow("number as text") << triageAnswer(
        {verdict(QStringLiteral("2"), QStringLiteral("HIGH"), QStringLiteral("r"))})
                                    << false;
    QTest::newRow("reason missing") << triageAnswer({verdict(2, QStringLiteral("HIGH"), QJsonValue::Undefined)})
                                    << false;
    QTest::newRow("reason of 200 characters")
        << triageAnswer({verdict(2, QStringLiteral("CRITICAL"), QString(200, u'r')),
                         verdict(1, QStringLiteral("LOW"), QStringLiteral("cosmetic"))})
        << false;
    QTest::newRow("fractional number") << triageAnswer({verdict(1.5, QStringLiteral("HIGH"), QStringLiteral("r"))})
                                       << false;
    QTest::newRow("items not a list") << R"({"items":{"number":1}})" << false;
    QTest::newRow("not JSON") << "1. CRITICAL\n2. LOW" << false;
}

void TestModelIntelligenceProvider::triage()
{
    QFETCH(QString, answer);
    QFETCH(bool, usesTheRanking);
    const QStringList texts{QStringLiteral("polish the settings icon"), QStringLiteral("fix data loss when saving")};
    Rig rig;
    rig.server.setAnswer(answer);
    const QString result = rig.run(Job::triage, texts);
    if (usesTheRanking)
        QCOMPARE(result, QStringLiteral("t2 critical 0 data loss; t1 low 1 cosmetic"));
    else
        QCOMPARE(result, offAnswer(Job::triage, texts));
    QCOMPARE(rig.server.chatCalls(), 1);
    const FakeModelServer::Chat &chat = rig.server.chats().first();
    QVERIFY(chat.guided());
    QCOMPARE(chat.body.value(QLatin1String("response_format"))
                 .toObject()
                 .value(QLatin1String("json_schema"))
                 .toObject()
                 .value(QLatin1String("schema"))
                 .toObject(),
             ModelIntelligenceProvider::triageRankingSchema());
    QVERIFY(chat.instructions.startsWith(ModelPrompts::kTriageInstructions.toString()));
    QCOMPARE(chat.prompt, QStringLiteral("1. polish the settings icon\n2. fix data loss when saving"));
    const ModelRequestQueue::Request request = rig.localQueue.snapshot().history.first();
    QCOMPARE(request.label, QStringLiteral("Backlog triage"));
    QCOMPARE(request.priority, Priority::background);
    // Its history row shows no output.
    QCOMPARE(request.result, std::optional<QString>());
    // One idea is ranked without a model.
    QCOMPARE(rig.run(Job::triage, {QStringLiteral("only one")}), offAnswer(Job::triage, {QStringLiteral("only one")}));
    QCOMPARE(rig.server.chatCalls(), 1);
}

void TestModelIntelligenceProvider::coalescedRequestsOfOneGroup_data()
{
    QTest::addColumn<Job>("job");
    QTest::addColumn<QString>("answer");
    QTest::newRow("to-do digests") << Job::todoGist << "Login work.";
    QTest::newRow("triage") << Job::triage
                            << triageAnswer({verdict(1, QStringLiteral("HIGH"), QStringLiteral("r")),
                                             verdict(2, QStringLiteral("LOW"), QStringLiteral("s"))});
}

// While the local queue is busy, newer requests for the same group replace the waiting ones: the
// replaced ones give the model-free answer without a call, and only the last reaches the model.
void TestModelIntelligenceProvider::coalescedRequestsOfOneGroup()
{
    QFETCH(Job, job);
    QFETCH(QString, answer);
    Rig rig;
    rig.server.setAnswer(answer);
    using Outcome = std::shared_ptr<test::AwaitOutcome<QString>>;
    std::vector<QCoro::Task<void>> running;
    const auto launch = [&](const QStringList &args, const QString &group) {
        auto outcome = std::make_shared<test::AwaitOutcome<QString>>();
        running.push_back(
            [](IntelligenceProviding &provider, Job j, QStringList a, QString g, Outcome into) -> QCoro::Task<void> {
                into->value = co_await runJob(provider, j, a, g);
                into->finished = true;
            }(*rig.provider, job, args, group, outcome));
        return outcome;
    };
    const QList<QStringList> inputs{{QStringLiteral("fix login"), QStringLiteral("add dark mode")},
                                    {QStringLiteral("fix login"), QStringLiteral("add a theme")},
                                    {QStringLiteral("fix login"), QStringLiteral("add colours")}};
    rig.localQueue.setFrozen(true);
    QList<Outcome> outcomes;
    for (const QStringList &args : inputs) {
        outcomes << launch(args, QStringLiteral("P1"));
        // Each one is queued, and replaces the one before, before the next one comes.
        QTRY_COMPARE(rig.localQueue.snapshot().waiting.size(), qsizetype(1));
        if (outcomes.size() > 1)
            QTRY_VERIFY(outcomes[outcomes.size() - 2]->finished);
    }
    QCOMPARE(*outcomes[0]->value, offAnswer(job, inputs[0]));
    QCOMPARE(*outcomes[1]->value, offAnswer(job, inputs[1]));
    QCOMPARE(rig.server.chatCalls(), 0);
    rig.localQueue.setFrozen(false);
    QTRY_VERIFY(outcomes[2]->finished);
    QCOMPARE(rig.server.chatCalls(), 1);
    QVERIFY(rig.server.chats().first().prompt.contains(QLatin1String("add colours")));
    QVERIFY(*outcomes[2]->value != offAnswer(job, inputs[2]));

    // Another group's request is not replaced.
    rig.localQueue.setFrozen(true);
    const Outcome other = launch(inputs[0], QStringLiteral("P2"));
    QTRY_COMPARE(rig.localQueue.snapshot().waiting.size(), qsizetype(1));
    const Outcome same = launch(inputs[1], QStringLiteral("P1"));
    QTRY_COMPARE(rig.localQueue.snapshot().waiting.size(), qsizetype(2));
    rig.localQueue.setFrozen(false);
    QTRY_VERIFY(other->finished && same->finished);
    QCOMPARE(rig.server.chatCalls(), 3);
}

// The choice is read when a request is made; one already queued keeps its route.
// A request whose route is still being chosen when a newer one of its group is queued gives way:
// the model is asked about the newer input, not the one that happened to arrive last.
void TestModelIntelligenceProvider::aLateRouteDoesNotReplaceANewerRequest()
{
    QFETCH(Job, job);
    QFETCH(QString, answer);
    QNetworkAccessManager network;
    auto gated = std::make_shared<GatedClient>(std::make_shared<OpenAICompatibleClient>(
        &network, LanguageModelLimits{std::chrono::milliseconds(1'000), std::chrono::milliseconds(600)}));
    Rig rig(gated);
    rig.server.setAnswer(answer);
    using Outcome = std::shared_ptr<test::AwaitOutcome<QString>>;
    std::vector<QCoro::Task<void>> running;
    const auto launch = [&](const QStringList &args) {
        auto outcome = std::make_shared<test::AwaitOutcome<QString>>();
        running.push_back(
            [](IntelligenceProviding &provider, Job j, QStringList a, Outcome into) -> QCoro::Task<void> {
                into->value = co_await runJob(provider, j, a, QStringLiteral("P1"));
                into->finished = true;
            }(*rig.provider, job, args, outcome));
        return outcome;
    };
    const QStringList older{QStringLiteral("fix login"), QStringLiteral("add dark mode")};
    const QStringList newer{QStringLiteral("fix login"), QStringLiteral("add dark mode"), QStringLiteral("add colours")};
    rig.localQueue.setFrozen(true);
    gated->holdNext = true;
    const Outcome late = launch(older);
    QTRY_COMPARE(gated->held, 1);
    const Outcome current = launch(newer);
    QTRY_COMPARE(rig.localQueue.snapshot().waiting.size(), qsizetype(1));
    emit gated->gate.opened();
    QTRY_VERIFY(late->finished);
    QCOMPARE(*late->value, offAnswer(job, older));
    QCOMPARE(rig.localQueue.snapshot().waiting.size(), qsizetype(1));
    rig.localQueue.setFrozen(false);
    QTRY_VERIFY(current->finished);
    QCOMPARE(rig.server.chatCalls(), 1);
    QVERIFY(rig.server.chats().first().prompt.contains(QLatin1String("add colours")));
    QVERIFY(*current->value != offAnswer(job, newer));
}

void TestModelIntelligenceProvider::queuedRequestKeepsItsRoute()
{
    Rig rig;
    rig.server.setAnswer(QStringLiteral("Checked the working tree"));
    rig.localQueue.setFrozen(true);
    auto queued = std::make_shared<test::AwaitOutcome<QString>>();
    auto running = [](IntelligenceProviding &provider,
                      std::shared_ptr<test::AwaitOutcome<QString>> into) -> QCoro::Task<void> {
        auto task = provider.summarizeBashCommand(QStringLiteral("git status"));
        into->value = co_await task;
        into->finished = true;
    }(*rig.provider, queued);
    QTRY_COMPARE(rig.localQueue.snapshot().waiting.size(), qsizetype(1));
    rig.choice = IntelligenceChoice::off;
    QCOMPARE(rig.run(Job::command, {QStringLiteral("ls")}), QStringLiteral("ls"));
    QCOMPARE(rig.server.modelListCalls(), 1);
    rig.localQueue.setFrozen(false);
    QTRY_VERIFY(queued->finished);
    QCOMPARE(*queued->value, QStringLiteral("Checked the working tree"));
    QCOMPARE(rig.server.chatCalls(), 1);
}

// The end of a reply decides, counted in characters as a reader sees them.
void TestModelIntelligenceProvider::turnSendsTheLast600Characters()
{
    // Each thumbs-up with a skin tone is one character of four UTF-16 units.
    const QString thumbs = QStringLiteral("\U0001F44D\U0001F3FD");
    QString reply = QStringLiteral("Start of a long reply. ");
    for (int i = 0; i < 700; ++i)
        reply += thumbs;
    reply += QStringLiteral("\n\n");
    Rig rig;
    rig.server.setAnswer(QStringLiteral("DONE"));
    QCOMPARE(rig.run(Job::turn, {reply}), QStringLiteral("completed"));
    QString expected;
    for (int i = 0; i < 600; ++i)
        expected += thumbs;
    QCOMPARE(rig.server.chats().first().prompt, expected);
}

QTEST_GUILESS_MAIN(TestModelIntelligenceProvider)
#include "tst_modelintelligenceprovider.moc"
