#pragma once

// Whether a task about to start collides with other chats' work in progress: by the files they
// touch, or, failing that, by a task description worded much like its own. Pure; any thread.

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// A task about to start: its description and the repository-relative paths it will touch.
struct ConflictCandidate final
{
    QString task;
    QStringList files;

    friend bool operator==(const ConflictCandidate &, const ConflictCandidate &) = default;
};

// One other chat's work in progress.
struct ActiveWork final
{
    SessionID sessionID;
    QString title;
    QString task;
    QStringList changedFiles;

    friend bool operator==(const ActiveWork &, const ActiveWork &) = default;
};

// A chat found to conflict with a candidate; sharedPaths is empty when the match rests on the
// task wording alone.
struct ConflictMatch final
{
    SessionID sessionID;
    QString sessionTitle;
    QStringList sharedPaths;
    QString reason;

    [[nodiscard]] const QString &id() const { return sessionID.rawValue(); }

    friend bool operator==(const ConflictMatch &, const ConflictMatch &) = default;
};

namespace ConflictDetector {

// At most one match per element of others, in their order. The caller leaves the candidate's
// own chat out of others.
[[nodiscard]] QList<ConflictMatch> detect(const ConflictCandidate &candidate, const QList<ActiveWork> &others);
// The one path rule the locks use.
[[nodiscard]] QString normalize(const QString &path);
// The description's significant words: lower-cased runs of letters and digits of at least four
// characters, stop words removed, first occurrences in order.
[[nodiscard]] QStringList tokens(const QString &text);
// Whether two word lists describe similar work: two shared words at least, and a Jaccard
// similarity of at least 0.3.
[[nodiscard]] bool intentOverlaps(const QStringList &a, const QStringList &b);

} // namespace ConflictDetector

} // namespace kelvane
