#include "Async/AsyncLatch.h"
#include "Credentials/ControlAPIKeyStore.h"
#include "Platform/InMemorySecretStore.h"
#include "Settings/SettingsKeys.h"
#include "SettingsWindow/ControlTabModel.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtGui/QAccessible>
#include <QtTest/QtTest>

using namespace kelvane;
namespace K = SettingsKeys;

namespace {

// Each action is logged when it starts and returns when the test opens its gate.
class GatedMaintenance final : public ControlMaintenance
{
public:
    QCoro::Task<void> reclaimMemory() override { co_await gated(QStringLiteral("reclaim")); }
    QCoro::Task<void> restart() override { co_await gated(QStringLiteral("restart")); }
    QCoro::Task<void> recreate() override { co_await gated(QStringLiteral("recreate")); }
    MemoryReclaim memoryReclaim() const override { return reclaim; }
    std::optional<QString> foldersUnbounded() const override { return unbounded; }

    void open(const QString &name) { gates[name].set(true); }

    QStringList log; // "<name>" at the start, "<name> done" at the end
    QHash<QString, AsyncLatch<bool>> gates;
    MemoryReclaim reclaim = MemoryReclaim::unknown;
    std::optional<QString> unbounded;

private:
    QCoro::Task<void> gated(QString name)
    {
        log << name;
        const AsyncLatch<bool> gate = gates[name];
        co_await gate.wait();
        log << name + QStringLiteral(" done");
    }
};

struct ControlTabRig
{
    SettingsStore settings;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<GatedMaintenance> maintenance = std::make_shared<GatedMaintenance>();
    std::unique_ptr<ControlTabModel> tab;

    explicit ControlTabRig(bool serviceOn = true)
    {
        (void)settings.setBool(K::kServiceEnabled, serviceOn);
    }
    void make()
    {
        tab = std::make_unique<ControlTabModel>(settings, ControlTabModel::Services{secrets, maintenance});
        settle();
    }
    [[nodiscard]] std::optional<QByteArray> storedKey() const
    {
        return secrets->value(QString::fromLatin1(ControlAPIKeyStore::kService),
                              QString::fromLatin1(ControlAPIKeyStore::kAccount));
    }
    static void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }
    [[nodiscard]] QList<bool> togglesEnabled() const
    {
        QList<bool> out;
        for (SettingToggle *toggle : {tab->controlByDefault(), tab->tovrixByDefault(), tab->splitByBackend(),
                                      tab->vsockControlPlane(), tab->commandTracing()})
            out << toggle->enabled();
        return out;
    }
    [[nodiscard]] QList<bool> actionsEnabled() const
    {
        return {tab->reclaim()->enabled(), tab->restart()->enabled(), tab->recreate()->enabled()};
    }
};

// The Control tab alone in a window, over the rig's model.
std::unique_ptr<QQuickWindow> tabWindow(QQmlEngine &engine, const ControlTabRig &t)
{
    const QByteArray source = "import QtQuick\nimport QtQuick.Controls\nimport Kelvane\n"
                              "ApplicationWindow {\n id: win\n width: 520; height: 2000; visible: true\n"
                              " required property ControlTabModel tab\n"
                              " ControlTab { anchors.fill: parent; tab: win.tab }\n}\n";
    return test::createWindow(engine, source, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/SettingsWindow/Probe.qml")),
                              {{QStringLiteral("tab"), QVariant::fromValue(t.tab.get())}});
}

} // namespace

class TestControlTab : public test::QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void gating_data()
    {
        QTest::addColumn<bool>("serviceOn");
        QTest::newRow("service off") << false;
        QTest::newRow("service on") << true;
    }

    // With the service off: both warnings, nothing usable but Clear, the stored values still shown.
    void gating()
    {
        QFETCH(bool, serviceOn);
        ControlTabRig t(serviceOn);
        (void)t.settings.setBool(K::kControlByDefault, true);
        t.secrets->setValue(QString::fromLatin1(ControlAPIKeyStore::kService),
                            QString::fromLatin1(ControlAPIKeyStore::kAccount), "sk-ant-old");
        t.make();
        QCOMPARE(t.tab->serviceOn(), serviceOn);
        QCOMPARE(t.tab->controlWarning().isEmpty(), serviceOn);
        QCOMPARE(t.tab->tovrixWarning().isEmpty(), serviceOn);
        if (!serviceOn) {
            QCOMPARE(t.tab->controlWarning(),
                     QStringLiteral("Turn on the container service in Settings \u2192 Sandbox to use Kelvane Control."));
            QCOMPARE(t.tab->tovrixWarning(),
                     QStringLiteral("Turn on the container service in Settings \u2192 Sandbox to use tovrix."));
        }
        QCOMPARE(t.togglesEnabled(), QList<bool>(5, serviceOn));
        QCOMPARE(t.actionsEnabled(), QList<bool>(3, serviceOn));
        QCOMPARE(t.tab->canSaveKey(QStringLiteral("sk-ant-new")), serviceOn);
        QVERIFY(t.tab->controlByDefault()->checked());

        // A disabled toggle does not write.
        t.tab->controlByDefault()->set(false);
        QCOMPARE(t.tab->controlByDefault()->checked(), !serviceOn);
        t.tab->restart()->run();
        t.settle();
        QCOMPARE(t.maintenance->log, serviceOn ? QStringList{"restart"} : QStringList{});

        // Clear works either way.
        QVERIFY(t.tab->keySaved());
        t.tab->clearKey();
        QVERIFY(!t.tab->keySaved());
        QTRY_COMPARE(t.storedKey(), std::nullopt);
    }

    // The key is read at each change: switching the service on enables everything at once.
    void serviceSwitchedOnLater()
    {
        ControlTabRig t(false);
        t.make();
        QSignalSpy changed(t.tab.get(), &ControlTabModel::changed);
        (void)t.settings.setBool(K::kServiceEnabled, true);
        QVERIFY(t.tab->serviceOn());
        QVERIFY(!changed.isEmpty());
        QCOMPARE(t.togglesEnabled(), QList<bool>(5, true));
        QCOMPARE(t.actionsEnabled(), QList<bool>(3, true));
        QVERIFY(t.tab->controlWarning().isEmpty());
    }

    void keyRows_data()
    {
        QTest::addColumn<std::optional<QString>>("mode");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<int>("pickerIndex");
        QTest::newRow("default") << std::optional<QString>() << false << 0;
        QTest::newRow("oauth") << std::optional<QString>("oauth") << false << 0;
        QTest::newRow("api key") << std::optional<QString>("apiKey") << true << 1;
        QTest::newRow("unknown mode") << std::optional<QString>("token") << false << -1;
        QTest::newRow("case matters") << std::optional<QString>("apikey") << false << -1;
    }

    void keyRows()
    {
        QFETCH(std::optional<QString>, mode);
        QFETCH(bool, shown);
        QFETCH(int, pickerIndex);
        ControlTabRig t;
        if (mode)
            (void)t.settings.setString(K::kControlAuthMode, *mode);
        t.make();
        QCOMPARE(t.tab->keyRowsShown(), shown);
        QCOMPARE(t.tab->authMode()->currentIndex(), pickerIndex);
        QCOMPARE(t.tab->authMode()->labels(),
                 (QStringList{"Claude subscription (OAuth)", "Anthropic API key"}));
        // Choosing the key mode shows the rows.
        QSignalSpy changed(t.tab.get(), &ControlTabModel::changed);
        t.tab->authMode()->choose(1);
        QVERIFY(t.tab->keyRowsShown());
        QCOMPARE(changed.isEmpty(), shown);
    }

    void savingAndClearing()
    {
        ControlTabRig t;
        (void)t.settings.setString(K::kControlAuthMode, QStringLiteral("apiKey"));
        t.make();
        QVERIFY(!t.tab->keySaved());
        QCOMPARE(t.tab->keyCaption(),
                 QStringLiteral("Enter an Anthropic API key (console.anthropic.com). Stored in your keyring \u2014 never "
                                "written to disk or a config file."));
        for (const QString &blank : {QString(), QStringLiteral("   "), QStringLiteral(" \n\t ")})
            QVERIFY(!t.tab->canSaveKey(blank));

        QSignalSpy checked(t.tab.get(), &ControlTabModel::keyChecked);
        t.tab->saveKey(QStringLiteral("  sk-ant-typed \n"));
        QTRY_COMPARE(checked.size(), 1);
        QCOMPARE(t.storedKey(), QByteArray("sk-ant-typed"));
        QVERIFY(t.tab->keySaved());
        QCOMPARE(t.tab->keyCaption(),
                 QStringLiteral("Stored in your keyring (never on disk or in a config file) and passed as "
                                "ANTHROPIC_API_KEY inside the container. Enter a new key above to replace it."));

        // A refused save keeps what is known of the stored key.
        t.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Locked, QStringLiteral("locked")));
        t.tab->saveKey(QStringLiteral("sk-ant-other"));
        QTRY_COMPARE(checked.size(), 2);
        QVERIFY(t.tab->keySaved());
        t.secrets->setFailure(std::nullopt);
        QCOMPARE(t.storedKey(), QByteArray("sk-ant-typed"));

        t.tab->clearKey();
        QVERIFY(!t.tab->keySaved());
        QTRY_COMPARE(t.storedKey(), std::nullopt);
        // Also with nothing stored.
        t.tab->clearKey();
        QVERIFY(!t.tab->keySaved());
    }

    // Restart and re-create exclude each other; reclaim runs beside either.
    void maintenance()
    {
        ControlTabRig t;
        t.make();
        ControlTabModel &tab = *t.tab;
        QCOMPARE(tab.reclaim()->label(), QStringLiteral("Reclaim memory now"));
        QCOMPARE(tab.restart()->label(), QStringLiteral("Restart container"));
        QCOMPARE(tab.recreate()->label(), QStringLiteral("Force re-creation"));
        QVERIFY(tab.recreate()->destructive());

        tab.restart()->run();
        QVERIFY(tab.restart()->busy());
        QCOMPARE(tab.restart()->label(), QStringLiteral("Restarting\u2026"));
        QCOMPARE(t.actionsEnabled(), (QList<bool>{true, false, false}));
        tab.recreate()->run(); // disabled: nothing starts
        tab.reclaim()->run();
        QCOMPARE(tab.reclaim()->label(), QStringLiteral("Reclaiming\u2026"));
        QCOMPARE(t.actionsEnabled(), (QList<bool>{false, false, false}));
        t.settle();
        QCOMPARE(t.maintenance->log, (QStringList{"restart", "reclaim"}));

        t.maintenance->open("restart");
        QTRY_VERIFY(!tab.restart()->busy());
        QCOMPARE(tab.restart()->label(), QStringLiteral("Restart container"));
        QCOMPARE(t.actionsEnabled(), (QList<bool>{false, true, true}));
        tab.recreate()->run();
        QCOMPARE(t.actionsEnabled(), (QList<bool>{false, false, false}));
        QCOMPARE(tab.recreate()->label(), QStringLiteral("Re-creating\u2026"));
        t.maintenance->open("reclaim");
        t.maintenance->open("recreate");
        QTRY_COMPARE(t.actionsEnabled(), (QList<bool>{true, true, true}));
        QCOMPARE(t.maintenance->log,
                 (QStringList{"restart", "reclaim", "restart done", "recreate", "reclaim done", "recreate done"}));
    }

    // The work goes on after the tab is gone.
    void maintenanceOutlivesTheTab()
    {
        ControlTabRig t;
        t.make();
        t.tab->recreate()->run();
        t.settle();
        t.tab.reset();
        t.maintenance->open("recreate");
        QTRY_COMPARE(t.maintenance->log, (QStringList{"recreate", "recreate done"}));
    }

    // Without the store's maintenance the labels go straight back.
    void noMaintenance()
    {
        SettingsStore settings;
        (void)settings.setBool(K::kServiceEnabled, true);
        ControlTabModel tab(settings, {});
        tab.restart()->run();
        QTRY_VERIFY(!tab.restart()->busy());
        QVERIFY(!tab.keySaved());
        tab.saveKey(QStringLiteral("sk-ant-x")); // no secret store: nothing happens
        QVERIFY(!tab.keySaved());
    }

    // Drawn in a window: the rows follow the model, CPUs and memory say Auto whatever is stored.
    // With the service off the Control switches and the authentication menu are drawn disabled
    // and tell the reason, to the eye and the accessibility tree; clicks change nothing.
    void disabledControlsLookAndAnnounceDisabled()
    {
        ControlTabRig t(false);
        t.make();
        Theme theme(t.settings);
        QQmlEngine engine;
        std::unique_ptr<QQuickWindow> window = tabWindow(engine, t);
        QVERIFY(window);
        QList<QQuickItem *> controls;
        for (QQuickItem *item : test::itemsNamed(window->contentItem(), QStringLiteral("settingSwitch"))) {
            const QString name = QAccessible::queryAccessibleInterface(item)->text(QAccessible::Name);
            if (name.startsWith(t.tab->controlByDefault()->title()) || name.startsWith(t.tab->tovrixByDefault()->title()))
                controls << item;
        }
        controls << test::itemNamed(test::itemNamed(window->contentItem(), QStringLiteral("authModePicker")),
                                    QStringLiteral("settingMenu"));
        QCOMPARE(controls.size(), 3);
        (void)window->grabWindow();
        QSignalSpy writes(&t.settings, &SettingsStore::valueChanged);
        for (QQuickItem *control : controls) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
            QVERIFY(accessible);
            const QString name = accessible->text(QAccessible::Name);
            QVERIFY2(accessible->text(QAccessible::Description).contains(QLatin1String("container service")), qPrintable(name));
            // The toolkit's tree has no disabled state to report: the name says it.
            QVERIFY2(name.endsWith(QLatin1String(" (unavailable)")), qPrintable(name));
            // A switch draws its disabled look itself (an off one with a hollow knob); the menu fades.
            if (QQuickItem *knob = test::itemNamed(control, QStringLiteral("switchKnob")))
                QVERIFY2(knob->property("color").value<QColor>().alpha() == 0, qPrintable(name));
            else
                QVERIFY2(control->opacity() < 1, qPrintable(name));
            test::clickCentre(window.get(), control);
        }
        t.settle();
        QCOMPARE(writes.count(), 0);
        QVERIFY(!t.tab->controlByDefault()->checked());

        // With the service back the same controls are called by their titles alone.
        (void)t.settings.setBool(K::kServiceEnabled, true);
        t.settle();
        const QStringList titles{t.tab->controlByDefault()->title(), t.tab->tovrixByDefault()->title()};
        for (QQuickItem *control : controls) {
            QTRY_VERIFY(control->isEnabled());
            const QString name = QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name);
            QVERIFY2(!name.contains(QLatin1String("unavailable")), qPrintable(name));
            QVERIFY2(titles.contains(name) || control->objectName() == QLatin1String("settingMenu"), qPrintable(name));
        }
    }

    // The picker stays, but where the kernel keeps no soft limit a line under it says the level
    // changes nothing here. Learnt once a container ran: the tab asks again when shown and after
    // a reclaim, which may be the first pass.
    void memoryNoteFollowsWhatTheKernelKeeps()
    {
        ControlTabRig t;
        t.make();
        Theme theme(t.settings);
        QQmlEngine engine;
        std::unique_ptr<QQuickWindow> window = tabWindow(engine, t);
        QVERIFY(window);
        QQuickItem *note = test::itemNamed(window->contentItem(), QStringLiteral("memoryNote"));
        QVERIFY(note);
        QVERIFY(!note->isVisible());
        QVERIFY(t.tab->memoryNote().isEmpty());

        t.maintenance->reclaim = MemoryReclaim::available;
        t.tab->setShown(true);
        QVERIFY(t.tab->memoryNote().isEmpty());

        t.maintenance->reclaim = MemoryReclaim::unavailable;
        t.tab->reclaim()->run();
        t.settle();
        QVERIFY(t.tab->memoryNote().isEmpty()); // the pass has not ended
        t.maintenance->open("reclaim");
        QTRY_VERIFY(note->isVisible());
        QCOMPARE(note->property("text").toString(), t.tab->memoryNote());
        QVERIFY(t.tab->memoryNote().startsWith(QLatin1String("This system cannot reclaim a sandbox's memory")));
        QVERIFY(test::itemNamed(window->contentItem(), QStringLiteral("memoryPicker"))->isEnabled());
    }

    // Where the last container's shared folders got no quota, a line says they have no size
    // limit; read again each time the tab is shown, as a later container may have found quotas.
    void folderNoteFollowsTheQuotas()
    {
        ControlTabRig t;
        t.make();
        QVERIFY(t.tab->folderNote().isEmpty());
        QSignalSpy changed(t.tab.get(), &ControlTabModel::changed);
        t.maintenance->unbounded = QStringLiteral("project quotas are not enabled on the file system of /w");
        QVERIFY(t.tab->folderNote().isEmpty()); // not shown yet
        t.tab->setShown(true);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(t.tab->folderNote(), QStringLiteral("A sandbox's worktree, repository and home have no size limit on this "
                                                     "system: project quotas are not enabled on the file system of /w. No "
                                                     "file a sandbox writes may grow past what is free above the space "
                                                     "Kelvane keeps free, so one write cannot fill the disk; many files "
                                                     "written at once can, until the next look stops the sandbox (every "
                                                     "quarter of a second), and its error names the largest files it left."));
        // A folder whose quota Kelvane did not set: the caption says it is left as it is.
        t.maintenance->unbounded = QStringLiteral("/w belongs to project quota 7, which Kelvane did not set and leaves "
                                                  "as it is");
        t.tab->setShown(true);
        QVERIFY2(t.tab->folderNote().contains(QLatin1String("/w belongs to project quota 7, which Kelvane did not set")),
                 qPrintable(t.tab->folderNote()));
        QCOMPARE(changed.size(), 2);
        t.maintenance->unbounded.reset();
        t.tab->setShown(true);
        QVERIFY(t.tab->folderNote().isEmpty());
        QCOMPARE(changed.size(), 3);
    }

    void tabInAWindow()
    {
        ControlTabRig t;
        (void)t.settings.setInteger(K::kControlContainerCPUs, 3);
        (void)t.settings.setInteger(K::kControlContainerMemoryGiB, 7);
        t.make();
        Theme theme(t.settings);
        QQmlEngine engine;
        std::unique_ptr<QQuickWindow> window = tabWindow(engine, t);
        QVERIFY(window);
        const auto find = [&](const char *name) { return test::itemNamed(window->contentItem(), QString::fromLatin1(name)); };
        QCOMPARE(find("controlCPUs")->property("text").toString(), QStringLiteral("Auto"));
        QCOMPARE(find("controlMemory")->property("text").toString(), QStringLiteral("Auto"));
        QVERIFY(!find("controlKeyField")->isVisible());
        QVERIFY(!find("controlWarning")->isVisible());
        int badges = 0;
        for (QQuickItem *badge : test::itemsNamed(window->contentItem(), QStringLiteral("sectionBadge")))
            badges += badge->isVisible() ? 1 : 0;
        QCOMPARE(badges, 1); // tovrix's "BETA"

        t.tab->authMode()->choose(1);
        QTRY_VERIFY(find("controlKeyField")->isVisible());
        QVERIFY(!find("controlKeyStored")->isVisible());
        QVERIFY(!find("controlKeySave")->isEnabled());

        QQuickItem *restart = find("restartButton");
        QTRY_VERIFY(restart->width() > 0);
        test::clickCentre(window.get(), restart);
        QTRY_VERIFY(t.tab->restart()->busy());
        QVERIFY(!restart->isEnabled());
        QVERIFY(!find("recreateButton")->isEnabled());
        QVERIFY(find("reclaimButton")->isEnabled());
        t.maintenance->open("restart");
        QTRY_VERIFY(restart->isEnabled());

        (void)t.settings.setBool(K::kServiceEnabled, false);
        QTRY_VERIFY(find("controlWarning")->isVisible());
        QVERIFY(!restart->isEnabled());
        QVERIFY(!test::itemNamed(find("authModePicker"), QStringLiteral("settingMenu"))->isEnabled());
    }
};

QTEST_MAIN(TestControlTab)
#include "tst_controltab.moc"
