/*
 * Maps symbol names to the text characters that stand in for them, from one constant table that
 * both the lookup and the name list read.
 */
#include "ChatHeaderGlyphs.h"

#include <QtCore/QHash>

namespace kelvane {

namespace {

const QHash<QString, QString> &table()
{
    // Built on the first call and shared afterwards; initialisation of a local static is
    // thread-safe in C++.
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("pencil"), QStringLiteral("\u270E")},
        {QStringLiteral("clock"), QStringLiteral("\u25F7")},
        {QStringLiteral("shippingbox"), QStringLiteral("\u25A2")},
        {QStringLiteral("shippingbox.fill"), QStringLiteral("\u25A3")},
        {QStringLiteral("checkmark.seal"), QStringLiteral("\u2714")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("\u26A0")},
        {QStringLiteral("hourglass"), QStringLiteral("\u25D4")},
        {QStringLiteral("arrow.triangle.branch"), QStringLiteral("\u2387")},
        {QStringLiteral("arrow.triangle.merge"), QStringLiteral("\u2937")},
        {QStringLiteral("infinity"), QStringLiteral("\u221E")},
        {QStringLiteral("bolt.fill"), QStringLiteral("\u26A1")},
        {QStringLiteral("bolt.slash"), QStringLiteral("\u2301")},
        {QStringLiteral("chevron.down"), QStringLiteral("\u25BE")},
        {QStringLiteral("checkmark"), QStringLiteral("\u2713")},
        {QStringLiteral("house"), QStringLiteral("\u2302")},
        {QStringLiteral("sparkles"), QStringLiteral("\u2726")},
    };
    return glyphs;
}

} // namespace

QString ChatHeaderGlyphs::glyph(const QString &name)
{
    // A missing key yields a default-constructed string, so an unknown name comes back empty and
    // is not added to the table.
    return table().value(name);
}

QStringList ChatHeaderGlyphs::names()
{
    // The keys of a hash come in no fixed order, so callers that need one must sort.
    return table().keys();
}

} // namespace kelvane
