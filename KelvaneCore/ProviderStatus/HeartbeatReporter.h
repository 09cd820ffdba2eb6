#pragma once

#include "Activity/Heartbeat.h"
#include "Base/Timestamp.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <chrono>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace kelvane {

class SecretStore;
class SettingsStore;

// Sends the anonymous usage heartbeat when it is due: switched on, not a development build,
// an endpoint built in, and no report yet this UTC day.
class HeartbeatReporter final
{
public:
    static constexpr QLatin1StringView kInstallIDAccount{"com.kelvane.host.installid"};
    static constexpr QLatin1StringView kDevelopmentChannel{"dev"};
    static constexpr std::chrono::seconds kTimeout{60};

    struct Build
    {
        QUrl endpoint; // none: the build sends nothing
        QString channel;
        QString appVersion; // empty: "unknown"
        QString build;      // empty: "unknown"
    };
    using Clock = std::function<Timestamp()>;

    HeartbeatReporter(Build build, SettingsStore &settings, std::shared_ptr<SecretStore> secrets,
                      Clock now = &Timestamp::now);

    // At most one post; the day is marked only after a 2xx answer. Never throws; every failure
    // is silent and leaves the day unmarked, so a later launch tries again.
    QCoro::Task<void> reportIfDue(QNetworkAccessManager &network);

    // "kelvane.shareAnonymousUsage": on unless a Boolean false is stored.
    [[nodiscard]] static bool isEnabled(const SettingsStore &settings);
    // An endpoint a report may go to: https, or http to this machine.
    [[nodiscard]] static bool isUsableEndpoint(const QUrl &endpoint);
    // What this machine reports about itself, with the installation id given.
    [[nodiscard]] Heartbeat heartbeat(const QString &installID) const;
    // The major and minor numbers of an os-release VERSION_ID ("12", "24.04.1" gives "24.04").
    [[nodiscard]] static QString majorMinor(const QString &version);
    // The language code of a locale name ("de_CH" gives "de"); "und" when there is none.
    [[nodiscard]] static QString languageCode(const QString &localeName);
    // The kept id, or a fresh upper-case UUID stored for next time (sent even when it could not
    // be stored).
    QCoro::Task<QString> installID();

private:
    Build m_build;
    SettingsStore &m_settings;
    std::shared_ptr<SecretStore> m_secrets;
    Clock m_now;
};

} // namespace kelvane
