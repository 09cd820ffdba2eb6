/*
 * Maps symbol names to text characters through one constant hash that both lookups share, so an
 * entry added there is known to glyph() and names() at once.
 */
#include "HomeGlyphs.h"

#include <QtCore/QHash>

namespace kelvane {

namespace {

const QHash<QString, QString> &table()
{
    // Built on the first call, once even if several threads arrive together, and then kept until
    // the program ends.
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("folder"), QStringLiteral("\u25A4")},
        {QStringLiteral("folder.badge.plus"), QStringLiteral("\u271A")},
        {QStringLiteral("bubble.left.and.bubble.right"), QStringLiteral("\u2637")},
        {QStringLiteral("bolt"), QStringLiteral("\u03DF")},
        {QStringLiteral("bolt.fill"), QStringLiteral("\u26A1")},
        {QStringLiteral("bolt.slash"), QStringLiteral("\u2301")},
        {QStringLiteral("paperplane"), QStringLiteral("\u27A4")},
        {QStringLiteral("text.word.spacing"), QStringLiteral("\u2261")},
        {QStringLiteral("snowflake"), QStringLiteral("\u2744")},
        {QStringLiteral("arrow.triangle.branch"), QStringLiteral("\u2387")},
        {QStringLiteral("chevron.down"), QStringLiteral("\u25BE")},
        {QStringLiteral("shippingbox"), QStringLiteral("\u25A2")},
        {QStringLiteral("shippingbox.fill"), QStringLiteral("\u25A3")},
        {QStringLiteral("paperclip"), QStringLiteral("\u2295")},
        {QStringLiteral("checkmark"), QStringLiteral("\u2713")},
        {QStringLiteral("house"), QStringLiteral("\u2302")},
        {QStringLiteral("sparkles"), QStringLiteral("\u2726")},
    };
    return glyphs;
}

} // namespace

QString HomeGlyphs::glyph(const QString &name)
{
    // value() gives a default-constructed string for a missing key and does not insert one.
    return table().value(name);
}

QStringList HomeGlyphs::names()
{
    // A hash has no defined order, so a caller that needs a stable list has to sort it.
    return table().keys();
}

} // namespace kelvane
