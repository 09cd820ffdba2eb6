#include "WireModelCatalog.h"

#include <map>

namespace kelvane {

namespace {

QString catalogKey(const char *name)
{
    return QString::fromLatin1(name);
}

} // namespace

WireModelCatalog WireModelCatalog::empty()
{
    WireModelCatalog c;
    c.orchestraSentinel = QStringLiteral("orchestra");
    c.orchestraRequiresControlNote = QStringLiteral("Requires Kelvane Control");
    c.fallbackEffort = QStringLiteral("high");
    return c;
}

QList<WireModelCatalog::Model> WireModelCatalog::allModels() const
{
    QList<Model> all;
    for (const QList<Model> &group : groups)
        all += group;
    return all;
}

const WireModelCatalog::Model *WireModelCatalog::find(const std::optional<QString> &id) const
{
    if (!id)
        return nullptr;
    for (const QList<Model> &group : groups) {
        for (const Model &m : group) {
            if (m.sku == *id)
                return &m;
        }
    }
    return nullptr;
}

std::optional<WireModelCatalog::Model> WireModelCatalog::model(const std::optional<QString> &id) const
{
    if (const Model *m = find(id))
        return *m;
    return std::nullopt;
}

QList<WireModelCatalog::Model> WireModelCatalog::models(BackendID backend) const
{
    const BackendID wanted = backend == BackendID::codexExec ? BackendID::codex : backend;
    QList<Model> kept;
    for (const QList<Model> &group : groups) {
        for (const Model &m : group) {
            if (m.backend == wanted)
                kept.append(m);
        }
    }
    return kept;
}

QStringList WireModelCatalog::efforts(const std::optional<QString> &modelID) const
{
    if (const Model *m = find(modelID))
        return m->efforts;
    return {fallbackEffort};
}

QString WireModelCatalog::displayName(const std::optional<QString> &modelID) const
{
    if (!modelID)
        return fallbackModel;
    if (const Model *m = find(modelID))
        return m->displayName;
    return *modelID;
}

std::optional<QString> WireModelCatalog::contextBadge(const std::optional<QString> &modelID) const
{
    if (const Model *m = find(modelID))
        return m->contextBadge;
    return std::nullopt;
}

qint64 WireModelCatalog::contextWindow(const std::optional<QString> &modelID) const
{
    if (const Model *m = find(modelID))
        return m->contextWindow;
    return kDefaultContextWindow;
}

QString WireModelCatalog::effortNoun(const std::optional<QString> &modelID) const
{
    if (const Model *m = find(modelID))
        return m->effortNoun;
    return QStringLiteral("Effort");
}

QString WireModelCatalog::effortDisplayName(const QString &effort) const
{
    return effortDisplayNames.value(effort, effort);
}

bool WireModelCatalog::isOrchestra(const std::optional<QString> &effort) const
{
    return effort && effort->compare(orchestraSentinel, Qt::CaseInsensitive) == 0;
}

CodingValue WireModelCatalog::Model::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(catalogKey("sku"), sku);
    k.encode(catalogKey("displayName"), displayName);
    k.encode(catalogKey("backend"), backend);
    k.encodeIfPresent(catalogKey("contextBadge"), contextBadge);
    k.encode(catalogKey("contextWindow"), contextWindow);
    k.encode(catalogKey("efforts"), QList<QString>(efforts));
    k.encode(catalogKey("effortNoun"), effortNoun);
    return k.finish();
}

WireModelCatalog::Model WireModelCatalog::Model::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    Model m;
    m.sku = k.decode<QString>(catalogKey("sku"));
    m.displayName = k.decode<QString>(catalogKey("displayName"));
    m.backend = k.decode<BackendID>(catalogKey("backend"));
    m.contextBadge = k.decodeIfPresent<QString>(catalogKey("contextBadge"));
    m.contextWindow = k.decode<qint64>(catalogKey("contextWindow"));
    m.efforts = k.decode<QList<QString>>(catalogKey("efforts"));
    m.effortNoun = k.decode<QString>(catalogKey("effortNoun"));
    return m;
}

CodingValue WireModelCatalog::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(catalogKey("groups"), groups);
    std::map<QString, QString> names;
    for (auto it = effortDisplayNames.cbegin(); it != effortDisplayNames.cend(); ++it)
        names.emplace(it.key(), it.value());
    k.encode(catalogKey("effortDisplayNames"), names);
    k.encode(catalogKey("orchestraSentinel"), orchestraSentinel);
    k.encode(catalogKey("orchestraRequiresControlNote"), orchestraRequiresControlNote);
    k.encode(catalogKey("fallbackModel"), fallbackModel);
    k.encode(catalogKey("fallbackEffort"), fallbackEffort);
    return k.finish();
}

WireModelCatalog WireModelCatalog::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    WireModelCatalog c;
    c.groups = k.decode<QList<QList<Model>>>(catalogKey("groups"));
    for (const auto &[name, label] : k.decode<std::map<QString, QString>>(catalogKey("effortDisplayNames")))
        c.effortDisplayNames.insert(name, label);
    c.orchestraSentinel = k.decode<QString>(catalogKey("orchestraSentinel"));
    c.orchestraRequiresControlNote = k.decode<QString>(catalogKey("orchestraRequiresControlNote"));
    c.fallbackModel = k.decode<QString>(catalogKey("fallbackModel"));
    c.fallbackEffort = k.decode<QString>(catalogKey("fallbackEffort"));
    return c;
}

} // namespace kelvane
