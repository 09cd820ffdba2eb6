/*
 * Translates symbol names into the resource paths of the SVG files that draw them. One constant
 * hash holds the whole mapping, and the three public functions are different views of it: one
 * builds a path, one tests for a name and one lists the names. The hash is filled on first use and
 * never changed afterwards, so no call has to come before another and a name gives the same answer
 * throughout a run. Nothing here opens a file, so an entry whose SVG is not in the resources still
 * yields a path.
 */
#include "Icons.h"

#include <QtCore/QHash>

namespace kelvane::Icons {

namespace {

// Symbol name → file name in Theme/icons without ".svg". Filled symbols take the set's
// filled variants ("-filled"); a few symbols share a file where the set has no closer one.
const QHash<QString, QString> &table()
{
    // Every entry is written out because the file name cannot be computed from the symbol. Some
    // ".fill" symbols gain "-filled", as "star.fill" does with "star-filled", but "hammer.fill"
    // shares the plain "hammer", and "pause.circle" and "pause.circle.fill" lead to the
    // differently built names "player-pause" and "circle-pause-filled". Keys must be unique: with
    // a repeated key the hash keeps just one value, the later one, without a compile error. Values
    // may repeat, as the three gauge symbols show. The order of the entries has no effect on
    // lookups, so new ones can go into whichever group reads best.
    static const QHash<QString, QString> files{
        {QStringLiteral("archivebox"), QStringLiteral("archive")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("rotate-clockwise")},
        {QStringLiteral("arrow.counterclockwise"), QStringLiteral("rotate")},
        {QStringLiteral("arrow.down.circle"), QStringLiteral("circle-arrow-down")},
        {QStringLiteral("arrow.down.circle.fill"), QStringLiteral("circle-arrow-down")},
        {QStringLiteral("arrow.left.arrow.right"), QStringLiteral("arrows-left-right")},
        {QStringLiteral("arrow.right.circle"), QStringLiteral("circle-arrow-right")},
        {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("refresh")},
        {QStringLiteral("arrow.triangle.branch"), QStringLiteral("git-branch")},
        {QStringLiteral("arrow.triangle.merge"), QStringLiteral("git-merge")},
        {QStringLiteral("arrow.turn.down.right"), QStringLiteral("corner-down-right")},
        {QStringLiteral("arrow.up.circle"), QStringLiteral("circle-arrow-up")},
        {QStringLiteral("arrow.up.doc"), QStringLiteral("file-upload")},
        {QStringLiteral("arrow.up.to.line"), QStringLiteral("arrow-bar-to-up")},
        {QStringLiteral("arrow.uturn.backward"), QStringLiteral("arrow-back-up")},
        {QStringLiteral("arrow.uturn.backward.circle"), QStringLiteral("arrow-back-up")},
        {QStringLiteral("atom"), QStringLiteral("atom")},
        {QStringLiteral("bolt.fill"), QStringLiteral("bolt-filled")},
        {QStringLiteral("bolt.slash"), QStringLiteral("bolt-off")},
        {QStringLiteral("brain"), QStringLiteral("brain")},
        {QStringLiteral("calendar"), QStringLiteral("calendar")},
        {QStringLiteral("character.textbox"), QStringLiteral("forms")},
        {QStringLiteral("chart.bar"), QStringLiteral("chart-bar")},
        {QStringLiteral("checklist"), QStringLiteral("list-check")},
        {QStringLiteral("checkmark"), QStringLiteral("check")},
        {QStringLiteral("checkmark.bubble"), QStringLiteral("message-check")},
        {QStringLiteral("checkmark.circle"), QStringLiteral("circle-check")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("circle-check-filled")},
        {QStringLiteral("checkmark.diamond"), QStringLiteral("diamond")},
        {QStringLiteral("checkmark.seal"), QStringLiteral("rosette-discount-check")},
        {QStringLiteral("checkmark.seal.fill"), QStringLiteral("rosette-discount-check-filled")},
        {QStringLiteral("checkmark.square.fill"), QStringLiteral("square-check-filled")},
        {QStringLiteral("chevron.down"), QStringLiteral("chevron-down")},
        {QStringLiteral("chevron.left.forwardslash.chevron.right"), QStringLiteral("code")},
        {QStringLiteral("chevron.right"), QStringLiteral("chevron-right")},
        {QStringLiteral("chevron.up"), QStringLiteral("chevron-up")},
        {QStringLiteral("circle"), QStringLiteral("circle")},
        {QStringLiteral("circle.dotted"), QStringLiteral("circle-dashed")},
        {QStringLiteral("clock"), QStringLiteral("clock")},
        {QStringLiteral("cloud"), QStringLiteral("cloud")},
        {QStringLiteral("desktopcomputer"), QStringLiteral("device-desktop")},
        {QStringLiteral("doc"), QStringLiteral("file")},
        {QStringLiteral("doc.badge.gearshape"), QStringLiteral("file-settings")},
        {QStringLiteral("doc.badge.plus"), QStringLiteral("file-plus")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("copy")},
        {QStringLiteral("doc.text"), QStringLiteral("file-text")},
        {QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("file-search")},
        {QStringLiteral("dot.radiowaves.up.forward"), QStringLiteral("access-point")},
        {QStringLiteral("ellipsis"), QStringLiteral("dots")},
        {QStringLiteral("exclamationmark.arrow.triangle.2.circlepath"), QStringLiteral("refresh-alert")},
        {QStringLiteral("exclamationmark.circle"), QStringLiteral("alert-circle")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("alert-triangle")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("alert-triangle-filled")},
        {QStringLiteral("flag.checkered"), QStringLiteral("flag")},
        {QStringLiteral("folder"), QStringLiteral("folder")},
        {QStringLiteral("folder.badge.plus"), QStringLiteral("folder-plus")},
        {QStringLiteral("folder.badge.questionmark"), QStringLiteral("folder-question")},
        {QStringLiteral("gauge.with.dots.needle.100percent"), QStringLiteral("gauge")},
        {QStringLiteral("gauge.with.dots.needle.33percent"), QStringLiteral("gauge")},
        {QStringLiteral("gauge.with.dots.needle.67percent"), QStringLiteral("gauge")},
        {QStringLiteral("globe"), QStringLiteral("world")},
        {QStringLiteral("hammer.fill"), QStringLiteral("hammer")},
        {QStringLiteral("hourglass"), QStringLiteral("hourglass")},
        {QStringLiteral("house"), QStringLiteral("home")},
        {QStringLiteral("infinity"), QStringLiteral("infinity")},
        {QStringLiteral("info.circle"), QStringLiteral("info-circle")},
        {QStringLiteral("key.fill"), QStringLiteral("key")},
        {QStringLiteral("largecircle.fill.circle"), QStringLiteral("circle-dot")},
        {QStringLiteral("leaf"), QStringLiteral("leaf")},
        {QStringLiteral("lightbulb"), QStringLiteral("bulb")},
        {QStringLiteral("list.bullet"), QStringLiteral("list")},
        {QStringLiteral("list.bullet.rectangle"), QStringLiteral("list-details")},
        {QStringLiteral("lock.fill"), QStringLiteral("lock-filled")},
        {QStringLiteral("lock.open"), QStringLiteral("lock-open")},
        {QStringLiteral("lock.shield"), QStringLiteral("shield-lock")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("search")},
        {QStringLiteral("minus.circle"), QStringLiteral("circle-minus")},
        {QStringLiteral("music.note.list"), QStringLiteral("playlist")},
        {QStringLiteral("octagon"), QStringLiteral("octagon")},
        {QStringLiteral("paperplane.fill"), QStringLiteral("send-filled")},
        {QStringLiteral("pause.circle"), QStringLiteral("player-pause")},
        {QStringLiteral("pause.circle.fill"), QStringLiteral("circle-pause-filled")},
        {QStringLiteral("pencil"), QStringLiteral("pencil")},
        {QStringLiteral("pencil.circle"), QStringLiteral("edit-circle")},
        {QStringLiteral("person.2"), QStringLiteral("users")},
        {QStringLiteral("person.2.badge.gearshape.fill"), QStringLiteral("users-group")},
        {QStringLiteral("person.crop.circle.badge.questionmark"), QStringLiteral("user-question")},
        {QStringLiteral("person.fill.questionmark"), QStringLiteral("user-question")},
        {QStringLiteral("play.circle"), QStringLiteral("player-play")},
        {QStringLiteral("plus"), QStringLiteral("plus")},
        {QStringLiteral("plus.circle"), QStringLiteral("circle-plus")},
        {QStringLiteral("plusminus"), QStringLiteral("plus-minus")},
        {QStringLiteral("questionmark.bubble"), QStringLiteral("message-question")},
        {QStringLiteral("questionmark.circle"), QStringLiteral("help-circle")},
        {QStringLiteral("return"), QStringLiteral("corner-down-left")},
        {QStringLiteral("shield.lefthalf.filled"), QStringLiteral("shield-half")},
        {QStringLiteral("shippingbox"), QStringLiteral("package")},
        {QStringLiteral("shippingbox.fill"), QStringLiteral("box-filled")},
        {QStringLiteral("slider.horizontal.3"), QStringLiteral("adjustments-horizontal")},
        {QStringLiteral("snowflake"), QStringLiteral("snowflake")},
        {QStringLiteral("sparkles"), QStringLiteral("sparkles")},
        {QStringLiteral("square"), QStringLiteral("square")},
        {QStringLiteral("square.split.2x1"), QStringLiteral("layout-columns")},
        {QStringLiteral("square.stack.3d.up"), QStringLiteral("stack-2")},
        {QStringLiteral("star"), QStringLiteral("star")},
        {QStringLiteral("star.fill"), QStringLiteral("star-filled")},
        {QStringLiteral("star.slash"), QStringLiteral("star-off")},
        {QStringLiteral("tag"), QStringLiteral("tag")},
        {QStringLiteral("terminal"), QStringLiteral("terminal")},
        {QStringLiteral("text.alignleft"), QStringLiteral("align-left")},
        {QStringLiteral("text.append"), QStringLiteral("text-plus")},
        {QStringLiteral("text.bubble"), QStringLiteral("message")},
        {QStringLiteral("trash"), QStringLiteral("trash")},
        {QStringLiteral("tray"), QStringLiteral("inbox")},
        {QStringLiteral("tray.and.arrow.up"), QStringLiteral("inbox")},
        {QStringLiteral("wand.and.stars"), QStringLiteral("wand")},
        {QStringLiteral("wrench.and.screwdriver"), QStringLiteral("tool")},
        {QStringLiteral("xmark"), QStringLiteral("x")},
        {QStringLiteral("paperplane"), QStringLiteral("send")},
        {QStringLiteral("text.word.spacing"), QStringLiteral("letter-spacing")},
        {QStringLiteral("paperclip"), QStringLiteral("paperclip")},
        {QStringLiteral("gearshape"), QStringLiteral("settings")},
        {QStringLiteral("bubble.left.and.bubble.right"), QStringLiteral("messages")},
        {QStringLiteral("bolt"), QStringLiteral("bolt")},
        {QStringLiteral("hand.raised"), QStringLiteral("hand-stop")},
        {QStringLiteral("hammer"), QStringLiteral("hammer")},
        {QStringLiteral("cpu"), QStringLiteral("cpu")},
        {QStringLiteral("iphone"), QStringLiteral("device-mobile")},
        {QStringLiteral("qrcode"), QStringLiteral("qrcode")},
        {QStringLiteral("play.fill"), QStringLiteral("player-play-filled")},
        {QStringLiteral("xmark.octagon.fill"), QStringLiteral("circle-x-filled")},
        {QStringLiteral("person.2.fill"), QStringLiteral("users")},
        {QStringLiteral("rectangle.3.group.fill"), QStringLiteral("layout-columns")},
        {QStringLiteral("square.and.arrow.up"), QStringLiteral("file-upload")},
        {QStringLiteral("xmark.circle"), QStringLiteral("circle-x")},
        // The panels around the chat.
        {QStringLiteral("sidebar.left"), QStringLiteral("layout-sidebar")},
        {QStringLiteral("sidebar.right"), QStringLiteral("layout-sidebar-right")},
        {QStringLiteral("rectangle.bottomhalf.inset.filled"), QStringLiteral("layout-bottombar-filled")},
        {QStringLiteral("rectangle.split.3x1"), QStringLiteral("columns-3")},
        {QStringLiteral("square.and.arrow.down"), QStringLiteral("download")},
        {QStringLiteral("xmark.rectangle"), QStringLiteral("square-x")},
        {QStringLiteral("square.and.pencil"), QStringLiteral("edit")},
        {QStringLiteral("house.fill"), QStringLiteral("home-filled")},
        {QStringLiteral("ellipsis.circle"), QStringLiteral("dots-circle-horizontal")},
        // The file explorer and the editor.
        {QStringLiteral("doc.questionmark"), QStringLiteral("file-unknown")},
        {QStringLiteral("eye"), QStringLiteral("eye")},
        {QStringLiteral("internaldrive"), QStringLiteral("device-floppy")},
        {QStringLiteral("curlybraces"), QStringLiteral("braces")},
        {QStringLiteral("photo"), QStringLiteral("photo")},
        {QStringLiteral("swift"), QStringLiteral("brand-swift")},
    };
    // The reference stays valid for later calls because the hash is static. C++ runs its
    // initialiser once, even if two threads arrive together, and the const type keeps callers from
    // adding entries at run time.
    return files;
}

} // namespace

// Looks the symbol up and wraps its file name in the icon folder and the extension. For example,
// "star.fill" finds "star-filled" and becomes ":/qt/qml/Kelvane/Theme/icons/star-filled.svg". The
// match is exact and case-sensitive, with no fallback to a simpler symbol: "folder.fill" has no
// entry and gives an empty string, although "folder" has one. A caller that takes names from
// elsewhere has to handle that empty result, or ask knows first.
QString resourcePath(const QString &name)
{
    // A single search serves both the test and the value. Using operator[] on a const hash would
    // return an empty string for an unlisted name, and the path built from it would end in "/.svg"
    // and look like a real one.
    const auto it = table().constFind(name);
    // Comparing with cend is valid because both calls to table return the same object. If table
    // returned its hash by value, the two iterators would belong to different temporaries and the
    // comparison would mean nothing.
    if (it == table().cend())
        return {};
    // The leading ":/" is the form in which Qt classes such as QFile and QIcon address embedded
    // resources; QML and QUrl expect the "qrc:/" form instead. The folder has to match the place
    // where the build puts the SVG files, so moving the icons or renaming the QML module means
    // changing this prefix too. The values in the table carry neither folder nor extension, since
    // both are added here.
    return QStringLiteral(":/qt/qml/Kelvane/Theme/icons/") + *it + QStringLiteral(".svg");
}

// True exactly when resourcePath returns a non-empty path, since both consult the same hash and
// the prefix is never empty. It vouches for the entry in the table, not for the SVG behind it.
bool knows(const QString &name)
{
    // Uses contains so that the question costs one hash lookup and no path string is built just to
    // be thrown away.
    return table().contains(name);
}

// Gives the symbol names, not the file names, so symbols that share a drawing are all listed:
// "tray" and "tray.and.arrow.up" both appear, though each leads to "inbox". Passing every name to
// resourcePath yields a path each time, which makes the list suitable for checking that each SVG
// can be loaded.
QStringList names()
{
    // QHash keeps no order, so the names come out in an arbitrary sequence that may differ between
    // runs; sort the list before showing it or comparing it with another. Each call also builds a
    // new list, so a caller that needs it repeatedly should keep its copy.
    return table().keys();
}

} // namespace kelvane::Icons
