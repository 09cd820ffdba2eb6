/*
 * Works out which lock namespace a chat belongs to from its project and refs, and shortens path
 * lists for display.
 */
#include "LockDomain.h"

namespace kelvane {

std::optional<LockDomain> lockDomain(const Session &session, const QHash<ProjectID, Project> &projectsByID,
                                     const std::function<bool(const QString &)> &isControlled)
{
    const auto project = projectsByID.constFind(session.projectID());
    if (project == projectsByID.cend())
        return std::nullopt;
    // An unset isControlled counts as a failed test, so the chat gets no domain.
    if (!isControlled || !isControlled(project->rootPath))
        return std::nullopt;
    QString ref = session.rootRef     ? *session.rootRef
                  : session.parentRef ? *session.parentRef
                                      : project->defaultBranch.value();
    return LockDomain{project->id(), std::move(ref)};
}

QString lockPathList(const QStringList &paths)
{
    if (paths.isEmpty())
        return QStringLiteral("no files");
    // Exactly three paths are listed without a suffix; a fourth turns into "+1 more".
    QString text = paths.mid(0, 3).join(QStringLiteral(", "));
    if (paths.size() > 3)
        text += QStringLiteral(" +%1 more").arg(paths.size() - 3);
    return text;
}

} // namespace kelvane
