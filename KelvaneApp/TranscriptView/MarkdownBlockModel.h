#pragma once

#include "TranscriptView/MarkdownText.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QList>
#include <QtCore/QVariantList>
#include <QtQml/QQmlEngine>

#include <optional>
#include <vector>

namespace kelvane {

// The blocks of one Markdown text for a Repeater. A new text (a streaming reply growing) is
// compared block by block with the old: unchanged blocks keep their delegates, a changed block
// gets dataChanged, new blocks are inserted at the end and vanished ones removed; never a reset.
// Not final: QML makes its instances through a subclass.
class MarkdownBlockModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // A worktree document's links: paths of local files become anchors, mail links do not.
    Q_PROPERTY(bool documentLinks READ documentLinks WRITE setDocumentLinks NOTIFY documentLinksChanged)

public:
    enum Role { BlockKindRole = Qt::UserRole + 1, LinesRole, CodeRole, CellsRole, ColumnCountRole };

    explicit MarkdownBlockModel(QObject *parent = nullptr);

    [[nodiscard]] const QString &markdown() const { return m_markdown; }
    void setMarkdown(const QString &markdown);
    [[nodiscard]] int count() const { return int(m_blocks.size()); }
    [[nodiscard]] bool documentLinks() const { return m_links == MarkdownText::Links::document; }
    void setDocumentLinks(bool document);
    [[nodiscard]] const QList<MarkdownBlock> &blocks() const { return m_blocks; }

    // What a block's delegate draws: "kind" and, by kind, "lines" ({kind, html}), "code" or
    // "cells" (rows of html cells, padded to "columnCount").
    [[nodiscard]] static QVariantMap blockValue(const MarkdownBlock &block,
                                                MarkdownText::Links links = MarkdownText::Links::web);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void markdownChanged();
    void countChanged();
    void documentLinksChanged();

private:
    QString m_markdown;
    QList<MarkdownBlock> m_blocks;
    MarkdownText::Links m_links = MarkdownText::Links::web;
    mutable std::vector<std::optional<QVariantMap>> m_values; // made on the first ask
};

} // namespace kelvane
