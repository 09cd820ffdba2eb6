/*
 * Words search and glob patterns as short phrases, and falls back to the pattern itself, cut to
 * the limit, when it finds no wording. A search pattern is split at its outer bars and the pieces
 * are joined as an "or" list. A glob is split at its slashes: the last segment becomes a noun
 * through globFileNoun() and the plain segments before it become a folder path. Apart from a fixed
 * table of extensions, no state is kept.
 */
#include "PatternPhrasing.h"

#include "Base/TextRules.h"

#include <QtCore/QHash>

namespace kelvane::PatternPhrasing {

namespace {

// Built once on first use (thread-safe static initialisation), read-only afterwards.
const QHash<QString, QString> &globExtensionNames()
{
    // Keys must be lower case, because globFileNoun() lowers an extension before it looks it up.
    static const QHash<QString, QString> table = [] {
        const std::pair<const char *, const char *> entries[] = {
            {"swift", "Swift"},
            {"ts", "TypeScript"}, {"tsx", "TypeScript"}, {"mts", "TypeScript"}, {"cts", "TypeScript"},
            {"js", "JavaScript"}, {"jsx", "JavaScript"}, {"mjs", "JavaScript"}, {"cjs", "JavaScript"},
            {"py", "Python"},
            {"rb", "Ruby"},
            {"go", "Go"},
            {"rs", "Rust"},
            {"php", "PHP"},
            {"java", "Java"},
            {"kt", "Kotlin"}, {"kts", "Kotlin"},
            {"cs", "C#"},
            {"c", "C"},
            {"h", "C header"},
            {"hpp", "C++ header"}, {"hh", "C++ header"},
            {"cpp", "C++"}, {"cc", "C++"}, {"cxx", "C++"},
            {"m", "Objective-C"},
            {"mm", "Objective-C++"},
            {"sh", "shell"}, {"bash", "shell"},
            {"md", "Markdown"}, {"markdown", "Markdown"},
            {"json", "JSON"},
            {"yaml", "YAML"}, {"yml", "YAML"},
            {"toml", "TOML"},
            {"xml", "XML"},
            {"html", "HTML"}, {"htm", "HTML"},
            {"css", "CSS"},
            {"scss", "Sass"}, {"sass", "Sass"},
            {"sql", "SQL"},
            {"proto", "Protocol Buffer"},
        };
        QHash<QString, QString> map;
        for (const auto &[extension, noun] : entries)
            map.insert(QString::fromLatin1(extension), QString::fromLatin1(noun));
        return map;
    }();
    return table;
}

QString prefix(const QString &text, qsizetype limit)
{
    if (limit == kUnboundedLimit)
        return text;
    // A cut label says so: the reader must not take "src/compon" for a folder name.
    return TextRules::truncatedWithEllipsis(text, limit);
}

// An empty text passes, which is why globFileNoun() tests for emptiness first.
bool isLettersAndDigits(const QString &text)
{
    for (char32_t c : TextRules::codePoints(text)) {
        if (!QChar::isLetterOrNumber(c))
            return false;
    }
    return true;
}

} // namespace

// Splits at bars that are not escaped and lie outside groups and character classes, leaving the
// pieces as written. For "foo|(a|b)|[|]" the pieces are "foo", "(a|b)" and "[|]": the second bar
// is at depth 1 and the fourth is inside a class.
QStringList topLevelAlternatives(const QString &pattern)
{
    QStringList pieces;
    QString current;
    int depth = 0;
    bool inClass = false;
    bool escaped = false;
    for (QChar c : pattern) {
        if (escaped) {
            // The character after a backslash is copied without being read as syntax, so "a\|b"
            // stays one piece.
            current.append(c);
            escaped = false;
        } else if (c == QLatin1Char('\\')) {
            current.append(c);
            escaped = true;
        } else if (c == QLatin1Char('[') && !inClass) {
            current.append(c);
            inClass = true;
        } else if (c == QLatin1Char(']') && inClass) {
            current.append(c);
            inClass = false;
        } else if (c == QLatin1Char('(') && !inClass) {
            current.append(c);
            ++depth;
        } else if (c == QLatin1Char(')') && !inClass && depth > 0) {
            current.append(c);
            // An unmatched closing parenthesis does not get here, so the depth never falls below 0
            // and later bars still split.
            --depth;
        } else if (c == QLatin1Char('|') && !inClass && depth == 0) {
            pieces.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // The last piece has no bar after it. An empty pattern therefore gives one empty piece, and
    // "a|" gives "a" and an empty one.
    pieces.append(current);
    return pieces;
}

QString orList(const QStringList &items)
{
    switch (items.size()) {
    case 0:
        return QString();
    case 1:
        return items.first();
    case 2:
        return items[0] + QLatin1String(" or ") + items[1];
    default:
        return items.mid(0, items.size() - 1).join(QLatin1String(", ")) + QLatin1String(", or ") + items.last();
    }
}

QString naturalizeSearchPattern(const QString &pattern, qsizetype limit)
{
    QStringList alternatives = topLevelAlternatives(pattern);
    // Empty pieces would leave gaps in the list. Without them "foo|" has a single alternative and
    // is shown as the pattern itself.
    alternatives.removeAll(QString());
    if (alternatives.size() < 2)
        return prefix(pattern, limit);

    QStringList taken;
    for (const QString &alternative : std::as_const(alternatives)) {
        QStringList candidate = taken;
        candidate.append(alternative);
        // The "or" wording is what gets measured. With "one|two|three" and a limit of 12, "one or
        // two" has 10 characters and fits, "one, two, or three" has 18 and ends the loop, and the
        // result is "one, two, …".
        if (limit != kUnboundedLimit && TextRules::graphemeCount(orList(candidate)) > limit)
            break;
        taken = std::move(candidate);
    }
    if (taken.size() == alternatives.size())
        return orList(alternatives);
    if (!taken.isEmpty())
        return taken.join(QLatin1String(", ")) + QLatin1String(", ") + QChar(0x2026);
    // Not even the first alternative fits, so it is shown alone and cut.
    return prefix(alternatives.first(), limit);
}

// Gives nothing when the segment cannot be worded, and the caller then shows the whole glob.
// "*.{js,PY}" becomes "JavaScript or Python files".
std::optional<QString> globFileNoun(const QString &segment)
{
    if (segment == QLatin1String("*"))
        return QStringLiteral("files");
    if (!segment.startsWith(QLatin1String("*.")))
        return std::nullopt;

    const QString rest = segment.mid(2);
    QStringList extensions;
    if (rest.startsWith(QLatin1Char('{')) && rest.endsWith(QLatin1Char('}')) && rest.size() >= 2) {
        // Empty parts are skipped, so "{ts,}" counts as "ts", while "{}" and "{,}" leave no
        // extension and are refused.
        extensions = rest.mid(1, rest.size() - 2).split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (extensions.isEmpty())
            return std::nullopt;
    } else {
        extensions = {rest};
    }

    QStringList nouns;
    for (const QString &extension : std::as_const(extensions)) {
        // One extension that is not plain refuses the whole segment: "*.test.ts" leaves "test.ts",
        // whose dot fails the test.
        if (extension.isEmpty() || !isLettersAndDigits(extension))
            return std::nullopt;
        const QString lower = extension.toLower();
        // An unknown extension serves as its own noun, so "*.LOG" becomes "log files". Extensions
        // that share a noun name it once: "*.{ts,tsx}" is "TypeScript files".
        const QString noun = globExtensionNames().value(lower, lower);
        if (!nouns.contains(noun))
            nouns.append(noun);
    }
    return orList(nouns) + QLatin1String(" files");
}

QString naturalizeGlobPattern(const QString &pattern, qsizetype limit)
{
    const QString trimmed = TextRules::trimmed(pattern, [](char32_t c) { return c == U' ' || c == U'\t'; });
    if (trimmed.isEmpty())
        return prefix(pattern, limit);

    const QStringList segments = trimmed.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    bool recursive = false;
    QStringList directories;
    // Stops before the last segment, which names the files and is worded separately below.
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        const QString &segment = segments[i];
        if (segment == QLatin1String("**")) {
            recursive = true;
        } else if (segment.isEmpty()) {
            continue;
        } else if (segment.contains(QLatin1Char('*')) || segment.contains(QLatin1Char('?'))
                   || segment.contains(QLatin1Char('{')) || segment.contains(QLatin1Char('['))) {
            // A folder with a wildcard in it does not read as a plain path, so the pattern is
            // shown instead.
            return prefix(pattern, limit);
        } else {
            directories.append(segment);
        }
    }

    QString lead;
    QString noun;
    if (segments.last() == QLatin1String("**")) {
        noun = QStringLiteral("files");
        lead = QStringLiteral("all ");
    } else {
        // A plain name, as in "src/main.cpp", or the empty segment after a trailing slash has no
        // noun, and the pattern is kept.
        const std::optional<QString> found = globFileNoun(segments.last());
        if (!found)
            return prefix(pattern, limit);
        noun = *found;
        if (recursive)
            lead = QStringLiteral("all ");
    }

    QString phrase = lead + noun;
    if (!directories.isEmpty())
        phrase += QLatin1String(" in ") + directories.join(QLatin1Char('/'));
    return prefix(phrase, limit);
}

} // namespace kelvane::PatternPhrasing
