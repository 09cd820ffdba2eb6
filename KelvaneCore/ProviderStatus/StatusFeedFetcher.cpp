#include "StatusFeedFetcher.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <QCoro/QCoroNetworkReply>

#include <memory>

namespace kelvane {

QUrl StatusFeedHosts::feedURL(StatusProvider provider) const
{
    QUrl host = provider == StatusProvider::claude ? claude : provider == StatusProvider::openai ? openai : xai;
    host.setPath(StatusProviders::feedPath(provider));
    return host;
}

namespace StatusFeedFetcher {

QCoro::Task<StatusFeed> fetch(QNetworkAccessManager &network, QUrl feedURL, StatusProvider provider, int timeoutMs)
{
    QNetworkRequest request(feedURL);
    request.setRawHeader("Accept", kAccept);
    request.setTransferTimeout(timeoutMs);
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network.get(request),
                                                                         [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw StatusFeedError(reply->error() == QNetworkReply::NoError ? StatusFeedError::Kind::badResponse
                                                                      : StatusFeedError::Kind::network);
    }
    if (status.toInt() != 200)
        throw StatusFeedError(StatusFeedError::Kind::http, status.toInt());
    if (reply->error() != QNetworkReply::NoError)
        throw StatusFeedError(StatusFeedError::Kind::network);
    co_return StatusFeedParser::parse(reply->readAll(), provider);
}

} // namespace StatusFeedFetcher
} // namespace kelvane
