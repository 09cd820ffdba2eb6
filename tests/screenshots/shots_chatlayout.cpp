// Renders the open chat in the smallest window the window allows, light and dark, for each
// arrangement of panels: with a pending approval whose detail is long, and after the run with
// the card its end brings; the header's Git button with its tooltip, then with its menu open;
// and the error banner over the chat.
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "OpenChatFixture.h"
#include "QuickWindow.h"
#include "Screenshot.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Builds a layout with the wanted panels only; a side that is not asked for keeps what a new
// PanelLayout holds. Each call makes new panel ids, so two calls with the same arguments still
// describe different panel instances. The sizes are set in every case, also for a side without a
// panel.
PanelLayout arrangement(bool left, bool bottom)
{
    PanelLayout layout;
    if (left)
        layout.left = {PanelInstance{QUuid::createUuid(), PanelKind::fileExplorer}};
    if (bottom)
        layout.bottom = {PanelInstance{QUuid::createUuid(), PanelKind::terminal}};
    layout.leftWidth = 240;
    layout.bottomHeight = 240;
    return layout;
}

// Releases a tool call and then the request to approve it. The one id names both the call and the
// approval, which is why main can later answer the approval and deliver the tool's result under
// the same AP1.
void ask(OpenChatFixture &f, const SessionID &chat, const QString &id)
{
    JSONValue::Object input;
    // Fourteen entries, setting_0 to setting_13, make the approval's detail long enough to press
    // on the space in the small window.
    for (int i = 0; i < 14; ++i)
        input.emplace(QStringLiteral("setting_%1").arg(i), JSONValue(QStringLiteral("value of the deploy step %1").arg(i)));
    ApprovalRequest request;
    request.id = ApprovalID(id);
    request.sessionID = chat;
    request.toolCallID = id;
    request.toolName = QStringLiteral("mcp__deploy__run");
    // The move leaves input unusable, so the call released below reads its arguments from
    // request.input.
    request.input = JSONValue(std::move(input));
    request.title = QStringLiteral("Run the deploy");
    // The call comes first, so that the approval refers to a call the chat has already been told
    // of.
    f.backend(chat)->release(AgentEvent::Kind::toolCallStarted({id, request.toolName, request.input, std::nullopt}));
    f.backend(chat)->release(AgentEvent::Kind::approvalRequested(request));
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    OpenChatFixture f;
    Theme theme(f.settings);
    // The state keeps company with pointers and references to the fixture and the theme, so both
    // are declared before it and outlive it. The engine comes after it and is destroyed first.
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state, QSize(900, 560));
    if (!window)
        return 1;
    const SessionID chat = f.startChat(QStringLiteral("Deploy the preview"));
    f.open(chat);
    // Message ids run from M0 to M5 while the text counts from Note 1 to Note 6. Distinct ids keep
    // the chunks apart as six messages.
    for (int i = 0; i < 6; ++i) {
        TextChunk chunk;
        chunk.messageID = QStringLiteral("M%1").arg(i);
        chunk.text = QStringLiteral("Note %1: the preview deploy reads its settings from the step list below.").arg(i + 1);
        f.backend(chat)->release(AgentEvent::Kind::assistantText(chunk));
    }
    ask(f, chat, QStringLiteral("AP1"));

    struct Shot
    {
        const char *name;
        bool left;
        bool bottom;
        QSize size; // empty: the window's smallest
    };
    // A size left as {} is a default QSize, which counts as empty, so those four shots use the
    // window's minimum. Only the last one, 900 by 800, sets its own size.
    const std::initializer_list<Shot> shots{Shot{"none", false, false, {}}, Shot{"files", true, false, {}},
                                            Shot{"terminal", false, true, {}}, Shot{"files-terminal", true, true, {}},
                                            Shot{"files-terminal-tall", true, true, QSize(900, 800)}};
    // Takes one shot for each arrangement in the current appearance. The stage goes straight after
    // the arrangement's name, so it brings its own hyphen: "files" with "-done" in dark gives
    // chat-files-done-dark.png, and an empty stage gives chat-files-dark.png. The caller sets the
    // appearance first, since the argument here only goes into the name.
    const auto shootAll = [&](const QString &stage, test::Appearance appearance) {
        for (const Shot &shot : shots) {
            state.panelLayouts()->setWorking(arrangement(shot.left, shot.bottom));
            window->resize(shot.size.isEmpty() ? window->minimumSize() : shot.size);
            test::shoot(window, folder + QStringLiteral("/chat-%1%2-%3.png").arg(QLatin1String(shot.name), stage,
                                                                                  test::appearanceName(appearance)),
                        400);
        }
    };
    const std::initializer_list<test::Appearance> appearances{test::Appearance::light, test::Appearance::dark};
    for (const test::Appearance appearance : appearances) {
        test::setAppearance(f.settings, appearance);
        shootAll(QString(), appearance);
    }

    // The run goes on once allowed, replies and ends.
    ApprovalResolved resolved;
    resolved.id = ApprovalID(QStringLiteral("AP1"));
    resolved.decision = Decision::allow();
    resolved.decidedBy = QStringLiteral("mac-ui");
    f.backend(chat)->release(AgentEvent::Kind::approvalResolved(resolved));
    f.backend(chat)->release(AgentEvent::Kind::toolResult({QStringLiteral("AP1"), JSONValue(QStringLiteral("ok")), false}));
    TextChunk reply;
    reply.messageID = QStringLiteral("R1");
    reply.text = QStringLiteral("Deployed the preview with the fourteen settings you allowed.");
    f.backend(chat)->release(AgentEvent::Kind::assistantText(reply));
    f.finishTurn(chat);
    // The events are handled by the event loop, so the screen may stay busy for a while after the
    // turn is finished. The result is not checked: after five seconds the shots are taken as
    // things stand.
    QTest::qWaitFor([&] { return !state.chatScreen()->isBusy(); }, 5000);
    for (const test::Appearance appearance : appearances) {
        test::setAppearance(f.settings, appearance);
        shootAll(QStringLiteral("-done"), appearance);
    }

    state.panelLayouts()->setWorking(arrangement(true, false));
    window->resize(window->minimumSize());
    for (const test::Appearance appearance : appearances) {
        test::setAppearance(f.settings, appearance);
        const QString name = test::appearanceName(appearance);
        // The Git button's tooltip, below the button and clear of the build strip; then its menu,
        // which no tooltip covers.
        QQuickItem *git = nullptr;
        // Each poll looks the button up anew and stores it in git. After a timeout git is null
        // only if the last lookup found nothing; a button that exists but stays hidden still goes
        // on to the steps below.
        QTest::qWaitFor([&] { return (git = itemNamed(window->contentItem(), QStringLiteral("gitMenuButton"))) && git->isVisible(); },
                        5000);
        if (!git)
            continue;
        (void)window->grabWindow(); // laid out, so that the move finds the button where it stands
        // Two moves one pixel apart, so that the pointer is seen to move over the button and not
        // just to be placed there.
        QTest::mouseMove(window, centreOf(git) + QPoint(1, 0));
        QTest::mouseMove(window, centreOf(git));
        auto *tip = window->findChild<QObject *>(QStringLiteral("gitMenuButtonTip"));
        QTest::qWaitFor([&] { return tip && tip->property("opened").toBool(); }, 5000);
        test::shoot(window, folder + QStringLiteral("/chat-git-tooltip-%1.png").arg(name), 100);
        QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(git));
        // Looked up after the click, because a menu may not exist until its button first opens it.
        auto *menu = window->findChild<QObject *>(QStringLiteral("gitMenu"));
        QTest::qWaitFor([&] { return menu && menu->property("opened").toBool(); }, 5000);
        test::shoot(window, folder + QStringLiteral("/chat-git-menu-%1.png").arg(name), 900);
        QTest::keyClick(window, Qt::Key_Escape);
        // The menu must be out of sight before the banner is shot.
        QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 5000);
        // Takes the pointer off the button, so its tooltip stays out of the banner's shot and the
        // next pass starts from outside the button.
        QTest::mouseMove(window, QPoint(5, window->height() - 5));

        f.store->setLastError(QStringLiteral("Push failed: the remote refused the branch kelvane/deploy-the-preview"));
        test::shoot(window, folder + QStringLiteral("/chat-banner-%1.png").arg(name), 400);
        // Cleared at the end of the pass, or the banner would still stand over the chat in the
        // next appearance's tooltip and menu shots.
        f.store->setLastError(std::nullopt);
    }
    return 0;
}
