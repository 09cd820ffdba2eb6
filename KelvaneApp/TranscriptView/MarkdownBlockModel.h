#pragma once

#include "TranscriptView/MarkdownText.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QList>
#include <QtCore/QVariantList>
#include <QtGui/QColor>
#include <QtQml/QQmlEngine>

#include <optional>
#include <vector>

namespace kelvane {

// The blocks of one Markdown text for a Repeater. A new text (a streaming reply growing) is
// compared block by block with the old: unchanged blocks keep their delegates, a changed block
// gets dataChanged, a block of another kind in its place is removed and inserted (each kind has
// a delegate of its own), new blocks are inserted at the end and vanished ones removed; never a
// reset.
// A text block is one rich text of all its lines (headings, bullets, spacers), drawn by a single
// text item: a selection runs across its lines, and a reply costs one item per block, not one
// per line. Not final: QML makes its instances through a subclass.
class MarkdownBlockModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // A worktree document's links: paths of local files become anchors, mail links do not.
    Q_PROPERTY(bool documentLinks READ documentLinks WRITE setDocumentLinks NOTIFY documentLinksChanged)
    // The body size (points) the text blocks' headings scale from, and the bullets' colour.
    Q_PROPERTY(qreal bodySize READ bodySize WRITE setBodySize NOTIFY styleChanged)
    Q_PROPERTY(QColor bulletColor READ bulletColor WRITE setBulletColor NOTIFY styleChanged)

public:
    enum Role { BlockKindRole = Qt::UserRole + 1, HtmlRole, CodeRole, CellsRole, ColumnCountRole };

    // How a text block's lines are drawn inside its one text item.
    struct TextStyle final
    {
        qreal bodySize = 13;
        QColor bulletColor;
        friend bool operator==(const TextStyle &, const TextStyle &) = default;
    };

    explicit MarkdownBlockModel(QObject *parent = nullptr);

    [[nodiscard]] const QString &markdown() const { return m_markdown; }
    void setMarkdown(const QString &markdown);
    [[nodiscard]] int count() const { return int(m_blocks.size()); }
    [[nodiscard]] bool documentLinks() const { return m_links == MarkdownText::Links::document; }
    void setDocumentLinks(bool document);
    [[nodiscard]] const QList<MarkdownBlock> &blocks() const { return m_blocks; }
    [[nodiscard]] qreal bodySize() const { return m_style.bodySize; }
    void setBodySize(qreal size);
    [[nodiscard]] QColor bulletColor() const { return m_style.bulletColor; }
    void setBulletColor(const QColor &color);

    // What a block's delegate draws: "kind" and, by kind, "html" (a text block's lines as one
    // rich text), "code" or "cells" (rows of html cells, padded to "columnCount").
    [[nodiscard]] static QVariantMap blockValue(const MarkdownBlock &block, const TextStyle &style,
                                                MarkdownText::Links links = MarkdownText::Links::web);
    // The lines of a text block as one rich text: a paragraph per line, 5 px apart (a spacer
    // line adds its 3 px and another gap), headings at 1.5, 1.28 and 1.13 times the body size,
    // a bullet's item hanging beside its "•" so that wrapped lines start under its text.
    [[nodiscard]] static QString textHtml(const QList<MarkdownText::Line> &lines, const TextStyle &style);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void markdownChanged();
    void countChanged();
    void documentLinksChanged();
    void styleChanged();

private:
    void setStyle(const TextStyle &style);

    QString m_markdown;
    TextStyle m_style;
    QList<MarkdownBlock> m_blocks;
    MarkdownText::Links m_links = MarkdownText::Links::web;
    mutable std::vector<std::optional<QVariantMap>> m_values; // made on the first ask
};

} // namespace kelvane
