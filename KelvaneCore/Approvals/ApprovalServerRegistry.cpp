#include "ApprovalServerRegistry.h"

#include "Platform/SupportPaths.h"

#include <vector>

namespace kelvane {

std::shared_ptr<MCPApprovalServer> ApprovalServerRegistry::server(const QString &containerName)
{
    auto it = m_servers.find(containerName);
    if (it == m_servers.end())
        it = m_servers.emplace(containerName, std::make_shared<MCPApprovalServer>()).first;
    return it->second;
}

void ApprovalServerRegistry::teardown(const QString &containerName)
{
    const auto it = m_servers.find(containerName);
    if (it == m_servers.end())
        return;
    const std::shared_ptr<MCPApprovalServer> server = it->second;
    m_servers.erase(it);
    server->stop();
}

void ApprovalServerRegistry::stopAll()
{
    std::vector<std::shared_ptr<MCPApprovalServer>> servers;
    for (auto &[name, server] : m_servers)
        servers.push_back(server);
    m_servers.clear();
    for (const auto &server : servers)
        server->stop();
}

QStringList ApprovalServerRegistry::containerNames() const
{
    QStringList names;
    for (const auto &[name, server] : m_servers)
        names.append(name);
    return names;
}

Result<QString> ApprovalServerRegistry::controlSocketPath(const QString &containerName)
{
    const Result<QString> folder = SupportPaths::socketDirectory();
    if (!folder)
        return folder;
    // A folder of its own: the container is given the socket's folder, and sees no other
    // container's socket there.
    const QString own = *folder + QLatin1Char('/') + containerName;
    if (const Result<> made = SupportPaths::ensurePrivateDirectory(own); !made)
        return Result<QString>::failure(made.error());
    return own + QStringLiteral("/control.sock");
}

} // namespace kelvane
