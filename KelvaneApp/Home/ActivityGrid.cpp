/*
 * Builds the activity calendar and exposes it as a list model with a hover bubble. The free
 * functions do the date and layout arithmetic without state: cells() turns the counts, a moment
 * and a zone into one cell per day, and bubble() places the tooltip. ActivityGridModel keeps their
 * results: new data or a changed column count goes through refresh(), which recomputes the cells,
 * and every hover change goes through setHovered().
 */
#include "ActivityGrid.h"

#include "Activity/ActivityScale.h"
#include "Activity/TokenCount.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace ActivityGridRules {

// A row of n columns is n * (cell + gap) - gap wide, so adding one gap to the width makes the
// division exact. With cell 16 and gap 3, a width of 400 gives 403 / 19 = 21.2, so 21 columns.
int weeks(double width, double cell, double gap, int minWeeks)
{
    const int fit = int(std::floor((width + gap) / (cell + gap)));
    return std::max(fit, minWeeks);
}

QDate gridStart(QDate today, int weeks)
{
    // Qt counts Monday as 1 and Sunday as 7; the grid's weeks start on Sunday.
    const int weekday = today.dayOfWeek() % 7 + 1;
    // On a Wednesday Qt says 3, weekday is 4 and the week starts 3 days back; on a Sunday 7 % 7 +
    // 1 is 1 and today is the start itself.
    const QDate weekStart = today.addDays(-(weekday - 1));
    return weekStart.addDays(-7 * qint64(weeks - 1));
}

QDate localDate(Timestamp at, const QTimeZone &zone)
{
    // Rounded down, not cut towards zero: half a millisecond before the epoch must stay in the day
    // before it.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(at.unixSeconds() * 1000.0)), zone).date();
}

Timestamp dayStart(QDate date, const QTimeZone &zone)
{
    // startOfDay gives the first moment that exists, also where a clock change skips midnight.
    return Timestamp::fromDateTime(date.startOfDay(zone));
}

QString mediumDate(QDate date, const QLocale &locale)
{
    const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
    // Only the order is taken from the short format: "M/d/yy" puts the month first, "dd/MM/yyyy"
    // the day.
    const bool monthFirst = shortFormat.indexOf(QLatin1Char('M')) < shortFormat.indexOf(QLatin1Char('d'));
    return locale.toString(date, monthFirst ? QStringLiteral("MMM d, yyyy") : QStringLiteral("d MMM yyyy"));
}

// A frozen day shows no counts, whatever they are. Without tokens the text has only the messages,
// such as "5 Mar 2024 · 3 messages".
QString tooltipText(QDate date, qint64 messages, qint64 tokens, bool isFrozen, const QLocale &locale)
{
    const QString day = mediumDate(date, locale);
    if (isFrozen)
        return day + QStringLiteral(" \u00B7 Streak freeze");
    const QString sent = QString::number(messages) + (messages == 1 ? QStringLiteral(" message") : QStringLiteral(" messages"));
    if (tokens >= 1)
        return day + QStringLiteral(" \u00B7 ") + TokenCount::abbreviated(tokens) + QStringLiteral(" tokens \u00B7 ") + sent;
    return day + QStringLiteral(" \u00B7 ") + sent;
}

// Goes column by column, so the cell in column c and row r has index 7 * c + r. Today falls in the
// last column, and the rows after it are future cells without counts or tooltip.
QList<Cell> cells(const Data &data, Timestamp now, const QTimeZone &zone, int weeks, const QLocale &locale)
{
    const QDate today = localDate(now, zone);
    const QDate first = gridStart(today, weeks);
    const ActivityShading shading = ActivityShading::from(data.tokensByDay, data.messagesByDay, kFloor);
    // Finds a day only by its exact timestamp, so the maps' keys must be day starts in this same
    // zone; a day without an entry counts as 0.
    const auto lookup = [](const std::map<Timestamp, qint64> &map, Timestamp day) {
        const auto found = map.find(day);
        return found == map.end() ? qint64(0) : found->second;
    };
    QList<Cell> result;
    result.reserve(weeks * 7);
    for (int column = 0; column < weeks; ++column) {
        for (int row = 0; row < 7; ++row) {
            Cell cell;
            cell.date = first.addDays(7 * column + row);
            cell.day = dayStart(cell.date, zone);
            cell.column = column;
            cell.row = row;
            if (cell.date > today) {
                cell.fill = Fill::future;
                result << cell;
                continue;
            }
            cell.messages = lookup(data.messagesByDay, cell.day);
            cell.tokens = lookup(data.tokensByDay, cell.day);
            if (data.frozenDays.contains(cell.day)) {
                cell.fill = Fill::frozen;
                cell.opacity = 1;
            } else {
                cell.opacity = shading.intensity(cell.tokens, cell.messages);
                cell.fill = cell.opacity > 0 ? Fill::shaded : Fill::empty;
            }
            // Comes after the fill is set, because isFrozen() reads it.
            cell.tooltip = tooltipText(cell.date, cell.messages, cell.tokens, cell.isFrozen(), locale);
            result << cell;
        }
    }
    return result;
}

// Rows 0 and 1 hang the bubble below the cell, measured from the grid's top; the others put it
// above, measured from the bottom. With cell 16 and gap 3, row 0 gives y = 19 and row 6 gives 114
// - 3 - 130 = -19. In a width of 400, column 20 lies right of the middle, so x = 380 + 16 - 400 =
// -4 from the trailing edge.
Bubble bubble(int column, int row, double cell, double gap, double width)
{
    const double left = (cell + gap) * column;
    Bubble b;
    b.top = row <= 1;
    b.leading = !(left + cell / 2 > width / 2);
    b.x = b.leading ? left : left + cell - width;
    b.y = b.top ? gap + cell + (cell + gap) * row : (cell + gap) * row - gap - (7 * cell + 6 * gap);
    return b;
}

} // namespace ActivityGridRules

namespace {

QString fillName(ActivityGridRules::Fill fill)
{
    switch (fill) {
    case ActivityGridRules::Fill::future:
        return QStringLiteral("future");
    case ActivityGridRules::Fill::frozen:
        return QStringLiteral("frozen");
    case ActivityGridRules::Fill::empty:
        return QStringLiteral("empty");
    case ActivityGridRules::Fill::shaded:
        return QStringLiteral("shaded");
    }
    return {};
}

} // namespace

ActivityGridModel::ActivityGridModel(QObject *parent) : KeyedListModel(parent) {}

void ActivityGridModel::setActivity(ActivityGridRules::Data data)
{
    m_data = std::move(data);
    refresh();
}

void ActivityGridModel::setWidth(qreal width)
{
    // qFuzzyCompare is relative and useless against 0, the initial width, hence the + 1 on both
    // sides.
    if (qFuzzyCompare(width + 1, m_width + 1))
        return;
    m_width = width;
    const int weeks = ActivityGridRules::weeks(width, kCell, kGap, kMinWeeks);
    // Widths from 396 up to just under 415 all hold 21 columns, so the cells are rebuilt only when
    // the count changes. The bubble still has to move, since its trailing offset depends on the
    // width.
    if (weeks != m_weeks) {
        m_weeks = weeks;
        refresh();
    }
    if (m_hovered)
        m_bubble = ActivityGridRules::bubble(m_hovered->column, m_hovered->row, kCell, kGap, m_width);
    emit geometryChanged();
    emit hoverChanged();
}

// Asks the clock anew each time. The setters for clock, zone and locale only store their value, so
// they take effect here.
void ActivityGridModel::refresh()
{
    const QList<ActivityGridRules::Cell> next = ActivityGridRules::cells(m_data, m_clock(), m_zone, m_weeks, m_locale);
    applyRows(m_cells, next, [](const ActivityGridRules::Cell &c) { return c.day; });
    // The hovered day keeps its bubble with its new figures; a day that left the grid loses it.
    if (m_hovered) {
        // m_hovered is a copy of a cell, so the day is looked up again; if it is not found, the
        // empty value clears the hover.
        std::optional<ActivityGridRules::Cell> same;
        for (const ActivityGridRules::Cell &c : std::as_const(m_cells)) {
            if (c.day == m_hovered->day && c.fill != ActivityGridRules::Fill::future)
                same = c;
        }
        setHovered(same);
    }
}

int ActivityGridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_cells.size());
}

QVariant ActivityGridModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_cells.size())
        return {};
    const ActivityGridRules::Cell &cell = m_cells[index.row()];
    switch (role) {
    case DayRole:
        return cell.day.secondsSinceReference();
    case ColumnRole:
        return cell.column;
    case RowRole:
        return cell.row;
    case FillRole:
        return fillName(cell.fill);
    case OpacityRole:
        return cell.opacity;
    case TooltipRole:
        return cell.tooltip;
    case FutureRole:
        return cell.fill == ActivityGridRules::Fill::future;
    default:
        return {};
    }
}

QHash<int, QByteArray> ActivityGridModel::roleNames() const
{
    return {{DayRole, "day"},         {ColumnRole, "column"},   {RowRole, "row"},      {FillRole, "fill"},
            {OpacityRole, "shade"},   {TooltipRole, "tooltip"}, {FutureRole, "future"}};
}

void ActivityGridModel::enter(int index)
{
    // An index outside the list or a future day leaves the present hover as it was.
    if (index < 0 || index >= m_cells.size() || m_cells[index].fill == ActivityGridRules::Fill::future)
        return;
    setHovered(m_cells[index]);
}

void ActivityGridModel::leave(int index)
{
    if (index < 0 || index >= m_cells.size() || !m_hovered)
        return;
    // Only the square that holds the bubble takes it away: moving to the next one keeps it.
    if (m_cells[index].day == m_hovered->day)
        setHovered(std::nullopt);
}

// Searched by day on each call, because a refresh can move the hovered day to another index.
int ActivityGridModel::hoveredIndex() const
{
    if (!m_hovered)
        return -1;
    for (qsizetype i = 0; i < m_cells.size(); ++i) {
        if (m_cells[i].day == m_hovered->day)
            return int(i);
    }
    return -1;
}

void ActivityGridModel::setHovered(std::optional<ActivityGridRules::Cell> cell)
{
    // Compares whole cells, so new counts for the same day still go out as a change.
    if (cell == m_hovered)
        return;
    m_hovered = std::move(cell);
    if (m_hovered)
        m_bubble = ActivityGridRules::bubble(m_hovered->column, m_hovered->row, kCell, kGap, m_width);
    emit hoverChanged();
}

} // namespace kelvane
