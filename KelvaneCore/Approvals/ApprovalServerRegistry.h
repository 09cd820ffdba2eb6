#pragma once

#include "Approvals/MCPApprovalServer.h"
#include "Base/Result.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <map>
#include <memory>
#include <optional>

namespace kelvane {

// One approval server per sandbox container, so that every run in a shared container registers
// its tokens on the one server behind that container's control socket. Servers are created idle;
// the first run that needs one starts it on controlSocketPath(), later runs' starts reuse it.
class ApprovalServerRegistry final
{
public:
    ApprovalServerRegistry() = default;
    ApprovalServerRegistry(const ApprovalServerRegistry &) = delete;
    ApprovalServerRegistry &operator=(const ApprovalServerRegistry &) = delete;

    // The container's server, created (idle) when missing. Names compare exactly.
    [[nodiscard]] std::shared_ptr<MCPApprovalServer> server(const QString &containerName);

    // Forgets the container's server and its agents' servers, then stops them. A server() call
    // afterwards gets a new one.
    void teardown(const QString &containerName);
    void stopAll();

    [[nodiscard]] QStringList containerNames() const;

    // <private socket folder>/<name>/control.sock, one folder per container, since a container
    // sees the whole folder of its socket. The socket folder is $XDG_RUNTIME_DIR/kelvane, else
    // one under the data folder; both are created 0700 and checked to be ours: never a shared
    // temporary folder, where another user could plant the socket. Absent (with the reason)
    // when no such folder can be had. The name goes in unchanged; the server's bind checks the
    // length.
    [[nodiscard]] static Result<QString> controlSocketPath(const QString &containerName);
    // The socket of one chat's agent user in a shared container, in the container's folder:
    // <folder>/agent-<uid>.sock. The relay sends that user's connections there and nowhere
    // else, so a token is only ever accepted from its own chat's processes.
    [[nodiscard]] static Result<QString> agentSocketPath(const QString &containerName, qint64 uid);
    // <private socket folder>/run-files/<name>: the files only this process writes that a
    // container's runs read (their MCP configurations, which carry the tokens), bound read-only
    // into it. Created 0711: the guest's users look a file up by its name, list none.
    [[nodiscard]] static Result<QString> runFilesFolder(const QString &containerName);
    // The folder of every container's run files.
    [[nodiscard]] static Result<QString> runFilesRoot();
    // The server of one chat's agent user in a shared container, behind agentSocketPath().
    [[nodiscard]] std::shared_ptr<MCPApprovalServer> agentServer(const QString &containerName, qint64 uid);

private:
    std::map<QString, std::shared_ptr<MCPApprovalServer>> m_servers;
    std::map<std::pair<QString, qint64>, std::shared_ptr<MCPApprovalServer>> m_agentServers;
};

} // namespace kelvane
