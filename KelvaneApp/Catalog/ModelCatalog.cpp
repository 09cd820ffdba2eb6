/*
 * Answers questions about agent models from fixed tables and the shape of the id string, and about
 * archive policies from enums whose values are seconds. The id list drives the rest: modelGroups()
 * cuts it where the backend changes, and wireCatalog() walks those groups and asks the per-model
 * functions for each field. An id without rows in the tables still works, but gets a prettified
 * name, no badge and no alternative. Stored settings are read through SettingsRegistry, and
 * resolvedDefault() fits the stored model and effort to the connected backends. The tables are
 * function-local statics, built on first use.
 */
#include "ModelCatalog.h"

#include "Records/OrchestrationMode.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QHash>

namespace kelvane {

namespace {

// Gives lists and ladders a backend for every string, known or not. resolvedDefault() calls
// backendForModel() itself, because there an unknown stored id must not pass as a Claude model.
BackendID backendOrClaude(const QString &model)
{
    return backendForModel(model).value_or(BackendID::claudeCode);
}

QString upperFirst(const QString &piece)
{
    if (piece.isEmpty())
        return piece;
    // A character outside the basic plane takes two UTF-16 units, and both must reach toUpper()
    // together, since one half alone has no upper case.
    const qsizetype width = piece.at(0).isHighSurrogate() && piece.size() > 1 ? 2 : 1;
    return piece.left(width).toUpper() + piece.mid(width);
}

// The display name of an id outside the table: "claude-sonnet-4-5[1m]" gives "Sonnet 4.5 (1M)".
QString prettify(const QString &id)
{
    QString rest = id;
    if (rest.startsWith(QLatin1String("claude-")))
        rest = rest.mid(7);
    QString suffix;
    const qsizetype open = rest.indexOf(QLatin1Char('['));
    // Only a "]" after the "[" closes it; "x]y[z" has no bracketed part.
    const qsizetype close = open < 0 ? -1 : rest.indexOf(QLatin1Char(']'), open + 1);
    if (open >= 0 && close > open) {
        // For "sonnet-4-5[1m]" open is 10 and close is 13, so mid(11, 2) takes "1m". Text after
        // the "]" is dropped together with the brackets.
        suffix = QStringLiteral(" (") + rest.mid(open + 1, close - open - 1).toUpper() + QLatin1Char(')');
        rest = rest.left(open);
    }
    const QStringList pieces = rest.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    // Nothing is left of an id such as "claude-" or "[1m]", so the id itself is shown instead of
    // an empty name or a bare suffix.
    if (pieces.isEmpty())
        return id;
    QString name = upperFirst(pieces.first());
    // The dots suit version numbers but join words too: "gpt-6-mini" would become "Gpt 6.mini", so
    // an id of that shape needs a row in displayNames() to read well.
    if (pieces.size() > 1)
        name += QLatin1Char(' ') + pieces.mid(1).join(QLatin1Char('.'));
    return name + suffix;
}

// Both Opus 4.8 ids share one name here; fullName() tells them apart by adding the badge.
const QHash<QString, QString> &displayNames()
{
    static const QHash<QString, QString> names{
        {QStringLiteral("claude-opus-4-8[1m]"), QStringLiteral("Opus 4.8")},
        {QStringLiteral("claude-opus-4-8"), QStringLiteral("Opus 4.8")},
        {QStringLiteral("claude-sonnet-4-6"), QStringLiteral("Sonnet 4.6")},
        {QStringLiteral("claude-haiku-4-5"), QStringLiteral("Haiku 4.5")},
        {QStringLiteral("gpt-5.5"), QStringLiteral("GPT-5.5")},
        {QStringLiteral("gpt-5.4"), QStringLiteral("GPT-5.4")},
        {QStringLiteral("gpt-5.4-mini"), QStringLiteral("GPT-5.4 Mini")},
        {QStringLiteral("grok-build"), QStringLiteral("Grok Build")},
    };
    return names;
}

// The pairs are not all mutual: "claude-opus-4-8" leads to "gpt-5.5", which leads back to the
// "[1m]" id. "grok-build" has no row and so no alternative.
const QHash<QString, QString> &alternatives()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("claude-opus-4-8[1m]"), QStringLiteral("gpt-5.5")},
        {QStringLiteral("claude-opus-4-8"), QStringLiteral("gpt-5.5")},
        {QStringLiteral("claude-sonnet-4-6"), QStringLiteral("gpt-5.4")},
        {QStringLiteral("claude-haiku-4-5"), QStringLiteral("gpt-5.4-mini")},
        {QStringLiteral("gpt-5.5"), QStringLiteral("claude-opus-4-8[1m]")},
        {QStringLiteral("gpt-5.4"), QStringLiteral("claude-sonnet-4-6")},
        {QStringLiteral("gpt-5.4-mini"), QStringLiteral("claude-haiku-4-5")},
    };
    return table;
}

} // namespace

namespace ModelCatalog {

// Ids of one backend must stay next to each other, because modelGroups() opens a new group at each
// change of backend and would otherwise split that backend in two.
const QStringList &models()
{
    static const QStringList ids{
        QStringLiteral("claude-opus-4-8[1m]"), QStringLiteral("claude-opus-4-8"), QStringLiteral("claude-sonnet-4-6"),
        QStringLiteral("claude-haiku-4-5"),    QStringLiteral("gpt-5.5"),         QStringLiteral("gpt-5.4"),
        QStringLiteral("gpt-5.4-mini"),        QStringLiteral("grok-build"),
    };
    return ids;
}

// Positions count here: efforts(model) takes the first four entries for Codex, and clampedEffort()
// takes the last as the highest. A level inserted before "xhigh" would push "xhigh" out of the
// Codex ladder.
const QStringList &efforts()
{
    static const QStringList ladder{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high"),
                                    QStringLiteral("xhigh"), QStringLiteral("max")};
    return ladder;
}

const QStringList &grokEfforts()
{
    static const QStringList ladder{QStringLiteral("auto")};
    return ladder;
}

QString orchestraEffort()
{
    return QString(OrchestrationMode::effortSentinel);
}

// resolvedDefault() returns a row without clamping it, so each effort must be on the ladder of its
// model.
const QList<ProviderDefault> &providerDefaults()
{
    static const QList<ProviderDefault> rows{
        {BackendID::claudeCode, QStringLiteral("claude-opus-4-8[1m]"), QStringLiteral("high")},
        {BackendID::codex, QStringLiteral("gpt-5.5"), QStringLiteral("medium")},
        {BackendID::grok, QStringLiteral("grok-build"), QStringLiteral("auto")},
    };
    return rows;
}

QString displayName(const QString &model)
{
    const auto it = displayNames().constFind(model);
    return it != displayNames().cend() ? *it : prettify(model);
}

QStringList efforts(const QString &model)
{
    switch (backendOrClaude(model)) {
    case BackendID::grok:
        return grokEfforts();
    case BackendID::codex:
    case BackendID::codexExec:
        return efforts().mid(0, 4); // up to xhigh
    case BackendID::claudeCode:
        break;
    }
    return efforts();
}

QString clampedEffort(const QString &effort, const QString &model)
{
    // This test must come before the ladder lookup, which would replace an orchestra effort
    // missing from the ladder with the model's highest one.
    if (OrchestrationMode::isOrchestra(effort))
        return effort;
    const QStringList ladder = efforts(model);
    if (ladder.contains(effort))
        return effort;
    // An effort off the ladder goes to the top, not to the nearest level: "max" becomes "xhigh" on
    // the Codex ladder, "low" becomes "auto" on the Grok one, and an empty string is treated the
    // same way.
    return ladder.isEmpty() ? QStringLiteral("high") : ladder.last();
}

qint64 contextWindow(const QString &model)
{
    // The marker is tested before the prefixes, because "claude-opus-4-8[1m]" also starts with
    // "claude-opus-4-8" and would otherwise get 256,000 instead of 1,000,000.
    if (model.contains(QLatin1String("[1m]")))
        return 1'000'000;
    if (model.startsWith(QLatin1String("claude-opus-4-8")))
        return 256'000;
    if (model.startsWith(QLatin1String("gpt-5")))
        return 350'000;
    if (model.startsWith(QLatin1String("grok")))
        return 256'000;
    return 200'000;
}

// Matches whole ids, unlike contextWindow(): "claude-sonnet-4-5[1m]" gets the million-token window
// but no badge, and its name already carries "(1M)" from prettify().
std::optional<QString> contextBadge(const QString &model)
{
    if (model == QLatin1String("claude-opus-4-8[1m]"))
        return QStringLiteral("1M");
    if (model == QLatin1String("claude-opus-4-8"))
        return QStringLiteral("256K");
    return std::nullopt;
}

QString fullName(const QString &model)
{
    const std::optional<QString> badge = contextBadge(model);
    return badge ? displayName(model) + QLatin1Char(' ') + *badge : displayName(model);
}

QString effortNoun(const QString &model)
{
    const std::optional<BackendID> backend = backendForModel(model);
    if (backend && (isCodexFamily(*backend) || *backend == BackendID::grok))
        return QStringLiteral("Reasoning");
    return QStringLiteral("Effort");
}

// A result equal to the input means the effort has no label of its own; wireCatalog() relies on
// this to send only the labels that differ.
QString effortLabel(const QString &effort)
{
    if (OrchestrationMode::isOrchestra(effort))
        return QStringLiteral("Zezariruv");
    if (effort == QLatin1String("auto"))
        return QStringLiteral("Auto");
    return effort;
}

QStringList models(BackendID backend)
{
    // Both Codex backends offer the same ids, so codexExec is compared as codex.
    const BackendID wanted = isCodexFamily(backend) ? BackendID::codex : backend;
    QStringList ids;
    for (const QString &id : models()) {
        if (backendOrClaude(id) == wanted)
            ids << id;
    }
    return ids;
}

QList<QStringList> modelGroups()
{
    QList<QStringList> groups;
    std::optional<BackendID> current;
    for (const QString &id : models()) {
        const BackendID backend = backendOrClaude(id);
        // current starts out empty, so the first id always opens a group and groups.last() below
        // never meets an empty list.
        if (!current || *current != backend) {
            groups.append(QStringList());
            current = backend;
        }
        groups.last() << id;
    }
    return groups;
}

std::optional<QString> crossProviderAlternative(const QString &model)
{
    const auto it = alternatives().constFind(model);
    if (it == alternatives().cend())
        return std::nullopt;
    return *it;
}

QString storedDefaultModel(const SettingsStore &settings)
{
    return SettingsRegistry::readString(settings, SettingsKeys::kDefaultModel);
}

QString storedDefaultEffort(const SettingsStore &settings)
{
    return SettingsRegistry::readString(settings, SettingsKeys::kDefaultEffort);
}

ModelChoice resolvedDefault(const QSet<BackendID> &connected, const SettingsStore &settings)
{
    const QString stored = storedDefaultModel(settings);
    const QString storedEffort = storedDefaultEffort(settings);
    const std::optional<BackendID> backend = backendForModel(stored);
    // While its backend is connected the stored model wins, and only the effort may change: a
    // stored "max" with a Codex model comes back as "xhigh".
    if (backend && connected.contains(*backend))
        return {stored, clampedEffort(storedEffort, stored)};
    // The first connected row wins and brings its own effort, so the stored effort is not carried
    // over. With codex and grok connected but not claudeCode, the result is "gpt-5.5" at "medium".
    for (const ProviderDefault &row : providerDefaults()) {
        if (connected.contains(row.backend))
            return {row.model, row.effort};
    }
    // When no row matches either, the stored pair goes back as it was read, without clamping.
    return {stored, storedEffort};
}

WireModelCatalog wireCatalog()
{
    WireModelCatalog catalog;
    for (const QStringList &group : modelGroups()) {
        QList<WireModelCatalog::Model> wireGroup;
        for (const QString &id : group) {
            WireModelCatalog::Model model;
            model.sku = id;
            model.displayName = displayName(id);
            model.backend = backendOrClaude(id);
            model.contextBadge = contextBadge(id);
            model.contextWindow = contextWindow(id);
            model.efforts = efforts(id);
            model.effortNoun = effortNoun(id);
            for (const QString &effort : model.efforts) {
                const QString label = effortLabel(effort);
                // "high" is its own label and is skipped, while "auto" is entered as "Auto".
                // Models that share a ladder just enter the same pair again.
                if (label != effort)
                    catalog.effortDisplayNames.insert(effort, label);
            }
            wireGroup.append(std::move(model));
        }
        catalog.groups.append(std::move(wireGroup));
    }
    // The loop above sees only efforts on the models' ladders, so the orchestra label is added
    // separately.
    catalog.effortDisplayNames.insert(orchestraEffort(), effortLabel(orchestraEffort()));
    catalog.orchestraSentinel = orchestraEffort();
    catalog.orchestraRequiresControlNote = QStringLiteral("Requires Kelvane Control");
    catalog.fallbackModel = QString(kFallbackModel);
    catalog.fallbackEffort = QString(kFallbackEffort);
    return catalog;
}

} // namespace ModelCatalog

namespace ArchivePolicies {

namespace {

// Serves both enums, because the value of each case is its number of seconds. The match is exact:
// 10800 is after3Hours for auto-archiving but nothing for worktree cleanup, and 3601 is nothing
// for either.
template<class Policy>
std::optional<Policy> fromSeconds(const QList<Policy> &all, qint64 seconds)
{
    for (Policy policy : all) {
        if (static_cast<qint64>(policy) == seconds)
            return policy;
    }
    return std::nullopt;
}

template<class Policy>
std::optional<double> intervalOf(Policy policy)
{
    const qint64 seconds = static_cast<qint64>(policy);
    // Zero is the never case in both enums. Returned as 0.0 it would read as a wait of no length,
    // the opposite of never.
    if (seconds == 0)
        return std::nullopt;
    return static_cast<double>(seconds);
}

} // namespace

// autoArchive() searches this list, so a case added to the enum but not here could not be read
// back from the settings.
const QList<AutoArchivePolicy> &allAutoArchive()
{
    static const QList<AutoArchivePolicy> all{AutoArchivePolicy::never,    AutoArchivePolicy::after30Minutes,
                                              AutoArchivePolicy::afterHour, AutoArchivePolicy::after3Hours,
                                              AutoArchivePolicy::afterDay,  AutoArchivePolicy::afterWeek};
    return all;
}

const QList<ArchivedWorktreeCleanupPolicy> &allWorktreeCleanup()
{
    static const QList<ArchivedWorktreeCleanupPolicy> all{
        ArchivedWorktreeCleanupPolicy::never,      ArchivedWorktreeCleanupPolicy::afterHour,
        ArchivedWorktreeCleanupPolicy::afterDay,   ArchivedWorktreeCleanupPolicy::after3Days,
        ArchivedWorktreeCleanupPolicy::afterWeek,  ArchivedWorktreeCleanupPolicy::afterMonth};
    return all;
}

std::optional<AutoArchivePolicy> autoArchive(qint64 seconds)
{
    return fromSeconds(allAutoArchive(), seconds);
}

std::optional<ArchivedWorktreeCleanupPolicy> worktreeCleanup(qint64 seconds)
{
    return fromSeconds(allWorktreeCleanup(), seconds);
}

QString label(AutoArchivePolicy policy)
{
    switch (policy) {
    case AutoArchivePolicy::never: return QStringLiteral("Never");
    case AutoArchivePolicy::after30Minutes: return QStringLiteral("After 30 minutes");
    case AutoArchivePolicy::afterHour: return QStringLiteral("After 1 hour");
    case AutoArchivePolicy::after3Hours: return QStringLiteral("After 3 hours");
    case AutoArchivePolicy::afterDay: return QStringLiteral("After 1 day");
    case AutoArchivePolicy::afterWeek: return QStringLiteral("After 1 week");
    }
    // Reached only by a number cast to the enum that is none of its cases, which gets an empty
    // label.
    return {};
}

QString label(ArchivedWorktreeCleanupPolicy policy)
{
    switch (policy) {
    case ArchivedWorktreeCleanupPolicy::never: return QStringLiteral("Never");
    case ArchivedWorktreeCleanupPolicy::afterHour: return QStringLiteral("After 1 hour");
    case ArchivedWorktreeCleanupPolicy::afterDay: return QStringLiteral("After 1 day");
    case ArchivedWorktreeCleanupPolicy::after3Days: return QStringLiteral("After 3 days");
    case ArchivedWorktreeCleanupPolicy::afterWeek: return QStringLiteral("After 1 week");
    case ArchivedWorktreeCleanupPolicy::afterMonth: return QStringLiteral("After 1 month");
    }
    return {};
}

std::optional<double> interval(AutoArchivePolicy policy)
{
    return intervalOf(policy);
}

std::optional<double> interval(ArchivedWorktreeCleanupPolicy policy)
{
    return intervalOf(policy);
}

AutoArchivePolicy storedAutoArchive(const SettingsStore &settings)
{
    // A stored 0 is a real choice, never, and is kept; the default replaces only a number that
    // matches no case, such as 7200.
    return autoArchive(SettingsRegistry::readInteger(settings, SettingsKeys::kAutoArchivePolicy))
        .value_or(AutoArchivePolicy::afterDay);
}

ArchivedWorktreeCleanupPolicy storedWorktreeCleanup(const SettingsStore &settings)
{
    return worktreeCleanup(SettingsRegistry::readInteger(settings, SettingsKeys::kArchivedWorktreeCleanupPolicy))
        .value_or(ArchivedWorktreeCleanupPolicy::afterDay);
}

} // namespace ArchivePolicies

} // namespace kelvane
