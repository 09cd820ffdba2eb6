/*
 * Converts the records of the remote protocol to and from keyed maps. In each record, encode()
 * writes the fields through a KeyedEncoder and returns its finished value, while decode() reads
 * the same keys through a KeyedDecoder and builds a new record. The two halves are tied together
 * only by the key strings, so a key renamed in one must be renamed in the other and on the peer.
 * Optional members use the IfPresent calls, keys that may be missing for other reasons use
 * decodeOr() with a fallback, and the remaining keys are read with plain decode(). Records nest
 * through the same calls, as HostInfo does inside Welcome.
 */
#include "WireMessages.h"

namespace kelvane {

namespace {

QString recordKey(const char *name)
{
    // Reads one character per byte, so keys have to stay plain ASCII; a UTF-8 "é" in a literal
    // would become two characters.
    return QString::fromLatin1(name);
}

} // namespace

CodingValue Hello::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(recordKey("protocolVersion"), protocolVersion);
    k.encode(recordKey("deviceID"), deviceID);
    k.encode(recordKey("deviceLabel"), deviceLabel);
    k.encode(recordKey("scopeClaim"), scopeClaim);
    // An absent token leaves the key out, whereas an empty but present string is still a value to
    // write.
    k.encodeIfPresent(recordKey("pushToken"), pushToken);
    return k.finish();
}

Hello Hello::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    Hello h;
    // Replaces the member's default with the number the peer sent. It is not compared with
    // SyncProtocol::version here; that is left to whoever receives the record.
    h.protocolVersion = k.decode<qint64>(recordKey("protocolVersion"));
    h.deviceID = k.decode<QString>(recordKey("deviceID"));
    h.deviceLabel = k.decode<QString>(recordKey("deviceLabel"));
    // This is the scope the device claims; the scope it is given comes back separately as
    // Welcome::grantedScope.
    h.scopeClaim = k.decode<DeviceScope>(recordKey("scopeClaim"));
    h.pushToken = k.decodeIfPresent<QString>(recordKey("pushToken"));
    return h;
}

// Has no message of its own among these records; it travels as the value under "host" in Welcome.
CodingValue HostInfo::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(recordKey("hostID"), hostID);
    k.encode(recordKey("hostName"), hostName);
    return k.finish();
}

HostInfo HostInfo::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    HostInfo h;
    h.hostID = k.decode<QString>(recordKey("hostID"));
    h.hostName = k.decode<QString>(recordKey("hostName"));
    return h;
}

CodingValue WireCapabilities::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(recordKey("canModifyToolInput"), canModifyToolInput);
    // Written even when the list is empty, because decode() reads this key without a fallback.
    k.encode(recordKey("allowAlwaysScopes"), allowAlwaysScopes);
    return k.finish();
}

WireCapabilities WireCapabilities::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    WireCapabilities c;
    c.canModifyToolInput = k.decode<bool>(recordKey("canModifyToolInput"));
    c.allowAlwaysScopes = k.decode<QList<AlwaysScope>>(recordKey("allowAlwaysScopes"));
    return c;
}

CodingValue Welcome::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(recordKey("protocolVersion"), protocolVersion);
    k.encode(recordKey("grantedScope"), grantedScope);
    // The host and capabilities become nested values under their own keys, so their field names
    // cannot collide with those of Welcome.
    k.encode(recordKey("host"), host);
    k.encode(recordKey("capabilities"), capabilities);
    k.encode(recordKey("modelCatalog"), modelCatalog);
    return k.finish();
}

Welcome Welcome::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    Welcome w;
    w.protocolVersion = k.decode<qint64>(recordKey("protocolVersion"));
    w.grantedScope = k.decode<DeviceScope>(recordKey("grantedScope"));
    w.host = k.decode<HostInfo>(recordKey("host"));
    w.capabilities = k.decode<WireCapabilities>(recordKey("capabilities"));
    // The one key of Welcome with a fallback; the four above are read with plain decode().
    w.modelCatalog = k.decodeOr<WireModelCatalog>(recordKey("modelCatalog"), WireModelCatalog::empty());
    return w;
}

CodingValue Subscribe::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(recordKey("sessionID"), sessionID);
    // Absent and 0 are different requests: without a value the key is left out, while 0 is written
    // as a number. A phone whose newest event is 41 sends 41.
    k.encodeIfPresent(recordKey("sinceSeq"), sinceSeq);
    k.encode(recordKey("verbosity"), verbosity);
    return k.finish();
}

Subscribe Subscribe::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    Subscribe s;
    s.sessionID = k.decode<SessionID>(recordKey("sessionID"));
    s.sinceSeq = k.decodeIfPresent<quint64>(recordKey("sinceSeq"));
    s.verbosity = k.decode<Verbosity>(recordKey("verbosity"));
    return s;
}

// Counts and flags are written even at 0 or false; only the optional members can be missing from
// what this side sends. The leniency towards missing keys lies in decode() alone.
CodingValue WireSessionSummary::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(recordKey("sessionID"), sessionID);
    k.encode(recordKey("projectID"), projectID);
    k.encode(recordKey("projectName"), projectName);
    k.encode(recordKey("backend"), backend);
    k.encode(recordKey("status"), status);
    k.encodeIfPresent(recordKey("disposition"), disposition);
    k.encode(recordKey("title"), title);
    k.encode(recordKey("branch"), branch);
    k.encode(recordKey("lastSeq"), lastSeq);
    k.encodeIfPresent(recordKey("diffStat"), diffStat);
    k.encode(recordKey("pendingApprovalCount"), pendingApprovalCount);
    k.encode(recordKey("favorite"), favorite);
    k.encode(recordKey("archived"), archived);
    k.encodeIfPresent(recordKey("queuedMessage"), queuedMessage);
    k.encodeIfPresent(recordKey("model"), model);
    k.encodeIfPresent(recordKey("effort"), effort);
    // The key differs from the member because auto is a C++ keyword; decode() must use the same
    // short key.
    k.encode(recordKey("auto"), autoMode);
    k.encode(recordKey("autoShip"), autoShip);
    k.encodeIfPresent(recordKey("shipBranch"), shipBranch);
    k.encodeIfPresent(recordKey("contextInputTokens"), contextInputTokens);
    k.encode(recordKey("updatedAt"), updatedAt);
    return k.finish();
}

WireSessionSummary WireSessionSummary::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    WireSessionSummary s;
    // Identity, status, title, branch, lastSeq and updatedAt have no fallback. A field added to
    // the protocol later should be read with decodeOr() or decodeIfPresent(), or summaries from
    // hosts that do not send it yet could not be read as before.
    s.sessionID = k.decode<SessionID>(recordKey("sessionID"));
    s.projectID = k.decode<ProjectID>(recordKey("projectID"));
    s.projectName = k.decode<QString>(recordKey("projectName"));
    s.backend = k.decode<BackendID>(recordKey("backend"));
    s.status = k.decode<SessionStatus>(recordKey("status"));
    s.disposition = k.decodeIfPresent<TurnDisposition>(recordKey("disposition"));
    s.title = k.decode<QString>(recordKey("title"));
    s.branch = k.decode<QString>(recordKey("branch"));
    s.lastSeq = k.decode<quint64>(recordKey("lastSeq"));
    s.diffStat = k.decodeIfPresent<DiffStat>(recordKey("diffStat"));
    // A summary without this key reads as 0 pending approvals, the same as one that states 0; the
    // two cannot be told apart afterwards. The flags read with decodeOr() behave alike, with
    // false.
    s.pendingApprovalCount = k.decodeOr<qint64>(recordKey("pendingApprovalCount"), 0);
    s.favorite = k.decodeOr<bool>(recordKey("favorite"), false);
    s.archived = k.decodeOr<bool>(recordKey("archived"), false);
    // Here absence is kept: a missing key gives an empty optional, not an empty string.
    s.queuedMessage = k.decodeIfPresent<QString>(recordKey("queuedMessage"));
    s.model = k.decodeIfPresent<QString>(recordKey("model"));
    s.effort = k.decodeIfPresent<QString>(recordKey("effort"));
    s.autoMode = k.decodeOr<bool>(recordKey("auto"), false);
    s.autoShip = k.decodeOr<bool>(recordKey("autoShip"), false);
    s.shipBranch = k.decodeIfPresent<QString>(recordKey("shipBranch"));
    s.contextInputTokens = k.decodeIfPresent<qint64>(recordKey("contextInputTokens"));
    s.updatedAt = k.decode<Timestamp>(recordKey("updatedAt"));
    return s;
}

CodingValue SessionSnapshot::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    // The summary is nested whole, so its lastSeq travels beside the snapshot's own cursor as a
    // separate number under a separate key.
    k.encode(recordKey("summary"), summary);
    k.encode(recordKey("recentEvents"), recentEvents);
    k.encode(recordKey("pendingApprovals"), pendingApprovals);
    k.encode(recordKey("cursor"), cursor);
    return k.finish();
}

SessionSnapshot SessionSnapshot::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    SessionSnapshot s;
    // Decoded as a record of its own, so the fallbacks for missing summary keys hold inside a
    // snapshot too.
    s.summary = k.decode<WireSessionSummary>(recordKey("summary"));
    s.recentEvents = k.decode<QList<AgentEvent>>(recordKey("recentEvents"));
    s.pendingApprovals = k.decode<QList<ApprovalRequest>>(recordKey("pendingApprovals"));
    s.cursor = k.decode<quint64>(recordKey("cursor"));
    return s;
}

CodingValue EventBatch::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    // Named once for the whole batch, so a batch carries the events of a single chat.
    k.encode(recordKey("sessionID"), sessionID);
    k.encode(recordKey("events"), events);
    return k.finish();
}

EventBatch EventBatch::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    EventBatch b;
    b.sessionID = k.decode<SessionID>(recordKey("sessionID"));
    b.events = k.decode<QList<AgentEvent>>(recordKey("events"));
    return b;
}

WireError::WireError(Code code, QString message, std::optional<SessionID> sessionID)
    : m_code(code)
    , m_message(std::move(message))
    , m_sessionID(std::move(sessionID))
{
    // Called in the body, once m_message is set, because description() returns that member. While
    // the base constructor runs, a virtual call would not yet reach this class's override.
    settleWhat();
}

CodingValue WireError::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(recordKey("code"), m_code);
    k.encode(recordKey("message"), m_message);
    // Left out for an error that belongs to no particular chat.
    k.encodeIfPresent(recordKey("sessionID"), m_sessionID);
    return k.finish();
}

// There is no default constructor to fill in afterwards, so the values are read first and passed
// to the constructor. A received error thereby goes through settleWhat() just like one created
// locally.
WireError WireError::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    const Code code = k.decode<Code>(recordKey("code"));
    QString message = k.decode<QString>(recordKey("message"));
    return WireError(code, std::move(message), k.decodeIfPresent<SessionID>(recordKey("sessionID")));
}

} // namespace kelvane
