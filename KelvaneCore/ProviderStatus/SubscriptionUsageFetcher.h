#pragma once

#include "Base/Timestamp.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

class QNetworkAccessManager;

namespace kelvane {

// One allowance window of the Claude subscription.
struct UsageWindow
{
    double utilization = 0; // percent as sent, not clamped
    std::optional<Timestamp> resetsAt;

    // 0 once the reset time has come.
    [[nodiscard]] double utilizationAt(Timestamp at) const;

    friend bool operator==(const UsageWindow &, const UsageWindow &) = default;
};

struct SubscriptionUsage
{
    std::optional<UsageWindow> fiveHour;
    std::optional<UsageWindow> sevenDay;
    std::optional<UsageWindow> sevenDayOpus;
    std::optional<UsageWindow> sevenDaySonnet;

    // The largest stored figure of the windows present; nothing without any window.
    [[nodiscard]] std::optional<double> peakUtilization() const;

    friend bool operator==(const SubscriptionUsage &, const SubscriptionUsage &) = default;
};

// Why the usage could not be read. Neither kind nor text ever holds the token.
class SubscriptionUsageError final : public std::exception
{
public:
    enum class Kind {
        http,          // status() holds the answer's status
        noToken,       // nothing was sent
        badResponse,   // no HTTP status, or JSON that is not an object
        invalidJSON,   // the body is not JSON
        network,       // transport failure or time-out
        unsafeEndpoint // not https (plain http only to this machine): nothing was sent
    };
    SubscriptionUsageError(Kind kind, int status = 0) : m_kind(kind), m_status(status) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] int status() const { return m_status; }
    [[nodiscard]] const char *what() const noexcept override;

private:
    Kind m_kind;
    int m_status;
};

class SubscriptionUsageFetcher final
{
public:
    static constexpr int kTimeoutMs = 10'000;
    // The usage endpoint on the model provider's API host.
    [[nodiscard]] static QUrl defaultEndpoint();

    // One GET with the login's bearer token; redirects are not followed. Throws
    // SubscriptionUsageError, or what parse throws.
    [[nodiscard]] static QCoro::Task<SubscriptionUsage> fetch(QNetworkAccessManager &network, QUrl endpoint,
                                                             int timeoutMs = kTimeoutMs);
    // The four windows; a window that is not an object with a numeric utilization is absent,
    // an unreadable reset time is missing. Throws invalidJSON or badResponse.
    [[nodiscard]] static SubscriptionUsage parse(const QByteArray &body);
    // https, or plain http to a loopback address.
    [[nodiscard]] static bool isAllowedEndpoint(const QUrl &endpoint);

    // The Claude Code login's access token as stored (not checked for emptiness or validity);
    // nothing when the login is missing or unreadable, is not a JSON object, or lacks the
    // string claudeAiOauth.accessToken. Never fails.
    [[nodiscard]] static std::optional<QString> oauthToken();
};

} // namespace kelvane
