#pragma once

#include "Approvals/HTTPMessage.h"
#include "Base/Error.h"
#include "Coding/Coding.h"
#include "Conflicts/CommandReports.h"
#include "Conflicts/ConflictResolution.h"
#include "Domain/JSONValue.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <variant>

class QSocketNotifier;
class QTcpServer;

namespace kelvane {

// A failure to open the Unix-socket or the TCP listener; the description is the whole message.
class ListenerError final : public Error
{
public:
    enum class Kind { unixSocket, tcp };

    ListenerError(Kind kind, QString description)
        : m_kind(kind)
        , m_description(std::move(description))
    {
        settleWhat();
    }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] QString description() const override { return m_description; }

private:
    Kind m_kind;
    QString m_description;
};

// The local HTTP/1.1 server through which agent processes ask for tool approval, check task
// conflicts, ask to run host commands (MCP tools over JSON-RPC 2.0) and, from inside the sandbox,
// report their git, gh and shell commands. It decides nothing itself: every agent run has its own
// bearer token, and the backend registers the handlers that answer under it.
//
// Lives on the main thread's event loop. Each connection is served by its own coroutine, so a
// handler that waits (for the user's decision) holds up only its own connection; requests on one
// connection are answered in order. Listens only on loopback TCP and on Unix-domain sockets.
//
// Ownership: shared, through std::shared_ptr (the runs of one container share one server) or as
// a plain value; never through a QObject parent, so nothing deletes it behind its owners' backs.
// It is a QObject only for its listeners and for the QPointer by which a connection's coroutine,
// resumed after the server is gone (a handler that answered late), notices that and ends.
class MCPApprovalServer final : public QObject
{
    Q_OBJECT

public:
    static constexpr QLatin1StringView kToolName{"approve"};
    static constexpr QLatin1StringView kQualifiedToolName{"mcp__kelvane__approve"};
    static constexpr QLatin1StringView kConflictToolName{"check_conflict"};
    static constexpr QLatin1StringView kQualifiedConflictToolName{"mcp__kelvane__check_conflict"};
    static constexpr QLatin1StringView kHostExecToolName{"host_exec"};
    static constexpr QLatin1StringView kQualifiedHostExecToolName{"mcp__kelvane__host_exec"};
    static constexpr QLatin1StringView kGitEventPath{"/git-event"};
    static constexpr QLatin1StringView kGhEventPath{"/gh-event"};
    static constexpr QLatin1StringView kCommandEventPath{"/command-event"};

    // ---- Tool calls and their replies ----

    struct ApprovalCall
    {
        QString toolName;
        JSONValue input;
        std::optional<QString> toolUseID;
        friend bool operator==(const ApprovalCall &, const ApprovalCall &) = default;
    };

    struct ConflictCall
    {
        QString task;      // one line
        QStringList files; // repository-relative paths or areas
        friend bool operator==(const ConflictCall &, const ConflictCall &) = default;
    };

    struct HostExecCall
    {
        QString command;
        friend bool operator==(const HostExecCall &, const HostExecCall &) = default;
    };

    // The permission answer Claude Code expects from its permission-prompt tool.
    class Reply final
    {
    public:
        struct Allow
        {
            JSONValue updatedInput;
            friend bool operator==(const Allow &, const Allow &) = default;
        };
        struct Deny
        {
            QString message;
            friend bool operator==(const Deny &, const Deny &) = default;
        };
        using Value = std::variant<Allow, Deny>;

        Reply(Value value) : m_value(std::move(value)) {}
        template<class T>
            requires std::is_constructible_v<Value, T>
        Reply(T value) : m_value(std::move(value)) {}
        [[nodiscard]] static Reply allow(JSONValue updatedInput) { return Allow{std::move(updatedInput)}; }
        [[nodiscard]] static Reply deny(QString message) { return Deny{std::move(message)}; }

        [[nodiscard]] const Value &value() const { return m_value; }
        template<class T>
        [[nodiscard]] const T *as() const { return std::get_if<T>(&m_value); }
        // {"behavior":"allow","updatedInput":…} or {"behavior":"deny","message":…}, canonical.
        [[nodiscard]] QString wireJSON() const;

        friend bool operator==(const Reply &, const Reply &) = default;

    private:
        Value m_value;
    };

    struct ConflictReply
    {
        ConflictResolution resolution = ConflictResolution::noConflict;
        [[nodiscard]] QString wireJSON() const;
        friend bool operator==(const ConflictReply &, const ConflictReply &) = default;
    };

    class HostExecReply final
    {
    public:
        struct Denied
        {
            QString message;
            friend bool operator==(const Denied &, const Denied &) = default;
        };
        struct Ran
        {
            qint32 exitCode = 0;
            QString stdout;
            QString stderr;
            friend bool operator==(const Ran &, const Ran &) = default;
        };
        using Value = std::variant<Denied, Ran>;

        HostExecReply(Value value) : m_value(std::move(value)) {}
        template<class T>
            requires std::is_constructible_v<Value, T>
        HostExecReply(T value) : m_value(std::move(value)) {}
        [[nodiscard]] static HostExecReply denied(QString message) { return Denied{std::move(message)}; }
        [[nodiscard]] static HostExecReply ran(qint32 exitCode, QString stdoutText, QString stderrText)
        {
            return Ran{exitCode, std::move(stdoutText), std::move(stderrText)};
        }

        [[nodiscard]] const Value &value() const { return m_value; }
        [[nodiscard]] QString wireJSON() const;

        friend bool operator==(const HostExecReply &, const HostExecReply &) = default;

    private:
        Value m_value;
    };

    // ---- Reports posted from inside the sandbox ----

    using GitReportCall = kelvane::GitReportCall;
    using GhReportCall = kelvane::GhReportCall;
    using CommandReportCall = kelvane::CommandReportCall;

    // Handlers never fail: whatever goes wrong is expressed in their reply. Report handlers run
    // synchronously while the request waits, so they must return at once.
    using ApprovalHandler = std::function<QCoro::Task<Reply>(ApprovalCall)>;
    using ConflictHandler = std::function<QCoro::Task<ConflictReply>(ConflictCall)>;
    using HostExecHandler = std::function<QCoro::Task<HostExecReply>(HostExecCall)>;
    using GitReportHandler = std::function<void(const GitReportCall &)>;
    using GhReportHandler = std::function<void(const GhReportCall &)>;
    using CommandReportHandler = std::function<void(const CommandReportCall &)>;

    MCPApprovalServer();
    ~MCPApprovalServer() override;
    Q_DISABLE_COPY_MOVE(MCPApprovalServer)

    // ---- Listeners ----

    // Listens on a system-chosen TCP port of a loopback address ("127.0.0.1" or "::1") and
    // returns the port. The bind happens at once on the event loop, so callers never race for
    // it; once listening, returns the port whatever host is passed; after a failure the next
    // call tries again. Throws ListenerError (tcp), also for an address that
    // is not loopback: the server is never exposed beyond this machine.
    quint16 start(const QString &host = QStringLiteral("127.0.0.1"));

    // Listens on a Unix-domain socket at path (parent folders created, an old file replaced,
    // mode 0600) and returns the path. When already listening there and the file is still the
    // socket bound (same device and inode), changes nothing. Throws ListenerError (unixSocket).
    QString startUnixSocket(const QString &path);

    [[nodiscard]] bool isUnixSocketListening(const QString &path) const;

    // Closes both listeners, removes the socket file and forgets every handler. Open
    // connections answer the request in progress, or the next one that arrives, from the
    // emptied tables and then close. The server can be started again.
    void stop();

    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] std::optional<QString> boundUnixSocketPath() const { return m_boundUnixSocketPath; }

    // ---- Handlers, keyed by bearer token; a new one replaces the token's earlier one ----

    void registerApproval(const QString &token, ApprovalHandler handler);
    void registerConflict(const QString &token, ConflictHandler handler);
    void registerHostExec(const QString &token, HostExecHandler handler);
    void registerGitReport(const QString &token, GitReportHandler handler);
    void registerGhReport(const QString &token, GhReportHandler handler);
    void registerCommandReport(const QString &token, CommandReportHandler handler);
    // Removes the token from every table; calls already under way still get their answer.
    void unregister(const QString &token);

    // The one-line MCP configuration that points an agent tool at this server with the token.
    [[nodiscard]] static QString mcpConfigJSON(const QString &host, quint16 port, const QString &token);

    // The command reports of one "/command-event" body: a tracer batch or a single report.
    [[nodiscard]] static QList<CommandReportCall> parseCommandReports(const JSONValue &body);

    // Answers one request; never fails. The connections answer what they cut in the same way,
    // but without a coroutine of their own unless a tool handler has to be awaited.
    QCoro::Task<HTTPResponse> handle(HTTPRequest request);

private:
    class Connection;
    struct UnixSocketIdentity
    {
        dev_t dev = 0;
        ino_t ino = 0;
    };

    // What routing reads of a request, whether it was cut in place or came as an HTTPRequest.
    enum class Route { mcp, gitReport, ghReport, commandReport };
    struct Incoming
    {
        bool post = false;
        Route route = Route::mcp;
        QString token; // empty when there is no "Bearer " authorization
        QByteArrayView body;
    };
    // A tool call whose handler must answer before the request can be; the handler is kept with
    // its task, as a coroutine lambda's captures live in it.
    template<class Handler, class Result>
    struct ToolWait
    {
        Handler handler;
        QCoro::Task<Result> task;
    };
    using PendingTool = std::variant<ToolWait<ApprovalHandler, Reply>, ToolWait<ConflictHandler, ConflictReply>,
                                     ToolWait<HostExecHandler, HostExecReply>>;
    // The answer to a request, or the tool call it waits for and the JSON-RPC id to answer under.
    struct Answer
    {
        std::optional<HTTPResponse> ready;
        std::optional<PendingTool> pending;
        JSONValue requestID;
    };

    void performUnixBind(const QString &path);
    void teardownUnixListener();
    void acceptUnixConnections();
    QCoro::Task<> serve(quint64 number, int fd);

    // Everything registered under one bearer token; a slot left empty was not registered.
    struct TokenHandlers
    {
        ApprovalHandler approval;
        ConflictHandler conflict;
        HostExecHandler hostExec;
        GitReportHandler gitReport;
        GhReportHandler ghReport;
        CommandReportHandler commandReport;
    };

    [[nodiscard]] static Incoming incomingOf(const HTTPRequest &request);
    [[nodiscard]] static Incoming incomingOf(const HTTPRequestView &request);
    [[nodiscard]] const TokenHandlers *handlersFor(const QString &token) const;
    // Everything up to the handler's first suspension; runs at once and holds no view of the
    // request afterwards.
    [[nodiscard]] Answer answerAtOnce(const Incoming &request);
    [[nodiscard]] Answer answerMCP(const Incoming &request);
    // One report route: the token's handler of that slot gets every report the body holds.
    template<class Call>
    HTTPResponse handleReport(const Incoming &request, std::function<void(const Call &)> TokenHandlers::*slot,
                              QList<Call> (*parse)(const JSONValue &));
    // Waits for the tool's handler; touches no server, which may be gone by then.
    [[nodiscard]] static QCoro::Task<HTTPResponse> finishTool(PendingTool pending, JSONValue requestID);

    QTcpServer *m_listener = nullptr;
    QHash<QString, TokenHandlers> m_handlers;
    // Each connection belongs to the coroutine serving it, which lists it here while it runs.
    std::map<quint64, Connection *> m_connections;
    quint64 m_nextConnectionID = 0;
    quint16 m_port = 0;
    std::optional<QString> m_boundUnixSocketPath;
    int m_unixListenFD = -1;
    QSocketNotifier *m_unixAcceptNotifier = nullptr;
    std::optional<UnixSocketIdentity> m_boundUnixSocketInode;
};

} // namespace kelvane
