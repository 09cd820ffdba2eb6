#pragma once

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// The model picker a paired phone shows: the offered models grouped by agent, the effort
// names that differ from their raw value, and what a new chat falls back to.
struct WireModelCatalog final
{
    struct Model final
    {
        QString sku; // the model id
        QString displayName;
        BackendID backend = BackendID::claudeCode;
        std::optional<QString> contextBadge;
        qint64 contextWindow = 0;
        QStringList efforts;
        QString effortNoun;

        friend bool operator==(const Model &, const Model &) = default;
    };

    QList<QList<Model>> groups;
    QMap<QString, QString> effortDisplayNames;
    QString orchestraSentinel;
    QString orchestraRequiresControlNote;
    QString fallbackModel;
    QString fallbackEffort;

    // Nothing offered: what a host without a catalog sends.
    [[nodiscard]] static WireModelCatalog empty() { return {}; }

    friend bool operator==(const WireModelCatalog &, const WireModelCatalog &) = default;
};

} // namespace kelvane
