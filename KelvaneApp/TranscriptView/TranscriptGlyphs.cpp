/*
 * Turns symbol names into short strings of text, so that a view can draw an icon as a character.
 * All three static methods read one constant hash that is built at the first lookup and not
 * changed afterwards. glyph gives a fallback for an unknown name, so a caller that must tell a
 * real entry from the fallback asks knows instead.
 */
#include "TranscriptGlyphs.h"

#include <QtCore/QHash>

namespace kelvane {

namespace {

// The hash is a function-local static: it is built on the first call, once even when threads race
// for it, and then shared. Returning a reference to that one object matters to glyph, which
// compares an iterator from one call with the end from another; a copy returned by value would
// make that comparison meaningless.
const QHash<QString, QString> &table()
{
    // Names are the unique side of the table, glyphs are not: "pencil" and "pencil.circle" both
    // give U+270E, and "doc.text.magnifyingglass" shares U+2315 with "magnifyingglass". A glyph
    // can therefore not be turned back into its name. Should a name be entered twice, the later
    // entry replaces the earlier one without any notice.
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("play.circle"), QStringLiteral("\u25B6")},
        {QStringLiteral("doc.badge.gearshape"), QStringLiteral("\u2699")},
        {QStringLiteral("pause.circle"), QStringLiteral("\u2016")},
        {QStringLiteral("arrow.right.circle"), QStringLiteral("\u2192")},
        {QStringLiteral("chart.bar"), QStringLiteral("\u2261")},
        {QStringLiteral("hourglass"), QStringLiteral("\u25F7")},
        {QStringLiteral("circle.dotted"), QStringLiteral("\u25CC")},
        {QStringLiteral("flag.checkered"), QStringLiteral("\u2691")},
        {QStringLiteral("octagon"), QStringLiteral("\u25A0")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("\u26A0")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("\u26A0")},
        {QStringLiteral("arrow.triangle.branch"), QStringLiteral("\u2387")},
        {QStringLiteral("questionmark.circle"), QStringLiteral("?")},
        {QStringLiteral("brain"), QStringLiteral("\u2736")},
        {QStringLiteral("sparkles"), QStringLiteral("\u2726")},
        {QStringLiteral("arrow.turn.down.right"), QStringLiteral("\u21B3")},
        {QStringLiteral("lock.fill"), QStringLiteral("\u25A3")},
        {QStringLiteral("lock.open"), QStringLiteral("\u2610")},
        {QStringLiteral("key.fill"), QStringLiteral("\u26B7")},
        {QStringLiteral("terminal"), QStringLiteral("\u276F")},
        {QStringLiteral("doc.text"), QStringLiteral("\u2637")},
        {QStringLiteral("pencil"), QStringLiteral("\u270E")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("\u2315")},
        {QStringLiteral("person.2"), QStringLiteral("\u2687")},
        {QStringLiteral("globe"), QStringLiteral("\u25CE")},
        {QStringLiteral("checklist"), QStringLiteral("\u2611")},
        {QStringLiteral("desktopcomputer"), QStringLiteral("\u2328")},
        {QStringLiteral("wrench.and.screwdriver"), QStringLiteral("\u2692")},
        {QStringLiteral("square.stack.3d.up"), QStringLiteral("\u25A4")},
        {QStringLiteral("chevron.right"), QStringLiteral("\u203A")},
        {QStringLiteral("chevron.up"), QStringLiteral("\u02C4")},
        {QStringLiteral("checkmark.seal"), QStringLiteral("\u2714")},
        {QStringLiteral("pencil.circle"), QStringLiteral("\u270E")},
        {QStringLiteral("trash"), QStringLiteral("\u2716")},
        {QStringLiteral("arrow.counterclockwise"), QStringLiteral("\u21BA")},
        {QStringLiteral("arrow.left.arrow.right"), QStringLiteral("\u21C4")},
        {QStringLiteral("plus.circle"), QStringLiteral("+")},
        {QStringLiteral("square.split.2x1"), QStringLiteral("\u25EB")},
        {QStringLiteral("tag"), QStringLiteral("\u2302")},
        {QStringLiteral("tray"), QStringLiteral("\u2B13")},
        {QStringLiteral("plusminus"), QStringLiteral("\u00B1")},
        {QStringLiteral("info.circle"), QStringLiteral("i")},
        {QStringLiteral("list.bullet.rectangle"), QStringLiteral("\u2630")},
        {QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("\u2315")},
        {QStringLiteral("person.crop.circle.badge.questionmark"), QStringLiteral("?")},
        {QStringLiteral("arrow.up.circle"), QStringLiteral("\u2191")},
        {QStringLiteral("arrow.down.circle"), QStringLiteral("\u2193")},
        {QStringLiteral("arrow.triangle.merge"), QStringLiteral("\u2198")},
        {QStringLiteral("arrow.uturn.backward"), QStringLiteral("\u21B6")},
        // The approval and question bars, the host command cards, answers and attachments.
        {QStringLiteral("pause.circle.fill"), QStringLiteral("\u2016")},
        {QStringLiteral("exclamationmark.arrow.triangle.2.circlepath"), QStringLiteral("\u21C4")},
        {QStringLiteral("person.fill.questionmark"), QStringLiteral("\u263B")},
        {QStringLiteral("lock.shield"), QStringLiteral("\u26A0")},
        {QStringLiteral("folder"), QStringLiteral("\u25A4")},
        {QStringLiteral("leaf"), QStringLiteral("\u2618")},
        {QStringLiteral("slider.horizontal.3"), QStringLiteral("\u2630")},
        {QStringLiteral("checkmark.square.fill"), QStringLiteral("\u2611")},
        {QStringLiteral("largecircle.fill.circle"), QStringLiteral("\u25C9")},
        {QStringLiteral("square"), QStringLiteral("\u2610")},
        {QStringLiteral("circle"), QStringLiteral("\u25CB")},
        {QStringLiteral("questionmark.bubble"), QStringLiteral("?")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("\u2714")},
        {QStringLiteral("doc"), QStringLiteral("\u2750")},
    };
    return glyphs;
}

} // namespace

// Looks the name up exactly as given. "trash" gives U+2716, while "lock" has no entry of its own,
// though "lock.fill" and "lock.open" do, and gives the dot U+2022. No entry in the table uses that
// dot, so it marks an unknown name; an empty name gets it as well.
QString TranscriptGlyphs::glyph(const QString &name)
{
    const auto it = table().constFind(name);
    return it == table().cend() ? QStringLiteral("\u2022") : *it;
}

// Matches the whole name with its case, with no fallback to a shorter one: "lock.fill" is known,
// "Lock.fill" and "lock" are not.
bool TranscriptGlyphs::knows(const QString &name)
{
    return table().contains(name);
}

// The order is that of the hash, which can differ from one run of the program to the next; sort
// the list before showing it or comparing it with another.
QStringList TranscriptGlyphs::names()
{
    return table().keys();
}

} // namespace kelvane
