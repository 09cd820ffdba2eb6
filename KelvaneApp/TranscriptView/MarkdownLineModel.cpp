/*
 * Keeps a flat list of kind and html pairs and turns each newly set list into the smallest row
 * changes that position by position comparison finds. setLines() rewrites changed rows first and
 * then grows or shrinks the end, and data() serves the stored strings by role.
 */
#include "TranscriptView/MarkdownLineModel.h"

#include <QtCore/QVariantMap>

namespace kelvane {

MarkdownLineModel::MarkdownLineModel(QObject *parent) : QAbstractListModel(parent) {}

QVariantList MarkdownLineModel::lines() const
{
    QVariantList out;
    out.reserve(qsizetype(m_lines.size()));
    for (const Line &line : m_lines)
        out.append(QVariantMap{{QStringLiteral("kind"), line.kind}, {QStringLiteral("html"), line.html}});
    return out;
}

void MarkdownLineModel::setLines(const QVariantList &lines)
{
    std::vector<Line> fresh;
    fresh.reserve(size_t(lines.size()));
    for (const QVariant &value : lines) {
        const QVariantMap line = value.toMap();
        fresh.push_back({line.value(QStringLiteral("kind")).toString(), line.value(QStringLiteral("html")).toString()});
    }
    // An equal list stops here, so setting the same lines again emits no signal.
    if (fresh == m_lines)
        return;
    // Rows are matched by position, not by content: a line put in at the top makes the rows after
    // it compare with their former neighbours.
    const size_t kept = std::min(fresh.size(), m_lines.size());
    for (size_t i = 0; i < kept; ++i) {
        if (fresh[i] == m_lines[i])
            continue;
        m_lines[i] = std::move(fresh[i]);
        const QModelIndex at = index(int(i));
        emit dataChanged(at, at, {LineKindRole, HtmlRole});
    }
    if (fresh.size() > m_lines.size()) {
        beginInsertRows({}, int(m_lines.size()), int(fresh.size() - 1));
        // Rows before kept were handled in the loop and may have been moved from. In this branch
        // kept equals the old row count, so just the new tail is appended.
        std::move(fresh.begin() + qsizetype(kept), fresh.end(), std::back_inserter(m_lines));
        endInsertRows();
    } else if (fresh.size() < m_lines.size()) {
        beginRemoveRows({}, int(fresh.size()), int(m_lines.size() - 1));
        m_lines.resize(fresh.size());
        endRemoveRows();
    }
    emit linesChanged();
}

int MarkdownLineModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : int(m_lines.size());
}

QVariant MarkdownLineModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_lines.size()))
        return {};
    const Line &line = m_lines[size_t(index.row())];
    switch (role) {
    case LineKindRole: return line.kind;
    case HtmlRole: return line.html;
    default: return {};
    }
}

QHash<int, QByteArray> MarkdownLineModel::roleNames() const
{
    return {{LineKindRole, "lineKind"}, {HtmlRole, "html"}};
}

} // namespace kelvane
