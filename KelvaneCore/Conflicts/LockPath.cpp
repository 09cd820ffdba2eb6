#include "LockPath.h"

#include "Base/TextRules.h"

#include <QtCore/QList>

namespace kelvane::LockPath {

namespace {

QList<QStringView> componentsOf(QStringView path)
{
    return path.split(u'/', Qt::SkipEmptyParts);
}

QString normalizedOnce(const QString &path)
{
    const QString text = TextRules::trimmedWhiteSpace(path);
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (end - begin >= 2 && text[begin] == u'.' && text[begin + 1] == u'/')
        begin += 2;
    while (begin < end && text[begin] == u'/')
        ++begin;
    while (end > begin && text[end - 1] == u'/')
        --end;
    const QStringView trimmed = QStringView(text).mid(begin, end - begin);

    // The common case has nothing to collapse and keeps the text as it is.
    bool plain = true;
    for (QStringView piece : trimmed.split(u'/')) {
        if (piece.isEmpty() || piece == u"." || piece == u"..") {
            plain = false;
            break;
        }
    }
    if (plain)
        return trimmed.toString();

    QList<QStringView> kept;
    for (QStringView piece : trimmed.split(u'/', Qt::SkipEmptyParts)) {
        if (piece == u".")
            continue;
        if (piece == u"..") {
            if (kept.isEmpty())
                return {}; // above the repository root: names nothing in it
            kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    QString out;
    for (QStringView piece : kept) {
        if (!out.isEmpty())
            out += u'/';
        out += piece;
    }
    return out;
}

} // namespace

QString normalize(const QString &path)
{
    // A pass can uncover more to take away (the white space after "./" in "./ a", a "./" after
    // a climb back): again until nothing changes, so a normalised path is its own normal form.
    // Each pass that changes the text shortens it.
    QString current = normalizedOnce(path);
    for (;;) {
        QString next = normalizedOnce(current);
        if (next == current)
            return current;
        current = std::move(next);
    }
}

QSet<QString> normalizeAll(const QStringList &paths)
{
    QSet<QString> set;
    for (const QString &path : paths) {
        QString normalized = normalize(path);
        if (!normalized.isEmpty())
            set.insert(std::move(normalized));
    }
    return set;
}

bool overlaps(QStringView a, QStringView b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QList<QStringView> left = componentsOf(a);
    const QList<QStringView> right = componentsOf(b);
    if (left.isEmpty() || right.isEmpty())
        return false;
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (left[i] != right[i])
            return false;
    }
    return true;
}

} // namespace kelvane::LockPath
