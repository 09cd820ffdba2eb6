// Renders the provider-status, usage and build read-outs offscreen, light and dark: the home
// page with an incident (indicator, failover offer, usage card, build strip), its popover open,
// the switched notice, the composer bar's monochrome read-outs, and the composer's row of a chat
// in the smallest window with panels on both sides and in a large one. Writes one PNG each.
//
//   build/tests/shots_status <folder>
#include "AppStore/AppStore.h"
#include "MainWindow/MainWindowState.h"
#include "ProviderStatus/ProviderStatusMonitor.h"
#include "Theme/Theme.h"
#include "Workspace/PanelLayoutStore.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

using namespace kelvane;
using namespace kelvane::test;

namespace {

StatusIncident incident(const QString &id, const QString &title, QStringList components, bool resolved,
                        double minutesAgo)
{
    StatusIncident i;
    i.id = id;
    i.title = title;
    i.components = std::move(components);
    i.isResolved = resolved;
    i.state = resolved ? QStringLiteral("Resolved") : QStringLiteral("Investigating");
    i.updatedAt = Timestamp::now().addingSeconds(-60 * minutesAgo);
    i.url = QUrl(QStringLiteral("https://status.example/incidents/") + id);
    return i;
}

std::shared_ptr<ProviderStatusMonitor> monitorWith(QList<StatusFeed> feeds, SubscriptionUsage usage)
{
    ProviderStatusMonitor::Sources sources;
    sources.fetchFeed = [feeds](StatusProvider provider) -> QCoro::Task<StatusFeed> {
        for (const StatusFeed &feed : feeds) {
            if (feed.provider == provider)
                co_return feed;
        }
        throw StatusFeedError(StatusFeedError::Kind::http, 503);
    };
    sources.fetchUsage = [usage]() -> QCoro::Task<SubscriptionUsage> { co_return usage; };
    auto monitor = std::make_shared<ProviderStatusMonitor>(std::move(sources));
    QCoro::waitFor(monitor->refreshStatusFeeds());
    QCoro::waitFor(monitor->refreshSubscriptionUsage(0));
    return monitor;
}

void shootBoth(SettingsStore &settings, QQuickWindow *window, const QString &path)
{
    for (const Appearance look : {Appearance::light, Appearance::dark}) {
        setAppearance(settings, look);
        shoot(window, path.arg(appearanceName(look)), 300);
    }
}

} // namespace

int main(int argc, char **argv)
{
    OffscreenApplication app(argc, argv);
    const QString folder = shotFolder(argc, argv);
    const Timestamp now = Timestamp::now();
    const QList<StatusFeed> feeds{
        StatusFeed{StatusProvider::claude,
                   {incident("c2", "Elevated errors on Claude Opus 4.8 for some API requests", {"API", "Models"}, false, 12),
                    incident("c1", "Claude Code sign-in failures", {"Claude Code", "Claude"}, false, 95),
                    incident("c0", "Slow responses", {"API"}, true, 600)}},
        StatusFeed{StatusProvider::openai, {}},
        StatusFeed{StatusProvider::xai, {incident("x1", "[API] Increased latency", {"API"}, false, 3)}},
    };
    const SubscriptionUsage usage{UsageWindow{38, now.addingSeconds(7500)}, UsageWindow{81, now.addingSeconds(3 * 86400)},
                                  UsageWindow{93, std::nullopt}, std::nullopt};
    auto monitor = monitorWith(feeds, usage);
    {
        ShellStoreFixture f(monitor);
        f.store->setDefaultModel(QStringLiteral("claude-opus-4-8"));
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        state.home()->setUserNames(QStringLiteral("Ada Lovelace"), QStringLiteral("ada"));
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(1280, 900));
        if (!window)
            return 1;
        shootBoth(f.settings, window, folder + QStringLiteral("/status-home-offer-%1.png"));
        state.status()->homeIndicator()->setPopoverOpen(true);
        shootBoth(f.settings, window, folder + QStringLiteral("/status-home-popover-%1.png"));
        state.status()->homeIndicator()->setPopoverOpen(false);
        state.status()->failover()->accept();
        shootBoth(f.settings, window, folder + QStringLiteral("/status-home-switched-%1.png"));
    }
    {
        // Before anything was read: the waiting forms.
        ProviderStatusMonitor::Sources none;
        none.fetchFeed = [](StatusProvider) -> QCoro::Task<StatusFeed> { co_return StatusFeed{}; };
        none.fetchUsage = []() -> QCoro::Task<SubscriptionUsage> { co_return SubscriptionUsage{}; };
        ShellStoreFixture f(std::make_shared<ProviderStatusMonitor>(std::move(none)));
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(1280, 900));
        if (!window)
            return 1;
        shootBoth(f.settings, window, folder + QStringLiteral("/status-home-waiting-%1.png"));
    }
    {
        // Offline: both checks failed, each says so and offers to try again.
        ProviderStatusMonitor::Sources offline;
        offline.fetchFeed = [](StatusProvider) -> QCoro::Task<StatusFeed> {
            throw StatusFeedError(StatusFeedError::Kind::network);
            co_return StatusFeed{};
        };
        offline.fetchUsage = []() -> QCoro::Task<SubscriptionUsage> {
            throw SubscriptionUsageError(SubscriptionUsageError::Kind::network);
            co_return SubscriptionUsage{};
        };
        auto failing = std::make_shared<ProviderStatusMonitor>(std::move(offline));
        ShellStoreFixture f(failing);
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(1280, 900));
        if (!window)
            return 1;
        QCoro::waitFor(failing->refreshStatusFeeds());
        QCoro::waitFor(failing->refreshSubscriptionUsage(0));
        state.status()->homeIndicator()->setPopoverOpen(true);
        shootBoth(f.settings, window, folder + QStringLiteral("/status-home-failed-%1.png"));
    }
    {
        // The composer bar's read-outs, monochrome, with a context figure.
        ShellStoreFixture f(monitor);
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        state.status()->composerQuota()->setContextUsage(QVariantMap{{"usedTokens", 84000}, {"windowTokens", 200000}});
        QQmlEngine engine;
        const QByteArray qml = R"(
            import QtQuick
            import QtQuick.Layouts
            import Kelvane
            import "StatusViews"
            Window {
                required property StatusSurfaces status
                width: 720; height: 60; visible: true
                color: Theme.background
                RowLayout {
                    anchors.centerIn: parent
                    spacing: 16
                    QuotaIndicator { model: status.composerQuota }
                    StatusIndicator { model: status.chatIndicator; inChat: true }
                }
            })";
        auto window = createWindow(engine, qml, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/shots.qml")),
                                   {{QStringLiteral("status"), QVariant::fromValue(state.status())}});
        if (!window)
            return 1;
        shootBoth(f.settings, window.get(), folder + QStringLiteral("/status-composer-%1.png"));
    }
    {
        // A chat's composer row: the read-outs give way before the settings, none over another.
        ShellStoreFixture f(monitor);
        f.store->setDefaultModel(QStringLiteral("claude-opus-4-8"));
        const Project web = f.addProject(QStringLiteral("web"), QStringLiteral("web"), f.environment.path(QStringLiteral("repos/web")));
        f.addSession(QStringLiteral("c1"), web.id());
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        state.status()->composerQuota()->setContextUsage(QVariantMap{{"usedTokens", 84000}, {"windowTokens", 200000}});
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(900, 560));
        if (!window)
            return 1;
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        for (const bool panels : {true, false}) {
            state.panelLayouts()->clearWorking();
            if (panels) {
                state.panelLayouts()->add(PanelKind::fileExplorer, PanelSlot::left);
                state.panelLayouts()->add(PanelKind::editor, PanelSlot::right);
            }
            for (const QSize size : {QSize(900, 560), QSize(1100, 700), QSize(1440, 900)}) {
                window->resize(size);
                shootBoth(f.settings, window,
                          folder + QStringLiteral("/status-composer-row-%1x%2%3-%4.png")
                                       .arg(size.width()).arg(size.height()).arg(panels ? "-panels" : "").arg(QStringLiteral("%1")));
            }
        }
    }
    return 0;
}
