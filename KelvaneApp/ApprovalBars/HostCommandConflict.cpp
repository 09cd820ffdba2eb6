/*
 * Reads a host command conflict out of a request's raw JSON input, level by level, and gives
 * nothing at the first level that is missing or of the wrong type.
 */
#include "HostCommandConflict.h"

#include "Approvals/MCPApprovalServer.h"

namespace kelvane {

namespace {

QString stringMember(const JSONValue &object, const char *key)
{
    const auto member = object[key];
    return member ? member->stringValue().value_or(QString()) : QString();
}

} // namespace

std::optional<HostCommandConflictInfo> HostCommandConflictInfo::from(const QString &toolName, const JSONValue &input)
{
    if (toolName != MCPApprovalServer::kQualifiedHostExecToolName)
        return std::nullopt;
    const auto conflict = input["host_command_conflict"];
    if (!conflict)
        return std::nullopt;
    const auto with = (*conflict)["with"];
    const JSONValue::Array *elements = with ? with->arrayValue() : nullptr;
    if (!elements)
        return std::nullopt;

    HostCommandConflictInfo info;
    // With [{"session": "Build"}, {"command": "make"}] the first element is kept with an empty
    // command and reason, and the second is skipped.
    for (const JSONValue &element : *elements) {
        const auto session = element["session"];
        const std::optional<QString> name = session ? session->stringValue() : std::nullopt;
        if (!name)
            continue;
        info.others.append({*name, stringMember(element, "command"), stringMember(element, "reason")});
    }
    // Keeps the promise that others is never empty.
    if (info.others.isEmpty())
        return std::nullopt;
    info.command = stringMember(input, "command");
    return info;
}

} // namespace kelvane
