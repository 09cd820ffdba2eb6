/*
 * Posts a small JSON usage report to the endpoint built in and records the day once a 2xx answer
 * arrives. reportIfDue drives the rest: it passes the cheap gates first, then gets the
 * installation id from the secret store, builds the body from that id and facts about this
 * machine, and posts it. The stored day links one call to the next, so a failed post leaves the
 * gate as it was. The static helpers hold no state and can be called alone.
 */
#include "HeartbeatReporter.h"

#include "Coding/JSONCoding.h"
#include "Platform/SecretStore.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QSysInfo>
#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <QCoro/QCoroNetworkReply>

namespace kelvane {

HeartbeatReporter::HeartbeatReporter(Build build, SettingsStore &settings, std::shared_ptr<SecretStore> secrets,
                                     Clock now)
    : m_build(std::move(build))
    , m_settings(settings)
    , m_secrets(std::move(secrets))
    , m_now(std::move(now))
{
}

bool HeartbeatReporter::isEnabled(const SettingsStore &settings)
{
    // The registry answers the default (on) for an absent value or one that is not a Boolean.
    return SettingsRegistry::readBool(settings, SettingsKeys::kShareAnonymousUsage);
}

bool HeartbeatReporter::isUsableEndpoint(const QUrl &endpoint)
{
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        return false;
    const QString scheme = endpoint.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    // Clear text only to this machine, which the tests' servers are.
    const QString host = endpoint.host();
    return scheme == QLatin1String("http")
        && (host == QLatin1String("localhost") || QHostAddress(host).isLoopback());
}

QString HeartbeatReporter::majorMinor(const QString &version)
{
    // mid takes what is there: "12" stays "12", and an empty version gives an empty string, which
    // heartbeat turns into "unknown".
    const QStringList parts = version.trimmed().split(QLatin1Char('.'));
    return parts.mid(0, 2).join(QLatin1Char('.'));
}

QString HeartbeatReporter::languageCode(const QString &localeName)
{
    // QLocale falls back to the C locale for a name it cannot parse, so C stands for no language
    // here.
    const QLocale locale(localeName);
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
        return QStringLiteral("und");
    const QString code = QLocale::languageToCode(locale.language());
    return code.isEmpty() ? QStringLiteral("und") : code;
}

Heartbeat HeartbeatReporter::heartbeat(const QString &installID) const
{
    const auto orUnknown = [](const QString &s) { return s.isEmpty() ? QStringLiteral("unknown") : s; };
    Heartbeat h;
    h.installId = installID;
    h.platform = QStringLiteral("linux");
    // Read from os-release by Qt: VERSION_ID, or empty on a system without one.
    h.osVersion = orUnknown(majorMinor(QSysInfo::productVersion() == QLatin1String("unknown")
                                           ? QString()
                                           : QSysInfo::productVersion()));
    // Passed on as it is, even when empty, unlike the version fields around it.
    h.channel = m_build.channel;
    h.appVersion = orUnknown(m_build.appVersion);
    h.build = orUnknown(m_build.build);
    h.arch = QSysInfo::currentCpuArchitecture();
    h.locale = languageCode(QLocale::system().name());
    return h;
}

// Falls through to a new id when there is no store, the read gives no data or the entry is empty.
// Without a store each call returns a different id.
QCoro::Task<QString> HeartbeatReporter::installID()
{
    const QString service = QStringLiteral("Kelvane");
    if (m_secrets) {
        auto reading = m_secrets->read(service, kInstallIDAccount);
        const SecretRead read = co_await reading;
        if (read.data && !read.data->isEmpty()) {
            // fromUtf8 replaces invalid bytes, so encoding the text again then gives other bytes,
            // and the entry is overwritten with a fresh id below.
            const QString text = QString::fromUtf8(*read.data);
            // Kept as it is, unless the bytes were not text.
            if (text.toUtf8() == *read.data)
                co_return text;
        }
    }
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (m_secrets) {
        auto writing = m_secrets->write(service, kInstallIDAccount, fresh.toUtf8());
        (void)co_await writing;
    }
    co_return fresh;
}

QCoro::Task<void> HeartbeatReporter::reportIfDue(QNetworkAccessManager &network)
{
    // These gates come before installID, so that a build or user that sends nothing gets no id
    // created in the secret store either.
    if (!isEnabled(m_settings) || m_build.channel == kDevelopmentChannel || !isUsableEndpoint(m_build.endpoint))
        co_return;
    if (!HeartbeatSchedule::isDue(SettingsRegistry::readOptionalString(m_settings, SettingsKeys::kHeartbeatLastDay),
                                  m_now()))
        co_return;
    // The manager may go away while the secret store is read. The reporter and its settings have
    // no such guard and must outlive this task, which uses them after the last await.
    QPointer<QNetworkAccessManager> manager(&network);
    auto identifying = installID();
    const QString id = co_await identifying;
    if (!manager)
        co_return;

    QByteArray body;
    try {
        body = JSON::encode(heartbeat(id));
    } catch (const std::exception &) {
        co_return;
    }
    QNetworkRequest request(m_build.endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(int(std::chrono::milliseconds(kTimeout).count()));
    // Never sent elsewhere: a redirect could carry the report off this endpoint.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager->post(request, body);
    co_await reply;
    // Without an HTTP answer the attribute is absent and toInt gives 0, outside the range. A
    // redirect is not followed, so it ends here as a 3xx such as 302 and also leaves the day
    // unmarked.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299;
    // Left to the event loop, because this code may be running inside the reply's own finished
    // signal.
    reply->deleteLater();
    if (ok)
        (void)m_settings.setString(SettingsKeys::kHeartbeatLastDay, HeartbeatSchedule::dayKey(m_now()));
}

} // namespace kelvane
