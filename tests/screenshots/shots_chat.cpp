// Renders the chat screen offscreen with a streamed transcript, in dark and light, and writes
// PNGs: a busy chat at its end with the working line, the same chat scrolled up with the jump
// button, a wide window with the summary card beside the column, the smallest and a laptop-sized
// window, and the effort menu open at the smallest size.
#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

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
        list->setProperty("contentY", list->property("originY").toDouble());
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
        if (auto *menu = window->findChild<QObject *>(QStringLiteral("effortMenu"))) {
            QMetaObject::invokeMethod(menu, "open");
            shoot(window, folder + QStringLiteral("/chat-%1-effort-menu.png").arg(appearance));
            QMetaObject::invokeMethod(menu, "close");
        }
    }
    return 0;
}
