#include "Dashboard.h"

namespace kelvane {

namespace {

QString dashboardKey(const char *name)
{
    return QString::fromLatin1(name);
}

} // namespace

CodingValue DashboardCounts::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(dashboardKey("projects"), projects);
    k.encode(dashboardKey("chats"), chats);
    k.encode(dashboardKey("activeChats"), activeChats);
    k.encode(dashboardKey("messages"), messages);
    k.encode(dashboardKey("activeDays"), activeDays);
    k.encode(dashboardKey("tokens"), tokens);
    return k.finish();
}

DashboardCounts DashboardCounts::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    DashboardCounts c;
    c.projects = k.decode<qint64>(dashboardKey("projects"));
    c.chats = k.decode<qint64>(dashboardKey("chats"));
    c.activeChats = k.decode<qint64>(dashboardKey("activeChats"));
    c.messages = k.decode<qint64>(dashboardKey("messages"));
    c.activeDays = k.decode<qint64>(dashboardKey("activeDays"));
    c.tokens = k.decodeOr<qint64>(dashboardKey("tokens"), 0);
    return c;
}

CodingValue ActivityDay::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(dashboardKey("day"), day);
    k.encode(dashboardKey("count"), count);
    k.encode(dashboardKey("tokens"), tokens);
    return k.finish();
}

ActivityDay ActivityDay::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    ActivityDay d;
    d.day = k.decode<Timestamp>(dashboardKey("day"));
    d.count = k.decode<qint64>(dashboardKey("count"));
    d.tokens = k.decodeOr<qint64>(dashboardKey("tokens"), 0);
    return d;
}

CodingValue WireProject::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(dashboardKey("id"), id);
    k.encode(dashboardKey("name"), name);
    k.encode(dashboardKey("defaultBranch"), defaultBranch);
    k.encode(dashboardKey("sessionCount"), sessionCount);
    k.encode(dashboardKey("activeCount"), activeCount);
    k.encode(dashboardKey("isKelvaneControlled"), isKelvaneControlled);
    return k.finish();
}

WireProject WireProject::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    WireProject p;
    p.id = k.decode<ProjectID>(dashboardKey("id"));
    p.name = k.decode<QString>(dashboardKey("name"));
    p.defaultBranch = k.decode<QString>(dashboardKey("defaultBranch"));
    p.sessionCount = k.decode<qint64>(dashboardKey("sessionCount"));
    p.activeCount = k.decode<qint64>(dashboardKey("activeCount"));
    p.isKelvaneControlled = k.decodeOr<bool>(dashboardKey("isKelvaneControlled"), false);
    return p;
}

CodingValue WireTodo::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(dashboardKey("id"), id);
    k.encode(dashboardKey("text"), text);
    k.encodeIfPresent(dashboardKey("summary"), summary);
    k.encodeIfPresent(dashboardKey("projectID"), projectID);
    k.encodeIfPresent(dashboardKey("projectName"), projectName);
    k.encode(dashboardKey("status"), status);
    k.encodeIfPresent(dashboardKey("dispatchedSessionID"), dispatchedSessionID);
    k.encode(dashboardKey("updatedAt"), updatedAt);
    return k.finish();
}

WireTodo WireTodo::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    WireTodo t;
    t.id = k.decode<TodoID>(dashboardKey("id"));
    t.text = k.decode<QString>(dashboardKey("text"));
    t.summary = k.decodeIfPresent<QString>(dashboardKey("summary"));
    t.projectID = k.decodeIfPresent<ProjectID>(dashboardKey("projectID"));
    t.projectName = k.decodeIfPresent<QString>(dashboardKey("projectName"));
    t.status = k.decode<TodoStatus>(dashboardKey("status"));
    t.dispatchedSessionID = k.decodeIfPresent<SessionID>(dashboardKey("dispatchedSessionID"));
    t.updatedAt = k.decode<Timestamp>(dashboardKey("updatedAt"));
    return t;
}

CodingValue DashboardSnapshot::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(dashboardKey("counts"), counts);
    k.encode(dashboardKey("activity"), activity);
    k.encode(dashboardKey("projects"), projects);
    k.encode(dashboardKey("todos"), todos);
    return k.finish();
}

DashboardSnapshot DashboardSnapshot::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    DashboardSnapshot s;
    s.counts = k.decode<DashboardCounts>(dashboardKey("counts"));
    s.activity = k.decode<QList<ActivityDay>>(dashboardKey("activity"));
    s.projects = k.decode<QList<WireProject>>(dashboardKey("projects"));
    s.todos = k.decode<QList<WireTodo>>(dashboardKey("todos"));
    return s;
}

CodingValue StartChatRequest::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(dashboardKey("projectID"), projectID);
    k.encode(dashboardKey("message"), message);
    k.encodeIfPresent(dashboardKey("model"), model);
    k.encodeIfPresent(dashboardKey("effort"), effort);
    k.encodeIfPresent(dashboardKey("baseBranch"), baseBranch);
    k.encode(dashboardKey("useWorktree"), useWorktree);
    k.encodeIfPresent(dashboardKey("auto"), autoMode);
    return k.finish();
}

StartChatRequest StartChatRequest::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    StartChatRequest r;
    r.projectID = k.decode<ProjectID>(dashboardKey("projectID"));
    r.message = k.decode<QString>(dashboardKey("message"));
    r.model = k.decodeIfPresent<QString>(dashboardKey("model"));
    r.effort = k.decodeIfPresent<QString>(dashboardKey("effort"));
    r.baseBranch = k.decodeIfPresent<QString>(dashboardKey("baseBranch"));
    r.useWorktree = k.decode<bool>(dashboardKey("useWorktree"));
    r.autoMode = k.decodeIfPresent<bool>(dashboardKey("auto"));
    return r;
}

CodingValue CaptureTodoRequest::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(dashboardKey("text"), text);
    k.encodeIfPresent(dashboardKey("projectID"), projectID);
    return k.finish();
}

CaptureTodoRequest CaptureTodoRequest::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    CaptureTodoRequest r;
    r.text = k.decode<QString>(dashboardKey("text"));
    r.projectID = k.decodeIfPresent<ProjectID>(dashboardKey("projectID"));
    return r;
}

} // namespace kelvane
