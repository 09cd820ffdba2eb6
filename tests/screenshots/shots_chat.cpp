// Renders the chat screen offscreen with a streamed transcript, in dark and light, and writes
// PNGs: a busy chat at its end with the working line, the same chat scrolled up with the jump
// button, a wide window with the summary card beside the column, the smallest and a laptop-sized
// window, the effort menu open at the smallest size, and a chat whose tool calls were allowed,
// denied and still wait, with the keyboard on the approval bar.
#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "LeftFilesActions.h"
#include "OpenChatFixture.h"
#include "QuickWindow.h"
#include "Screenshot.h"
#include "StreamedEvents.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

void shoot(QQuickWindow *window, const QString &path)
{
    test::shoot(window, path, 700);
}

using Kind = AgentEvent::Kind;

ToolCall shell(const QString &id, const QString &command)
{
    return ToolCall{id, QStringLiteral("Bash"), JSONValue::object({{QStringLiteral("command"), command}}), std::nullopt};
}

// A call that asked for approval, answered when a decision is given.
void gatedCall(OpenChatFixture &f, const SessionID &chat, const QString &id, const QString &command,
               std::optional<Decision> decision)
{
    const ToolCall call = shell(id, command);
    f.backend(chat)->release(Kind::toolCallStarted(call));
    f.backend(chat)->release(Kind::toolCallCompleted(call));
    ApprovalRequest request;
    request.id = ApprovalID(QStringLiteral("AP-") + id);
    request.sessionID = chat;
    request.toolCallID = id;
    request.toolName = QStringLiteral("Bash");
    request.input = call.input;
    request.title = QStringLiteral("Run ") + command;
    request.risk = Risk::execute;
    f.backend(chat)->release(Kind::approvalRequested(request));
    if (!decision)
        return;
    const bool allowed = decision->is<Decision::Allow>();
    f.backend(chat)->release(Kind::approvalResolved({request.id, *decision, QStringLiteral("mac-ui"), Timestamp(10)}));
    f.backend(chat)->release(Kind::toolResult(
        {id, JSONValue(allowed ? QStringLiteral("") : QStringLiteral("The user denied this command.")), !allowed}));
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    OpenChatFixture f;
    const SessionID id = f.startChat(QStringLiteral("Tidy the parser"), QStringLiteral("Tidy the parser and run the tests."));
    StreamedEvents stream(id);
    for (int i = 0; i < StreamedEvents::kTurnLength * 3 + 16; ++i)
        f.backend(id)->release(stream.nextKind());
    if (!f.waitFor([&] { return f.store->controller(id)->transcriptSoFar().size() > StreamedEvents::kTurnLength * 3; })) {
        qWarning("the streamed events did not reach the transcript");
        return 1;
    }

    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state, QSize(1200, 800));
    if (!window)
        return 1;
    f.open(id);

    for (const Appearance look : {Appearance::dark, Appearance::light}) {
        setAppearance(f.settings, look);
        const QString appearance = appearanceName(look);
        window->resize(1200, 800);
        state.chatScreen()->requestScrollToBottom();
        shoot(window, folder + QStringLiteral("/chat-%1.png").arg(appearance));

        auto *list = window->findChild<QQuickItem *>(QStringLiteral("transcriptList"));
        // The list's top, margin included, where a user's scroll stops. The rows above were not laid
        // out at the end, so the origin is an estimate until the list goes to its first row.
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        list->setProperty("contentY", list->property("originY").toDouble() - list->property("topMargin").toDouble());
        shoot(window, folder + QStringLiteral("/chat-%1-scrolled.png").arg(appearance));

        window->resize(1760, 800);
        state.chatScreen()->requestScrollToBottom();
        shoot(window, folder + QStringLiteral("/chat-%1-wide.png").arg(appearance));

        // The smallest window and a common laptop one, and the rightmost menu open in the small one.
        for (const QSize size : {QSize(900, 560), QSize(1440, 900)}) {
            window->resize(size);
            state.chatScreen()->requestScrollToBottom();
            shoot(window, folder + QStringLiteral("/chat-%1-%2x%3.png").arg(appearance).arg(size.width()).arg(size.height()));
        }
        window->resize(900, 560);
        // The menus are made when their button first opens them.
        const auto shootMenu = [&](const char *button, const char *menu, const QString &name) {
            auto *item = window->findChild<QQuickItem *>(QString::fromLatin1(button));
            if (!item)
                return;
            clickCentre(window, item);
            // Off the button, onto the sidebar's empty end: its hover and tooltip stay out of
            // this shot and the later ones.
            QTest::mouseMove(window, QPoint(160, window->height() - 20));
            if (auto *popup = window->findChild<QObject *>(QString::fromLatin1(menu))) {
                shoot(window, folder + QStringLiteral("/chat-%1-%2.png").arg(appearance, name));
                QMetaObject::invokeMethod(popup, "close");
            }
        };
        shootMenu("effortMenuButton", "effortMenu", QStringLiteral("effort-menu"));
        // A menu that takes the style's own look from the window's palette.
        shootMenu("gitMenuButton", "gitMenu", QStringLiteral("git-menu"));
    }

    // The turn over: the summary card opened, over a narrow window (in a band above the text)
    // and a wide one (beside the column).
    f.finishTurn(id);
    f.waitFor([&] { return !state.chatScreen()->isBusy(); });
    state.chatScreen()->setSummaryExpanded(true);
    for (const Appearance look : {Appearance::dark, Appearance::light}) {
        setAppearance(f.settings, look);
        const QString appearance = appearanceName(look);
        for (const QSize size : {QSize(900, 560), QSize(1760, 800)}) {
            window->resize(size);
            state.chatScreen()->requestScrollToBottom();
            shoot(window, folder + QStringLiteral("/chat-summary-%1-%2.png").arg(appearance).arg(size.width()));
        }
        // At the top the first row starts below the card's band.
        window->resize(900, 560);
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("transcriptList"));
        for (int i = 0; i < 3; ++i) {
            list->setProperty("contentY", list->property("originY").toDouble() - list->property("topMargin").toDouble());
            (void)window->grabWindow();
        }
        shoot(window, folder + QStringLiteral("/chat-summary-%1-900-top.png").arg(appearance));
    }

    // A sandbox stopped for a full disk: the files it left, one removed, one refused.
    {
        const auto actions = std::make_shared<LeftFilesActions>(*f.store);
        actions->stops.insert(id, LeftFilesActions::threeFiles(1));
        actions->answers.insert(0, {LeftFileRemoval::Kind::removed, quint64(2048) << 20, {}});
        actions->answers.insert(2, {LeftFileRemoval::Kind::sandboxRunning, 0, {}});
        state.chatScreen()->setActions(actions);
        for (const Appearance look : {Appearance::dark, Appearance::light}) {
            setAppearance(f.settings, look);
            window->resize(1200, 800);
            shoot(window, folder + QStringLiteral("/chat-left-files-%1.png").arg(appearanceName(look)));
        }
        state.chatScreen()->leftFiles()->remove(0);
        state.chatScreen()->leftFiles()->remove(2);
        f.waitFor([&] { return state.chatScreen()->leftFiles()->removing() == 0; });
        for (const Appearance look : {Appearance::dark, Appearance::light}) {
            setAppearance(f.settings, look);
            shoot(window, folder + QStringLiteral("/chat-left-files-%1-removed.png").arg(appearanceName(look)));
        }
        state.chatScreen()->leftFiles()->dismiss();
        state.chatScreen()->setActions(std::make_shared<StoreChatActions>(*f.store));
    }

    // Three gated calls: allowed, denied, and one still waiting with the bar under it.
    const SessionID gated = f.startChat(QStringLiteral("Touch files"), QStringLiteral("Create the two files."));
    if (!f.waitFor([&] { return !f.store->controller(gated)->transcriptSoFar().isEmpty(); }))
        return 1;
    gatedCall(f, gated, QStringLiteral("c1"), QStringLiteral("touch ok.txt"), Decision::allow());
    gatedCall(f, gated, QStringLiteral("c2"), QStringLiteral("touch DENYME.txt"), Decision::deny());
    f.backend(gated)->release(Kind::assistantText({QStringLiteral("m2"), QStringLiteral("One more try."), false, std::nullopt}));
    gatedCall(f, gated, QStringLiteral("c3"), QStringLiteral("rm -rf build"), std::nullopt);
    if (!f.waitFor([&] { return f.store->controller(gated)->snapshot().pendingApprovals.size() == 1; }))
        return 1;
    f.open(gated);
    for (const Appearance look : {Appearance::dark, Appearance::light}) {
        setAppearance(f.settings, look);
        const QString appearance = appearanceName(look);
        for (const QSize size : {QSize(900, 560), QSize(1440, 900)}) {
            window->resize(size);
            state.chatScreen()->requestScrollToBottom();
            QTest::qWait(50);
            QTest::keyClick(window, Qt::Key_A, Qt::AltModifier);
            shoot(window, folder + QStringLiteral("/chat-approvals-%1-%2x%3.png").arg(appearance).arg(size.width()).arg(size.height()));
        }
    }
    return 0;
}
