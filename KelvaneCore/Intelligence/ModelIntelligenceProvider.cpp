/*
 * Produces short texts and judgements about sessions, to-dos, commands and tool calls by asking a
 * language model, with model-free heuristics to fall back on. A job builds a prompt, sends it
 * through generate(), generateUnbounded() or rankTriage(), and treats a missing or unusable answer
 * as a cue for its fallback. Those three choose a route first and then run the client call on that
 * route's queue. Requests with a coalescing key take a ticket before they first wait, so one that
 * was overtaken gives up. Failures travel as empty optionals, not as exceptions from the client.
 */
#include "ModelIntelligenceProvider.h"

#include "Base/TextRules.h"
#include "Intelligence/HeuristicSummary.h"
#include "Intelligence/HeuristicTitle.h"
#include "Intelligence/HeuristicTurnClassifier.h"
#include "Intelligence/ModelAnswerBounds.h"
#include "Intelligence/ModelPrompts.h"
#include "Intelligence/SummaryTexts.h"
#include "Intelligence/ToolFamily.h"

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

using Priority = ModelRequestQueue::Priority;

constexpr qsizetype kTitleLength = 48;
// Counted in graphemes from the end of the reply, so a combined character is not cut in half.
constexpr qsizetype kTurnTail = 600;
// Notes of 1 to 8 words keep their own text; from 9 words on the model is asked.
constexpr int kNoteWordsForModel = 9;
// A triage reason is asked for in six words.
constexpr qsizetype kTriageReasonLength = 160;

// Each job's answer: what its instructions ask for, with room for a model that runs on a little.
constexpr ModelAnswerBounds kTitleAnswer{1000, 0, 0};
// The numbers are characters in the whole answer, non-blank lines and characters in one line, with
// 0 for no limit. A summary may thus have 2000 characters on 24 lines, none of them over 300.
constexpr ModelAnswerBounds kSummaryAnswer{2000, 24, 300};
constexpr ModelAnswerBounds kSentenceAnswer{400, 3, 300};
constexpr ModelAnswerBounds kVerdictAnswer{200, 3, 0};
constexpr ModelAnswerBounds kLineAnswer{600, 3, 200};
constexpr ModelAnswerBounds kToolLinesAnswer{1500, 8, 200};

QString trimmedAll(const QString &text)
{
    return TextRules::trimmedWhiteSpaceAndNewlines(text);
}

bool isListMarker(char32_t c)
{
    return c == U' ' || c == U'-' || c == U'\u2022' || c == U'*' || c == U'\t';
}

// Pieces of the text between line breaks of any kind, empty ones dropped. Every line break is
// one UTF-16 unit, so the text is cut by units.
QStringList lines(const QString &text)
{
    QStringList out;
    qsizetype start = 0;
    // The extra step at text.size() closes the last piece, which has no break after it. Two breaks
    // in a row leave i equal to start, so "a\n\nb" gives just "a" and "b".
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || TextRules::isNewline(text.at(i).unicode())) {
            if (i > start)
                out << text.mid(start, i - start);
            start = i + 1;
        }
    }
    return out;
}

QStringList cleanedLines(const QString &text)
{
    QStringList out;
    for (const QString &line : lines(text)) {
        // A line made of markers alone, such as "---", trims to nothing and is dropped, so a rule
        // above the answer is not taken for its first line.
        const QString cleaned = TextRules::trimmed(line, &isListMarker);
        if (!cleaned.isEmpty())
            out << cleaned;
    }
    return out;
}

// Counts the steps from a separator into a word, so a run of spaces counts once: "fix  the bug" is
// 3 words. A tab does not separate words here.
qsizetype wordCount(const QString &text)
{
    qsizetype count = 0;
    bool inWord = false;
    for (const char32_t c : TextRules::codePoints(text)) {
        const bool separator = c == U' ' || TextRules::isNewline(c);
        if (!separator && !inWord)
            ++count;
        inWord = !separator;
    }
    return count;
}

// The queue's history keeps what the model said; the job sees only an answer within its bounds.
std::optional<QString> admitted(std::optional<QString> answer, const ModelAnswerBounds &bounds)
{
    // A missing answer passes through as it is, since there is nothing to measure.
    if (answer && !bounds.admits(*answer))
        return std::nullopt;
    return answer;
}

std::optional<QString> trimmedAnswer(const std::optional<QString> &answer)
{
    // Keeps "no answer" apart from "an empty answer": the first stays an empty optional, the
    // second becomes an empty string that the caller has to test for.
    if (!answer)
        return std::nullopt;
    return trimmedAll(*answer);
}

QCoro::Task<std::optional<QString>> respondBody(std::shared_ptr<LanguageModelClient> client, ModelEndpoint endpoint,
                                                QString instructions, QString prompt)
{
    // Both the call and the wait for it are inside the try block, so an exception from either
    // becomes "no answer" and the job goes on to its fallback.
    try {
        auto responding = client->respond(std::move(endpoint), std::move(instructions), std::move(prompt));
        std::optional<QString> answer = co_await responding;
        if (!answer)
            co_return std::nullopt;
        // Reasoning never counts as an answer, whichever client gave it.
        co_return LanguageModel::withoutReasoning(*answer);
    } catch (...) {
        co_return std::nullopt;
    }
}

// The counterpart of respondBody() for an answer in JSON. The schema is sent along with the
// request, but nothing here checks the object against it; decodeTriageRanking() does that for the
// fields it reads.
QCoro::Task<std::optional<QJsonObject>> guidedBody(std::shared_ptr<LanguageModelClient> client, ModelEndpoint endpoint,
                                                   QString instructions, QString prompt)
{
    try {
        auto responding =
            client->respondGuided(std::move(endpoint), std::move(instructions), std::move(prompt),
                                  QStringLiteral("TriageRanking"), ModelIntelligenceProvider::triageRankingSchema());
        std::optional<QJsonObject> answer = co_await responding;
        co_return answer;
    } catch (...) {
        co_return std::nullopt;
    }
}

// The verb goes in twice, first in lower case and then as given: "Read" appears as "read" after
// the opening and as "Read" before the closing.
QString toolRunInstructions(const QString &verb)
{
    return ModelPrompts::kToolRunOpening.toString() + verb.toLower() + ModelPrompts::kToolRunMiddle.toString() + verb
           + ModelPrompts::kToolRunClosing.toString();
}

} // namespace

ModelIntelligenceProvider::ModelIntelligenceProvider(Services services)
    : m_services(std::move(services))
{
    // Queues left null by the caller are replaced by the shared ones here, so chooseRoute() can
    // hand out either pointer without testing it.
    if (!m_services.localQueue)
        m_services.localQueue = &ModelRequestQueue::shared();
    if (!m_services.remoteQueue)
        m_services.remoteQueue = &ModelRequestQueue::sharedCloud();
}

QString ModelIntelligenceProvider::firstLine(const QString &text)
{
    // value(0) gives an empty string when no line has any content, so callers test for emptiness
    // and need no check of the list.
    return cleanedLines(text).value(0);
}

// Reduces a raw answer to a bare title, or to nothing if no text is left. The first line 'Title:
// "Fix login" Request: add' is cut at "Request:", loses its label, then its quotes, and ends as
// 'Fix login'. The order matters, as each step relies on what the one before has removed.
std::optional<QString> ModelIntelligenceProvider::sanitizeName(const QString &answer)
{
    QString name = lines(answer).value(0);
    // A model that runs on into the next example writes "Request:" after its title.
    if (const qsizetype request = name.indexOf(QLatin1String("Request:"), 0, Qt::CaseInsensitive); request >= 0)
        name.truncate(request);
    // The label is looked for at the very first character, so white space in front of it must go
    // first. The 6 below is the length of "Title:".
    name = trimmedAll(name);
    if (name.startsWith(QLatin1String("Title:"), Qt::CaseInsensitive))
        name = TextRules::trimmedWhiteSpace(name.mid(6));
    for (const QChar quote : {QChar(u'"'), QChar(u'\u201C'), QChar(u'\u201D'), QChar(u'`')})
        name.remove(quote);
    // Double quotes and backticks were removed everywhere, but apostrophes are only trimmed from
    // the outside, so that "Don't" keeps its own.
    name = TextRules::trimmed(name, [](char32_t c) { return c == U' ' || c == U'\''; });
    const QStringList words = name.split(QRegularExpression(QStringLiteral("[ \t]+")), Qt::SkipEmptyParts);
    // Runs of blanks are joined into single spaces before the clipping, so that the limit is spent
    // on words.
    name = HeuristicTitle::clip(words.join(QLatin1Char(' ')), kTitleLength);
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

// Describes the JSON that decodeTriageRanking() reads, so the property names here and there must
// change together. Every property is required and no others are allowed, at both levels of the
// object.
QJsonObject ModelIntelligenceProvider::triageRankingSchema()
{
    const auto property = [](const char *type, const char *description) {
        return QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                           {QStringLiteral("description"), QString::fromUtf8(description)}};
    };
    // The level is typed as a plain string and its four words stand only in the description, so
    // the schema itself does not confine it to them.
    const QJsonObject verdict{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{
             {QStringLiteral("number"), property("integer", "The idea's number, exactly as labeled in the list")},
             {QStringLiteral("level"), property("string", "Exactly one of: CRITICAL, HIGH, MEDIUM, LOW")},
             {QStringLiteral("reason"), property("string", "Why it ranks here, in 6 words or fewer")}}},
        {QStringLiteral("required"),
         QJsonArray{QStringLiteral("number"), QStringLiteral("level"), QStringLiteral("reason")}},
        {QStringLiteral("additionalProperties"), false},
    };
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("items"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                                  {QStringLiteral("description"),
                                   QStringLiteral("Every idea exactly once, ordered MOST impactful first")},
                                  {QStringLiteral("items"), verdict}}}}},
        {QStringLiteral("required"), QJsonArray{QStringLiteral("items")}},
        {QStringLiteral("additionalProperties"), false},
    };
}

// Takes the ranking whole or not at all: a single malformed entry rejects the entire answer, and
// triageTodos() then ranks without the model. An empty array decodes to an empty list, which
// triageTodos() treats as no ranking. Whether a number belongs to an idea in the list is not
// checked here.
std::optional<QList<HeuristicTriage::ModelVerdict>>
ModelIntelligenceProvider::decodeTriageRanking(const QJsonObject &answer)
{
    const QJsonValue items = answer.value(QLatin1String("items"));
    if (!items.isArray())
        return std::nullopt;
    QList<HeuristicTriage::ModelVerdict> verdicts;
    for (const QJsonValue &entry : items.toArray()) {
        if (!entry.isObject())
            return std::nullopt;
        const QJsonObject object = entry.toObject();
        const QJsonValue number = object.value(QLatin1String("number"));
        const QJsonValue level = object.value(QLatin1String("level"));
        const QJsonValue reason = object.value(QLatin1String("reason"));
        if (!number.isDouble() || !level.isString() || !reason.isString()
            || reason.toString().size() > kTriageReasonLength)
            return std::nullopt;
        // JSON numbers arrive as doubles. 2.0 is accepted as 2 and 2.5 is rejected, and the bound
        // of 1e9 keeps the conversion to int below within range.
        const double n = number.toDouble();
        if (n != std::floor(n) || std::abs(n) > 1e9)
            return std::nullopt;
        verdicts.append({int(n), level.toString(), reason.toString()});
    }
    return verdicts;
}

// Finds the queue and endpoint for one request, or nothing when the model is off, a service is
// missing, the address is not acceptable or the client reports the model as unavailable. It runs
// anew for each request, so a changed choice, power state or setting takes effect with the next
// one.
QCoro::Task<std::optional<ModelIntelligenceProvider::Route>> ModelIntelligenceProvider::chooseRoute()
{
    const IntelligenceChoice choice = m_services.choice ? m_services.choice() : IntelligenceChoice::off;
    // The power state is asked for only when the choice depends on it. In the other cases, and
    // when there is no way to ask, the device counts as plugged in.
    const bool onAC = choice == IntelligenceChoice::energyAware && m_services.onACPower ? m_services.onACPower() : true;
    const std::optional<ModelRoute> route = IntelligenceChoices::route(choice, onAC);
    if (!route || !m_services.client || !m_services.endpoints)
        co_return std::nullopt;
    auto reading = m_services.endpoints->endpoint(*route);
    ModelEndpoint endpoint = co_await reading;
    // The route chosen here decides, whatever the endpoint source filled in.
    endpoint.route = *route;
    // The address is checked before the client sees the endpoint, so an unacceptable one is not
    // even asked whether it is available.
    if (LanguageModel::endpointError(*route, endpoint.url))
        co_return std::nullopt;
    auto checking = m_services.client->availability(endpoint);
    const ModelAvailability availability = co_await checking;
    if (!availability.available)
        co_return std::nullopt;
    // The request uses the model the availability check reported, which replaces the one read from
    // the settings.
    endpoint.model = availability.model;
    co_return Route{*route == ModelRoute::local ? m_services.localQueue : m_services.remoteQueue, std::move(endpoint)};
}

// For jobs that treat an answer outside its bounds like no answer at all. summarize() calls
// generateUnbounded() instead, because it tells the user why an answer was not used.
QCoro::Task<std::optional<QString>> ModelIntelligenceProvider::generate(Priority priority,
                                                                        std::optional<QString> coalesceKey,
                                                                        QString label, QString instructions,
                                                                        QString prompt, ModelAnswerBounds bounds)
{
    auto generating = generateUnbounded(priority, std::move(coalesceKey), std::move(label), std::move(instructions),
                                        std::move(prompt));
    co_return admitted(co_await generating, bounds);
}

QCoro::Task<std::optional<QString>> ModelIntelligenceProvider::generateUnbounded(Priority priority,
                                                                                 std::optional<QString> coalesceKey,
                                                                                 QString label, QString instructions,
                                                                                 QString prompt)
{
    // The queue replaces a group's waiting request by arrival, and choosing the route waits: a
    // request made later may get there first, and this one's input is then the stale one.
    const quint64 ticket = coalesceKey ? takeTicket(*coalesceKey) : 0;
    auto choosing = chooseRoute();
    const std::optional<Route> route = co_await choosing;
    // This has to come after the wait. If request A takes its ticket and then B takes one for the
    // same key, B may get its route first; A, resuming later, stops here and does not displace B's
    // newer input.
    if (!route || (coalesceKey && isSuperseded(*coalesceKey, ticket)))
        co_return std::nullopt;
    // The lambda is not a coroutine itself. It copies its captures into the parameters of
    // respondBody(), which live in that coroutine's own frame, so the running task does not depend
    // on the lambda or on this function's locals.
    ModelRequestQueue::Body<std::optional<QString>> body = [client = m_services.client, endpoint = route->endpoint,
                                                            instructions, prompt] {
        return respondBody(client, endpoint, instructions, prompt);
    };
    // No answer, or an empty one, shows no output in the queue's history.
    ModelRequestQueue::ResultText<std::optional<QString>> resultText =
        [](const std::optional<QString> &answer) -> std::optional<QString> {
        std::optional<QString> text = trimmedAnswer(answer);
        if (text && text->isEmpty())
            return std::nullopt;
        return text;
    };
    if (coalesceKey) {
        auto running = route->queue->runCoalescing<std::optional<QString>>(
            priority, *coalesceKey, std::move(label), prompt, std::move(resultText), std::move(body));
        // There are two layers: the outer optional comes from the queue, the inner one from the
        // model. The caller cannot tell them apart, as an empty one at either layer becomes "no
        // answer".
        const std::optional<std::optional<QString>> answer = co_await running;
        co_return answer ? *answer : std::nullopt;
    }
    auto running = route->queue->run<std::optional<QString>>(priority, std::move(label), prompt, std::move(resultText),
                                                             std::move(body));
    std::optional<QString> answer = co_await running;
    co_return answer;
}

// Follows the same steps as generateUnbounded() for an answer in JSON. Here the key is not
// optional, so each ranking can be overtaken by a later one for the same group.
QCoro::Task<std::optional<QJsonObject>> ModelIntelligenceProvider::rankTriage(QString coalesceKey, QString instructions,
                                                                              QString prompt)
{
    const quint64 ticket = takeTicket(coalesceKey); // as in generate()
    auto choosing = chooseRoute();
    const std::optional<Route> route = co_await choosing;
    if (!route || isSuperseded(coalesceKey, ticket))
        co_return std::nullopt;
    ModelRequestQueue::Body<std::optional<QJsonObject>> body = [client = m_services.client, endpoint = route->endpoint,
                                                                instructions, prompt] {
        return guidedBody(client, endpoint, instructions, prompt);
    };
    // The triage's history row shows no output.
    auto running = route->queue->runCoalescing<std::optional<QJsonObject>>(
        Priority::background, std::move(coalesceKey), QStringLiteral("Backlog triage"), prompt, {}, std::move(body));
    // As with text answers, an empty optional from the queue and one from the model both end as
    // "no answer".
    const std::optional<std::optional<QJsonObject>> answer = co_await running;
    co_return answer ? *answer : std::nullopt;
}

QCoro::Task<QString> ModelIntelligenceProvider::summarize(Session session, QList<AgentEvent> events)
{
    const bool anyRequest = std::any_of(events.cbegin(), events.cend(), [](const AgentEvent &event) {
        return event.kind().is(AgentEvent::Kind::Case::userText);
    });
    // A run that failed, was stopped or was cut off by a quit: the model reads what the agent
    // did, not how the run ended, and the card must say that.
    const bool endedBadly = session.status == SessionStatus::error || session.status == SessionStatus::interrupted;
    // Decided before any route is chosen, so these sessions cost no model request.
    if (!anyRequest || endedBadly)
        co_return HeuristicSummary::text(session, events);
    // The unbounded variant is needed here: generate() would turn a refusal or an overlong answer
    // into nothing, and the notes below could not be chosen.
    auto generating = generateUnbounded(Priority::completion, std::nullopt, QStringLiteral("Session summary"),
                                        ModelPrompts::kSummaryInstructions.toString(),
                                        HeuristicSummary::sessionDigest(events));
    const std::optional<QString> answer = trimmedAnswer(co_await generating);
    // An empty card is no summary: the model-free one is shown instead. One the card cannot
    // hold is shown instead too, saying so: a regenerated summary that looks unchanged would
    // read as a button that does nothing.
    if (answer && !answer->isEmpty() && kSummaryAnswer.admits(*answer))
        co_return *answer;
    // Text that gets this far was not admitted, so it is either a refusal or over a limit. The
    // refusal is tested first and names the reason even if the text is also too long. "Too long"
    // covers the line limits as well: 25 short lines exceed the 24 allowed.
    if (answer && !answer->isEmpty())
        co_return HeuristicSummary::text(session, events)
            + (ModelAnswerBounds::isRefusal(*answer)
                   ? QStringLiteral("\n\n_The model declined to summarize; this one is Kelvane's own._")
                   : QStringLiteral("\n\n_The model's summary was too long for the card; this one is Kelvane's own._"));
    // Reached when there was no answer or only an empty one; the summary then carries no note.
    co_return HeuristicSummary::text(session, events);
}

QCoro::Task<std::optional<QString>> ModelIntelligenceProvider::sessionName(QString firstMessage)
{
    // The prompt stops right after "Title:" so that the model goes on with the title itself. If it
    // repeats the label, sanitizeName() removes it.
    const QString prompt = ModelPrompts::kTitleExamples.toString() + firstMessage + QStringLiteral("\"\nTitle:");
    // The title's bounds set no line limit, because sanitizeName() keeps only the first line. A
    // model that runs on with more lines still gives a usable title, as long as the whole stays
    // within 1000 characters.
    auto generating = generate(Priority::interactive, std::nullopt, QStringLiteral("Chat name"),
                               ModelPrompts::kTitleInstructions.toString(), prompt, kTitleAnswer);
    const std::optional<QString> answer = co_await generating;
    if (answer) {
        const std::optional<QString> title = sanitizeName(*answer);
        // A cleaned answer can still be a sentence or a remark, so it must also pass the heuristic
        // test for titles before it is used.
        if (title && HeuristicTitle::looksLikeTitle(*title))
            co_return title;
    }
    co_return HeuristicTitle::fromMessage(firstMessage);
}

// Renames a chat from its opening request and the work done since. It runs at background priority,
// unlike the first naming, which is interactive.
QCoro::Task<std::optional<QString>> ModelIntelligenceProvider::sessionName(QString firstMessage, QString context)
{
    const QString prompt = QStringLiteral("Opening request: \"") + firstMessage
                           + QStringLiteral("\"\n\nWhat the agent has done so far:\n") + context
                           + QStringLiteral("\n\nTitle:");
    auto generating = generate(Priority::background, std::nullopt, QStringLiteral("Chat rename"),
                               ModelPrompts::kRenameInstructions.toString(), prompt, kTitleAnswer);
    const std::optional<QString> answer = co_await generating;
    if (answer) {
        const std::optional<QString> title = sanitizeName(*answer);
        if (title && HeuristicTitle::looksLikeTitle(*title))
            co_return title;
    }
    // Unlike the first naming, this has no fallback made from the message: an empty result means
    // there is no better name to offer.
    co_return std::nullopt;
}

QCoro::Task<QString> ModelIntelligenceProvider::summarizeTodos(QStringList texts, QString group)
{
    QStringList kept;
    for (const QString &text : std::as_const(texts)) {
        const QString trimmed = trimmedAll(text);
        if (!trimmed.isEmpty())
            kept << trimmed;
    }
    // Blank notes were dropped above, so a group of nothing but blanks ends here with an empty
    // gist. A single remaining note has nothing to be merged with and skips the model.
    if (kept.isEmpty())
        co_return QString();
    if (kept.size() == 1)
        co_return SummaryTexts::todoGist(kept);
    QStringList prompt;
    for (const QString &text : std::as_const(kept))
        prompt << QStringLiteral("- ") + text;
    // The group is part of the key, so a newer request replaces a waiting one only within its own
    // group. The one that was replaced gets no answer and returns the model-free gist of its own
    // texts.
    auto generating =
        generate(Priority::background, QStringLiteral("todo-gist:") + group, QStringLiteral("To-do group gist"),
                 ModelPrompts::kDigestInstructions.toString(), prompt.join(QLatin1Char('\n')), kSentenceAnswer);
    const std::optional<QString> answer = trimmedAnswer(co_await generating);
    if (answer && !answer->isEmpty())
        co_return *answer;
    co_return SummaryTexts::todoGist(kept);
}

QCoro::Task<QString> ModelIntelligenceProvider::summarizeTodo(QString text)
{
    const QString trimmed = trimmedAll(text);
    if (trimmed.isEmpty())
        co_return QString();
    // A short note already is its own title.
    if (wordCount(trimmed) < kNoteWordsForModel)
        co_return SummaryTexts::todoLine(trimmed);
    auto generating = generate(Priority::background, std::nullopt, QStringLiteral("To-do summary"),
                               ModelPrompts::kNoteInstructions.toString(), trimmed, kSentenceAnswer);
    const std::optional<QString> answer = trimmedAnswer(co_await generating);
    // The bounds allow up to 3 lines, but only the first one with any content becomes the to-do's
    // line. If there is none, the model-free line below is used.
    if (answer) {
        const QStringList answerLines = lines(*answer);
        for (const QString &line : answerLines) {
            const QString cleaned = trimmedAll(line);
            if (!cleaned.isEmpty())
                co_return cleaned;
        }
    }
    co_return SummaryTexts::todoLine(trimmed);
}

QCoro::Task<TurnDisposition> ModelIntelligenceProvider::classifyTurn(QString lastReply)
{
    // An empty reply asks nothing of the user, so it counts as completed without a request to the
    // model.
    const QString trimmed = trimmedAll(lastReply);
    if (trimmed.isEmpty())
        co_return TurnDisposition::completed;
    // The end of the reply decides; the last characters are the ones a reader sees.
    auto generating =
        generate(Priority::completion, std::nullopt, QStringLiteral("Turn status"),
                 ModelPrompts::kTurnInstructions.toString(), TextRules::graphemeSuffix(trimmed, kTurnTail), kVerdictAnswer);
    const std::optional<QString> answer = co_await generating;
    if (answer) {
        // The words are searched for anywhere in the answer and in any case, so "Done." and
        // "Status: awaiting input" both count. An answer with neither word falls through to the
        // heuristic.
        const QString upper = answer->toUpper();
        // Tested first: an answer with both words waits on the user.
        if (upper.contains(QLatin1String("AWAIT")))
            co_return TurnDisposition::awaitingInput;
        if (upper.contains(QLatin1String("DONE")))
            co_return TurnDisposition::completed;
    }
    // The heuristic gets the whole reply, not just the tail that was sent to the model.
    co_return HeuristicTurnClassifier::classify(lastReply);
}

QCoro::Task<QList<TriageItem>> ModelIntelligenceProvider::triageTodos(QList<TriageInput> todos, QString group)
{
    if (todos.isEmpty())
        co_return QList<TriageItem>();
    // One idea needs no order among others, so the heuristic alone gives it its verdict.
    if (todos.size() == 1)
        co_return HeuristicTriage::triage(todos);
    QStringList prompt;
    // The ideas are numbered from 1, and the model refers to them by these numbers. The verdicts
    // still carry them when they reach fromModelRanking(), so that call needs the list in this
    // same order.
    for (qsizetype i = 0; i < todos.size(); ++i)
        prompt << QString::number(i + 1) + QStringLiteral(". ") + todos.at(i).text;
    auto ranking = rankTriage(QStringLiteral("backlog-triage:") + group, ModelPrompts::kTriageInstructions.toString(),
                              prompt.join(QLatin1Char('\n')));
    const std::optional<QJsonObject> answer = co_await ranking;
    if (answer) {
        const std::optional<QList<HeuristicTriage::ModelVerdict>> verdicts = decodeTriageRanking(*answer);
        if (verdicts && !verdicts->isEmpty())
            co_return HeuristicTriage::fromModelRanking(*verdicts, todos);
    }
    // Covers every way to end up without a ranking: no route, an overtaken request, a failed call,
    // a malformed answer or an empty list.
    co_return HeuristicTriage::triage(todos);
}

QCoro::Task<QString> ModelIntelligenceProvider::summarizeBashCommand(QString command)
{
    auto generating = generate(Priority::bashSummary, std::nullopt, QStringLiteral("Command summary"),
                               ModelPrompts::kCommandInstructions.toString(), command, kLineAnswer);
    const std::optional<QString> answer = co_await generating;
    if (answer) {
        const QString line = firstLine(*answer);
        // A line that merely repeats the command explains nothing, so it is dropped. The result is
        // then the command itself, as it is when there is no answer.
        if (!line.isEmpty() && !SummaryTexts::echoesCommands(line, {command}))
            co_return line;
    }
    co_return command;
}

QCoro::Task<QString> ModelIntelligenceProvider::mergeBashSummaries(QStringList summaries)
{
    const QString fallback = SummaryTexts::joinBashSummaries(summaries);
    if (summaries.isEmpty())
        co_return fallback;
    // A single summary has nothing to merge; it is only reduced to its first line without list
    // markers.
    if (summaries.size() == 1)
        co_return firstLine(summaries.first());
    QStringList prompt;
    for (const QString &summary : std::as_const(summaries))
        prompt << QStringLiteral("- ") + summary;
    auto generating = generate(Priority::bashSummary, std::nullopt, QStringLiteral("Command summary"),
                               ModelPrompts::kMergeInstructions.toString(),
                               ModelPrompts::kMergeHeading.toString() + prompt.join(QLatin1Char('\n')), kLineAnswer);
    const std::optional<QString> answer = co_await generating;
    if (answer) {
        const QString line = firstLine(*answer);
        // The line must be grounded in the summaries it was made from, otherwise the plain join is
        // used. This keeps out a merged line that tells of something the commands did not do.
        if (!line.isEmpty() && SummaryTexts::isGrounded(line, summaries))
            co_return line;
    }
    co_return fallback;
}

QCoro::Task<QStringList> ModelIntelligenceProvider::summarizeToolFamily(QList<ToolCall> calls,
                                                                        std::optional<QString> worktreeRoot)
{
    const QList<ToolFamily> families = ToolFamilies::families(calls);
    QStringList fallback;
    // The fallback has one line for each tool family and is built before the request, so it is
    // ready whatever comes back.
    for (const ToolFamily &family : families)
        fallback << ToolFamilies::line(family, worktreeRoot);
    // Only the first family's verb goes into the instructions, even when the calls span several
    // families. With no calls it is empty.
    const QString verb = families.isEmpty() ? QString() : families.first().verb;
    // The test for an empty list is needed because all_of is true for an empty range, which would
    // make a run without calls count as a search.
    const bool search = !calls.isEmpty() && std::all_of(calls.cbegin(), calls.cend(), [](const ToolCall &call) {
        return call.name == QLatin1String("Grep");
    });
    QStringList prompt;
    for (const ToolCall &call : std::as_const(calls)) {
        // Calls without a description are left out of the prompt, so it can have fewer lines than
        // there are calls.
        if (const std::optional<QString> description = HeuristicSummary::actionDescription(call))
            prompt << *description;
    }
    auto generating = generate(Priority::background, std::nullopt,
                               search ? QStringLiteral("Search summary") : QStringLiteral("Tool summary"),
                               search ? ModelPrompts::kSearchInstructions.toString() : toolRunInstructions(verb),
                               prompt.join(QLatin1Char('\n')), kToolLinesAnswer);
    const std::optional<QString> answer = co_await generating;
    if (answer) {
        // Here several lines are kept, up to the 8 non-blank ones the bounds allow. List markers
        // are trimmed off, so "- Read two files" becomes "Read two files".
        const QStringList answerLines = cleanedLines(*answer);
        if (!answerLines.isEmpty())
            co_return answerLines;
    }
    co_return fallback;
}

QCoro::Task<QString> ModelIntelligenceProvider::updateTrunkSummary(QString previous, QString digest)
{
    const QString soFar = trimmedAll(previous);
    const QString latest = trimmedAll(digest);
    // With nothing new to add, the summary so far stays as it is and no request is made.
    if (latest.isEmpty())
        co_return soFar;
    // On the first update there is no summary yet, and a fixed phrase takes its place so that the
    // prompt keeps its shape.
    const QString prompt = ModelPrompts::kTrunkSoFar.toString()
                           + (soFar.isEmpty() ? ModelPrompts::kTrunkNothingYet.toString() : soFar)
                           + ModelPrompts::kTrunkLatest.toString() + latest + ModelPrompts::kTrunkUpdated.toString();
    auto generating = generate(Priority::background, std::nullopt, QStringLiteral("Trunk summary"),
                               ModelPrompts::kTrunkInstructions.toString(), prompt, kSentenceAnswer);
    const std::optional<QString> answer = co_await generating;
    if (answer) {
        // The trunk summary is one line, so anything the model writes after its first line with
        // content is ignored.
        const QString line = firstLine(*answer);
        if (!line.isEmpty())
            co_return line;
    }
    // Without a usable line the digest is folded in by rule, so the latest work still reaches the
    // summary when no model answers.
    co_return SummaryTexts::foldTrunkSummary(previous, digest);
}

} // namespace kelvane
