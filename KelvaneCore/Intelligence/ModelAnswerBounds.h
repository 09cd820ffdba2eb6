#pragma once

#include <QtCore/QString>

namespace kelvane {

// What a model's answer to one job may look like: a job asks for a line, a sentence or a short
// card, so an answer far longer, with more lines, or one that declines the request, is not an
// answer to it and the job gives its model-free answer instead.
struct ModelAnswerBounds
{
    qsizetype maxCharacters = 0; // the whole answer, trimmed; UTF-16 units
    qsizetype maxLines = 0;      // lines that are not blank; 0: any number
    qsizetype maxLineCharacters = 0; // each of those lines, trimmed; 0: no bound of its own

    // The answer fits the bounds and does not open with a refusal.
    [[nodiscard]] bool admits(const QString &answer) const;

    // The answer's first line starts as a model declining a request does ("I'm sorry", "I can't
    // help", "As an AI"...).
    [[nodiscard]] static bool isRefusal(const QString &answer);
};

} // namespace kelvane
