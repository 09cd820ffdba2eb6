/*
 * Converts the interceptor tool and the command source to text and back; both directions must use
 * the same words, or text made by one is not recognised by the other.
 */
#include "ControlRecords.h"

namespace kelvane {

QString rawValue(InterceptorTool tool)
{
    return tool == InterceptorTool::gh ? QStringLiteral("gh") : QStringLiteral("git");
}

std::optional<InterceptorTool> interceptorToolFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("git"))
        return InterceptorTool::git;
    if (raw == QLatin1String("gh"))
        return InterceptorTool::gh;
    // Matching is exact and case-sensitive: "Git" gives nullopt, not a default.
    return std::nullopt;
}

QString CommandInterceptorEvent::rawValue(Source source)
{
    return source == Source::shim ? QStringLiteral("shim") : QStringLiteral("tracer");
}

std::optional<CommandInterceptorEvent::Source> CommandInterceptorEvent::sourceFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("shim"))
        return Source::shim;
    if (raw == QLatin1String("tracer"))
        return Source::tracer;
    return std::nullopt;
}

} // namespace kelvane
