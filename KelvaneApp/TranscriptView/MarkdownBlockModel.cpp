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

namespace {

QVariantList linesValue(const MarkdownBlock &block, MarkdownText::Links links)
{
    QVariantList lines;
    for (const MarkdownText::Line &line : MarkdownText::lines(block, links)) {
        lines.append(QVariantMap{{QStringLiteral("kind"), MarkdownText::rawValue(line.kind)},
                                 {QStringLiteral("html"), line.html}});
    }
    return lines;
}

qsizetype tableColumns(const QList<QStringList> &rows)
{
    qsizetype columns = 0;
    for (const QStringList &row : rows)
        columns = std::max(columns, row.size());
    return columns;
}

QVariantList cellsValue(const QList<QStringList> &rows, qsizetype columns, MarkdownText::Links links)
{
    QVariantList cells; // row-major, every row padded to the column count
    for (const QStringList &row : rows) {
        for (qsizetype c = 0; c < columns; ++c)
            cells.append(c < row.size() ? MarkdownText::inlineHtml(row.at(c), links) : QString());
    }
    return cells;
}

} // namespace

QVariantMap MarkdownBlockModel::blockValue(const MarkdownBlock &block, MarkdownText::Links links)
{
    QVariantMap value{{QStringLiteral("kind"), kindName(block.kind())}};
    switch (block.kind()) {
    case MarkdownBlock::Kind::code: value.insert(QStringLiteral("code"), block.text()); break;
    case MarkdownBlock::Kind::text: value.insert(QStringLiteral("lines"), linesValue(block, links)); break;
    case MarkdownBlock::Kind::table: {
        const QList<QStringList> rows = block.rows();
        const qsizetype columns = tableColumns(rows);
        value.insert(QStringLiteral("cells"), cellsValue(rows, columns, links));
        value.insert(QStringLiteral("columnCount"), columns);
        value.insert(QStringLiteral("rowCount"), rows.size());
        break;
    }
    }
    return value;
}

void MarkdownBlockModel::setDocumentLinks(bool document)
{
    const MarkdownText::Links links = document ? MarkdownText::Links::document : MarkdownText::Links::web;
    if (links == m_links)
        return;
    m_links = links;
    for (std::optional<QVariantMap> &value : m_values)
        value.reset();
    if (!m_blocks.isEmpty())
        emit dataChanged(index(0), index(int(m_blocks.size() - 1)));
    emit documentLinksChanged();
}

void MarkdownBlockModel::setMarkdown(const QString &markdown)
{
    if (markdown == m_markdown)
        return;
    m_markdown = markdown;
    const QList<MarkdownBlock> fresh = MarkdownText::parse(markdown);
    if (m_blocks.isEmpty() && !fresh.isEmpty()) {
        // A first text shares the parse (cached for the process) instead of copying it.
        beginInsertRows({}, 0, int(fresh.size() - 1));
        m_blocks = fresh;
        m_values.assign(size_t(fresh.size()), std::nullopt);
        endInsertRows();
        emit countChanged();
        emit markdownChanged();
        return;
    }
    const qsizetype common = std::min(fresh.size(), m_blocks.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (fresh.at(i) == m_blocks.at(i)) {
            // The same block cut from the newer text: the older text is not kept for it.
            m_blocks[i] = fresh.at(i);
            continue;
        }
        m_blocks[i] = fresh.at(i);
        m_values[size_t(i)].reset();
        emit dataChanged(index(int(i)), index(int(i)));
    }
    if (fresh.size() > m_blocks.size()) {
        beginInsertRows({}, int(m_blocks.size()), int(fresh.size() - 1));
        m_blocks.append(fresh.sliced(m_blocks.size()));
        m_values.resize(size_t(fresh.size()));
        endInsertRows();
        emit countChanged();
    } else if (fresh.size() < m_blocks.size()) {
        beginRemoveRows({}, int(fresh.size()), int(m_blocks.size() - 1));
        m_blocks.resize(fresh.size());
        m_values.resize(size_t(fresh.size()));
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
    // Made when a delegate first asks and kept for the next ask (the delegate model and the
    // delegate then share one value); the blocks of replies out of view cost no maps.
    const MarkdownBlock &block = m_blocks.at(index.row());
    if (role == BlockKindRole)
        return kindName(block.kind());
    if (role < LinesRole || role > ColumnCountRole)
        return {};
    std::optional<QVariantMap> &value = m_values[index.row()];
    if (!value)
        value = blockValue(block, m_links);
    static const QString keys[] = {QStringLiteral("lines"), QStringLiteral("code"), QStringLiteral("cells"),
                                   QStringLiteral("columnCount")};
    return value->value(keys[role - LinesRole]);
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
