/*
 * Builds made-up transcript rows from the delegate component and deletes each at once, one per
 * timer tick. The screen and the component arrive through setters in either order; each setter,
 * like componentComplete, calls schedule, which starts the timer only when all of them are in
 * place. From then on makeNext drives itself: its first run builds the sample list, and it re-arms
 * the timer after each row. When the rows run out, or the screen or component is gone, finish
 * drops the list and sets done for good.
 */
#include "Chat/TranscriptWarmup.h"

#include "Chat/ChatScreenModel.h"
#include "Chat/TranscriptListModel.h"
#include "Domain/AgentEvent.h"

#include <QtQml/QQmlContext>

#include <memory>

namespace kelvane {

namespace {

// A turn with a row of each kind every turn has: the user's message, thinking, a reply, a run of
// calls (a group), a single call, a lock note. Never shown.
QList<AgentEvent> sampleTurn()
{
    using Kind = AgentEvent::Kind;
    const SessionID session(QStringLiteral("warmup"));
    const auto call = [](const QString &id, const QString &name, const QString &key, const QString &value) {
        return ToolCall{id, name, JSONValue::object({{key, JSONValue(value)}}), std::nullopt};
    };
    const ToolCall read = call(QStringLiteral("c1"), QStringLiteral("Read"), QStringLiteral("file_path"),
                               QStringLiteral("src/parser.cpp"));
    const ToolCall bash =
        call(QStringLiteral("c2"), QStringLiteral("Bash"), QStringLiteral("command"), QStringLiteral("make test"));
    const ToolCall single = call(QStringLiteral("c3"), QStringLiteral("Read"), QStringLiteral("file_path"),
                                 QStringLiteral("src/lexer.cpp"));
    const QString output = QStringLiteral("int parse();");
    NoteEvent lock;
    lock.text = QStringLiteral("Acquired lock on src/parser.cpp");
    lock.lockEvent = true;
    const QList<Kind> kinds{
        Kind::userText({QStringLiteral("u"), QStringLiteral("Tidy the parser."), false, std::nullopt}),
        Kind::thinking({QStringLiteral("t"), QStringLiteral("Reading the parser first."), false, std::nullopt}),
        Kind::assistantText(
            {QStringLiteral("a1"), QStringLiteral("Reading the **grammar** and `parse()`."), false, std::nullopt}),
        Kind::toolCallStarted(read),
        Kind::toolCallCompleted(read),
        Kind::toolResult({read.toolCallID, JSONValue(output), false}),
        Kind::toolCallStarted(bash),
        Kind::toolCallCompleted(bash),
        Kind::toolResult({bash.toolCallID, JSONValue(output), false}),
        Kind::assistantText({QStringLiteral("a2"), QStringLiteral("Now the lexer."), false, std::nullopt}),
        Kind::toolCallStarted(single),
        Kind::toolCallCompleted(single),
        Kind::toolResult({single.toolCallID, JSONValue(output), false}),
        Kind::note(lock),
        Kind::assistantText({QStringLiteral("a3"), QStringLiteral("Done."), false, std::nullopt}),
        Kind::turnCompleted({QStringLiteral("end_turn"), std::nullopt}),
    };
    QList<AgentEvent> events;
    // Sequence numbers start at 1 and double as timestamps, so the sixteen events run from 1 to 16
    // and their order in time agrees with their order in the list.
    quint64 seq = 1;
    for (const Kind &kind : kinds) {
        events.append(AgentEvent(session, seq, Timestamp(qint64(seq)), BackendID::claudeCode, std::nullopt, kind));
        ++seq;
    }
    return events;
}

} // namespace

TranscriptWarmup::TranscriptWarmup(QObject *parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &TranscriptWarmup::makeNext);
}

TranscriptWarmup::~TranscriptWarmup() = default;

void TranscriptWarmup::setScreen(ChatScreenModel *screen)
{
    if (m_screen == screen)
        return;
    m_screen = screen;
    emit screenChanged();
    schedule();
}

void TranscriptWarmup::setRow(QQmlComponent *row)
{
    if (m_row == row)
        return;
    m_row = row;
    emit rowChanged();
    schedule();
}

void TranscriptWarmup::componentComplete()
{
    m_complete = true;
    schedule();
}

void TranscriptWarmup::schedule()
{
    // A single-shot timer is no longer active while its own slot runs, so the timer test alone
    // would let a setter called during makeNext start a second run. A sample list that exists
    // marks a run under way; a component swapped in mid-run is simply used from the next row on.
    if (m_done || !m_complete || !m_screen || !m_row || m_timer.isActive() || m_samples)
        return;
    m_timer.start(kStartDelayMs);
}

void TranscriptWarmup::makeNext()
{
    // Both are guarded pointers that turn null when their object is destroyed, which can happen
    // between two ticks.
    if (!m_screen || !m_row) {
        finish();
        return;
    }
    if (!m_samples) {
        m_samples = new TranscriptListModel(this);
        m_samples->setPresenter(m_screen->makeRowPresenter(m_samples));
        const QList<AgentEvent> turn = sampleTurn();
        // The span only borrows the events, so the turn is kept in a named local that lives until
        // the call returns.
        m_samples->reproject(std::span<const AgentEvent>(turn.cbegin(), turn.cend()), std::nullopt);
    }
    // With three rows, the ticks make rows 0, 1 and 2 and the fourth tick ends the run; an empty
    // list ends it on the first.
    if (m_next >= m_samples->count()) {
        finish();
        return;
    }
    // The row gets what the list would give it: each of its roles that it has a property for.
    QQmlContext *context = m_row->creationContext() ? m_row->creationContext() : qmlContext(this);
    // Creation is split in two so that the properties are set before the row's bindings are first
    // evaluated, which required properties depend on. If the component cannot create the object
    // this gives null, and the row is passed over.
    QObject *made = m_row->beginCreate(context);
    if (made) {
        const QModelIndex index = m_samples->index(m_next);
        const QHash<int, QByteArray> roles = m_samples->roleNames();
        QVariantMap properties;
        for (auto it = roles.cbegin(); it != roles.cend(); ++it) {
            if (made->metaObject()->indexOfProperty(it.value().constData()) >= 0)
                properties.insert(QString::fromUtf8(it.value()), m_samples->data(index, it.key()));
        }
        m_row->setInitialProperties(made, properties);
        m_row->completeCreate();
        // Read before the delete, and after completion, when the row's own bindings have settled.
        m_made << made->property("rowKind").toString();
        delete made;
    }
    // Advances even when nothing was made, so a component that keeps failing still reaches the
    // end.
    ++m_next;
    m_timer.start(kSpacingMs);
}

void TranscriptWarmup::finish()
{
    if (m_done)
        return;
    m_timer.stop();
    delete m_samples;
    m_samples = nullptr;
    // Set before the signal, so a listener reads done as true; schedule refuses to start again
    // from here on.
    m_done = true;
    emit doneChanged();
}

} // namespace kelvane
