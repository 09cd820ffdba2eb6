/*
 * Downloads one status feed and hands its bytes to the parser, throwing StatusFeedError when the
 * transfer fails. Time and size limits end a transfer by aborting the reply, which resumes the
 * waiting coroutine; the checks after the wait then sort out what happened.
 */
#include "StatusFeedFetcher.h"

#include <QtCore/QTimer>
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
    // Deletion is deferred because the coroutine may resume from within one of the reply's own
    // signals.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network.get(request),
                                                                         [](QNetworkReply *r) { r->deleteLater(); });
    // A server that trickles bytes resets the transfer time-out for ever; the deadline does not.
    QNetworkReply *raw = reply.get();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, raw, [raw] { raw->abort(); });
    deadline.start(timeoutMs);
    QByteArray body;
    bool tooLarge = false;
    QObject::connect(raw, &QIODevice::readyRead, raw, [raw, &body, &tooLarge] {
        body += raw->readAll();
        if (body.size() > kMaxBodyBytes && !tooLarge) {
            // Set before the abort, which can finish the reply at once, so the resumed code
            // already sees the reason.
            tooLarge = true;
            raw->abort();
        }
    });
    co_await raw;
    deadline.stop();
    QObject::disconnect(raw, &QIODevice::readyRead, nullptr, nullptr);
    if (tooLarge)
        throw StatusFeedError(StatusFeedError::Kind::badResponse);
    // Picks up bytes not yet taken by the handler, hence the second size check.
    body += reply->readAll();
    if (body.size() > kMaxBodyBytes)
        throw StatusFeedError(StatusFeedError::Kind::badResponse);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw StatusFeedError(reply->error() == QNetworkReply::NoError ? StatusFeedError::Kind::badResponse
                                                                      : StatusFeedError::Kind::network);
    }
    // Tested before the reply's error, since Qt also reports an error for statuses such as 503 and
    // the number would be lost.
    if (status.toInt() != 200)
        throw StatusFeedError(StatusFeedError::Kind::http, status.toInt());
    // A 200 answer cut off midway ends here, so a partial body is not parsed.
    if (reply->error() != QNetworkReply::NoError)
        throw StatusFeedError(StatusFeedError::Kind::network);
    co_return StatusFeedParser::parse(body, provider);
}

} // namespace StatusFeedFetcher
} // namespace kelvane
