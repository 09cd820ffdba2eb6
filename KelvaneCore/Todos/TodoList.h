#pragma once

#include "Domain/CoreIdentifiers.h"
#include "Records/Project.h"
#include "Records/Todo.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane::TodoList {

inline const QString kUnassignedName = QStringLiteral("Unassigned");

// Oldest first; equal creation times keep their order.
void sortByCreation(QList<Todo> &todos);

// The open to-dos in display order: by creation, or under the triage sort by rank (unranked
// last), equal ranks by creation.
[[nodiscard]] QList<Todo> openTodos(const QList<Todo> &todos, bool triageSort);

// The key of the group a to-do is shown in: its project's id when that project is known (archived
// ones included), else "".
[[nodiscard]] QString groupKey(const Todo &todo, const QHash<ProjectID, Project> &known);

// One group per listed project with open to-dos, in the projects' order, then the unassigned
// group. To-dos of a known project that is not listed (archived) are in no group.
[[nodiscard]] QList<TodoGroup> groups(const QList<Todo> &open, const QList<Project> &projects,
                                      const QHash<ProjectID, Project> &known, const QHash<QString, QString> &digests);

// What a group's digest was asked for: the texts in any order give the same value, so a
// reordering alone asks for no new digest.
[[nodiscard]] size_t groupSignature(QStringList texts);

// The stored form of a summary answer: trimmed; "" when blank or when it only repeats the text.
[[nodiscard]] QString itemSummary(const QString &answer, const QString &text);

} // namespace kelvane::TodoList
