#pragma once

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

// The first up, non-loopback IPv4 address that is not link-local (169.254.x.x), taking an
// interface whose name begins with "en" over any listed before it.
[[nodiscard]] std::optional<QString> primaryIPv4(const QList<Interface> &interfaces);
// The same over the system's interface list; absent when the list cannot be read.
[[nodiscard]] std::optional<QString> primaryIPv4();
[[nodiscard]] QList<Interface> systemInterfaces();

} // namespace LANAddress

} // namespace kelvane
