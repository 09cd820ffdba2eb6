/*
 * Builds the labels and rows of the model and effort menus from the catalog and the values in
 * force. Its functions keep no state: the same arguments give the same rows, which lets a caller
 * compare old and new menus to detect a change. Rows are made by choiceLabel() or orchestraItem(),
 * and menuMaps() turns the finished list into maps for QML in the same order, so a row's index
 * means the same on both sides.
 */
#include "ModelMenus.h"

#include "Catalog/ModelCatalog.h"
#include "Records/OrchestrationMode.h"

#include <QtCore/QVariantMap>

namespace kelvane::ModelMenus {

QString ChoiceLabel::text() const
{
    // Only the badge gets a space here; suffix and note must bring their own. The unavailable row
    // of orchestraItem() thus reads "Zezariruv  — Requires Kelvane Control", with the spacing
    // coming from its suffix.
    QString line = title;
    if (!badge.isEmpty())
        line += QLatin1Char(' ') + badge;
    return line + suffix + note;
}

ChoiceLabel choiceLabel(const QString &title, const std::optional<QString> &badge, bool isSelected, bool isDefault)
{
    ChoiceLabel label;
    label.title = title;
    label.badge = badge.value_or(QString());
    if (isDefault)
        label.suffix = QString::fromUtf8(kDefaultSuffix);
    // The checkmark wins over the house when a choice is both selected and the default; the suffix
    // set above still marks it as the default.
    if (isSelected)
        label.icon = QString::fromUtf8(kCheckmark);
    else if (isDefault)
        label.icon = QString::fromUtf8(kHouse);
    return label;
}

QList<MenuItem> modelItems(std::optional<BackendID> backend, const QString &effectiveModel,
                           const std::optional<QString> &defaultModel)
{
    const QString house = defaultModel.value_or(QString(ModelCatalog::kFallbackModel));
    QList<MenuItem> items;
    // Without a backend, as when no chat is open, the models of claudeCode are listed. An
    // effective model that is not in the list leaves every row without a checkmark.
    for (const QString &id : ModelCatalog::models(backend.value_or(BackendID::claudeCode))) {
        MenuItem item;
        item.value = id;
        item.label = choiceLabel(ModelCatalog::displayName(id), ModelCatalog::contextBadge(id), id == effectiveModel,
                                 id == house);
        items << item;
    }
    return items;
}

MenuLabel modelLabel(const QString &effectiveModel, const char *hintLead)
{
    MenuLabel label;
    label.shortText = ModelCatalog::displayName(effectiveModel);
    label.text = QStringLiteral("Model: ") + label.shortText;
    label.badge = ModelCatalog::contextBadge(effectiveModel).value_or(QString());
    // The short text and the visible text use the display name, while the name and the hint carry
    // the full one.
    const QString whole = ModelCatalog::fullName(effectiveModel);
    label.name = QStringLiteral("Model: ") + whole;
    label.hint = QString::fromUtf8(hintLead) + QStringLiteral(": ") + whole;
    return label;
}

QList<MenuItem> effortItems(const QString &effectiveModel, const QString &effectiveEffort,
                            const std::optional<QString> &defaultEffort, bool isControlProject)
{
    const QString house = defaultEffort.value_or(QString(ModelCatalog::kFallbackEffort));
    // While the orchestra effort is in force, every ordinary effort is disabled, though still
    // listed with its default mark.
    const bool locked = OrchestrationMode::isOrchestra(effectiveEffort);
    QList<MenuItem> items;
    for (const QString &effort : ModelCatalog::efforts(effectiveModel)) {
        MenuItem item;
        item.value = effort;
        item.label = choiceLabel(ModelCatalog::effortLabel(effort), std::nullopt, effort == effectiveEffort,
                                 effort == house);
        item.enabled = !locked;
        items << item;
    }
    // A default-made item serves as the divider and takes up an index: with three efforts it is
    // row 3 and the orchestra row is 4.
    items << MenuItem{};
    items << orchestraItem(isControlProject, effectiveEffort, defaultEffort);
    return items;
}

MenuItem orchestraItem(bool available, const QString &effectiveEffort, const std::optional<QString> &defaultEffort)
{
    const bool inForce = OrchestrationMode::isOrchestra(effectiveEffort);
    MenuItem item;
    item.value = ModelCatalog::orchestraEffort();
    item.label.title = QStringLiteral("Zezariruv");
    // Being unavailable takes precedence over being the default: the row then explains what it
    // requires and drops the default suffix.
    if (!available) {
        item.label.suffix = QStringLiteral("  \u2014 ");
        item.label.note = QStringLiteral("Requires Kelvane Control");
    } else if (OrchestrationMode::isOrchestra(defaultEffort.value_or(QString(ModelCatalog::kFallbackEffort)))) {
        item.label.suffix = QString::fromUtf8(kDefaultSuffix);
    }
    // The checkmark depends only on the effort in force, so an unavailable row can still carry it.
    item.label.icon = QString::fromLatin1(inForce ? kCheckmark : kSparkles);
    item.enabled = available;
    // The reason for being disabled comes first, even when the effort is in force; otherwise the
    // hint would describe a choice the user cannot make.
    if (!available)
        item.hint = QString::fromUtf8(kOrchestraNotControlHint);
    else if (inForce)
        item.hint = QString::fromUtf8(kOrchestraLockedHint);
    else
        item.hint = QString::fromUtf8(kOrchestraOfferHint);
    return item;
}

MenuLabel effortLabel(const QString &effectiveModel, const QString &effectiveEffort)
{
    MenuLabel label;
    // The orchestra effort stands alone, without the model's noun in front, and sets the flag that
    // lets QML draw it differently.
    if (OrchestrationMode::isOrchestra(effectiveEffort)) {
        label.text = ModelCatalog::effortLabel(effectiveEffort);
        label.shortText = label.text;
        label.orchestra = true;
        label.hint = QString::fromUtf8(kOrchestraOfferHint);
        label.name = label.text;
        return label;
    }
    label.shortText = ModelCatalog::effortLabel(effectiveEffort);
    label.text = ModelCatalog::effortNoun(effectiveModel) + QStringLiteral(": ") + label.shortText;
    label.name = label.text;
    label.hint = QString::fromUtf8(kEffortHint);
    return label;
}

QVariantList menuMaps(const QList<MenuItem> &items)
{
    QVariantList maps;
    for (const MenuItem &item : items) {
        // Every row gets the same keys, dividers included, so a delegate can read any of them
        // without checking the kind of row first. The joined text goes along with its parts, for
        // places that draw a single string.
        maps << QVariantMap{
            {QStringLiteral("divider"), item.isDivider()},
            {QStringLiteral("value"), item.value},
            {QStringLiteral("title"), item.label.title},
            {QStringLiteral("badge"), item.label.badge},
            {QStringLiteral("suffix"), item.label.suffix},
            {QStringLiteral("note"), item.label.note},
            {QStringLiteral("icon"), item.label.icon},
            {QStringLiteral("text"), item.label.text()},
            {QStringLiteral("enabled"), item.enabled},
            {QStringLiteral("hint"), item.hint},
        };
    }
    return maps;
}

} // namespace kelvane::ModelMenus
