// Renders the Remote settings tab offscreen in its states (off; on without phones; two phones;
// the pairing sheet waiting and with its code), light and dark, one PNG each.
#include "SettingsWindow/RemoteAccessControl.h"
#include "SettingsWindow/RemoteTabModel.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"

#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

using namespace kelvane;
using namespace kelvane::test;

namespace {

class ShotRemoteAccess final : public RemoteAccessControl
{
    Q_OBJECT

public:
    bool on = false;
    QList<PairedDevice> devices;
    std::optional<QString> qr;

    [[nodiscard]] bool running() const override { return on; }
    [[nodiscard]] QList<PairedDevice> pairedDevices() const override { return devices; }
    [[nodiscard]] std::optional<QString> pairingQR() const override { return qr; }
    void start() override {}
    void stop() override {}
    void beginPairing() override {}
    void endPairing() override {}
    void revoke(const QString &) override {}

    void set(bool running, QList<PairedDevice> list, std::optional<QString> code)
    {
        on = running;
        devices = std::move(list);
        qr = std::move(code);
        emit runningChanged();
        emit pairedDevicesChanged();
        emit pairingQRChanged();
    }
};

PairedDevice phone(const QString &id, const QString &label)
{
    PairedDevice device;
    device.deviceID = id;
    device.label = label;
    return device;
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    SettingsStore settings;
    Theme theme(settings);
    ShotRemoteAccess control;
    RemoteTabModel model(&control);
    QQmlEngine engine;
    const QByteArray source = "import QtQuick\nimport QtQuick.Controls\nimport Kelvane\n"
                              "ApplicationWindow {\n id: win\n width: 520; height: 560; visible: true\n"
                              " color: Theme.background\n font.pointSize: Theme.bodyPointSize\n"
                              " required property RemoteTabModel tab\n"
                              " RemoteTab { anchors.fill: parent; tab: win.tab }\n}\n";
    std::unique_ptr<QQuickWindow> window =
        test::createWindow(engine, source, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/SettingsWindow/Probe.qml")),
                           {{QStringLiteral("tab"), QVariant::fromValue(&model)}});
    if (!window)
        return 1;
    const QList<PairedDevice> two{phone(QStringLiteral("A"), QStringLiteral("Ann\u2019s iPhone")),
                                  phone(QStringLiteral("B"), QStringLiteral("Bob\u2019s iPhone 15 Pro"))};
    const QString code = QStringLiteral("kelvane://pair?d=pWpob3N0TmFtZWpTdHVkaW8tTWFjeA9wcm90b2NvbFZlcnNpb24BbXBhaXJpbmdTZWNyZXSYIBhk");
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        test::setAppearance(settings, appearance);
        const QString look = appearanceName(appearance);
        control.set(false, two, std::nullopt);
        test::shoot(window.get(), folder + QStringLiteral("/remote-off-%1.png").arg(look), 200);
        control.set(true, {}, std::nullopt);
        test::shoot(window.get(), folder + QStringLiteral("/remote-empty-%1.png").arg(look), 200);
        control.set(true, two, std::nullopt);
        test::shoot(window.get(), folder + QStringLiteral("/remote-devices-%1.png").arg(look), 200);
        model.addDevice();
        test::shoot(window.get(), folder + QStringLiteral("/remote-sheet-waiting-%1.png").arg(look), 300);
        control.set(true, two, code);
        test::shoot(window.get(), folder + QStringLiteral("/remote-sheet-code-%1.png").arg(look), 300);
        model.dismissPairing();
    }
    return 0;
}

#include "shots_remote.moc"
