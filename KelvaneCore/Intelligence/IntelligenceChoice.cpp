#include "IntelligenceChoice.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

namespace kelvane::IntelligenceChoices {

const QList<IntelligenceChoice> &all()
{
    static const QList<IntelligenceChoice> choices{IntelligenceChoice::local, IntelligenceChoice::remote,
                                                   IntelligenceChoice::energyAware, IntelligenceChoice::off};
    return choices;
}

QString rawValue(IntelligenceChoice choice)
{
    switch (choice) {
    case IntelligenceChoice::local:
        return QStringLiteral("onDevice");
    case IntelligenceChoice::remote:
        return QStringLiteral("privateCloudCompute");
    case IntelligenceChoice::energyAware:
        return QStringLiteral("energyAware");
    case IntelligenceChoice::off:
        return QStringLiteral("off");
    }
    return QStringLiteral("onDevice");
}

IntelligenceChoice fromRawValue(const QString &raw)
{
    for (const IntelligenceChoice choice : all()) {
        if (rawValue(choice) == raw)
            return choice;
    }
    return IntelligenceChoice::local;
}

IntelligenceChoice current(const SettingsStore &settings)
{
    return fromRawValue(settings.stringValue(SettingsKeys::kIntelligenceModel).value_or(QString()));
}

std::optional<ModelRoute> route(IntelligenceChoice choice, bool onACPower)
{
    switch (choice) {
    case IntelligenceChoice::local:
        return ModelRoute::local;
    case IntelligenceChoice::remote:
        return ModelRoute::remote;
    case IntelligenceChoice::energyAware:
        return onACPower ? ModelRoute::local : ModelRoute::remote;
    case IntelligenceChoice::off:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace kelvane::IntelligenceChoices
