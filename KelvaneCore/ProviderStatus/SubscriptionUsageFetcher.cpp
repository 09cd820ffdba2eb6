#include "SubscriptionUsageFetcher.h"

#include "Credentials/ClaudeLoginStore.h"
#include "Domain/JSONValue.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <memory>

namespace kelvane {

double UsageWindow::utilizationAt(Timestamp at) const
{
    return resetsAt && at >= *resetsAt ? 0.0 : utilization;
}

std::optional<double> SubscriptionUsage::peakUtilization() const
{
    std::optional<double> peak;
    for (const std::optional<UsageWindow> *window : {&fiveHour, &sevenDay, &sevenDayOpus, &sevenDaySonnet}) {
        if (*window && (!peak || (*window)->utilization > *peak))
            peak = (*window)->utilization;
    }
    return peak;
}

const char *SubscriptionUsageError::what() const noexcept
{
    switch (m_kind) {
    case Kind::http: return "usage: unexpected HTTP status";
    case Kind::noToken: return "usage: no Claude login";
    case Kind::badResponse: return "usage: unexpected answer";
    case Kind::invalidJSON: return "usage: answer is not JSON";
    case Kind::network: return "usage: network failure";
    case Kind::unsafeEndpoint: return "usage: endpoint is not https";
    }
    return "usage";
}

QUrl SubscriptionUsageFetcher::defaultEndpoint()
{
    return QUrl(QStringLiteral("https://api.anthropic.com/api/oauth/usage"));
}

bool SubscriptionUsageFetcher::isAllowedEndpoint(const QUrl &endpoint)
{
    if (!endpoint.isValid())
        return false;
    if (endpoint.scheme() == QLatin1String("https"))
        return true;
    return endpoint.scheme() == QLatin1String("http") && QHostAddress(endpoint.host()).isLoopback();
}

namespace {

std::optional<UsageWindow> windowFrom(const QJsonObject &root, QLatin1String key)
{
    const QJsonValue value = root.value(key);
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject window = value.toObject();
    const QJsonValue utilization = window.value(QLatin1String("utilization"));
    if (!utilization.isDouble())
        return std::nullopt;
    UsageWindow result{utilization.toDouble(), std::nullopt};
    const QJsonValue resets = window.value(QLatin1String("resets_at"));
    if (resets.isString())
        result.resetsAt = Timestamp::fromIso8601(resets.toString());
    return result;
}

} // namespace

SubscriptionUsage SubscriptionUsageFetcher::parse(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw SubscriptionUsageError(SubscriptionUsageError::Kind::invalidJSON);
    if (!document.isObject())
        throw SubscriptionUsageError(SubscriptionUsageError::Kind::badResponse);
    const QJsonObject root = document.object();
    return SubscriptionUsage{windowFrom(root, QLatin1String("five_hour")), windowFrom(root, QLatin1String("seven_day")),
                             windowFrom(root, QLatin1String("seven_day_opus")),
                             windowFrom(root, QLatin1String("seven_day_sonnet"))};
}

QCoro::Task<SubscriptionUsage> SubscriptionUsageFetcher::fetch(QNetworkAccessManager &network, QUrl endpoint, int timeoutMs)
{
    if (!isAllowedEndpoint(endpoint))
        throw SubscriptionUsageError(SubscriptionUsageError::Kind::unsafeEndpoint);
    // Read at every fetch: a login the tool refreshed counts at once.
    const std::optional<QString> token = oauthToken();
    // A line break or other control character would end the header and start another one.
    const bool headerSafe = token && std::none_of(token->cbegin(), token->cend(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f;
    });
    if (!headerSafe)
        throw SubscriptionUsageError(SubscriptionUsageError::Kind::noToken);
    QNetworkRequest request(endpoint);
    request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("anthropic-beta", "oauth-2025-04-20");
    request.setRawHeader("anthropic-version", "2023-06-01");
    request.setTransferTimeout(timeoutMs);
    // The token must never follow a redirect to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network.get(request),
                                                                         [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw SubscriptionUsageError(reply->error() == QNetworkReply::NoError
                                         ? SubscriptionUsageError::Kind::badResponse
                                         : SubscriptionUsageError::Kind::network);
    }
    if (status.toInt() != 200)
        throw SubscriptionUsageError(SubscriptionUsageError::Kind::http, status.toInt());
    if (reply->error() != QNetworkReply::NoError)
        throw SubscriptionUsageError(SubscriptionUsageError::Kind::network);
    co_return parse(reply->readAll());
}

std::optional<QString> SubscriptionUsageFetcher::oauthToken()
{
    const std::optional<QByteArray> data = ClaudeLoginStore::readData();
    if (!data)
        return std::nullopt;
    const std::optional<JSONValue> root = JSONValue::tryParse(*data);
    if (!root || !root->objectValue())
        return std::nullopt;
    const std::optional<JSONValue> login = (*root)["claudeAiOauth"];
    if (!login || !login->objectValue())
        return std::nullopt;
    const std::optional<JSONValue> token = (*login)["accessToken"];
    return token ? token->stringValue() : std::nullopt;
}

} // namespace kelvane
