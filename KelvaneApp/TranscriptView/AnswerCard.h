#pragma once

#include "Approvals/AskUserQuestion.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>
#include <vector>

namespace kelvane {

// "You answered": every question of an answered question call with the answers its result
// text records, each option answer with its option's description.
struct AnswerCard final
{
    struct Answer final
    {
        QString text;
        std::optional<QString> description; // present and not empty
        friend bool operator==(const Answer &, const Answer &) = default;
    };
    struct Row final
    {
        QString header; // upper case; empty when none
        QString question;
        QList<Answer> answers; // empty: "No answer recorded"
        friend bool operator==(const Row &, const Row &) = default;
    };

    QList<Row> rows;

    // The description of the first option labelled exactly so; none for a free answer or an
    // option without a description.
    [[nodiscard]] static std::optional<QString> description(const QString &answer, const AskUserQuestion::Question &question);
    [[nodiscard]] static AnswerCard of(const std::vector<AskUserQuestion::Question> &questions,
                                       const AskUserQuestion::Selections &answers);
    [[nodiscard]] QVariantMap toVariant() const;
};

} // namespace kelvane
