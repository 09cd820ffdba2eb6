/*
 * Checks how SettingsRegistry turns what a SettingsStore holds into the value a setting reads as.
 * One table pairs each stored value with the expected result; it drives the data-driven read test,
 * and a second test compares it with the registry's own entries so that neither can gain a key
 * alone. Values are compared as text that carries their type, so an integer cannot pass for a bool
 * or a double. Machine memory comes from a fake whose size is a shared global, so a test whose
 * expectations depend on it sets it before reading. The remaining tests cover the offered labels
 * and the rule that reading changes nothing in the store.
 */
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <optional>

using namespace kelvane;
using Value = SettingsStore::Value;
using OptValue = std::optional<Value>;

// Lets the optional value travel through QTest's data table, which stores its cells by meta type;
// addColumn and QFETCH below both use it.
Q_DECLARE_METATYPE(OptValue)

namespace {

// The shift is done in 64 bits because the sizes built from it do not fit in 32: 36 * kGiB is
// 38654705664.
constexpr quint64 kGiB = quint64(1) << 30;
// Shared and mutable because the fake below is a plain function and has no other way to receive a
// size. The value outlasts a test function, so a test must not rely on what the previous one left
// here.
quint64 g_physicalBytes = 36 * kGiB;
quint64 fakePhysicalMemory() { return g_physicalBytes; }

// The kind goes into the row's name and into the coverage check; it does not decide the expected
// result. Some wrongType rows expect a converted value instead of the default, and some rightType
// rows expect a trimmed one.
enum class Case { absent, rightType, wrongType, outOfRange };

// One stored value and its expected reading. An empty stored means nothing is written to the store
// before the read; an empty expected means the read must yield no value at all, which differs from
// yielding a default.
struct Row
{
    QString key;
    Case kind;
    QString what;
    OptValue stored;
    OptValue expected;
};

// Building the QString first picks the string alternative of Value explicitly, since a bare const
// char * can also convert to bool.
Value s(const char *text) { return Value(QString::fromUtf8(text)); }
// The qint64 parameter widens the int literals used in the rows, so that they land in the integer
// alternative and not in bool or double.
Value i(qint64 n) { return Value(n); }
Value b(bool v) { return Value(v); }
// The length is taken up to the first zero byte, so a sample with embedded zeros cannot be written
// with this helper.
Value d(const char *bytes) { return Value(QByteArray(bytes)); }

// Every key of the registry: what the key reads as while absent, with a value of its own type,
// with a value of another type, and with a value of its type the key does not take.
QList<Row> table()
{
    namespace K = SettingsKeys;
    QList<Row> rows;
    // Takes the registry's Latin-1 key constants. The optionals arrive by value and are moved into
    // the row, so a row can pass {} for absent or a plain Value for a present one.
    const auto add = [&](QLatin1StringView key, Case kind, const char *what, OptValue stored, OptValue expected) {
        rows.append({QString(key), kind, QString::fromUtf8(what), std::move(stored), std::move(expected)});
    };
    // Same as add, for keys that are put together at run time and so exist only as a QString.
    const auto addKey = [&](const QString &key, Case kind, const char *what, OptValue stored, OptValue expected) {
        rows.append({key, kind, QString::fromUtf8(what), std::move(stored), std::move(expected)});
    };

    // General.
    add(K::kAppearance, Case::absent, "", {}, s("dark"));
    add(K::kAppearance, Case::rightType, "light", s("light"), s("light"));
    add(K::kAppearance, Case::rightType, "system", s("system"), s("system"));
    add(K::kAppearance, Case::wrongType, "bool", b(false), s("dark"));
    // Choices are matched with regard to case: "Light" is not "light", so the read falls back to
    // the default "dark".
    add(K::kAppearance, Case::outOfRange, "Light", s("Light"), s("dark"));
    add(K::kTextSize, Case::absent, "", {}, s("medium"));
    add(K::kTextSize, Case::rightType, "xxLarge", s("xxLarge"), s("xxLarge"));
    add(K::kTextSize, Case::wrongType, "integer", i(3), s("medium"));
    add(K::kTextSize, Case::outOfRange, "huge", s("huge"), s("medium"));
    add(K::kColorVision, Case::absent, "", {}, s("standard"));
    add(K::kColorVision, Case::rightType, "tritanopia", s("tritanopia"), s("tritanopia"));
    add(K::kColorVision, Case::wrongType, "data", d("protanopia"), s("standard"));
    add(K::kColorVision, Case::outOfRange, "mono", s("mono"), s("standard"));
    add(K::kShowStreak, Case::absent, "", {}, b(true));
    add(K::kShowStreak, Case::rightType, "false", b(false), b(false));
    add(K::kShowStreak, Case::wrongType, "text", s("sometimes"), b(true));
    // This switch does convert a number: 0 reads as false although the default is true. Compare
    // the sound switches below, where the same 0 is ignored. Which switches convert is fixed key
    // by key in this table, so one row cannot be copied to another key unchecked.
    add(K::kShowStreak, Case::wrongType, "number 0", i(0), b(false));
    // Strict switches: neither the number 0 nor the text "false" turns the sound off. Only a
    // stored bool counts, and the rest reads as the default true.
    for (QLatin1StringView key : {K::kPlayDoneSound, K::kPlayBlockedSound}) {
        add(key, Case::absent, "", {}, b(true));
        add(key, Case::rightType, "false", b(false), b(false));
        add(key, Case::wrongType, "number 0", i(0), b(true));
        add(key, Case::wrongType, "text false", s("false"), b(true));
    }
    add(K::kEscalatingAlarm, Case::absent, "", {}, b(false));
    add(K::kEscalatingAlarm, Case::rightType, "true", b(true), b(true));
    // The number 1 would give true if it were converted; expecting false shows that this key takes
    // only a real bool.
    add(K::kEscalatingAlarm, Case::wrongType, "number 1", i(1), b(false));
    add(K::kEncouragingTriageLabels, Case::absent, "", {}, b(true));
    add(K::kEncouragingTriageLabels, Case::rightType, "false", b(false), b(false));
    add(K::kEncouragingTriageLabels, Case::wrongType, "data", d("x"), b(true));
    add(K::kMoveLoggingEnabled, Case::absent, "", {}, b(false));
    add(K::kMoveLoggingEnabled, Case::rightType, "true", b(true), b(true));
    add(K::kMoveLoggingEnabled, Case::wrongType, "text", s("on please"), b(false));
    add(K::kShareAnonymousUsage, Case::absent, "", {}, b(true));
    add(K::kShareAnonymousUsage, Case::rightType, "false", b(false), b(false));
    add(K::kShareAnonymousUsage, Case::wrongType, "number 0", i(0), b(true));
    add(K::kSingularityPreparation, Case::absent, "", {}, b(false));
    add(K::kSingularityPreparation, Case::rightType, "true", b(true), b(true));
    // A converting switch with default false, so the two true results below can only come from the
    // stored values: the text "yes", and 2.5 as a number other than zero.
    add(K::kSingularityPreparation, Case::wrongType, "text yes", s("yes"), b(true));
    add(K::kSingularityPreparation, Case::wrongType, "double", Value(2.5), b(true));

    // Chats.
    add(K::kShowDebugLines, Case::absent, "", {}, b(false));
    add(K::kShowDebugLines, Case::rightType, "true", b(true), b(true));
    add(K::kShowDebugLines, Case::wrongType, "data", d("1"), b(false));
    add(K::kWindowGeometry, Case::absent, "", {}, {});
    add(K::kWindowGeometry, Case::rightType, "frame", s("40,30,1300,820"), s("40,30,1300,820"));
    add(K::kWindowGeometry, Case::wrongType, "bool", b(true), {});
    // Text made only of spaces counts as no value, so the caller gets an empty optional and not a
    // string of blanks.
    add(K::kWindowGeometry, Case::outOfRange, "blank", s("  "), {});
    add(K::kShowLockEvents, Case::absent, "", {}, b(true));
    add(K::kShowLockEvents, Case::rightType, "false", b(false), b(false));
    add(K::kShowLockEvents, Case::wrongType, "text", s("lots"), b(true));
    add(K::kComposerSubmitKey, Case::absent, "", {}, s("modifierSends"));
    add(K::kComposerSubmitKey, Case::rightType, "returnSends", s("returnSends"), s("returnSends"));
    add(K::kComposerSubmitKey, Case::wrongType, "bool", b(true), s("modifierSends"));
    add(K::kComposerSubmitKey, Case::outOfRange, "enterSends", s("enterSends"), s("modifierSends"));
    add(K::kAutoArchivePolicy, Case::absent, "", {}, i(86400));
    add(K::kAutoArchivePolicy, Case::rightType, "never", i(0), i(0));
    add(K::kAutoArchivePolicy, Case::rightType, "30 minutes", i(1800), i(1800));
    // A double without a fraction is accepted and comes back as an integer: 604800.0 reads as
    // integer 604800, one week in seconds. The fraction 3600.5 below is refused and gives the
    // default 86400.
    add(K::kAutoArchivePolicy, Case::rightType, "whole double", Value(604800.0), i(604800));
    // Numbers in text are not parsed. 3600 seconds is the one-hour choice, yet the string "3600"
    // still gives the default of one day.
    add(K::kAutoArchivePolicy, Case::wrongType, "text", s("3600"), i(86400));
    add(K::kAutoArchivePolicy, Case::wrongType, "fraction", Value(3600.5), i(86400));
    // Being positive is not enough, as only the offered periods count: 7200 seconds would be two
    // hours, which is not among the choices, so the default applies.
    add(K::kAutoArchivePolicy, Case::outOfRange, "7200", i(7200), i(86400));
    add(K::kAutoArchivePolicy, Case::outOfRange, "negative", i(-1), i(86400));
    add(K::kArchivedWorktreeCleanupPolicy, Case::absent, "", {}, i(86400));
    add(K::kArchivedWorktreeCleanupPolicy, Case::rightType, "never", i(0), i(0));
    add(K::kArchivedWorktreeCleanupPolicy, Case::rightType, "month", i(2592000), i(2592000));
    add(K::kArchivedWorktreeCleanupPolicy, Case::wrongType, "bool", b(true), i(86400));
    // The two policies have separate lists: 1800 is valid for auto-archive above but is not
    // offered here, so it falls back to 86400.
    add(K::kArchivedWorktreeCleanupPolicy, Case::outOfRange, "30 minutes", i(1800), i(86400));

    // Agents.
    add(K::kDefaultModel, Case::absent, "", {}, s("claude-opus-4-8[1m]"));
    add(K::kDefaultModel, Case::rightType, "gpt-5.4", s("gpt-5.4"), s("gpt-5.4"));
    // The model name is free text and is returned as stored even when the catalog does not know
    // it, which is why this key has no out-of-range row.
    add(K::kDefaultModel, Case::rightType, "not in the catalog", s("claude-next"), s("claude-next"));
    add(K::kDefaultModel, Case::wrongType, "integer", i(5), s("claude-opus-4-8[1m]"));
    add(K::kDefaultEffort, Case::absent, "", {}, s("high"));
    add(K::kDefaultEffort, Case::rightType, "orchestra", s("orchestra"), s("orchestra"));
    add(K::kDefaultEffort, Case::wrongType, "bool", b(true), s("high"));
    add(K::kDefaultAuto, Case::absent, "", {}, b(false));
    add(K::kDefaultAuto, Case::rightType, "true", b(true), b(true));
    add(K::kDefaultAuto, Case::wrongType, "data", d("true"), b(false));
    add(K::kDefaultAutoShip, Case::absent, "", {}, b(false));
    add(K::kDefaultAutoShip, Case::rightType, "true", b(true), b(true));
    // This switch converts the number 1 to true, while kDefaultAuto above does not turn the bytes
    // "true" into a bool.
    add(K::kDefaultAutoShip, Case::wrongType, "number 1", i(1), b(true));
    add(K::kStatusVisibility, Case::absent, "", {}, s("everywhere"));
    add(K::kStatusVisibility, Case::rightType, "homeOnly", s("homeOnly"), s("homeOnly"));
    add(K::kStatusVisibility, Case::wrongType, "bool", b(true), s("everywhere"));
    // An unknown text does not read as the default here. Absent and wrong-type values give
    // "everywhere", but a string outside the choices gives "homeOnly", so the two fallbacks must
    // be kept apart when this key's handling changes.
    add(K::kStatusVisibility, Case::outOfRange, "Everywhere", s("Everywhere"), s("homeOnly"));
    add(K::kStatusChatIncidentOverride, Case::absent, "", {}, b(true));
    add(K::kStatusChatIncidentOverride, Case::rightType, "false", b(false), b(false));
    add(K::kStatusChatIncidentOverride, Case::wrongType, "text", s("maybe"), b(true));
    // These keys are composed as prefix, provider, suffix, one for each provider. A provider added
    // to the registry needs its name in this list, or tableCoversEveryKey fails for its key.
    for (const char *provider : {"claude", "openai", "xai"}) {
        const QString key = SettingsKeys::kStatusProviderEnabledPrefix + QLatin1String(provider)
            + SettingsKeys::kStatusProviderEnabledSuffix;
        addKey(key, Case::absent, "", {}, b(true));
        addKey(key, Case::rightType, "false", b(false), b(false));
        addKey(key, Case::wrongType, "text false", s("false"), b(true));
        addKey(key, Case::wrongType, "number 0", i(0), b(true));
    }

    // Sandbox.
    add(K::kServiceEnabled, Case::absent, "", {}, b(false));
    add(K::kServiceEnabled, Case::rightType, "true", b(true), b(true));
    add(K::kServiceEnabled, Case::wrongType, "number 1", i(1), b(true));
    add(K::kServiceEnabled, Case::wrongType, "data", d("1"), b(false));
    add(K::kSandboxByDefault, Case::absent, "", {}, b(false));
    add(K::kSandboxByDefault, Case::rightType, "true", b(true), b(true));
    add(K::kSandboxByDefault, Case::wrongType, "text", s("no"), b(false));
    add(K::kSessionContainerCPUs, Case::absent, "", {}, i(4));
    add(K::kSessionContainerCPUs, Case::rightType, "12", i(12), i(12));
    // Only a lower bound is enforced on read: 64 is more than the stepper offers but is returned
    // unchanged, while 0 and -3 below give the default 4.
    add(K::kSessionContainerCPUs, Case::rightType, "above the stepper", i(64), i(64));
    add(K::kSessionContainerCPUs, Case::wrongType, "text", s("12"), i(4));
    add(K::kSessionContainerCPUs, Case::outOfRange, "0", i(0), i(4));
    add(K::kSessionContainerCPUs, Case::outOfRange, "-3", i(-3), i(4));
    add(K::kSessionContainerMemoryGiB, Case::absent, "", {}, i(4));
    add(K::kSessionContainerMemoryGiB, Case::rightType, "16", i(16), i(16));
    // A bool is not taken as the number 1; the result is the default 4.
    add(K::kSessionContainerMemoryGiB, Case::wrongType, "bool", b(true), i(4));
    add(K::kSessionContainerMemoryGiB, Case::outOfRange, "0", i(0), i(4));

    // Control.
    add(K::kControlByDefault, Case::absent, "", {}, b(false));
    add(K::kControlByDefault, Case::rightType, "true", b(true), b(true));
    add(K::kControlByDefault, Case::wrongType, "data", d(""), b(false));
    add(K::kTovrixByDefault, Case::absent, "", {}, b(false));
    add(K::kTovrixByDefault, Case::rightType, "true", b(true), b(true));
    add(K::kTovrixByDefault, Case::wrongType, "text", s("please"), b(false));
    add(K::kControlAuthMode, Case::absent, "", {}, s("oauth"));
    add(K::kControlAuthMode, Case::rightType, "apiKey", s("apiKey"), s("apiKey"));
    add(K::kControlAuthMode, Case::wrongType, "bool", b(true), s("oauth"));
    add(K::kControlAuthMode, Case::outOfRange, "APIKEY", s("APIKEY"), s("oauth"));
    add(K::kSplitControlContainersByBackend, Case::absent, "", {}, b(false));
    add(K::kSplitControlContainersByBackend, Case::rightType, "true", b(true), b(true));
    add(K::kSplitControlContainersByBackend, Case::wrongType, "data", d("x"), b(false));
    add(K::kVsockControlPlaneEnabled, Case::absent, "", {}, b(true));
    add(K::kVsockControlPlaneEnabled, Case::rightType, "false", b(false), b(false));
    add(K::kVsockControlPlaneEnabled, Case::wrongType, "number 0", i(0), b(true));
    add(K::kMemoryManagement, Case::absent, "", {}, s("conservative"));
    add(K::kMemoryManagement, Case::rightType, "aggressive", s("aggressive"), s("aggressive"));
    add(K::kMemoryManagement, Case::wrongType, "integer", i(2), s("conservative"));
    add(K::kMemoryManagement, Case::outOfRange, "Balanced", s("Balanced"), s("conservative"));
    add(K::kCommandTracingEnabled, Case::absent, "", {}, b(false));
    add(K::kCommandTracingEnabled, Case::rightType, "true", b(true), b(true));
    add(K::kCommandTracingEnabled, Case::wrongType, "data", d("x"), b(false));

    // Git.
    add(K::kGitHubAuthMode, Case::absent, "", {}, s("none"));
    add(K::kGitHubAuthMode, Case::rightType, "managed", s("managed"), s("managed"));
    add(K::kGitHubAuthMode, Case::wrongType, "integer", i(1), s("none"));
    add(K::kGitHubAuthMode, Case::outOfRange, "SSH", s("SSH"), s("none"));
    for (QLatin1StringView key : {K::kGitHubSignCommitsSSH, K::kGitHubGhForceSSH, K::kGitHubGitForceSSH}) {
        add(key, Case::absent, "", {}, b(false));
        add(key, Case::rightType, "true", b(true), b(true));
        add(key, Case::wrongType, "data", d("x"), b(false));
    }
    add(K::kGitHubAvailableInSandbox, Case::absent, "", {}, b(true));
    add(K::kGitHubAvailableInSandbox, Case::rightType, "false", b(false), b(false));
    add(K::kGitHubAvailableInSandbox, Case::wrongType, "text no", s("no"), b(true));
    add(K::kGitHubSSHConfig, Case::absent, "", {}, {});
    // Surrounding spaces and line breaks are removed from the result only. The read test also
    // compares the store afterwards, so the padded text must still be there.
    add(K::kGitHubSSHConfig, Case::rightType, "padded", s("  Host github.com\n"), s("Host github.com"));
    add(K::kGitHubSSHConfig, Case::wrongType, "bool", b(true), {});
    add(K::kGitHubSSHConfig, Case::outOfRange, "blank", s(" \n"), {});
    add(K::kGitHubManagedPublicKey, Case::absent, "", {}, {});
    add(K::kGitHubManagedPublicKey, Case::rightType, "key", s("ssh-ed25519 AAAA kelvane-managed"),
        s("ssh-ed25519 AAAA kelvane-managed"));
    add(K::kGitHubManagedPublicKey, Case::wrongType, "data", d("ssh-ed25519"), {});
    add(K::kGitHubManagedPublicKey, Case::outOfRange, "empty", s(""), {});
    add(K::kGitHubHost, Case::absent, "", {}, s("github.com"));
    add(K::kGitHubHost, Case::rightType, "enterprise", s(" git.example.com "), s("git.example.com"));
    add(K::kGitHubHost, Case::wrongType, "integer", i(443), s("github.com"));
    // Blank text falls back to the default host, unlike the SSH config and known hosts keys, which
    // have no default and read as absent.
    add(K::kGitHubHost, Case::outOfRange, "blank", s("  "), s("github.com"));
    add(K::kGitHubKnownHosts, Case::absent, "", {}, {});
    add(K::kGitHubKnownHosts, Case::rightType, "line", s("git.example.com ssh-ed25519 AAAA\n"),
        s("git.example.com ssh-ed25519 AAAA"));
    add(K::kGitHubKnownHosts, Case::wrongType, "bool", b(false), {});
    add(K::kGitHubKnownHosts, Case::outOfRange, "blank", s("\n\n"), {});

    // Intelligence.
    add(K::kIntelligenceModel, Case::absent, "", {}, s("onDevice"));
    add(K::kIntelligenceModel, Case::rightType, "off", s("off"), s("off"));
    add(K::kIntelligenceModel, Case::wrongType, "bool", b(false), s("onDevice"));
    add(K::kIntelligenceModel, Case::outOfRange, "cloud", s("cloud"), s("onDevice"));
    // All four keys share one sample because their text is only trimmed, not checked for form; the
    // model keys accept a URL just as the endpoint keys do.
    for (const QLatin1StringView key : {K::kIntelligenceLocalEndpoint, K::kIntelligenceLocalModel,
                                        K::kIntelligenceRemoteEndpoint, K::kIntelligenceRemoteModel}) {
        add(key, Case::absent, "", {}, {});
        add(key, Case::rightType, "padded", s("  http://127.0.0.1:8080/v1\n"), s("http://127.0.0.1:8080/v1"));
        add(key, Case::wrongType, "integer", i(8080), {});
        add(key, Case::outOfRange, "blank", s(" \n"), {});
    }
    add(K::kSummarizeToolCalls, Case::absent, "", {}, b(true));
    add(K::kSummarizeToolCalls, Case::rightType, "false", b(false), b(false));
    add(K::kSummarizeToolCalls, Case::wrongType, "number 0", i(0), b(true));
    add(K::kToolSummaryScope, Case::absent, "", {}, s("bashOnly"));
    add(K::kToolSummaryScope, Case::rightType, "all", s("all"), s("all"));
    add(K::kToolSummaryScope, Case::wrongType, "bool", b(true), s("bashOnly"));
    add(K::kToolSummaryScope, Case::outOfRange, "ALL", s("ALL"), s("bashOnly"));

    // No tab.
    add(K::kControlContainerCPUs, Case::absent, "", {}, i(8));
    add(K::kControlContainerCPUs, Case::rightType, "12", i(12), i(12));
    add(K::kControlContainerCPUs, Case::wrongType, "text", s("many"), i(8));
    add(K::kControlContainerCPUs, Case::outOfRange, "0", i(0), i(8));
    // The default depends on the machine: with the fake set to 36 GiB the key reads 36. A valid
    // stored number such as 16 wins over it, while a bool or -1 leads back to the 36.
    add(K::kControlContainerMemoryGiB, Case::absent, "36 GiB machine", {}, i(36));
    add(K::kControlContainerMemoryGiB, Case::rightType, "16", i(16), i(16));
    add(K::kControlContainerMemoryGiB, Case::wrongType, "bool", b(true), i(36));
    add(K::kControlContainerMemoryGiB, Case::outOfRange, "-1", i(-1), i(36));
    add(K::kRegistryUsername, Case::absent, "", {}, {});
    add(K::kRegistryUsername, Case::rightType, "padded", s("  me\n"), s("me"));
    add(K::kRegistryUsername, Case::wrongType, "integer", i(7), {});
    add(K::kRegistryUsername, Case::outOfRange, "blank", s("   "), {});
    add(K::kHomeLastProjectID, Case::absent, "", {}, s(""));
    add(K::kHomeLastProjectID, Case::rightType, "id", s("A1"), s("A1"));
    add(K::kHomeLastProjectID, Case::wrongType, "integer", i(1), s(""));
    for (QLatin1StringView key : {K::kPanelsWorking, K::kPanelsSaved}) {
        add(key, Case::absent, "", {}, {});
        // The layout is stored as bytes and returned byte for byte. The same two characters stored
        // as text, in the next row, are the wrong type and read as absent.
        add(key, Case::rightType, "json", d("[]"), d("[]"));
        add(key, Case::wrongType, "text", s("[]"), {});
    }
    add(K::kPanelsDefaultID, Case::absent, "", {}, {});
    add(K::kPanelsDefaultID, Case::rightType, "uuid", s("0F3E"), s("0F3E"));
    // The characters match the accepted row above, but as bytes they are not decoded into text, so
    // the key reads as absent.
    add(K::kPanelsDefaultID, Case::wrongType, "data", d("0F3E"), {});
    add(K::kHeartbeatLastDay, Case::absent, "", {}, {});
    add(K::kHeartbeatLastDay, Case::rightType, "day", s("2026-12-16"), s("2026-12-16"));
    add(K::kHeartbeatLastDay, Case::wrongType, "integer", i(20261216), {});
    return rows;
}

QString caseName(Case kind)
{
    // There is no default label, so the compiler can warn when a new Case lacks a name. The empty
    // return after the switch is reached only by a value outside the enumeration.
    switch (kind) {
    case Case::absent: return QStringLiteral("absent");
    case Case::rightType: return QStringLiteral("right type");
    case Case::wrongType: return QStringLiteral("wrong type");
    case Case::outOfRange: return QStringLiteral("out of range");
    }
    return {};
}

// Gives the text form that the comparisons use. The type comes first, so integer 1, double 1 and
// bool true stay different, and a failed QCOMPARE prints both type and value.
QString shown(const OptValue &value)
{
    // Must come before the visit, which dereferences the optional. A stored string is printed in
    // quotes after the word string, so none can be mistaken for this marker.
    if (!value)
        return QStringLiteral("<absent>");
    // The last branch takes whatever the others did not, and needs toHex; a new alternative in
    // Value needs its own branch. Bytes print as hex, so "[]" becomes data 5b5d. Doubles print
    // with six significant digits, enough for 3600.5 but not to tell apart values that differ
    // further on.
    return std::visit(
        [](const auto &v) -> QString {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return v ? QStringLiteral("bool true") : QStringLiteral("bool false");
            else if constexpr (std::is_same_v<T, qint64>)
                return QStringLiteral("integer ") + QString::number(v);
            else if constexpr (std::is_same_v<T, double>)
                return QStringLiteral("double ") + QString::number(v);
            else if constexpr (std::is_same_v<T, QString>)
                return QStringLiteral("string \"") + v + QLatin1Char('"');
            else
                return QStringLiteral("data ") + QString::fromLatin1(v.toHex());
        },
        *value);
}

} // namespace

// QTest calls the private slots as tests, and pairs a slot with the one of the same name ending in
// _data, running it once for each row that slot adds.
class TestSettingsRegistry final : public QObject
{
    Q_OBJECT

private slots:
    void reading_data()
    {
        // The order of the columns must match the order in which the rows stream their cells, and
        // the names must match those fetched in reading().
        QTest::addColumn<QString>("key");
        QTest::addColumn<OptValue>("stored");
        QTest::addColumn<OptValue>("expected");
        for (const Row &row : table()) {
            // The name joins key, kind and note, so a failing row can be found in the table, for
            // example a key followed by "wrong type number 0". The note is left out when empty, as
            // in most absent rows.
            const QString name = row.key + QLatin1Char(' ') + caseName(row.kind)
                + (row.what.isEmpty() ? QString() : QString(QLatin1Char(' ') + row.what));
            QTest::newRow(qPrintable(name)) << row.key << row.stored << row.expected;
        }
    }

    void reading()
    {
        QFETCH(QString, key);
        QFETCH(OptValue, stored);
        QFETCH(OptValue, expected);
        // Set again for each row, because controlMemoryOnASmallMachine leaves another size behind
        // and the rows for control memory expect 36.
        g_physicalBytes = 36 * kGiB;
        // A new store for each row keeps one row's value from reaching the next.
        SettingsStore store;
        if (stored)
            QVERIFY(store.setValue(key, *stored).ok());
        // Compares type and value together: the whole-double row passes only if the read returns
        // "integer 604800" and not "double 604800".
        QCOMPARE(shown(SettingsRegistry::read(store, key, &fakePhysicalMemory)), shown(expected));
        // Reading leaves what was stored exactly as it was.
        QCOMPARE(shown(store.value(key)), shown(stored));
    }

    // Each key of the registry has its rows above: absent and of another type at least, and
    // every key that takes only some values of its type has an out-of-range row.
    void tableCoversEveryKey()
    {
        const QList<Row> rows = table();
        for (const SettingsRegistry::Entry &entry : SettingsRegistry::all()) {
            // A set, since a key may have several rows of one kind and only the presence of the
            // kind matters.
            QSet<Case> cases;
            for (const Row &row : rows) {
                if (row.key == entry.key)
                    cases.insert(row.kind);
            }
            QVERIFY2(cases.contains(Case::absent) && cases.contains(Case::rightType) && cases.contains(Case::wrongType),
                     qPrintable(entry.key));
            // These are the rules under which a value of the right type can still be refused. A
            // new rule of that sort has to be added here, or its keys could go without an
            // out-of-range row unnoticed.
            const bool restricted = entry.rule == SettingsRegistry::Rule::oneOf
                || entry.rule == SettingsRegistry::Rule::positive || entry.rule == SettingsRegistry::Rule::nonEmpty
                || entry.rule == SettingsRegistry::Rule::trimmedNonEmpty;
            if (restricted)
                QVERIFY2(cases.contains(Case::outOfRange), qPrintable(entry.key));
        }
        // The other direction: a row whose key was renamed or removed in the registry fails here
        // by name.
        for (const Row &row : rows)
            QVERIFY2(SettingsRegistry::find(row.key), qPrintable(row.key + QStringLiteral(" is not in the registry")));
    }

    void controlMemoryOnASmallMachine()
    {
        // One byte short of a GiB holds no whole GiB, so a default taken from the machine would be
        // 0; the expected reading is 8.
        g_physicalBytes = kGiB - 1;
        SettingsStore store;
        QCOMPARE(SettingsRegistry::readInteger(store, SettingsKeys::kControlContainerMemoryGiB, &fakePhysicalMemory), 8);
        // Half a GiB is dropped, not rounded up: 36.5 GiB reads as 36.
        g_physicalBytes = 36 * kGiB + kGiB / 2;
        QCOMPARE(SettingsRegistry::readInteger(store, SettingsKeys::kControlContainerMemoryGiB, &fakePhysicalMemory), 36);
    }

    // The choices the settings window offers, with their labels, in order.
    void choices_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("appearance") << QString(SettingsKeys::kAppearance) << QStringList{"System", "Light", "Dark"};
        QTest::newRow("text size") << QString(SettingsKeys::kTextSize)
                                   << QStringList{"Small", "Default", "Large", "Larger", "Largest"};
        QTest::newRow("colour vision") << QString(SettingsKeys::kColorVision)
                                       << QStringList{"Standard", "Deuteranopia (red\u2013green)",
                                                      "Protanopia (red\u2013green)", "Tritanopia (blue\u2013yellow)"};
        QTest::newRow("send key") << QString(SettingsKeys::kComposerSubmitKey) << QStringList{"Return", "Ctrl+Return"};
        QTest::newRow("auto-archive") << QString(SettingsKeys::kAutoArchivePolicy)
                                      << QStringList{"Never", "After 30 minutes", "After 1 hour", "After 3 hours",
                                                     "After 1 day", "After 1 week"};
        // There is no 30-minute entry here, in line with the table row where 1800 is out of range
        // for this key.
        QTest::newRow("worktree clean-up") << QString(SettingsKeys::kArchivedWorktreeCleanupPolicy)
                                           << QStringList{"Never", "After 1 hour", "After 1 day", "After 3 days",
                                                          "After 1 week", "After 1 month"};
        QTest::newRow("status visibility") << QString(SettingsKeys::kStatusVisibility)
                                           << QStringList{"Everywhere", "Only on home view"};
    }

    void choices()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, labels);
        QStringList found;
        // Only the labels are collected, in registry order, so a missing, extra or moved choice
        // fails. The values behind the labels are exercised by the table, not here.
        for (const SettingsRegistry::Choice &choice : SettingsRegistry::entry(key).choices)
            found << choice.label;
        QCOMPARE(found, labels);
    }

    // An empty store reads as the defaults everywhere, and reading every key of a store full of
    // values of the wrong type changes nothing in it.
    void readersNeverWrite()
    {
        g_physicalBytes = 36 * kGiB;
        SettingsStore store;
        // Connected before the first read, so that a change signal from any later step is
        // recorded.
        QSignalSpy changes(&store, &SettingsStore::valueChanged);
        for (const SettingsRegistry::Entry &entry : SettingsRegistry::all())
            (void)SettingsRegistry::read(store, entry.key);
        // Reading unset keys must not write their defaults back, or the store would now hold keys.
        QVERIFY(store.keys().isEmpty());
        // Bytes serve as the wrong type for every entry that is not itself Data, and text for
        // those that are. A number would not do, since some switches convert it: 0 would turn
        // kShowStreak off instead of giving its default.
        for (const SettingsRegistry::Entry &entry : SettingsRegistry::all())
            QVERIFY(store.setValue(entry.key, entry.type == SettingsStore::Type::Data ? Value(QStringLiteral("x"))
                                                                                      : Value(QByteArray("x")))
                        .ok());
        // Drops the signals caused by the writes just made, so the final count covers the reads
        // alone.
        changes.clear();
        for (const SettingsRegistry::Entry &entry : SettingsRegistry::all()) {
            const OptValue before = store.value(entry.key);
            const OptValue read = SettingsRegistry::read(store, entry.key, &fakePhysicalMemory);
            // Entries with a machine-dependent default are expected to give 36, from the fake; the
            // others give their own fallback, which may be no value at all.
            QCOMPARE(shown(read), shown(entry.machineMemoryDefault ? OptValue(Value(qint64(36))) : entry.fallback));
            QCOMPARE(shown(store.value(entry.key)), shown(before));
        }
        // Catches a read that writes and then restores the old value, which the comparison before
        // and after would miss.
        QCOMPARE(changes.count(), 0);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include has to follow
// the class, because a Q_OBJECT class defined in a source file gets its generated code compiled in
// from there.
QTEST_GUILESS_MAIN(TestSettingsRegistry)
#include "tst_settingsregistry.moc"
