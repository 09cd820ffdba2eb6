#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// One request row as drawn, keyed by its trace id.
struct ModelRequestRowData
{
    QString traceID;
    QString kind; // "running", "waiting", "history"
    QString label;
    bool isCloud = false;
    QString priority; // the badge's tint key
    QString priorityLabel;
    QString priorityMeaning;
    QString statusText;
    QString detailText;
    QString outputText; // empty: no output block
    bool expanded = false;

    friend bool operator==(const ModelRequestRowData &, const ModelRequestRowData &) = default;
};

// The rows of one section of the model queue panel. Updated by trace id (moves, inserts,
// removals and changed rows), never reset, so open rows and scroll positions survive a refresh.
class ModelRequestListModel final : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the model queue panel")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        TraceIDRole = Qt::UserRole + 1,
        KindRole,
        LabelRole,
        IsCloudRole,
        PriorityRole,
        PriorityLabelRole,
        PriorityMeaningRole,
        StatusTextRole,
        DetailTextRole,
        OutputTextRole,
        ExpandedRole,
    };

    explicit ModelRequestListModel(QObject *parent) : QAbstractListModel(parent) {}

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] int count() const { return static_cast<int>(m_rows.size()); }
    [[nodiscard]] const QList<ModelRequestRowData> &rows() const { return m_rows; }

    // Makes the rows equal to `rows` (trace ids unique) by the fewest row operations it finds.
    void update(const QList<ModelRequestRowData> &rows);

signals:
    void countChanged();

private:
    QList<ModelRequestRowData> m_rows;
};

} // namespace kelvane
