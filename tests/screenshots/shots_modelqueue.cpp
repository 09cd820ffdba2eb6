// Renders the sidebar's Queue panel offscreen, idle and with requests of both model queues
// (one row opened), light and dark and frozen, and writes PNGs.
#include "Intelligence/ModelRequestQueue.h"
#include "MainWindow/MainWindowState.h"
#include "Sidebar/SidebarRules.h"
#include "Theme/Theme.h"

#include "GatedModelRequests.h"
#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

using namespace kelvane;
using namespace kelvane::test;
using Priority = ModelRequestQueue::Priority;

// Pictures the Queue panel first with no requests, then with finished and unfinished ones in both
// shared model queues. The requests go through a gate that decides when each one finishes, so the
// panel holds still while it is photographed. One window serves all the pictures, which makes the
// order matter: the idle one must come before the first submission.
int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    f.addProject("web", "kelvane-web", f.environment.path("repos/web"));
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state, QSize(1000, 900));
    if (!window)
        return 1;
    test::setAppearance(f.settings, test::Appearance::light);
    state.sidebar()->selectMode(SidebarMode::intelligence);
    test::shoot(window, folder + QStringLiteral("/queue-light-idle.png"), 400);

    GatedModelRequests requests;
    // Both are references to queues shared by the whole process, which is how the panel in the
    // window sees what is submitted here.
    ModelRequestQueue &local = ModelRequestQueue::shared();
    ModelRequestQueue &remote = ModelRequestQueue::sharedCloud();
    requests.submit(local, QStringLiteral("Triage the backlog"), Priority::background, QStringLiteral("Rank these ideas"));
    requests.finish(QStringLiteral("Triage the backlog"));
    requests.submit(local, QStringLiteral("Chat title"), Priority::interactive,
                    QStringLiteral("Write a short title for this request:\nFix the login redirect after the OAuth "
                                   "callback so users land on the page they asked for."));
    requests.finish(QStringLiteral("Chat title"), QStringLiteral("Fix the login redirect"));
    // This request and the three after it are not finished until finishAll at the end, so the
    // pictures show open work beside the two finished requests above.
    requests.submit(local, QStringLiteral("Summarize `npm test`"), Priority::bashSummary, QStringLiteral("npm test"));
    requests.submit(remote, QStringLiteral("Session summary"), Priority::completion,
                    QStringLiteral("Summarize this chat in one paragraph."));
    requests.submit(local, QStringLiteral("To-do digest"), Priority::background, QStringLiteral("3 ideas"));
    requests.submit(local, QString(), Priority::interactive, QStringLiteral("   "));
    // Runs the event loop so the queues and the panel can take in the requests before rows are
    // opened.
    QTest::qWait(500);
    // Row ids start with the queue, so rows with equal numbers in the two queues stay distinct.
    state.queuePanel()->toggleExpanded(QStringLiteral("remote:0"));
    state.queuePanel()->toggleExpanded(QStringLiteral("local:1"));
    test::shoot(window, folder + QStringLiteral("/queue-light.png"), 600);

    test::setAppearance(f.settings, test::Appearance::dark);
    test::shoot(window, folder + QStringLiteral("/queue-dark.png"), 400);
    state.queuePanel()->toggleFrozen();
    test::shoot(window, folder + QStringLiteral("/queue-dark-frozen.png"), 400);
    // The second toggle undoes the freeze before the remaining requests finish.
    state.queuePanel()->toggleFrozen();
    // Releases the requests still held at the gate, as the shared queues outlive the local objects
    // of main.
    requests.finishAll();
    return 0;
}
