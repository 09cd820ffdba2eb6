#include "Sandbox/BoundsNotes.h"

#include "Sandbox/RootlessNotes.h"

namespace kelvane::BoundsNotes {

namespace {

// Every start note begins so: it tells them from the chat's other notes.
constexpr QStringView kStartLead =
    u"Some limits do not hold for this chat's sandbox on this computer (the Sandbox tab of the settings says so too).";

} // namespace

QString folders(const std::optional<QString> &unbounded)
{
    if (!unbounded)
        return {};
    // The reason says which: no project quotas here, or a folder's quota that is someone else's.
    return QStringLiteral("A sandbox's worktree, repository and home have no size limit on this system: %1. No file "
                          "a sandbox writes may grow past what is free above the space Kelvane keeps free, so one "
                          "write cannot fill the disk; many files written at once can, until the next look stops "
                          "the sandbox (every quarter of a second), and its error names the largest files it left.")
        .arg(*unbounded);
}

QString atStart(const ContainerBounds &bounds)
{
    if (bounds.isBounded())
        return {};
    QStringList said{kStartLead.toString()};
    if (bounds.foldersUnbounded)
        said << folders(bounds.foldersUnbounded);
    if (bounds.rootless)
        said << RootlessNotes::bounds(true);
    return said.join(u' ');
}

std::optional<QString> due(const QList<AgentEvent> &history, const ContainerBounds &bounds)
{
    const QString text = atStart(bounds);
    if (text.isEmpty())
        return std::nullopt;
    for (auto it = history.crbegin(); it != history.crend(); ++it) {
        const NoteEvent *note = it->kind().as<NoteEvent>();
        if (note && note->text.startsWith(kStartLead))
            return note->text == text ? std::nullopt : std::optional<QString>(text);
    }
    return text;
}

} // namespace kelvane::BoundsNotes
