#pragma once

// The records inside the messages of the remote protocol: the opening pair (Hello, Welcome),
// subscriptions, the chat records and the error record. Each travels as one CBOR map keyed by
// its field names; keys a record does not know are ignored, which lets the envelope put its tag
// into the same map.

#include "Base/Error.h"
#include "Base/Timestamp.h"
#include "Coding/Coding.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/SessionStatus.h"
#include "Sync/WireModelCatalog.h"
#include "Transport/SyncProtocol.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <compare>
#include <optional>

namespace kelvane {

// What a paired device may do; each scope allows everything of the lower ones.
enum class DeviceScope { view, approve, control };

template<>
struct EnumTraits<DeviceScope>
{
    static constexpr std::pair<DeviceScope, const char *> values[] = {
        {DeviceScope::view, "view"},
        {DeviceScope::approve, "approve"},
        {DeviceScope::control, "control"},
    };
};

[[nodiscard]] constexpr std::strong_ordering operator<=>(DeviceScope a, DeviceScope b)
{
    return static_cast<int>(a) <=> static_cast<int>(b);
}
inline size_t qHash(DeviceScope s, size_t seed = 0) { return ::qHash(static_cast<int>(s), seed); }

// How much of a chat's events a subscription delivers.
enum class Verbosity { statusOnly, coalesced, full };

template<>
struct EnumTraits<Verbosity>
{
    static constexpr std::pair<Verbosity, const char *> values[] = {
        {Verbosity::statusOnly, "statusOnly"},
        {Verbosity::coalesced, "coalesced"},
        {Verbosity::full, "full"},
    };
};
inline size_t qHash(Verbosity v, size_t seed = 0) { return ::qHash(static_cast<int>(v), seed); }

enum class IntegrationMode { merge, squash, rebase };

template<>
struct EnumTraits<IntegrationMode>
{
    static constexpr std::pair<IntegrationMode, const char *> values[] = {
        {IntegrationMode::merge, "merge"},
        {IntegrationMode::squash, "squash"},
        {IntegrationMode::rebase, "rebase"},
    };
};
inline size_t qHash(IntegrationMode m, size_t seed = 0) { return ::qHash(static_cast<int>(m), seed); }

struct Hello final
{
    qint64 protocolVersion = SyncProtocol::version;
    QString deviceID;
    QString deviceLabel;
    DeviceScope scopeClaim = DeviceScope::view;
    std::optional<QString> pushToken;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Hello decode(const Decoder &decoder);
    friend bool operator==(const Hello &, const Hello &) = default;
};

struct HostInfo final
{
    QString hostID;
    QString hostName;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static HostInfo decode(const Decoder &decoder);
    friend bool operator==(const HostInfo &, const HostInfo &) = default;
};

struct WireCapabilities final
{
    bool canModifyToolInput = false;
    QList<AlwaysScope> allowAlwaysScopes;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static WireCapabilities decode(const Decoder &decoder);
    friend bool operator==(const WireCapabilities &, const WireCapabilities &) = default;
};

struct Welcome final
{
    qint64 protocolVersion = SyncProtocol::version;
    DeviceScope grantedScope = DeviceScope::view;
    HostInfo host;
    WireCapabilities capabilities;
    // Always written; an older host that leaves it out is read as offering no models.
    WireModelCatalog modelCatalog = WireModelCatalog::empty();

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Welcome decode(const Decoder &decoder);
    friend bool operator==(const Welcome &, const Welcome &) = default;
};

struct Subscribe final
{
    SessionID sessionID;
    std::optional<quint64> sinceSeq; // the newest event the phone holds; absent when none
    Verbosity verbosity = Verbosity::full;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Subscribe decode(const Decoder &decoder);
    friend bool operator==(const Subscribe &, const Subscribe &) = default;
};

// The wire summary of one chat. Fields a host of an older build may leave out read as their
// defaults (counts 0, flags false) or as absent.
struct WireSessionSummary final
{
    SessionID sessionID;
    ProjectID projectID;
    QString projectName; // empty when the host knows no such project
    BackendID backend = BackendID::claudeCode;
    SessionStatus status = SessionStatus::idle;
    std::optional<TurnDisposition> disposition;
    QString title;
    QString branch; // empty when the chat has none
    quint64 lastSeq = 0;
    std::optional<DiffStat> diffStat;
    qint64 pendingApprovalCount = 0;
    bool favorite = false;
    bool archived = false;
    std::optional<QString> queuedMessage;
    std::optional<QString> model;
    std::optional<QString> effort;
    bool autoMode = false; // "auto" on the wire
    bool autoShip = false;
    std::optional<QString> shipBranch;
    std::optional<qint64> contextInputTokens; // never filled by this host
    Timestamp updatedAt;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static WireSessionSummary decode(const Decoder &decoder);
    friend bool operator==(const WireSessionSummary &, const WireSessionSummary &) = default;
};

struct SessionSnapshot final
{
    WireSessionSummary summary;
    QList<AgentEvent> recentEvents;
    QList<ApprovalRequest> pendingApprovals;
    quint64 cursor = 0; // how far the host's history of the chat reaches

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static SessionSnapshot decode(const Decoder &decoder);
    friend bool operator==(const SessionSnapshot &, const SessionSnapshot &) = default;
};

struct EventBatch final
{
    SessionID sessionID;
    QList<AgentEvent> events;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static EventBatch decode(const Decoder &decoder);
    friend bool operator==(const EventBatch &, const EventBatch &) = default;
};

// An error reported to a phone; also thrown inside the host's steps and turned into a message.
class WireError final : public Error
{
public:
    enum class Code { unauthorized, unknownSession, alreadyResolved, unsupported, backpressure, protocolVersion, malformed };

    WireError(Code code, QString message, std::optional<SessionID> sessionID = std::nullopt);

    [[nodiscard]] Code code() const { return m_code; }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const std::optional<SessionID> &sessionID() const { return m_sessionID; }
    [[nodiscard]] QString description() const override { return m_message; }

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static WireError decode(const Decoder &decoder);
    friend bool operator==(const WireError &a, const WireError &b)
    {
        return a.m_code == b.m_code && a.m_message == b.m_message && a.m_sessionID == b.m_sessionID;
    }

private:
    Code m_code;
    QString m_message;
    std::optional<SessionID> m_sessionID;
};

template<>
struct EnumTraits<WireError::Code>
{
    static constexpr std::pair<WireError::Code, const char *> values[] = {
        {WireError::Code::unauthorized, "unauthorized"},
        {WireError::Code::unknownSession, "unknownSession"},
        {WireError::Code::alreadyResolved, "alreadyResolved"},
        {WireError::Code::unsupported, "unsupported"},
        {WireError::Code::backpressure, "backpressure"},
        {WireError::Code::protocolVersion, "protocolVersion"},
        {WireError::Code::malformed, "malformed"},
    };
};
inline size_t qHash(WireError::Code c, size_t seed = 0) { return ::qHash(static_cast<int>(c), seed); }

} // namespace kelvane
