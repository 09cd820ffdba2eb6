#include "ClaudeLoginStore.h"

#include "Domain/JSONValue.h"
#include "Platform/SupportPaths.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>

namespace kelvane::ClaudeLoginStore {

namespace {

std::optional<JSONValue> login(const QString &text)
{
    const std::optional<JSONValue> document = JSONValue::tryParse(text.toUtf8());
    if (!document || !document->objectValue())
        return std::nullopt;
    std::optional<JSONValue> oauth = (*document)["claudeAiOauth"];
    if (!oauth || !oauth->objectValue())
        return std::nullopt;
    return oauth;
}

} // namespace

QString credentialsPath()
{
    // The tool keeps its login under its configuration folder when one is set.
    const QString configDir = qEnvironmentVariable("CLAUDE_CONFIG_DIR");
    if (!configDir.isEmpty())
        return configDir + QStringLiteral("/.credentials.json");
    return SupportPaths::homeDirectory() + QStringLiteral("/.claude/.credentials.json");
}

std::optional<QByteArray> readData()
{
    const QString path = credentialsPath();
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return data;
}

std::optional<QByteArray> guestLogin(const QByteArray &data)
{
    const std::optional<JSONValue> document = JSONValue::tryParse(data);
    if (!document || !document->objectValue())
        return std::nullopt;
    const std::optional<JSONValue> oauth = (*document)["claudeAiOauth"];
    if (!oauth || !oauth->objectValue())
        return std::nullopt;
    const std::optional<JSONValue> access = (*oauth)["accessToken"];
    if (!access || !access->stringValue() || access->stringValue()->isEmpty())
        return std::nullopt;
    // The Claude login alone: the file also holds the tool's logins to other servers (mcpOAuth),
    // whose tokens, refresh tokens among them, are no business of the agent's.
    JSONValue::Object handed = *oauth->objectValue();
    handed.erase(QStringLiteral("refreshToken"));
    try {
        return JSONValue::object({{QStringLiteral("claudeAiOauth"), JSONValue(std::move(handed))}}).encodedData();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> expiresAt(const QString &text)
{
    const std::optional<JSONValue> oauth = login(text);
    const std::optional<JSONValue> value = oauth ? (*oauth)["expiresAt"] : std::nullopt;
    if (!value)
        return std::nullopt;
    std::optional<double> number = value->numberValue();
    if (!number) {
        // toDouble also takes "nan" and "inf", and a number too large for a double.
        const std::optional<QString> string = value->stringValue();
        bool ok = false;
        const double parsed = string ? string->toDouble(&ok) : 0;
        if (ok)
            number = parsed;
    }
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    return number;
}

std::optional<double> expiresAtSeconds(const QString &text)
{
    const std::optional<double> value = expiresAt(text);
    if (!value)
        return std::nullopt;
    return *value >= 1e11 ? *value / 1000 : *value;
}

std::optional<QString> handedLoginNote(const QByteArray &data, double nowSeconds)
{
    const std::optional<double> expiry = expiresAtSeconds(QString::fromUtf8(data));
    if (!expiry || *expiry - nowSeconds > 3600)
        return std::nullopt;
    const QString renew = QStringLiteral("An agent in the sandbox cannot renew it: run Claude Code once on this computer "
                                         "outside the sandbox (a chat without the sandbox, or claude in a terminal).");
    if (*expiry <= nowSeconds)
        return QStringLiteral("The Claude login on this computer has expired. ") + renew
               + QStringLiteral(" Then send the message again.");
    // The whole minutes left: never more than there are.
    const int minutes = int(std::floor((*expiry - nowSeconds) / 60));
    const QString left = minutes == 0   ? QStringLiteral("less than a minute")
                         : minutes == 1 ? QStringLiteral("1 minute")
                                        : QStringLiteral("%1 minutes").arg(minutes);
    return QStringLiteral("The Claude login on this computer expires in %1, and the run may stop then. ").arg(left) + renew;
}

} // namespace kelvane::ClaudeLoginStore
