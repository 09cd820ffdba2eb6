/*
 * Turns a transcript row's map of facts into the words a screen reader speaks. text() picks a
 * branch by the row's "kind", and most branches gather strings from the map, trimmed, with blank
 * ones dropped and one per line. A reply is streamed apart from the map and goes through
 * plainWords(), which strips its Markdown marks. kindName() puts the same kinds into words. A new
 * kind needs an entry in both text() and kindName(), or it is read as an empty string.
 */
#include "RowAccessibility.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>

#include <initializer_list>

namespace kelvane::RowAccessibility {

namespace {

// A missing key gives an invalid QVariant, which toString() turns into an empty string, so absent
// and blank values look the same and callers need only test isEmpty().
QString field(const QVariantMap &map, const char *key)
{
    return map.value(QString::fromLatin1(key)).toString().trimmed();
}

// The non-empty values of the keys, in order, one per line.
QString joined(const QVariantMap &map, std::initializer_list<const char *> keys)
{
    QStringList parts;
    for (const char *key : keys) {
        if (QString value = field(map, key); !value.isEmpty())
            parts.append(std::move(value));
    }
    return parts.join(QLatin1Char('\n'));
}

QString toolCallText(const QVariantMap &row)
{
    // The title wins; the name stands in when the title is absent or blank.
    const QString title = field(row, "titleText");
    QStringList parts{title.isEmpty() ? field(row, "name") : title};
    if (QString detail = field(row, "detail"); !detail.isEmpty())
        parts.append(std::move(detail));
    return parts.join(QLatin1Char('\n'));
}

QString toolGroupText(const QVariantMap &row)
{
    QStringList parts;
    if (QString agent = field(row, "agentLine"); !agent.isEmpty())
        parts.append(std::move(agent));
    for (const QVariant &line : row.value(QStringLiteral("lines")).toList()) {
        if (QString text = field(line.toMap(), "text"); !text.isEmpty())
            parts.append(std::move(text));
    }
    if (QString count = field(row, "callCountText"); !count.isEmpty())
        parts.append(std::move(count));
    return parts.join(QLatin1Char('\n'));
}

QString answersText(const QVariantMap &row)
{
    QStringList parts;
    for (const QVariant &question : row.value(QStringLiteral("questions")).toList()) {
        const QVariantMap q = question.toMap();
        parts.append(joined(q, {"header", "question"}));
        for (const QVariant &answer : q.value(QStringLiteral("answers")).toList())
            parts.append(joined(answer.toMap(), {"text", "description"}));
    }
    // A question without header and wording, or an answer without text and description, was added
    // as an empty string; dropping them here keeps blank lines out of the result.
    parts.removeAll(QString());
    return parts.join(QLatin1Char('\n'));
}

} // namespace

QString plainWords(const QString &markdown)
{
    // Headings and bullets need white space after their mark, so "**bold**" at the start of a line
    // is not taken for a bullet and "#tag" keeps its sign.
    static const QRegularExpression lead(QStringLiteral("^(#{1,6}\\s+|[-*+]\\s+|>\\s*)"));
    static const QRegularExpression marks(QStringLiteral("\\*\\*|__|`"));
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]*)\\]\\([^)]*\\)"));
    QStringList lines;
    for (QString line : markdown.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        // Fences must be skipped before the ticks are stripped, or "```cpp" would be read as
        // "cpp". The code lines between the fences stay.
        if (line.startsWith(QLatin1String("```")))
            continue;
        // The pattern is anchored, so it relies on the trimmed line and takes off one lead mark at
        // most. "## See [the **docs**](x)" becomes "See [the docs](x)" once the marks are gone,
        // and the link step leaves "See the docs".
        line.remove(lead);
        line.remove(marks);
        line.replace(link, QStringLiteral("\\1"));
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

QString text(const QVariantMap &row, const QString &streamedText)
{
    const QString kind = field(row, "kind");
    if (kind == u"markdown")
        return plainWords(streamedText);
    if (kind == u"thinking")
        return streamedText.trimmed();
    if (kind == u"userBubble" || kind == u"eventLine" || kind == u"toolResult")
        return field(row, "text");
    if (kind == u"authError")
        return joined(row, {"headline", "message"});
    if (kind == u"toolCall")
        return toolCallText(row);
    if (kind == u"toolGroup")
        return toolGroupText(row);
    if (kind == u"orchestration")
        return joined(row, {"title", "countLine", "stateLabel"});
    if (kind == u"subagent")
        return joined(row, {"title", "subagentType", "task", "stateLabel"});
    if (kind == u"answerCard")
        return answersText(row);
    if (kind == u"gitBlock")
        return joined(row, {"commitTitle", "subject", "rawCommand"});
    if (kind == u"hostExecTool")
        return joined(row, {"title", "command"});
    return QString();
}

QString kindName(const QString &rowKind)
{
    // The match is exact: text() trims the kind it reads, while this lookup takes the name as
    // given.
    static const QHash<QString, QString> names{
        {QStringLiteral("markdown"), QStringLiteral("Reply")},
        {QStringLiteral("thinking"), QStringLiteral("Thinking")},
        {QStringLiteral("userBubble"), QStringLiteral("Your message")},
        {QStringLiteral("eventLine"), QStringLiteral("Event")},
        {QStringLiteral("toolResult"), QStringLiteral("Tool result")},
        {QStringLiteral("authError"), QStringLiteral("Sign-in error")},
        {QStringLiteral("toolCall"), QStringLiteral("Tool call")},
        {QStringLiteral("toolGroup"), QStringLiteral("Tool calls")},
        {QStringLiteral("orchestration"), QStringLiteral("Subagents")},
        {QStringLiteral("subagent"), QStringLiteral("Subagent")},
        {QStringLiteral("answerCard"), QStringLiteral("Answered questions")},
        {QStringLiteral("gitBlock"), QStringLiteral("Git command")},
        {QStringLiteral("hostExecTool"), QStringLiteral("Command on this computer")},
    };
    return names.value(rowKind);
}

} // namespace kelvane::RowAccessibility
