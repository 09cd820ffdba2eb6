/*
 * Picks out the open to-dos, orders them and splits them into per-project groups. openTodos sets
 * the order, and groups takes its result as it comes, without filtering or sorting again. groupKey
 * decides membership; its empty string marks the unassigned group, both while grouping and in the
 * digest lookup.
 */
#include "TodoList.h"

#include "Base/TextRules.h"

#include <QtCore/QHashFunctions>

#include <algorithm>
#include <limits>

namespace kelvane::TodoList {

void sortByCreation(QList<Todo> &todos)
{
    std::stable_sort(todos.begin(), todos.end(),
                     [](const Todo &a, const Todo &b) { return a.createdAt < b.createdAt; });
}

QList<Todo> openTodos(const QList<Todo> &todos, bool triageSort)
{
    QList<Todo> open;
    for (const Todo &todo : todos) {
        if (todo.status == TodoStatus::open)
            open.append(todo);
    }
    if (triageSort) {
        // A to-do without a rank compares as the largest one: ranks 2, none, 1 come out as 1, 2,
        // none.
        static constexpr qint64 kUnranked = std::numeric_limits<qint64>::max();
        std::stable_sort(open.begin(), open.end(), [](const Todo &a, const Todo &b) {
            const qint64 ra = a.triageRank.value_or(kUnranked);
            const qint64 rb = b.triageRank.value_or(kUnranked);
            if (ra != rb)
                return ra < rb;
            return a.createdAt < b.createdAt;
        });
    } else {
        sortByCreation(open);
    }
    return open;
}

QString groupKey(const Todo &todo, const QHash<ProjectID, Project> &known)
{
    if (todo.projectID && known.contains(*todo.projectID))
        return todo.projectID->rawValue();
    return QString();
}

QList<TodoGroup> groups(const QList<Todo> &open, const QList<Project> &projects,
                        const QHash<ProjectID, Project> &known, const QHash<QString, QString> &digests)
{
    QList<TodoGroup> result;
    if (open.isEmpty())
        return result;
    // Appending in input order keeps the order of open inside each group.
    QHash<QString, QList<Todo>> byKey;
    for (const Todo &todo : open)
        byKey[groupKey(todo, known)].append(todo);
    for (const Project &project : projects) {
        const QString key = project.id().rawValue();
        const auto found = byKey.constFind(key);
        // An empty id would find the unassigned entry and show its to-dos a second time.
        if (key.isEmpty() || found == byKey.constEnd())
            continue;
        result.append(TodoGroup{key, project.id(), project.name, *found, digests.value(key)});
    }
    const auto unassigned = byKey.constFind(QString());
    if (unassigned != byKey.constEnd())
        result.append(TodoGroup{QString(), std::nullopt, kUnassignedName, *unassigned, digests.value(QString())});
    return result;
}

size_t groupSignature(QStringList texts)
{
    // Sorts the function's own copy, so the caller's list keeps its order.
    std::sort(texts.begin(), texts.end(), &TextRules::codePointLess);
    // The separator keeps the borders between texts in the hash; without it "ab", "c" and "a",
    // "bc" would join to the same string.
    return qHash(texts.join(QChar(0x0001)));
}

QString itemSummary(const QString &answer, const QString &text)
{
    const QString value = TextRules::trimmedWhiteSpaceAndNewlines(answer);
    // For the text "Buy milk" the answer " buy MILK\n" is trimmed, matches despite its case and
    // gives "".
    if (value.isEmpty() || value.compare(text, Qt::CaseInsensitive) == 0)
        return QString();
    return value;
}

} // namespace kelvane::TodoList
