#pragma once

#include "AppStore/KeyedListModel.h"
#include "Base/Timestamp.h"

#include <QtCore/QDate>
#include <QtCore/QLocale>
#include <QtCore/QString>
#include <QtCore/QTimeZone>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

namespace kelvane {

// The activity calendar of the home page: weeks as columns, Sunday to Saturday as rows, the
// current week last. Days are the starts of local days in an explicit time zone, the keys the
// store counts under; they are walked by calendar date, so a day with a clock change is still
// one cell.
namespace ActivityGridRules {

inline constexpr double kFloor = 0.4;

// The whole columns that fit in `width`, never fewer than minWeeks.
[[nodiscard]] int weeks(double width, double cell, double gap, int minWeeks);
// The date of the first cell: the Sunday weeks - 1 weeks before the current week's.
[[nodiscard]] QDate gridStart(QDate today, int weeks);
[[nodiscard]] QDate localDate(Timestamp at, const QTimeZone &zone);
[[nodiscard]] Timestamp dayStart(QDate date, const QTimeZone &zone);

enum class Fill { future, frozen, empty, shaded };

struct Cell final
{
    Timestamp day;
    QDate date;
    int column = 0;
    int row = 0;
    Fill fill = Fill::empty;
    double opacity = 0; // of the activity colour, for shaded cells
    qint64 messages = 0;
    qint64 tokens = 0;
    QString tooltip; // empty for a future day

    [[nodiscard]] bool isFrozen() const { return fill == Fill::frozen; }
    friend bool operator==(const Cell &, const Cell &) = default;
};

struct Data final
{
    std::map<Timestamp, qint64> messagesByDay;
    std::map<Timestamp, qint64> tokensByDay;
    std::set<Timestamp> frozenDays;
};

[[nodiscard]] QList<Cell> cells(const Data &data, Timestamp now, const QTimeZone &zone, int weeks,
                                const QLocale &locale);

// The bubble's text: the date, then the tokens (abbreviated, locale-free) and the messages.
[[nodiscard]] QString tooltipText(QDate date, qint64 messages, qint64 tokens, bool isFrozen, const QLocale &locale);
// The medium date of the locale: month name, day and year in the order the locale writes them.
[[nodiscard]] QString mediumDate(QDate date, const QLocale &locale);

// Where the hover bubble of the cell in column c, row r sits in a grid `width` wide: the corner
// of the grid it is anchored to and its offset from that corner.
struct Bubble final
{
    bool top = true;
    bool leading = true;
    double x = 0;
    double y = 0;

    friend bool operator==(const Bubble &, const Bubble &) = default;
};
[[nodiscard]] Bubble bubble(int column, int row, double cell, double gap, double width);

} // namespace ActivityGridRules

// The grid's cells as a list keyed by day, and its hover: the cell under the pointer and its
// bubble. Give it the data, the width it is offered and the clock.
// Not final: QML derives from types it can make.
class ActivityGridModel : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the home page")

    Q_PROPERTY(qreal cellSize READ cellSize CONSTANT)
    Q_PROPERTY(qreal gap READ gap CONSTANT)
    Q_PROPERTY(int weeks READ weeks NOTIFY geometryChanged)
    Q_PROPERTY(qreal gridHeight READ gridHeight CONSTANT)
    Q_PROPERTY(qreal gridWidth READ gridWidth NOTIFY geometryChanged)
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY geometryChanged)
    Q_PROPERTY(int hoveredIndex READ hoveredIndex NOTIFY hoverChanged)
    Q_PROPERTY(QString bubbleText READ bubbleText NOTIFY hoverChanged)
    Q_PROPERTY(bool bubbleTop READ bubbleTop NOTIFY hoverChanged)
    Q_PROPERTY(bool bubbleLeading READ bubbleLeading NOTIFY hoverChanged)
    Q_PROPERTY(qreal bubbleX READ bubbleX NOTIFY hoverChanged)
    Q_PROPERTY(qreal bubbleY READ bubbleY NOTIFY hoverChanged)

public:
    enum Role { DayRole = Qt::UserRole + 1, ColumnRole, RowRole, FillRole, OpacityRole, TooltipRole, FutureRole };

    static constexpr double kCell = 16;
    static constexpr double kGap = 3;
    static constexpr int kMinWeeks = 16;

    using Clock = std::function<Timestamp()>;
    explicit ActivityGridModel(QObject *parent = nullptr);

    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setTimeZone(const QTimeZone &zone) { m_zone = zone; }
    void setLocale(const QLocale &locale) { m_locale = locale; }
    void setActivity(ActivityGridRules::Data data);
    // Recomputes the cells for the clock's today.
    void refresh();

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    [[nodiscard]] const QList<ActivityGridRules::Cell> &cells() const { return m_cells; }

    [[nodiscard]] static qreal cellSize() { return kCell; }
    [[nodiscard]] static qreal gap() { return kGap; }
    [[nodiscard]] int weeks() const { return m_weeks; }
    [[nodiscard]] static qreal gridHeight() { return 7 * kCell + 6 * kGap; }
    [[nodiscard]] qreal gridWidth() const { return m_weeks * kCell + (m_weeks - 1) * kGap; }
    [[nodiscard]] qreal width() const { return m_width; }
    void setWidth(qreal width);

    // The pointer entered or left the cell at this index; future days take no notice.
    Q_INVOKABLE void enter(int index);
    Q_INVOKABLE void leave(int index);
    [[nodiscard]] int hoveredIndex() const;
    [[nodiscard]] const std::optional<ActivityGridRules::Cell> &hovered() const { return m_hovered; }
    [[nodiscard]] QString bubbleText() const { return m_hovered ? m_hovered->tooltip : QString(); }
    [[nodiscard]] bool bubbleTop() const { return m_bubble.top; }
    [[nodiscard]] bool bubbleLeading() const { return m_bubble.leading; }
    [[nodiscard]] qreal bubbleX() const { return m_bubble.x; }
    [[nodiscard]] qreal bubbleY() const { return m_bubble.y; }

signals:
    void geometryChanged();
    void hoverChanged();

private:
    void setHovered(std::optional<ActivityGridRules::Cell> cell);

    Clock m_clock = &Timestamp::now;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    QLocale m_locale;
    ActivityGridRules::Data m_data;
    qreal m_width = 0;
    int m_weeks = kMinWeeks;
    QList<ActivityGridRules::Cell> m_cells;
    std::optional<ActivityGridRules::Cell> m_hovered;
    ActivityGridRules::Bubble m_bubble;
};

} // namespace kelvane
