#pragma once

#include "Platform/SystemMemory.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QLatin1StringView>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// Every kelvane.* settings key with its type, its default, how a value of another type or one
// that names no choice reads, the choices the settings window offers with their labels, the tab
// that edits it and who reads it. The key names are in Settings/SettingsKeys.h; everything else
// about a key is said here once, and every reader reads through read() or its typed forms.
//
// Readers never write: a key stays absent (or keeps whatever another version stored) until a
// control or one of the named writers stores a value.
namespace SettingsRegistry {

inline constexpr QLatin1StringView kGitHubHostDefault{"github.com"};

// The settings tab that edits a key; none for keys only their own views and stores write.
enum class Tab { general, chats, agents, sandbox, control, git, intelligence, none };

enum class Rule {
    // Bool: a bool, or a number (not zero is true) or a text "true", "yes", "false", "no" or a
    // number. Integer: a whole number (also when stored as a double). String: any text.
    // Anything else reads as the default.
    plain,
    // Bool only: nothing but a stored bool counts.
    onlyBool,
    // Integer: 0 or less reads as the default too.
    positive,
    // Integer or string: one of the choices; any other value of the right type reads as the
    // entry's unrecognised value.
    oneOf,
    // String: trimmed of white space and newlines; empty counts as absent.
    trimmedNonEmpty,
    // String: empty counts as absent.
    nonEmpty,
};

struct Choice final
{
    SettingsStore::Value value;
    QString label;
};

struct Entry final
{
    QString key;
    SettingsStore::Type type = SettingsStore::Type::Bool;
    // What a reader uses while the key is absent; absent itself for keys without a default.
    std::optional<SettingsStore::Value> fallback;
    Rule rule = Rule::plain;
    // For oneOf: the reading of a value of the right type that names no choice.
    std::optional<SettingsStore::Value> unrecognised;
    QList<Choice> choices; // in the order the settings window offers them
    Tab tab = Tab::none;
    QString readers;
    // The default is the machine's physical memory in whole GiB (8 below 1 GiB).
    bool machineMemoryDefault = false;
    // The range a stepper offers; a stored value outside it is shown as stored.
    std::optional<qint64> minimum;
    std::optional<qint64> maximum;
};

// In the order of the settings window's tabs, then the keys no tab edits.
[[nodiscard]] const QList<Entry> &all();
[[nodiscard]] const Entry *find(const QString &key);
[[nodiscard]] const Entry &entry(const QString &key); // the key must be in the registry

// The value every reader sees for the key: the stored value when it has the key's type and
// passes its rule, else the default (absent for a key without one).
[[nodiscard]] std::optional<SettingsStore::Value> read(const SettingsStore &store, const QString &key,
                                                       PhysicalMemoryProvider physicalMemory = &SystemMemory::physicalBytes);

[[nodiscard]] bool readBool(const SettingsStore &store, const QString &key);
[[nodiscard]] qint64 readInteger(const SettingsStore &store, const QString &key,
                                 PhysicalMemoryProvider physicalMemory = &SystemMemory::physicalBytes);
// Empty for a string key without a default and no usable value.
[[nodiscard]] QString readString(const SettingsStore &store, const QString &key);
[[nodiscard]] std::optional<QString> readOptionalString(const SettingsStore &store, const QString &key);

// The label of the choice with this value; empty when the value names no choice.
[[nodiscard]] QString choiceLabel(const Entry &entry, const SettingsStore::Value &value);

// Whole GiB of physical memory, rounded down; 8 below 1 GiB.
[[nodiscard]] qint64 recommendedControlMemoryGiB(quint64 physicalBytes);

} // namespace SettingsRegistry
} // namespace kelvane
