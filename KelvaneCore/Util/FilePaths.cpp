#include "FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <climits>
#include <cstdlib>
#include <optional>

namespace kelvane::FilePaths {

namespace {

QString withoutTrailingSeparators(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

std::optional<QString> realPath(const QString &path)
{
    char buffer[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), buffer) == nullptr)
        return std::nullopt;
    return QFile::decodeName(buffer);
}

} // namespace

QString appendingComponent(const QString &base, const QString &component)
{
    QString head = base;
    while (head.endsWith(QLatin1Char('/')))
        head.chop(1);
    return head + QLatin1Char('/') + component;
}

QString lastComponent(const QString &path)
{
    const QString trimmed = withoutTrailingSeparators(path);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

QString expandingHome(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

QString resolvingSymlinks(const QString &path)
{
    QString candidate = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    candidate = withoutTrailingSeparators(candidate);
    QStringList missing; // components below the existing prefix, outermost first
    while (true) {
        if (const auto resolved = realPath(candidate)) {
            if (missing.isEmpty())
                return *resolved;
            return QDir::cleanPath(appendingComponent(*resolved, missing.join(QLatin1Char('/'))));
        }
        const qsizetype cut = candidate.lastIndexOf(QLatin1Char('/'));
        if (cut < 0 || candidate == QLatin1String("/")) // the root always resolves; this is a guard
            return QDir::cleanPath(path);
        missing.prepend(candidate.mid(cut + 1));
        candidate = cut == 0 ? QStringLiteral("/") : candidate.left(cut);
    }
}

} // namespace kelvane::FilePaths
