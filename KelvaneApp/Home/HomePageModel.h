#pragma once

#include "Activity/StreakState.h"
#include "Base/Timestamp.h"
#include "Home/ActivityGrid.h"
#include "Home/HomeActions.h"
#include "Home/HomeChatBar.h"
#include "Home/StatTileModel.h"

#include <QtCore/QObject>
#include <QtCore/QTimeZone>
#include <QtCore/QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace kelvane {

class AppStore;

// The home page: the greeting with its summary and the day streak, the activity grid beside
// the usage card (stacked on a narrow page), the stat tiles and the new-chat bar. Its figures
// are the store's dashboard, loaded again each time the page is shown.
class HomePageModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(QString greeting READ greeting CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY figuresChanged)
    Q_PROPERTY(bool showStreak READ showStreak NOTIFY showStreakChanged)
    Q_PROPERTY(qint64 streakDays READ streakDays NOTIFY figuresChanged)
    Q_PROPERTY(qint64 streakFreezes READ streakFreezes NOTIFY figuresChanged)
    Q_PROPERTY(kelvane::ActivityGridModel *grid READ grid CONSTANT)
    Q_PROPERTY(kelvane::StatTileModel *tiles READ tiles CONSTANT)
    Q_PROPERTY(kelvane::HomeChatBar *chatBar READ chatBar CONSTANT)
    Q_PROPERTY(qreal dashboardWidth READ dashboardWidth WRITE setDashboardWidth NOTIFY measuresChanged)
    Q_PROPERTY(qreal activityHeight READ activityHeight WRITE setActivityHeight NOTIFY measuresChanged)
    Q_PROPERTY(bool dashboardStacked READ dashboardStacked NOTIFY measuresChanged)
    Q_PROPERTY(qreal quotaMatchHeight READ quotaMatchHeight NOTIFY measuresChanged)
    Q_PROPERTY(qreal scrollY READ scrollY WRITE setScrollY NOTIFY scrollYChanged)

public:
    static constexpr qreal kDashboardStackThreshold = 600;
    using Clock = std::function<Timestamp()>;

    HomePageModel(AppStore &store, std::shared_ptr<HomeActions> actions, QObject *parent = nullptr);
    explicit HomePageModel(AppStore &store, QObject *parent = nullptr);
    ~HomePageModel() override;

    // For tests: the clock and zone the days are counted in, and the user's names.
    void setClock(Clock clock);
    void setTimeZone(const QTimeZone &zone);
    void setUserNames(QString fullName, QString loginName);

    [[nodiscard]] QString greeting() const;
    [[nodiscard]] QString subtitle() const;
    [[nodiscard]] bool showStreak() const;
    [[nodiscard]] qint64 streakDays() const { return m_streak.streak; }
    [[nodiscard]] qint64 streakFreezes() const { return m_streak.availableFreezes; }
    [[nodiscard]] const StreakState &streak() const { return m_streak; }
    [[nodiscard]] ActivityGridModel *grid() const { return m_grid; }
    [[nodiscard]] StatTileModel *tiles() const { return m_tiles; }
    [[nodiscard]] HomeChatBar *chatBar() const { return m_chatBar; }

    [[nodiscard]] qreal dashboardWidth() const { return m_dashboardWidth; }
    void setDashboardWidth(qreal width);
    [[nodiscard]] qreal activityHeight() const { return m_activityHeight; }
    void setActivityHeight(qreal height);
    // Stacked only once a width below the threshold has been measured.
    [[nodiscard]] bool dashboardStacked() const;
    [[nodiscard]] qreal quotaMatchHeight() const { return dashboardStacked() ? 0 : m_activityHeight; }

    // Where the page was scrolled to: the page is made only while shown and comes back there.
    [[nodiscard]] qreal scrollY() const { return m_scrollY; }
    void setScrollY(qreal y);

    // The page came on screen: its figures, to-dos and branches are loaded again.
    Q_INVOKABLE void pageShown();
    // Recomputes the streak, the grid and the tiles from the store for the clock's today.
    void refreshFigures();

    [[nodiscard]] static QString systemFullName();
    [[nodiscard]] static QString systemLoginName();

signals:
    void figuresChanged();
    void showStreakChanged();
    void measuresChanged();
    void scrollYChanged();

private:
    // The loaded figures with the projects counted as they are now: the figures are loaded
    // again only when the page is shown or a chat changes, not when a project is added.
    [[nodiscard]] DashboardStats stats() const;
    void armMidnight();
    static QCoro::Task<void> load(std::shared_ptr<HomeActions> actions);

    AppStore &m_store;
    std::shared_ptr<HomeActions> m_actions;
    Clock m_clock = &Timestamp::now;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    QString m_fullName;
    QString m_loginName;
    StreakState m_streak;
    ActivityGridModel *m_grid = nullptr;
    StatTileModel *m_tiles = nullptr;
    HomeChatBar *m_chatBar = nullptr;
    qreal m_dashboardWidth = 0;
    qreal m_activityHeight = 0;
    qreal m_scrollY = 0;
    QTimer m_midnight;
};

} // namespace kelvane
