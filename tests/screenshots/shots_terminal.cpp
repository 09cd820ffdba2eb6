// Renders the terminal's screen offscreen, light and dark: coloured listings, a coloured diff,
// the 256-colour chart and the cursor.
#include "Terminal/TerminalSession.h"

#include "QuickWindow.h"
#include "Screenshot.h"

#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr char kScene[] = R"(
import QtQuick
import Kelvane
Window {
    id: root
    width: 720; height: 420; visible: true
    property QtObject session
    property bool dark: false
    TerminalView { anchors.fill: parent; session: root.session; dark: root.dark; fontPointSize: 10; focus: true }
}
)";

QByteArray sample()
{
    QByteArray out;
    out += "$ ls --color\r\n";
    out += "\x1b[01;34mKelvaneApp\x1b[0m  \x1b[01;34mtests\x1b[0m  \x1b[01;32mdev\x1b[0m  README.md  "
           "\x1b[01;36mlink\x1b[0m  \x1b[01;31marchive.tar.gz\x1b[0m  \x1b[35mpicture.png\x1b[0m  \x1b[33mfifo\x1b[0m\r\n";
    out += "$ git diff --color\r\n";
    out += "\x1b[1mdiff --git a/main.cpp b/main.cpp\x1b[m\r\n\x1b[36m@@ -1,3 +1,3 @@\x1b[m\r\n";
    out += " int main()\r\n\x1b[31m-    return 1;\x1b[m\r\n\x1b[32m+    return 0;\x1b[m\r\n";
    out += "$ colours\r\n";
    for (int i = 0; i < 16; ++i)
        out += "\x1b[38;5;" + QByteArray::number(i) + "m" + QByteArray::number(i).rightJustified(3) + "\x1b[0m";
    out += "\r\n";
    for (int row = 0; row < 6; ++row) {
        for (int i = 16 + row * 36; i < 16 + (row + 1) * 36; ++i)
            out += "\x1b[48;5;" + QByteArray::number(i) + "m  ";
        out += "\x1b[0m\r\n";
    }
    for (int i = 232; i < 256; ++i)
        out += "\x1b[48;5;" + QByteArray::number(i) + "m  ";
    out += "\x1b[0m\r\n\x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munderline\x1b[0m \x1b[7mreverse\x1b[0m\r\n$ ";
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    OffscreenApplication app(argc, argv);
    const QString folder = shotFolder(argc, argv);
    for (bool dark : {false, true}) {
        TerminalSession session;
        session.resize(24, 90);
        session.feed(sample());
        QQmlEngine engine;
        auto window = createWindow(engine, kScene, QUrl(QStringLiteral("qrc:/shots-terminal.qml")),
                                   {{QStringLiteral("session"), QVariant::fromValue<QObject *>(&session)},
                                    {QStringLiteral("dark"), dark}});
        if (!window)
            return 1;
        session.feed(QByteArray()); // after the view sized the grid
        shoot(window.get(), folder + (dark ? QStringLiteral("/terminal_dark.png") : QStringLiteral("/terminal_light.png")), 200);
    }
    return 0;
}
