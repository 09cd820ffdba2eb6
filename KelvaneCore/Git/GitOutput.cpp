/*
 * Turns git's worktree, numstat, name-status and short status output into Qt containers, keeping
 * no state between calls. The line readers cut the text at line feeds, and the two diff readers
 * pass path fields through unquotedPath, which relies on readQuoted. renameNotationPaths is a
 * second step for keys of the parseNumstat table, which leaves rename notation whole. The status
 * reader works on NUL-separated bytes instead and unquotes nothing.
 */
#include "GitOutput.h"

#include "Util/FilePaths.h"

#include <QtCore/QByteArray>

namespace kelvane {

QStringList GitOutput::lines(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

qint64 GitOutput::decimalOrZero(const QString &field)
{
    bool ok = false;
    const qint64 value = field.toLongLong(&ok, 10);
    // A number beyond qint64 fails the conversion too and counts as 0.
    return ok ? value : 0;
}

std::optional<std::pair<QString, qsizetype>> GitOutput::readQuoted(const QString &text)
{
    if (!text.startsWith(QLatin1Char('"')))
        return std::nullopt;
    // An octal escape stands for one byte, so the result is gathered as bytes and decoded once at
    // the closing quote; decoding escapes singly would break a character spread over two.
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    qsizetype i = 1;
    while (i < utf8.size()) {
        const char c = utf8[i];
        if (c == '"') {
            // Index in UTF-16 units of the character after the closing quote.
            const qsizetype consumed = QString::fromUtf8(utf8.left(i + 1)).size();
            // With é between the quotes, the closing one is byte 3, but the four bytes decode to 3
            // units, so consumed is 3.
            return std::pair{QString::fromUtf8(out), consumed};
        }
        if (c != '\\') {
            out.append(c);
            ++i;
            continue;
        }
        if (i + 1 >= utf8.size())
            return std::nullopt;
        const char e = utf8[i + 1];
        switch (e) {
        case 'a': out.append('\a'); break;
        case 'b': out.append('\b'); break;
        case 't': out.append('\t'); break;
        case 'n': out.append('\n'); break;
        case 'v': out.append('\v'); break;
        case 'f': out.append('\f'); break;
        case 'r': out.append('\r'); break;
        case '"': out.append('"'); break;
        case '\\': out.append('\\'); break;
        default:
            // The first digit is at most 3, which keeps the value within 255: \303 gives 3*64 +
            // 0*8 + 3 = 195. The continue resumes the while loop and so passes over the two-byte
            // step after the switch.
            if (e >= '0' && e <= '3' && i + 3 < utf8.size() && utf8[i + 2] >= '0' && utf8[i + 2] <= '7'
                && utf8[i + 3] >= '0' && utf8[i + 3] <= '7') {
                out.append(static_cast<char>(((e - '0') << 6) | ((utf8[i + 2] - '0') << 3) | (utf8[i + 3] - '0')));
                i += 4;
                continue;
            }
            return std::nullopt;
        }
        i += 2;
    }
    return std::nullopt;
}

QHash<QString, QString> GitOutput::parseWorktreeBranches(const QString &listing)
{
    QHash<QString, QString> branches;
    std::optional<QString> current;
    // Empty lines are kept here, unlike in lines(), because one ends a record and clears the path.
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("worktree "))) {
            current = line.mid(9);
        } else if (line.startsWith(QLatin1String("branch ")) && current) {
            QString name = line.mid(7);
            if (name.startsWith(QLatin1String("refs/heads/")))
                name = name.mid(11);
            branches.insert(name, *current);
        } else if (line.isEmpty()) {
            current.reset();
        }
    }
    return branches;
}

QSet<QString> GitOutput::parseWorktreeList(const QString &listing, const QString &excluding)
{
    QSet<QString> paths;
    for (const QString &line : lines(listing)) {
        if (!line.startsWith(QLatin1String("worktree ")))
            continue;
        const QString resolved = FilePaths::resolvingSymlinks(line.mid(9));
        // Only the listed path is resolved, so excluding has to come in resolved already to match.
        if (resolved != excluding)
            paths.insert(resolved);
    }
    return paths;
}

QString GitOutput::unquotedPath(const QString &printed)
{
    const auto quoted = readQuoted(printed);
    // Text after the closing quote means this is not a single quoted path; a numstat key such as
    // "a" => "b" therefore stays whole for renameNotationPaths.
    if (!quoted || quoted->second != printed.size())
        return printed;
    return quoted->first;
}

std::optional<std::pair<QString, QString>> GitOutput::renameNotationPaths(const QString &key)
{
    static const QString arrow = QStringLiteral(" => ");
    // When either side needs quoting git writes both whole paths, each quoted as needed.
    if (key.startsWith(QLatin1Char('"'))) {
        const auto first = readQuoted(key);
        if (!first || key.mid(first->second, arrow.size()) != arrow)
            return std::nullopt;
        return std::pair{first->first, unquotedPath(key.mid(first->second + arrow.size()))};
    }
    const qsizetype open = key.indexOf(QLatin1Char('{'));
    // Each search starts from the previous hit and a miss carries -1 on, so {a}.c => b.c, with no
    // brace after the arrow, falls through to the plain form. In src/{a.c => b.c} the positions
    // are 4, 8 and 15, which cuts out a.c and b.c.
    const qsizetype arrowAt = open < 0 ? -1 : key.indexOf(arrow, open);
    const qsizetype close = arrowAt < 0 ? -1 : key.indexOf(QLatin1Char('}'), arrowAt);
    if (close >= 0) {
        // "prefix{old => new}suffix"; an empty side leaves a doubled "/" to fold.
        const QString prefix = key.left(open);
        const QString suffix = key.mid(close + 1);
        const auto join = [&](const QString &middle) {
            // The new side of a/{b => }/c becomes a/c, not a//c.
            if (middle.isEmpty() && prefix.endsWith(QLatin1Char('/')) && suffix.startsWith(QLatin1Char('/')))
                return prefix + suffix.mid(1);
            // The old side of { => lib}/x.c becomes x.c, without a leading slash.
            if (middle.isEmpty() && prefix.isEmpty() && suffix.startsWith(QLatin1Char('/')))
                return suffix.mid(1);
            return prefix + middle + suffix;
        };
        return std::pair{join(key.mid(open + 1, arrowAt - open - 1)), join(key.mid(arrowAt + arrow.size(), close - arrowAt - arrow.size()))};
    }
    const qsizetype plain = key.indexOf(arrow);
    if (plain < 0)
        return std::nullopt;
    // A key with a quoted old side returned above, so only the new side can need unquoting.
    return std::pair{key.left(plain), unquotedPath(key.mid(plain + arrow.size()))};
}

QHash<QString, GitOutput::LineCounts> GitOutput::parseNumstat(const QString &text)
{
    QHash<QString, LineCounts> table;
    for (const QString &line : lines(text)) {
        const qsizetype firstTab = line.indexOf(QLatin1Char('\t'));
        const qsizetype secondTab = firstTab < 0 ? -1 : line.indexOf(QLatin1Char('\t'), firstTab + 1);
        if (secondTab < 0)
            continue;
        const LineCounts counts{decimalOrZero(line.left(firstTab)),
                                decimalOrZero(line.mid(firstTab + 1, secondTab - firstTab - 1))};
        table.insert(unquotedPath(line.mid(secondTab + 1)), counts);
    }
    return table;
}

QList<GitOutput::NameStatusEntry> GitOutput::parseNameStatus(const QString &text)
{
    QList<NameStatusEntry> entries;
    for (const QString &line : lines(text)) {
        // A line of nothing but tabs gives no fields, and first() below needs one.
        const QStringList fields = line.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
        if (fields.isEmpty())
            continue;
        // The score is ignored: R100 reads as R.
        const QChar letter = fields.first().front();
        const auto single = [&](Change change) {
            if (fields.size() >= 2)
                entries.append({change, unquotedPath(fields[1]), std::nullopt});
        };
        const auto pair = [&](Change change) {
            if (fields.size() >= 3)
                entries.append({change, unquotedPath(fields[2]), unquotedPath(fields[1])});
        };
        switch (letter.unicode()) {
        case 'A': single(Change::added); break;
        case 'M': single(Change::modified); break;
        case 'D': single(Change::deleted); break;
        case 'R': pair(Change::renamed); break;
        case 'C': pair(Change::copied); break;
        default: break;
        }
    }
    return entries;
}

QStringList GitOutput::statusPaths(const QString &listing)
{
    QStringList paths;
    for (const QByteArray &path : statusPaths(listing.toUtf8()))
        paths.append(QString::fromUtf8(path));
    return paths;
}

QByteArrayList GitOutput::statusPaths(const QByteArray &listing)
{
    QByteArrayList paths;
    QList<QByteArray> fields = listing.split('\0');
    fields.removeAll(QByteArray());
    for (qsizetype i = 0; i < fields.size(); ++i) {
        const QByteArray &entry = fields[i];
        // Two status letters, a space and at least one path byte make 4.
        if (entry.size() < 4 || entry.startsWith("!!"))
            continue;
        paths.append(entry.mid(3));
        // The other path follows as a bare field without status letters. Taking it with ++i keeps
        // it from being read as an entry: "R  b" followed by "a" gives b, then a.
        if ((entry[0] == 'R' || entry[0] == 'C') && i + 1 < fields.size())
            paths.append(fields[++i]);
    }
    return paths;
}

} // namespace kelvane
