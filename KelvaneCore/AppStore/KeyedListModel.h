#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>

#include <optional>
#include <utility>

namespace kelvane {

// A list model whose rows are replaced by a new list keyed by identity: rows that left are
// removed, new ones inserted, moved ones moved and changed ones reported, never a reset, so
// that the views keep their rows, selection and scroll position.
class KeyedListModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // keyOf(row) gives a hashable identity; rows compare with ==. Keys are unique in next.
    // drawnAlike(old, new), when given, tells of two unequal rows that the views draw them the
    // same: the row is then replaced without dataChanged.
    template<class T, class KeyOf>
    void applyRows(QList<T> &rows, const QList<T> &next, KeyOf keyOf)
    {
        applyRows(rows, next, keyOf, [](const T &, const T &) { return false; });
    }
    template<class T, class KeyOf, class DrawnAlike>
    void applyRows(QList<T> &rows, const QList<T> &next, KeyOf keyOf, DrawnAlike drawnAlike)
    {
        applyRowsByRole(rows, next, keyOf, [&](const T &a, const T &b) -> std::optional<QList<int>> {
            if (drawnAlike(a, b))
                return std::nullopt;
            return QList<int>();
        });
    }
    // changedRoles(old, new) names the roles in which two unequal rows differ, for dataChanged,
    // so that a view updates only what shows them: an empty list for every role, nullopt when
    // the views draw the two rows the same (the row is then replaced without dataChanged).
    template<class T, class KeyOf, class ChangedRoles>
    void applyRowsByRole(QList<T> &rows, const QList<T> &next, KeyOf keyOf, ChangedRoles changedRoles);
};

template<class T, class KeyOf, class ChangedRoles>
void KeyedListModel::applyRowsByRole(QList<T> &rows, const QList<T> &next, KeyOf keyOf, ChangedRoles changedRoles)
{
    using Key = std::decay_t<decltype(keyOf(next.front()))>;
    if (rows.isEmpty() && next.isEmpty())
        return;
    const auto update = [&](qsizetype i) {
        if (rows[i] == next[i])
            return;
        const std::optional<QList<int>> roles = changedRoles(rows[i], next[i]);
        rows[i] = next[i];
        if (roles) {
            const QModelIndex changed = index(int(i));
            emit dataChanged(changed, changed, *roles);
        }
    };
    // Mostly the same rows come again in the same order: compared in place, without the
    // indexes below.
    if (rows.size() == next.size()) {
        qsizetype same = 0;
        while (same < rows.size() && keyOf(rows[same]) == keyOf(next[same]))
            ++same;
        if (same == rows.size()) {
            for (qsizetype i = 0; i < rows.size(); ++i)
                update(i);
            return;
        }
    }
    QHash<Key, qsizetype> nextPosition;
    nextPosition.reserve(next.size());
    for (qsizetype i = 0; i < next.size(); ++i)
        nextPosition.insert(keyOf(next[i]), i);

    // Removals, in runs from the end so that the earlier indexes stay valid.
    for (qsizetype last = rows.size() - 1; last >= 0; --last) {
        if (nextPosition.contains(keyOf(rows[last])))
            continue;
        qsizetype first = last;
        while (first > 0 && !nextPosition.contains(keyOf(rows[first - 1])))
            --first;
        beginRemoveRows({}, int(first), int(last));
        rows.remove(first, last - first + 1);
        endRemoveRows();
        last = first;
    }

    QSet<Key> present;
    present.reserve(rows.size());
    for (const T &row : rows)
        present.insert(keyOf(row));

    for (qsizetype i = 0; i < next.size();) {
        const Key key = keyOf(next[i]);
        if (i < rows.size() && keyOf(rows[i]) == key) {
            update(i);
            ++i;
            continue;
        }
        if (!present.contains(key)) {
            qsizetype end = i + 1;
            while (end < next.size() && !present.contains(keyOf(next[end])))
                ++end;
            beginInsertRows({}, int(i), int(end - 1));
            for (qsizetype j = i; j < end; ++j)
                rows.insert(j, next[j]);
            endInsertRows();
            i = end;
            continue;
        }
        if (i + 1 < rows.size() && keyOf(rows[i + 1]) == key) {
            // The row here is the one out of place (it moved down): move it to just before the
            // first later row that follows it in the new order.
            const qsizetype wanted = nextPosition.value(keyOf(rows[i]));
            qsizetype destination = i + 1;
            while (destination < rows.size() && nextPosition.value(keyOf(rows[destination])) < wanted)
                ++destination;
            beginMoveRows({}, int(i), int(i), {}, int(destination));
            rows.move(i, destination - 1);
            endMoveRows();
            continue;
        }
        qsizetype from = i + 1;
        while (keyOf(rows[from]) != key)
            ++from;
        beginMoveRows({}, int(from), int(from), {}, int(i));
        rows.move(from, i);
        endMoveRows();
    }
}

} // namespace kelvane
