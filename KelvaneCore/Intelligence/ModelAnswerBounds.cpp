/*
 * Decides whether a model's text can serve as the answer to a job. admits() trims the text, holds
 * it to limits on size, line count and line length, and finally asks isRefusal(), which looks only
 * at how the first line opens. isRefusal() uses no limits, so it can also be called by itself to
 * tell a refusal from an answer that is merely too long.
 */
#include "ModelAnswerBounds.h"

#include "Base/TextRules.h"

namespace kelvane {

namespace {

// Openings of a declined request, lower case, with a plain apostrophe.
constexpr QStringView kRefusalOpenings[] = {
    u"i'm sorry", u"i am sorry", u"sorry,", u"sorry but", u"i apologize", u"i apologise",
    u"i can't help", u"i cannot help", u"i can't assist", u"i cannot assist", u"i can't do that",
    u"i cannot do that", u"i can't provide", u"i cannot provide", u"i'm unable", u"i am unable",
    u"i'm not able", u"i am not able", u"as an ai", u"as a language model", u"unfortunately, i can",
};

} // namespace

bool ModelAnswerBounds::isRefusal(const QString &answer)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(answer);
    qsizetype end = 0;
    while (end < trimmed.size() && !TextRules::isNewline(trimmed.at(end).unicode()))
        ++end;
    QString first = trimmed.first(end).toLower();
    // The openings are spelled with a plain apostrophe, so a typographic one has to be folded
    // first or the refusal would pass as an answer.
    first.replace(QChar(u'\u2019'), QLatin1Char('\''));
    // Markdown emphasis or a list marker in front of the words.
    qsizetype start = 0;
    while (start < first.size() && QStringView(u"*_-\u2022 \t\"").contains(first.at(start)))
        ++start;
    const QStringView words = QStringView(first).mid(start);
    for (const QStringView opening : kRefusalOpenings) {
        if (words.startsWith(opening))
            return true;
    }
    return false;
}

bool ModelAnswerBounds::admits(const QString &answer) const
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(answer);
    if (maxCharacters > 0 && trimmed.size() > maxCharacters)
        return false;
    qsizetype lines = 0;
    qsizetype start = 0;
    // Running one step past the last character closes the final line, which has no break after it:
    // "a\n\nb" counts as 2 lines.
    for (qsizetype i = 0; i <= trimmed.size(); ++i) {
        if (i < trimmed.size() && !TextRules::isNewline(trimmed.at(i).unicode()))
            continue;
        const QString line = TextRules::trimmedWhiteSpace(trimmed.mid(start, i - start));
        start = i + 1;
        if (line.isEmpty())
            continue;
        ++lines;
        if (maxLines > 0 && lines > maxLines)
            return false;
        if (maxLineCharacters > 0 && line.size() > maxLineCharacters)
            return false;
    }
    // Empty text gets here with 0 lines and is admitted, so a caller that needs words tests for
    // emptiness itself.
    return !isRefusal(trimmed);
}

} // namespace kelvane
