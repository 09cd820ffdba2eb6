/*
 * Finds the subordinate user and group ids that the system grants the current user, or says in
 * words why there are none. ofCurrentUser() gathers the names and both files' text and hands them
 * to parse(), which touches no system state itself. missingReason() runs the same lookup and then
 * narrows down which condition failed. Nothing is cached, so a later call sees changed files or
 * newly installed tools.
 */
#include "Sandbox/SubordinateIds.h"

#include <QtCore/QFile>
#include <QtCore/QStandardPaths>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace kelvane {

namespace {

constexpr qint64 kLargestFile = 1 << 20;

std::optional<std::pair<uint, uint>> firstRange(const QByteArray &text, const QByteArray &name, uint id)
{
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() != 3 || (fields[0] != name && fields[0] != QByteArray::number(id)))
            continue;
        bool startOk = false;
        bool countOk = false;
        const qulonglong start = fields[1].toULongLong(&startOk);
        const qulonglong count = fields[2].toULongLong(&countOk);
        // An entry that fails here does not end the search, so a later line of the same user can
        // still supply the range. For example "ana:100000:65536" ends at 165536, within the 32-bit
        // limit, and gives {100000, 65536}.
        if (startOk && countOk && count >= SubordinateIds::kFewest && start + count <= 0xFFFFFFFFull)
            return std::pair{uint(start), uint(count)};
    }
    return std::nullopt;
}

// A file that cannot be opened reads as empty text, in which firstRange() finds nothing.
QByteArray readSmall(const char *path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.read(kLargestFile) : QByteArray();
}

bool mapToolsInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("newuidmap")).isEmpty()
           && !QStandardPaths::findExecutable(QStringLiteral("newgidmap")).isEmpty();
}

std::pair<QString, QString> namesOf(uid_t uid, gid_t gid)
{
    QString user;
    QString group;
    if (const passwd *pw = ::getpwuid(uid))
        user = QString::fromLocal8Bit(pw->pw_name);
    // The keyword struct is needed because the local variable group hides the type's name.
    if (const struct group *gr = ::getgrgid(gid))
        group = QString::fromLocal8Bit(gr->gr_name);
    return {user, group};
}

} // namespace

std::optional<SubordinateIds> SubordinateIds::parse(const QByteArray &subuid, const QByteArray &subgid, uid_t uid,
                                                    gid_t gid, const QString &userName, const QString &groupName)
{
    // newgidmap looks the user's name up in /etc/subgid, not its group's: either is accepted.
    const std::optional<std::pair<uint, uint>> uids = firstRange(subuid, userName.toLocal8Bit(), uid);
    std::optional<std::pair<uint, uint>> gids = firstRange(subgid, userName.toLocal8Bit(), uid);
    // The group's entry is only a fallback. Without a group name its number is not tried either.
    if (!gids && !groupName.isEmpty())
        gids = firstRange(subgid, groupName.toLocal8Bit(), gid);
    if (!uids || !gids)
        return std::nullopt;
    return SubordinateIds{uids->first, uids->second, gids->first, gids->second};
}

std::optional<SubordinateIds> SubordinateIds::ofCurrentUser()
{
    if (::geteuid() == 0 || !mapToolsInstalled())
        return std::nullopt;
    const auto [user, group] = namesOf(::geteuid(), ::getegid());
    return parse(readSmall("/etc/subuid"), readSmall("/etc/subgid"), ::geteuid(), ::getegid(), user, group);
}

QString SubordinateIds::missingReason()
{
    // Root gets an empty reason although ofCurrentUser() gives it no ids.
    if (::geteuid() == 0 || ofCurrentUser())
        return {};
    if (!mapToolsInstalled())
        return QStringLiteral("newuidmap and newgidmap are not installed (Debian package uidmap)");
    const QString user = namesOf(::geteuid(), ::getegid()).first;
    return QStringLiteral("%1 has no subordinate ids in /etc/subuid and /etc/subgid")
        .arg(user.isEmpty() ? QString::number(::geteuid()) : user);
}

} // namespace kelvane
