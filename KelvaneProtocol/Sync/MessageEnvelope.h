#pragma once

// The two directions of the remote protocol. Every message is one CBOR map whose key "t" names
// its case; the rest of the map is the case's payload: a record's own keys beside "t", values
// under fixed keys, or nothing. The host decodes ClientMsg and encodes HostMsg; the phone the
// reverse. A client tag the host does not know is an error; a host tag the phone does not know
// becomes HostMsg::Unknown, which the phone drops.

#include "Coding/Coding.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Sync/Dashboard.h"
#include "Sync/WireMessages.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <variant>

namespace kelvane {

struct ClientMsg final
{
    struct Unsubscribe { SessionID sessionID; friend bool operator==(const Unsubscribe &, const Unsubscribe &) = default; };
    struct ApprovalRespond
    {
        ApprovalID approvalID;
        Decision decision;
        friend bool operator==(const ApprovalRespond &, const ApprovalRespond &) = default;
    };
    struct SendInput
    {
        SessionID sessionID;
        AgentInput input;
        friend bool operator==(const SendInput &, const SendInput &) = default;
    };
    struct Interrupt { SessionID sessionID; friend bool operator==(const Interrupt &, const Interrupt &) = default; };
    struct StartChat { StartChatRequest request; friend bool operator==(const StartChat &, const StartChat &) = default; };
    struct CaptureTodo { CaptureTodoRequest request; friend bool operator==(const CaptureTodo &, const CaptureTodo &) = default; };
    struct DispatchTodo
    {
        TodoID todoID;
        ProjectID projectID;
        friend bool operator==(const DispatchTodo &, const DispatchTodo &) = default;
    };
    struct SetTodoStatus
    {
        TodoID todoID;
        TodoStatus status = TodoStatus::open;
        friend bool operator==(const SetTodoStatus &, const SetTodoStatus &) = default;
    };
    struct DeleteTodo { TodoID todoID; friend bool operator==(const DeleteTodo &, const DeleteTodo &) = default; };
    struct RenameSession
    {
        SessionID sessionID;
        QString title;
        friend bool operator==(const RenameSession &, const RenameSession &) = default;
    };
    struct SetFavorite
    {
        SessionID sessionID;
        bool flag = false;
        friend bool operator==(const SetFavorite &, const SetFavorite &) = default;
    };
    struct SetArchived
    {
        SessionID sessionID;
        bool flag = false;
        friend bool operator==(const SetArchived &, const SetArchived &) = default;
    };
    struct DeleteSession { SessionID sessionID; friend bool operator==(const DeleteSession &, const DeleteSession &) = default; };
    struct Integrate
    {
        SessionID sessionID;
        IntegrationMode mode = IntegrationMode::merge;
        friend bool operator==(const Integrate &, const Integrate &) = default;
    };
    struct Discard { SessionID sessionID; friend bool operator==(const Discard &, const Discard &) = default; };
    // Absent values reach the host as absent: they clear the setting.
    struct SetSessionModel
    {
        SessionID sessionID;
        std::optional<QString> model;
        friend bool operator==(const SetSessionModel &, const SetSessionModel &) = default;
    };
    struct SetSessionEffort
    {
        SessionID sessionID;
        std::optional<QString> effort;
        friend bool operator==(const SetSessionEffort &, const SetSessionEffort &) = default;
    };
    struct SetSessionAuto
    {
        SessionID sessionID;
        bool flag = false;
        friend bool operator==(const SetSessionAuto &, const SetSessionAuto &) = default;
    };
    struct SetSessionAutoShip
    {
        SessionID sessionID;
        bool flag = false;
        friend bool operator==(const SetSessionAutoShip &, const SetSessionAutoShip &) = default;
    };
    struct SetSessionShipBranch
    {
        SessionID sessionID;
        std::optional<QString> branch;
        friend bool operator==(const SetSessionShipBranch &, const SetSessionShipBranch &) = default;
    };
    struct ListSessions { friend bool operator==(ListSessions, ListSessions) { return true; } };
    struct ListDashboard { friend bool operator==(ListDashboard, ListDashboard) { return true; } };
    struct Ping { friend bool operator==(Ping, Ping) { return true; } };

    // In the order of the protocol's case numbers.
    using Payload = std::variant<Hello, Subscribe, Unsubscribe, ApprovalRespond, SendInput, Interrupt, StartChat,
                                 CaptureTodo, DispatchTodo, SetTodoStatus, DeleteTodo, RenameSession, SetFavorite,
                                 SetArchived, DeleteSession, Integrate, Discard, SetSessionModel, SetSessionEffort,
                                 SetSessionAuto, SetSessionAutoShip, SetSessionShipBranch, ListSessions, ListDashboard,
                                 Ping>;

    Payload payload;

    ClientMsg() = default;
    ClientMsg(Payload p) : payload(std::move(p)) {}
    template<class T>
    [[nodiscard]] const T *as() const { return std::get_if<T>(&payload); }
    // The value of "t".
    [[nodiscard]] QString tag() const;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    // An unknown tag is DataCorrupted "Unknown ClientMsg <tag>".
    [[nodiscard]] static ClientMsg decode(const Decoder &decoder);
    friend bool operator==(const ClientMsg &, const ClientMsg &) = default;
};

struct HostMsg final
{
    struct SessionList
    {
        QList<WireSessionSummary> sessions; // under "input" on the wire
        friend bool operator==(const SessionList &, const SessionList &) = default;
    };
    struct SessionUpdated
    {
        WireSessionSummary summary;
        friend bool operator==(const SessionUpdated &, const SessionUpdated &) = default;
    };
    // A tag this build does not know; it carries the tag and nothing else.
    struct Unknown
    {
        QString tag;
        friend bool operator==(const Unknown &, const Unknown &) = default;
    };
    struct Pong { friend bool operator==(Pong, Pong) { return true; } };

    using Payload = std::variant<Welcome, SessionList, SessionSnapshot, EventBatch, ApprovalRequest, ApprovalResolved,
                                 SessionUpdated, DashboardSnapshot, WireError, Unknown, Pong>;

    Payload payload;

    HostMsg() = default;
    HostMsg(Payload p) : payload(std::move(p)) {}
    template<class T>
    [[nodiscard]] const T *as() const { return std::get_if<T>(&payload); }
    [[nodiscard]] QString tag() const;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static HostMsg decode(const Decoder &decoder);
    // Same case and equal payloads; Unknown("pong") is Pong, as its bytes are the same.
    friend bool operator==(const HostMsg &a, const HostMsg &b);
};

} // namespace kelvane
