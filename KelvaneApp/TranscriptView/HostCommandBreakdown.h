#pragma once

#include "Commands/HostCommandSummary.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <optional>

namespace kelvane {

// The explanation of a host command as the host-exec cards draw it: the purpose panel and risk
// banner (approval card only), the working folder, and either the one invocation in detail or
// one line per invocation. Drawn from a summary; parses nothing itself.
struct HostCommandBreakdown final
{
    static constexpr int kMaxStepRows = 7;

    struct Banner final
    {
        QString symbol;
        QString text;
        friend bool operator==(const Banner &, const Banner &) = default;
    };
    struct Chip final
    {
        QString text;
        bool danger = false; // the danger colour, else the accent
        bool filled = false; // filled capsule, else outlined
        friend bool operator==(const Chip &, const Chip &) = default;
    };
    struct DetailRow final
    {
        QString symbol;
        QStringList lines;
        friend bool operator==(const DetailRow &, const DetailRow &) = default;
    };
    struct StepRow final
    {
        int id = 0;
        QString symbol;
        bool danger = false;
        QString headline;
        QString tail; // empty: the headline alone
        friend bool operator==(const StepRow &, const StepRow &) = default;
    };

    bool showsPurpose = false;
    QString purpose;
    std::optional<Banner> banner;
    std::optional<QString> workingDirectoryLine; // "in <folder>"
    // Exactly one invocation: its chips and detail rows.
    bool singleInvocation = false;
    QList<Chip> chips;
    QList<DetailRow> details;
    // Two or more: at most seven rows and the overflow line.
    QList<StepRow> steps;
    QString overflow;

    [[nodiscard]] static HostCommandBreakdown of(const HostCommandSummary::Summary &summary, bool showPurpose);
    // env, flags and arguments after the headline, joined by spaces.
    [[nodiscard]] static QString stepTail(const HostCommandSummary::Invocation &invocation);
    [[nodiscard]] QVariantMap toVariant() const;

    friend bool operator==(const HostCommandBreakdown &, const HostCommandBreakdown &) = default;
};

} // namespace kelvane
