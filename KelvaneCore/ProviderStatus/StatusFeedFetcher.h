#pragma once

#include "ProviderStatus/StatusFeed.h"

#include <QtCore/QUrl>

#include <QCoro/QCoroTask>

class QNetworkAccessManager;

namespace kelvane {

// Where the three status feeds are read from: each provider's public status page.
struct StatusFeedHosts
{
    QUrl claude{QStringLiteral("https://status.anthropic.com")};
    QUrl openai{QStringLiteral("https://status.openai.com")};
    QUrl xai{QStringLiteral("https://status.x.ai")};

    [[nodiscard]] QUrl feedURL(StatusProvider provider) const;
};

namespace StatusFeedFetcher {

inline constexpr char kAccept[] = "application/atom+xml, application/rss+xml, application/xml;q=0.9";
inline constexpr int kTimeoutMs = 15'000;
inline constexpr qint64 kMaxBodyBytes = qint64(4) * 1024 * 1024;

// One GET on the event loop; only status 200 is read. The time-out is a deadline for the whole
// answer, not only for a silence. Throws StatusFeedError: http with any other status,
// badResponse when no HTTP status came back or the body passes kMaxBodyBytes, network for a
// transport failure or the time-out, malformed for a body that is not XML.
[[nodiscard]] QCoro::Task<StatusFeed> fetch(QNetworkAccessManager &network, QUrl feedURL, StatusProvider provider,
                                          int timeoutMs = kTimeoutMs);

} // namespace StatusFeedFetcher
} // namespace kelvane
