#include "Todo.h"

namespace kelvane {

QString plainLabel(TriageLevel level)
{
    switch (level) {
    case TriageLevel::critical:
        return QStringLiteral("Critical");
    case TriageLevel::high:
        return QStringLiteral("High");
    case TriageLevel::medium:
        return QStringLiteral("Medium");
    case TriageLevel::low:
        break;
    }
    return QStringLiteral("Low");
}

QString encouragingLabel(TriageLevel level)
{
    switch (level) {
    case TriageLevel::critical:
        return QStringLiteral("Max Impact");
    case TriageLevel::high:
        return QStringLiteral("High Impact");
    case TriageLevel::medium:
        return QStringLiteral("Worthwhile");
    case TriageLevel::low:
        break;
    }
    return QStringLiteral("Someday");
}

QString triageLabel(TriageLevel level, bool encouraging)
{
    return encouraging ? encouragingLabel(level) : plainLabel(level);
}

int severity(TriageLevel level)
{
    return 3 - static_cast<int>(level);
}

CodingValue Todo::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("id"), id);
    k.encode(QStringLiteral("text"), text);
    k.encodeIfPresent(QStringLiteral("projectID"), projectID);
    k.encode(QStringLiteral("status"), status);
    k.encodeIfPresent(QStringLiteral("dispatchedSessionID"), dispatchedSessionID);
    k.encodeIfPresent(QStringLiteral("summary"), summary);
    k.encodeIfPresent(QStringLiteral("triageLevel"), triageLevel);
    k.encodeIfPresent(QStringLiteral("triageRank"), triageRank);
    k.encodeIfPresent(QStringLiteral("triageReason"), triageReason);
    k.encode(QStringLiteral("createdAt"), createdAt);
    k.encode(QStringLiteral("updatedAt"), updatedAt);
    return k.finish();
}

Todo Todo::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    Todo todo;
    todo.id = k.decode<TodoID>(QStringLiteral("id"));
    todo.text = k.decode<QString>(QStringLiteral("text"));
    todo.projectID = k.decodeIfPresent<ProjectID>(QStringLiteral("projectID"));
    todo.status = k.decode<TodoStatus>(QStringLiteral("status"));
    todo.dispatchedSessionID = k.decodeIfPresent<SessionID>(QStringLiteral("dispatchedSessionID"));
    todo.summary = k.decodeIfPresent<QString>(QStringLiteral("summary"));
    todo.triageLevel = k.decodeIfPresent<TriageLevel>(QStringLiteral("triageLevel"));
    todo.triageRank = k.decodeIfPresent<qint64>(QStringLiteral("triageRank"));
    todo.triageReason = k.decodeIfPresent<QString>(QStringLiteral("triageReason"));
    todo.createdAt = k.decode<Timestamp>(QStringLiteral("createdAt"));
    todo.updatedAt = k.decode<Timestamp>(QStringLiteral("updatedAt"));
    return todo;
}

} // namespace kelvane
