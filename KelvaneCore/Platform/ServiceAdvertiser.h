#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <utility>

namespace kelvane {

// Announces one service on the local network (DNS-SD). Best effort: an advertiser that cannot
// reach its daemon keeps trying in the background and never fails its caller.
class ServiceAdvertiser
{
public:
    struct Service
    {
        QString type; // "_name._tcp"
        quint16 port = 0;
        QList<std::pair<QByteArray, QByteArray>> txt; // key, value; in order
        friend bool operator==(const Service &, const Service &) = default;
    };

    virtual ~ServiceAdvertiser() = default;

    // Replaces what was published before.
    virtual void publish(const Service &service) = 0;
    virtual void withdraw() = 0;

    // The TXT strings "key=value" of a service, in order.
    [[nodiscard]] static QList<QByteArray> txtStrings(const Service &service);

protected:
    ServiceAdvertiser() = default;
    ServiceAdvertiser(const ServiceAdvertiser &) = delete;
    ServiceAdvertiser &operator=(const ServiceAdvertiser &) = delete;
};

// Through the Avahi daemon on the system bus, under the host's own name; a name taken by another
// host is replaced by Avahi's alternative ("name #2"). Without a daemon nothing is announced
// until one appears.
class AvahiServiceAdvertiser final : public ServiceAdvertiser
{
public:
    AvahiServiceAdvertiser();
    ~AvahiServiceAdvertiser() override;

    void publish(const Service &service) override;
    void withdraw() override;

    // The name the service is announced under once the daemon took it; empty before.
    [[nodiscard]] QString announcedName() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace kelvane
