#include "LANAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelvane::LANAddress {

std::optional<QString> primaryIPv4(const QList<Interface> &interfaces)
{
    std::optional<QString> remembered;
    for (const Interface &entry : interfaces) {
        if (!entry.up || entry.loopback || !entry.ipv4)
            continue;
        if (entry.ipv4->startsWith(QLatin1String("169.254.")))
            continue;
        if (entry.name.startsWith(QLatin1String("en")))
            return entry.ipv4;
        if (!remembered)
            remembered = entry.ipv4;
    }
    return remembered;
}

QList<Interface> systemInterfaces()
{
    QList<Interface> result;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        Interface item;
        item.name = QString::fromLocal8Bit(entry->ifa_name);
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            char host[NI_MAXHOST + 1] = {};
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
    return primaryIPv4(systemInterfaces());
}

} // namespace kelvane::LANAddress
