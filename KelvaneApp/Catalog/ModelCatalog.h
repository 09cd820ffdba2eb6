#pragma once

#include "Domain/CoreIdentifiers.h"
#include "Sync/WireModelCatalog.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace kelvane {

class SettingsStore;

// The agent models the application offers: names, effort ladders, context windows, badges,
// cross-provider stand-ins, and the default model of new chats. A model is its id string;
// its backend follows from backendForModel(). Pure functions, except the readers of the
// settings, which read them at the moment of the call.
namespace ModelCatalog {

inline constexpr QLatin1StringView kFallbackModel{"claude-opus-4-8[1m]"};
inline constexpr QLatin1StringView kFallbackEffort{"high"};

[[nodiscard]] const QStringList &models();     // in menu order
[[nodiscard]] const QStringList &efforts();    // lowest first
[[nodiscard]] const QStringList &grokEfforts();
[[nodiscard]] QString orchestraEffort();

struct ProviderDefault final
{
    BackendID backend;
    QString model;
    QString effort;
};
[[nodiscard]] const QList<ProviderDefault> &providerDefaults(); // in priority order

[[nodiscard]] QString displayName(const QString &model);
[[nodiscard]] QStringList efforts(const QString &model);
// Zezariruv efforts and efforts the model takes pass unchanged; anything else becomes the
// model's highest effort.
[[nodiscard]] QString clampedEffort(const QString &effort, const QString &model);
[[nodiscard]] qint64 contextWindow(const QString &model); // tokens
[[nodiscard]] std::optional<QString> contextBadge(const QString &model);
// The name and its badge, as one: "Opus 4.8 1M" and "Opus 4.8 256K" are two models.
[[nodiscard]] QString fullName(const QString &model);
[[nodiscard]] QString effortNoun(const QString &model);
[[nodiscard]] QString effortLabel(const QString &effort);
[[nodiscard]] QStringList models(BackendID backend);
[[nodiscard]] QList<QStringList> modelGroups();
[[nodiscard]] std::optional<QString> crossProviderAlternative(const QString &model);

// kelvane.defaultModel, else the fallback model.
[[nodiscard]] QString storedDefaultModel(const SettingsStore &settings);
// kelvane.defaultEffort, else "high".
[[nodiscard]] QString storedDefaultEffort(const SettingsStore &settings);

struct ModelChoice final
{
    QString model;
    QString effort;
    friend bool operator==(const ModelChoice &, const ModelChoice &) = default;
};
// The model and effort of new chats, given the backends whose tool is installed and signed in.
[[nodiscard]] ModelChoice resolvedDefault(const QSet<BackendID> &connected, const SettingsStore &settings);

[[nodiscard]] WireModelCatalog wireCatalog();

} // namespace ModelCatalog

// How long a finished chat may stay idle before it is archived.
enum class AutoArchivePolicy : qint64 {
    never = 0,
    after30Minutes = 1800,
    afterHour = 3600,
    after3Hours = 10800,
    afterDay = 86400,
    afterWeek = 604800,
};

// How long an archived chat keeps its worktree on disk.
enum class ArchivedWorktreeCleanupPolicy : qint64 {
    never = 0,
    afterHour = 3600,
    afterDay = 86400,
    after3Days = 259200,
    afterWeek = 604800,
    afterMonth = 2592000,
};

// The cases in order, their labels, their intervals (none for never) and their stored forms.
namespace ArchivePolicies {

[[nodiscard]] const QList<AutoArchivePolicy> &allAutoArchive();
[[nodiscard]] const QList<ArchivedWorktreeCleanupPolicy> &allWorktreeCleanup();

[[nodiscard]] std::optional<AutoArchivePolicy> autoArchive(qint64 seconds);
[[nodiscard]] std::optional<ArchivedWorktreeCleanupPolicy> worktreeCleanup(qint64 seconds);

[[nodiscard]] QString label(AutoArchivePolicy policy);
[[nodiscard]] QString label(ArchivedWorktreeCleanupPolicy policy);

[[nodiscard]] std::optional<double> interval(AutoArchivePolicy policy);
[[nodiscard]] std::optional<double> interval(ArchivedWorktreeCleanupPolicy policy);

// kelvane.autoArchivePolicy / kelvane.archivedWorktreeCleanupPolicy; afterDay when absent or
// not one of the listed numbers of seconds.
[[nodiscard]] AutoArchivePolicy storedAutoArchive(const SettingsStore &settings);
[[nodiscard]] ArchivedWorktreeCleanupPolicy storedWorktreeCleanup(const SettingsStore &settings);

} // namespace ArchivePolicies

} // namespace kelvane
