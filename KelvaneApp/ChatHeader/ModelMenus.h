#pragma once

// The model and effort menus of the composer's controls row, as descriptors of their labels
// and items: which item carries the check mark or the house, which are disabled, and the hints.
// The catalog decides the models, ladders, names, badges and nouns.

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <optional>

namespace kelvane::ModelMenus {

inline constexpr auto kCheckmark = "checkmark";
inline constexpr auto kHouse = "house";
inline constexpr auto kSparkles = "sparkles";
inline constexpr auto kDefaultSuffix = "  (default)";
inline constexpr auto kModelHint = "Model for the next turn";
inline constexpr auto kEffortHint = "Reasoning effort for the next turn";
inline constexpr auto kOrchestraNotControlHint =
    "Zezariruv is a Kelvane Control capability \u2014 clone or move this project under Kelvane Control to enable it.";
inline constexpr auto kOrchestraLockedHint =
    "Zezariruv is on for this chat and can't be turned off \u2014 start a new chat to use a different effort level.";
inline constexpr auto kOrchestraOfferHint =
    "Zezariruv: maximum-effort orchestration. Runs at xhigh and lets the agent fan work out to parallel subagents on "
    "its own for thorough, verified results (uses more tokens).";

// One row of a menu: the title, then the badge and the note in the secondary colour, then the
// suffix; the icon is a symbol name or empty.
struct ChoiceLabel final
{
    QString title;
    QString badge;  // after a space
    QString suffix; // "  (default)", or "  — " before the note
    QString note;   // secondary
    QString icon;

    [[nodiscard]] QString text() const; // the whole row as one line, for tests and accessibility
    friend bool operator==(const ChoiceLabel &, const ChoiceLabel &) = default;
};

[[nodiscard]] ChoiceLabel choiceLabel(const QString &title, const std::optional<QString> &badge, bool isSelected,
                                      bool isDefault);

struct MenuItem final
{
    QString value; // what the store is sent; empty for a divider
    ChoiceLabel label;
    bool enabled = true;
    QString hint;

    [[nodiscard]] bool isDivider() const { return value.isEmpty(); }
    friend bool operator==(const MenuItem &, const MenuItem &) = default;
};

struct MenuLabel final
{
    QString text;
    QString shortText; // the value without its noun ("Opus 4.8", "High"), for a narrow row
    QString badge; // secondary, after a space
    bool orchestra = false; // drawn as the animated label with the orchestra border
    QString hint;
    QString name; // the whole label, badge included, as the accessibility tree gives it

    friend bool operator==(const MenuLabel &, const MenuLabel &) = default;
};

// The models of the chat's backend (Claude without a chat), in catalog order. An effective
// model outside that list leaves every item unchecked.
[[nodiscard]] QList<MenuItem> modelItems(std::optional<BackendID> backend, const QString &effectiveModel,
                                         const std::optional<QString> &defaultModel);
// The hint leads with `hintLead` and names the whole model: "Model for the next turn: Opus 4.8 1M".
[[nodiscard]] MenuLabel modelLabel(const QString &effectiveModel, const char *hintLead = kModelHint);

// The model's ladder, a divider, then the Zezariruv item. While Zezariruv is in force every
// ordinary effort is disabled; outside Control the Zezariruv item is.
[[nodiscard]] QList<MenuItem> effortItems(const QString &effectiveModel, const QString &effectiveEffort,
                                          const std::optional<QString> &defaultEffort, bool isControlProject);
[[nodiscard]] MenuItem orchestraItem(bool available, const QString &effectiveEffort,
                                     const std::optional<QString> &defaultEffort);
[[nodiscard]] MenuLabel effortLabel(const QString &effectiveModel, const QString &effectiveEffort);

// The items as the QML menus read them: one map of their fields each.
[[nodiscard]] QVariantList menuMaps(const QList<MenuItem> &items);

} // namespace kelvane::ModelMenus
