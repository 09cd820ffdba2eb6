/*
 * Finds the gitlinks of a checkout, the entries by which git records a submodule's commit, by
 * reading git's own listings. The index and a commit's tree are each listed through GitRunner,
 * commitsInListing() parses the raw bytes, and joined() unites the paths into one set. read() does
 * this as a coroutine and ofCheckout() on the calling thread; both turn a GitError into nullopt.
 * Paths stay bytes throughout, since git does not promise UTF-8; decodes() and shown() are for
 * turning them into text.
 */
#include "Git/Gitlinks.h"

#include "Async/BlockingPool.h"
#include "Git/GitRunner.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QStringDecoder>
#include <QtCore/QStringList>

#include <QCoro/QCoroFuture>

namespace kelvane::Gitlinks {

namespace {

const QByteArray kGitlinkMode = QByteArrayLiteral("160000");

// With -z git writes paths unquoted and ends each with a NUL, so a newline or tab in a path
// survives parsing.
QStringList listIndex() { return {QStringLiteral("ls-files"), QStringLiteral("-s"), QStringLiteral("-z")}; }

QStringList listTree(const QString &commit)
{
    return {QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("-z"), QStringLiteral("--full-tree"), commit};
}

// Both listings to one set; nullopt as read() says.
std::optional<QSet<QByteArray>> joined(const std::optional<GitCommandResult> &index,
                                       const std::optional<GitCommandResult> &tree)
{
    // An index that was asked for must be readable, while a failed tree listing is fatal only when
    // no index was asked for. With neither asked for, the result is an empty set, not nullopt.
    if (index && !index->ok())
        return std::nullopt;
    if (tree && !tree->ok() && !index)
        return std::nullopt;
    QSet<QByteArray> paths;
    if (index)
        paths = inListing(index->stdoutBytes);
    if (tree && tree->ok())
        paths.unite(inListing(tree->stdoutBytes));
    return paths;
}

} // namespace

QHash<QByteArray, QByteArray> commitsInListing(const QByteArray &listing)
{
    // "<mode> <type> <object>\t<path>" or "<mode> <object> <stage>\t<path>", each ended by a NUL.
    QHash<QByteArray, QByteArray> found;
    for (const QByteArray &entry : listing.split('\0')) {
        const qsizetype tab = entry.indexOf('\t');
        // Also drops the empty piece that split() leaves after the last NUL.
        if (tab <= 0 || !entry.startsWith(kGitlinkMode + ' '))
            continue;
        const QList<QByteArray> words = entry.first(tab).split(' ');
        // The word "commit" in second place tells a tree entry from an index one. "160000 commit
        // abc\tlib" and "160000 abc 0\tlib" both map lib to abc; any other word count keeps the
        // path with an empty commit. A path listed at several merge stages keeps its last entry.
        found.insert(entry.mid(tab + 1), words.size() == 3 ? (words[1] == "commit" ? words[2] : words[1]) : QByteArray());
    }
    return found;
}

QSet<QByteArray> inListing(const QByteArray &listing)
{
    const QHash<QByteArray, QByteArray> found = commitsInListing(listing);
    return QSet<QByteArray>(found.keyBegin(), found.keyEnd());
}

QByteArrayList addedOrChanged(const QByteArray &changes)
{
    // ":<old mode> <new mode> <old> <new> <status>" NUL "<path>" NUL, for each change; whatever
    // stands before the first (a commit's name) is passed over.
    QByteArrayList paths;
    const QList<QByteArray> fields = changes.split('\0');
    for (qsizetype i = 0; i + 1 < fields.size(); ++i) {
        const QByteArray head = fields[i].trimmed();
        if (!head.startsWith(':'))
            continue;
        const QList<QByteArray> words = head.mid(1).split(' ');
        // words[1] is the new mode, so a removed gitlink (":160000 000000 ...") is left out, and a
        // path changed more than once is listed once, at its first place.
        if (words.size() >= 2 && words[1] == kGitlinkMode && !paths.contains(fields[i + 1]))
            paths << fields[i + 1];
        // Steps over the path, which could itself start with ':' and be taken for a change.
        ++i;
    }
    return paths;
}

namespace {

// The coroutine behind read(), given only plain values: an aggregate argument of a coroutine
// is destroyed twice by the compiler this builds with.
QCoro::Task<std::optional<QSet<QByteArray>>> reading(GitRunner git, GitLocation checkout, QString commit, bool withIndex,
                                                     QString indexFile)
{
    std::optional<GitCommandResult> index;
    std::optional<GitCommandResult> tree;
    try {
        if (withIndex) {
            Environment env;
            if (!indexFile.isEmpty())
                env.insert(QStringLiteral("GIT_INDEX_FILE"), indexFile);
            index = co_await git.run(listIndex(), checkout, env);
        }
        if (!commit.isEmpty())
            tree = co_await git.run(listTree(commit), checkout);
    } catch (const GitError &) {
        co_return std::nullopt;
    }
    // Parsing runs on the pool because a large listing would otherwise hold up the event loop.
    QFuture<std::optional<QSet<QByteArray>>> parsing =
        QtConcurrent::run(blockingPool(), [index = std::move(index), tree = std::move(tree)] { return joined(index, tree); });
    co_return co_await parsing;
}

} // namespace

QCoro::Task<std::optional<QSet<QByteArray>>> read(const GitRunner &git, const GitLocation &checkout, const Sources &sources)
{
    // Not a coroutine itself: the references are copied into reading()'s parameters before this
    // returns, so the caller's objects need not outlive the task.
    return reading(git, checkout, sources.commit, sources.index.has_value(), sources.index.value_or(QString()));
}

std::optional<QSet<QByteArray>> ofCheckout(const GitLocation &checkout)
{
    const GitRunner git(QStringLiteral("git"));
    try {
        // An unborn branch has no commit to read: its index is all there is.
        return joined(git.runBlocking(listIndex(), checkout), git.runBlocking(listTree(QStringLiteral("HEAD")), checkout));
    } catch (const GitError &) {
        return std::nullopt;
    }
}

bool decodes(const QByteArray &path)
{
    // Stateless makes a sequence cut off at the end an error rather than one awaiting more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion to QString does the work, so hasError() means something
    // only after it.
    const QString text = decoder.decode(path);
    return !decoder.hasError();
}

QString shown(const QByteArray &path)
{
    QString text;
    qsizetype at = 0;
    while (at < path.size()) {
        // One character: the shortest run from here that decodes whole, else its first byte.
        qsizetype length = 1;
        QString character;
        for (; length <= 4 && at + length <= path.size(); ++length) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            character = decoder.decode(QByteArrayView(path).sliced(at, length));
            if (!decoder.hasError() && !character.isEmpty())
                break;
        }
        // True only when the loop ended without a break. A lone C3 as the last byte fails at
        // length 1, length 2 passes the end, and it is shown as \xC3; C3 A9 breaks at length 2 and
        // is shown as one character.
        if (length > 4 || at + length > path.size()) {
            // Without uchar, a byte above 7F could be negative as a char and print as a long
            // sign-extended number.
            text += QStringLiteral("\\x") + QString::number(uchar(path[at]), 16).rightJustified(2, u'0').toUpper();
            ++at;
            continue;
        }
        text += character;
        at += length;
    }
    return text;
}

QStringList shown(const QByteArrayList &paths)
{
    QStringList texts;
    texts.reserve(paths.size());
    for (const QByteArray &path : paths)
        texts << shown(path);
    return texts;
}

} // namespace kelvane::Gitlinks
