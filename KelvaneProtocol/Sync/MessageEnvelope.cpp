#include "MessageEnvelope.h"

#include <type_traits>
#include <utility>

namespace kelvane {

namespace {

const QString kTagKey = QStringLiteral("t");

QString envelopeKey(const char *name)
{
    return QString::fromLatin1(name);
}

// A record's own keys written into the message map beside the tag.
template<class Record>
void flatten(KeyedEncoder &k, const Record &record)
{
    const CodingValue value = k.encoder().encode(record);
    for (const CodingMapEntry &entry : *value.mapPtr())
        k.encodeValue(entry.key, entry.value);
}

// Each case: its tag, how its payload is written into the message map, and read from it.
template<class T>
struct Case;

// Cases whose payload is one record flattened into the map.
template<class T, const char *Tag>
struct FlatCase
{
    static constexpr const char *tag = Tag;
    static void write(KeyedEncoder &k, const T &value) { flatten(k, value); }
    static T read(const Decoder &d, const KeyedDecoder &) { return d.decode<T>(); }
};

// Cases without payload.
template<class T, const char *Tag>
struct EmptyCase
{
    static constexpr const char *tag = Tag;
    static void write(KeyedEncoder &, const T &) {}
    static T read(const Decoder &, const KeyedDecoder &) { return T{}; }
};

// Cases of one chat with one more value under its key; Optional ones leave an absent value out.
template<class T, auto Member, const char *Tag, const char *ValueKey, bool Optional = false>
struct SessionValueCase
{
    static constexpr const char *tag = Tag;
    static void write(KeyedEncoder &k, const T &value)
    {
        k.encode(envelopeKey("sessionID"), value.sessionID);
        if constexpr (Optional)
            k.encodeIfPresent(envelopeKey(ValueKey), value.*Member);
        else
            k.encode(envelopeKey(ValueKey), value.*Member);
    }
    static T read(const Decoder &, const KeyedDecoder &k)
    {
        T value;
        value.sessionID = k.decode<SessionID>(envelopeKey("sessionID"));
        using Field = std::remove_cvref_t<decltype(value.*Member)>;
        if constexpr (Optional)
            value.*Member = k.decodeIfPresent<typename Field::value_type>(envelopeKey(ValueKey));
        else
            value.*Member = k.decode<Field>(envelopeKey(ValueKey));
        return value;
    }
};

// Cases of one chat and nothing else.
template<class T, const char *Tag>
struct SessionCase
{
    static constexpr const char *tag = Tag;
    static void write(KeyedEncoder &k, const T &value) { k.encode(envelopeKey("sessionID"), value.sessionID); }
    static T read(const Decoder &, const KeyedDecoder &k) { return T{k.decode<SessionID>(envelopeKey("sessionID"))}; }
};

// Cases whose one value is a nested record under "request".
template<class T, const char *Tag>
struct RequestCase
{
    static constexpr const char *tag = Tag;
    static void write(KeyedEncoder &k, const T &value) { k.encode(envelopeKey("request"), value.request); }
    static T read(const Decoder &, const KeyedDecoder &k)
    {
        return T{k.decode<decltype(T::request)>(envelopeKey("request"))};
    }
};

using C = ClientMsg;
using H = HostMsg;

constexpr char kHello[] = "hello", kSubscribe[] = "subscribe", kUnsubscribe[] = "unsubscribe",
               kApprovalRespond[] = "approvalRespond", kSendInput[] = "sendInput", kInterrupt[] = "interrupt",
               kStartChat[] = "startChat", kCaptureTodo[] = "captureTodo", kDispatchTodo[] = "dispatchTodo",
               kSetTodoStatus[] = "setTodoStatus", kDeleteTodo[] = "deleteTodo", kRenameSession[] = "renameSession",
               kSetFavorite[] = "setFavorite", kSetArchived[] = "setArchived", kDeleteSession[] = "deleteSession",
               kIntegrate[] = "integrate", kDiscard[] = "discard", kSetSessionModel[] = "setSessionModel",
               kSetSessionEffort[] = "setSessionEffort", kSetSessionAuto[] = "setSessionAuto",
               kSetSessionAutoShip[] = "setSessionAutoShip", kSetSessionShipBranch[] = "setSessionShipBranch",
               kListSessions[] = "listSessions", kListDashboard[] = "listDashboard", kPing[] = "ping";
constexpr char kWelcome[] = "welcome", kSessionList[] = "sessionList", kSnapshot[] = "snapshot",
               kEvents[] = "events", kApprovalRequested[] = "approvalRequested",
               kApprovalResolved[] = "approvalResolved", kSessionUpdated[] = "sessionUpdated",
               kDashboard[] = "dashboard", kError[] = "error", kPong[] = "pong";
constexpr char kTitle[] = "title", kFlag[] = "flag", kMode[] = "mode", kModel[] = "model", kEffort[] = "effort",
               kBranch[] = "branch";

template<> struct Case<Hello> : FlatCase<Hello, kHello> {};
template<> struct Case<Subscribe> : FlatCase<Subscribe, kSubscribe> {};
template<> struct Case<C::Unsubscribe> : SessionCase<C::Unsubscribe, kUnsubscribe> {};
template<>
struct Case<C::ApprovalRespond>
{
    static constexpr const char *tag = kApprovalRespond;
    static void write(KeyedEncoder &k, const C::ApprovalRespond &v)
    {
        k.encode(envelopeKey("approvalID"), v.approvalID);
        k.encode(envelopeKey("decision"), v.decision);
    }
    static C::ApprovalRespond read(const Decoder &, const KeyedDecoder &k)
    {
        ApprovalID id = k.decode<ApprovalID>(envelopeKey("approvalID"));
        return {std::move(id), k.decode<Decision>(envelopeKey("decision"))};
    }
};
template<>
struct Case<C::SendInput>
{
    static constexpr const char *tag = kSendInput;
    static void write(KeyedEncoder &k, const C::SendInput &v)
    {
        k.encode(envelopeKey("sessionID"), v.sessionID);
        k.encode(envelopeKey("input"), v.input);
    }
    static C::SendInput read(const Decoder &, const KeyedDecoder &k)
    {
        SessionID id = k.decode<SessionID>(envelopeKey("sessionID"));
        return {std::move(id), k.decode<AgentInput>(envelopeKey("input"))};
    }
};
template<> struct Case<C::Interrupt> : SessionCase<C::Interrupt, kInterrupt> {};
template<> struct Case<C::StartChat> : RequestCase<C::StartChat, kStartChat> {};
template<> struct Case<C::CaptureTodo> : RequestCase<C::CaptureTodo, kCaptureTodo> {};
template<>
struct Case<C::DispatchTodo>
{
    static constexpr const char *tag = kDispatchTodo;
    static void write(KeyedEncoder &k, const C::DispatchTodo &v)
    {
        k.encode(envelopeKey("todoID"), v.todoID);
        k.encode(envelopeKey("projectID"), v.projectID);
    }
    static C::DispatchTodo read(const Decoder &, const KeyedDecoder &k)
    {
        TodoID id = k.decode<TodoID>(envelopeKey("todoID"));
        return {std::move(id), k.decode<ProjectID>(envelopeKey("projectID"))};
    }
};
template<>
struct Case<C::SetTodoStatus>
{
    static constexpr const char *tag = kSetTodoStatus;
    static void write(KeyedEncoder &k, const C::SetTodoStatus &v)
    {
        k.encode(envelopeKey("todoID"), v.todoID);
        k.encode(envelopeKey("todoStatus"), v.status);
    }
    static C::SetTodoStatus read(const Decoder &, const KeyedDecoder &k)
    {
        TodoID id = k.decode<TodoID>(envelopeKey("todoID"));
        return {std::move(id), k.decode<TodoStatus>(envelopeKey("todoStatus"))};
    }
};
template<>
struct Case<C::DeleteTodo>
{
    static constexpr const char *tag = kDeleteTodo;
    static void write(KeyedEncoder &k, const C::DeleteTodo &v) { k.encode(envelopeKey("todoID"), v.todoID); }
    static C::DeleteTodo read(const Decoder &, const KeyedDecoder &k) { return {k.decode<TodoID>(envelopeKey("todoID"))}; }
};
template<> struct Case<C::RenameSession> : SessionValueCase<C::RenameSession, &C::RenameSession::title, kRenameSession, kTitle> {};
template<> struct Case<C::SetFavorite> : SessionValueCase<C::SetFavorite, &C::SetFavorite::flag, kSetFavorite, kFlag> {};
template<> struct Case<C::SetArchived> : SessionValueCase<C::SetArchived, &C::SetArchived::flag, kSetArchived, kFlag> {};
template<> struct Case<C::DeleteSession> : SessionCase<C::DeleteSession, kDeleteSession> {};
template<> struct Case<C::Integrate> : SessionValueCase<C::Integrate, &C::Integrate::mode, kIntegrate, kMode> {};
template<> struct Case<C::Discard> : SessionCase<C::Discard, kDiscard> {};
template<> struct Case<C::SetSessionModel> : SessionValueCase<C::SetSessionModel, &C::SetSessionModel::model, kSetSessionModel, kModel, true> {};
template<> struct Case<C::SetSessionEffort> : SessionValueCase<C::SetSessionEffort, &C::SetSessionEffort::effort, kSetSessionEffort, kEffort, true> {};
template<> struct Case<C::SetSessionAuto> : SessionValueCase<C::SetSessionAuto, &C::SetSessionAuto::flag, kSetSessionAuto, kFlag> {};
template<> struct Case<C::SetSessionAutoShip> : SessionValueCase<C::SetSessionAutoShip, &C::SetSessionAutoShip::flag, kSetSessionAutoShip, kFlag> {};
template<> struct Case<C::SetSessionShipBranch> : SessionValueCase<C::SetSessionShipBranch, &C::SetSessionShipBranch::branch, kSetSessionShipBranch, kBranch, true> {};
template<> struct Case<C::ListSessions> : EmptyCase<C::ListSessions, kListSessions> {};
template<> struct Case<C::ListDashboard> : EmptyCase<C::ListDashboard, kListDashboard> {};
template<> struct Case<C::Ping> : EmptyCase<C::Ping, kPing> {};

template<> struct Case<Welcome> : FlatCase<Welcome, kWelcome> {};
template<>
struct Case<H::SessionList>
{
    static constexpr const char *tag = kSessionList;
    static void write(KeyedEncoder &k, const H::SessionList &v) { k.encode(envelopeKey("input"), v.sessions); }
    static H::SessionList read(const Decoder &, const KeyedDecoder &k)
    {
        return {k.decode<QList<WireSessionSummary>>(envelopeKey("input"))};
    }
};
template<> struct Case<SessionSnapshot> : FlatCase<SessionSnapshot, kSnapshot> {};
template<> struct Case<EventBatch> : FlatCase<EventBatch, kEvents> {};
template<> struct Case<ApprovalRequest> : FlatCase<ApprovalRequest, kApprovalRequested> {};
template<> struct Case<ApprovalResolved> : FlatCase<ApprovalResolved, kApprovalResolved> {};
template<>
struct Case<H::SessionUpdated>
{
    static constexpr const char *tag = kSessionUpdated;
    static void write(KeyedEncoder &k, const H::SessionUpdated &v) { flatten(k, v.summary); }
    static H::SessionUpdated read(const Decoder &d, const KeyedDecoder &) { return {d.decode<WireSessionSummary>()}; }
};
template<> struct Case<DashboardSnapshot> : FlatCase<DashboardSnapshot, kDashboard> {};
template<> struct Case<WireError> : FlatCase<WireError, kError> {};
template<> struct Case<H::Pong> : EmptyCase<H::Pong, kPong> {};

template<class Variant>
QString tagOf(const Variant &payload)
{
    return std::visit(
        [](const auto &value) -> QString {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, H::Unknown>)
                return value.tag;
            else
                return QString::fromLatin1(Case<T>::tag);
        },
        payload);
}

template<class Variant>
CodingValue encodeMessage(const Encoder &encoder, const Variant &payload)
{
    KeyedEncoder k(encoder);
    k.encode(kTagKey, tagOf(payload));
    std::visit(
        [&](const auto &value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (!std::is_same_v<T, H::Unknown>)
                Case<T>::write(k, value);
        },
        payload);
    return k.finish();
}

// The case whose tag is the given text, compared exactly; none when no case has it.
template<class Variant, size_t I = 0>
std::optional<Variant> readCase(const QString &tag, const Decoder &d, const KeyedDecoder &k)
{
    if constexpr (I == std::variant_size_v<Variant>) {
        return std::nullopt;
    } else {
        using T = std::variant_alternative_t<I, Variant>;
        if constexpr (!std::is_same_v<T, H::Unknown>) {
            if (tag == QLatin1StringView(Case<T>::tag))
                return Variant(std::in_place_index<I>, Case<T>::read(d, k));
        }
        return readCase<Variant, I + 1>(tag, d, k);
    }
}

} // namespace

QString ClientMsg::tag() const
{
    return tagOf(payload);
}

CodingValue ClientMsg::encode(const Encoder &encoder) const
{
    return encodeMessage(encoder, payload);
}

ClientMsg ClientMsg::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    const QString tag = k.decode<QString>(kTagKey);
    if (auto payload = readCase<Payload>(tag, decoder, k))
        return ClientMsg(std::move(*payload));
    k.decoder(kTagKey).dataCorrupted(QStringLiteral("Unknown ClientMsg ") + tag);
}

QString HostMsg::tag() const
{
    return tagOf(payload);
}

CodingValue HostMsg::encode(const Encoder &encoder) const
{
    return encodeMessage(encoder, payload);
}

HostMsg HostMsg::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    QString tag = k.decode<QString>(kTagKey);
    if (auto payload = readCase<Payload>(tag, decoder, k))
        return HostMsg(std::move(*payload));
    return HostMsg(Unknown{std::move(tag)});
}

bool operator==(const HostMsg &a, const HostMsg &b)
{
    const auto isPong = [](const HostMsg &m) {
        const auto *unknown = m.as<HostMsg::Unknown>();
        return m.as<HostMsg::Pong>() || (unknown && unknown->tag == QLatin1StringView(kPong));
    };
    if (isPong(a) || isPong(b))
        return isPong(a) && isPong(b);
    return a.payload == b.payload;
}

} // namespace kelvane
