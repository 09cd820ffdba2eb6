#include "ProviderStatus/StatusIndicatorSettings.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <QtTest/QtTest>

using namespace kelvane;

using Stored = QMap<QString, SettingsStore::Value>;
Q_DECLARE_METATYPE(Stored)

class TestStatusIndicatorSettings final : public QObject
{
    Q_OBJECT

private slots:
    void providerKeys()
    {
        QCOMPARE(StatusIndicatorSettings::providerKey(StatusProvider::claude),
                 QStringLiteral("kelvane.status.provider.claude.enabled"));
        QCOMPARE(StatusIndicatorSettings::providerKey(StatusProvider::openai),
                 QStringLiteral("kelvane.status.provider.openai.enabled"));
        QCOMPARE(StatusIndicatorSettings::providerKey(StatusProvider::xai),
                 QStringLiteral("kelvane.status.provider.xai.enabled"));
    }

    void storedSettings_data()
    {
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<QList<StatusProvider>>("enabled");
        QTest::addColumn<StatusIndicatorVisibility>("visibility");
        QTest::addColumn<bool>("override");
        const QList<StatusProvider> all{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai};
        QTest::newRow("nothing stored") << Stored{} << all << StatusIndicatorVisibility::everywhere << true;
        QTest::newRow("a stored false removes")
            << Stored{{"kelvane.status.provider.openai.enabled", false}}
            << QList{StatusProvider::claude, StatusProvider::xai} << StatusIndicatorVisibility::everywhere << true;
        QTest::newRow("other types keep") << Stored{{"kelvane.status.provider.claude.enabled", qint64(0)},
                                                    {"kelvane.status.provider.xai.enabled", QStringLiteral("false")}}
                                          << all << StatusIndicatorVisibility::everywhere << true;
        QTest::newRow("true keeps") << Stored{{"kelvane.status.provider.xai.enabled", true}} << all
                                    << StatusIndicatorVisibility::everywhere << true;
        QTest::newRow("home only") << Stored{{"kelvane.status.visibility", QStringLiteral("homeOnly")},
                                             {"kelvane.status.chatIncidentOverride", false}}
                                   << all << StatusIndicatorVisibility::homeOnly << false;
        QTest::newRow("unknown visibility") << Stored{{"kelvane.status.visibility", QStringLiteral("Everywhere")}}
                                            << all << StatusIndicatorVisibility::homeOnly << true;
        // A value of another type reads as the default, as for every key.
        QTest::newRow("visibility of another type") << Stored{{"kelvane.status.visibility", true}} << all
                                                    << StatusIndicatorVisibility::everywhere << true;
    }
    void storedSettings()
    {
        QFETCH(Stored, stored);
        QFETCH(QList<StatusProvider>, enabled);
        QFETCH(StatusIndicatorVisibility, visibility);
        QFETCH(bool, override);
        SettingsStore settings;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            QVERIFY(settings.setValue(it.key(), it.value()).ok());
        QCOMPARE(StatusIndicatorSettings::storedEnabledProviders(settings),
                 QSet<StatusProvider>(enabled.cbegin(), enabled.cend()));
        QCOMPARE(StatusIndicatorSettings::storedVisibility(settings), visibility);
        QCOMPARE(StatusIndicatorSettings::storedChatIncidentOverride(settings), override);
    }

    void providersOfModels_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("provider"); // empty: none
        QTest::newRow("claude") << "claude-opus-4-8" << "claude";
        QTest::newRow("gpt") << "gpt-5.5" << "openai";
        QTest::newRow("codex") << "my-codex" << "openai";
        QTest::newRow("grok") << "grok-build" << "xai";
        QTest::newRow("unknown") << "llama" << "";
    }
    void providersOfModels()
    {
        QFETCH(QString, model);
        QFETCH(QString, provider);
        const std::optional<StatusProvider> p = StatusProviders::forModel(model);
        QCOMPARE(p ? toRawValue(*p) : QString(), provider);
        QCOMPARE(StatusProviders::forModel(std::nullopt), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestStatusIndicatorSettings)
#include "tst_statusindicatorsettings.moc"
