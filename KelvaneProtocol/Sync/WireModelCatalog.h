#pragma once

#include "Coding/Coding.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// The model picker a paired phone shows: the offered models grouped by agent, the effort
// names that differ from their raw value, and what a new chat falls back to. The lookups answer
// the picker's questions from the catalog alone; a model is found by its sku, first match wins.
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

        [[nodiscard]] const QString &id() const { return sku; }

        [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
        [[nodiscard]] static Model decode(const Decoder &decoder);
        friend bool operator==(const Model &, const Model &) = default;
    };

    static constexpr qint64 kDefaultContextWindow = 200'000;

    QList<QList<Model>> groups;
    QMap<QString, QString> effortDisplayNames;
    QString orchestraSentinel;
    QString orchestraRequiresControlNote;
    QString fallbackModel;
    QString fallbackEffort;

    // Nothing offered: what a host without a catalog sends.
    [[nodiscard]] static WireModelCatalog empty();

    [[nodiscard]] QList<Model> allModels() const;
    [[nodiscard]] std::optional<Model> model(const std::optional<QString> &id) const;
    // codexExec asks for the codex models; a model listed under codexExec is never offered.
    [[nodiscard]] QList<Model> models(BackendID backend) const;
    [[nodiscard]] QStringList efforts(const std::optional<QString> &modelID) const;
    [[nodiscard]] QString displayName(const std::optional<QString> &modelID) const;
    [[nodiscard]] std::optional<QString> contextBadge(const std::optional<QString> &modelID) const;
    [[nodiscard]] qint64 contextWindow(const std::optional<QString> &modelID) const;
    [[nodiscard]] QString effortNoun(const std::optional<QString> &modelID) const;
    [[nodiscard]] QString effortDisplayName(const QString &effort) const;
    [[nodiscard]] bool isOrchestra(const std::optional<QString> &effort) const;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static WireModelCatalog decode(const Decoder &decoder);
    friend bool operator==(const WireModelCatalog &, const WireModelCatalog &) = default;

private:
    [[nodiscard]] const Model *find(const std::optional<QString> &id) const;
};

} // namespace kelvane
