/*
 * Looks up the text character the sidebar draws for a symbol name. Both methods read one fixed
 * hash, built on first use and shared from then on, so a new symbol needs just an entry there.
 */
#include "SidebarGlyphs.h"

#include <QtCore/QHash>

namespace kelvane {

namespace {

const QHash<QString, QString> &table()
{
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("clock"), QStringLiteral("\u25F7")},
        {QStringLiteral("sparkles"), QStringLiteral("\u2726")},
        {QStringLiteral("snowflake"), QStringLiteral("\u2744")},
        {QStringLiteral("atom"), QStringLiteral("\u269B")},
        {QStringLiteral("hourglass"), QStringLiteral("\u231B")},
        {QStringLiteral("star.fill"), QStringLiteral("\u2605")},
        {QStringLiteral("star"), QStringLiteral("\u2606")},
        {QStringLiteral("bolt.fill"), QStringLiteral("\u26A1")},
        {QStringLiteral("music.note.list"), QStringLiteral("\u266B")},
        {QStringLiteral("shippingbox.fill"), QStringLiteral("\u25A3")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("\u26A0")},
        {QStringLiteral("pause.circle.fill"), QStringLiteral("\u23F8")},
        {QStringLiteral("chevron.right"), QStringLiteral("\u203A")},
        {QStringLiteral("shield.lefthalf.filled"), QStringLiteral("\u26E8")},
        {QStringLiteral("infinity"), QStringLiteral("\u221E")},
        {QStringLiteral("checkmark.circle"), QStringLiteral("\u2713")},
        {QStringLiteral("xmark.circle"), QStringLiteral("\u2715")},
        {QStringLiteral("arrow.up.to.line"), QStringLiteral("\u2912")},
    };
    return glyphs;
}

} // namespace

QString SidebarGlyphs::glyph(const QString &name)
{
    // value() returns a default-constructed QString for a missing key and inserts nothing: "star"
    // gives U+2606, "stars" an empty string.
    return table().value(name);
}

QStringList SidebarGlyphs::names()
{
    // QHash keeps no order, so a caller that needs a stable list has to sort this one.
    return table().keys();
}

} // namespace kelvane
