/*
 * Checks the model catalog and the archive policies through their public functions, with tables of
 * inputs and expected results. Each slot ending in _data fills the rows for the slot of the same
 * name, which fetches the columns by their string names, so the two must agree on name and type.
 * Tests that depend on stored settings build a fresh SettingsStore per row and write to it through
 * one helper, so rows share no state. The wire catalog test then checks that the same names,
 * windows and fallbacks reach the structure meant for sending.
 */
#include "Catalog/ModelCatalog.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

using StoredValue = std::optional<SettingsStore::Value>;

// An empty optional writes nothing, so the key stays absent and the code under test has to use its
// default. That is a different case from a stored value of the wrong type, which other rows cover.
void store(SettingsStore &settings, QLatin1StringView key, const StoredValue &value)
{
    if (value)
        QVERIFY(settings.setValue(key, *value).ok());
}

} // namespace

// Makes the optional known to Qt's meta-type system, through which addColumn and QFETCH carry it.
// The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(StoredValue)

class TestModelCatalog final : public QObject
{
    Q_OBJECT

private slots:
    void displayNames_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        // An id listed in the table takes its name from there, so this one shows no "(1M)". The id
        // in the "bracket suffix" row goes through the general rule instead and does show it.
        QTest::newRow("table 1m") << "claude-opus-4-8[1m]" << "Opus 4.8";
        QTest::newRow("table opus") << "claude-opus-4-8" << "Opus 4.8";
        QTest::newRow("table mini") << "gpt-5.4-mini" << "GPT-5.4 Mini";
        QTest::newRow("table grok") << "grok-build" << "Grok Build";
        // The general rule: "claude-" is dropped, the bracket is cut off, "sonnet-4-5" becomes
        // "Sonnet 4.5" with the two numbers joined by a dot, and the bracket text returns in
        // capitals as "(1M)".
        QTest::newRow("bracket suffix") << "claude-sonnet-4-5[1m]" << "Sonnet 4.5 (1M)";
        QTest::newRow("outside the table with bracket") << "claude-opus-5[1m]" << "Opus 5 (1M)";
        QTest::newRow("claude prefix dropped") << "claude-opus-4-1" << "Opus 4.1";
        QTest::newRow("other vendor") << "gpt-4o" << "Gpt 4o";
        // Only the first letter of the whole name is raised: "my-model" gives "My model", not "My
        // Model".
        QTest::newRow("no prefix") << "my-model" << "My model";
        // With nothing left after the prefix the id comes back unchanged, so a name is not blank
        // unless the id is. "claude-[1m]" below is the same case with a bracket.
        QTest::newRow("prefix alone") << "claude-" << "claude-";
        QTest::newRow("empty pieces skipped") << "a--b-" << "A b";
        // A closing bracket ahead of the opening one forms no suffix, so the text stays whole. In
        // the next row the search has to pass the early "]" and pair "[" with the one after it.
        QTest::newRow("close before open") << "x]y[z" << "X]y[z";
        QTest::newRow("close before and after open") << "a]b[c]" << "A]b (C)";
        QTest::newRow("bracket only") << "claude-[1m]" << "claude-[1m]";
        QTest::newRow("empty brackets") << "m[]" << "M ()";
        QTest::newRow("empty id") << "" << "";
    }
    void displayNames()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QCOMPARE(ModelCatalog::displayName(id), name);
    }

    void effortsAndClamping_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("effort");
        QTest::addColumn<QString>("clamped");
        QTest::addColumn<QStringList>("ladder");
        const QStringList all{"low", "medium", "high", "xhigh", "max"};
        const QStringList codex{"low", "medium", "high", "xhigh"};
        // An effort missing from the model's ladder becomes the ladder's last step: "max" is not
        // on the codex ladder, so it turns into "xhigh". On grok the only step is "auto", so
        // "high" becomes that.
        QTest::newRow("max on gpt") << "gpt-5.5" << "max" << "xhigh" << codex;
        QTest::newRow("high on grok") << "grok-build" << "high" << "auto" << QStringList{"auto"};
        // The orchestra sentinel and its older spelling "ultracode" pass through clamping although
        // no ladder lists them. Clamping them like other unknown efforts would silently turn the
        // mode off.
        QTest::newRow("orchestra on grok") << "grok-build" << "orchestra" << "orchestra" << QStringList{"auto"};
        QTest::newRow("legacy sentinel on gpt") << "gpt-5.4" << "ultracode" << "ultracode" << codex;
        // The sentinel is recognised despite capitals and surrounding whitespace, yet handed back
        // exactly as given, not normalised.
        QTest::newRow("sentinel spelled loosely") << "gpt-5.4" << " Orchestra\n" << " Orchestra\n" << codex;
        QTest::newRow("unknown backend keeps") << "my-model" << "medium" << "medium" << all;
        QTest::newRow("unknown effort on claude") << "claude-haiku-4-5" << "turbo" << "max" << all;
        QTest::newRow("codex by name") << "some-codex-model" << "max" << "xhigh" << codex;
        QTest::newRow("o3 is codex") << "o3-pro" << "low" << "low" << codex;
        // Ordinary efforts get no such leniency: "High" does not match "high", counts as unknown
        // and lands on the top step, "max".
        QTest::newRow("case of the effort matters") << "claude-opus-4-8" << "High" << "max" << all;
    }
    void effortsAndClamping()
    {
        QFETCH(QString, model);
        QFETCH(QString, effort);
        QFETCH(QString, clamped);
        QFETCH(QStringList, ladder);
        QCOMPARE(ModelCatalog::efforts(model), ladder);
        QCOMPARE(ModelCatalog::clampedEffort(effort, model), clamped);
    }

    void windowsBadgesAndNouns_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<qint64>("window");
        QTest::addColumn<QString>("badge"); // empty: none
        QTest::addColumn<QString>("noun");
        QTest::addColumn<QString>("alternative"); // empty: none
        // The "[1m]" suffix has to be tested before the opus prefix, because this id matches both
        // and would otherwise get 256,000.
        QTest::newRow("1m wins over the prefix") << "claude-opus-4-8[1m]" << qint64(1'000'000) << "1M" << "Effort" << "gpt-5.5";
        QTest::newRow("opus") << "claude-opus-4-8" << qint64(256'000) << "256K" << "Effort" << "gpt-5.5";
        QTest::newRow("sonnet") << "claude-sonnet-4-6" << qint64(200'000) << "" << "Effort" << "gpt-5.4";
        QTest::newRow("haiku") << "claude-haiku-4-5" << qint64(200'000) << "" << "Effort" << "gpt-5.4-mini";
        // Alternatives are not strict pairs: plain opus leads to gpt-5.5, but gpt-5.5 leads back
        // to the 1M opus.
        QTest::newRow("gpt 5.5") << "gpt-5.5" << qint64(350'000) << "" << "Reasoning" << "claude-opus-4-8[1m]";
        QTest::newRow("gpt mini") << "gpt-5.4-mini" << qint64(350'000) << "" << "Reasoning" << "claude-haiku-4-5";
        QTest::newRow("gpt 5.4") << "gpt-5.4" << qint64(350'000) << "" << "Reasoning" << "claude-sonnet-4-6";
        QTest::newRow("grok") << "grok-build" << qint64(256'000) << "" << "Reasoning" << "";
        // The suffix alone is enough for the large window, but not for a badge or an alternative,
        // which this unlisted id lacks.
        QTest::newRow("other 1m") << "someone[1m]" << qint64(1'000'000) << "" << "Effort" << "";
        QTest::newRow("other") << "my-model" << qint64(200'000) << "" << "Effort" << "";
        // The noun and the window follow different tests: "gpt-4o" is close enough to codex for
        // "Reasoning", but gets the general 200,000 window rather than the 350,000 of the gpt-5
        // ids.
        QTest::newRow("gpt-4 is no gpt-5") << "gpt-4o" << qint64(200'000) << "" << "Reasoning" << "";
    }
    void windowsBadgesAndNouns()
    {
        QFETCH(QString, model);
        QFETCH(qint64, window);
        QFETCH(QString, badge);
        QFETCH(QString, noun);
        QFETCH(QString, alternative);
        QCOMPARE(ModelCatalog::contextWindow(model), window);
        QCOMPARE(ModelCatalog::contextBadge(model).value_or(QString()), badge);
        QCOMPARE(ModelCatalog::effortNoun(model), noun);
        QCOMPARE(ModelCatalog::crossProviderAlternative(model).value_or(QString()), alternative);
    }

    void effortLabels_data()
    {
        QTest::addColumn<QString>("effort");
        QTest::addColumn<QString>("label");
        QTest::newRow("orchestra") << "orchestra" << "Zezariruv";
        QTest::newRow("legacy") << "ultracode" << "Zezariruv";
        QTest::newRow("auto") << "auto" << "Auto";
        QTest::newRow("Auto is not auto") << "Auto" << "Auto";
        // An effort without a label of its own is returned as it is, without raising its first
        // letter.
        QTest::newRow("xhigh stays") << "xhigh" << "xhigh";
    }
    void effortLabels()
    {
        QFETCH(QString, effort);
        QFETCH(QString, label);
        QCOMPARE(ModelCatalog::effortLabel(effort), label);
    }

    void modelsPerBackendAndGroups()
    {
        // Both codex backends offer this one list, which is why modelGroups() has three groups and
        // not one per backend.
        const QStringList gpt{"gpt-5.5", "gpt-5.4", "gpt-5.4-mini"};
        QCOMPARE(ModelCatalog::models(BackendID::codex), gpt);
        QCOMPARE(ModelCatalog::models(BackendID::codexExec), gpt);
        QCOMPARE(ModelCatalog::models(BackendID::grok), QStringList{"grok-build"});
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(ModelCatalog::models(BackendID::claudeCode),
                 (QStringList{"claude-opus-4-8[1m]", "claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5"}));
        const QList<QStringList> groups = ModelCatalog::modelGroups();
        QCOMPARE(groups.size(), 3);
        QCOMPARE(groups.at(0), ModelCatalog::models(BackendID::claudeCode));
        QCOMPARE(groups.at(1), gpt);
        QCOMPARE(groups.at(2), QStringList{"grok-build"});
    }

    void resolvedDefault_data()
    {
        QTest::addColumn<QList<BackendID>>("connected");
        QTest::addColumn<StoredValue>("storedModel");
        QTest::addColumn<StoredValue>("storedEffort");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("effort");
        const StoredValue none;
        // The stored Claude model cannot run on grok, so the connected backend's own model
        // replaces it, with "auto" as its effort.
        QTest::newRow("grok only") << QList{BackendID::grok} << StoredValue(QStringLiteral("claude-opus-4-8[1m]")) << none
                                   << "grok-build" << "auto";
        // Grok is listed first here and codex still wins, so the preference is fixed in the
        // catalog and does not come from the order of connection.
        QTest::newRow("codex before grok") << QList{BackendID::grok, BackendID::codex} << none << none << "gpt-5.5"
                                           << "medium";
        QTest::newRow("stored claude effort kept") << QList{BackendID::claudeCode} << none
                                                   << StoredValue(QStringLiteral("xhigh")) << "claude-opus-4-8[1m]"
                                                   << "xhigh";
        QTest::newRow("nothing connected, nothing stored") << QList<BackendID>{} << none << none << "claude-opus-4-8[1m]"
                                                           << "high";
        // With no backend connected the stored pair is returned untouched. "max" survives on
        // gpt-5.5 here, while the next row, with codex connected, lowers it to "xhigh".
        QTest::newRow("nothing connected keeps unclamped")
            << QList<BackendID>{} << StoredValue(QStringLiteral("gpt-5.5")) << StoredValue(QStringLiteral("max"))
            << "gpt-5.5" << "max";
        QTest::newRow("stored gpt clamped") << QList{BackendID::codex} << StoredValue(QStringLiteral("gpt-5.5"))
                                            << StoredValue(QStringLiteral("max")) << "gpt-5.5" << "xhigh";
        // Replacing the model discards the stored effort too. "high" is on the codex ladder and
        // clamping would have kept it, yet the result is "medium", the default that goes with the
        // new model.
        QTest::newRow("only codex replaces opus") << QList{BackendID::codex}
                                                  << StoredValue(QStringLiteral("claude-opus-4-8[1m]"))
                                                  << StoredValue(QStringLiteral("high")) << "gpt-5.5" << "medium";
        // An unknown model is replaced even though a backend is connected, and its "low" goes with
        // it, giving "high".
        QTest::newRow("unknown stored model") << QList{BackendID::claudeCode} << StoredValue(QStringLiteral("my-model"))
                                              << StoredValue(QStringLiteral("low")) << "claude-opus-4-8[1m]" << "high";
        // A stored effort that is not a string counts as absent.
        QTest::newRow("effort of another type") << QList{BackendID::claudeCode} << none << StoredValue(qint64(3))
                                                << "claude-opus-4-8[1m]" << "high";
    }
    void resolvedDefault()
    {
        QFETCH(QList<BackendID>, connected);
        QFETCH(StoredValue, storedModel);
        QFETCH(StoredValue, storedEffort);
        QFETCH(QString, model);
        QFETCH(QString, effort);
        SettingsStore settings;
        store(settings, SettingsKeys::kDefaultModel, storedModel);
        store(settings, SettingsKeys::kDefaultEffort, storedEffort);
        // The set has no order, so the result cannot depend on how a row lists its backends.
        const QSet<BackendID> set(connected.cbegin(), connected.cend());
        QCOMPARE(ModelCatalog::resolvedDefault(set, settings), (ModelCatalog::ModelChoice{model, effort}));
    }

    void wireCatalog()
    {
        const WireModelCatalog catalog = ModelCatalog::wireCatalog();
        QCOMPARE(catalog.groups.size(), 3);
        QCOMPARE(catalog.groups.at(0).size(), 4);
        QCOMPARE(catalog.groups.at(1).size(), 3);
        QCOMPARE(catalog.groups.at(2).size(), 1);
        const WireModelCatalog::Model &opus = catalog.groups.at(0).at(0);
        QCOMPARE(opus.sku, QStringLiteral("claude-opus-4-8[1m]"));
        QCOMPARE(opus.displayName, QStringLiteral("Opus 4.8"));
        QCOMPARE(opus.backend, BackendID::claudeCode);
        QCOMPARE(opus.contextBadge, std::optional<QString>(QStringLiteral("1M")));
        QCOMPARE(opus.contextWindow, 1'000'000);
        // Called without a model, efforts() gives the full ladder, which is also what a Claude
        // model gets.
        QCOMPARE(opus.efforts, ModelCatalog::efforts());
        QCOMPARE(opus.effortNoun, QStringLiteral("Effort"));
        const WireModelCatalog::Model &grok = catalog.groups.at(2).at(0);
        QCOMPARE(grok.backend, BackendID::grok);
        QCOMPARE(grok.efforts, QStringList{"auto"});
        QCOMPARE(grok.effortNoun, QStringLiteral("Reasoning"));
        // Only efforts whose shown name differs from the raw value are sent. The older "ultracode"
        // is left out, although effortLabel() still labels it.
        QCOMPARE(catalog.effortDisplayNames,
                 (QMap<QString, QString>{{"auto", "Auto"}, {"orchestra", "Zezariruv"}}));
        QCOMPARE(catalog.orchestraSentinel, QStringLiteral("orchestra"));
        QCOMPARE(catalog.orchestraRequiresControlNote, QStringLiteral("Requires Kelvane Control"));
        // The same pair that resolvedDefault() gives with nothing connected and nothing stored, so
        // a receiver falls back to the same choice.
        QCOMPARE(catalog.fallbackModel, QStringLiteral("claude-opus-4-8[1m]"));
        QCOMPARE(catalog.fallbackEffort, QStringLiteral("high"));
    }

    void storedPolicies_data()
    {
        QTest::addColumn<StoredValue>("stored");
        QTest::addColumn<qint64>("autoArchive");
        QTest::addColumn<qint64>("cleanup");
        QTest::newRow("absent") << StoredValue() << qint64(86400) << qint64(86400);
        // Zero is a real choice, "never", and must not be confused with an absent key, which means
        // one day (86400 seconds).
        QTest::newRow("never") << StoredValue(qint64(0)) << qint64(0) << qint64(0);
        QTest::newRow("7200 is no case") << StoredValue(qint64(7200)) << qint64(86400) << qint64(86400);
        QTest::newRow("999 is no case") << StoredValue(qint64(999)) << qint64(86400) << qint64(86400);
        // The two policies accept different lists. Half an hour is valid for archiving only, so
        // cleanup falls back to 86400; the month below, 30 times 86400, is valid for cleanup only.
        QTest::newRow("listed in one only") << StoredValue(qint64(1800)) << qint64(1800) << qint64(86400);
        QTest::newRow("month") << StoredValue(qint64(2592000)) << qint64(86400) << qint64(2592000);
        // A double counts if it is whole. 3600.5 is rejected and not cut down to 3600.
        QTest::newRow("a whole double") << StoredValue(3600.0) << qint64(3600) << qint64(3600);
        QTest::newRow("a fraction") << StoredValue(3600.5) << qint64(86400) << qint64(86400);
        // Neither the string "0" nor false is read as the number zero. Converting them would turn
        // a malformed setting into "never" and switch the policy off.
        QTest::newRow("a string") << StoredValue(QStringLiteral("0")) << qint64(86400) << qint64(86400);
        QTest::newRow("a bool") << StoredValue(false) << qint64(86400) << qint64(86400);
    }
    void storedPolicies()
    {
        QFETCH(StoredValue, stored);
        QFETCH(qint64, autoArchive);
        QFETCH(qint64, cleanup);
        SettingsStore settings;
        // The same value goes under both keys, so a single row shows how each policy treats it.
        store(settings, SettingsKeys::kAutoArchivePolicy, stored);
        store(settings, SettingsKeys::kArchivedWorktreeCleanupPolicy, stored);
        const AutoArchivePolicy a = ArchivePolicies::storedAutoArchive(settings);
        const ArchivedWorktreeCleanupPolicy c = ArchivePolicies::storedWorktreeCleanup(settings);
        // The enumerators carry their length in seconds as their value, so the cast can be
        // compared with the column directly.
        QCOMPARE(static_cast<qint64>(a), autoArchive);
        QCOMPARE(static_cast<qint64>(c), cleanup);
        // never means no interval; everything else its seconds
        QCOMPARE(ArchivePolicies::interval(a),
                 autoArchive == 0 ? std::optional<double>() : std::optional<double>(double(autoArchive)));
        QCOMPARE(ArchivePolicies::interval(c),
                 cleanup == 0 ? std::optional<double>() : std::optional<double>(double(cleanup)));
    }

    void policyLabels()
    {
        // The labels are gathered in the order the list function returns, so this checks the order
        // as well as the wording.
        QStringList autoLabels;
        for (AutoArchivePolicy p : ArchivePolicies::allAutoArchive())
            autoLabels << ArchivePolicies::label(p);
        QCOMPARE(autoLabels, (QStringList{"Never", "After 30 minutes", "After 1 hour", "After 3 hours", "After 1 day",
                                          "After 1 week"}));
        QStringList cleanupLabels;
        for (ArchivedWorktreeCleanupPolicy p : ArchivePolicies::allWorktreeCleanup())
            cleanupLabels << ArchivePolicies::label(p);
        QCOMPARE(cleanupLabels, (QStringList{"Never", "After 1 hour", "After 1 day", "After 3 days", "After 1 week",
                                             "After 1 month"}));
    }
};

// Runs on a QCoreApplication, so the test needs no display. The moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestModelCatalog)
#include "tst_modelcatalog.moc"
