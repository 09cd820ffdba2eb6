#include "ConflictDetector.h"

#include "Base/TextRules.h"
#include "Conflicts/LockPath.h"

#include <QtCore/QSet>

namespace kelvane::ConflictDetector {

namespace {

const QSet<QString> &stopwords()
{
    static const QSet<QString> words{
        QStringLiteral("the"),    QStringLiteral("and"),     QStringLiteral("for"),    QStringLiteral("with"),
        QStringLiteral("this"),   QStringLiteral("that"),    QStringLiteral("from"),   QStringLiteral("into"),
        QStringLiteral("your"),   QStringLiteral("have"),    QStringLiteral("make"),   QStringLiteral("add"),
        QStringLiteral("fix"),    QStringLiteral("update"),  QStringLiteral("change"), QStringLiteral("implement"),
        QStringLiteral("create"), QStringLiteral("support"), QStringLiteral("should"), QStringLiteral("will"),
        QStringLiteral("when"),   QStringLiteral("then"),    QStringLiteral("also"),   QStringLiteral("code"),
        QStringLiteral("file"),   QStringLiteral("files"),   QStringLiteral("task"),
    };
    return words;
}

QStringList orderedUnique(const QStringList &items)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString &item : items) {
        if (!seen.contains(item)) {
            seen.insert(item);
            out.push_back(item);
        }
    }
    return out;
}

QStringList normalizedPaths(const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths) {
        QString normalized = LockPath::normalize(path);
        if (!normalized.isEmpty())
            out.push_back(std::move(normalized));
    }
    return out;
}

// A character cluster belongs to a word when its first code point is a letter or a digit.
bool isWordCluster(const QString &cluster)
{
    if (cluster.isEmpty())
        return false;
    const char32_t first = cluster.at(0).isHighSurrogate() && cluster.size() > 1
                               ? QChar::surrogateToUcs4(cluster.at(0), cluster.at(1))
                               : char32_t(cluster.at(0).unicode());
    return TextRules::isAlphabetic(first) || QChar::isNumber(first);
}

QString firstThree(const QStringList &items)
{
    return items.mid(0, 3).join(QStringLiteral(", "));
}

} // namespace

QString normalize(const QString &path)
{
    return LockPath::normalize(path);
}

QStringList tokens(const QString &text)
{
    QStringList words;
    QString word;
    qsizetype length = 0;
    const auto endWord = [&]() {
        // The length test first: the three-letter stop words never matter.
        if (length >= 4 && !stopwords().contains(word))
            words.push_back(word);
        word.clear();
        length = 0;
    };
    for (const QString &cluster : TextRules::graphemes(text.toLower())) {
        if (isWordCluster(cluster)) {
            word += cluster;
            ++length;
        } else {
            endWord();
        }
    }
    endWord();
    return orderedUnique(words);
}

bool intentOverlaps(const QStringList &a, const QStringList &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QSet<QString> left(a.begin(), a.end());
    const QSet<QString> right(b.begin(), b.end());
    const qsizetype shared = QSet<QString>(left).intersect(right).size();
    if (shared < 2)
        return false;
    const qsizetype either = QSet<QString>(left).unite(right).size();
    return double(shared) / double(either) >= 0.3;
}

QList<ConflictMatch> detect(const ConflictCandidate &candidate, const QList<ActiveWork> &others)
{
    const QStringList mine = normalizedPaths(candidate.files);
    const QStringList myWords = tokens(candidate.task);
    QList<ConflictMatch> matches;
    for (const ActiveWork &other : others) {
        const QStringList theirs = normalizedPaths(other.changedFiles);
        QStringList shared;
        for (const QString &a : mine) {
            for (const QString &b : theirs) {
                if (LockPath::overlaps(a, b))
                    shared.push_back(a.size() > b.size() ? a : b);
            }
        }
        if (!shared.isEmpty()) {
            const QStringList paths = orderedUnique(shared);
            QString reason = QStringLiteral("Both touch ") + firstThree(paths);
            if (paths.size() > 3)
                reason += QStringLiteral(" (+%1 more)").arg(paths.size() - 3);
            matches.push_back(ConflictMatch{other.sessionID, other.title, paths, reason});
            continue;
        }
        const QStringList theirWords = tokens(other.task);
        if (!intentOverlaps(myWords, theirWords))
            continue;
        QStringList common;
        for (const QString &word : myWords) {
            if (theirWords.contains(word))
                common.push_back(word);
        }
        matches.push_back(ConflictMatch{other.sessionID,
                                        other.title,
                                        {},
                                        QStringLiteral("Similar task (") + firstThree(orderedUnique(common)) + u')'});
    }
    return matches;
}

} // namespace kelvane::ConflictDetector
