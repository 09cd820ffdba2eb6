/*
 * Holds the table of settings and turns what a store has saved into the value a reader should use.
 * makeEntries() builds the table on the first call of all(), and indexByKey() maps each key to its
 * position there, so find() and entry() point into one constant list. read() ties these together:
 * it finds the entry, passes the stored value through accepted(), and takes the entry's default
 * when nothing acceptable is left. The typed readers sit on read() and settle what to return when
 * no value of their type comes back. Nothing here writes to the store, so a refused value stays
 * there.
 */
#include "SettingsRegistry.h"

#include "Base/TextRules.h"
#include "Settings/SettingsKeys.h"

#include <QtCore/QHash>

#include <cmath>

namespace kelvane::SettingsRegistry {

namespace {

using Type = SettingsStore::Type;
using Value = SettingsStore::Value;

// Goes through QString so that a literal becomes the string alternative of Value; a bare char
// pointer also converts to bool, which Value can hold too.
Value text(const char *raw)
{
    return Value(QString::fromUtf8(raw));
}

// The rule decides how much accepted() will convert. Rule::onlyBool takes a stored bool and
// nothing else, while the other rules also take numbers and the words boolWord() knows.
Entry boolKey(QLatin1StringView key, bool fallback, Rule rule, Tab tab, const char *readers)
{
    Entry e;
    e.key = key;
    e.type = Type::Bool;
    e.fallback = Value(fallback);
    e.rule = rule;
    e.tab = tab;
    e.readers = QString::fromUtf8(readers);
    return e;
}

// Two different defaults meet here. The fallback answers for a key that is unset or holds
// something other than a string; unrecognised answers for a stored string that matches none of the
// choices. Both should be among the choices, since neither is checked against them.
Entry stringChoice(QLatin1StringView key, const char *fallback, const char *unrecognised,
                   std::initializer_list<std::pair<const char *, const char *>> choices, Tab tab, const char *readers)
{
    Entry e;
    e.key = key;
    e.type = Type::String;
    e.fallback = text(fallback);
    e.rule = Rule::oneOf;
    e.unrecognised = text(unrecognised);
    for (const auto &[raw, label] : choices)
        e.choices.append({text(raw), QString::fromUtf8(label)});
    e.tab = tab;
    e.readers = QString::fromUtf8(readers);
    return e;
}

// A fallback of nullopt leaves the entry without a default, so readOptionalString() can report the
// key as absent. An empty QString is a default like any other and reads as present but empty.
Entry stringKey(QLatin1StringView key, std::optional<QString> fallback, Rule rule, Tab tab, const char *readers)
{
    Entry e;
    e.key = key;
    e.type = Type::String;
    if (fallback)
        e.fallback = Value(*fallback);
    e.rule = rule;
    e.tab = tab;
    e.readers = QString::fromUtf8(readers);
    return e;
}

// Rule::oneOf rather than Rule::positive, because 0 is a valid choice ("Never") that the positive
// rule would refuse. A stored number outside the list reads as one day: 7200 gives 86400, not the
// nearest choice.
Entry intervalChoice(QLatin1StringView key, std::initializer_list<std::pair<qint64, const char *>> choices,
                     const char *readers)
{
    Entry e;
    e.key = key;
    e.type = Type::Integer;
    e.fallback = Value(qint64(86400));
    e.rule = Rule::oneOf;
    e.unrecognised = e.fallback;
    for (const auto &[seconds, label] : choices)
        e.choices.append({Value(seconds), QString::fromUtf8(label)});
    e.tab = Tab::chats;
    e.readers = QString::fromUtf8(readers);
    return e;
}

// The bounds are only carried in the entry. accepted() tests that the number is above 0 and does
// not clamp it, so a stored 40 under a maximum of 32 reads as 40.
Entry count(QLatin1StringView key, qint64 fallback, std::optional<qint64> minimum, std::optional<qint64> maximum, Tab tab,
            const char *readers)
{
    Entry e;
    e.key = key;
    e.type = Type::Integer;
    e.fallback = Value(fallback);
    e.rule = Rule::positive;
    e.minimum = minimum;
    e.maximum = maximum;
    e.tab = tab;
    e.readers = QString::fromUtf8(readers);
    return e;
}

// No fallback and no rule are set: accepted() looks only at whether the stored value is a
// QByteArray, and an unset key reads as no value.
Entry dataKey(QLatin1StringView key, const char *readers)
{
    Entry e;
    e.key = key;
    e.type = Type::Data;
    e.tab = Tab::none;
    e.readers = QString::fromUtf8(readers);
    return e;
}

// The key is put together at run time, while boolKey() takes a view of Latin-1 text. It is
// therefore given an empty view, and the finished QString, which owns its text, is assigned
// afterwards.
Entry providerKey(const char *raw)
{
    // For "claude" this gives "kelvane.status.provider.claude.enabled". Code that reads or writes
    // the switch has to join the same three parts to reach the entry.
    const QString key = SettingsKeys::kStatusProviderEnabledPrefix + QLatin1String(raw) + SettingsKeys::kStatusProviderEnabledSuffix;
    Entry e = boolKey(QLatin1StringView(), true, Rule::onlyBool, Tab::agents,
                      "the store's watched status providers, read once at start-up; the Agents tab writes the key "
                      "and updates the store");
    e.key = key;
    return e;
}

// The order of the additions is the order all() lists the entries in. Each key must be added once:
// for a repeated key indexByKey() would keep the later position, while all() would still list
// both.
QList<Entry> makeEntries()
{
    namespace K = SettingsKeys;
    // This local list hides the function all(). The function must not be called from here in any
    // case, because its static list is still being initialised by this very call.
    QList<Entry> all;

    // General.
    all << stringChoice(K::kAppearance, "dark", "dark", {{"system", "System"}, {"light", "Light"}, {"dark", "Dark"}},
                        Tab::general, "the colour scheme of every window");
    all << stringChoice(K::kTextSize, "medium", "medium",
                        {{"small", "Small"}, {"medium", "Default"}, {"large", "Large"}, {"xLarge", "Larger"},
                         {"xxLarge", "Largest"}},
                        Tab::general, "the text size of every window");
    all << stringChoice(K::kColorVision, "standard", "standard",
                        {{"standard", "Standard"},
                         {"deuteranopia", "Deuteranopia (red\u2013green)"},
                         {"protanopia", "Protanopia (red\u2013green)"},
                         {"tritanopia", "Tritanopia (blue\u2013yellow)"}},
                        Tab::general, "the palette of the main window, the home page and the editor's syntax colours");
    // With Rule::plain a stored 0 or "no" turns the badge off, unlike the sound switches below.
    all << boolKey(K::kShowStreak, true, Rule::plain, Tab::general, "the home page's day-streak badge");
    // With Rule::onlyBool a stored 0 or "no" is not taken as off: it is refused, and the default,
    // true, applies. Only a stored bool false silences the sound.
    all << boolKey(K::kPlayDoneSound, true, Rule::onlyBool, Tab::general, "the chat sounds: a chat finished");
    all << boolKey(K::kPlayBlockedSound, true, Rule::onlyBool, Tab::general, "the chat sounds: a chat needs the user");
    all << boolKey(K::kEscalatingAlarm, false, Rule::onlyBool, Tab::general,
                   "the repeating alarm, through the hook installed at start-up");
    all << boolKey(K::kEncouragingTriageLabels, true, Rule::plain, Tab::general, "the to-do list's triage badges and labels");
    all << boolKey(K::kMoveLoggingEnabled, false, Rule::plain, Tab::general, "the move trace log, at every log line");
    all << boolKey(K::kShareAnonymousUsage, true, Rule::onlyBool, Tab::general, "the daily usage heartbeat");
    all << boolKey(K::kSingularityPreparation, false, Rule::plain, Tab::general,
                   "both message senders: the home page's chat bar and the chat composer");

    // The rule removes surrounding white space and treats a blank string as unset. The four
    // numbers are not parsed here, so the reader has to cope with a malformed value.
    all << stringKey(K::kWindowGeometry, std::nullopt, Rule::trimmedNonEmpty, Tab::none,
                     "the main window: its size and place at the last close, restored at launch");

    // Chats.
    all << boolKey(K::kShowDebugLines, false, Rule::plain, Tab::chats, "the chat view: which transcript items show");
    all << boolKey(K::kShowLockEvents, true, Rule::plain, Tab::chats, "the chat view and the tool rows: file-lock lines");
    all << stringChoice(K::kComposerSubmitKey, "modifierSends", "modifierSends",
                        {{"returnSends", "Return"}, {"modifierSends", "Ctrl+Return"}}, Tab::chats,
                        "the chat composer and the home page's chat bar");
    all << intervalChoice(K::kAutoArchivePolicy,
                          {{0, "Never"},
                           {1800, "After 30 minutes"},
                           {3600, "After 1 hour"},
                           {10800, "After 3 hours"},
                           {86400, "After 1 day"},
                           {604800, "After 1 week"}},
                          "the store's auto-archive interval (none for 0), read once at start-up and pushed by the Chats tab");
    all << intervalChoice(K::kArchivedWorktreeCleanupPolicy,
                          {{0, "Never"},
                           {3600, "After 1 hour"},
                           {86400, "After 1 day"},
                           {259200, "After 3 days"},
                           {604800, "After 1 week"},
                           {2592000, "After 1 month"}},
                          "the store's worktree clean-up interval (none for 0), read once at start-up and pushed by the "
                          "Chats tab");

    // Agents.
    {
        // Rule::plain is deliberate in its effect: the choices appended below supply labels but do
        // not restrict what is read. A stored model id that is not in the list comes back
        // unchanged, where Rule::oneOf would replace it.
        Entry model = stringKey(K::kDefaultModel, QStringLiteral("claude-opus-4-8[1m]"), Rule::plain, Tab::agents,
                                "the store's default model, read at start-up and rewritten there when the installed and "
                                "signed-in agent tools call for another");
        // Two ids share the label "Opus 4.8", so a label does not identify a model. Compare and
        // store the id.
        for (const auto &[id, label] :
             std::initializer_list<std::pair<const char *, const char *>>{{"claude-opus-4-8[1m]", "Opus 4.8"},
                                                                          {"claude-opus-4-8", "Opus 4.8"},
                                                                          {"claude-sonnet-4-6", "Sonnet 4.6"},
                                                                          {"claude-haiku-4-5", "Haiku 4.5"},
                                                                          {"gpt-5.5", "GPT-5.5"},
                                                                          {"gpt-5.4", "GPT-5.4"},
                                                                          {"gpt-5.4-mini", "GPT-5.4 Mini"},
                                                                          {"grok-build", "Grok Build"}})
            model.choices.append({text(id), QString::fromUtf8(label)});
        all << model;
    }
    // No choices are listed, so any stored string is returned as it stands, including an empty
    // one.
    all << stringKey(K::kDefaultEffort, QStringLiteral("high"), Rule::plain, Tab::agents,
                     "the store's default effort, read at start-up and rewritten with the model; the Agents tab keeps "
                     "it on the model's ladder");
    all << boolKey(K::kDefaultAuto, false, Rule::plain, Tab::agents, "the store's default auto mode, read at start-up");
    all << boolKey(K::kDefaultAutoShip, false, Rule::plain, Tab::agents, "the store's default autoship, read at start-up");
    // Here the two defaults differ: an unset key shows the indicator everywhere, but a stored
    // string that is neither choice, such as "nowhere", reads as "homeOnly".
    all << stringChoice(K::kStatusVisibility, "everywhere", "homeOnly",
                        {{"everywhere", "Everywhere"}, {"homeOnly", "Only on home view"}}, Tab::agents,
                        "where the service-status indicator shows; the chat view reads it");
    all << boolKey(K::kStatusChatIncidentOverride, true, Rule::plain, Tab::agents,
                   "the chat view: the indicator in a chat during an incident of its model's provider");
    all << providerKey("claude") << providerKey("openai") << providerKey("xai");

    // Sandbox.
    all << boolKey(K::kServiceEnabled, false, Rule::plain, Tab::sandbox,
                   "the container service's master switch: every container decision, the Control conversions and "
                   "snapshot, the Sandbox and Control tabs and the project sheets");
    all << boolKey(K::kSandboxByDefault, false, Rule::plain, Tab::sandbox,
                   "the sandbox option of new projects, while the service is on");
    // A stored 0 or a negative number is refused and reads as 4; a stored double 6.0 is whole and
    // reads as 6.
    all << count(K::kSessionContainerCPUs, 4, 1, 32, Tab::sandbox, "CPUs of a per-chat sandbox container");
    all << count(K::kSessionContainerMemoryGiB, 4, 1, 128, Tab::sandbox, "memory of a per-chat sandbox container, GiB");

    // Control.
    all << boolKey(K::kControlByDefault, false, Rule::plain, Tab::control,
                   "the add-project sheet's Control preset and the Git tab's Control check, while the service is on");
    all << boolKey(K::kTovrixByDefault, false, Rule::plain, Tab::control,
                   "the Tovrix option of new projects, while the service is on");
    all << stringChoice(K::kControlAuthMode, "oauth", "oauth",
                        {{"oauth", "Claude subscription (OAuth)"}, {"apiKey", "Anthropic API key"}}, Tab::control,
                        "how agents in the shared Control container sign in to Claude");
    all << boolKey(K::kSplitControlContainersByBackend, false, Rule::plain, Tab::control,
                   "one shared Control container per kind of agent");
    all << boolKey(K::kVsockControlPlaneEnabled, true, Rule::onlyBool, Tab::control,
                   "the shared container's control channel");
    all << stringChoice(K::kMemoryManagement, "conservative", "conservative",
                        {{"conservative", "Conservative"}, {"balanced", "Balanced"}, {"aggressive", "Aggressive"}},
                        Tab::control, "the memory policy of running sandbox containers");
    all << boolKey(K::kCommandTracingEnabled, false, Rule::plain, Tab::control,
                   "the agent backends: the in-sandbox command tracer");

    // Git.
    all << stringChoice(K::kGitHubAuthMode, "none", "none",
                        {{"none", "None"}, {"token", "Token (HTTPS)"}, {"ssh", "SSH key"}, {"managed", "Kelvane-managed key"}},
                        Tab::git, "the GitHub credentials handed to agents and clones");
    all << boolKey(K::kGitHubSignCommitsSSH, false, Rule::plain, Tab::git, "commit and tag signing with the SSH key");
    all << boolKey(K::kGitHubGhForceSSH, false, Rule::plain, Tab::git, "gh's git protocol in the sandbox");
    all << boolKey(K::kGitHubGitForceSSH, false, Rule::plain, Tab::git, "https GitHub remotes rewritten to SSH in the sandbox");
    all << boolKey(K::kGitHubAvailableInSandbox, true, Rule::onlyBool, Tab::git,
                   "the credentials provisioned into sandbox containers");
    all << stringKey(K::kGitHubSSHConfig, std::nullopt, Rule::trimmedNonEmpty, Tab::git,
                     "extra SSH configuration for GitHub connections");
    // Rule::nonEmpty refuses only the empty string and does no trimming, so the key text comes
    // back exactly as it was written.
    all << stringKey(K::kGitHubManagedPublicKey, std::nullopt, Rule::nonEmpty, Tab::git,
                     "written by the managed key's generator, removed with the key; shown by the Git tab");
    // A blank stored host counts as unset, so clearing the text brings back the default host
    // rather than an empty name.
    all << stringKey(K::kGitHubHost, QString(kGitHubHostDefault), Rule::trimmedNonEmpty, Tab::none,
                     "the GitHub server the credentials are for");
    all << stringKey(K::kGitHubKnownHosts, std::nullopt, Rule::trimmedNonEmpty, Tab::none,
                     "known-hosts lines for that server beyond the public host's keys");

    // Intelligence.
    all << stringChoice(K::kIntelligenceModel, "onDevice", "onDevice",
                        {{"onDevice", "On device"},
                         {"privateCloudCompute", "Remote model"},
                         {"energyAware", "Energy Aware"},
                         {"off", "Off (local summary)"}},
                        Tab::intelligence, "the route of every language-model job");
    all << stringKey(K::kIntelligenceLocalEndpoint, std::nullopt, Rule::trimmedNonEmpty, Tab::intelligence,
                     "the local model's server (loopback only), read by every language-model job");
    all << stringKey(K::kIntelligenceLocalModel, std::nullopt, Rule::trimmedNonEmpty, Tab::intelligence,
                     "the local model's name; unset names the first model the server lists");
    all << stringKey(K::kIntelligenceRemoteEndpoint, std::nullopt, Rule::trimmedNonEmpty, Tab::intelligence,
                     "the remote model's https endpoint, read by every language-model job");
    all << stringKey(K::kIntelligenceRemoteModel, std::nullopt, Rule::trimmedNonEmpty, Tab::intelligence,
                     "the remote model's name; unset names the first model the endpoint lists");
    all << boolKey(K::kSummarizeToolCalls, true, Rule::onlyBool, Tab::intelligence,
                   "the store's tool-call summaries, read at start-up; tool rows read it live");
    all << stringChoice(K::kToolSummaryScope, "bashOnly", "bashOnly", {{"bashOnly", "Bash commands only"}, {"all", "All tool calls"}},
                        Tab::intelligence, "the store's tool summary scope, read at start-up; tool rows read it live");

    // No tab.
    all << count(K::kControlContainerCPUs, 8, std::nullopt, std::nullopt, Tab::none,
                 "the shared Control container and the Control snapshot");
    {
        // The 8 is not what read() gives for an unset key: the flag set below makes it answer with
        // the machine's own memory before it gets to the fallback.
        Entry memory = count(K::kControlContainerMemoryGiB, 8, std::nullopt, std::nullopt, Tab::none,
                             "the shared Control container and the Control snapshot");
        memory.machineMemoryDefault = true;
        all << memory;
    }
    all << stringKey(K::kRegistryUsername, std::nullopt, Rule::trimmedNonEmpty, Tab::none,
                     "the container engine's registry sign-in");
    // The default is an empty string, not an absent one, so readOptionalString() gives a present,
    // empty value when no project has been chosen.
    all << stringKey(K::kHomeLastProjectID, QString(), Rule::plain, Tab::none,
                     "the home page: the project last chosen in its chat bar");
    all << dataKey(K::kPanelsWorking, "the panel layout store: the working layout");
    all << dataKey(K::kPanelsSaved, "the panel layout store: the saved layouts");
    // Under Rule::plain a stored empty string is still a value. The key reads as absent only when
    // it is unset or holds something other than a string.
    all << stringKey(K::kPanelsDefaultID, std::nullopt, Rule::plain, Tab::none, "the panel layout store: the default layout");
    all << stringKey(K::kHeartbeatLastDay, std::nullopt, Rule::plain, Tab::none, "the heartbeat schedule: the last UTC day");
    return all;
}

// Positions are kept instead of pointers, and they stay right because the list is constant once
// built. Building the index calls all(), so the table must never need the index while it is being
// made.
const QHash<QString, qsizetype> &indexByKey()
{
    static const QHash<QString, qsizetype> index = [] {
        QHash<QString, qsizetype> byKey;
        const QList<Entry> &entries = all();
        for (qsizetype i = 0; i < entries.size(); ++i)
            byKey.insert(entries.at(i).key, i);
        return byKey;
    }();
    return index;
}

// Case and surrounding white space do not matter: " YES " is true. Otherwise the text must be a
// whole number, with any non-zero one true, so "-3" is true and "0" false. Words such as "on", and
// text such as "1.0", give nullopt, which lets the default apply.
std::optional<bool> boolWord(const QString &stored)
{
    const QString t = stored.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("yes"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("no"))
        return false;
    bool ok = false;
    if (const qint64 n = t.toLongLong(&ok); ok)
        return n != 0;
    return std::nullopt;
}

// Reads a number from the integer and double alternatives only. A stored string "4" or a bool
// gives nullopt, so an integer key is stricter about its stored type than a plain bool key.
std::optional<qint64> wholeNumber(const Value &stored)
{
    if (const qint64 *i = std::get_if<qint64>(&stored))
        return *i;
    if (const double *d = std::get_if<double>(&stored)) {
        // 4.0 passes as 4 and 4.5 is refused instead of rounded. The limit of 9.0e18 lies just
        // under the largest qint64, about 9.22e18; converting a double beyond that range would be
        // undefined behaviour.
        if (std::isfinite(*d) && std::trunc(*d) == *d && std::abs(*d) < 9.0e18)
            return static_cast<qint64>(*d);
    }
    return std::nullopt;
}

// The comparison covers the held type as well as the value, and strings match exactly: "Dark" is
// not the choice "dark".
bool isChoice(const Entry &e, const Value &value)
{
    for (const Choice &choice : e.choices) {
        if (choice.value == value)
            return true;
    }
    return false;
}

// The stored value as the entry reads it; absent when the default applies.
std::optional<Value> accepted(const Entry &e, const Value &stored)
{
    // Returning nullopt from any case sends read() on to the default; returning a value ends the
    // search there.
    switch (e.type) {
    case Type::Bool: {
        if (const bool *b = std::get_if<bool>(&stored))
            return Value(*b);
        // This test must come before the conversions below, which is what keeps numbers and words
        // from counting as a bool under this rule.
        if (e.rule == Rule::onlyBool)
            return std::nullopt;
        if (const qint64 *i = std::get_if<qint64>(&stored))
            return Value(*i != 0);
        if (const double *d = std::get_if<double>(&stored))
            return Value(*d != 0.0);
        if (const QString *s = std::get_if<QString>(&stored)) {
            if (const std::optional<bool> b = boolWord(*s))
                return Value(*b);
        }
        return std::nullopt;
    }
    case Type::Integer: {
        const std::optional<qint64> n = wholeNumber(stored);
        if (!n)
            return std::nullopt;
        if (e.rule == Rule::positive && *n <= 0)
            return std::nullopt;
        // The number is wrapped again as a qint64 before the comparison, so a stored double 3600.0
        // still matches the choice 3600. A number that is no choice gives the entry's unrecognised
        // value, not nullopt, so the ordinary default is not consulted.
        if (e.rule == Rule::oneOf && !isChoice(e, Value(*n)))
            return e.unrecognised;
        return Value(*n);
    }
    case Type::String: {
        const QString *s = std::get_if<QString>(&stored);
        if (!s)
            return std::nullopt;
        switch (e.rule) {
        case Rule::oneOf:
            // Unlike the type check above, a mismatch here yields the unrecognised value, which
            // may differ from the fallback.
            return isChoice(e, stored) ? stored : e.unrecognised;
        case Rule::trimmedNonEmpty: {
            const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(*s);
            return trimmed.isEmpty() ? std::nullopt : std::optional<Value>(Value(trimmed));
        }
        case Rule::nonEmpty:
            return s->isEmpty() ? std::nullopt : std::optional<Value>(stored);
        // The remaining rules do not constrain strings: the text is returned untrimmed, even when
        // it is empty.
        default:
            return stored;
        }
    }
    case Type::Data:
        if (std::holds_alternative<QByteArray>(stored))
            return stored;
        return std::nullopt;
    case Type::Double:
        if (std::holds_alternative<double>(stored))
            return stored;
        return std::nullopt;
    }
    // Every case above returns, so this line serves only a type value that has no case.
    return std::nullopt;
}

} // namespace

// The list is built on the first call and not changed afterwards, so references and pointers into
// it stay valid until the process tears down its statics.
const QList<Entry> &all()
{
    static const QList<Entry> entries = makeEntries();
    return entries;
}

// Returns nullptr for a key that is not in the table. The pointer refers to the shared list, and
// the caller does not own it.
const Entry *find(const QString &key)
{
    const auto it = indexByKey().constFind(key);
    return it == indexByKey().cend() ? nullptr : &all().at(*it);
}

// The key must be in the registry. The assertion names the offending key in builds that keep
// assertions; use find() where a key may be unknown.
const Entry &entry(const QString &key)
{
    const Entry *found = find(key);
    Q_ASSERT_X(found, "SettingsRegistry::entry", qPrintable(key));
    return *found;
}

// An unset key and a refused stored value end the same way, at the default. The result is empty
// only when the entry has no default, or when an unregistered key is also unset.
std::optional<Value> read(const SettingsStore &store, const QString &key, PhysicalMemoryProvider physicalMemory)
{
    const Entry *e = find(key);
    // An unregistered key gets its raw stored value with no check of type or rule, and a warning
    // names it so that the missing entry is noticed.
    if (!e) {
        qWarning("settings: %s is not in the registry", qPrintable(key));
        return store.value(key);
    }
    if (const std::optional<Value> stored = store.value(key)) {
        if (std::optional<Value> value = accepted(*e, *stored))
            return value;
    }
    // This comes before the fallback so that the machine's figure wins. The provider is called
    // only on this path, not when an acceptable value is stored.
    if (e->machineMemoryDefault)
        return Value(recommendedControlMemoryGiB(physicalMemory()));
    return e->fallback;
}

// A result that is missing or not a bool reads as false. The default still counts, because read()
// has already applied it: an unset key whose default is true gives true.
bool readBool(const SettingsStore &store, const QString &key)
{
    const std::optional<Value> v = read(store, key);
    const bool *b = v ? std::get_if<bool>(&*v) : nullptr;
    return b && *b;
}

// Gives 0 when there is no integer to return. For the interval keys 0 also means "Never", so a
// caller cannot tell the two apart from the result alone.
qint64 readInteger(const SettingsStore &store, const QString &key, PhysicalMemoryProvider physicalMemory)
{
    const std::optional<Value> v = read(store, key, physicalMemory);
    const qint64 *n = v ? std::get_if<qint64>(&*v) : nullptr;
    return n ? *n : 0;
}

// Merges absent and empty into an empty string; call readOptionalString() where the difference
// matters.
QString readString(const SettingsStore &store, const QString &key)
{
    return readOptionalString(store, key).value_or(QString());
}

std::optional<QString> readOptionalString(const SettingsStore &store, const QString &key)
{
    const std::optional<Value> v = read(store, key);
    if (const QString *s = v ? std::get_if<QString>(&*v) : nullptr)
        return *s;
    return std::nullopt;
}

// Returns an empty string when no choice matches, which can happen for the default model, whose
// stored id need not be in the list. The caller then has to show something else, such as the id
// itself.
QString choiceLabel(const Entry &entry, const Value &value)
{
    for (const Choice &choice : entry.choices) {
        if (choice.value == value)
            return choice.label;
    }
    return QString();
}

// The shift divides by 1 GiB and rounds down: 34359738368 bytes give 32, and 16500000000 give 15.
// The answer is the machine's whole memory, not a share of it.
qint64 recommendedControlMemoryGiB(quint64 physicalBytes)
{
    const quint64 whole = physicalBytes >> 30;
    // Less than 1 GiB, including a reported 0, would give 0 GiB, so 8 is used instead and the
    // result is at least 1.
    return whole == 0 ? 8 : static_cast<qint64>(whole);
}

} // namespace kelvane::SettingsRegistry
