/*
 * Leads the user through one request's questions step by step and answers with the request's input
 * plus the chosen answers. Ticks, the "Other" switch and the typed text are stored by question
 * text, not by step, so they survive back() and next(). The editing methods change the entry of
 * the current question and emit changed(); answers() reads the entries back and decides whether
 * the user may go forward or submit. Denying needs no answers and works at any step.
 */
#include "QuestionBarModel.h"

#include "Base/TextRules.h"

#include <QtCore/QVariantMap>

namespace kelvane {

QuestionBarModel::QuestionBarModel(ApprovalRequest request, std::vector<AskUserQuestion::Question> questions,
                                   std::shared_ptr<ApprovalActions> actions, QObject *parent)
    : QObject(parent), m_request(std::move(request)), m_questions(std::move(questions)), m_actions(std::move(actions))
{
}

// Null when the step is outside the list, as with no questions at all; the getters then return
// empty or false and the editing methods do nothing.
const AskUserQuestion::Question *QuestionBarModel::current() const
{
    if (m_step < 0 || m_step >= questionCount())
        return nullptr;
    return &m_questions[size_t(m_step)];
}

QString QuestionBarModel::counterText() const
{
    // m_step counts from 0, so step 0 of three reads "Question 1 of 3"; a lone question gets no
    // counter.
    if (questionCount() < 2 || !current())
        return {};
    return QStringLiteral("Question %1 of %2").arg(m_step + 1).arg(questionCount());
}

QString QuestionBarModel::header() const
{
    const auto *q = current();
    return q && q->header ? q->header->toUpper() : QString();
}

QString QuestionBarModel::questionText() const
{
    const auto *q = current();
    return q ? q->question : QString();
}

bool QuestionBarModel::multiSelect() const
{
    const auto *q = current();
    return q && q->multiSelect;
}

QString QuestionBarModel::glyph(bool multi, bool on) const
{
    if (multi)
        return on ? QStringLiteral("checkmark.square.fill") : QStringLiteral("square");
    return on ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle");
}

QVariantList QuestionBarModel::options() const
{
    QVariantList rows;
    const auto *q = current();
    if (!q)
        return rows;
    // Ticks are stored as labels, so options of one question that share a label are ticked
    // together.
    const QStringList ticked = m_selected.value(q->question);
    for (const AskUserQuestion::Option &option : q->options) {
        const bool on = ticked.contains(option.label);
        rows.append(QVariantMap{
            {QStringLiteral("label"), option.label},
            {QStringLiteral("description"), option.description.value_or(QString())},
            {QStringLiteral("ticked"), on},
            {QStringLiteral("glyph"), glyph(q->multiSelect, on)},
        });
    }
    return rows;
}

bool QuestionBarModel::otherActive() const
{
    const auto *q = current();
    return q && m_otherActive.value(q->question, false);
}

QString QuestionBarModel::otherGlyph() const
{
    return glyph(multiSelect(), otherActive());
}

QString QuestionBarModel::otherText() const
{
    const auto *q = current();
    return q ? m_otherText.value(q->question) : QString();
}

QStringList QuestionBarModel::answers(const AskUserQuestion::Question &question) const
{
    // With options A, B, C ticked in the order C, A and "Other" on with " x " typed, the result is
    // A, C, x.
    const QStringList ticked = m_selected.value(question.question);
    QStringList result;
    // Labels in option order; a label of another question with the same text keeps its place after.
    for (const AskUserQuestion::Option &option : question.options) {
        if (ticked.contains(option.label) && !result.contains(option.label))
            result.append(option.label);
    }
    for (const QString &label : ticked) {
        if (!result.contains(label))
            result.append(label);
    }
    if (m_otherActive.value(question.question, false)) {
        // Blank text adds no answer, so "Other" switched on by a lone space does not enable the
        // forward button by itself.
        const QString typed = TextRules::trimmedWhiteSpaceAndNewlines(m_otherText.value(question.question));
        if (!typed.isEmpty())
            result.append(typed);
    }
    return result;
}

bool QuestionBarModel::allAnswered() const
{
    for (const AskUserQuestion::Question &q : m_questions) {
        if (answers(q).isEmpty())
            return false;
    }
    return true;
}

bool QuestionBarModel::forwardEnabled() const
{
    if (showsSubmit())
        return allAnswered();
    const auto *q = current();
    return q && !answers(*q).isEmpty();
}

JSONValue QuestionBarModel::updatedInput() const
{
    AskUserQuestion::Selections selections;
    // Questions with the same text share one stored state, so each of them yields an entry under
    // the same key. submit() calls this only after allAnswered().
    for (const AskUserQuestion::Question &q : m_questions)
        selections.insert(q.question, answers(q));
    return AskUserQuestion::updatedInput(m_request.input, selections);
}

void QuestionBarModel::toggle(const QString &label)
{
    const auto *q = current();
    if (!q)
        return;
    // The subscript creates an empty list for a question not touched yet. The reference points
    // into m_selected, so nothing may be inserted there while it is in use.
    QStringList &ticked = m_selected[q->question];
    if (q->multiSelect) {
        if (ticked.contains(label))
            ticked.removeAll(label);
        else
            ticked.append(label);
    } else {
        // Ticking B while A is ticked leaves only B; ticking B again leaves nothing, and the
        // question counts as unanswered. Both cases switch "Other" off but keep its typed text.
        const bool wasTicked = ticked.contains(label);
        ticked = wasTicked ? QStringList() : QStringList{label};
        m_otherActive.insert(q->question, false);
    }
    emit changed();
}

void QuestionBarModel::toggleOther()
{
    const auto *q = current();
    if (!q)
        return;
    const bool on = !m_otherActive.value(q->question, false);
    m_otherActive.insert(q->question, on);
    // On a single-choice question "Other" replaces the ticked option. Switching it off again does
    // not bring that tick back.
    if (on && !q->multiSelect)
        m_selected.insert(q->question, {});
    emit changed();
}

void QuestionBarModel::setOtherText(const QString &text)
{
    const auto *q = current();
    // An unchanged text emits nothing, so a text field that writes back what it was just given
    // does not start a loop.
    if (!q || m_otherText.value(q->question) == text)
        return;
    // Clearing the text leaves the switch as it was; if it is on, the empty text simply adds no
    // answer.
    m_otherText.insert(q->question, text);
    // Any typing, even a lone space, switches "Other…" on.
    if (!text.isEmpty()) {
        m_otherActive.insert(q->question, true);
        if (!q->multiSelect)
            m_selected.insert(q->question, {});
    }
    emit changed();
}

void QuestionBarModel::back()
{
    if (m_step < 1)
        return;
    --m_step;
    emit changed();
}

void QuestionBarModel::next()
{
    // Repeats the button's own condition, so a call that does not come from an enabled button
    // cannot skip an unanswered question.
    if (showsSubmit() || !forwardEnabled())
        return;
    ++m_step;
    emit changed();
}

void QuestionBarModel::submit()
{
    if (!showsSubmit() || !allAnswered())
        return;
    respond(Decision::allow(updatedInput()));
}

void QuestionBarModel::deny()
{
    respond(Decision::deny(QString(kDenyReason)));
}

void QuestionBarModel::respond(Decision decision)
{
    // Without actions nothing is sent, and answered() stays silent.
    if (!m_actions)
        return;
    // The task is not awaited: answered() means the decision was handed over, not that the store
    // has accepted it.
    send(m_actions, m_request.id, std::move(decision));
    emit answered();
}

// Takes its arguments by value and uses no member, so it can finish after this bar has been
// deleted.
QCoro::Task<void> QuestionBarModel::send(std::shared_ptr<ApprovalActions> actions, ApprovalID id, Decision decision)
{
    auto responding = actions->respondToOpenApproval(std::move(id), std::move(decision));
    co_await responding;
}

} // namespace kelvane
