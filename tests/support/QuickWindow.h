#pragma once

// What the user-interface tests and the screenshot programs share to put the application's QML
// on screen: a program of their own started offscreen with the application's Controls style, the
// main window over a window state, a window written inline, items by object name through the
// visual tree, a click on an item, and the light or dark look.
// Header only: its users link the application's user-interface library.

#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlNetworkAccessManagerFactory>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtQuickTest/quicktest.h>
#include <QtTest/QTest>

#include <memory>

namespace kelvane::test {

// The application of a program with its own main(): on the offscreen platform (chosen before
// the application exists) and with the Controls style the application itself sets.
class OffscreenApplication final
{
public:
    OffscreenApplication(int &argc, char **argv) : m_application(offscreen(argc), argv)
    {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    }

private:
    static int &offscreen(int &argc)
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return argc;
    }

    QGuiApplication m_application;
};

enum class Appearance { light, dark };

[[nodiscard]] inline QString appearanceName(Appearance appearance)
{
    return appearance == Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

// The look every open window follows at once, through the settings its Theme reads.
inline void setAppearance(SettingsStore &settings, Appearance appearance)
{
    (void)settings.setString(SettingsKeys::kAppearance, appearanceName(appearance));
}

// The windows under test never reach the network: a remote image or source in QML means outside
// text was taken for markup or a URL slipped through. The request is answered empty and logged,
// which fails a test deriving from QmlWarningsTestCase and names the address.
class RefusingNetworkAccessManager final : public QNetworkAccessManager
{
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request, QIODevice *data) override
    {
        if (request.url().scheme() == QLatin1String("data"))
            return QNetworkAccessManager::createRequest(operation, request, data);
        qWarning("The window asked the network for %s", qPrintable(request.url().toDisplayString()));
        QNetworkRequest refused(request);
        refused.setUrl(QUrl(QStringLiteral("data:,")));
        return QNetworkAccessManager::createRequest(operation, refused, nullptr);
    }
};

class RefusingNetworkFactory final : public QQmlNetworkAccessManagerFactory
{
public:
    QNetworkAccessManager *create(QObject *parent) override { return new RefusingNetworkAccessManager(parent); }

    static void installOn(QQmlEngine &engine)
    {
        static RefusingNetworkFactory factory;
        if (!engine.networkAccessManagerFactory())
            engine.setNetworkAccessManagerFactory(&factory);
    }
};

// The application's main window over `state`, given `size` before it is shown when one is
// given. Null when it does not load or is not exposed.
[[nodiscard]] inline QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, MainWindowState &state,
                                                  QSize size = {})
{
    RefusingNetworkFactory::installOn(engine);
    engine.setInitialProperties({{QStringLiteral("windowState"), QVariant::fromValue(&state)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Main.qml")));
    if (engine.rootObjects().size() != 1)
        return nullptr;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return nullptr;
    if (size.isValid())
        window->resize(size);
    return QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

// A window written inline in QML, made with its required properties and shown. `url` places it:
// relative imports resolve from there, and a URL inside the module's folder lets it use the
// folder's types without an import. Null, with the component's errors logged, when it does not load.
[[nodiscard]] inline std::unique_ptr<QQuickWindow> createWindow(QQmlEngine &engine, const QByteArray &qml,
                                                                const QUrl &url, const QVariantMap &properties)
{
    RefusingNetworkFactory::installOn(engine);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(qml, url);
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties)));
    if (!window) {
        qWarning() << component.errors();
        return nullptr;
    }
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    return window;
}

// Items by object name through the visual tree, in tree order: list and repeater delegates are
// no QObject children of their window, so findChild misses them.
inline void collectItems(QQuickItem *item, const QString &name, QList<QQuickItem *> &found)
{
    if (item->objectName() == name)
        found << item;
    for (QQuickItem *child : item->childItems())
        collectItems(child, name, found);
}

[[nodiscard]] inline QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> found;
    if (root)
        collectItems(root, name, found);
    return found;
}

[[nodiscard]] inline QQuickItem *itemNamed(QQuickItem *root, const QString &name)
{
    const QList<QQuickItem *> found = itemsNamed(root, name);
    return found.isEmpty() ? nullptr : found.first();
}

inline void collectPopups(QQuickItem *item, QList<QObject *> &found)
{
    for (QObject *child : item->children()) {
        const bool popup = child->inherits("QQuickPopup") && !child->inherits("QQuickToolTip");
        if ((popup || child->inherits("QQuickAbstractDialog")) && !found.contains(child))
            found << child;
    }
    for (QQuickItem *child : item->childItems())
        collectPopups(child, found);
}

// Every popup (menu, dialog, sheet) and every file or folder chooser declared by the items
// under `root` that exist now, once each; tooltips are left out.
[[nodiscard]] inline QList<QObject *> popupsUnder(QQuickItem *root)
{
    QList<QObject *> found;
    if (root)
        collectPopups(root, found);
    return found;
}

// Whether the item or a container above it still has a layout pass to run: a menu or layout
// that just opened places its children in its next polish, and until then they sit at 0,0.
[[nodiscard]] inline bool layoutPending(const QQuickItem *item)
{
    for (const QQuickItem *at = item; at; at = at->parentItem()) {
        if (QQuickTest::qIsPolishScheduled(at))
            return true;
    }
    return false;
}

// The item's centre in its window, read once the layouts above it have placed it (bounded, so a
// layout that never settles shows up as a missed click rather than a hang).
[[nodiscard]] inline QPoint centreOf(const QQuickItem *item)
{
    const QPointer<const QQuickItem> guard(item);
    (void)QTest::qWaitFor([&] { return !guard || !layoutPending(guard); }, 5000);
    if (!guard)
        return {};
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

inline void clickCentre(QQuickWindow *window, const QQuickItem *item, Qt::MouseButton button = Qt::LeftButton)
{
    QTest::mouseClick(window, button, {}, centreOf(item));
}

} // namespace kelvane::test
