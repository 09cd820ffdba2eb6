#pragma once

#include "SyncHost/LANTransport.h"

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class SecretStore;
class ServiceAdvertiser;

// The system's own answers: the primary IPv4 address, and the pretty host name of
// /etc/machine-info, else the host name.
[[nodiscard]] std::optional<QString> systemLANAddress();
[[nodiscard]] std::optional<QString> systemComputerName();

// What the store's remote access is built on. The defaults listen on every interface on a port
// the system picks and announce nothing; the application gives the keyring and the advertiser.
struct RemoteAccessServices
{
    // Where the host identity is kept across launches; null: one identity for this store's life.
    std::shared_ptr<SecretStore> identitySecrets;
    std::shared_ptr<ServiceAdvertiser> advertiser; // null: not announced
    QHostAddress address = QHostAddress::Any;
    quint16 port = 0; // 0: the system chooses
    LANLimits limits;
    // The address the pairing code names; none when the machine has no suitable one.
    std::function<std::optional<QString>()> lanAddress = &systemLANAddress;
    // The computer's name as its user knows it; none when the system tells none.
    std::function<std::optional<QString>()> computerName = &systemComputerName;
};

} // namespace kelvane
