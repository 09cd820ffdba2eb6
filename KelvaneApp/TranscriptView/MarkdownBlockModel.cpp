#include "MarkdownBlockModel.h"

namespace kelvane {

namespace {

QString kindName(MarkdownBlock::Kind kind)
{
    switch (kind) {
    case MarkdownBlock::Kind::code: return QStringLiteral("code");
    case MarkdownBlock::Kind::text: return QStringLiteral("text");
    case MarkdownBlock::Kind::table: return QStringLiteral("table");
    }
    return QStringLiteral("text");
}

} // namespace

MarkdownBlockModel::MarkdownBlockModel(QObject *parent) : QAbstractListModel(parent) {}

QVariantMap MarkdownBlockModel::blockValue(const MarkdownBlock &block)
{
    QVariantMap value{{QStringLiteral("kind"), kindName(block.kind)}};
    switch (block.kind) {
    case MarkdownBlock::Kind::code: value.insert(QStringLiteral("code"), block.text); break;
    case MarkdownBlock::Kind::text: {
        QVariantList lines;
        for (const MarkdownText::Line &line : MarkdownText::lines(block)) {
            lines.append(QVariantMap{{QStringLiteral("kind"), MarkdownText::rawValue(line.kind)},
                                     {QStringLiteral("html"), line.html}});
        }
        value.insert(QStringLiteral("lines"), lines);
        break;
    }
    case MarkdownBlock::Kind::table: {
        qsizetype columns = 0;
        for (const QStringList &row : block.rows)
            columns = std::max(columns, row.size());
        QVariantList cells; // row-major, every row padded to the column count
        for (const QStringList &row : block.rows) {
            for (qsizetype c = 0; c < columns; ++c)
                cells.append(c < row.size() ? MarkdownText::inlineHtml(row.at(c)) : QString());
        }
        value.insert(QStringLiteral("cells"), cells);
        value.insert(QStringLiteral("columnCount"), columns);
        value.insert(QStringLiteral("rowCount"), block.rows.size());
        break;
    }
    }
    return value;
}

void MarkdownBlockModel::setMarkdown(const QString &markdown)
{
    if (markdown == m_markdown)
        return;
    m_markdown = markdown;
    const QList<MarkdownBlock> fresh = MarkdownText::parse(markdown);
    const qsizetype common = std::min(fresh.size(), m_blocks.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (fresh.at(i) == m_blocks.at(i))
            continue;
        m_blocks[i] = fresh.at(i);
        m_values[i] = blockValue(fresh.at(i));
        emit dataChanged(index(int(i)), index(int(i)));
    }
    if (fresh.size() > m_blocks.size()) {
        beginInsertRows({}, int(m_blocks.size()), int(fresh.size() - 1));
        for (qsizetype i = m_blocks.size(); i < fresh.size(); ++i) {
            m_blocks.append(fresh.at(i));
            m_values.append(blockValue(fresh.at(i)));
        }
        endInsertRows();
        emit countChanged();
    } else if (fresh.size() < m_blocks.size()) {
        beginRemoveRows({}, int(fresh.size()), int(m_blocks.size() - 1));
        m_blocks.resize(fresh.size());
        m_values.resize(fresh.size());
        endRemoveRows();
        emit countChanged();
    }
    emit markdownChanged();
}

int MarkdownBlockModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant MarkdownBlockModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QVariantMap &value = m_values.at(index.row());
    switch (role) {
    case BlockKindRole: return value.value(QStringLiteral("kind"));
    case LinesRole: return value.value(QStringLiteral("lines"));
    case CodeRole: return value.value(QStringLiteral("code"));
    case CellsRole: return value.value(QStringLiteral("cells"));
    case ColumnCountRole: return value.value(QStringLiteral("columnCount"));
    default: return {};
    }
}

QHash<int, QByteArray> MarkdownBlockModel::roleNames() const
{
    return {{BlockKindRole, "blockKind"},
            {LinesRole, "lines"},
            {CodeRole, "code"},
            {CellsRole, "cells"},
            {ColumnCountRole, "columnCount"}};
}

} // namespace kelvane
