// Renders the sidebar's Control pane in each of its states and the conflict sheet with 2 and 30
// matches at 900 × 560, light and dark, and writes PNGs.
#include "AppStore/Coordination/PendingConflict.h"
#include "Control/ConflictSheetModel.h"
#include "Theme/Theme.h"

#include "ControlFakes.h"
#include "QuickWindow.h"
#include "Screenshot.h"

#include <QtQml/QQmlEngine>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Builds one store, panel and window per picture, so no state carries over from one picture to the
// next. The main function fills an in-memory store through a state's setUp callback, hands it to a
// Shot, and saves what the Shot's window shows. The conflict pictures follow the same path over an
// empty snapshot, then present a prompt built here through the Shot's PendingConflict, which its
// sheet model reads. Each appearance is set before the windows for it are created.
ConflictPrompt prompt(int matches)
{
    ConflictPrompt p;
    p.id = QStringLiteral("p%1").arg(matches);
    p.sessionID = SessionID(QStringLiteral("asker"));
    p.sessionTitle = QStringLiteral("fix-login");
    p.task = QStringLiteral("Rewrite the session middleware so expired tokens refresh without a redirect.");
    // Ids count from 0 and titles from 1, so prompt(2) lists m0 as "cache-headers 1" and m1 as
    // "cache-headers 2".
    for (int i = 0; i < matches; ++i)
        p.matches << ConflictMatch{SessionID(QStringLiteral("m%1").arg(i)), QStringLiteral("cache-headers %1").arg(i + 1),
                                   {QStringLiteral("src/auth/session.ts")},
                                   QStringLiteral("Both edit src/auth/session.ts")};
    return p;
}

// One window over a fresh panel and sheet; the store decides what the panel shows.
struct Shot
{
    // Member order matters: members are destroyed in reverse, so the window and the engine go
    // before the sheet model, the pending conflict and the panel that the QML properties point at.
    // The sheet also needs pending to be constructed before it.
    std::unique_ptr<ControlPanel> panel;
    PendingConflict pending;
    ConflictSheetModel sheet{pending};
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    Shot(std::shared_ptr<InstantControlStore> store, Timestamp now, QSize size)
        : panel(oneShotPanel(std::move(store), now))
    {
        window = createWindow(engine, kControlProbeSource, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Control/Probe.qml")),
                              {{QStringLiteral("panel"), QVariant::fromValue(panel.get())},
                               {QStringLiteral("sheetModel"), QVariant::fromValue(&sheet)}});
        if (window)
            window->resize(size);
        // Runs even when no window could be created. The constructor cannot return a failure, so
        // callers test the window member before they shoot.
        panel->setShown(true);
    }
};

} // namespace

int main(int argc, char **argv)
{
    OffscreenApplication app(argc, argv);
    const QString folder = shotFolder(argc, argv);
    SettingsStore settings;
    Theme theme(settings);
    // One fixed instant serves both the panel and the busy snapshot, so times measured between
    // them come out the same on each run.
    const Timestamp now(100'000);

    struct State
    {
        const char *name;
        std::function<void(InstantControlStore &)> setUp;
        int height;
    };
    // "loading" leaves the store as constructed, while "service-off" assigns a default snapshot.
    // The panel must tell a snapshot that has not arrived from one that has arrived with nothing
    // enabled.
    const QList<State> states{
        {"loading", [](InstantControlStore &) {}, 200},
        {"service-off", [](InstantControlStore &s) { s.snapshot = ControlSnapshot{}; }, 240},
        {"downloading",
         [](InstantControlStore &s) {
             s.snapshot = ControlSnapshot{};
             s.snapshot->container.serviceEnabled = true;
             // The shifts give 12,582,912 of 356,515,840, so the progress stands at about 3.5
             // percent.
             s.download = ContainerDownloadProgress(ContainerDownloadProgress::Phase::image, 12 << 20, 340 << 20);
         },
         260},
        {"meters-40", [](InstantControlStore &s) { s.snapshot = runningSnapshot(40, 40); }, 260},
        {"meters-75", [](InstantControlStore &s) { s.snapshot = runningSnapshot(75, 75); }, 260},
        {"meters-95", [](InstantControlStore &s) { s.snapshot = runningSnapshot(95, 95); }, 260},
        {"meters-unsampled",
         [](InstantControlStore &s) {
             s.snapshot = runningSnapshot(0, 0);
             // Dropping the usage altogether makes this differ from a reading of zero percent; the
             // two zeros passed above do not survive.
             s.snapshot->container.usage.reset();
         },
         260},
        {"busy",
         [now](InstantControlStore &s) {
             s.snapshot = busySnapshot(now);
             s.deadlocked = {SessionID(QStringLiteral("s2")), SessionID(QStringLiteral("s6"))};
         },
         1100},
    };
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        setAppearance(settings, appearance);
        for (const State &state : states) {
            // A fresh store for each state keeps, for example, the deadlocked set of "busy" out of
            // the next round of the loop.
            auto store = std::make_shared<InstantControlStore>();
            state.setUp(*store);
            Shot shot(store, now, QSize(320, state.height));
            if (!shot.window)
                return 1;
            shoot(shot.window.get(),
                  folder + QStringLiteral("/control-%1-%2.png").arg(QString::fromLatin1(state.name), appearanceName(appearance)),
                  400);
        }
        for (const int matches : {2, 30}) {
            auto store = std::make_shared<InstantControlStore>();
            store->snapshot = ControlSnapshot{};
            Shot shot(store, now, QSize(900, 560));
            if (!shot.window)
                return 1;
            // Presented only after the window exists, so the sheet opens through the model's
            // change and not from its initial state.
            shot.pending.present(prompt(matches));
            shoot(shot.window.get(), folder + QStringLiteral("/conflict-%1-%2.png").arg(matches).arg(appearanceName(appearance)),
                  400);
        }
    }
    return 0;
}
