/*
 * Looks up text glyphs by symbol name in one constant table, which `glyph` and `names` share and
 * which is built when either is first called.
 */
#include "WorkspaceGlyphs.h"

#include <QtCore/QHash>

namespace kelvane {

namespace {

const QHash<QString, QString> &workspaceGlyphTable()
{
    // Two names may share a glyph, as both shield symbols do, so a glyph cannot be turned back
    // into its name. A repeated name would leave only one entry.
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("atom"), QStringLiteral("\u269B")},
        {QStringLiteral("shield.lefthalf.filled"), QStringLiteral("\u25D0")},
        {QStringLiteral("lock.shield"), QStringLiteral("\u25D0")},
        {QStringLiteral("gearshape"), QStringLiteral("\u2699")},
        {QStringLiteral("plus"), QStringLiteral("+")},
        {QStringLiteral("folder"), QStringLiteral("\u2750")},
        {QStringLiteral("arrow.triangle.branch"), QStringLiteral("\u2387")},
        {QStringLiteral("bubble.left.and.bubble.right"), QStringLiteral("\u2709")},
        {QStringLiteral("bolt"), QStringLiteral("\u26A1")},
        {QStringLiteral("hand.raised"), QStringLiteral("\u261D")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("\u274F")},
        {QStringLiteral("chevron.right"), QStringLiteral("\u203A")},
        {QStringLiteral("arrow.turn.down.right"), QStringLiteral("\u21B3")},
        {QStringLiteral("hammer"), QStringLiteral("\u2692")},
        {QStringLiteral("play.fill"), QStringLiteral("\u25B6")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("\u2714")},
        {QStringLiteral("xmark.octagon.fill"), QStringLiteral("\u2716")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("\u26A0")},
    };
    return glyphs;
}

} // namespace

QString WorkspaceGlyphs::glyph(const QString &name)
{
    // The lookup returns an empty string for an unknown name and adds nothing to the table.
    return workspaceGlyphTable().value(name);
}

QStringList WorkspaceGlyphs::names()
{
    // QHash keeps no order, so the names come in an arbitrary sequence; sort them where order
    // matters.
    return workspaceGlyphTable().keys();
}

} // namespace kelvane
