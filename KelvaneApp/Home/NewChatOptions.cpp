/*
 * Works out a new chat's settings in layers and builds the menus, labels and toggles from the
 * result. The user's pick comes first, then the stored default, then a catalogue constant for the
 * model and the effort. The control builders and click handlers go through the effective functions
 * and don't read the overrides themselves, so what is shown and what is chosen agree. Nothing is
 * stored between calls.
 */
#include "NewChatOptions.h"

#include "Catalog/ModelCatalog.h"
#include "Records/OrchestrationMode.h"

namespace kelvane::NewChatOptions {

QString effectiveModel(const Inputs &in)
{
    // A pick that is set but empty still wins, since value_or looks at presence and not at
    // content.
    return in.modelOverride.value_or(in.defaultModel.value_or(QString(ModelCatalog::kFallbackModel)));
}

QString effectiveEffort(const Inputs &in)
{
    const QString asked = in.effortOverride.value_or(in.defaultEffort.value_or(QString(ModelCatalog::kFallbackEffort)));
    const QString clamped = ModelCatalog::clampedEffort(asked, effectiveModel(in));
    // Tested after clamping, so the outcome for this model decides. Outside Control an orchestra
    // value is turned into a plain effort, with the fallback if none resolves.
    if (!OrchestrationMode::isOrchestra(clamped) || in.controlProject)
        return clamped;
    return OrchestrationMode::resolvedEffort(clamped).value_or(QString(ModelCatalog::kFallbackEffort));
}

bool effectiveAuto(const Inputs &in)
{
    // A Control project wins even over an override of false.
    return in.controlProject || in.autoOverride.value_or(in.defaultAuto);
}

bool effectiveShip(const Inputs &in)
{
    // Outside Control a stored override of true is masked, not erased, so it counts again once a
    // Control project is selected.
    return in.shipOverride.value_or(in.defaultAutoShip) && in.controlProject;
}

bool shipShown(const Inputs &in)
{
    return effectiveAuto(in) && !in.tovrixActive;
}

QList<ModelMenus::MenuItem> modelItems(const Inputs &in)
{
    const QString current = effectiveModel(in);
    // Leaves the override out, so the default entry stays marked while another one is current.
    const QString house = in.defaultModel.value_or(QString(ModelCatalog::kFallbackModel));
    QList<ModelMenus::MenuItem> items;
    for (const QStringList &group : ModelCatalog::modelGroups()) {
        // An empty item is the divider. It goes before a group once items exist, so the list has
        // no leading divider.
        if (!items.isEmpty())
            items << ModelMenus::MenuItem{};
        for (const QString &id : group) {
            ModelMenus::MenuItem item;
            item.value = id;
            item.label = ModelMenus::choiceLabel(ModelCatalog::displayName(id), ModelCatalog::contextBadge(id),
                                                 id == current, id == house);
            items << item;
        }
    }
    return items;
}

ModelMenus::MenuLabel modelLabel(const Inputs &in)
{
    return ModelMenus::modelLabel(effectiveModel(in), kModelHint);
}

QList<ModelMenus::MenuItem> effortItems(const Inputs &in)
{
    const QString current = effectiveEffort(in);
    const QString house = in.defaultEffort.value_or(QString(ModelCatalog::kFallbackEffort));
    QList<ModelMenus::MenuItem> items;
    for (const QString &effort : ModelCatalog::efforts(effectiveModel(in))) {
        ModelMenus::MenuItem item;
        item.value = effort;
        item.label = ModelMenus::choiceLabel(ModelCatalog::effortLabel(effort), std::nullopt, effort == current,
                                             effort == house);
        items << item;
    }
    items << ModelMenus::MenuItem{};
    ModelMenus::MenuItem orchestra = ModelMenus::orchestraItem(in.controlProject, current, in.defaultEffort);
    // A new chat has nothing to lock: the offer stands while Zezariruv is picked.
    if (in.controlProject)
        orchestra.hint = QString::fromUtf8(ModelMenus::kOrchestraOfferHint);
    items << orchestra;
    return items;
}

ModelMenus::MenuLabel effortLabel(const Inputs &in)
{
    ModelMenus::MenuLabel label = ModelMenus::effortLabel(effectiveModel(in), effectiveEffort(in));
    if (!label.orchestra)
        label.hint = QString::fromUtf8(kEffortHint);
    return label;
}

Toggle autoToggle(const Inputs &in)
{
    Toggle toggle;
    toggle.on = effectiveAuto(in);
    toggle.icon = toggle.on ? QStringLiteral("bolt.fill") : QStringLiteral("bolt.slash");
    toggle.enabled = !in.controlProject;
    if (in.controlProject) {
        // The toggle is disabled here, so the overlay has to carry the hint.
        toggle.hint = QString::fromUtf8(kAutoControlHint);
        toggle.overlayHint = toggle.hint;
    } else {
        toggle.hint = QString::fromUtf8(toggle.on ? kAutoOnHint : kAutoOffHint);
    }
    return toggle;
}

Toggle shipToggle(const Inputs &in)
{
    Toggle toggle;
    toggle.on = effectiveShip(in);
    toggle.icon = toggle.on ? QStringLiteral("shippingbox.fill") : QStringLiteral("shippingbox");
    toggle.enabled = in.controlProject;
    if (in.controlProject) {
        toggle.hint = QString::fromUtf8(toggle.on ? kShipOnHint : kShipOffHint);
    } else {
        toggle.hint = QString::fromUtf8(kShipNotControlHint);
        toggle.overlayHint = QString::fromUtf8(kShipOverlayHint);
    }
    return toggle;
}

bool autoAfterClick(const Inputs &in)
{
    // Flips the value in force, not the override: with no override and a default of true, the
    // click gives false.
    return !effectiveAuto(in);
}

std::optional<bool> shipAfterClick(const Inputs &in)
{
    if (!in.controlProject)
        return std::nullopt;
    return !effectiveShip(in);
}

} // namespace kelvane::NewChatOptions
