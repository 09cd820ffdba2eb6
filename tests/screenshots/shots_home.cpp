// Renders the home page offscreen, light and dark: a fresh user, a user with a 30-day streak
// that two freezes bridged, a user with 10,000 chats, and the project menu over two projects
// of one name. Writes one PNG each.
//
//   build/tests/shots_home <folder>
#include "AppStore/AppStore.h"
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "AppStoreFakes.h"
#include "LaunchDataset.h"
#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"
#include "TranscriptFiles.h"

#include <QtCore/QDir>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Sets up each home page scene in its own block of main, so its store, theme and window state are
// gone before the next begins. A scene fills its store, loads the dashboard where there is
// activity to show, and passes the window state to this function, which loads a window and saves a
// wide picture per appearance and a narrow dark one. The scene with namesake projects loads its
// own window, because it must open a menu first. Stored data has to be in place before the window
// loads.
void shootBoth(SettingsStore &settings, MainWindowState &state, const QString &folder, const QString &name)
{
    QQmlApplicationEngine engine;
    QQuickWindow *window = loadMainWindow(engine, state, QSize(1280, 860));
    if (!window)
        return;
    state.home()->setUserNames(QStringLiteral("Ada Lovelace"), QStringLiteral("ada"));
    for (const Appearance look : {Appearance::light, Appearance::dark}) {
        setAppearance(settings, look);
        shoot(window, folder + QStringLiteral("/home-%1-%2.png").arg(name, appearanceName(look)), 400);
    }
    setAppearance(settings, Appearance::dark);
    window->resize(900, 700);
    shoot(window, folder + QStringLiteral("/home-%1-narrow.png").arg(name), 400);
}

// Chats whose messages fall on the days given (days back from today), with tokens.
void addActivity(ShellStoreFixture &f, const ProjectID &project, const QList<int> &daysBack)
{
    // Read once, so all chats are placed relative to the same date even if midnight passes during
    // the loop.
    const QDate today = QDate::currentDate();
    int n = 0;
    for (int back : daysBack) {
        // The increment here makes n count from 1 in the lines below: the chat with id chat-0 gets
        // the title "Chat 1".
        const SessionID id(QStringLiteral("chat-%1").arg(n++));
        Session session(id, project, BackendID::claudeCode, Timestamp::now());
        session.title = QStringLiteral("Chat %1").arg(n);
        // Each third chat is running: "Chat 3", "Chat 6" and so on, the rest finished.
        session.status = n % 3 == 0 ? SessionStatus::running : SessionStatus::finished;
        session.transcriptPath = f.environment.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id.rawValue()));
        SessionHeader header;
        header.sessionID = id;
        header.worktree = f.environment.root();
        header.createdAt = session.createdAt();
        // Eleven in the morning local time is far from midnight, so the few seconds added per
        // message cannot move an event to another day.
        const Timestamp at = Timestamp::fromDateTime(QDateTime(today.addDays(-back), QTime(11, 0)));
        QList<AgentEvent> events;
        // Gives one to five messages, fixed by the day: 31 days back gives 217 % 5 = 2, so three
        // messages, while today gives one.
        for (int m = 0; m < 1 + (back * 7) % 5; ++m) {
            events << AgentEvent(id, 0, at.addingSeconds(m), BackendID::claudeCode, std::nullopt,
                                 AgentEvent::Kind::userText({QStringLiteral("u%1").arg(m), QStringLiteral("go on"),
                                                             false, std::nullopt}));
            // Usage follows its message by half a second, which keeps the events in time order.
            // The first count varies by day from 2,000 to 11,000: 31 days back gives 403 % 11 = 7,
            // so 2000 + 900 × 7 = 8,300.
            events << AgentEvent(id, 0, at.addingSeconds(m + 0.5), BackendID::claudeCode, std::nullopt,
                                 AgentEvent::Kind::usage(Usage{qint64(2000 + 900 * ((back * 13) % 11)), {}, {},
                                                               qint64(300), {}, {}, {}}));
        }
        // The transcript is written before the session is saved, because the sequence number
        // stored with the session comes from that write.
        session.lastSeq = writeTranscript(session.transcriptPath, header, events);
        await(f.database->saveSession(session));
    }
}

} // namespace

int main(int argc, char **argv)
{
    OffscreenApplication app(argc, argv);
    const QString folder = shotFolder(argc, argv);

    {
        ShellStoreFixture f;
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        shootBoth(f.settings, state, folder, QStringLiteral("fresh"));
    }
    {
        ShellStoreFixture f;
        const Project web = f.addProject(QStringLiteral("web"), QStringLiteral("kelvane-web"),
                                         f.environment.path(QStringLiteral("repos/web")));
        f.addProject(QStringLiteral("cli"), QStringLiteral("kelvane-cli"), f.environment.path(QStringLiteral("repos/cli")));
        // 30 active days over the last 32, the two missed ones bridged by freezes, and some
        // older activity before a break.
        QList<int> days;
        // Counts from 31 down to 0, which is 32 days; leaving out 20 and 9 makes 30.
        for (int back = 31; back >= 0; --back)
            if (back != 20 && back != 9)
                days << back;
        // Nothing falls between 32 and 59 days back, so these days cannot join the recent run.
        for (int back : {60, 61, 62, 75, 90, 91, 100})
            days << back;
        addActivity(f, web.id(), days);
        // Runs after all the sessions are saved; a load before that would miss them.
        await(f.store->loadDashboard());
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        f.store->setHomeDraft(QStringLiteral("Add a regression test for the login redirect"));
        shootBoth(f.settings, state, folder, QStringLiteral("streak"));
    }
    {
        // Two projects of one name, one of them the Control copy, and the project menu open.
        ShellStoreFixture f;
        const QString home = QDir::homePath();
        // This project and the next share a name and differ only in id and path, so the path is
        // what can tell them apart in the menu. The third has a name of its own, for comparison.
        f.addProject(QStringLiteral("a"), QStringLiteral("kelvane-web"), home + QStringLiteral("/src/kelvane-web"));
        f.addProject(QStringLiteral("b"), QStringLiteral("kelvane-web"), home + QStringLiteral("/.kelvane/control/kelvane-web"));
        f.addProject(QStringLiteral("c"), QStringLiteral("kelvane-cli"), home + QStringLiteral("/src/kelvane-cli"));
        (void)f.settings.setString(QString(SettingsKeys::kHomeLastProjectID), QStringLiteral("b"));
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(1100, 760));
        if (window) {
            // The menu is found by its object name and opened by method name, as it is defined in
            // QML. It stays open through both appearances.
            if (auto *menu = window->findChild<QObject *>(QStringLiteral("projectMenu")))
                QMetaObject::invokeMethod(menu, "open");
            for (const Appearance look : {Appearance::light, Appearance::dark}) {
                setAppearance(f.settings, look);
                shoot(window, folder + QStringLiteral("/home-namesakes-%1.png").arg(appearanceName(look)), 400);
            }
        }
    }
    {
        const int chats = 10000;
        // Starts 110 days back with a step of 100 × 86400 / 10000 = 864 seconds, so 10,000 steps
        // span 100 days.
        std::unique_ptr<LaunchDataset> data =
            LaunchDataset::make(chats, Timestamp::now().addingSeconds(-110 * 86400.0), 100 * 86400.0 / chats);
        SettingsStore settings;
        // The store works on services taken from data and settings, so both are declared before it
        // and are destroyed after it.
        AppStore store(data->services(settings));
        // Each load is run to its end before the next, and all three before the window exists, so
        // the first frame already has the full data.
        LaunchDataset::run(store.loadProjects());
        LaunchDataset::run(store.loadSessions()); // the sidebar lists them
        LaunchDataset::run(store.loadDashboard());
        Theme theme(settings);
        MainWindowState state(store, std::make_shared<QtDeadlineTimers>(), &theme);
        shootBoth(settings, state, folder, QStringLiteral("10000-chats"));
    }
    return 0;
}
