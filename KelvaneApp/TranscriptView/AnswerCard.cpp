/*
 * Pairs the questions of an answered call with the recorded answers and turns the result into
 * nested maps and lists for QML. The card is built first, looking up a description for each
 * answer, and converted in a separate step, so it can be compared as a plain value.
 */
#include "AnswerCard.h"

#include <QtCore/QVariantList>

namespace kelvane {

std::optional<QString> AnswerCard::description(const QString &answer, const AskUserQuestion::Question &question)
{
    for (const AskUserQuestion::Option &option : question.options) {
        if (option.label != answer)
            continue;
        // The first option with the label decides. If its description is missing or empty the
        // search ends there, even if a later option has the same label.
        if (option.description && !option.description->isEmpty())
            return option.description;
        return std::nullopt;
    }
    return std::nullopt;
}

AnswerCard AnswerCard::of(const std::vector<AskUserQuestion::Question> &questions,
                          const AskUserQuestion::Selections &answers)
{
    AnswerCard card;
    for (const AskUserQuestion::Question &q : questions) {
        Row row;
        row.header = q.header ? q.header->toUpper() : QString();
        row.question = q.question;
        // Answers are found by the question's text. A question without an entry keeps its row with
        // an empty answer list, and two questions with the same text get the same answers.
        for (const QString &answer : answers.value(q.question))
            row.answers.append({answer, description(answer, q)});
        card.rows.append(row);
    }
    return card;
}

// A missing description becomes an empty string, so each answer map has both keys.
QVariantMap AnswerCard::toVariant() const
{
    QVariantList list;
    for (const Row &row : rows) {
        QVariantList answerList;
        for (const Answer &a : row.answers)
            answerList.append(QVariantMap{{QStringLiteral("text"), a.text},
                                          {QStringLiteral("description"), a.description.value_or(QString())}});
        list.append(QVariantMap{{QStringLiteral("header"), row.header},
                                {QStringLiteral("question"), row.question},
                                {QStringLiteral("answers"), answerList}});
    }
    return {{QStringLiteral("questions"), list}};
}

} // namespace kelvane
