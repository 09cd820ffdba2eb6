/*
 * Finds the IPv4 address under which other devices on the local network can reach this machine.
 * The overload without arguments gathers the system's interfaces and the default route's interface
 * name, then hands both to the other overload, which makes the choice. Parsing and choosing work
 * on their arguments alone, so they can be run on made-up input. Without a route table the choice
 * rests on interface names and their order.
 */
#include "LANAddress.h"

#include <QtCore/QFile>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelvane::LANAddress {

bool isVirtual(const QString &name)
{
    // Matched as case-sensitive prefixes: "docker0" and "br-1a2b" are virtual, while "br0" is not.
    static const QLatin1StringView kPrefixes[] = {
        QLatin1StringView("docker"), QLatin1StringView("br-"),     QLatin1StringView("bridge"),
        QLatin1StringView("virbr"),  QLatin1StringView("veth"),    QLatin1StringView("vnet"),
        QLatin1StringView("tun"),    QLatin1StringView("tap"),     QLatin1StringView("utun"),
        QLatin1StringView("wg"),     QLatin1StringView("vmnet"),   QLatin1StringView("vboxnet"),
        QLatin1StringView("lxc"),    QLatin1StringView("lxd"),     QLatin1StringView("podman"),
        QLatin1StringView("cni"),    QLatin1StringView("flannel"), QLatin1StringView("cali"),
        QLatin1StringView("tailscale"), QLatin1StringView("zt"),   QLatin1StringView("kube"),
    };
    for (const QLatin1StringView prefix : kPrefixes) {
        if (name.startsWith(prefix))
            return true;
    }
    return false;
}

std::optional<QString> primaryIPv4(const QList<Interface> &interfaces, const std::optional<QString> &defaultRoute)
{
    // 169.254 addresses are link-local, typically self-assigned when no DHCP server answered.
    const auto usable = [](const Interface &entry) {
        return entry.up && !entry.loopback && entry.ipv4 && !entry.ipv4->startsWith(QLatin1String("169.254."))
               && !isVirtual(entry.name);
    };
    // The default route wins only if its interface is usable. With a VPN's tun0 as the route, the
    // search goes on by name below.
    if (defaultRoute) {
        for (const Interface &entry : interfaces) {
            if (entry.name == *defaultRoute && usable(entry))
                return entry.ipv4;
        }
    }
    std::optional<QString> remembered;
    for (const Interface &entry : interfaces) {
        if (!usable(entry))
            continue;
        // A wired or wireless name ends the search; others are only remembered. For ppp0 followed
        // by wlan0, wlan0's address is returned.
        if (entry.name.startsWith(QLatin1String("en")) || entry.name.startsWith(QLatin1String("eth"))
            || entry.name.startsWith(QLatin1String("wl")))
            return entry.ipv4;
        if (!remembered)
            remembered = entry.ipv4;
    }
    return remembered;
}

std::optional<QString> defaultRouteInterface(const QByteArray &routeTable)
{
    // Iface Destination Gateway Flags ...: the up route (flag 0x1) to 00000000 with mask 0.
    const QList<QByteArray> lines = routeTable.split('\n');
    // Row 0 holds the column titles.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        // The mask is field 7, so shorter rows, such as the empty one after the last newline, are
        // skipped.
        if (fields.size() < 8)
            continue;
        bool ok = false;
        // Flags are hexadecimal: "0003" gives 3, which has the up bit set.
        const uint flags = fields.at(3).toUInt(&ok, 16);
        if (ok && fields.at(1) == "00000000" && fields.at(7) == "00000000" && (flags & 0x1))
            return QString::fromLocal8Bit(fields.at(0));
    }
    return std::nullopt;
}

QList<Interface> systemInterfaces()
{
    QList<Interface> result;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    // The list has an entry per address, so a name can occur several times, some without an IPv4.
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        Interface item;
        item.name = QString::fromLocal8Bit(entry->ifa_name);
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // ifa_addr can be null for an interface without an address.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            char host[NI_MAXHOST + 1] = {};
            // NI_NUMERICHOST yields the dotted address without a name lookup.
            if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
                item.ipv4 = QString::fromLatin1(host);
        }
        result.append(item);
    }
    freeifaddrs(list);
    return result;
}

std::optional<QString> primaryIPv4()
{
    std::optional<QString> route;
    // Linux provides this file; where it cannot be opened, route stays empty.
    QFile table(QStringLiteral("/proc/net/route"));
    if (table.open(QIODevice::ReadOnly))
        route = defaultRouteInterface(table.readAll());
    return primaryIPv4(systemInterfaces(), route);
}

} // namespace kelvane::LANAddress
