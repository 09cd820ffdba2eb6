// The store's side of the home page's figures (StoreDashboard), and the dashboard sent to
// paired phones.

#include "AppStore/AppStore.h"
#include "AppStore/Dashboard/StoreDashboard.h"

namespace kelvane {

const DashboardStats &AppStore::dashboard() const { return m_dashboard->stats(); }
const std::map<Timestamp, qint64> &AppStore::activityByDay() const { return m_dashboard->activityByDay(); }
const std::map<Timestamp, qint64> &AppStore::tokensByDay() const { return m_dashboard->tokensByDay(); }

QCoro::Task<void> AppStore::loadDashboard()
{
    return m_dashboard->load();
}

DashboardSnapshot AppStore::dashboardSnapshot() const
{
    return m_dashboard->snapshot(projects(), summaries(), todos(), m_projectsByID);
}

} // namespace kelvane
