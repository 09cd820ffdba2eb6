#include "MarkdownBlockModel.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>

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

constexpr qreal kLineGap = 5;   // between the lines of a text block
constexpr qreal kSpacer = 3;    // an empty line's own height
constexpr qreal kBulletGap = 6; // between a bullet and its item

QString px(qreal value)
{
    return QString::number(value, 'f', 2) + QStringLiteral("px");
}

// A bullet's "•" and the no-break space after it, in the text item's font (the application's,
// at the body size): their spacing makes the gap before the item, and the space keeps a copied
// item apart from its bullet.
struct BulletMetrics
{
    qreal hang = 0;    // where the item's text starts
    qreal spacing = 0; // added after each of the two characters
};
BulletMetrics bulletMetrics(qreal bodySize)
{
    QFont font = QGuiApplication::font();
    font.setPointSizeF(bodySize);
    const QFontMetricsF metrics(font);
    const qreal bullet = metrics.horizontalAdvance(QChar(0x2022));
    const qreal space = metrics.horizontalAdvance(QChar(0x00a0));
    return {bullet + kBulletGap, (kBulletGap - space) / 2};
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

QString MarkdownBlockModel::textHtml(const QList<MarkdownText::Line> &lines, const TextStyle &style)
{
    using Kind = MarkdownText::Line::Kind;
    const BulletMetrics metrics = bulletMetrics(style.bodySize);
    const qreal hang = metrics.hang;
    const QString bullet = QStringLiteral("<span style=\"color:%1; letter-spacing:%2\">\u2022&nbsp;</span>")
                               .arg(style.bulletColor.name(QColor::HexRgb), px(metrics.spacing));
    QString html;
    qreal gap = 0;
    bool first = true;
    for (const MarkdownText::Line &line : lines) {
        if (line.kind == Kind::spacer) {
            gap += kSpacer + kLineGap;
            continue;
        }
        QString css = QStringLiteral("margin-top:%1; margin-bottom:0").arg(px(first ? 0 : gap + kLineGap));
        first = false;
        gap = 0;
        switch (line.kind) {
        case Kind::heading1:
            css += QStringLiteral("; font-size:%1pt; font-weight:700").arg(style.bodySize * 1.5, 0, 'f', 2);
            break;
        case Kind::heading2:
            css += QStringLiteral("; font-size:%1pt; font-weight:700").arg(style.bodySize * 1.28, 0, 'f', 2);
            break;
        case Kind::heading3:
            css += QStringLiteral("; font-size:%1pt; font-weight:600").arg(style.bodySize * 1.13, 0, 'f', 2);
            break;
        case Kind::bullet:
            css += QStringLiteral("; margin-left:%1; text-indent:-%1").arg(px(hang));
            break;
        case Kind::plain:
        case Kind::spacer:
            break;
        }
        html += QStringLiteral("<p style=\"") + css + QStringLiteral("\">");
        if (line.kind == Kind::bullet)
            html += bullet;
        html += line.html + QStringLiteral("</p>");
    }
    return html;
}

QVariantMap MarkdownBlockModel::blockValue(const MarkdownBlock &block, const TextStyle &style,
                                           MarkdownText::Links links)
{
    QVariantMap value{{QStringLiteral("kind"), kindName(block.kind())}};
    switch (block.kind()) {
    case MarkdownBlock::Kind::code: value.insert(QStringLiteral("code"), block.text()); break;
    case MarkdownBlock::Kind::text:
        value.insert(QStringLiteral("html"), textHtml(MarkdownText::lines(block, links), style));
        break;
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

void MarkdownBlockModel::setBodySize(qreal size)
{
    TextStyle style = m_style;
    style.bodySize = size;
    setStyle(style);
}

void MarkdownBlockModel::setBulletColor(const QColor &color)
{
    TextStyle style = m_style;
    style.bulletColor = color;
    setStyle(style);
}

void MarkdownBlockModel::setStyle(const TextStyle &style)
{
    if (style == m_style)
        return;
    m_style = style;
    // Only the text blocks draw the style; each gets its rich text again.
    for (qsizetype i = 0; i < m_blocks.size(); ++i) {
        if (m_blocks.at(i).kind() != MarkdownBlock::Kind::text)
            continue;
        m_values[size_t(i)].reset();
        emit dataChanged(index(int(i)), index(int(i)), {HtmlRole});
    }
    emit styleChanged();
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
        if (fresh.at(i).kind() != m_blocks.at(i).kind()) {
            // Another kind of block (a paragraph turning into a table): another delegate draws it.
            beginRemoveRows({}, int(i), int(i));
            m_blocks.removeAt(i);
            m_values.erase(m_values.begin() + i);
            endRemoveRows();
            beginInsertRows({}, int(i), int(i));
            m_blocks.insert(i, fresh.at(i));
            m_values.insert(m_values.begin() + i, std::nullopt);
            endInsertRows();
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
    if (role < HtmlRole || role > ColumnCountRole)
        return {};
    std::optional<QVariantMap> &value = m_values[index.row()];
    if (!value)
        value = blockValue(block, m_style, m_links);
    static const QString keys[] = {QStringLiteral("html"), QStringLiteral("code"), QStringLiteral("cells"),
                                   QStringLiteral("columnCount")};
    return value->value(keys[role - HtmlRole]);
}

QHash<int, QByteArray> MarkdownBlockModel::roleNames() const
{
    // A text block's html is the role "text": its delegate, a text item, takes it straight into
    // its own text, not through a string declared in QML (a new script string at every delta).
    return {{BlockKindRole, "blockKind"},
            {HtmlRole, "text"},
            {CodeRole, "code"},
            {CellsRole, "cells"},
            {ColumnCountRole, "columnCount"}};
}

} // namespace kelvane
