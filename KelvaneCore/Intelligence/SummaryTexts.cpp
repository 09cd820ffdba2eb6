#include "SummaryTexts.h"

#include "Base/TextRules.h"
#include "Intelligence/DisplayLines.h"

#include <limits>

namespace kelvane::SummaryTexts {

namespace {

bool isClauseTrim(char32_t c)
{
    switch (c) {
    case U' ': case U'.': case U'?': case U'!': case U',': case U':': case U';': case U'"': case U'\'': case U'`':
        return true;
    default:
        return false;
    }
}

bool isSpaceOrTab(char32_t c)
{
    return c == U' ' || c == U'\t';
}

// Pieces between new-line code points, empty ones dropped. Every new-line character of the
// text rules is a grapheme of its own (CR LF aside, which yields an empty piece here that is
// dropped), so splitting by code point cuts at the same places.
QStringList splitLines(const QString &text)
{
    QStringList lines;
    std::u32string current;
    for (char32_t c : TextRules::codePoints(text)) {
        if (TextRules::isNewline(c)) {
            if (!current.empty())
                lines.append(TextRules::fromCodePoints(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        lines.append(TextRules::fromCodePoints(current));
    return lines;
}

QString firstWords(const QString &line, qsizetype count)
{
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(0, count).join(QLatin1Char(' '));
}

QString clauseOf(const QString &text, qsizetype words)
{
    const QStringList lines = splitLines(text);
    const QString line = lines.isEmpty() ? text : lines.first();
    return TextRules::trimmed(firstWords(line, words), &isClauseTrim);
}

bool isAlphanumeric(char32_t c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

QString core(const QString &text)
{
    std::u32string kept;
    for (char32_t c : TextRules::codePoints(text.toLower())) {
        if (isAlphanumeric(c))
            kept.push_back(c);
    }
    return TextRules::fromCodePoints(kept);
}

// The value after "goal:" or "chat:" on the first line that carries that key.
QString keyedValue(const QStringList &lines, QLatin1StringView key)
{
    for (const QString &line : lines) {
        if (line.toLower().startsWith(key))
            return TextRules::trimmed(line.mid(key.size()), &isSpaceOrTab);
    }
    return QString();
}

// "+n more" with a readable decimal n (optional sign).
std::optional<qint64> counterValue(const QString &piece)
{
    if (!piece.startsWith(QLatin1Char('+')) || !piece.endsWith(QLatin1String("more")))
        return std::nullopt;
    const QStringList words = piece.mid(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    const QString &word = words.first();
    qsizetype digitsFrom = (word.startsWith(QLatin1Char('+')) || word.startsWith(QLatin1Char('-'))) ? 1 : 0;
    if (digitsFrom >= word.size())
        return std::nullopt;
    for (qsizetype i = digitsFrom; i < word.size(); ++i) {
        if (word.at(i) < QLatin1Char('0') || word.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = word.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

const QSet<QString> &stopWords()
{
    static const QSet<QString> words = {
        QStringLiteral("the"),  QStringLiteral("and"),  QStringLiteral("for"),  QStringLiteral("with"),
        QStringLiteral("into"), QStringLiteral("from"), QStringLiteral("its"),  QStringLiteral("was"),
        QStringLiteral("were"), QStringLiteral("are"),  QStringLiteral("then"), QStringLiteral("just"),
        QStringLiteral("that"), QStringLiteral("this"), QStringLiteral("all"),  QStringLiteral("out"),
        QStringLiteral("any"),
    };
    return words;
}

} // namespace

QString clause(const QString &text)
{
    return clauseOf(text, 8);
}

QString todoLine(const QString &text)
{
    return clauseOf(text, 12);
}

QString todoGist(const QStringList &texts)
{
    QStringList kept;
    for (const QString &text : texts) {
        const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(text);
        if (!trimmed.isEmpty())
            kept.append(trimmed);
    }
    if (kept.isEmpty())
        return QString();
    if (kept.size() == 1)
        return clause(kept.first());

    QStringList clauses;
    for (qsizetype i = 0; i < std::min<qsizetype>(3, kept.size()); ++i)
        clauses.append(clause(kept[i]));
    QString gist = QStringLiteral("%1 ideas: ").arg(kept.size()) + clauses.join(QLatin1String("; "));
    if (kept.size() >= 4)
        gist += QStringLiteral("; +%1 more").arg(kept.size() - 3);
    return gist;
}

QString joinBashSummaries(const QStringList &summaries)
{
    QStringList kept;
    for (const QString &summary : summaries) {
        const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(summary);
        if (!trimmed.isEmpty() && !kept.contains(trimmed))
            kept.append(trimmed);
    }
    if (kept.isEmpty())
        return QStringLiteral("Ran");
    return QLatin1String("Ran ") + DisplayLines::clipList(kept);
}

QString trunkClause(const QString &digest)
{
    QStringList lines;
    for (const QString &line : splitLines(digest))
        lines.append(TextRules::trimmed(line, &isSpaceOrTab));

    QString value = keyedValue(lines, QLatin1StringView("goal:"));
    if (value.isEmpty())
        value = keyedValue(lines, QLatin1StringView("chat:"));
    if (value.isEmpty()) {
        for (const QString &line : std::as_const(lines)) {
            if (!line.isEmpty()) {
                value = line;
                break;
            }
        }
    }
    return TextRules::trimmed(firstWords(value, 10), &isClauseTrim);
}

QString foldTrunkSummary(const QString &previous, const QString &digest)
{
    QStringList clauses;
    qint64 hidden = 0;
    for (const QString &rawPiece : previous.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString piece = TextRules::trimmed(rawPiece, &isSpaceOrTab);
        if (piece.isEmpty())
            continue;
        if (const std::optional<qint64> count = counterValue(piece))
            hidden = saturatingAdd(hidden, *count);
        else
            clauses.append(piece);
    }

    const QString added = trunkClause(digest);
    if (!added.isEmpty()) {
        const bool known = std::any_of(clauses.cbegin(), clauses.cend(), [&](const QString &c) {
            return c.toLower() == added.toLower();
        });
        if (!known) {
            if (clauses.size() >= 6)
                hidden = saturatingAdd(hidden, 1);
            else
                clauses.append(added);
        }
    }

    const qint64 beyond = saturatingAdd(std::max<qint64>(0, clauses.size() - 6), hidden);
    QString summary = clauses.mid(0, 6).join(QLatin1String("; "));
    if (beyond >= 1)
        summary += QStringLiteral("; +%1 more").arg(beyond);
    return summary;
}

bool echoesCommands(const QString &candidate, const QStringList &commands)
{
    const QString commandCore = core(commands.join(QLatin1Char(' ')));
    if (commandCore.isEmpty())
        return false;
    if (core(candidate) == commandCore)
        return true;
    const qsizetype space = candidate.indexOf(QLatin1Char(' '));
    const QString afterFirstWord = space < 0 ? QString() : candidate.mid(space + 1);
    return core(afterFirstWord) == commandCore;
}

QSet<QString> contentWords(const QString &text)
{
    QStringList words;
    QString current;
    for (const QString &grapheme : TextRules::graphemes(text.toLower())) {
        if (isAlphanumeric(TextRules::codePoints(grapheme).front())) {
            current += grapheme;
        } else if (!current.isEmpty()) {
            words.append(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        words.append(current);

    static const QLatin1StringView endings[] = {
        QLatin1StringView("ing"), QLatin1StringView("ed"), QLatin1StringView("es"), QLatin1StringView("s")};
    QSet<QString> result;
    for (QString word : std::as_const(words)) {
        for (QLatin1StringView ending : endings) {
            if (word.endsWith(ending)) {
                if (TextRules::graphemeCount(word) > ending.size() + 2)
                    word.chop(ending.size());
                break;
            }
        }
        if (TextRules::graphemeCount(word) > 2 && !stopWords().contains(word))
            result.insert(word);
    }
    return result;
}

bool isGrounded(const QString &candidate, const QStringList &sources)
{
    const QSet<QString> candidateWords = contentWords(candidate);
    if (candidateWords.isEmpty())
        return false;
    QSet<QString> sourceWords;
    for (const QString &source : sources)
        sourceWords.unite(contentWords(source));
    if (sourceWords.isEmpty())
        return true;
    return candidateWords.intersects(sourceWords);
}

} // namespace kelvane::SummaryTexts
