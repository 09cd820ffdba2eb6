/*
 * Shortens paths and lists for one-line display and closes sentences with punctuation. The path
 * helpers share one rule for trailing slashes, and mergeFilePaths builds on lastPathComponent and
 * directoryPart. displayPath and relativizePaths compare text with the worktree root as given and
 * with its symbolic links resolved, which is the one place the file system is consulted. The
 * functions keep no state, so they can be called in any order.
 */
#include "DisplayLines.h"

#include "Base/TextRules.h"

#include <QtCore/QFileInfo>

namespace kelvane::DisplayLines {

namespace {

// Stops at one character, so "/" and "///" both give "/" and an empty path stays empty.
QString withoutTrailingSlashes(const QString &path)
{
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    return path.left(end);
}

std::optional<QString> usableRoot(const std::optional<QString> &root)
{
    if (!root || root->isEmpty())
        return std::nullopt;
    return root;
}

// The root with symbolic links resolved; the root itself when it cannot be resolved (for
// example because it does not exist).
QString resolvedRoot(const QString &root)
{
    const QString canonical = QFileInfo(root).canonicalFilePath();
    return canonical.isEmpty() ? root : canonical;
}

// The path begins with the root as a whole folder, not merely with its text: "/w/app" is a
// base of "/w/app/x" and of "/w/app", not of "/w/app-old/x".
bool isBase(const QString &root, const QString &path)
{
    if (!path.startsWith(root))
        return false;
    // A root that ends in "/" already includes the separator, so whatever follows it is inside.
    // This is what makes "/" a base of "/etc".
    return path.size() == root.size() || path.at(root.size()) == QLatin1Char('/') || root.endsWith(QLatin1Char('/'));
}

} // namespace

QString lastPathComponent(const QString &path)
{
    const QString trimmed = withoutTrailingSlashes(path);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

QString directoryPart(const QString &path)
{
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : trimmed.left(slash);
}

QString clipList(const QStringList &items)
{
    if (items.isEmpty())
        return QString();
    // Five items show four and " +1 more"; four items are shown whole with no suffix.
    const qsizetype shown = items.size() >= 5 ? 4 : items.size();
    QStringList parts;
    for (qsizetype i = 0; i < shown; ++i) {
        QString item = items[i];
        while (item.endsWith(QLatin1Char('.')))
            item.chop(1);
        parts.append(item);
    }
    QString text = parts.join(QLatin1String(", "));
    if (shown < items.size())
        text += QStringLiteral(" +%1 more").arg(items.size() - shown);
    return text;
}

QString mergeFilePaths(const QStringList &paths)
{
    const qsizetype used = paths.size() >= 5 ? 4 : paths.size();
    struct Group
    {
        QString directory;
        QStringList names;
    };
    QList<Group> groups;
    for (qsizetype i = 0; i < used; ++i) {
        const QString directory = directoryPart(paths[i]);
        const QString name = lastPathComponent(paths[i]);
        // Only the last group is compared, which keeps the given order: "src/a", "lib/b", "src/c"
        // stay three groups, while "src/a", "src/b", "c" become "a, b from src/; c".
        if (!groups.isEmpty() && groups.last().directory == directory)
            groups.last().names.append(name);
        else
            groups.append(Group{directory, {name}});
    }
    QStringList texts;
    for (const Group &group : std::as_const(groups)) {
        if (group.directory.isEmpty())
            texts.append(group.names.join(QLatin1String(", ")));
        else if (group.names.size() == 1)
            texts.append(group.directory + QLatin1Char('/') + group.names.first());
        else
            texts.append(group.names.join(QLatin1String(", ")) + QLatin1String(" from ") + group.directory + QLatin1Char('/'));
    }
    QString text = texts.join(QLatin1String("; "));
    if (used < paths.size())
        text += QStringLiteral(" +%1 more").arg(paths.size() - used);
    return text;
}

QString displayPath(const QString &path, const std::optional<QString> &root)
{
    const std::optional<QString> givenRoot = usableRoot(root);
    if (!givenRoot)
        return lastPathComponent(path);

    QString base;
    // The given root is tried first, so the file system is asked only when its text does not
    // match. Only the root is resolved, never the path.
    if (isBase(*givenRoot, path)) {
        base = *givenRoot;
    } else {
        const QString resolved = resolvedRoot(*givenRoot);
        if (!isBase(resolved, path))
            return lastPathComponent(path);
        base = resolved;
    }
    // With root "/w/app", "/w/app/x/y" leaves "/x/y" and becomes "x/y". The root itself leaves
    // nothing, so its last component "app" is shown instead of an empty text.
    QString rest = path.mid(base.size());
    if (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    return rest.isEmpty() ? lastPathComponent(path) : rest;
}

QString relativizePaths(const QString &text, const std::optional<QString> &root)
{
    const std::optional<QString> givenRoot = usableRoot(root);
    if (!givenRoot)
        return text;
    QString result = text;
    // The added slash limits the match to whole folder names: "/w/app/a and /w/app-old/b" becomes
    // "a and /w/app-old/b".
    result.replace(*givenRoot + QLatin1Char('/'), QString());
    const QString resolved = resolvedRoot(*givenRoot);
    if (resolved != *givenRoot)
        result.replace(resolved + QLatin1Char('/'), QString());
    return result;
}

std::optional<FilePathBody> filePathBody(const QString &line)
{
    static const char *const verbs[] = {"Read, Edited", "Read, Wrote", "Read", "Wrote", "Edited"};
    for (const char *verb : verbs) {
        // The space after the verb keeps the leads apart: "Read, Edited a" does not begin with
        // "Read ". At most one verb can match, so an empty path list can end the search at once.
        const QString lead = QString::fromLatin1(verb) + QLatin1Char(' ');
        if (!line.startsWith(lead))
            continue;
        const QString paths = line.mid(lead.size());
        if (paths.isEmpty())
            return std::nullopt;
        return FilePathBody{QString::fromLatin1(verb), paths};
    }
    return std::nullopt;
}

QString terminated(const QString &text)
{
    const QString trimmed = TextRules::trimmedWhiteSpace(text);
    // Blank text stays empty rather than turning into a lone full stop.
    if (trimmed.isEmpty())
        return trimmed;
    if (trimmed.endsWith(QLatin1Char('.')) || trimmed.endsWith(QLatin1Char('!')) || trimmed.endsWith(QLatin1Char('?'))
        || trimmed.endsWith(QChar(0x2026)))
        return trimmed;
    return trimmed + QLatin1Char('.');
}

} // namespace kelvane::DisplayLines
