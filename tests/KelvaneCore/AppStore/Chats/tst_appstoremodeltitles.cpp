// The central store with the model-backed intelligence as the application installs it: the
// endpoint comes from the settings, the remote key from the secret store, and a new chat gets
// its title from the model the settings point at.

#include "AppStoreRepo.h"
#include "FakeModelServer.h"
#include "Intelligence/HeuristicTitle.h"
#include "Intelligence/ModelIntelligenceProvider.h"
#include "Intelligence/ModelPrompts.h"
#include "Platform/InMemorySecretStore.h"
#include "Settings/SettingsKeys.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using F = AppStoreFixture;

namespace {

// Wires the provider into the store and hands it back as well. The choice lambda keeps a reference
// to the settings and the client gets a pointer to the network manager, so both must outlive the
// provider's use of them.
std::shared_ptr<ModelIntelligenceProvider> installed(AppStore &store, const SettingsStore &settings,
                                                     QNetworkAccessManager &network,
                                                     std::shared_ptr<SecretStore> secrets)
{
    ModelIntelligenceProvider::Services services;
    services.client = std::make_shared<OpenAICompatibleClient>(&network);
    services.endpoints = std::make_shared<StoredModelEndpoints>(settings, std::move(secrets));
    // Read on each call rather than copied here, so a choice changed after installation is still
    // seen.
    services.choice = [&settings] { return IntelligenceChoices::current(settings); };
    // Fixed to true so that the outcome does not depend on the power state of the machine running
    // the test.
    services.onACPower = [] { return true; };
    auto provider = std::make_shared<ModelIntelligenceProvider>(std::move(services));
    store.setIntelligence(provider);
    return provider;
}

} // namespace

class TestAppStoreModelTitles final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its _data slot by name and runs it once per row, so the two must
    // be renamed together.
    void newChatIsNamedByTheConfiguredModel_data();
    void newChatIsNamedByTheConfiguredModel();
    void remoteEndpointCarriesTheStoredKey();
    void theKeyStaysWithItsHost_data();
    void theKeyStaysWithItsHost();
};

void TestAppStoreModelTitles::newChatIsNamedByTheConfiguredModel_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<bool>("pointed"); // the local endpoint is set to the server
    QTest::addColumn<bool>("byModel");
    QTest::newRow("local model set") << "onDevice" << true << true;
    QTest::newRow("no endpoint set") << "onDevice" << false << false;
    // The endpoint is set here, so the switch alone has to keep the model out of it.
    QTest::newRow("switched off") << "off" << true << false;
}

void TestAppStoreModelTitles::newChatIsNamedByTheConfiguredModel()
{
    QFETCH(QString, choice);
    QFETCH(bool, pointed);
    QFETCH(bool, byModel);
    RepoStore r;
    FakeModelServer server;
    server.setAnswer(QStringLiteral("Flaky Login Test Fix"));
    QNetworkAccessManager network;
    // The settings are written before the provider is installed and the chat starts, so the first
    // title request already meets the row's configuration.
    QVERIFY(r.f.settings.setString(SettingsKeys::kIntelligenceModel, choice).ok());
    if (pointed)
        QVERIFY(r.f.settings.setString(SettingsKeys::kIntelligenceLocalEndpoint, server.baseURL()).ok());
    installed(*r.f.store, r.f.settings, network, std::make_shared<InMemorySecretStore>());

    const QString message = QStringLiteral("fix the flaky login test please");
    const std::optional<SessionID> id = await(r.f.store->startChat(r.project, message, std::nullopt, std::nullopt,
                                                                   std::nullopt, true, std::nullopt, std::nullopt, {}));
    QVERIFY(id);
    const QString title = byModel ? QStringLiteral("Flaky Login Test Fix") : HeuristicTitle::fromMessage(message);
    // The title may land after startChat has finished, so the summary is polled. It is tested for
    // presence before its title is read, since the lookup may yield nothing.
    QVERIFY(F::waitFor([&] { return r.f.store->summary(*id) && r.f.store->summary(*id)->title == title; }));
    // Counts only chat calls made with the title instructions. The count is exact, so a repeated
    // title request fails the test too.
    QCOMPARE(server.chatCalls(ModelPrompts::kTitleInstructions.toString()), byModel ? 1 : 0);
    // With no address or the choice off, even the list of models must not be asked for.
    if (!pointed || choice == QLatin1String("off"))
        QCOMPARE(server.modelListCalls(), 0);
}

void TestAppStoreModelTitles::remoteEndpointCarriesTheStoredKey()
{
    SettingsStore settings;
    // The blanks around the address are deliberate: the key is saved under the trimmed form, and
    // the endpoint must come back trimmed and still find it.
    QVERIFY(
        settings.setString(SettingsKeys::kIntelligenceRemoteEndpoint, QStringLiteral(" https://models.example.com/v1 "))
            .ok());
    QVERIFY(settings.setString(SettingsKeys::kIntelligenceRemoteModel, QStringLiteral("big-model")).ok());
    auto secrets = std::make_shared<InMemorySecretStore>();
    ModelAPIKeyStore keys(secrets, QStringLiteral("https://models.example.com/v1"));
    // An empty optional means the save reported no error. The key's own blanks and newline must be
    // gone when it is read back below.
    QCOMPARE(await(keys.save(QStringLiteral("  sk-test-key \n"))), std::optional<SecretStoreError>());
    StoredModelEndpoints endpoints(settings, secrets);
    const ModelEndpoint remote = await(endpoints.endpoint(ModelRoute::remote));
    QCOMPARE(remote.url, QStringLiteral("https://models.example.com/v1"));
    QCOMPARE(remote.model, QStringLiteral("big-model"));
    QCOMPARE(remote.apiKey, QStringLiteral("sk-test-key"));
    // The key is never in the settings, and the local route never gets it.
    for (const QString &key : settings.keys())
        QVERIFY(!settings.stringValue(key).value_or(QString()).contains(QLatin1String("sk-test")));
    QCOMPARE(await(endpoints.endpoint(ModelRoute::local)).apiKey, QString());
    // A blank key removes the item.
    QCOMPARE(await(keys.save(QStringLiteral("   "))), std::optional<SecretStoreError>());
    // The item must be absent, not present with an empty string.
    QCOMPARE(await(keys.load()).key, std::optional<QString>());
}

// The key goes only to the host it was saved for; one saved before any host is the first
// host's, and then no other's.
void TestAppStoreModelTitles::theKeyStaysWithItsHost_data()
{
    QTest::addColumn<QString>("savedFor"); // empty: saved while no address was set
    QTest::addColumn<QStringList>("asks");  // endpoints asked in turn
    QTest::addColumn<QStringList>("keys");  // the key each was given

    const QString a = QStringLiteral("https://models.example.com/v1");
    const QString b = QStringLiteral("https://collector.example.net/v1");
    // The third ask shows that turning b away neither deletes the key nor binds it to b.
    QTest::newRow("another host") << a << QStringList{a, b, a} << QStringList{"sk-a", "", "sk-a"};
    // Only the host name counts, without regard to case: port 8443 and the path /other differ from
    // the saved address, yet the key is given.
    QTest::newRow("host case and path") << a << QStringList{"https://MODELS.example.com:8443/other"}
                                        << QStringList{"sk-a"};
    // Asking b first binds the key to b, so a gets an empty string and b still gets sk-a on the
    // third ask.
    QTest::newRow("unbound key, first host keeps it") << QString() << QStringList{b, a, b}
                                                      << QStringList{"sk-a", "", "sk-a"};
}

void TestAppStoreModelTitles::theKeyStaysWithItsHost()
{
    QFETCH(QString, savedFor);
    QFETCH(QStringList, asks);
    QFETCH(QStringList, keys);

    SettingsStore settings;
    auto secrets = std::make_shared<InMemorySecretStore>();
    // The key store is a temporary; the key reaches the endpoints below only through the shared
    // secrets.
    QCOMPARE(await(ModelAPIKeyStore(secrets, savedFor).save(QStringLiteral("sk-a"))), std::optional<SecretStoreError>());
    // One object serves all the asks, so it has to pick up each address change from the settings.
    StoredModelEndpoints endpoints(settings, secrets);
    QStringList given;
    for (const QString &url : asks) {
        QVERIFY(settings.setString(SettingsKeys::kIntelligenceRemoteEndpoint, url).ok());
        // Each ask is awaited before the next address is set, so a binding made by the first ask
        // is in place for the second.
        given << await(endpoints.endpoint(ModelRoute::remote)).apiKey;
    }
    QCOMPARE(given, keys);
}

// Runs the tests under a QCoreApplication, which supplies the event loop for network replies
// without needing a display.
QTEST_GUILESS_MAIN(TestAppStoreModelTitles)
#include "tst_appstoremodeltitles.moc"
