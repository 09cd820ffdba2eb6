// Renders the chat header, the branch label and the composer's controls row offscreen over chats
// in different states, light and dark, with one menu open, and writes PNGs.
#include "Chat/ChatScreenModel.h"
#include "ChatHeader/ChatHeaderModel.h"
#include "Records/ControlFolder.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "RunEvents.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The window under test holds only the three pieces: the header at the top and the branch label
// and controls row at the bottom, pushed apart by the filler Item. The required screen property
// has to be given when the window is created, and it is handed on to each piece, so all three show
// the same chat.
constexpr auto kPieces = R"(
import QtQuick
import QtQuick.Layouts
import Kelvane

Window {
    id: win
    required property ChatScreenModel screen
    width: 980
    height: 420
    visible: true
    color: Theme.background
    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ChatHeader { Layout.fillWidth: true; screen: win.screen }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
        Item { Layout.fillHeight: true }
        ChatBranchLabel { Layout.leftMargin: 28; screen: win.screen }
        ComposerControls { Layout.fillWidth: true; Layout.margins: 28; Layout.topMargin: 8; screen: win.screen }
    }
}
)";

// The qualified name is needed: a plain shoot would find this two-argument function first and not
// the shared helper.
void shoot(QQuickWindow *window, const QString &path)
{
    test::shoot(window, path, 500);
}

// Switches the open chat and blocks until its load is over, so that a shot taken next does not
// catch the chat half loaded.
void open(ShellStoreFixture &f, const QString &id)
{
    f.store->setOpenSessionID(SessionID(id));
    await(f.store->waitForOpenLoad());
}

// The menu is made when its button first opens it.
void openMenu(QQuickWindow *window, const char *button)
{
    // A button that is not found is passed over without an error, and the shot that follows is
    // then taken with no menu open.
    if (auto *item = window->findChild<QQuickItem *>(QString::fromLatin1(button)))
        clickCentre(window, item);
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    // A desktop whose default text editor the Git menu offers.
    const QString home = f.environment.home();
    // QFile creates a missing file but not its folders, so both folders have to exist before the
    // loop below writes into them.
    QDir().mkpath(home + QStringLiteral("/.config"));
    QDir().mkpath(home + QStringLiteral("/.local/share/applications"));
    // The two files work as a pair: the first names editor.desktop as the default for text/plain,
    // and the second is the entry with that file name, which gives the application the name Text
    // Editor. Renaming one without the other breaks the link. Each path starts with a slash
    // because it is appended straight to home.
    for (const auto &[path, text] : {std::pair{QStringLiteral("/.config/mimeapps.list"),
                                               QByteArray("[Default Applications]\ntext/plain=editor.desktop\n")},
                                     std::pair{QStringLiteral("/.local/share/applications/editor.desktop"),
                                               QByteArray("[Desktop Entry]\nName=Text Editor\nExec=editor %F\n")}}) {
        QFile file(home + path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
    }
    const Project web = f.addProject("web", "kelvane-web", f.environment.path("repos/web"));
    // This project lies under the Control folder, unlike the first one, and the chat c2 below
    // belongs to it.
    const Project control = f.addProject("ctl", "orchard", ControlFolder::path() + "/orchard");
    f.addSession("c1", web.id(),
            {AgentEvent::Kind::userText(TextChunk{QStringLiteral("m"), QStringLiteral("go")}), turnEnded(182000, 4300),
             runEnded(754000)},
            [](Session &s) {
                // The tags are deliberate: the shot shows whether the title is drawn as plain text
                // or read as markup.
                s.title = QStringLiteral("Fix the <b>login</b> redirect");
                s.branch = QStringLiteral("kelvane/fix-login-redirect");
                s.worktreePath = QStringLiteral("/home/u/.kelvane/worktrees/fix-login");
                s.diffStat = DiffStat{3, 120, 14};
                s.lastTurnDisposition = TurnDisposition::completed;
                s.model = QStringLiteral("claude-opus-4-8[1m]");
                s.effort = QStringLiteral("xhigh");
                s.autoMode = true;
            });
    // The counterpart to c1: a chat in the error state that ships to a branch of its own and has
    // no worktree path or diff counts set here.
    f.addSession("c2", control.id(), {turnEnded(2400000, 51000), runEnded(3725000)}, [](Session &s) {
        s.title = QStringLiteral("Orchestrated migration of the settings store");
        s.status = SessionStatus::error;
        s.branch = QStringLiteral("kelvane/settings-migration");
        s.autoMode = true;
        s.autoShip = true;
        s.shipBranch = QStringLiteral("release/2.0");
        s.effort = QStringLiteral("orchestra");
    });

    Theme theme(f.settings);
    ChatScreenModel screen(*f.store);
    QQmlEngine engine;
    // Declared after the theme, the screen model and the engine, so it is destroyed before them.
    // The window holds a bare pointer to screen, which therefore has to outlive it.
    const std::unique_ptr<QQuickWindow> shown = createWindow(engine, kPieces, QUrl(QStringLiteral("qrc:/shots.qml")),
                                                             {{QStringLiteral("screen"), QVariant::fromValue(&screen)}});
    if (!shown)
        return 1;
    QQuickWindow *window = shown.get();

    test::setAppearance(f.settings, test::Appearance::dark);
    open(f, "c1");
    shoot(window, folder + QStringLiteral("/chatheader-dark.png"));
    openMenu(window, "modelMenuButton");
    shoot(window, folder + QStringLiteral("/chatheader-dark-modelmenu.png"));
    // The open menu has to be gone before the next button is clicked, or it would take the click
    // or show in the next shot. The wait gives the closing time to finish.
    QTest::keyClick(window, Qt::Key_Escape);
    QTest::qWait(200);
    openMenu(window, "gitMenuButton");
    shoot(window, folder + QStringLiteral("/chatheader-dark-gitmenu.png"));
    QTest::keyClick(window, Qt::Key_Escape);
    QTest::qWait(200);
    // The appearance changes while no menu is open. The Git menu was already made in the dark
    // pass, so this shot also shows whether an existing menu follows the change.
    test::setAppearance(f.settings, test::Appearance::light);
    openMenu(window, "gitMenuButton");
    shoot(window, folder + QStringLiteral("/chatheader-light-gitmenu.png"));
    QTest::keyClick(window, Qt::Key_Escape);
    QTest::qWait(200);
    // Narrow, the change counts end in an ellipsis before the buttons.
    window->setWidth(440);
    shoot(window, folder + QStringLiteral("/chatheader-light-narrow.png"));
    // Back to the width the window was created with, so the shots of c2 are not narrow ones.
    window->setWidth(980);

    test::setAppearance(f.settings, test::Appearance::light);
    open(f, "c2");
    auto *header = window->findChild<ChatHeaderModel *>(QStringLiteral("chatHeaderModel"));
    // The ship stage and the wait for access are set on the header's model, keyed by session id,
    // and are not part of the chat's record above. The ids must be c2, the chat that is open now.
    // Without the model the shot is still taken, but lacks both.
    if (header) {
        header->setShipStages({{SessionID("c2"), ShipStage::conflicted}});
        header->setWaitingForAccess({SessionID("c2")});
    }
    shoot(window, folder + QStringLiteral("/chatheader-light-control.png"));
    openMenu(window, "effortMenuButton");
    shoot(window, folder + QStringLiteral("/chatheader-light-effortmenu.png"));
    QTest::keyClick(window, Qt::Key_Escape);
    QTest::qWait(200);
    openMenu(window, "destinationButton");
    shoot(window, folder + QStringLiteral("/chatheader-light-destination.png"));
    return 0;
}
