/*
 * Checks the status feed code from raw bytes up to a live HTTP request. Small builders wrap
 * entries in Atom or RSS text, the parser turns that text into a StatusFeed, and the tests compare
 * its incidents, components, states and order with tables of expected values. Separate tests cover
 * the date, HTML and model helpers without a feed around them. The fetch tests run the same parser
 * behind a loopback server, so they depend on the parsing rules checked earlier. No state passes
 * from one test to the next: servers, network managers and hosts are locals.
 */
#include "ProviderStatus/StatusFeed.h"
#include "ProviderStatus/StatusFeedFetcher.h"

#include "Await.h"
#include "ScriptedHTTPServer.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

using namespace kelvane;
using Server = test::ScriptedHTTPServer;

// Q_DECLARE_METATYPE specialises a QtCore template, so it has to stand at global scope, outside
// the anonymous namespace and ahead of the first column that uses these types.
Q_DECLARE_METATYPE(std::optional<Timestamp>)
Q_DECLARE_METATYPE(std::optional<StatusProvider>)

namespace {

// The entries go in unescaped, so callers can pass any raw XML. The feed's own title holds the
// word API and it has its own id and link; if the parser mixed these up with an entry's fields,
// rows that expect no incident or no link would fail.
QByteArray atom(const QByteArray &entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">"
           "<id>feed-id</id><title>Feed title API</title><link href=\"https://feed.example/\"/>"
        + entries + "</feed>";
}

// Uses a channel title with the word API in it, for the same reason as the Atom builder.
QByteArray rss(const QByteArray &items)
{
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Status API</title>" + items
        + "</channel></rss>";
}

// Nothing is escaped here. Markup in content must arrive as &lt;p&gt;, which the XML reader turns
// into <p> before the HTML step sees it; a raw <p> would become a child element instead. An empty
// updated argument still writes the element, but with no text.
QByteArray entry(const QByteArray &id, const QByteArray &title, const QByteArray &content,
                 const QByteArray &updated = "2025-06-03T10:00:00Z")
{
    return "<entry><id>" + id + "</id><title>" + title + "</title><updated>" + updated
        + "</updated><content type=\"html\">" + content + "</content></entry>";
}

// Built in UTC so that the expected times do not shift with the time zone of the machine that runs
// the tests.
Timestamp utc(int y, int mo, int d, int h, int mi, int s)
{
    return Timestamp::fromDateTime(QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC));
}

StatusFeed parsed(const QByteArray &body, StatusProvider provider)
{
    return StatusFeedParser::parse(body, provider);
}

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the _data slot of the same name,
// running it once per row. The names and types given to addColumn must match those in QFETCH; a
// mismatch shows up only at run time.
class TestStatusFeed final : public QObject
{
    Q_OBJECT

private slots:
    // Which entries become incidents, and with which components.
    void components_data()
    {
        QTest::addColumn<StatusProvider>("provider");
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("components"); // empty: no incident

        QTest::newRow("claude billing only") << StatusProvider::claude << QByteArray("Billing page slow")
                                             << QByteArray("Invoices load slowly.") << QStringList{};
        // Claude is named in both title and content but is listed once. The phrase Claude Code
        // does not use up the word, so both components are reported.
        QTest::newRow("claude code phrase and the word claude")
            << StatusProvider::claude << QByteArray("Claude Code sign-in errors") << QByteArray("Affects Claude users")
            << QStringList{"Claude Code", "Claude"};
        // The title names nothing, so both matches come from the content. Sonnet stands before
        // APIs in the text, yet API comes first in the result: the order is that of the component
        // table, not of the text. The plural also counts as API for this provider.
        QTest::newRow("models in content, table order")
            << StatusProvider::claude << QByteArray("Elevated errors")
            << QByteArray("&lt;p&gt;Sonnet and the APIs&lt;/p&gt;") << QStringList{"API", "Models"};
        // A match needs a word boundary on both sides: "rapid" has letters before and after "api",
        // and "APIkey" runs on after it.
        QTest::newRow("api inside rapid is no word") << StatusProvider::claude << QByteArray("rapid rollout")
                                                     << QByteArray("APIkey rotation") << QStringList{};
        QTest::newRow("openai capitals count") << StatusProvider::openai << QByteArray("CODEX tasks stuck")
                                               << QByteArray("") << QStringList{"Codex"};
        QTest::newRow("openai APIs plural") << StatusProvider::openai << QByteArray("Degraded APIs")
                                            << QByteArray("") << QStringList{"APIs"};
        // A tag counts as a gap. The content becomes "rapid api x", where api is a word; if tags
        // were cut out with nothing in their place, it would be "rapidapix" and match nothing.
        QTest::newRow("tags split words") << StatusProvider::openai << QByteArray("Incident")
                                          << QByteArray("&lt;b&gt;rapid&lt;/b&gt;api&lt;i&gt;x&lt;/i&gt;")
                                          << QStringList{"APIs"};
        // When the title has a bracketed word, only that word is matched, so Grok later in the
        // same title adds no component.
        QTest::newRow("xai bracket word") << StatusProvider::xai << QByteArray("[API] Elevated latency on Grok")
                                          << QByteArray("Grok API") << QStringList{"API"};
        QTest::newRow("xai without brackets matches the title") << StatusProvider::xai
                                                                 << QByteArray("Grok answers slowly")
                                                                 << QByteArray("") << QStringList{"Grok"};
        // Console is bracketed but not watched. There is no fallback to the content, so the entry
        // gives no incident although the content names two components.
        QTest::newRow("xai content plays no part") << StatusProvider::xai << QByteArray("[Console] Login issue")
                                                   << QByteArray("API and Grok") << QStringList{};
        // The first ] stands before the [, so there is no bracketed word to take, and the title is
        // matched as if it had no brackets.
        QTest::newRow("xai closing bracket first matches whole title")
            << StatusProvider::xai << QByteArray("] Grok [Console") << QByteArray("") << QStringList{"Grok"};
    }
    void components()
    {
        QFETCH(StatusProvider, provider);
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, components);
        const StatusFeed feed = parsed(atom(entry("e1", title, content)), provider);
        QCOMPARE(feed.provider, provider);
        // An empty list stands for a dropped entry, and returning here keeps the code below from
        // indexing an empty incident list.
        if (components.isEmpty()) {
            QVERIFY(feed.incidents.isEmpty());
            return;
        }
        QCOMPARE(feed.incidents.size(), 1);
        QCOMPARE(feed.incidents[0].components, components);
    }

    void states_data()
    {
        QTest::addColumn<StatusProvider>("provider");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<std::optional<QString>>("state");
        QTest::addColumn<bool>("resolved");
        const auto none = std::optional<QString>();
        // The first bold text is the state, trimmed from " Resolved " to "Resolved". The later
        // Monitoring is ignored; the next row swaps the two words to show that position decides,
        // not meaning.
        QTest::newRow("claude first bold resolved")
            << StatusProvider::claude << QByteArray("&lt;p&gt;&lt;strong&gt; Resolved &lt;/strong&gt; - fixed &lt;strong&gt;Monitoring&lt;/strong&gt;")
            << std::optional<QString>("Resolved") << true;
        QTest::newRow("claude first bold monitoring")
            << StatusProvider::claude << QByteArray("&lt;strong&gt;Monitoring&lt;/strong&gt; later &lt;strong&gt;Resolved&lt;/strong&gt;")
            << std::optional<QString>("Monitoring") << false;
        // The state keeps the feed's own capitals, while the test for resolved ignores case.
        QTest::newRow("claude capitals resolve") << StatusProvider::claude
                                                 << QByteArray("&lt;strong&gt;RESOLVED&lt;/strong&gt;")
                                                 << std::optional<QString>("RESOLVED") << true;
        QTest::newRow("claude post-mortem is no resolved state")
            << StatusProvider::claude << QByteArray("&lt;strong&gt;Post-mortem&lt;/strong&gt;")
            << std::optional<QString>("Post-mortem") << false;
        // An incident with no readable state has an empty optional and counts as active.
        QTest::newRow("claude no bold") << StatusProvider::claude << QByteArray("plain text") << none << false;
        // For this provider the state is the text after "Status:", ending at the next tag.
        QTest::newRow("openai resolved before a tag")
            << StatusProvider::openai << QByteArray("&lt;p&gt;Status: Resolved&lt;/p&gt;")
            << std::optional<QString>("Resolved") << true;
        // The state may hold a space, so it cannot be cut at the first word; only the space before
        // the tag is trimmed off.
        QTest::newRow("openai two words before a break")
            << StatusProvider::openai << QByteArray("Status: Partial outage &lt;br/&gt;more")
            << std::optional<QString>("Partial outage") << false;
        QTest::newRow("openai at the end") << StatusProvider::openai << QByteArray("Status: completed")
                                           << std::optional<QString>("completed") << true;
        // The word must match in full: "completed" resolves an incident, "complete" leaves it
        // active.
        QTest::newRow("openai complete is not completed") << StatusProvider::openai << QByteArray("Status: complete")
                                                          << std::optional<QString>("complete") << false;
        QTest::newRow("openai no status") << StatusProvider::openai << QByteArray("Investigating") << none << false;
        // Line breaks and spaces between the label and its value are skipped, and the break before
        // the tag is left out of the state. Postmortem counts as resolved here, unlike Post-mortem
        // in the claude row above.
        QTest::newRow("xai status over lines") << StatusProvider::xai << QByteArray("Status:\n  Postmortem\n&lt;/p&gt;")
                                               << std::optional<QString>("Postmortem") << true;
    }
    void states()
    {
        QFETCH(StatusProvider, provider);
        QFETCH(QByteArray, content);
        QFETCH(std::optional<QString>, state);
        QFETCH(bool, resolved);
        // Every provider's title here names a watched component.
        const StatusFeed feed = parsed(atom(entry("e1", "[API] API Codex", content)), provider);
        QCOMPARE(feed.incidents.size(), 1);
        QCOMPARE(feed.incidents[0].state, state);
        QCOMPARE(feed.incidents[0].isResolved, resolved);
        // The feed holds exactly one incident, so the feed-level answers must follow directly from
        // that incident's resolved flag.
        QCOMPARE(feed.hasActiveIncident(), !resolved);
        QCOMPARE(feed.activeIncidents().size(), resolved ? 0 : 1);
    }

    // How the reader walks the document.
    void entries_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("links"); // "" for none

        // All three dropped entries have a title that would match, so the missing id is the only
        // reason for losing them. An id of spaces or a line break counts as missing.
        QTest::newRow("no id, blank id and blank guid are dropped")
            << atom("<entry><title>API</title></entry><entry><id>  </id><title>API</title></entry>"
                    "<entry><guid>\n</guid><title>API</title></entry>" + entry("kept", "API", ""))
            << QStringList{"kept"} << QStringList{""};
        QTest::newRow("self then alternate takes the alternate")
            << atom("<entry><id>a</id><title>API</title><link rel=\"self\" href=\"https://s.example/self\"/>"
                    "<link rel=\"alternate\" href=\"https://s.example/alt\"/></entry>")
            << QStringList{"a"} << QStringList{"https://s.example/alt"};
        // A link without rel counts as an alternate link, and once one is taken a later one does
        // not replace it.
        QTest::newRow("first rel-less link wins")
            << atom("<entry><id>a</id><title>API</title><link href=\"https://s.example/first\"/>"
                    "<link rel=\"alternate\" href=\"https://s.example/second\"/></entry>")
            << QStringList{"a"} << QStringList{"https://s.example/first"};
        // Neither link is usable, so the incident is kept with no URL; a missing link does not
        // drop an entry.
        QTest::newRow("related and empty href ignored")
            << atom("<entry><id>a</id><title>API</title><link rel=\"related\" href=\"https://s.example/r\"/>"
                    "<link href=\"\"/></entry>")
            << QStringList{"a"} << QStringList{""};
        // In RSS the address is the text of the link element, not an href attribute, and guid
        // serves as the id.
        QTest::newRow("rss item link text")
            << rss("<item><guid>g1</guid><title>API down</title><link>https://s.example/i/1</link>"
                   "<description>x</description></item>")
            << QStringList{"g1"} << QStringList{"https://s.example/i/1"};
        // id and guid fill the same field, and the later element overwrites the earlier one.
        QTest::newRow("last id element wins")
            << atom("<entry><id>first</id><guid>second</guid><title>API</title></entry>") << QStringList{"second"}
            << QStringList{""};
        // Names are compared with their prefix, so a:entry is not an entry even though its
        // namespace is Atom's. The document is well formed, so the result is an empty feed and not
        // an error.
        QTest::newRow("namespaced entry is never recognised")
            << QByteArray("<a:feed xmlns:a=\"http://www.w3.org/2005/Atom\"><a:entry><a:id>x</a:id>"
                          "<a:title>API</a:title></a:entry></a:feed>")
            << QStringList{} << QStringList{};
        // dc:id does not count, which leaves the first entry without an id and drops it. In the
        // second, dc:title is passed over and the plain title supplies the match.
        QTest::newRow("namespaced id inside a plain entry is ignored")
            << QByteArray("<feed xmlns:dc=\"urn:dc\"><entry><dc:id>x</dc:id><title>API</title></entry>"
                          "<entry><id>y</id><dc:title>API</dc:title><title>API</title></entry></feed>")
            << QStringList{"y"} << QStringList{""};
        QTest::newRow("feed-level link and id do not leak into entries")
            << atom(entry("e", "API", "")) << QStringList{"e"} << QStringList{""};
        // A new entry start throws away the one still open, so "lost" never becomes an incident.
        // The outer closing tag then finds nothing open and must not add a second copy of "b".
        QTest::newRow("an open entry is dropped by the next")
            << QByteArray("<feed><entry><id>lost</id><title>API</title><entry><id>b</id><title>API</title></entry>"
                          "</entry></feed>")
            << QStringList{"b"} << QStringList{""};
    }
    void entries()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, ids);
        QFETCH(QStringList, links);
        const StatusFeed feed = parsed(body, StatusProvider::claude);
        QStringList gotIDs, gotLinks;
        for (const StatusIncident &incident : feed.incidents) {
            gotIDs << incident.id;
            // A null QString equals "" in the comparison below, so an incident without a URL
            // matches the empty string in the table.
            gotLinks << (incident.url ? incident.url->toString() : QString());
        }
        QCOMPARE(gotIDs, ids);
        QCOMPARE(gotLinks, links);
    }

    // What text an element contributes for matching.
    void texts_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("kept");

        // The title Outage names no component in this table, so whether the entry is kept depends
        // on the body text alone. CDATA delivers the tags as text, and they are stripped before
        // Opus is matched.
        QTest::newRow("cdata content") << atom("<entry><id>a</id><title>Outage</title><content><![CDATA[<p>Opus "
                                               "errors</p>]]></content></entry>")
                                       << QStringLiteral("Outage") << true;
        QTest::newRow("summary when content is empty")
            << atom("<entry><id>a</id><title>Outage</title><summary>Haiku slow</summary><content></content></entry>")
            << QStringLiteral("Outage") << true;
        // The summary is a fallback, not an addition: content has text, so Haiku in the summary is
        // not looked at and the entry is dropped.
        QTest::newRow("summary not used when content has text")
            << atom("<entry><id>a</id><title>Outage</title><summary>Haiku slow</summary><content>billing</content>"
                    "</entry>")
            << QStringLiteral("Outage") << false;
        // Collected text starts afresh around child elements. After the closing p and div nothing
        // is left for content, so "Opus errors" is lost and the entry matches nothing.
        QTest::newRow("xhtml content keeps only the text after its last child")
            << atom("<entry><id>a</id><title>Outage</title><content type=\"xhtml\"><div "
                    "xmlns=\"http://www.w3.org/1999/xhtml\"><p>Opus errors</p></div></content></entry>")
            << QStringLiteral("Outage") << false;
        // The title is decoded once by the XML reader and not treated as HTML. If tags were
        // stripped from it, <API> would vanish and the entry would not be kept.
        QTest::newRow("entities decode in the title")
            << atom("<entry><id>a</id><title>Errors &amp; delays &lt;API&gt;</title></entry>")
            << QStringLiteral("Errors & delays <API>") << true;
        QTest::newRow("title trimmed of line breaks")
            << atom("<entry><id>a</id><title>\n   API issue \n</title></entry>") << QStringLiteral("API issue")
            << true;
    }
    void texts()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, title);
        QFETCH(bool, kept);
        const StatusFeed feed = parsed(body, StatusProvider::claude);
        QCOMPARE(feed.incidents.size(), kept ? 1 : 0);
        if (kept)
            QCOMPARE(feed.incidents[0].title, title);
    }

    void malformedBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("truncated") << QByteArray("<feed><entry><id>a</id>");
        QTest::newRow("mismatched tags") << QByteArray("<feed><entry></feed></entry>");
        // An empty body is an error, whereas a well-formed feed without entries is a valid result,
        // as emptyFeed checks.
        QTest::newRow("empty") << QByteArray();
        // XML predefines only amp, lt, gt, quot and apos; nbsp belongs to HTML, so using it
        // undeclared makes the document malformed.
        QTest::newRow("html entity not declared") << QByteArray("<feed><entry><id>a&nbsp;</id></entry></feed>");
        QTest::newRow("json") << QByteArray("{\"entries\": []}");
    }
    void malformedBodies()
    {
        QFETCH(QByteArray, body);
        try {
            (void)parsed(body, StatusProvider::openai);
            // Reaching this line means the parser returned a feed. QFAIL records the failure and
            // leaves the test, so a missing exception cannot pass unnoticed.
            QFAIL("parsed");
        } catch (const StatusFeedError &error) {
            QCOMPARE(error.kind(), StatusFeedError::Kind::malformed);
        }
    }

    void emptyFeed()
    {
        const StatusFeed feed = parsed(atom(""), StatusProvider::xai);
        QVERIFY(feed.incidents.isEmpty());
        QVERIFY(!feed.hasActiveIncident());
    }

    void dates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<Timestamp>>("time");
        const auto none = std::optional<Timestamp>();
        QTest::newRow("iso") << "2025-06-03T14:05:00Z" << std::optional(utc(2025, 6, 3, 14, 5, 0));
        // Fractions are kept: the expected time is a quarter of a second past 14:05:00, not
        // rounded to the second.
        QTest::newRow("iso fractions") << "2025-06-03T14:05:00.250Z"
                                       << std::optional(utc(2025, 6, 3, 14, 5, 0).addingSeconds(0.25));
        QTest::newRow("iso offset") << "2025-06-03T16:05:00+02:00" << std::optional(utc(2025, 6, 3, 14, 5, 0));
        QTest::newRow("rss gmt") << "Tue, 3 Jun 2025 14:05:00 GMT" << std::optional(utc(2025, 6, 3, 14, 5, 0));
        QTest::newRow("rss two-digit day utc") << "Tue, 03 Jun 2025 14:05:00 UTC"
                                               << std::optional(utc(2025, 6, 3, 14, 5, 0));
        // PDT is seven hours behind UTC, so 07:05 becomes 14:05. EST in the next row is five
        // behind, turning 09:00 into 14:00.
        QTest::newRow("rss pdt") << "Tue, 3 Jun 2025 07:05:00 PDT" << std::optional(utc(2025, 6, 3, 14, 5, 0));
        QTest::newRow("rss est") << "Mon, 6 Jan 2025 09:00:00 EST" << std::optional(utc(2025, 1, 6, 14, 0, 0));
        QTest::newRow("rss numeric offset") << "Tue, 3 Jun 2025 16:05:00 +0200"
                                            << std::optional(utc(2025, 6, 3, 14, 5, 0));
        // The offset is subtracted to reach UTC: 11:05 at GMT-3 is 11:05 plus three hours, 14:05.
        QTest::newRow("rss gmt offset") << "Tue, 3 Jun 2025 11:05:00 GMT-3" << std::optional(utc(2025, 6, 3, 14, 5, 0));
        // A date without a time gives no timestamp, not midnight; the order test relies on this.
        QTest::newRow("bare date") << "2025-06-03" << none;
        QTest::newRow("empty") << "" << none;
        QTest::newRow("unknown zone") << "Tue, 3 Jun 2025 14:05:00 XYZ" << none;
        QTest::newRow("no weekday") << "3 Jun 2025 14:05:00 GMT" << none;
        // June has 30 days. The text is refused and not rolled over to 1 July.
        QTest::newRow("impossible day") << "Tue, 31 Jun 2025 14:05:00 GMT" << none;
        QTest::newRow("words") << "yesterday" << none;
    }
    void dates()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<Timestamp>, time);
        QCOMPARE(StatusFeedParser::parseDate(text), time);
    }

    // Newest first; equal and missing times keep the document order, missing ones last.
    void order()
    {
        // same-a and same-b name one instant in two spellings, so they compare equal and must keep
        // their document order, which needs a stable sort. The entry "bare" would be among the
        // newest if its date were accepted; since it is not, it goes last with the empty and the
        // "soon" entries, again in document order.
        const QByteArray body = atom(entry("undated-1", "API", "", "") + entry("old", "API", "", "2025-01-01T00:00:00Z")
                                     + entry("bare", "API", "", "2025-06-03")
                                     + entry("same-a", "API", "", "2025-03-01T00:00:00Z")
                                     + entry("new", "API", "", "Tue, 3 Jun 2025 14:05:00 GMT")
                                     + entry("same-b", "API", "", "2025-03-01T00:00:00.000Z")
                                     + entry("undated-2", "API", "", "soon"));
        QStringList ids;
        // The loop binds to a member of the temporary feed, which keeps the whole temporary alive
        // until the loop ends.
        for (const StatusIncident &incident : parsed(body, StatusProvider::claude).incidents)
            ids << incident.id;
        QCOMPARE(ids, (QStringList{"new", "same-a", "same-b", "old", "undated-1", "bare", "undated-2"}));
    }

    void htmlToText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // Tags and white space alike end up as single spaces, with none left at either end.
        QTest::newRow("tags and space") << "<p>One</p>\n\n<p>two\tthree</p>" << "One two three";
        // Tags are stripped before references are decoded; in the other order the decoded <c>
        // would be taken for a tag and lost. &nbsp; comes out as a space.
        QTest::newRow("references") << "a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&apos;&nbsp;f" << "a & b <c> \"d\" 'e' f";
        // Each reference is decoded once. Decoding &amp; first and then scanning the result again
        // would turn &amp;lt; into < instead of &lt;.
        QTest::newRow("escaped twice stays escaped once") << "&amp;lt;" << "&lt;";
    }
    void htmlToText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(StatusFeedParser::htmlToText(html), text);
    }

    void providers_data()
    {
        QTest::addColumn<std::optional<QString>>("model");
        QTest::addColumn<std::optional<StatusProvider>>("provider");
        QTest::newRow("none") << std::optional<QString>() << std::optional<StatusProvider>();
        QTest::newRow("claude 1m") << std::optional<QString>("claude-opus-4-8[1m]")
                                   << std::optional(StatusProvider::claude);
        QTest::newRow("GPT capitals") << std::optional<QString>("GPT-5.5") << std::optional(StatusProvider::openai);
        QTest::newRow("o3") << std::optional<QString>("o3-mini") << std::optional(StatusProvider::openai);
        QTest::newRow("o4") << std::optional<QString>("o4") << std::optional(StatusProvider::openai);
        // codex is found anywhere in the name, not just at its start.
        QTest::newRow("contains codex") << std::optional<QString>("my-codex-x") << std::optional(StatusProvider::openai);
        QTest::newRow("grok") << std::optional<QString>("grok-build") << std::optional(StatusProvider::xai);
        // An unknown model gives no provider, the same result as no model at all; there is no
        // default.
        QTest::newRow("unknown family") << std::optional<QString>("llama-3") << std::optional<StatusProvider>();
    }
    void providers()
    {
        QFETCH(std::optional<QString>, model);
        QFETCH(std::optional<StatusProvider>, provider);
        QCOMPARE(StatusProviders::forModel(model), provider);
    }

    void backends()
    {
        QCOMPARE(StatusProviders::forBackend(BackendID::claudeCode), StatusProvider::claude);
        QCOMPARE(StatusProviders::forBackend(BackendID::codex), StatusProvider::openai);
        QCOMPARE(StatusProviders::forBackend(BackendID::codexExec), StatusProvider::openai);
        QCOMPARE(StatusProviders::forBackend(BackendID::grok), StatusProvider::xai);
        // Overriding one host replaces just the base address; feedURL adds the provider's own
        // path. The fetch tests use this to send a provider's request to a local server. No
        // request is made here.
        StatusFeedHosts hosts;
        hosts.xai = QUrl(QStringLiteral("http://127.0.0.1:9"));
        QCOMPARE(hosts.feedURL(StatusProvider::xai), QUrl(QStringLiteral("http://127.0.0.1:9/feed.xml")));
        QCOMPARE(hosts.feedURL(StatusProvider::claude).path(), QStringLiteral("/history.atom"));
        QCOMPARE(hosts.feedURL(StatusProvider::openai).path(), QStringLiteral("/feed.atom"));
    }

    // The request over a loopback server: only status 200 is read.
    void fetch_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("incidents"); // -1: throws
        QTest::addColumn<int>("errorKind");
        QTest::addColumn<int>("errorStatus");
        // Two entries but one incident: "API errors" matches a component and "Billing" does not,
        // so the count also shows that the body went through the parser.
        const QByteArray good = atom(entry("a", "API errors", "") + entry("b", "Billing", ""));
        QTest::newRow("200") << 200 << good << 0 << 1 << 0 << 0;
        QTest::newRow("200 late") << 200 << good << 80 << 1 << 0 << 0;
        // 204 is a success code in HTTP, yet it raises an http error like 304 does. The error
        // carries the status; the other error kinds in this table expect 0 there.
        QTest::newRow("204") << 204 << QByteArray() << 0 << -1 << int(StatusFeedError::Kind::http) << 204;
        QTest::newRow("304") << 304 << QByteArray() << 0 << -1 << int(StatusFeedError::Kind::http) << 304;
        // The body is a valid feed, so the expected error shows that the status decides before the
        // content does.
        QTest::newRow("429") << 429 << good << 0 << -1 << int(StatusFeedError::Kind::http) << 429;
        QTest::newRow("503") << 503 << good << 0 << -1 << int(StatusFeedError::Kind::http) << 503;
        QTest::newRow("200 malformed") << 200 << QByteArray("<feed><entry>") << 0 << -1
                                       << int(StatusFeedError::Kind::malformed) << 0;
        // Well formed, but past the cap: never read whole.
        const QByteArray padded = atom(entry("a", "API errors", "") + "<!-- "
                                       + QByteArray(StatusFeedFetcher::kMaxBodyBytes, 'x') + " -->");
        // The filler alone is as long as the cap, so the body exceeds it whatever the constant is
        // set to. Parsed in full, it would give one incident; the expected badResponse shows that
        // size is checked apart from syntax.
        QTest::newRow("200 above the size cap") << 200 << padded << 0 << -1
                                                << int(StatusFeedError::Kind::badResponse) << 0;
    }
    void fetch()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, delayMs);
        QFETCH(int, incidents);
        QFETCH(int, errorKind);
        QFETCH(int, errorStatus);
        Server server;
        server.setReply("/feed.atom", Server::Reply{status, body, {}, delayMs, false});
        QNetworkAccessManager network;
        // Without this a proxy set on the machine could take the loopback request.
        network.setProxy(QNetworkProxy::NoProxy);
        StatusFeedHosts hosts;
        hosts.openai = server.url();
        try {
            const StatusFeed feed = test::await(
                StatusFeedFetcher::fetch(network, hosts.feedURL(StatusProvider::openai), StatusProvider::openai));
            // For a row that should throw, incidents is -1, which no size can equal, so a fetch
            // that wrongly succeeds fails here. The matching check in the handler catches a row
            // that wrongly throws.
            QCOMPARE(int(feed.incidents.size()), incidents);
            QCOMPARE(feed.provider, StatusProvider::openai);
        } catch (const StatusFeedError &error) {
            QCOMPARE(incidents, -1);
            QCOMPARE(int(error.kind()), errorKind);
            QCOMPARE(error.status(), errorStatus);
        }
        // Runs after success and failure alike: exactly one request means that error replies such
        // as 429 and 503 are not retried.
        QCOMPARE(server.requests().size(), 1);
        const Server::Request &request = server.requests()[0];
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/feed.atom"));
        QCOMPARE(request.header("Accept"), QByteArray(StatusFeedFetcher::kAccept));
    }

    void fetchTimesOut()
    {
        Server server;
        server.setReply("/history.atom", Server::Reply{200, {}, {}, 0, true});
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        StatusFeedHosts hosts;
        hosts.claude = server.url();
        // The fetch gets a limit of 150, far below the 10'000 allowed to the wait. The outer limit
        // is there so that a fetch that hangs fails the test instead of blocking the run.
        const auto outcome = test::awaitWithin(
            StatusFeedFetcher::fetch(network, hosts.feedURL(StatusProvider::claude), StatusProvider::claude, 150),
            10'000);
        // Both checks must come before the rethrow, because std::rethrow_exception has undefined
        // behaviour on a null pointer.
        QVERIFY(outcome.finished);
        QVERIFY(outcome.error);
        try {
            std::rethrow_exception(outcome.error);
        } catch (const StatusFeedError &error) {
            QCOMPARE(error.kind(), StatusFeedError::Kind::network);
        }
    }

    // A byte every few milliseconds keeps a transfer time-out from firing; the deadline ends it.
    void fetchTricklingHitsTheDeadline()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTimer trickle;
        // The sockets belong to the server, which deletes them as its children; this list only
        // borrows the pointers. Both lambdas hold references to locals, but their senders are
        // locals too, so the connections end with this function.
        QList<QTcpSocket *> sockets;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            // One signal may stand for several waiting connections, so the loop takes them all.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // The reply has no Content-Length and is not chunked, so its body ends only when
                // the connection closes. The server does not close it during the fetch, which
                // leaves the client waiting for more.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/atom+xml\r\n\r\n<feed>");
                sockets.append(socket);
            }
        });
        connect(&trickle, &QTimer::timeout, this, [&] {
            for (QTcpSocket *socket : std::as_const(sockets))
                socket->write(" ");
        });
        // A space every 20 ms arrives well within the limit of 300 given to the fetch, so a timer
        // that restarts on received data would not run out.
        trickle.start(20);
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/feed.atom").arg(server.serverPort()));
        const auto outcome =
            test::awaitWithin(StatusFeedFetcher::fetch(network, url, StatusProvider::claude, 300), 20'000);
        QVERIFY(outcome.finished);
        QVERIFY(outcome.error);
        try {
            std::rethrow_exception(outcome.error);
        } catch (const StatusFeedError &error) {
            // The deadline is reported as a network error, not as malformed, although the received
            // text is an unfinished document.
            QCOMPARE(error.kind(), StatusFeedError::Kind::network);
        }
    }

    void fetchRefused()
    {
        quint16 port = 0;
        {
            // Takes a port that was just free, then gives it up at the end of the scope, so that
            // nothing should be listening when the fetch connects. The number is copied out
            // because the server is gone by then.
            Server closed;
            port = closed.url().port();
        }
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        try {
            (void)test::await(StatusFeedFetcher::fetch(
                network, QUrl(QStringLiteral("http://127.0.0.1:%1/feed.xml").arg(port)), StatusProvider::xai));
            QFAIL("fetched");
        } catch (const StatusFeedError &error) {
            QCOMPARE(error.kind(), StatusFeedError::Kind::network);
        }
    }
};

// The guiless main provides a QCoreApplication, which the network classes need for their events,
// without a display. The moc include has to follow the class, since Q_OBJECT is used in a source
// file and not in a header.
QTEST_GUILESS_MAIN(TestStatusFeed)
#include "tst_statusfeed.moc"
