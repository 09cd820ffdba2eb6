#pragma once

#include "Base/Timestamp.h"
#include "ProviderStatus/StatusProvider.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <exception>
#include <optional>

namespace kelvane {

// A named part of a provider's service, matched as a whole word ignoring letter case.
struct WatchedComponent
{
    QString name;
    QString pattern; // a regular-expression fragment

    friend bool operator==(const WatchedComponent &, const WatchedComponent &) = default;
};

// One feed entry that mentions a watched component.
struct StatusIncident
{
    QString id;
    QString title;
    std::optional<QUrl> url;
    std::optional<Timestamp> updatedAt;
    std::optional<QString> state;
    bool isResolved = false;
    QStringList components; // never empty in a parsed feed

    friend bool operator==(const StatusIncident &, const StatusIncident &) = default;
};

struct StatusFeed
{
    StatusProvider provider = StatusProvider::claude;
    QList<StatusIncident> incidents; // newest first

    [[nodiscard]] QList<StatusIncident> activeIncidents() const;
    [[nodiscard]] bool hasActiveIncident() const;

    friend bool operator==(const StatusFeed &, const StatusFeed &) = default;
};

// The switch of the default model away from a provider with an incident.
struct ModelFailover
{
    QString original;
    QString alternative;

    friend bool operator==(const ModelFailover &, const ModelFailover &) = default;
};

// Why a feed could not be read. Carries no text of the answer.
class StatusFeedError final : public std::exception
{
public:
    enum class Kind { http, badResponse, malformed, network };
    StatusFeedError(Kind kind, int status = 0) : m_kind(kind), m_status(status) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] int status() const { return m_status; } // for http
    [[nodiscard]] const char *what() const noexcept override;

private:
    Kind m_kind;
    int m_status;
};

namespace StatusProviders {

[[nodiscard]] StatusProvider forBackend(BackendID backend);
// In match order.
[[nodiscard]] const QList<WatchedComponent> &watched(StatusProvider provider);
// The feed's path on the provider's status host.
[[nodiscard]] QString feedPath(StatusProvider provider);

} // namespace StatusProviders

namespace StatusFeedParser {

// Reads an Atom or RSS body into the incidents of watched components, newest first.
// Throws StatusFeedError(malformed) when the body is not well-formed XML.
[[nodiscard]] StatusFeed parse(const QByteArray &body, StatusProvider provider);

// ISO-8601 with or without fractions and offsets, or the RSS form "Tue, 3 Jun 2025 14:05:00 GMT"
// with a zone abbreviation or a numeric offset; nothing for any other text.
[[nodiscard]] std::optional<Timestamp> parseDate(const QString &text);
// Markup to one line of plain text: tags become spaces, the common character references are
// replaced, runs of white space collapse.
[[nodiscard]] QString htmlToText(const QString &html);
[[nodiscard]] bool isResolvedState(const std::optional<QString> &state);

} // namespace StatusFeedParser
} // namespace kelvane
