#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The host's address on the local network, for the pairing code.
namespace LANAddress {

struct Interface
{
    QString name;
    bool up = false;
    bool loopback = false;
    std::optional<QString> ipv4; // dotted; absent for other families or an address that did not render
};

// Whether the name is that of a bridge, a VPN tunnel or a container's link: a phone on the
// Wi-Fi cannot reach the host there.
[[nodiscard]] bool isVirtual(const QString &name);
// The first up, non-loopback IPv4 address that is not link-local (169.254.x.x) nor on a virtual
// interface: the default route's interface first, then a wired or wireless one ("en…",
// "eth…", "wl…"), then any other.
[[nodiscard]] std::optional<QString> primaryIPv4(const QList<Interface> &interfaces,
                                                 const std::optional<QString> &defaultRouteInterface = std::nullopt);
// The same over the system's interface list and routing table; absent when the list cannot be
// read.
[[nodiscard]] std::optional<QString> primaryIPv4();
[[nodiscard]] QList<Interface> systemInterfaces();
// The interface of the IPv4 default route, from a routing table in the form of /proc/net/route.
[[nodiscard]] std::optional<QString> defaultRouteInterface(const QByteArray &routeTable);

} // namespace LANAddress

} // namespace kelvane
