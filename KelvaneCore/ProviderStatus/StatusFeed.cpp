/*
 * Turns the raw bytes of an Atom or RSS status feed into a list of incidents, newest first. The
 * parse function drives the work: readEntries pulls the entries out of the XML, matchText picks
 * the text to search, and the watched patterns decide which components an entry concerns; an entry
 * that concerns none is dropped. A date or state that can't be read leaves its field empty, while
 * XML that is not well formed fails the whole feed. The state alone decides whether an incident
 * counts as resolved.
 */
#include "StatusFeed.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QXmlStreamReader>

#include <algorithm>

namespace kelvane {

// Keeps the stored order, so a feed built by parse gives its active incidents newest first. An
// incident without a readable state is included, because isResolvedState answers false for it.
QList<StatusIncident> StatusFeed::activeIncidents() const
{
    QList<StatusIncident> active;
    for (const StatusIncident &incident : incidents) {
        if (!incident.isResolved)
            active.append(incident);
    }
    return active;
}

// Uses the same test as activeIncidents but stops at the first hit and copies nothing; the two
// must keep agreeing.
bool StatusFeed::hasActiveIncident() const
{
    return std::any_of(incidents.cbegin(), incidents.cend(), [](const StatusIncident &i) { return !i.isResolved; });
}

const char *StatusFeedError::what() const noexcept
{
    switch (m_kind) {
    case Kind::http: return "status feed: unexpected HTTP status";
    case Kind::badResponse: return "status feed: not an HTTP response";
    case Kind::malformed: return "status feed: not well-formed XML";
    case Kind::network: return "status feed: network failure";
    }
    // Reached only if the kind holds a value outside the enum, as the switch covers every named
    // one.
    return "status feed";
}

namespace StatusProviders {

StatusProvider forBackend(BackendID backend)
{
    switch (backend) {
    case BackendID::claudeCode: return StatusProvider::claude;
    case BackendID::codex:
    case BackendID::codexExec: return StatusProvider::openai;
    case BackendID::grok: return StatusProvider::xai;
    }
    return StatusProvider::claude;
}

// Each pattern is a bare fragment that parse wraps in word boundaries, so it may hold
// alternatives. The list order becomes the order of names in an incident: text with "Claude Code"
// matches both the first and the last claude entry and lists them in that order. The lists are
// static, so the returned reference stays valid.
const QList<WatchedComponent> &watched(StatusProvider provider)
{
    static const QList<WatchedComponent> claude{{QStringLiteral("Claude Code"), QStringLiteral("claude code")},
                                                {QStringLiteral("API"), QStringLiteral("apis?")},
                                                {QStringLiteral("Models"), QStringLiteral("opus|sonnet|haiku")},
                                                {QStringLiteral("Claude"), QStringLiteral("claude")}};
    static const QList<WatchedComponent> openai{{QStringLiteral("Codex"), QStringLiteral("codex")},
                                                {QStringLiteral("APIs"), QStringLiteral("apis?")}};
    static const QList<WatchedComponent> xai{{QStringLiteral("API"), QStringLiteral("apis?")},
                                             {QStringLiteral("Grok"), QStringLiteral("grok")}};
    switch (provider) {
    case StatusProvider::claude: return claude;
    case StatusProvider::openai: return openai;
    case StatusProvider::xai: return xai;
    }
    return claude;
}

// The leading slash matters, since the path is set on a URL that has a host.
QString feedPath(StatusProvider provider)
{
    switch (provider) {
    case StatusProvider::claude: return QStringLiteral("/history.atom");
    case StatusProvider::openai: return QStringLiteral("/feed.atom");
    case StatusProvider::xai: return QStringLiteral("/feed.xml");
    }
    return {};
}

} // namespace StatusProviders

namespace StatusFeedParser {

namespace {

struct FeedEntry
{
    QString id;
    QString title;
    std::optional<QUrl> link;
    QString updatedRaw;
    QString content;
};

// Strict mode refuses a malformed address instead of repairing it. An empty result leaves the
// entry's link unset, so a later link element can still supply one.
std::optional<QUrl> urlFrom(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        return std::nullopt;
    return url;
}

// Walks the XML once, holding at most one open entry and the text gathered since the last tag.
// Atom and RSS names are handled side by side, so the format is never detected up front.
QList<FeedEntry> readEntries(const QByteArray &body)
{
    QXmlStreamReader reader(body);
    reader.setNamespaceProcessing(false);
    QList<FeedEntry> entries;
    std::optional<FeedEntry> current;
    QString buffer;
    QString summary;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            // Names as written: a prefixed element is never one of ours.
            const QStringView name = reader.qualifiedName();
            if (name == u"entry" || name == u"item") {
                current = FeedEntry{};
                summary.clear();
            } else if (name == u"link" && current && !current->link) {
                // Atom puts the address in href. A link without rel counts as alternate, and
                // others, such as rel="self", are passed over. The first usable address wins.
                const QXmlStreamAttributes attributes = reader.attributes();
                const QString href = attributes.value(QLatin1String("href")).toString();
                if (!href.isEmpty()
                    && (!attributes.hasAttribute(QLatin1String("rel"))
                        || attributes.value(QLatin1String("rel")) == u"alternate"))
                    current->link = urlFrom(href);
            }
            buffer.clear();
            break;
        }
        case QXmlStreamReader::Characters:
            // The reader may deliver one element's text in several pieces, so they are joined.
            // Escaped markup arrives here already decoded, which is why stateOf can look for real
            // tags.
            buffer += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            // Outside an entry the feed's own title, id and date are ignored.
            if (current) {
                const QStringView name = reader.qualifiedName();
                const QString text = buffer.trimmed();
                if (name == u"id" || name == u"guid")
                    current->id = text;
                else if (name == u"title")
                    current->title = text;
                else if (name == u"updated" || name == u"pubDate")
                    current->updatedRaw = text;
                else if (name == u"content" || name == u"description")
                    current->content = text;
                else if (name == u"summary")
                    summary = text;
                else if (name == u"link") {
                    // RSS gives the address as element text; an Atom link has none and keeps what
                    // its href gave.
                    if (!current->link && !text.isEmpty())
                        current->link = urlFrom(text);
                } else if (name == u"entry" || name == u"item") {
                    // Decided only when the entry closes, because summary and content may come in
                    // either order.
                    if (current->content.isEmpty())
                        current->content = summary;
                    // An entry without an id is dropped.
                    if (!current->id.isEmpty())
                        entries.append(std::move(*current));
                    current.reset();
                }
            }
            buffer.clear();
            break;
        }
        default:
            break;
        }
    }
    // The loop also ends on an error, so this check tells a complete document from a broken one.
    // Entries read before the error are discarded with it.
    if (reader.hasError())
        throw StatusFeedError(StatusFeedError::Kind::malformed);
    return entries;
}

QString matchText(StatusProvider provider, const FeedEntry &entry)
{
    if (provider == StatusProvider::xai) {
        // Its titles name the component in a leading "[…]"; the body mentions everything.
        const qsizetype open = entry.title.indexOf(QLatin1Char('['));
        // "[API] Elevated errors" gives "API". A missing or reversed pair of brackets falls back
        // to the whole title.
        const qsizetype close = entry.title.indexOf(QLatin1Char(']'));
        if (open >= 0 && close >= 0 && open < close)
            return entry.title.mid(open + 1, close - open - 1);
        return entry.title;
    }
    // The line break keeps the title's last word apart from the body's first; joined, they would
    // defeat the word boundaries in the patterns.
    return entry.title + QLatin1Char('\n') + htmlToText(entry.content);
}

// Searches the raw markup, not the htmlToText form, because the tags delimit the state. The first
// match wins: "<strong>Resolved</strong>" gives "Resolved" for claude, and "Status:
// Monitoring<br>" gives "Monitoring" for the others.
std::optional<QString> stateOf(StatusProvider provider, const QString &content)
{
    const QRegularExpression pattern(
        provider == StatusProvider::claude ? QStringLiteral("<strong>\\s*([^<]+?)\\s*</strong>")
                                           : QStringLiteral("Status:\\s*([A-Za-z][A-Za-z ]*?)\\s*(?:<|$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    if (!pattern.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = pattern.match(content);
    if (!match.hasMatch() || match.capturedStart(1) < 0)
        return std::nullopt;
    return match.captured(1).trimmed();
}

// Returns 1 to 12 in any letter case, and 0 for an unknown name, which parseRSSDate rejects.
int monthNumber(QStringView name)
{
    static const QStringList months{QStringLiteral("jan"), QStringLiteral("feb"), QStringLiteral("mar"),
                                    QStringLiteral("apr"), QStringLiteral("may"), QStringLiteral("jun"),
                                    QStringLiteral("jul"), QStringLiteral("aug"), QStringLiteral("sep"),
                                    QStringLiteral("oct"), QStringLiteral("nov"), QStringLiteral("dec")};
    const qsizetype index = months.indexOf(name.toString().toLower());
    return index < 0 ? 0 : int(index) + 1;
}

// Minutes east of UTC of an RSS zone: the common abbreviations, "GMT+2"-style forms and
// numeric "+0200" offsets.
std::optional<int> zoneOffsetMinutes(const QString &zone)
{
    static const QHash<QString, int> named{
        {QStringLiteral("GMT"), 0},       {QStringLiteral("UTC"), 0},       {QStringLiteral("UT"), 0},
        {QStringLiteral("Z"), 0},         {QStringLiteral("EST"), -5 * 60}, {QStringLiteral("EDT"), -4 * 60},
        {QStringLiteral("CST"), -6 * 60}, {QStringLiteral("CDT"), -5 * 60}, {QStringLiteral("MST"), -7 * 60},
        {QStringLiteral("MDT"), -6 * 60}, {QStringLiteral("PST"), -8 * 60}, {QStringLiteral("PDT"), -7 * 60},
        {QStringLiteral("BST"), 60},      {QStringLiteral("CET"), 60},      {QStringLiteral("CEST"), 120},
    };
    const auto found = named.constFind(zone.toUpper());
    if (found != named.cend())
        return *found;
    // The colon and minutes are optional. "+0200" and "+200" both give 120, the latter because the
    // hours give back a digit so that two remain for the minutes.
    static const QRegularExpression offset(
        QStringLiteral("^(?:GMT|UTC)?([+-])(\\d{1,2})(?::?(\\d{2}))?$"));
    const QRegularExpressionMatch match = offset.match(zone);
    if (!match.hasMatch())
        return std::nullopt;
    const int hours = match.captured(2).toInt();
    const int minutes = match.capturedLength(3) ? match.captured(3).toInt() : 0;
    if (hours > 14 || minutes > 59)
        return std::nullopt;
    const int total = hours * 60 + minutes;
    // The sign applies to the sum, so "-0530" is -(5 * 60 + 30) = -330.
    return match.captured(1) == QLatin1String("-") ? -total : total;
}

std::optional<Timestamp> parseRSSDate(const QString &text)
{
    // The weekday must be present but is not compared with the date. Seconds and a zone are
    // required too.
    static const QRegularExpression form(QStringLiteral(
        "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d{1,2}) ([A-Za-z]{3}) (\\d{4}) (\\d{2}):(\\d{2}):(\\d{2}) (\\S+)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int month = monthNumber(match.capturedView(3));
    const std::optional<int> offset = zoneOffsetMinutes(match.captured(8));
    if (month == 0 || !offset)
        return std::nullopt;
    const QDate date(match.captured(4).toInt(), month, match.captured(2).toInt());
    const QTime time(match.captured(5).toInt(), match.captured(6).toInt(), match.captured(7).toInt());
    // The pattern checks only digit counts; this refuses values such as 31 February or hour 25.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // Local time minus the offset is UTC: 14:05 at +0200 has offset 120, so 7200 seconds come off
    // and 12:05 remains.
    const QDateTime utc = QDateTime(date, time, Qt::UTC).addSecs(-qint64(*offset) * 60);
    return Timestamp::fromDateTime(utc);
}

} // namespace

QString htmlToText(const QString &html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString text = html;
    // Tags go before the references are replaced, so an escaped "&lt;b&gt;" survives as visible
    // text. The space keeps "<p>API</p><p>down</p>" from becoming one word.
    text.replace(tag, QStringLiteral(" "));
    // "&amp;" last, so that an escaped reference stays one level escaped.
    static const std::pair<const char *, const char *> references[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"},
    };
    for (const auto &[from, to] : references)
        text.replace(QLatin1String(from), QLatin1String(to));
    text.replace(space, QStringLiteral(" "));
    return text.trimmed();
}

// Compares the whole state, so "Resolved" counts but "Partially resolved" does not.
bool isResolvedState(const std::optional<QString> &state)
{
    if (!state)
        return false;
    const QString lower = state->toLower();
    return lower == QLatin1String("resolved") || lower == QLatin1String("completed")
        || lower == QLatin1String("postmortem");
}

std::optional<Timestamp> parseDate(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    // The ISO reader needs a time of day: a date alone gives none.
    if (const std::optional<Timestamp> iso = Timestamp::fromIso8601(text))
        return iso;
    return parseRSSDate(text);
}

StatusFeed parse(const QByteArray &body, StatusProvider provider)
{
    const QList<FeedEntry> entries = readEntries(body);
    QList<std::pair<WatchedComponent, QRegularExpression>> matchers;
    for (const WatchedComponent &component : StatusProviders::watched(provider)) {
        // The group makes both boundaries apply to every alternative; without it
        // "opus|sonnet|haiku" would be bounded only at its outer ends. The boundaries also stop
        // "rapid" from matching as an API.
        QRegularExpression matcher(QStringLiteral("\\b(?:") + component.pattern + QStringLiteral(")\\b"),
                                   QRegularExpression::CaseInsensitiveOption);
        if (matcher.isValid())
            matchers.append({component, std::move(matcher)});
    }
    QList<StatusIncident> incidents;
    for (const FeedEntry &entry : entries) {
        const QString text = matchText(provider, entry);
        QStringList components;
        for (const auto &[component, matcher] : matchers) {
            if (matcher.match(text).hasMatch() && !components.contains(component.name))
                components.append(component.name);
        }
        // Upholds the rule that a parsed incident names at least one component.
        if (components.isEmpty())
            continue;
        StatusIncident incident;
        incident.id = entry.id;
        incident.title = entry.title;
        incident.url = entry.link;
        incident.updatedAt = parseDate(entry.updatedRaw);
        incident.state = stateOf(provider, entry.content);
        incident.isResolved = isResolvedState(incident.state);
        incident.components = components;
        incidents.append(std::move(incident));
    }
    // Undated incidents go last. Two undated or equally dated ones compare as equal, and the
    // stable sort leaves them in feed order.
    std::stable_sort(incidents.begin(), incidents.end(), [](const StatusIncident &a, const StatusIncident &b) {
        if (!a.updatedAt || !b.updatedAt)
            return a.updatedAt.has_value() && !b.updatedAt.has_value();
        return *a.updatedAt > *b.updatedAt;
    });
    return StatusFeed{provider, incidents};
}

} // namespace StatusFeedParser
} // namespace kelvane
