// Renders the panels around the open chat offscreen, light and dark, at the smallest window and
// a large one: all three places filled, empty rails with one targeted by a drag, the Panels menu
// with layouts, the Save Layout alert, and the manage-layouts sheet empty, with three layouts and
// in rename mode.
#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Runs a series of scenes over one window and one panel layout store, saving a picture at each
// stop. The main function creates the chat and window once, then makes one of these for each size
// and appearance and calls its scenes in order. Scenes arrange panels through the store, or send
// real mouse and key events where a drag, a click or typing is the point. Saved layouts last
// beyond a scene: menuWithLayouts creates three, and sheets has to delete them to show its empty
// state.
struct Shots
{
    QQuickWindow *window;
    MainWindowState &state;
    QString folder;
    QString suffix;

    // Hands out the store owned by the window state, so a const scene can still change the layout.
    [[nodiscard]] PanelLayoutStore &panels() const { return *state.panelLayouts(); }
    [[nodiscard]] QQuickItem *item(const QString &name) const { return itemNamed(window->contentItem(), name); }
    void shoot(const QString &name) const { test::shoot(window, folder + QLatin1Char('/') + name + suffix, 250); }
    // Closes popups by method name, since they are QML objects, then runs the event loop briefly
    // so the closing can take effect before the next scene.
    void closePopups() const
    {
        for (QObject *popup : popupsUnder(window->contentItem()))
            QMetaObject::invokeMethod(popup, "close");
        QTest::qWait(50);
    }

    void filled() const
    {
        // Clearing first makes the scene independent of the layout the one before it left behind.
        panels().clearWorking();
        panels().add(PanelKind::fileExplorer, PanelSlot::left);
        panels().add(PanelKind::editor, PanelSlot::right);
        panels().add(PanelKind::terminal, PanelSlot::bottom);
        shoot(QStringLiteral("filled"));
    }

    // Files and a terminal, as after a run that changed a file.
    void filesAndTerminal() const
    {
        panels().clearWorking();
        panels().add(PanelKind::fileExplorer, PanelSlot::left);
        panels().add(PanelKind::terminal, PanelSlot::bottom);
        shoot(QStringLiteral("files-terminal"));
    }

    // The sidebar shown again beside Files and Editor: a column without room is its rail.
    void sidebarByHand() const
    {
        panels().clearWorking();
        panels().add(PanelKind::fileExplorer, PanelSlot::left);
        panels().add(PanelKind::editor, PanelSlot::right);
        // Gives the window time to react to the two new panels, since the next line tests whether
        // the sidebar has given way to them.
        QTest::qWait(100);
        // With the sidebar still visible, as can happen in a wide window, the toggle would hide it
        // instead, so this pass saves no such picture.
        if (state.sidebarVisible())
            return;
        state.toggleSidebar();
        shoot(QStringLiteral("sidebar-by-hand"));
        // Toggles back, so later scenes find the sidebar hidden as it was before.
        state.toggleSidebar();
    }

    void railTargeted() const
    {
        panels().clearWorking();
        panels().add(PanelKind::terminal, PanelSlot::bottom);
        (void)window->grabWindow();
        QQuickItem *header = item(QStringLiteral("panelHeader"));
        QQuickItem *rail = item(QStringLiteral("edgeRail_right"));
        // Without a header to grab or a rail to aim at, the scene ends with no pictures and the
        // terminal still in place; the next scene clears it.
        if (!header || !rail)
            return;
        // Starts 60 pixels left of the header's centre and ends 2 pixels left of the rail's
        // centre.
        const QPoint from = centreOf(header) - QPoint(60, 0);
        const QPoint to = centreOf(rail) - QPoint(2, 0);
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        // Moves in twelve steps, so the window sees a drag under way and not one jump. For a
        // distance of 120 pixels each step is 10, and the last lands exactly on the target.
        for (int i = 1; i <= 12; ++i)
            QTest::mouseMove(window, from + (to - from) * i / 12);
        // Taken with the button still down, because the rail is marked only while the drag is over
        // it.
        shoot(QStringLiteral("rail-targeted"));
        // Let go outside every drop area, so the layout stays as it was.
        QTest::mouseMove(window, centreOf(item(QStringLiteral("chatView"))));
        QTest::mouseRelease(window, Qt::LeftButton, {}, centreOf(item(QStringLiteral("chatView"))));
        panels().clearWorking();
        shoot(QStringLiteral("rails-empty"));
    }

    void menuWithLayouts() const
    {
        panels().clearWorking();
        panels().add(PanelKind::fileExplorer, PanelSlot::left);
        // Saves the layout as it stands, with only the explorer; the terminal added next belongs
        // to the second layout, not to this one.
        panels().saveWorking(QStringLiteral("Browse"));
        panels().add(PanelKind::terminal, PanelSlot::bottom);
        panels().saveWorking(QStringLiteral("Review"));
        // Marks the first saved layout as the default, so the menu shows a default among other
        // layouts.
        panels().setDefault(panels().saved().first().id);
        panels().saveWorking(QStringLiteral("Debug session"));
        QQuickItem *button = item(QStringLiteral("panelsButton"));
        if (!button)
            return;
        clickCentre(window, button);
        shoot(QStringLiteral("menu-layouts"));
        closePopups();
    }

    void saveAlert() const
    {
        state.panels()->startSaveLayout();
        QTest::qWait(100);
        // Sends the name as single key presses to whatever has the focus, so the alert's text
        // field must already have it; hence the wait above. The letters are plain ASCII, so
        // toLatin1 loses nothing.
        for (const QChar c : QStringLiteral("Terminal focus"))
            QTest::keyClick(window, c.toLatin1());
        shoot(QStringLiteral("save-alert"));
        // Cancels, so the typed name does not become a saved layout.
        state.panels()->cancelSaveLayout();
        QTest::qWait(50);
    }

    void sheets() const
    {
        // Loops over a copy, because deleteSaved changes the store's own list during the loop.
        for (const PanelLayout &l : QList<PanelLayout>(panels().saved()))
            panels().deleteSaved(l.id);
        state.panels()->openManageLayouts();
        shoot(QStringLiteral("sheet-empty"));
        // The sheet stays open from here on, so the layouts saved below have to reach it as
        // changes to the store.
        panels().clearWorking();
        panels().add(PanelKind::editor, PanelSlot::right);
        panels().saveWorking(QStringLiteral("Edit"));
        panels().add(PanelKind::fileExplorer, PanelSlot::left);
        panels().add(PanelKind::terminal, PanelSlot::left);
        panels().add(PanelKind::terminal, PanelSlot::bottom);
        panels().saveWorking(QStringLiteral("Everything"));
        // Clearing before the save gives the third layout no panels at all.
        panels().clearWorking();
        panels().saveWorking(QStringLiteral("Just the chat"));
        panels().setDefault(panels().saved().at(1).id);
        shoot(QStringLiteral("sheet-layouts"));
        // The id is passed as text in upper case without braces, while QUuid writes lower case
        // with braces by default. Keep this form, as the model looks the layout up by the string.
        state.manageLayouts()->startRename(panels().saved().at(0).id.toString(QUuid::WithoutBraces).toUpper());
        shoot(QStringLiteral("sheet-rename"));
        state.manageLayouts()->done();
        QTest::qWait(50);
        // Removes the three layouts again, so the next pass starts with none and its menu shows
        // only its own.
        for (const PanelLayout &l : QList<PanelLayout>(panels().saved()))
            panels().deleteSaved(l.id);
    }
};

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    const Project project = f.addProject(QStringLiteral("alpha"), QStringLiteral("kelvane-web"),
                                         f.environment.path(QStringLiteral("repos/web")));
    f.addSession(QStringLiteral("chat-a"), project.id(), {}, [&](Session &s) {
        s.title = QStringLiteral("Fix the login redirect");
        s.worktreePath = f.environment.path(QStringLiteral("repos/web/.worktrees/fix-login"));
        s.branch = QStringLiteral("kelvane/fix-login-redirect");
        s.diffStat = DiffStat{1, 1, 0};
    });
    // Opens the chat before the window state is built, as the panels are arranged around an open
    // chat.
    f.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state);
    if (!window)
        return 1;

    for (const QSize size : {QSize(900, 560), QSize(1440, 900)}) {
        window->resize(size);
        for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
            test::setAppearance(f.settings, appearance);
            // Size and appearance go into the suffix, so the four passes write to separate files.
            // A pass saves at most ten pictures, fewer when a scene leaves early.
            const Shots shots{window, state, folder,
                              QStringLiteral("-%1x%2-%3.png").arg(size.width()).arg(size.height()).arg(appearanceName(appearance))};
            shots.filled();
            shots.filesAndTerminal();
            shots.sidebarByHand();
            shots.railTargeted();
            shots.menuWithLayouts();
            shots.saveAlert();
            shots.sheets();
        }
    }
    return 0;
}
