/*
 * Hands out approval servers from two maps, one keyed by container name and one by container name
 * and uid, and builds the socket and run-file paths that belong to them. Lookups create a missing
 * server without starting it. Teardown empties the map entries before it stops the servers. The
 * path functions are static, touch no server and pass a failure on to the caller.
 */
#include "ApprovalServerRegistry.h"

#include "Platform/SupportPaths.h"
#include "Util/ErrorText.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <sys/stat.h>

#include <vector>

namespace kelvane {

std::shared_ptr<MCPApprovalServer> ApprovalServerRegistry::server(const QString &containerName)
{
    auto it = m_servers.find(containerName);
    if (it == m_servers.end())
        it = m_servers.emplace(containerName, std::make_shared<MCPApprovalServer>()).first;
    return it->second;
}

std::shared_ptr<MCPApprovalServer> ApprovalServerRegistry::agentServer(const QString &containerName, qint64 uid)
{
    auto it = m_agentServers.find({containerName, uid});
    if (it == m_agentServers.end())
        it = m_agentServers.emplace(std::pair(containerName, uid), std::make_shared<MCPApprovalServer>()).first;
    return it->second;
}

void ApprovalServerRegistry::teardown(const QString &containerName)
{
    // These references keep the servers alive once their entries are erased. Stopping waits until
    // both maps are finished, so a call back into the registry from stop() would find no stale
    // entry and break no iteration.
    std::vector<std::shared_ptr<MCPApprovalServer>> servers;
    if (const auto it = m_servers.find(containerName); it != m_servers.end()) {
        servers.push_back(it->second);
        m_servers.erase(it);
    }
    // Agent keys include a uid, so the whole map is walked to find this container's entries.
    // Erasing returns the next iterator, which is why only the other branch advances.
    for (auto it = m_agentServers.begin(); it != m_agentServers.end();) {
        if (it->first.first == containerName) {
            servers.push_back(it->second);
            it = m_agentServers.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &server : servers)
        server->stop();
}

void ApprovalServerRegistry::stopAll()
{
    std::vector<std::shared_ptr<MCPApprovalServer>> servers;
    for (auto &[name, server] : m_servers)
        servers.push_back(server);
    for (auto &[key, server] : m_agentServers)
        servers.push_back(server);
    m_servers.clear();
    m_agentServers.clear();
    for (const auto &server : servers)
        server->stop();
}

QStringList ApprovalServerRegistry::containerNames() const
{
    QStringList names;
    // Only the per-container map is listed, in key order; a container that has agent servers alone
    // does not appear.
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
    // The folder is made before the path is returned, so a successful result names a socket whose
    // folder exists.
    if (const Result<> made = SupportPaths::ensurePrivateDirectory(own); !made)
        return Result<QString>::failure(made.error());
    return own + QStringLiteral("/control.sock");
}

} // namespace kelvane

namespace kelvane {

Result<QString> ApprovalServerRegistry::agentSocketPath(const QString &containerName, qint64 uid)
{
    const Result<QString> control = controlSocketPath(containerName);
    if (!control)
        return control;
    // Going through the control path also creates the container's folder. For uid 1001 the file
    // name becomes agent-1001.sock, next to control.sock.
    return QFileInfo(*control).absolutePath() + QStringLiteral("/agent-%1.sock").arg(uid);
}

Result<QString> ApprovalServerRegistry::runFilesRoot()
{
    const Result<QString> folder = SupportPaths::socketDirectory();
    if (!folder)
        return folder;
    return *folder + QStringLiteral("/run-files");
}

Result<QString> ApprovalServerRegistry::runFilesFolder(const QString &containerName)
{
    const Result<QString> base = runFilesRoot();
    if (!base)
        return base;
    const QString own = *base + QLatin1Char('/') + containerName;
    if (const Result<> made = SupportPaths::ensurePrivateDirectory(own); !made)
        return Result<QString>::failure(made.error());
    // The mode is widened after the private directory step, and again on each call. Mode 0711
    // gives the owner full access and others only the search bit. If it cannot be set, the caller
    // gets the path with the system's error text and no folder.
    if (::chmod(QFile::encodeName(own).constData(), 0711) != 0)
        return Result<QString>::failure(own + QStringLiteral(": ") + ErrorText::ofErrno(errno));
    return own;
}

} // namespace kelvane
