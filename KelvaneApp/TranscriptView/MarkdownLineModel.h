#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace kelvane {

// The lines of one text block of a Markdown text ({kind, html} maps, as the block model gives
// them) for a Repeater. New lines (a streaming reply growing its last paragraph) are compared
// line by line with the old: an unchanged line keeps its delegate, a changed one gets
// dataChanged, lines are inserted or removed at the end; never a reset. A Repeater given the
// list itself would make every line of the block again at every change.
// Not final: QML makes its instances through a subclass.
class MarkdownLineModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList lines READ lines WRITE setLines NOTIFY linesChanged)

public:
    enum Role { LineKindRole = Qt::UserRole + 1, HtmlRole };

    explicit MarkdownLineModel(QObject *parent = nullptr);

    [[nodiscard]] QVariantList lines() const;
    void setLines(const QVariantList &lines);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void linesChanged();

private:
    struct Line
    {
        QString kind;
        QString html;
        friend bool operator==(const Line &, const Line &) = default;
    };

    std::vector<Line> m_lines;
};

} // namespace kelvane
