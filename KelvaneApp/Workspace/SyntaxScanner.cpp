/*
 * Splits a text into comment, string, number, keyword and type spans in one walk from left to
 * right. `tokens` answers for inert languages and empty texts itself and otherwise hands over to a
 * Scanner, whose `run` first finishes whatever the given state left open and then calls `step`
 * until the text is used up. Each step returns the position to go on from and adds at most one
 * span. Positions advance by whole characters through `next`, so a combining mark is never split
 * from its base. A Scanner serves a single run, because `run` moves the span list out of it.
 */
#include "SyntaxScanner.h"

#include <QtCore/QChar>

namespace kelvane::SyntaxScanner {

namespace {

const QString kTripleQuote = QStringLiteral("\"\"\"");

// Needs i below the text's size. A surrogate without its partner is returned as it stands with
// size 1, so malformed UTF-16 still moves the scan forward.
char32_t codePointAt(QStringView text, qsizetype i, qsizetype *size)
{
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        *size = 2;
        return QChar::surrogateToUcs4(c, text[i + 1]);
    }
    *size = 1;
    return c.unicode();
}

bool extendsCharacter(char32_t u)
{
    // The zero-width joiner is a format character, not a mark, so the category switch below would
    // not catch it.
    if (u == 0x200D || (u >= 0xFE00 && u <= 0xFE0F) || (u >= 0xE0100 && u <= 0xE01EF))
        return true;
    switch (QChar::category(u)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

bool isLineEnd(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

class Scanner
{
public:
    Scanner(QStringView text, const LanguageSyntax &language) : m_text(text), m_language(language) {}

    // The end of the character at i: its code point and the marks that cling to it. A line end
    // is a character of its own (CR LF counts as two line ends in a row, which changes nothing).
    [[nodiscard]] qsizetype next(qsizetype i) const
    {
        qsizetype size = 0;
        const char32_t first = codePointAt(m_text, i, &size);
        i += size;
        // Returning before the loop keeps a combining mark at the start of a line from being
        // joined to the line end before it. Elsewhere marks are swallowed: for "e" followed by
        // U+0301, next(0) is 2.
        if (first == U'\n' || first == U'\r')
            return i;
        while (i < m_text.size()) {
            const char32_t mark = codePointAt(m_text, i, &size);
            if (!extendsCharacter(mark))
                break;
            i += size;
        }
        return i;
    }

    // Whether the characters at i are those of the marker (whole characters: a marker followed
    // by a combining mark is no marker).
    [[nodiscard]] bool startsWith(qsizetype i, const QString &marker) const
    {
        if (!m_text.sliced(i).startsWith(marker))
            return false;
        const qsizetype end = i + marker.size();
        // A marker that ends exactly at the end of the text has nothing after it that could cling
        // to it.
        if (end >= m_text.size())
            return true;
        qsizetype size = 0;
        return !extendsCharacter(codePointAt(m_text, end, &size));
    }

    // The position just after the first marker at or after i, or -1.
    [[nodiscard]] qsizetype after(qsizetype i, const QString &marker) const
    {
        // Moving by whole characters means a match can begin only where a character begins. With i
        // already at the end the loop is skipped and the answer is -1.
        while (i < m_text.size()) {
            if (startsWith(i, marker))
                return i + marker.size();
            i = next(i);
        }
        return -1;
    }

    // The code point at i with its marks ignored, so an accented letter still counts as a letter
    // in words. Delimiters and escapes use `bare` instead, where a mark disqualifies the
    // character.
    [[nodiscard]] char32_t base(qsizetype i) const
    {
        qsizetype size = 0;
        return codePointAt(m_text, i, &size);
    }

    // The single code point of the character at i, or 0 when marks cling to it.
    [[nodiscard]] char32_t bare(qsizetype i) const
    {
        qsizetype size = 0;
        const char32_t u = codePointAt(m_text, i, &size);
        return next(i) == i + size ? u : 0;
    }

    void add(qsizetype from, qsizetype to, SyntaxToken kind) { m_spans.append(Span{from, to - from, kind}); }

    QList<Span> run(State state, State *end)
    {
        qsizetype p = 0;
        // Stays none unless closeFrom runs out of text. In that case it also returns the text's
        // size, so the loop below does no further step and the state stands.
        State open = State::none;
        // A text that starts inside a comment or a triple-quoted string continues it.
        if (state == State::blockComment && m_language.blockComment())
            p = closeFrom(0, 0, m_language.blockComment()->close, SyntaxToken::comment, State::blockComment, &open);
        else if (state == State::tripleQuoted && m_language.tripleQuoted())
            p = closeFrom(0, 0, kTripleQuote, SyntaxToken::string, State::tripleQuoted, &open);
        while (p < m_text.size())
            p = step(p, &open);
        if (end)
            *end = open;
        return std::move(m_spans);
    }

private:
    qsizetype closeFrom(qsizetype start, qsizetype from, const QString &close, SyntaxToken kind, State unclosed,
                        State *open)
    {
        const qsizetype stop = after(from, close);
        const qsizetype to = stop < 0 ? m_text.size() : stop;
        // No zero-length span is added.
        if (to > start)
            add(start, to, kind);
        if (stop < 0)
            *open = unclosed;
        return to;
    }

    // The order of the tests decides what a character means: comments come first, then triple
    // quotes, plain strings, numbers and words.
    qsizetype step(qsizetype p, State *open)
    {
        // Line markers are tried before the block opener, so where a line marker is also the start
        // of the block opener, the line comment wins. The span stops before the line end.
        for (const QString &marker : m_language.lineComments()) {
            if (startsWith(p, marker)) {
                qsizetype q = p;
                while (q < m_text.size() && !isLineEnd(m_text[q]))
                    q = next(q);
                add(p, q, SyntaxToken::comment);
                return q;
            }
        }
        if (const auto &block = m_language.blockComment(); block && startsWith(p, block->open))
            return closeFrom(p, p + block->open.size(), block->close, SyntaxToken::comment, State::blockComment, open);
        // Must come before the single delimiters, or three quotes would read as an empty string
        // followed by a new opening quote.
        if (m_language.tripleQuoted() && startsWith(p, kTripleQuote))
            return closeFrom(p, p + kTripleQuote.size(), kTripleQuote, SyntaxToken::string, State::tripleQuoted, open);
        const char32_t c = bare(p);
        // QChar holds one UTF-16 unit, so larger code points are ruled out before the cast:
        // U+10022 would otherwise be cut down to 0x22, the double quote.
        if (c != 0 && c < 0x10000 && m_language.stringDelimiters().contains(QChar(char16_t(c)))) {
            qsizetype q = next(p);
            while (q < m_text.size()) {
                // An unclosed plain string ends here without touching `open`, so the next line
                // does not start inside it.
                if (isLineEnd(m_text[q]))
                    break;
                const char32_t d = bare(q);
                q = next(q);
                // An escape never reaches over a line end: the line end still ends the string.
                if (d == U'\\') {
                    // The character after a backslash is skipped unseen. In "a\"b" with its
                    // quotes, the backslash at 2 carries the scan past the quote at 3, and the
                    // quote at 5 closes the string, giving a span of length 6.
                    if (q < m_text.size() && !isLineEnd(m_text[q]))
                        q = next(q);
                } else if (d == c) {
                    break;
                }
            }
            add(p, q, SyntaxToken::string);
            return q;
        }
        const char32_t first = base(p);
        if (m_language.highlightNumbers() && QChar::isNumber(first)) {
            qsizetype q = next(p);
            while (q < m_text.size() && continuesNumber(base(q)))
                q = next(q);
            add(p, q, SyntaxToken::number);
            return q;
        }
        // A word is taken whole, digits included, so the 1 in x1 never starts a number.
        if (QChar::isLetter(first) || first == U'_') {
            qsizetype q = next(p);
            while (q < m_text.size()) {
                const char32_t u = base(q);
                if (!QChar::isLetter(u) && !QChar::isNumber(u) && u != U'_')
                    break;
                q = next(q);
            }
            const QStringView word = m_text.sliced(p, q - p);
            // The keyword test comes first, so a capitalised keyword is not marked as a type.
            // Other words are passed over without a span.
            if (m_language.isKeyword(word))
                add(p, q, SyntaxToken::keyword);
            else if (m_language.highlightTypes() && QChar::isUpper(first))
                add(p, q, SyntaxToken::type);
            return q;
        }
        return next(p);
    }

    // Accepts by character alone, with no check of the number's form. 0xFF and 1e-5 each stay one
    // span because x, the hex letters, e and the sign are all in the set.
    [[nodiscard]] static bool continuesNumber(char32_t u)
    {
        if ((u >= U'0' && u <= U'9') || (u >= U'a' && u <= U'f') || (u >= U'A' && u <= U'F'))
            return true;
        // Full-width digits and letters a to f.
        if ((u >= 0xFF10 && u <= 0xFF19) || (u >= 0xFF21 && u <= 0xFF26) || (u >= 0xFF41 && u <= 0xFF46))
            return true;
        switch (u) {
        case U'.': case U'_': case U'x': case U'X': case U'o': case U'b': case U'e': case U'E': case U'+': case U'-':
            return true;
        default:
            return false;
        }
    }

    // The text and the language are borrowed, so both must outlive the scanner.
    QStringView m_text;
    const LanguageSyntax &m_language;
    QList<Span> m_spans;
};

} // namespace

QList<Span> tokens(QStringView text, const LanguageSyntax &language)
{
    return tokens(text, language, State::none, nullptr);
}

QList<Span> tokens(QStringView text, const LanguageSyntax &language, State state, State *end)
{
    // Written before the early return below, so the caller gets a defined state even for an inert
    // language, which drops any state passed in.
    if (end)
        *end = State::none;
    if (language.isInert())
        return {};
    // An empty line inside a comment or a triple-quoted string leaves it open.
    if (text.isEmpty()) {
        if (end)
            *end = state;
        return {};
    }
    return Scanner(text, language).run(state, end);
}

} // namespace kelvane::SyntaxScanner
