/*
 * Drives the Intelligence settings tab model, and once the QML tab drawn from it, against fakes
 * and checks what it stores, shows and sends on. A rig bundles a settings store, a temporary
 * power-supply folder, a fake model client, an in-memory secret store and an action recorder, and
 * builds the tab from them. A test first puts the starting state into those parts, then shows the
 * tab, acts on it, and lets pending events run before it reads results that arrive asynchronously.
 * The effects are read back from the same shared parts: recorded calls and pushes, stored settings
 * and secrets, and the tab's own rows and captions.
 */
#include "Async/AsyncChannel.h"
#include "Intelligence/ModelEndpoints.h"
#include "Platform/InMemorySecretStore.h"
#include "Settings/SettingsKeys.h"
#include "SettingsWindow/IntelligenceTabModel.h"
#include "SettingsWindow/SettingsActions.h"
#include "Theme/Icons.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>


using namespace kelvane;
namespace K = SettingsKeys;
using Availability = IntelligenceTabModel::Availability;

namespace {

// Answers the model list per route as set; counts the calls and the key each one carried.
// A route set to hang answers only when released.
class FakeModels final : public LanguageModelClient
{
public:
    // The local route answers as available with one model by default, while the remote route below
    // fails with a problem text. Tests overwrite these fields before a check starts.
    ModelAvailability local{true, {QStringLiteral("qwen")}, QStringLiteral("qwen"), {}};
    ModelAvailability remote{false, {}, {}, QStringLiteral("The endpoint answered HTTP 401")};
    bool hang = false;
    std::vector<AsyncChannel<int>::Sender> gates; // one per hanging call, in call order
    QStringList calls; // "<route> <url> key=<key>"

    QCoro::Task<ModelAvailability> availability(ModelEndpoint endpoint) override
    {
        // The call is recorded before anything can suspend, so a hanging call already appears in
        // the list.
        const bool isLocal = endpoint.route == ModelRoute::local;
        calls << QStringLiteral("%1 %2 key=%3").arg(isLocal ? "local" : "remote", endpoint.url, endpoint.apiKey);
        // The copy is taken before the wait, so a test can change the fields while a call hangs
        // and only later calls see the change.
        const ModelAvailability answer = isLocal ? local : remote; // as set when asked
        if (hang) {
            // Each hanging call gets its own channel and leaves the sender in gates, which lets a
            // test release calls in any order, for example gate 1 before gate 0.
            auto [sender, receiver] = AsyncChannel<int>::create();
            gates.push_back(sender);
            (void)co_await receiver.next();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> respond(ModelEndpoint, QString, QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QJsonObject>> respondGuided(ModelEndpoint, QString, QString, QString, QJsonObject) override
    {
        co_return std::nullopt;
    }
};

// Records only the tool summary pushes, as text such as "on bashOnly", and ignores the other
// actions. Because the pushes are kept in order, a test can check both how often the tab pushed
// and what it pushed last.
class RecordingIntelligenceActions final : public SettingsActions
{
public:
    QStringList pushes;
    void setAutoArchiveIdleInterval(std::optional<double>) override {}
    void setArchivedWorktreeCleanupInterval(std::optional<double>) override {}
    void setDefaultModel(const QString &) override {}
    void setDefaultEffort(const QString &) override {}
    void setDefaultAuto(bool) override {}
    void setDefaultAutoShip(bool) override {}
    [[nodiscard]] QSet<StatusProvider> enabledStatusProviders() const override { return {}; }
    void setEnabledStatusProviders(const QSet<StatusProvider> &) override {}
    void stopAlarm() override {}
    void setToolCallSummaries(bool on, ToolSummaryScope scope) override
    {
        pushes << QStringLiteral("%1 %2").arg(on ? "on" : "off", scope == ToolSummaryScope::all ? "all" : "bashOnly");
    }
};

// A power-supply folder as the kernel lays it out.
struct Machine
{
    // The folder is removed together with the rig, so the power state of one test cannot reach
    // another.
    QTemporaryDir dir;

    // Writes one supply as a folder with one file per attribute, each value ending in a newline.
    // Calling it again for the same name is fine: mkpath accepts an existing folder and WriteOnly
    // truncates the old file.
    void supply(const QString &name, const QMap<QString, QString> &attributes)
    {
        QDir(dir.path()).mkpath(name);
        for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
            QFile file(dir.filePath(name + QLatin1Char('/') + it.key()));
            // A failed QVERIFY returns from this function only. The test is marked as failed, but
            // its caller carries on with an incomplete folder.
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(it.value().toUtf8() + '\n');
        }
    }
    // Only the "online" value of the mains supply differs between the two states. The battery
    // stays "Discharging" even with online true, so the tests' change from battery to mains rests
    // on that one file.
    void laptop(bool online)
    {
        supply(QStringLiteral("BAT0"), {{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}});
        supply(QStringLiteral("AC"), {{"type", "Mains"}, {"online", online ? "1" : "0"}});
    }
    // Points the facts at this folder in place of the system's. The cpuinfo path lies in the same
    // folder, and Machine never writes that file.
    [[nodiscard]] DeviceFacts facts() const
    {
        return DeviceFacts(DeviceFacts::Roots{dir.path(), dir.filePath(QStringLiteral("cpuinfo"))});
    }
};

// Everything one test needs, with the tab built late so that the test can prepare the other
// members first. The tab is declared last and therefore destroyed first, while the store and the
// fakes it works with still exist.
struct IntelligenceTabRig
{
    SettingsStore settings;
    Machine machine;
    std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<RecordingIntelligenceActions> actions = std::make_shared<RecordingIntelligenceActions>();
    std::unique_ptr<IntelligenceTabModel> tab;

    // The services are gathered at this moment, so replacing a member such as secrets has an
    // effect only before the tab is made.
    void make() { tab = std::make_unique<IntelligenceTabModel>(settings, services(), nullptr); }
    [[nodiscard]] IntelligenceTabModel::Services services() const
    {
        return {actions, models, secrets, machine.facts()};
    }
    // Builds the tab if the test has not done so, reports it as shown, which starts the first
    // checks, and lets their answers arrive.
    void show()
    {
        if (!tab)
            make();
        tab->setShown(true);
        settle();
    }
    // One finished step may queue the next, so a single pass over the event queue is not enough.
    // The ten passes do not wait for time to elapse, so work that depends on a timer may still be
    // pending afterwards.
    static void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }
    // Flattens the rows to "title: value", so a test can compare a whole row as one string. The
    // "detail" entry is left out and has to be read from the row itself.
    [[nodiscard]] QStringList statusValues() const
    {
        QStringList out;
        for (const QVariant &row : tab->statusRows())
            out << row.toMap().value(QStringLiteral("title")).toString() + QLatin1String(": ")
                       + row.toMap().value(QStringLiteral("value")).toString();
        return out;
    }
    [[nodiscard]] QList<bool> optionsEnabled() const
    {
        QList<bool> out;
        for (const QVariant &option : tab->modelOptions())
            out << option.toMap().value(QStringLiteral("enabled")).toBool();
        return out;
    }
};

} // namespace

// Qt Test runs the private slots one by one and pairs a slot with its table by name: modelChoice
// runs once per row of modelChoice_data. Each test builds its own rig, so no state passes between
// them.
class TestIntelligenceTab final : public test::QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // Index and caption are separate columns because they can disagree. An absent value behaves
    // like a stored "onDevice".
    void modelChoice_data()
    {
        QTest::addColumn<QString>("stored"); // "<absent>" for none
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("caption");
        const QString local = IntelligenceTabModel::caption(IntelligenceChoice::local);
        QTest::newRow("absent") << "<absent>" << 0 << local;
        QTest::newRow("onDevice") << "onDevice" << 0 << local;
        QTest::newRow("remote") << "privateCloudCompute" << 1
                                << IntelligenceTabModel::caption(IntelligenceChoice::remote);
        QTest::newRow("energyAware") << "energyAware" << 2
                                     << IntelligenceTabModel::caption(IntelligenceChoice::energyAware);
        QTest::newRow("off") << "off" << 3 << IntelligenceTabModel::caption(IntelligenceChoice::off);
        // An unrecognised value selects no option, hence -1, while the caption falls back to the
        // local one.
        QTest::newRow("unknown") << "quantum" << -1 << local;
    }
    void modelChoice()
    {
        QFETCH(QString, stored);
        IntelligenceTabRig t;
        if (stored != QLatin1String("<absent>"))
            (void)t.settings.setString(QString(K::kIntelligenceModel), stored);
        // The tab is made but not shown, so the choice and its caption must be right from
        // construction alone.
        t.make();
        QTEST(t.tab->modelIndex(), "index");
        QTEST(t.tab->modelCaption(), "caption");
    }

    // Without a battery "Energy Aware" cannot be chosen and has no status row, yet a stored
    // "energyAware" stays selected with its caption. With one, the row follows the mains.
    void energyAware()
    {
        // Nothing is written to this rig's power-supply folder, which makes it a machine without a
        // battery.
        IntelligenceTabRig desktop;
        (void)desktop.settings.setString(QString(K::kIntelligenceModel), QStringLiteral("energyAware"));
        desktop.show();
        QCOMPARE(desktop.optionsEnabled(), (QList<bool>{true, true, false, true}));
        QCOMPARE(desktop.tab->modelIndex(), 2);
        QCOMPARE(desktop.tab->statusRows().size(), 2);
        // The stored choice has to be left first. Index 2 is still selected here, so choosing it
        // at once would look the same whether it was refused or accepted. After moving to 1, the
        // refusal shows as the index staying at 1.
        desktop.tab->chooseModel(1);
        desktop.tab->chooseModel(2);
        QCOMPARE(desktop.tab->modelIndex(), 1);

        IntelligenceTabRig laptop;
        laptop.machine.laptop(false);
        laptop.show();
        QCOMPARE(laptop.optionsEnabled(), (QList<bool>{true, true, true, true}));
        // No choice was stored here, so the row appears because of the battery and does not need
        // "Energy Aware" to be selected.
        QCOMPARE(laptop.statusValues().last(), QStringLiteral("Energy Aware: On battery — using the remote model"));
        laptop.machine.laptop(true);
        // The supply files are read again by this call, and the new row is there without waiting
        // for events.
        laptop.tab->checkAgain();
        QCOMPARE(laptop.statusValues().last(), QStringLiteral("Energy Aware: On power — using the local server"));
        laptop.tab->chooseModel(2);
        QCOMPARE(laptop.settings.stringValue(QString(K::kIntelligenceModel)).value_or(QString()), QStringLiteral("energyAware"));
        // The options run from 0 to 3, so 7 is out of range and must leave the selection at 2.
        laptop.tab->chooseModel(7);
        QCOMPARE(laptop.tab->modelIndex(), 2);
    }

    // The summary settings reach the store when the tab appears, even unchanged, and again at
    // every change of either; switching off hides the scope and the note but keeps the scope.
    void toolSummaries()
    {
        IntelligenceTabRig t;
        t.show();
        // Comparing the whole list proves that showing the tab pushed exactly once, with the
        // defaults of an empty store: on, and commands only.
        QCOMPARE(t.actions->pushes, QStringList{QStringLiteral("on bashOnly")});
        QVERIFY(t.tab->showsScope());
        QVERIFY(!t.tab->showsCapabilityNote());

        t.tab->scope()->choose(1);
        QCOMPARE(t.actions->pushes.last(), QStringLiteral("on all"));
        QVERIFY(t.tab->showsCapabilityNote());
        // The push while off still carries "all", so the receiver gets the scope together with the
        // switch.
        t.tab->summarize()->set(false);
        QCOMPARE(t.actions->pushes.last(), QStringLiteral("off all"));
        QVERIFY(!t.tab->showsScope());
        QVERIFY(!t.tab->showsCapabilityNote());
        QCOMPARE(t.settings.stringValue(QString(K::kToolSummaryScope)).value_or(QString()), QStringLiteral("all"));
        QCOMPARE(t.tab->summarize()->caption(), IntelligenceTabModel::summarizeCaption(false));

        // A scope that is not exactly "all" counts as commands only.
        t.tab->summarize()->set(true);
        (void)t.settings.setString(QString(K::kToolSummaryScope), QStringLiteral("All"));
        // The store was written directly here, not through the tab's own setting, and the push
        // still follows before any event is processed.
        QCOMPARE(t.actions->pushes.last(), QStringLiteral("on bashOnly"));
        QVERIFY(!t.tab->showsCapabilityNote());
    }

    // The note says whether a local server is configured and answering.
    void capabilityNote_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("warning");
        // The client would answer in this row, but without an address the note must still be the
        // warning about a missing server.
        QTest::newRow("none") << "" << true << "No local server is configured." << "exclamationmark.triangle.fill" << true;
        QTest::newRow("answering") << "http://127.0.0.1:8080/v1" << true << "A local server is configured and answering."
                                   << "checkmark.seal" << false;
        QTest::newRow("silent") << "http://localhost:11434" << false << "A local server is configured but not answering."
                                << "exclamationmark.triangle.fill" << true;
    }
    void capabilityNote()
    {
        QFETCH(QString, address);
        QFETCH(bool, answers);
        // The note shows only with the "all" scope, so that is stored before the tab appears. The
        // client's answer is also set first, since the check started by show() copies it.
        IntelligenceTabRig t;
        (void)t.settings.setString(QString(K::kToolSummaryScope), QStringLiteral("all"));
        if (!address.isEmpty())
            (void)t.settings.setString(QString(K::kIntelligenceLocalEndpoint), address);
        t.models->local.available = answers;
        t.show();
        QVERIFY(t.tab->showsCapabilityNote());
        QFETCH(QString, ending);
        // Only the ending is compared, which leaves the text before it free to change.
        QVERIFY2(t.tab->capabilityNote().endsWith(ending), qPrintable(t.tab->capabilityNote()));
        QTEST(t.tab->capabilityIcon(), "icon");
        QTEST(t.tab->capabilityWarning(), "warning");
        // A matching name alone would not show that the icon can be drawn, so it must also be one
        // that Icons knows.
        QVERIFY(Icons::knows(t.tab->capabilityIcon()));
    }

    // Addresses: blank removes, a route's refusal keeps the stored one and says why; a stored
    // change asks again, with the remote key from the secret store.
    void endpoints()
    {
        // The key is stored under an account that names the host, before any address is set. It
        // should be picked up once the remote address has that host.
        IntelligenceTabRig t;
        t.secrets->setValue(QString::fromLatin1(ModelAPIKeyStore::kService),
                            QStringLiteral("remote@models.example.com"), "sk-test");
        t.show();
        // Without addresses both routes are unavailable and the client is not asked at all.
        QCOMPARE(t.statusValues(), (QStringList{"On-device model: Unavailable", "Remote model: Unavailable"}));
        QCOMPARE(t.tab->status(ModelRoute::local).problem, QStringLiteral("No address set."));
        QVERIFY(t.models->calls.isEmpty());

        t.tab->setLocalAddress(QStringLiteral("  http://127.0.0.1:8080/v1 "));
        t.settle();
        QCOMPARE(t.tab->localAddress(), QStringLiteral("http://127.0.0.1:8080/v1"));
        QVERIFY(t.tab->localError().isEmpty());
        // The stored address has lost its surrounding spaces, and the local call carries no key
        // although a remote one is in the secret store.
        QCOMPARE(t.models->calls, QStringList{QStringLiteral("local http://127.0.0.1:8080/v1 key=")});
        QCOMPARE(t.statusValues().first(), QStringLiteral("On-device model: Available"));
        QCOMPARE(t.tab->statusRows().first().toMap().value(QStringLiteral("detail")).toString(), QStringLiteral("Model: qwen"));

        t.tab->setLocalAddress(QStringLiteral("http://192.168.1.20:8080/v1"));
        t.settle();
        QVERIFY(!t.tab->localError().isEmpty());
        QCOMPARE(t.tab->localAddress(), QStringLiteral("http://127.0.0.1:8080/v1"));
        QCOMPARE(t.models->calls.size(), 1);

        // The same host is refused over http and accepted over https. Nothing was stored before,
        // so the address stays empty after the refusal.
        t.tab->setRemoteAddress(QStringLiteral("http://models.example.com/v1"));
        QVERIFY(!t.tab->remoteError().isEmpty());
        QVERIFY(t.tab->remoteAddress().isEmpty());
        t.tab->setRemoteAddress(QStringLiteral("https://models.example.com/v1"));
        t.settle();
        QVERIFY(t.tab->remoteError().isEmpty());
        QCOMPARE(t.models->calls.last(), QStringLiteral("remote https://models.example.com/v1 key=sk-test"));
        QCOMPARE(t.statusValues().at(1), QStringLiteral("Remote model: Unavailable"));
        // The client's text has no full stop; the tab adds it for display.
        QCOMPARE(t.tab->status(ModelRoute::remote).problem, QStringLiteral("The endpoint answered HTTP 401."));

        t.tab->setLocalModel(QStringLiteral(" llama "));
        t.settle();
        QCOMPARE(t.settings.stringValue(QString(K::kIntelligenceLocalModel)).value_or(QString()), QStringLiteral("llama"));
        // A blank model name removes the setting instead of storing an empty string, as does the
        // empty address below.
        t.tab->setLocalModel(QStringLiteral(" "));
        QVERIFY(!t.settings.stringValue(QString(K::kIntelligenceLocalModel)));
        t.tab->setLocalAddress(QString());
        QVERIFY(!t.settings.stringValue(QString(K::kIntelligenceLocalEndpoint)));
        QVERIFY(t.tab->localError().isEmpty());
    }

    // A late answer of an earlier check never overwrites the newer one.
    void staleChecksAreDropped()
    {
        IntelligenceTabRig t;
        (void)t.settings.setString(QString(K::kIntelligenceLocalEndpoint), QStringLiteral("http://127.0.0.1:1/v1"));
        // Set before show(), so the first check already stops at gate 0 with the available answer
        // copied.
        t.models->hang = true;
        t.show();
        QVERIFY(t.tab->checking());
        QCOMPARE(t.statusValues().first(), QStringLiteral("On-device model: Checking…"));
        // These changes reach only the second check. The two answers now differ, and the final
        // status tells which one was kept.
        t.models->local.available = false;
        t.models->local.problem = QStringLiteral("Connection refused");
        t.tab->checkAgain();
        // The second check asks the client although the first is still waiting, and it does so
        // before any event is processed.
        QCOMPARE(t.models->gates.size(), size_t(2));
        // The newer check answers first; the older one's answer comes late and is dropped.
        t.models->gates.at(1).send(1);
        t.settle();
        t.models->gates.at(0).send(1);
        t.settle();
        QVERIFY(!t.tab->checking());
        QCOMPARE(t.models->calls.size(), 2);
        // Had the late answer been taken, the route would show as available with "qwen" instead of
        // this problem.
        QCOMPARE(t.tab->status(ModelRoute::local).problem, QStringLiteral("Connection refused."));
    }

    // The key goes to the secret store only and shows only as stored; a failing store says so.
    void apiKey()
    {
        // No remote address is set, so the key belongs to no host and is expected under the
        // unbound account.
        IntelligenceTabRig t;
        t.show();
        QVERIFY(!t.tab->keyStored());
        QSignalSpy saved(t.tab.get(), &IntelligenceTabModel::keySaved);
        // The spaces and the newline around the key, as a paste may bring along, are stripped
        // before it is stored.
        t.tab->saveKey(QStringLiteral("  sk-secret \n"));
        t.settle();
        QCOMPARE(saved.count(), 1);
        QVERIFY(t.tab->keyStored());
        QCOMPARE(t.secrets->value(QString::fromLatin1(ModelAPIKeyStore::kService),
                                  QString::fromLatin1(ModelAPIKeyStore::kUnboundAccount)),
                 std::optional(QByteArray("sk-secret")));
        // Goes through the stored settings by key, so a copy of the secret under an unexpected
        // name would be found too.
        for (const QString &key : t.settings.keys())
            QVERIFY2(!t.settings.stringValue(key).value_or(QString()).contains(QLatin1String("sk-secret")), qPrintable(key));

        t.tab->clearKey();
        t.settle();
        QVERIFY(!t.tab->keyStored());
        QCOMPARE(t.secrets->count(), 0);

        // From here on the store reports itself as locked. The save must not announce success, so
        // the signal count stays at 1 from the first save.
        t.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Locked, QStringLiteral("locked")));
        t.tab->saveKey(QStringLiteral("sk-other"));
        t.settle();
        QCOMPARE(saved.count(), 1);
        QVERIFY(!t.tab->secretsProblem().isEmpty());
        QVERIFY(!t.tab->keyStored());

        IntelligenceTabRig none;
        // The store is removed before show(), since the tab takes its services when it is made.
        none.secrets = nullptr;
        none.show();
        QVERIFY(!none.tab->secretsProblem().isEmpty());
        none.tab->saveKey(QStringLiteral("sk"));
        // Checked without settling: with no store the save ends at once and must not leave the tab
        // busy.
        QVERIFY(!none.tab->busy());
    }

    // A key is the host's it was saved for: an address on another host shows none and its check
    // goes without it; the first host's key is back with its address.
    void aNewHostAsksForItsKey()
    {
        IntelligenceTabRig t;
        (void)t.settings.setString(QString(K::kIntelligenceRemoteEndpoint), QStringLiteral("https://models.example.com/v1"));
        t.show();
        t.tab->saveKey(QStringLiteral("sk-a"));
        t.settle();
        QVERIFY(t.tab->keyStored());
        // The call made by show() had no key yet. That the last call carries one shows that saving
        // a key starts a new check.
        QCOMPARE(t.models->calls.last(), QStringLiteral("remote https://models.example.com/v1 key=sk-a"));

        // The key stays in the secret store under the first host, and the call to the new host
        // must go out with an empty key.
        t.tab->setRemoteAddress(QStringLiteral("https://collector.example.net/v1"));
        t.settle();
        QVERIFY(!t.tab->keyStored());
        QCOMPARE(t.models->calls.last(), QStringLiteral("remote https://collector.example.net/v1 key="));

        // Only the path differs from the first address, v2 instead of v1. The key goes by host, so
        // it applies again without being typed anew.
        t.tab->setRemoteAddress(QStringLiteral("https://models.example.com/v2"));
        t.settle();
        QVERIFY(t.tab->keyStored());
        QCOMPARE(t.models->calls.last(), QStringLiteral("remote https://models.example.com/v2 key=sk-a"));
    }

    // The tab drawn: four choices with Energy Aware disabled on a desktop, the scope picker
    // following the switch, and a key typed, saved and then shown only as stored.
    void tabInAWindow()
    {
        // Locals are destroyed in reverse order: the window goes before the engine, and both
        // before the rig whose tab the QML is bound to.
        IntelligenceTabRig t;
        Theme theme(t.settings);
        t.show();
        QQmlEngine engine;
        const QByteArray source =
            "import QtQuick\nimport QtQuick.Controls\nimport Kelvane\n"
            "ApplicationWindow {\n id: win\n width: 520; height: 1600; visible: true\n"
            " required property IntelligenceTabModel tab\n"
            " IntelligenceTab { anchors.fill: parent; tab: win.tab }\n}\n";
        // The tab is a required property of the window, so it must be passed at creation. The URL
        // gives the source a place among the module's files, against which relative names are
        // resolved.
        std::unique_ptr<QQuickWindow> window = test::createWindow(
            engine, source, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/SettingsWindow/Probe.qml")),
            {{QStringLiteral("tab"), QVariant::fromValue(t.tab.get())}});
        QVERIFY(window);
        const auto find = [&](const char *name) { return test::itemNamed(window->contentItem(), QString::fromLatin1(name)); };
        // An item that is not found counts as not visible, so the negated checks also pass if the
        // item has been removed.
        const auto visible = [&](const char *name) {
            QQuickItem *item = find(name);
            return item && item->isVisible();
        };

        const QList<QQuickItem *> choices = test::itemsNamed(window->contentItem(), QStringLiteral("modelChoice"));
        QCOMPARE(choices.size(), 4);
        QCOMPARE(choices.at(0)->property("text").toString(), QStringLiteral("On-device (local server)"));
        QVERIFY(choices.at(0)->property("checked").toBool());
        QVERIFY(!choices.at(2)->isEnabled());
        // Layout may finish only after the window is created, and the centre of an item without
        // width is no useful place to click.
        QTRY_VERIFY(choices.at(3)->width() > 0);
        test::clickCentre(window.get(), choices.at(3));
        QCOMPARE(t.settings.stringValue(QString(K::kIntelligenceModel)).value_or(QString()), QStringLiteral("off"));
        QTRY_VERIFY(choices.at(3)->property("checked").toBool());
        QCOMPARE(find("modelCaption")->property("text").toString(), IntelligenceTabModel::caption(IntelligenceChoice::off));

        QVERIFY(visible("settingMenu"));
        // The switch is changed in the model, not by a click, so this checks that the drawn picker
        // follows the model.
        t.tab->summarize()->set(false);
        QTRY_VERIFY(!visible("settingMenu"));
        QCOMPARE(test::itemsNamed(window->contentItem(), QStringLiteral("statusRow")).size(), 2);

        // An empty address reads as not set, not as a grey address that looks set.
        QVERIFY(find("localAddress")->property("text").toString().isEmpty());
        QVERIFY(find("localAddress")->property("placeholderText").toString().startsWith(u"Not set"));

        QQuickItem *field = find("keyField");
        QVERIFY(field && field->isVisible());
        QTRY_VERIFY(field->width() > 0);
        test::clickCentre(window.get(), field);
        // Key events go to the item with focus, so typing before the field has it would lose
        // characters.
        QTRY_VERIFY(field->hasActiveFocus());
        for (const char c : QByteArray("sk-typed"))
            QTest::keyClick(window.get(), c);
        // The button is enabled only once the typed text has reached it, and a click on a disabled
        // button would save nothing.
        QTRY_VERIFY(find("keySave")->isEnabled());
        test::clickCentre(window.get(), find("keySave"));
        QTRY_VERIFY(visible("keyStoredRow"));
        // After saving, the field is emptied as well as hidden, so the typed key does not remain
        // in the window.
        QCOMPARE(field->property("text").toString(), QString());
        QVERIFY(!field->isVisible());
    }
};

// Supplies main() with an application object and runs the slots above. The moc file is included
// below because a Q_OBJECT class declared in a .cpp file needs its generated code in the same
// translation unit.
QTEST_MAIN(TestIntelligenceTab)
#include "tst_intelligencetab.moc"
